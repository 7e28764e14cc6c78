// SPDX-License-Identifier: Apache-2.0
#include "keys.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "ct.hpp"
#include "ctnum.hpp"
#include "keygen.hpp"
#include "libctx.hpp"
#include "primes.hpp"

namespace kestrove {
namespace {

Result<Bn> bnFromBytes(ByteView bytes) {
  Bn bn(ct::call(BN_bin2bn, bytes.data(), static_cast<int>(bytes.size()),
                 static_cast<BIGNUM*>(nullptr)));
  if (!bn) return std::unexpected(opensslError("out of memory"));
  return bn;
}

Result<Bn> dupBn(const BIGNUM* from) {
  Bn bn(ct::call(BN_dup, from));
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
    // The secret numbers at fixed widths, so that no entry's size or place tells a number's
    // length (D, DP, DQ and QInv may have top zero bytes): N's bytes for the CRT values, which
    // are all below N, and for D the most any exponent a key carries can take (one unwrapped
    // or opened from its seal is at most kMaxKeyBytes; a generated one is below N).
    const auto k = static_cast<std::size_t>(BN_num_bytes(n));
    const std::size_t dWidth = std::max(k, kMaxKeyBytes);
    const auto push = [&](const char* name, const BIGNUM* secret, std::size_t width) {
      return ct::call(OSSL_PARAM_BLD_push_BN_pad, bld.get(), name, secret, width) == 1;
    };
    ok = push(OSSL_PKEY_PARAM_RSA_D, priv->D.get(), dWidth);
    if (ok && priv->P && priv->Q && priv->DP && priv->DQ && priv->QInv) {
      ok = push(OSSL_PKEY_PARAM_RSA_FACTOR1, priv->P.get(), k) &&
           push(OSSL_PKEY_PARAM_RSA_FACTOR2, priv->Q.get(), k) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->DP.get(), k) &&
           push(OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->DQ.get(), k) &&
           push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->QInv.get(), k);
    }
  }
  if (!ok) return std::unexpected(opensslError("out of memory"));
  OsslPtr<OSSL_PARAM> params(ct::call(OSSL_PARAM_BLD_to_param, bld.get()));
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
  if (ct::call(EVP_PKEY_fromdata, ctx, &raw, selection, params.get()) != 1) {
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

// Smallest key GenerateKeys makes, as libcrypto's own generator: the pairwise test needs room
// for an OAEP encryption. The system's keys are far larger; tests make small ones for speed.
constexpr int kMinKeyBits = 512;
// New keys that may fail the pairwise test in a row before GenerateKeys gives up.
constexpr int kMaxFailedPairwiseTests = 3;

}  // namespace

Result<bool> PassesPairwiseTest(const RsaPrivateKey& key) {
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
  if (!back || back->size() != value.size()) return false;
  // Public by design: a key that fails is dropped.
  return ct::declassify(ct::call(CRYPTO_memcmp, static_cast<const void*>(back->data()),
                                 static_cast<const void*>(value.data()), value.size())) == 0;
}

