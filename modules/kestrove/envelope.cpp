// SPDX-License-Identifier: Apache-2.0
#include "envelope.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "keys.hpp"
#include "libctx.hpp"
#include "ossl.hpp"
#include "shapes.hpp"
#include "unlock.hpp"

namespace kestrove {
namespace {

constexpr std::array<std::uint8_t, kEnvelopeMagicBytes> kMagic{'k', 'e', 'n', 'v'};
// Version 1 has one suite: RSA-OAEP-SHA3-224 under a 3072-bit mPub for the data key,
// HKDF-SHA3-256 for the derived keys, AES-256-GCM for the body. Another suite would be another
// version; nothing in the bytes picks an algorithm.
constexpr std::uint8_t kVersion1 = 0x01;
constexpr std::uint8_t kSuite1 = 0x01;

constexpr std::size_t kDataKeyBytes = 32;
constexpr std::size_t kBodyKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
// What the master key wraps: this label, then the data key. Any other plaintext is refused, so
// that no plain ciphertext of 32 (or any) bytes can stand in for a wrapped data key.
constexpr std::string_view kDataKeyLabel = "kestrove/envelope/v1/data-key";
// HKDF's info for the two values derived from the data key and the salt.
constexpr std::string_view kBodyKeyInfo = "kestrove/envelope/v1/body-key";
constexpr std::string_view kCommitmentInfo = "kestrove/envelope/v1/commitment";

// Where each field starts.
constexpr std::size_t kVersionAt = kEnvelopeMagicBytes;
constexpr std::size_t kSuiteAt = kVersionAt + 1;
constexpr std::size_t kKeyIdAt = kSuiteAt + 1;
constexpr std::size_t kSaltAt = kKeyIdAt + kKeyIdBytes;
constexpr std::size_t kCommitAt = kSaltAt + kEnvelopeSaltBytes;
constexpr std::size_t kWrappedAt = kCommitAt + kEnvelopeCommitBytes;
constexpr std::size_t kBodyAt = kWrappedAt + kEnvelopeWrappedBytes;
static_assert(kBodyAt + kEnvelopeTagBytes == kEnvelopeOverhead);
static_assert(kDataKeyLabel.size() + kDataKeyBytes + kOaepOverhead <= kEnvelopeWrappedBytes);

Error badEnvelope() { return Error{std::string(kDecryptionError), Reason::kBadCiphertext}; }

Error invalid(std::string text) { return Error{std::move(text), Reason::kInvalidInput}; }

struct Parsed {
  ByteView head;  // magic, version, suite
  ByteView keyId;
  ByteView salt;
  ByteView commitment;
  ByteView wrapped;
  ByteView body;
  ByteView tag;
};

// The envelope's fields, its form checked: nothing of it is secret.
Result<Parsed> parse(ByteView envelope) {
  if (envelope.size() == kEnvelopeWrappedBytes && !LooksLikeEnvelope(envelope)) {
    return std::unexpected(invalid(std::string(kPlainNotEnvelope)));
  }
  if (!LooksLikeEnvelope(envelope) || envelope.size() > kEnvelopeOverhead + kMaxEnvelopeData ||
      envelope[kVersionAt] != kVersion1 || envelope[kSuiteAt] != kSuite1) {
    return std::unexpected(badEnvelope());
  }
  const std::size_t bodySize = envelope.size() - kEnvelopeOverhead;
  return Parsed{envelope.subspan(0, kKeyIdAt),
                envelope.subspan(kKeyIdAt, kKeyIdBytes),
                envelope.subspan(kSaltAt, kEnvelopeSaltBytes),
                envelope.subspan(kCommitAt, kEnvelopeCommitBytes),
                envelope.subspan(kWrappedAt, kEnvelopeWrappedBytes),
                envelope.subspan(kBodyAt, bodySize),
                envelope.subspan(kBodyAt + bodySize, kEnvelopeTagBytes)};
}

Result<void> checkContext(ByteView context) {
  if (context.size() > kMaxEnvelopeContext) {
    return std::unexpected(invalid("envelope context too large: " +
                                   std::to_string(context.size()) + " bytes (at most " +
                                   std::to_string(kMaxEnvelopeContext) + ")"));
  }
  return {};
}

// HKDF-SHA3-256 (RFC 5869) of the data key with the salt, for one info label.
Result<void> hkdf(ByteView dataKey, ByteView salt, std::string_view info,
                  std::span<std::uint8_t> out) {
  if (envelopeKdf() == nullptr) return std::unexpected(opensslError("key derivation failure"));
  OsslPtr<EVP_KDF_CTX> kdf(EVP_KDF_CTX_new(envelopeKdf()));
  if (!kdf) return std::unexpected(noMemory());
  char digest[] = "SHA3-256";
  const std::array<OSSL_PARAM, 5> params{
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(dataKey.data()), dataKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(kdf.get(), out.data(), out.size(), params.data()) != 1) {
    return std::unexpected(opensslError("key derivation failure"));
  }
  return {};
}

// The body's key and the commitment, both from the data key and the salt.
struct Derived {
  SecretBytes bodyKey = SecretBytes(kBodyKeyBytes);
  SecretBytes commitment = SecretBytes(kEnvelopeCommitBytes);
};

Result<Derived> derive(ByteView dataKey, ByteView salt) {
  Derived d;
  if (auto ok = hkdf(dataKey, salt, kBodyKeyInfo, d.bodyKey); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = hkdf(dataKey, salt, kCommitmentInfo, d.commitment); !ok) {
    return std::unexpected(ok.error());
  }
  return d;
}

// The associated data: magic, version, suite, salt, commitment, the context's length (4 bytes,
// big-endian) and the context. The key ID and the wrapped key are left out: a rewrap changes
// both, and neither is trusted.
Bytes associatedData(ByteView head, ByteView salt, ByteView commitment, ByteView context) {
  Bytes ad;
  ad.reserve(head.size() + salt.size() + commitment.size() + 4 + context.size());
  ad.insert(ad.end(), head.begin(), head.end());
  ad.insert(ad.end(), salt.begin(), salt.end());
  ad.insert(ad.end(), commitment.begin(), commitment.end());
  const auto n = static_cast<std::uint32_t>(context.size());
  for (int shift = 24; shift >= 0; shift -= 8) ad.push_back(static_cast<std::uint8_t>(n >> shift));
  ad.insert(ad.end(), context.begin(), context.end());
  return ad;
}

// Every body key encrypts exactly one body (it is derived from a fresh data key and a fresh
// salt), so the nonce can be fixed.
constexpr std::array<std::uint8_t, kNonceBytes> kNonce{};

Result<void> gcmSeal(ByteView key, ByteView ad, ByteView in, std::uint8_t* out,
                     std::uint8_t* tag) {
  OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || envelopeCipher() == nullptr ||
      EVP_EncryptInit_ex(ctx.get(), envelopeCipher(), nullptr, key.data(), kNonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1 ||
      (!in.empty() &&
       EVP_EncryptUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + in.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kEnvelopeTagBytes),
                          tag) != 1) {
    return std::unexpected(opensslError("cipher failure"));
  }
  return {};
}

// The body decrypted into wiped memory, returned only when the tag is right.
Result<SecretBytes> gcmOpen(ByteView key, ByteView ad, ByteView body, ByteView tag) {
  SecretBytes plain(body.size());
  OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || envelopeCipher() == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), envelopeCipher(), nullptr, key.data(), kNonce.data()) != 1) {
    return std::unexpected(opensslError("cipher set-up failed"));
  }
  int len = 0;
  std::array<std::uint8_t, kEnvelopeTagBytes> expected{};
  std::ranges::copy(tag, expected.begin());
  const bool ok =
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1 &&
      (body.empty() || EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(),
                                         static_cast<int>(body.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &len) == 1;
  if (!ok) return std::unexpected(badEnvelope());  // `plain` is wiped as it goes
  return plain;
}

