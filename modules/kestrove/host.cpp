// SPDX-License-Identifier: Apache-2.0
// The legacy hooks are deprecated interfaces; reading them is the only way to see them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "host.hpp"

#include <string>

#include <openssl/opensslconf.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

namespace kestrove {
namespace {

Result<void> unsafe(const std::string& what) {
  return std::unexpected(Error{"unsafe host: " + what + " would see kestrove's keys and random values",
                               Reason::kUnsafeHost});
}

#ifndef OPENSSL_NO_ENGINE
// The engine libcrypto would pick, by id, or "" for none; the reference is given back.
std::string engineId(ENGINE* engine) {
  if (engine == nullptr) return {};
  const char* id = ENGINE_get_id(engine);
  std::string name = id != nullptr ? id : "?";
  ENGINE_finish(engine);
  return name;
}
#endif

}  // namespace

Result<void> CheckHost() {
#ifndef OPENSSL_NO_ENGINE
  // Engines first: they explain a method that is not libcrypto's own.
  if (const std::string id = engineId(ENGINE_get_default_RSA()); !id.empty()) {
    return unsafe("the RSA engine \"" + id + "\"");
  }
  if (const std::string id = engineId(ENGINE_get_pkey_meth_engine(EVP_PKEY_RSA)); !id.empty()) {
    return unsafe("the RSA key method engine \"" + id + "\"");
  }
  if (const std::string id = engineId(ENGINE_get_default_RAND()); !id.empty()) {
    return unsafe("the random engine \"" + id + "\"");
  }
#endif
  if (RSA_get_default_method() != RSA_PKCS1_OpenSSL()) {
    return unsafe("a default RSA method set by the process");
  }
  // Whatever libcrypto's own random functions would use, which the provider's padding seeds and
  // blinding values are drawn through.
  if (RAND_get_rand_method() != RAND_OpenSSL()) {
    return unsafe("a random method set by the process");
  }
  return {};
}

}  // namespace kestrove