Result<std::optional<RsaPrivateKey>> KeyFromPrimes(int bits, const BIGNUM* p, const BIGNUM* q,
                                                   BN_CTX* ctx) {
  using ctnum::Word;
  using ctnum::WordView;
  using ctnum::Words;
  static_assert(kPublicExponent == 65537, "the inverses below need a prime exponent");
  constexpr Word kE = kPublicExponent;
  const auto half = static_cast<Word>(bits / 2);
  // Both primes fit the longer one's words (its length, bits - bits / 2, is public).
  const std::size_t n = ctnum::wordsFor(static_cast<std::size_t>(bits - bits / 2));
  auto pw = ctnum::fromBn(p, n);
  if (!pw) return std::unexpected(pw.error());
  auto qw = ctnum::fromBn(q, n);
  if (!qw) return std::unexpected(qw.error());
  const Words& P = *pw;
  const Words& Q = *qw;
  Words N(2 * n), distance(n), other(n), pMinus1(P), qMinus1(Q), phi(2 * n), d(2 * n),
      dp(n), dq(n), lcm(2 * n), dLcm(2 * n);
  ctnum::mul(N, P, Q);
  // The modulus is public: it is the key's public half.
  ct::declassify(N.data(), N.size() * sizeof(Word));
  // |p - q|: both differences, the one without a borrow kept.
  const Word qAbove = ctnum::sub(distance, P, Q);
  ctnum::sub(other, Q, P);
  ctnum::select(qAbove, distance, other, distance);
  pMinus1[0] ^= 1;  // both primes are odd
  qMinus1[0] ^= 1;
  ctnum::mul(phi, pMinus1, qMinus1);
  Word k = 0;
  const Word invertible = ctnum::invertPublic(d, phi, kE, &k);
  ctnum::invertPublic(dp, pMinus1, kE);
  ctnum::invertPublic(dq, qMinus1, kE);
  const Word lcmFits = ctnum::lcmEven(lcm, pMinus1, qMinus1);
  Word kLcm = 0;
  ctnum::invertPublic(dLcm, lcm, kE, &kLcm);
  // The conditions of FIPS 186-5, A.1.1 and A.1.3, whose verdicts are public by design: a key
  // that misses one is dropped and new primes drawn, and every key kept meets them all.
  //  - a modulus of exactly `bits` bits (both primes have their top two bits set, so this
  //    holds; a modulus one bit short would break every length the callers rely on);
  //  - |p - q| > 2^(bits/2 - 100): primes closer would let Fermat's method factor N from its
  //    square root;
  //  - gcd(e, (p-1)(q-1)) = 1 (the prime search ensures it);
  //  - 2^(bits/2) < E^-1 mod lcm(p-1, q-1), the exponent the standard names: D, kept modulo
  //    (p-1)(q-1) as the stored format defines, is at least as large and bounds nothing, since
  //    a small-exponent attack finds it modulo the lcm.
  const Word meets = ctnum::lessWord(static_cast<Word>(bits - 1), ctnum::bitLength(N)) &
                     (1 ^ ctnum::lessWord(static_cast<Word>(bits), ctnum::bitLength(N))) &
                     ctnum::abovePowerOfTwo(distance, half - 100) & invertible & lcmFits &
                     ctnum::abovePowerOfTwo(dLcm, half);
  if (ct::declassify(meets) == 0) return std::nullopt;

  // The reduction, checked: D < (p-1)(q-1) and E * D = 1 + k * (p-1)(q-1) exactly, and the same
  // for the exponent modulo the lcm. Public by design: it fails only if the arithmetic does.
  Words ed(2 * n + 1), kPhi(2 * n + 1);
  ctnum::mulWord(ed, d, kE, 0);
  ctnum::mulWord(kPhi, phi, k, 1);
  Word reduced = ctnum::less(d, phi) & ctnum::equal(ed, kPhi);
  ctnum::mulWord(ed, dLcm, kE, 0);
  ctnum::mulWord(kPhi, lcm, kLcm, 1);
  reduced &= ctnum::less(dLcm, lcm) & ctnum::equal(ed, kPhi);
  if (ct::declassify(reduced) == 0) {
    return std::unexpected(Error{"key generation failed its consistency test"});
  }

  // QInv = q^(p-2) mod p (Fermat), in libcrypto's constant-time exponentiation, with q reduced
  // below p first by a masked subtraction (both have the same length, so q < 2p).
  Words qModP(n), two(n, 0), pMinus2(n);
  ctnum::select(qAbove, qModP, other, Q);  // q - p when q > p, else q
  two[0] = 2;
  ctnum::sub(pMinus2, P, two);
  RsaPrivateKey key;
  auto nBn = ctnum::toBn(N);
  auto dBn = ctnum::toBn(d, "D");
  auto dpBn = ctnum::toBn(dp, "DP");
  auto dqBn = ctnum::toBn(dq, "DQ");
  auto qBn = ctnum::toBn(qModP, "q mod p");
  auto exponent = ctnum::toBn(pMinus2, "p - 2");
  auto pCopy = ctnum::toBn(P, "p");
  auto qCopy = ctnum::toBn(Q, "q");
  for (auto* r : {&nBn, &dBn, &dpBn, &dqBn, &qBn, &exponent, &pCopy, &qCopy}) {
    if (!*r) return std::unexpected(r->error());
  }
  OsslPtr<BN_MONT_CTX> mont(BN_MONT_CTX_new());
  Bn qInv(BN_new());
  if (!mont || !qInv || ct::call(BN_MONT_CTX_set, mont.get(), p, ctx) != 1 ||
      ct::call(BN_mod_exp_mont_consttime, qInv.get(), qBn->get(), exponent->get(), p, ctx,
               mont.get()) != 1) {
    return std::unexpected(noMemory());
  }
  ct::expectSecretBn(qInv.get(), "QInv");
  BN_set_flags(qInv.get(), BN_FLG_CONSTTIME);
  key.N = std::move(*nBn);
  key.E = kPublicExponent;
  key.D = std::move(*dBn);
  key.P = std::move(*pCopy);
  key.Q = std::move(*qCopy);
  key.DP = std::move(*dpBn);
  key.DQ = std::move(*dqBn);
  key.QInv = std::move(qInv);
  return key;
}