// The data key out of the master key's plaintext: refused unless it is exactly the label
// followed by 32 bytes. The label is compared in constant time, as the plaintext is secret.
Result<SecretBytes> untag(const SecretBytes& tagged) {
  if (tagged.size() != kDataKeyLabel.size() + kDataKeyBytes ||
      CRYPTO_memcmp(tagged.data(), kDataKeyLabel.data(), kDataKeyLabel.size()) != 0) {
    return std::unexpected(badEnvelope());
  }
  return SecretBytes(tagged.begin() + static_cast<std::ptrdiff_t>(kDataKeyLabel.size()),
                     tagged.end());
}

// The data key of an envelope, its commitment checked: the body key for it.
Result<Derived> committedKeys(const Parsed& p, const SecretBytes& tagged) {
  auto dataKey = untag(tagged);
  if (!dataKey) return std::unexpected(dataKey.error());
  auto keys = derive(*dataKey, p.salt);
  if (!keys) return std::unexpected(keys.error());
  if (CRYPTO_memcmp(keys->commitment.data(), p.commitment.data(), kEnvelopeCommitBytes) != 0) {
    return std::unexpected(badEnvelope());
  }
  return keys;
}

Result<SecretBytes> openBody(const Parsed& p, const SecretBytes& tagged, ByteView context) {
  auto keys = committedKeys(p, tagged);
  if (!keys) return std::unexpected(keys.error());
  return gcmOpen(keys->bodyKey, associatedData(p.head, p.salt, p.commitment, context), p.body,
                 p.tag);
}

