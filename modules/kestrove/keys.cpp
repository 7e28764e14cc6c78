// SPDX-License-Identifier: Apache-2.0
#include "keys.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "libctx.hpp"
#include "primes.hpp"

namespace kestrove {
namespace {

Result<Bn> newBn() {
  Bn bn(BN_new());
  if (!bn) return std::unexpected(opensslError("out of memory"));
  return bn;
}

Result<Bn> bnFromBytes(ByteView bytes) {
  Bn bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!bn) return std::unexpected(opensslError("out of memory"));
  return bn;
}

Result<Bn> dupBn(const BIGNUM* from) {
  Bn bn(BN_dup(from));
  if (!bn) return std::unexpected(opensslError("out of memory"));
  return bn;
}

// A context for importing RSA keys into the library's own libcrypto context, or null.
OsslPtr<EVP_PKEY_CTX> newImportContext() {
  OSSL_LIB_CTX* libctx = libraryContext();
  if (libctx == nullptr) return nullptr;
  OsslPtr<EVP_PKEY_CTX> made(EVP_PKEY_CTX_new_from_name(libctx, "RSA", nullptr));
  if (made && EVP_PKEY_fromdata_init(made.get()) != 1) made.reset();
  return made;
}

// The context every RSA key import goes through, made on first use and kept for the process.
// Looking RSA's key management up again for each import cost a few per cent of a whole
// encryption; EVP_PKEY_fromdata only reads the context, which holds no key, so one can serve
// every import. Null when it could not be made: makePkey then makes one of its own.
EVP_PKEY_CTX* importContext() {
  static const OsslPtr<EVP_PKEY_CTX> ctx = [] {
    OsslPtr<EVP_PKEY_CTX> made = newImportContext();
    // The retry in makePkey reports its own failure; this one must not linger in the queue.
    if (!made) ERR_clear_error();
    return made;
  }();
  return ctx.get();
}

// Builds an EVP_PKEY for libcrypto's RSA operations from our numbers. `d` and the CRT values may
// be null: a key of N, E and D only gets a plain (blinded) exponentiation by D.
Result<OsslPtr<EVP_PKEY>> makePkey(const BIGNUM* n, unsigned long e, const RsaPrivateKey* priv) {
  OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  Bn eBn(BN_new());
  if (!bld || !eBn || BN_set_word(eBn.get(), e) != 1) {
    return std::unexpected(opensslError("out of memory"));
  }
  bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, eBn.get()) == 1;
  if (ok && priv != nullptr) {
    ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, priv->D.get()) == 1;
    if (ok && priv->P && priv->Q && priv->DP && priv->DQ && priv->QInv) {
      ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, priv->P.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, priv->Q.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->DP.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->DQ.get()) == 1 &&
           OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                                  priv->QInv.get()) == 1;
    }
  }
  if (!ok) return std::unexpected(opensslError("out of memory"));
  OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return std::unexpected(opensslError("RSA key set-up failed"));
  EVP_PKEY_CTX* ctx = importContext();
  OsslPtr<EVP_PKEY_CTX> own;
  if (ctx == nullptr) {
    own = newImportContext();
    if (!own) return std::unexpected(opensslError("RSA key set-up failed"));
    ctx = own.get();
  }
  EVP_PKEY* raw = nullptr;
  int selection = priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(ctx, &raw, selection, params.get()) != 1) {
    return std::unexpected(opensslError("RSA key set-up failed"));
  }
  return OsslPtr<EVP_PKEY>(raw);
}

// Starts an encryption or decryption (`init` is EVP_PKEY_encrypt_init_ex or
// EVP_PKEY_decrypt_init_ex) with OAEP, HashNewFn for the digest and for MGF1, and the empty
// label. Passed as the init's parameters, the settings reach the provider in one call; the
// EVP_PKEY_CTX_set_rsa_* setters took three, and setting the padding first made the provider
// fetch a default digest only to replace it.
bool initOaep(EVP_PKEY_CTX* ctx, int (*init)(EVP_PKEY_CTX*, const OSSL_PARAM*)) {
  const char* md = EVP_MD_get0_name(HashNewFn());
  if (md == nullptr) return false;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE,
                                       const_cast<char*>(OSSL_PKEY_RSA_PAD_MODE_OAEP), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST,
                                       const_cast<char*>(md), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST,
                                       const_cast<char*>(md), 0),
      OSSL_PARAM_construct_end()};
  return init(ctx, params) == 1;
}