Error opensslError(std::string_view fallback) {
  InitCrypto();
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  // The caller names the kind of failure by its fallback: the steps that can only fail for want
  // of memory say "out of memory"; every other libcrypto failure is internal.
  return Error{std::string(reason != nullptr ? reason : fallback),
               fallback == kOutOfMemory ? Reason::kNoMemory : Reason::kInternal};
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
    return std::unexpected(Error{"key size too small: " + std::to_string(bits), Reason::kInvalidInput});
  }
  if (libraryContext() == nullptr) return std::unexpected(noMemory());
  OsslPtr<BN_CTX> ctx(BN_CTX_secure_new_ex(libraryContext()));
  Bn e(BN_new());
  if (!ctx || !e || BN_set_word(e.get(), kPublicExponent) != 1) return std::unexpected(noMemory());
  for (int failedTests = 0;;) {
    // OpenSSL's own generator reduces D modulo lcm(p-1, q-1) and cannot be asked for fewer
    // Miller-Rabin rounds than 64; drawing the primes ourselves gives the D we store, modulo
    // (p-1)(q-1), with the rounds the standard asks for.
    auto p = RandomPrime(bits - bits / 2, e.get(), ctx.get());
    if (!p) return std::unexpected(p.error());
    auto q = RandomPrime(bits / 2, e.get(), ctx.get());
    if (!q) return std::unexpected(q.error());
    auto key = KeyFromPrimes(bits, p->get(), q->get(), ctx.get());
    if (!key) return std::unexpected(key.error());
    if (!*key) continue;
    auto consistent = PassesPairwiseTest(**key);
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
  // N in its minimal bytes, as the format writes it.
  Bytes out(static_cast<std::size_t>(BN_num_bytes(pub.N.get())));
  BN_bn2bin(pub.N.get(), out.data());
  return out;
}

SecretBytes EncodePrivate(const RsaPrivateKey& priv) {
  InitCrypto();
  // The format writes D in its minimal bytes, so their number is handed on as a length. Public
  // by design for a user's exponent: its seal, stored, is 16 bytes longer. The master exponent,
  // which Authorise wraps so, shows it only to libcrypto's OAEP encryption, whose copy of the
  // message takes its length: whether D's top byte is zero (one key in 256), which the format
  // asks for (docs/constant-time.md).
  const auto length = static_cast<std::size_t>(ct::declassify(BN_num_bytes(priv.D.get())));
  SecretBytes out(length);
  ct::call(BN_bn2bin, priv.D.get(), out.data());
  return out;
}

Result<RsaPublicKey> DecodePublic(ByteView bytes) {
  InitCrypto();
  if (bytes.size() > kMaxKeyBytes) {
    return std::unexpected(Error{"Public key too large: " + std::to_string(bytes.size()), Reason::kInvalidInput});
  }
  auto n = bnFromBytes(bytes);
  if (!n) return std::unexpected(n.error());
  return RsaPublicKey{std::move(*n), kPublicExponent};
}

