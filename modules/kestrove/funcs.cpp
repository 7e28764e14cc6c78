// SPDX-License-Identifier: Apache-2.0
#include "funcs.hpp"

#include <array>

#include <openssl/err.h>

#include "ct.hpp"
#include "libctx.hpp"
#include "shapes.hpp"

namespace kestrove {
namespace {

constexpr std::size_t kSealingKeyBytes = 32;

// A sealing key, wiped when it goes out of scope.
struct SealingKey {
  std::array<std::uint8_t, kSealingKeyBytes> bytes{};
  ~SealingKey() { ct::call(OPENSSL_cleanse, static_cast<void*>(bytes.data()), bytes.size()); }
};

// SHA3-256(password || salt) in one pass: the AES-256 key of the seal. The password's length
// is public (docs/constant-time.md): it goes to libcrypto as a length.
Result<void> deriveSealingKey(ByteView password, ByteView salt, SealingKey& key) {
  OsslPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  unsigned int len = 0;
  const auto update = [&](ByteView bytes) {
    return ct::call(EVP_DigestUpdate, md.get(), static_cast<const void*>(bytes.data()),
                    bytes.size()) == 1;
  };
  if (!md || EVP_DigestInit_ex(md.get(), sealHash(), nullptr) != 1 || !update(password) ||
      !update(salt) ||
      ct::call(EVP_DigestFinal_ex, md.get(), key.bytes.data(), &len) != 1 ||
      len != key.bytes.size()) {
    return std::unexpected(opensslError("hash failure"));
  }
  ct::expectSecret(key.bytes.data(), key.bytes.size(), "the seal's key (SHA3-256)");
  ct::plant(ct::Plant::kSealKeyLookup, key.bytes.data(), key.bytes.size());
  return {};
}

// AES-256-CFB128 of `in` into `out` (same length); CFB needs no padding and no final block.
Result<void> cfb(const SealingKey& key, const std::uint8_t* iv, ByteView in, std::uint8_t* out,
                 bool encrypt) {
  OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || ct::call(EVP_CipherInit_ex, ctx.get(), sealCipher(),
                       static_cast<ENGINE*>(nullptr), key.bytes.data(), iv,
                       encrypt ? 1 : 0) != 1) {
    return std::unexpected(opensslError("cipher set-up failed"));
  }
  int len = 0;
  if (!in.empty() &&
      ct::call(EVP_CipherUpdate, ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) !=
          1) {
    return std::unexpected(opensslError("cipher failure"));
  }
  return {};
}

}  // namespace

Result<Bytes> EncryptCCPrivateKey(const RsaPublicKey& pub, const RsaPrivateKey& priv) {
  InitCrypto();
  return encryptData(pub, EncodePrivate(priv));
}

Result<RsaPrivateKey> DecryptCCPrivateKey(const RsaPrivateKey& holderKey,
                                          ByteView masterPublicBytes, ByteView wrapped) {
  InitCrypto();
  auto master = DecodePublic(masterPublicBytes);
  if (!master) return std::unexpected(master.error());
  // The exponent at a fixed width from the start: its own length in bytes would tell whether
  // its top byte is zero, and nothing outside shows it (the wrap is a fixed-length OAEP
  // ciphertext).
  auto dBytes = decryptNumber(holderKey, wrapped);
  if (!dBytes) return std::unexpected(dBytes.error());
  ct::plant(ct::Plant::kMasterExponentBranch, dBytes->data(), dBytes->size());
  // No length limit here: OAEP bounds it (k - 58 bytes for a holder's key of k bytes). An OAEP
  // decryption under the holder's key refuses, with overwhelming probability, a ciphertext not
  // made under that key's public half, one made under it and changed afterwards among them:
  // what comes out is what the wrap's maker put in. It authenticates nobody: anyone with uPub
  // can wrap an exponent of their own choosing.
  Bn d(ct::call(BN_bin2bn, static_cast<const unsigned char*>(dBytes->data()),
                static_cast<int>(dBytes->size()), static_cast<BIGNUM*>(nullptr)));
  if (!d) return std::unexpected(opensslError("out of memory"));
  ct::expectSecretBn(d.get(), "the unwrapped master exponent");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  RsaPrivateKey key;
  key.N = std::move(master->N);
  key.E = master->E;
  key.D = std::move(d);
  return key;
}