template <class Vec>
Vec bnToBytes(const BIGNUM* bn) {
  Vec out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Smallest key GenerateKeys makes, as libcrypto's own generator: the pairwise test needs room
// for an OAEP encryption. The system's keys are far larger; tests make small ones for speed.
constexpr int kMinKeyBits = 512;
// New keys that may fail the pairwise test in a row before GenerateKeys gives up.
constexpr int kMaxFailedPairwiseTests = 3;

// Whether x > 2^k, for x >= 1 (k may be negative): x - 1 then has more than k bits. Counting the bits of a number
// flagged BN_FLG_CONSTTIME takes the same time whatever its value.
Result<bool> exceedsPowerOfTwo(const BIGNUM* x, int k) {
  Bn less(BN_dup(x));
  if (!less) return std::unexpected(opensslError("out of memory"));
  BN_set_flags(less.get(), BN_FLG_CONSTTIME);
  if (BN_sub_word(less.get(), 1) != 1) return std::unexpected(opensslError("out of memory"));
  return BN_num_bits(less.get()) > k;
}

// The key of the primes p and q, or no key when it misses a condition of FIPS 186-5, A.1.3
// and A.1.1 (a modulus of exactly `bits` bits, |p - q| > 2^(bits/2 - 100), D > 2^(bits/2)):
// the caller then draws new primes. D is E^-1 mod (p-1)(q-1), the exponent callers store.
Result<std::optional<RsaPrivateKey>> keyFromPrimes(int bits, Bn p, Bn q, const BIGNUM* e,
                                                   BN_CTX* ctx) {
  const auto oom = [] { return std::unexpected(opensslError("out of memory")); };
  auto n = newBn();
  auto distance = newBn();
  auto pMinus1 = newBn();
  auto qMinus1 = newBn();
  auto phi = newBn();
  if (!n || !distance || !pMinus1 || !qMinus1 || !phi) return oom();
  for (auto* secret : {&p, &q, &*distance, &*pMinus1, &*qMinus1, &*phi}) {
    BN_set_flags(secret->get(), BN_FLG_CONSTTIME);
  }
  if (BN_mul(n->get(), p.get(), q.get(), ctx) != 1) return oom();
  // Both primes have their top two bits set, so this holds; a modulus one bit short would
  // break every length the callers rely on.
  if (BN_num_bits(n->get()) != bits) return std::nullopt;
  // Primes this close would let Fermat's method factor N from its square root. (Below 200
  // bits the bound is under 1, and only equal primes are refused.)
  if (BN_cmp(p.get(), q.get()) == 0) return std::nullopt;
  if (BN_sub(distance->get(), p.get(), q.get()) != 1) return oom();
  BN_set_negative(distance->get(), 0);
  auto apart = exceedsPowerOfTwo(distance->get(), bits / 2 - 100);
  if (!apart) return std::unexpected(apart.error());
  if (!*apart) return std::nullopt;

  if (BN_sub(pMinus1->get(), p.get(), BN_value_one()) != 1 ||
      BN_sub(qMinus1->get(), q.get(), BN_value_one()) != 1 ||
      BN_mul(phi->get(), pMinus1->get(), qMinus1->get(), ctx) != 1) {
    return oom();
  }
  RsaPrivateKey key;
  key.D.reset(BN_mod_inverse(nullptr, e, phi->get(), ctx));
  if (!key.D) return oom();
  BN_set_flags(key.D.get(), BN_FLG_CONSTTIME);
  // A small private exponent can be found from N and E alone.
  auto large = exceedsPowerOfTwo(key.D.get(), bits / 2);
  if (!large) return std::unexpected(large.error());
  if (!*large) return std::nullopt;

  for (auto* slot : {&key.DP, &key.DQ}) slot->reset(BN_new());
  if (!key.DP || !key.DQ) return oom();
  BN_set_flags(key.DP.get(), BN_FLG_CONSTTIME);
  BN_set_flags(key.DQ.get(), BN_FLG_CONSTTIME);
  if (BN_mod(key.DP.get(), key.D.get(), pMinus1->get(), ctx) != 1 ||
      BN_mod(key.DQ.get(), key.D.get(), qMinus1->get(), ctx) != 1) {
    return oom();
  }
  key.QInv.reset(BN_mod_inverse(nullptr, q.get(), p.get(), ctx));
  if (!key.QInv) return oom();
  BN_set_flags(key.QInv.get(), BN_FLG_CONSTTIME);
  key.N = std::move(*n);
  key.E = kPublicExponent;
  key.P = std::move(p);
  key.Q = std::move(q);
  return key;
}

// The pairwise consistency test of SP 800-56B (6.4.1.1): a random value encrypted under the
// new key's public half must come back from its private half, through the same OAEP
// operations every later use of the key goes through.
Result<bool> passesPairwiseTest(const RsaPrivateKey& key) {
  // 32 bytes, or what OAEP leaves room for in the smallest keys (6 bytes at 512 bits).
  const auto k = static_cast<std::size_t>(BN_num_bytes(key.N.get()));
  SecretBytes value(std::min<std::size_t>(32, k - kOaepOverhead));
  if (auto drawn = randomBytes(value); !drawn) return std::unexpected(drawn.error());
  auto pub = PublicPart(key);
  if (!pub) return std::unexpected(pub.error());
  auto ciphertext = encryptData(*pub, value);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  // Any failure of the decryption is a failed test: that key must not be used.
  auto back = decryptData(key, *ciphertext);
  return back && back->size() == value.size() &&
         CRYPTO_memcmp(back->data(), value.data(), value.size()) == 0;
}

}  // namespace