Result<RsaPrivateKey> DecodePrivate(ByteView dBytes, ByteView publicBytes) {
  InitCrypto();
  auto pub = DecodePublic(publicBytes);
  if (!pub) return std::unexpected(pub.error());
  if (dBytes.size() > kMaxKeyBytes) return std::unexpected(Error{"Private key too large", Reason::kInvalidInput});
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
    return std::unexpected(Error{std::string(kMessageTooLong), Reason::kInvalidInput});
  }
  if (BN_is_odd(pub.N.get()) == 0) return std::unexpected(Error{std::string(kEvenModulus), Reason::kInvalidInput});
  auto pkey = makePkey(pub.N.get(), pub.E, nullptr);
  if (!pkey) return std::unexpected(pkey.error());
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(libraryContext(), pkey->get(), nullptr));
  if (!ctx || !initOaep(ctx.get(), &EVP_PKEY_encrypt_init_ex)) {
    return std::unexpected(opensslError("RSA set-up failed"));
  }
  Bytes out(k);
  std::size_t outLen = out.size();
  if (ct::call(EVP_PKEY_encrypt, ctx.get(), out.data(), &outLen, plaintext.data(),
               plaintext.size()) != 1) {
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

namespace {

Error decryptionFailure() {
  ERR_clear_error();
  return Error{std::string(kDecryptionError), Reason::kBadCiphertext};
}

// The OAEP decryption itself: the k bytes of libcrypto's output, the message first, and, in
// `length`, the message's length, as secret as the message: libcrypto computes both without a
// branch on them.
Result<SecretBytes> decryptOaep(const RsaPrivateKey& priv, EVP_PKEY* prepared,
                                ByteView ciphertext, std::size_t& length) {
  InitCrypto();
  const auto fail = [] { return std::unexpected(decryptionFailure()); };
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
  length = out.size();
  // Public by design: whether a decryption succeeded is its result.
  if (ct::declassify(ct::call(EVP_PKEY_decrypt, ctx.get(), out.data(), &length,
                              static_cast<const unsigned char*>(padded.data()),
                              padded.size())) != 1) {
    return fail();
  }
  ct::plant(ct::Plant::kLaunderedPlaintext, out.data(), out.size());
  ct::expectSecret(out.data(), out.size(), "OAEP's plaintext");
  ct::poison(&length, sizeof length);
  return out;
}

}  // namespace

Result<SecretBytes> decryptData(const RsaPrivateKey& priv, ByteView ciphertext) {
  return decryptData(priv, nullptr, ciphertext);
}

Result<SecretBytes> decryptData(const RsaPrivateKey& priv, EVP_PKEY* prepared,
                                ByteView ciphertext) {
  std::size_t length = 0;
  auto out = decryptOaep(priv, prepared, ciphertext, length);
  if (!out) return out;
  // Public by design: the caller is handed a plaintext of this length.
  out->resize(ct::declassify(length));
  return out;
}

Result<SecretBytes> decryptNumber(const RsaPrivateKey& priv, ByteView ciphertext) {
  std::size_t length = 0;
  auto raw = decryptOaep(priv, nullptr, ciphertext, length);
  if (!raw) return raw;
  // raw holds M in its first `length` bytes: read big-endian, the number M * 256^(k - length)
  // plus whatever follows M, less than 256^(k - length). M is that number shifted right by
  // 8 (k - length) bits, a secret count that the shift takes through every stage; one word
  // more than k bytes keeps the count below the words' bits.
  const std::size_t k = raw->size();
  using ctnum::Word;
  SecretBytes reversed(raw->rbegin(), raw->rend());
  ctnum::Words x(k / sizeof(Word) + 1), m(x.size());
  ctnum::fromBytes(x, reversed);
  ctnum::shiftRight(m, x, 8 * (k - length));
  // M in the k - kOaepOverhead bytes OAEP leaves a message at most, big-endian.
  SecretBytes out(k - kOaepOverhead);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[out.size() - 1 - i] =
        static_cast<std::uint8_t>(m[i / sizeof(Word)] >> (8 * (i % sizeof(Word))));
  }
  return out;
}

}  // namespace kestrove
