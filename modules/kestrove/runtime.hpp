// SPDX-License-Identifier: Apache-2.0
// What the library runs on: its version and the libcrypto its calls are bound to. A program can
// load the library beside another libcrypto (a runtime that exports its own, as Node.js does)
// and bind it there without noticing; this says which one it got.
#pragma once

#include <string>
#include <string_view>

namespace kestrove {

struct Runtime {
  std::string_view version;      // the library's, kVersion
  std::string libcrypto;         // the file the library's libcrypto calls resolve to
  std::string libcryptoVersion;  // OpenSSL_version(OPENSSL_VERSION) of that libcrypto
};

// Found once for the process. libcrypto is "unknown" when the loader cannot name the file.
const Runtime& RuntimeInfo();

}  // namespace kestrove
