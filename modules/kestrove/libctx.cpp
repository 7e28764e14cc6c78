// SPDX-License-Identifier: Apache-2.0
#include "libctx.hpp"

#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "ossl.hpp"

namespace kestrove {
namespace {

// Made once, on first use, and kept for the life of the process: libcrypto keeps per-thread
// generator state for every context, and freeing the context while another thread of the host
// still holds such state would be a use after free. The memory stays reachable.
struct Context {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_MD* sha3_256 = nullptr;
  EVP_CIPHER* aes256Cfb = nullptr;
  EVP_CIPHER* aes256Gcm = nullptr;
  EVP_KDF* hkdf = nullptr;
};

const Context& context() noexcept {
  static const Context made = [] {
    Context c;
    // A fresh context reads no configuration and has no provider until one is loaded into it:
    // loading the default provider by hand makes it the only one, whatever the process's
    // default context was given.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "default") == nullptr) {
      OSSL_LIB_CTX_free(ctx);
      // The failure shows up as each operation's own error; this one must not linger.
      ERR_clear_error();
      return c;
    }
    c.ctx = ctx;
    // Fetched once: a fetch per operation costs a look-up in the context's method store.
    c.sha3_256 = EVP_MD_fetch(ctx, "SHA3-256", nullptr);
    c.aes256Cfb = EVP_CIPHER_fetch(ctx, "AES-256-CFB", nullptr);
    c.aes256Gcm = EVP_CIPHER_fetch(ctx, "AES-256-GCM", nullptr);
    c.hkdf = EVP_KDF_fetch(ctx, "HKDF", nullptr);
    ERR_clear_error();
    return c;
  }();
  return made;
}

Result<void> draw(EVP_RAND_CTX* (*generator)(OSSL_LIB_CTX*), std::span<std::uint8_t> out) {
  OSSL_LIB_CTX* ctx = libraryContext();
  EVP_RAND_CTX* rand = ctx != nullptr ? generator(ctx) : nullptr;
  // EVP_RAND_generate splits a request larger than the generator's limit itself.
  if (rand == nullptr ||
      (!out.empty() && EVP_RAND_generate(rand, out.data(), out.size(), 0, 0, nullptr, 0) != 1)) {
    return std::unexpected(opensslError("random source failure"));
  }
  return {};
}

}  // namespace

OSSL_LIB_CTX* libraryContext() noexcept { return context().ctx; }

const EVP_MD* sealHash() noexcept { return context().sha3_256; }

const EVP_CIPHER* sealCipher() noexcept { return context().aes256Cfb; }

const EVP_CIPHER* envelopeCipher() noexcept { return context().aes256Gcm; }

EVP_KDF* envelopeKdf() noexcept { return context().hkdf; }

Result<void> publicRandom(std::span<std::uint8_t> out) { return draw(&RAND_get0_public, out); }

Result<void> privateRandom(std::span<std::uint8_t> out) { return draw(&RAND_get0_private, out); }

Error noMemory() {
  Error error = opensslError("out of memory");
  error.reason = Reason::kNoMemory;
  return error;
}

}  // namespace kestrove