Error opensslError(std::string_view fallback) {
  InitCrypto();
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return Error{std::string(reason != nullptr ? reason : fallback)};
}

void InitCrypto() {
  // The library's own context, made once; the process's default context is left as the host
  // has it (or will have it: the host may still load a configuration after this).
  (void)libraryContext();
}

Result<void> randomBytes(std::span<std::uint8_t> out) {
  InitCrypto();
  return publicRandom(out);
}

Result<RsaPrivateKey> GenerateKeys(int bits) {
  InitCrypto();
  if (bits < kMinKeyBits) {
    return std::unexpected(Error{"key size too small: " + std::to_string(bits)});
  }
  OsslPtr<BN_CTX> ctx(BN_CTX_secure_new_ex(libraryContext()));
  Bn e(BN_new());
  if (libraryContext() == nullptr) return std::unexpected(noMemory());
  if (!ctx || !e || BN_set_word(e.get(), kPublicExponent) != 1) {
    return std::unexpected(opensslError("out of memory"));
  }
  for (int failedTests = 0;;) {
    // OpenSSL's own generator reduces D modulo lcm(p-1, q-1) and cannot be asked for fewer
    // Miller-Rabin rounds than 64; drawing the primes ourselves gives the D we store, modulo
    // (p-1)(q-1), with the rounds the standard asks for.
    auto p = RandomPrime(bits - bits / 2, e.get(), ctx.get());
    if (!p) return std::unexpected(p.error());
    auto q = RandomPrime(bits / 2, e.get(), ctx.get());
    if (!q) return std::unexpected(q.error());
    auto key = keyFromPrimes(bits, std::move(*p), std::move(*q), e.get(), ctx.get());
    if (!key) return std::unexpected(key.error());
    if (!*key) continue;
    auto consistent = passesPairwiseTest(**key);
    if (!consistent) return std::unexpected(consistent.error());
    if (*consistent) return std::move(**key);
    // A failed test drops the key and draws again; failing again and again means the
    // arithmetic itself is broken, and no key it makes can be trusted.
    if (++failedTests == kMaxFailedPairwiseTests) {
      return std::unexpected(Error{"key generation failed its consistency test"});
    }
  }
}

Result<RsaPublicKey> PublicPart(const RsaPrivateKey& priv) {
  InitCrypto();
  auto n = dupBn(priv.N.get());
  if (!n) return std::unexpected(n.error());
  return RsaPublicKey{std::move(*n), priv.E};
}

Bytes EncodePublic(const RsaPublicKey& pub) {
  InitCrypto();
  return bnToBytes<Bytes>(pub.N.get());
}

SecretBytes EncodePrivate(const RsaPrivateKey& priv) {
  InitCrypto();
  return bnToBytes<SecretBytes>(priv.D.get());
}