// The wrapped data key opened with the handle; a failure of the wrapped key itself is the
// envelope's one error, the handle's own (expired, released) pass up.
Result<SecretBytes> unwrapWith(const UnlockedMaster& handle, const Parsed& p) {
  auto tagged = handle.Decrypt(p.wrapped);
  if (!tagged && tagged.error().reason == Reason::kBadCiphertext) {
    return std::unexpected(badEnvelope());
  }
  return tagged;
}

}  // namespace

bool LooksLikeEnvelope(ByteView bytes) noexcept {
  return bytes.size() >= kEnvelopeOverhead && std::ranges::equal(bytes.first(kMagic.size()), kMagic);
}

Result<Bytes> EnvelopeEncrypt(ByteView masterPublicBytes, ByteView data, ByteView context) {
  InitCrypto();
  if (auto ok = CheckShape(Value::kMPub, masterPublicBytes); !ok) {
    return std::unexpected(ok.error());
  }
  if (data.size() > kMaxEnvelopeData) {
    return std::unexpected(invalid("data too large for an envelope: " +
                                   std::to_string(data.size()) + " bytes (at most " +
                                   std::to_string(kMaxEnvelopeData) + ")"));
  }
  if (auto ok = checkContext(context); !ok) return std::unexpected(ok.error());
  auto master = DecodePublic(masterPublicBytes);
  if (!master) return std::unexpected(master.error());
  auto keyId = KeyId(masterPublicBytes);
  if (!keyId) return std::unexpected(keyId.error());

  // The label and the data key in one wiped buffer, reserved whole so that nothing reallocates.
  SecretBytes tagged;
  tagged.reserve(kDataKeyLabel.size() + kDataKeyBytes);
  tagged.assign(kDataKeyLabel.begin(), kDataKeyLabel.end());
  tagged.resize(kDataKeyLabel.size() + kDataKeyBytes);
  const std::span<std::uint8_t> dataKey(tagged.data() + kDataKeyLabel.size(), kDataKeyBytes);
  if (auto ok = privateRandom(dataKey); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, kEnvelopeSaltBytes> salt{};
  if (auto ok = publicRandom(salt); !ok) return std::unexpected(ok.error());
  auto keys = derive(dataKey, salt);
  if (!keys) return std::unexpected(keys.error());
  auto wrapped = encryptData(*master, tagged);
  if (!wrapped) return std::unexpected(wrapped.error());
  if (wrapped->size() != kEnvelopeWrappedBytes) return std::unexpected(opensslError("RSA failure"));

  Bytes out;
  out.reserve(kEnvelopeOverhead + data.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kVersion1);
  out.push_back(kSuite1);
  out.insert(out.end(), keyId->begin(), keyId->end());
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), keys->commitment.begin(), keys->commitment.end());
  out.insert(out.end(), wrapped->begin(), wrapped->end());
  out.resize(kEnvelopeOverhead + data.size());
  const Bytes ad = associatedData(ByteView(out).first(kKeyIdAt), salt, keys->commitment, context);
  if (auto ok = gcmSeal(keys->bodyKey, ad, data, out.data() + kBodyAt,
                        out.data() + kBodyAt + data.size());
      !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

Result<SecretBytes> EnvelopeDecrypt(ByteView password, const Credentials& user,
                                    ByteView envelope, ByteView context) {
  InitCrypto();
  auto p = parse(envelope);
  if (!p) return std::unexpected(p.error());
  if (auto ok = checkContext(context); !ok) return std::unexpected(ok.error());
  auto tagged = Decrypt(password, user, p->wrapped);
  if (!tagged) {
    if (tagged.error().reason == Reason::kBadCiphertext) return std::unexpected(badEnvelope());
    return std::unexpected(tagged.error());
  }
  return openBody(*p, *tagged, context);
}

Result<SecretBytes> EnvelopeDecrypt(const UnlockedMaster& handle, ByteView envelope,
                                    ByteView context) {
  InitCrypto();
  auto p = parse(envelope);
  if (!p) return std::unexpected(p.error());
  if (auto ok = checkContext(context); !ok) return std::unexpected(ok.error());
  auto tagged = unwrapWith(handle, *p);
  if (!tagged) return std::unexpected(tagged.error());
  return openBody(*p, *tagged, context);
}

Result<Bytes> EnvelopeRewrap(const UnlockedMaster& handle, ByteView newMasterPublicBytes,
                             ByteView envelope) {
  InitCrypto();
  if (auto ok = CheckShape(Value::kMPub, newMasterPublicBytes); !ok) {
    return std::unexpected(ok.error());
  }
  auto newMaster = DecodePublic(newMasterPublicBytes);
  if (!newMaster) return std::unexpected(newMaster.error());
  auto newId = KeyId(newMasterPublicBytes);
  if (!newId) return std::unexpected(newId.error());
  auto p = parse(envelope);
  if (!p) return std::unexpected(p.error());
  auto tagged = unwrapWith(handle, *p);
  if (!tagged) return std::unexpected(tagged.error());
  // A wrapped key that does not fit the salt and commitment is refused here, so that a rewrap
  // never vouches for a key the envelope was not sealed with.
  if (auto keys = committedKeys(*p, *tagged); !keys) return std::unexpected(keys.error());
  auto wrapped = encryptData(*newMaster, *tagged);
  if (!wrapped) return std::unexpected(wrapped.error());
  if (wrapped->size() != kEnvelopeWrappedBytes) return std::unexpected(opensslError("RSA failure"));
  // The same envelope with the new key ID and wrapped key in their places.
  Bytes out;
  out.reserve(envelope.size());
  out.insert(out.end(), p->head.begin(), p->head.end());
  out.insert(out.end(), newId->begin(), newId->end());
  out.insert(out.end(), p->salt.begin(), p->salt.end());
  out.insert(out.end(), p->commitment.begin(), p->commitment.end());
  out.insert(out.end(), wrapped->begin(), wrapped->end());
  out.insert(out.end(), p->body.begin(), p->body.end());
  out.insert(out.end(), p->tag.begin(), p->tag.end());
  return out;
}

Result<Bytes> EnvelopeRekey(const UnlockedMaster& handle, ByteView newMasterPublicBytes,
                            ByteView envelope, ByteView context) {
  InitCrypto();
  if (auto ok = CheckShape(Value::kMPub, newMasterPublicBytes); !ok) {
    return std::unexpected(ok.error());
  }
  auto plain = EnvelopeDecrypt(handle, envelope, context);
  if (!plain) return std::unexpected(plain.error());
  return EnvelopeEncrypt(newMasterPublicBytes, *plain, context);
}

Result<Bytes> EnvelopeKeyId(ByteView envelope) {
  auto p = parse(envelope);
  if (!p) return std::unexpected(p.error());
  return Bytes(p->keyId.begin(), p->keyId.end());
}

}  // namespace kestrove
