// SPDX-License-Identifier: Apache-2.0
#include "mainfuncs.hpp"

#include "bcrypt.hpp"
#include "envelope.hpp"
#include "funcs.hpp"
#include "shapes.hpp"
#include "keys.hpp"

namespace kestrove {

Result<SetupResult> Setup(ByteView publicBytes) {
  RsaPrivateKey master;
  return Setup(publicBytes, master);
}

Result<SetupResult> Setup(ByteView publicBytes, RsaPrivateKey& kept) {
  InitCrypto();
  auto user = DecodePublic(publicBytes);
  if (!user) return std::unexpected(user.error());
  // A key long enough to wrap any master exponent would only be refused for an even modulus:
  // say so before the slow key generation. A shorter one keeps its message-too-long error.
  if (static_cast<std::size_t>(BN_num_bytes(user->N.get())) >= kOaepOverhead + kMasterKeyBits / 8 &&
      BN_is_odd(user->N.get()) == 0) {
    return std::unexpected(Error{std::string(kEvenModulus), Reason::kInvalidInput});
  }
  auto master = GenerateKeys(kMasterKeyBits);
  if (!master) return std::unexpected(master.error());
  auto masterPublic = PublicPart(*master);
  if (!masterPublic) return std::unexpected(masterPublic.error());
  auto wrapped = EncryptCCPrivateKey(*user, *master);
  if (!wrapped) return std::unexpected(wrapped.error());
  SetupResult made{std::move(*wrapped), EncodePublic(*masterPublic)};
  kept = std::move(*master);
  return made;
}

Result<Bytes> Encrypt(ByteView masterPublicBytes, ByteView data) {
  InitCrypto();
  auto master = DecodePublic(masterPublicBytes);
  if (!master) return std::unexpected(master.error());
  return encryptData(*master, data);
}

Result<NewUserResult> NewUser(ByteView password) {
  InitCrypto();
  auto key = GenerateKeys(kUserKeyBits);
  if (!key) return std::unexpected(key.error());
  auto seal = EncryptUserPrivateKey(password, *key);
  if (!seal) return std::unexpected(seal.error());
  auto pub = PublicPart(*key);
  if (!pub) return std::unexpected(pub.error());
  auto hash = BcryptNewHash(password);
  if (!hash) return std::unexpected(hash.error());
  return NewUserResult{std::move(seal->sealed), EncodePublic(*pub), std::move(seal->salt),
                       std::move(*hash)};
}

Result<bool> CheckPassword(ByteView password, std::string_view hash) {
  InitCrypto();
  return BcryptCompare(password, hash);
}

Result<ChangePasswordResult> ChangePassword(ByteView password, ByteView newPassword,
                                            ByteView salt, ByteView sealed,
                                            ByteView publicBytes) {
  InitCrypto();
  auto key = DecryptUserPrivateKey(password, salt, sealed, publicBytes);
  if (!key) return std::unexpected(key.error());
  // Only a full-size uPub is checked against (CheckedAgainstFullSize in funcs.hpp): against a
  // key the store chose, the verdict would tell a few bits of a seal changed in the store. Any
  // other key gets the wrong password's text, whatever the seal holds.
  if (!CheckShape(Value::kUPub, publicBytes)) {
    return std::unexpected(Error{std::string(kIncorrectPassword), Reason::kInvalidInput});
  }
  // The seal has no integrity check: with a wrong password it opens to a wrong exponent, and
  // resealing that would lose the user's key for good. Refuse unless it fits the public key.
  auto matches = KeyPairMatches(*key);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return std::unexpected(Error{std::string(kIncorrectPassword), Reason::kWrongPassword});
  auto hash = BcryptNewHash(newPassword);
  if (!hash) return std::unexpected(hash.error());
  auto seal = EncryptUserPrivateKey(newPassword, *key);
  if (!seal) return std::unexpected(seal.error());
  return ChangePasswordResult{std::move(seal->sealed), std::move(seal->salt), std::move(*hash)};
}

Result<Bytes> Authorise(ByteView password, ByteView salt, ByteView sealed, ByteView publicBytes,
                        ByteView wrapped, ByteView masterPublicBytes, ByteView newPublicBytes) {
  InitCrypto();
  auto master = UnlockMasterKey(password, salt, sealed, publicBytes, wrapped, masterPublicBytes);
  if (!master) return std::unexpected(master.error());
  // A stale or planted umPri is refused here instead of being handed on to the new user.
  if (auto fits = CheckMasterFits(*master); !fits) return std::unexpected(fits.error());
  // Read only now: before the chain succeeds, nothing about the new user matters.
  auto newUser = DecodePublic(newPublicBytes);
  if (!newUser) return std::unexpected(newUser.error());
  return EncryptCCPrivateKey(*newUser, *master);
}

Result<SecretBytes> Decrypt(ByteView password, ByteView salt, ByteView sealed,
                            ByteView publicBytes, ByteView wrapped, ByteView masterPublicBytes,
                            ByteView ciphertext) {
  InitCrypto();
  auto master = UnlockMasterKey(password, salt, sealed, publicBytes, wrapped, masterPublicBytes);
  if (!master) return std::unexpected(master.error());
  auto plain = decryptData(*master, ciphertext);
  if (!plain) return std::unexpected(ExplainDecryptFailure(*master, std::move(plain.error())));
  return plain;
}

// The record forms check the values' shapes first (shapes.hpp): a swapped or damaged value is
// named, not blamed on the password.
Result<Bytes> Authorise(ByteView password, const Credentials& user, ByteView newPublicBytes) {
  if (auto ok = CheckShape(user); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckShape(Value::kNPub, newPublicBytes); !ok) return std::unexpected(ok.error());
  return Authorise(password, user.salt, user.sealed, user.publicKey, user.wrapped,
                   user.masterPublic, newPublicBytes);
}

Result<SecretBytes> Decrypt(ByteView password, const Credentials& user, ByteView ciphertext) {
  // Told by its form alone, before any password work: an envelope is never a plain ciphertext.
  if (LooksLikeEnvelope(ciphertext)) {
    return std::unexpected(Error{std::string(kEnvelopeNotPlain), Reason::kInvalidInput});
  }
  if (auto ok = CheckShape(user); !ok) return std::unexpected(ok.error());
  return Decrypt(password, user.salt, user.sealed, user.publicKey, user.wrapped,
                 user.masterPublic, ciphertext);
}

Result<ChangePasswordResult> ChangePassword(ByteView password, ByteView newPassword,
                                            const Credentials& user) {
  if (auto ok = CheckUserShape(user); !ok) return std::unexpected(ok.error());
  return ChangePassword(password, newPassword, user.salt, user.sealed, user.publicKey);
}

Result<bool> CheckPassword(ByteView password, std::string_view hash, unsigned maxCost) {
  InitCrypto();
  if (maxCost != 0) {
    auto cost = BcryptCost(hash);
    if (!cost) return std::unexpected(cost.error());
    if (static_cast<unsigned>(*cost) > maxCost) {
      return std::unexpected(Error{"bcrypt: cost " + std::to_string(*cost) + " above the limit " +
                                       std::to_string(maxCost),
                                   Reason::kCostTooHigh});
    }
  }
  return BcryptCompare(password, hash);
}

}  // namespace kestrove