Result<RsaPublicKey> DecodePublic(ByteView bytes) {
  InitCrypto();
  if (bytes.size() > kMaxKeyBytes) {
    return std::unexpected(Error{"Public key too large: " + std::to_string(bytes.size())});
  }
  auto n = bnFromBytes(bytes);
  if (!n) return std::unexpected(n.error());
  return RsaPublicKey{std::move(*n), kPublicExponent};
}

Result<RsaPrivateKey> DecodePrivate(ByteView dBytes, ByteView publicBytes) {
  InitCrypto();
  auto pub = DecodePublic(publicBytes);
  if (!pub) return std::unexpected(pub.error());
  if (dBytes.size() > kMaxKeyBytes) return std::unexpected(Error{"Private key too large"});
  auto d = bnFromBytes(dBytes);
  if (!d) return std::unexpected(d.error());
  BN_set_flags(d->get(), BN_FLG_CONSTTIME);
  RsaPrivateKey key;
  key.N = std::move(pub->N);
  key.E = pub->E;
  key.D = std::move(*d);
  return key;
}

Result<Bytes> encryptData(const RsaPublicKey& pub, ByteView plaintext) {
  InitCrypto();
  // Checked here rather than left to libcrypto so that every too-small key, the empty one
  // included, gives the same error.
  const auto k = static_cast<std::size_t>(BN_num_bytes(pub.N.get()));
  if (k < kOaepOverhead || plaintext.size() > k - kOaepOverhead) {
    return std::unexpected(Error{std::string(kMessageTooLong)});
  }
  if (BN_is_odd(pub.N.get()) == 0) return std::unexpected(Error{std::string(kEvenModulus)});
  auto pkey = makePkey(pub.N.get(), pub.E, nullptr);
  if (!pkey) return std::unexpected(pkey.error());
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), pkey->get(), nullptr));
  if (!ctx || !initOaep(ctx.get(), &EVP_PKEY_encrypt_init_ex)) {
    return std::unexpected(opensslError("RSA set-up failed"));
  }
  Bytes out(k);
  std::size_t outLen = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, plaintext.data(), plaintext.size()) != 1) {
    return std::unexpected(opensslError("encryption error"));
  }
  // libcrypto already writes k bytes; keep the left fill explicit should it ever write fewer.
  if (outLen < k) {
    std::copy_backward(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLen), out.end());
    std::fill(out.begin(), out.end() - static_cast<std::ptrdiff_t>(outLen), 0);
  }
  return out;
}

Result<OsslPtr<EVP_PKEY>> preparePrivate(const RsaPrivateKey& priv) {
  InitCrypto();
  return makePkey(priv.N.get(), priv.E, &priv);
}

Result<SecretBytes> decryptData(const RsaPrivateKey& priv, ByteView ciphertext) {
  return decryptData(priv, nullptr, ciphertext);
}

Result<SecretBytes> decryptData(const RsaPrivateKey& priv, EVP_PKEY* prepared,
                                ByteView ciphertext) {
  InitCrypto();
  const auto fail = [] {
    ERR_clear_error();
    return std::unexpected(Error{std::string(kDecryptionError)});
  };
  const auto k = static_cast<std::size_t>(BN_num_bytes(priv.N.get()));
  if (k < kOaepOverhead || ciphertext.size() > k) return fail();
  // A short ciphertext is the same number as its left-filled form.
  Bytes padded(k, 0);
  std::copy(ciphertext.begin(), ciphertext.end(), padded.end() - static_cast<std::ptrdiff_t>(ciphertext.size()));

  OsslPtr<EVP_PKEY> own;
  if (prepared == nullptr) {
    auto pkey = makePkey(priv.N.get(), priv.E, &priv);
    if (!pkey) return fail();
    own = std::move(*pkey);
    prepared = own.get();
  }
  // A context of its own for each call: the key is only read, which libcrypto allows from
  // several threads at once (see unlock.cpp).
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), prepared, nullptr));
  if (!ctx || !initOaep(ctx.get(), &EVP_PKEY_decrypt_init_ex)) return fail();
  SecretBytes out(k);
  std::size_t outLen = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, padded.data(), padded.size()) != 1) {
    return fail();
  }
  out.resize(outLen);
  return out;
}

}  // namespace kestrove
