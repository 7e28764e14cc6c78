// SPDX-License-Identifier: Apache-2.0
// The master-key wrap and the password seal of user private keys.
#pragma once

#include "bytes.hpp"
#include "keys.hpp"

namespace kestrove {

// Length of the seal's salt and of its initialisation vector.
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kIvBytes = 16;

// Wraps a private key for a holder: the OAEP encryption of priv's private exponent bytes under
// pub. Errors: encryptData's (kMessageTooLong when pub is too short for the exponent).
Result<Bytes> EncryptCCPrivateKey(const RsaPublicKey& pub, const RsaPrivateKey& priv);

// Unwraps a master private exponent with the holder's key and joins it to the modulus of
// masterPublicBytes; nothing checks that they belong together. Errors: DecodePublic's, then
// decryptData's (kDecryptionError, which is also what a wrongly opened holder key gives).
Result<RsaPrivateKey> DecryptCCPrivateKey(const RsaPrivateKey& holderKey,
                                          ByteView masterPublicBytes, ByteView wrapped);

struct SealedKey {
  Bytes sealed;  // 16-byte vector, then the exponent encrypted with AES-256-CFB128
  Bytes salt;    // 16 bytes
};

// Seals priv's private exponent under SHA3-256(password || fresh salt): the sealed bytes are
// 16 longer than the exponent. Errors: the random source's, the hash's, the cipher's.
Result<SealedKey> EncryptUserPrivateKey(ByteView password, const RsaPrivateKey& priv);

// Opens a seal into a key of N (from publicBytes), E and D. A wrong password or salt is not
// detected: it gives a wrong D (see KeyPairMatches). That hides nothing from whoever holds the
// seal, the salt and the public key: with E = 65537 the first 16 bytes of D are one of 65,536
// values computed from N, so one SHA3-256 and one AES block test a password guess. Callers keep
// the seal and its salt as they keep the password.
// Errors: "Sealed private key too short" below 16 bytes; the cipher's; DecodePrivate's.
Result<RsaPrivateKey> DecryptUserPrivateKey(ByteView password, ByteView salt, ByteView sealed,
                                            ByteView publicBytes);

// True when priv's D inverts its E on a random value modulo N; false also for an even N or one
// under 3 bits. Errors: the random source's.
Result<bool> KeyPairMatches(const RsaPrivateKey& priv);

// Refuses, with `refusal` as the message (Reason::kInvalidInput), a user or master public key
// that is not a full-size modulus of its kind (CheckShape's uPub and mPub), after DecodePublic's
// own errors for each. Nothing opened from a seal or unwrapped is ever checked against a key
// that fails this: the answer would tell whoever chose the key something about the exponent.
Result<void> CheckedAgainstFullSize(ByteView publicBytes, ByteView masterPublicBytes,
                                    std::string_view refusal);

// The unlocking chain of every operation that uses the master key: opens the user's seal,
// refuses keys of other sizes (CheckedAgainstFullSize, kDecryptionError with
// Reason::kInvalidInput, whatever the seal holds), checks the opened key against uPub
// (kDecryptionError with Reason::kWrongPassword when it does not fit: a wrong password, or a
// salt or seal of another user or one changed in the store, which cannot be told apart), and
// only then unwraps the master key with it (DecryptCCPrivateKey's errors; a failed unwrap is
// kDecryptionError with Reason::kMismatchedCredentials: the wrapped key was not made for this
// user). Errors: DecryptUserPrivateKey's, the above, DecryptCCPrivateKey's.
Result<RsaPrivateKey> UnlockMasterKey(ByteView password, ByteView salt, ByteView sealed,
                                      ByteView publicBytes, ByteView wrapped,
                                      ByteView masterPublicBytes);

// Whether an unwrapped master key fits mPub: kDecryptionError with
// Reason::kMismatchedCredentials when it does not (a stale or planted umPri, or the mPub of
// another key). One private-key operation. Errors: the random source's.
Result<void> CheckMasterFits(const RsaPrivateKey& master);

// The reason of a failed decryption with an unwrapped master key: `failure` as it is
// (Reason::kBadCiphertext) when master's D fits its N, or with Reason::kMismatchedCredentials
// when it does not (the master public key is not the one the wrapped key belongs to). Costs one
// private-key operation, on the failure path only; the same for every ciphertext.
Error ExplainDecryptFailure(const RsaPrivateKey& master, Error failure);

}  // namespace kestrove
