// SPDX-License-Identifier: Apache-2.0
#include "runtime.hpp"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "version.hpp"

namespace kestrove {
namespace {

// The file the loader mapped a function from, or "unknown". Copied, since a function pointer
// does not convert to void*.
template <typename Function>
std::string objectOf(Function* function) {
  void* address = nullptr;
  static_assert(sizeof address == sizeof function);
  std::memcpy(&address, &function, sizeof address);
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "unknown";
}

}  // namespace

const Runtime& RuntimeInfo() {
  static const Runtime found = [] {
    Runtime r;
    r.version = kVersion;
    // The object that holds the OpenSSL_version this code calls, and the one that holds this
    // code: the same file when the library carries its own libcrypto.
    const std::string crypto = objectOf(&OpenSSL_version);
    const std::string self = objectOf(&RuntimeInfo);
    r.libcrypto = crypto == "unknown" || crypto != self ? crypto : "built into " + crypto;
    const char* text = OpenSSL_version(OPENSSL_VERSION);
    r.libcryptoVersion = text != nullptr ? text : "unknown";
    return r;
  }();
  return found;
}

}  // namespace kestrove
