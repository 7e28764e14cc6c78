// SPDX-License-Identifier: Apache-2.0
#include "runtime.hpp"

#include <dlfcn.h>

#include <cstring>

#include <openssl/crypto.h>

#include "version.hpp"

namespace kestrove {

const Runtime& RuntimeInfo() {
  static const Runtime found = [] {
    Runtime r;
    r.version = kVersion;
    // The address this library's own call to OpenSSL_version reaches, as the loader bound it,
    // and the object that holds it. Copied, since a function pointer does not convert to void*.
    const char* (*bound)(int) = &OpenSSL_version;
    void* address = nullptr;
    static_assert(sizeof address == sizeof bound);
    std::memcpy(&address, &bound, sizeof address);
    Dl_info info{};
    r.libcrypto = dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname
                                                                              : "unknown";
    const char* text = OpenSSL_version(OPENSSL_VERSION);
    r.libcryptoVersion = text != nullptr ? text : "unknown";
    return r;
  }();
  return found;
}

}  // namespace kestrove
