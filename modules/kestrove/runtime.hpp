// SPDX-License-Identifier: Apache-2.0
// What the library runs on: its version and the libcrypto its calls are bound to. The shared
// library and the programs carry their own copy of libcrypto; the C++ archive runs on the one
// the program that links it has. This says which.
#pragma once

#include <string>
#include <string_view>

namespace kestrove {

struct Runtime {
  std::string_view version;      // the library's, kVersion
  // The file the library's libcrypto calls resolve to, or "built into <file>" when that is the
  // file holding the library itself (its own copy).
  std::string libcrypto;
  std::string libcryptoVersion;  // OpenSSL_version(OPENSSL_VERSION) of that libcrypto
};

// Found once for the process. libcrypto is "unknown" when the loader cannot name the file.
const Runtime& RuntimeInfo();

}  // namespace kestrove