Result<SealedKey> EncryptUserPrivateKey(ByteView password, const RsaPrivateKey& priv) {
  InitCrypto();
  SealedKey result;
  result.salt.resize(kSaltBytes);
  if (auto r = randomBytes(result.salt); !r) return std::unexpected(r.error());
  SealingKey key;
  if (auto r = deriveSealingKey(password, result.salt, key); !r) {
    return std::unexpected(r.error());
  }
  const SecretBytes plain = EncodePrivate(priv);
  result.sealed.resize(kIvBytes + plain.size());
  if (auto r = randomBytes(std::span(result.sealed).first(kIvBytes)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = cfb(key, result.sealed.data(), plain, result.sealed.data() + kIvBytes, true); !r) {
    return std::unexpected(r.error());
  }
  return result;
}

Result<RsaPrivateKey> DecryptUserPrivateKey(ByteView password, ByteView salt, ByteView sealed,
                                            ByteView publicBytes) {
  InitCrypto();
  // Without a whole vector there is nothing to decrypt.
  if (sealed.size() < kIvBytes) return std::unexpected(Error{"Sealed private key too short", Reason::kInvalidInput});
  const ByteView body = sealed.subspan(kIvBytes);
  // Too long to hold an exponent: DecodePrivate refuses it by its length alone, so it gives the
  // same error for the encrypted body as for the decrypted one, and nothing is decrypted (the
  // cipher takes an int length: a body over 2 GiB would fail with libcrypto's own reason).
  if (body.size() > kMaxKeyBytes) return DecodePrivate(body, publicBytes);
  SealingKey key;
  if (auto r = deriveSealingKey(password, salt, key); !r) return std::unexpected(r.error());
  SecretBytes plain(body.size());
  if (auto r = cfb(key, sealed.data(), body, plain.data(), false); !r) {
    return std::unexpected(r.error());
  }
  ct::expectSecret(plain.data(), plain.size(), "the opened private exponent (AES-256-CFB)");
  ct::plant(ct::Plant::kOpenedExponentBranch, plain.data(), plain.size());
  ct::plant(ct::Plant::kSecretLength, plain.data(), plain.size());
  ct::plant(ct::Plant::kSecretPointer, plain.data(), plain.size());
  ct::plant(ct::Plant::kDirectCall, plain.data(), plain.size());
  return DecodePrivate(plain, publicBytes);
}

Result<bool> KeyPairMatches(const RsaPrivateKey& priv) {
  InitCrypto();
  const BIGNUM* n = priv.N.get();
  // Montgomery arithmetic needs an odd modulus, and [2, N-2] must hold a value.
  if (BN_is_odd(n) == 0 || BN_num_bits(n) < 3) return false;
  OsslPtr<BN_CTX> ctx(libraryContext() != nullptr ? BN_CTX_secure_new_ex(libraryContext())
                                                   : nullptr);
  Bn e(BN_new()), range(BN_new()), m(BN_new()), c(BN_new()), back(BN_new());
  if (!ctx || !e || !range || !m || !c || !back || BN_set_word(e.get(), priv.E) != 1 ||
      BN_sub(range.get(), n, BN_value_one()) != 1 || !BN_sub_word(range.get(), 2)) {
    return std::unexpected(opensslError("out of memory"));
  }
  // m uniform in [2, N-2]: neither 0, 1 nor N-1, which every exponent maps to themselves.
  if (BN_is_zero(range.get())) return false;
  if (BN_priv_rand_range_ex(m.get(), range.get(), 0, ctx.get()) != 1) {
    return std::unexpected(opensslError("random source failure"));
  }
  if (BN_add_word(m.get(), 2) != 1 || BN_mod_exp(c.get(), m.get(), e.get(), n, ctx.get()) != 1) {
    return std::unexpected(opensslError("out of memory"));
  }
  // D is secret: the constant-time exponentiation.
  if (ct::call(BN_mod_exp_mont_consttime, back.get(), c.get(), priv.D.get(), n, ctx.get(),
               nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  // back = m, compared at N's width in constant time (BN_cmp stops at the first word that
  // differs, and would tell where back, computed from D, first differs from m).
  const auto k = static_cast<std::size_t>(BN_num_bytes(n));
  SecretBytes backBytes(k), mBytes(k);
  if (ct::call(BN_bn2binpad, static_cast<const BIGNUM*>(back.get()), backBytes.data(),
               static_cast<int>(k)) < 0 ||
      ct::call(BN_bn2binpad, static_cast<const BIGNUM*>(m.get()), mBytes.data(),
               static_cast<int>(k)) < 0) {
    return std::unexpected(opensslError("out of memory"));
  }
  ct::expectSecret(backBytes.data(), k, "a power by the private exponent");
  // Public by design: whether the key fits its public half is this function's result.
  return ct::declassify(ct::call(CRYPTO_memcmp, static_cast<const void*>(backBytes.data()),
                                 static_cast<const void*>(mBytes.data()), k)) == 0;
}

Result<void> CheckedAgainstFullSize(ByteView publicBytes, ByteView masterPublicBytes,
                                    std::string_view refusal) {
  // Checked only after the keys' own public errors (a key over 448 bytes), so that those keep
  // their texts; CheckShape reads nothing but the public bytes.
  if (auto user = DecodePublic(publicBytes); !user) return std::unexpected(user.error());
  if (auto master = DecodePublic(masterPublicBytes); !master) {
    return std::unexpected(master.error());
  }
  if (!CheckShape(Value::kUPub, publicBytes) || !CheckShape(Value::kMPub, masterPublicBytes)) {
    return std::unexpected(Error{std::string(refusal), Reason::kInvalidInput});
  }
  return {};
}

Result<RsaPrivateKey> UnlockMasterKey(ByteView password, ByteView salt, ByteView sealed,
                                      ByteView publicBytes, ByteView wrapped,
                                      ByteView masterPublicBytes) {
  InitCrypto();
  auto user = DecryptUserPrivateKey(password, salt, sealed, publicBytes);
  if (!user) return std::unexpected(user.error());
  // The seal is AES-CFB without a tag: whoever writes the store sets the low bits of the opened
  // exponent at will, and with a public key of his own choosing (N = 5, say) each check of that
  // exponent against it would tell him a few of them. So the opened key is checked only against
  // keys of this system's own sizes, and nothing opened is used before it passes; against a
  // full-size N a changed exponent fails whatever it was changed to.
  if (auto sized = CheckedAgainstFullSize(publicBytes, masterPublicBytes, kDecryptionError);
      !sized) {
    return std::unexpected(sized.error());
  }
  // Checked before the unwrap, not after a failed one: an unwrap under a public key the store
  // chose (a modulus with one small prime factor, say) would succeed or fail with a few bits of
  // a changed exponent, while this check with a random value fails for every exponent that
  // does not invert E modulo the whole group.
  auto fits = KeyPairMatches(*user);
  if (!fits) return std::unexpected(fits.error());
  if (!*fits) {
    return std::unexpected(Error{std::string(kDecryptionError), Reason::kWrongPassword});
  }
  auto master = DecryptCCPrivateKey(*user, masterPublicBytes, wrapped);
  if (master || master.error().reason != Reason::kBadCiphertext) return master;
  // The user's key is the one uPub names: the wrapped key was not made for it.
  Error failure = std::move(master.error());
  failure.reason = Reason::kMismatchedCredentials;
  return std::unexpected(std::move(failure));
}

Result<void> CheckMasterFits(const RsaPrivateKey& master) {
  auto fits = KeyPairMatches(master);
  if (!fits) return std::unexpected(fits.error());
  if (!*fits) {
    return std::unexpected(Error{std::string(kDecryptionError), Reason::kMismatchedCredentials});
  }
  return {};
}

Error ExplainDecryptFailure(const RsaPrivateKey& master, Error failure) {
  if (failure.reason != Reason::kBadCiphertext) return failure;
  auto fits = KeyPairMatches(master);
  if (fits && !*fits) failure.reason = Reason::kMismatchedCredentials;
  return failure;
}

}  // namespace kestrove
