// SPDX-License-Identifier: Apache-2.0
// Owning pointers for the OpenSSL objects the library uses, one deleter per type.
#pragma once

#include <cstddef>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include "bytes.hpp"
#if defined(KESTROVE_CT_CHECK)
#include "ct.hpp"
#endif

namespace kestrove {

namespace detail {
// Frees and wipes. In the constant-time check's build (in-tree only; ct.hpp is not installed)
// they go through ct::call: freeing a number clears it, in a time its length decides, and the
// gate leaves what libcrypto does only to calls made that way.
template <class T>
inline void release(void (*fn)(T*), T* p) noexcept {
#if defined(KESTROVE_CT_CHECK)
  ct::call(fn, p);
#else
  fn(p);
#endif
}

inline void wipe(void* p, std::size_t n) noexcept {
#if defined(KESTROVE_CT_CHECK)
  ct::call(OPENSSL_cleanse, p, n);
#else
  OPENSSL_cleanse(p, n);
#endif
}
}  // namespace detail

template <class T>
struct OsslFree;

template <>
struct OsslFree<BIGNUM> {
  // Every number we hold may be a private value: clear before free.
  void operator()(BIGNUM* p) const noexcept { detail::release(BN_clear_free, p); }
};
template <>
struct OsslFree<BN_CTX> {
  void operator()(BN_CTX* p) const noexcept { detail::release(BN_CTX_free, p); }
};
template <>
struct OsslFree<BN_MONT_CTX> {
  // Holds the modulus it was set up for, a prime candidate in key generation; freeing clears it.
  void operator()(BN_MONT_CTX* p) const noexcept { detail::release(BN_MONT_CTX_free, p); }
};
template <>
struct OsslFree<EVP_PKEY> {
  void operator()(EVP_PKEY* p) const noexcept { detail::release(EVP_PKEY_free, p); }
};
template <>
struct OsslFree<EVP_PKEY_CTX> {
  void operator()(EVP_PKEY_CTX* p) const noexcept { detail::release(EVP_PKEY_CTX_free, p); }
};
template <>
struct OsslFree<EVP_CIPHER_CTX> {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { detail::release(EVP_CIPHER_CTX_free, p); }
};
template <>
struct OsslFree<EVP_MD_CTX> {
  void operator()(EVP_MD_CTX* p) const noexcept { detail::release(EVP_MD_CTX_free, p); }
};
template <>
struct OsslFree<EVP_KDF_CTX> {
  // Freeing clears the key material the context copied in.
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
template <>
struct OsslFree<OSSL_PARAM_BLD> {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { detail::release(OSSL_PARAM_BLD_free, p); }
};
template <>
struct OsslFree<OSSL_PARAM> {
  // Parameter arrays built from a private key hold its numbers, and libcrypto 3.0 frees them
  // without wiping: wipe every value first.
  void operator()(OSSL_PARAM* p) const noexcept {
    if (p == nullptr) return;
    for (OSSL_PARAM* q = p; q->key != nullptr; ++q) {
      if (q->data != nullptr) detail::wipe(q->data, q->data_size);
    }
    detail::release(OSSL_PARAM_free, p);
  }
};

template <class T>
using OsslPtr = std::unique_ptr<T, OsslFree<T>>;

using Bn = OsslPtr<BIGNUM>;

inline constexpr std::string_view kOutOfMemory = "out of memory";

// The text of the newest error libcrypto queued, or `fallback` when it queued none. The queue is
// cleared so that a later failure does not report this one. The reason is Reason::kNoMemory when
// fallback is kOutOfMemory (the step could only fail for want of memory), else kInternal.
Error opensslError(std::string_view fallback);

}  // namespace kestrove
