// SPDX-License-Identifier: Apache-2.0
// The seven operations behind the command-line modes. Keys, salts and ciphertexts go in and
// come out as raw bytes; the command line's base64url is not part of the library.
#pragma once

#include <string>

#include "bytes.hpp"
#include "credentials.hpp"

namespace kestrove {

struct SetupResult {
  Bytes wrappedMaster;   // umPri: the master exponent wrapped for the user
  Bytes masterPublic;    // mPub: 384 bytes
};

// Makes a master key and wraps its private exponent for the user's public key.
// Errors: DecodePublic's and, for a key long enough to wrap any master exponent, kEvenModulus
// (both checked before any key is made), GenerateKeys', encryptData's (kMessageTooLong when the
// user's key is too short to wrap it, kEvenModulus).
Result<SetupResult> Setup(ByteView publicBytes);

struct RsaPrivateKey;
// Setup that also hands back the master key it made (primes and CRT values included), for a
// caller that keeps it unlocked (UnlockedMaster::Rotate). Same results and errors.
Result<SetupResult> Setup(ByteView publicBytes, RsaPrivateKey& master);

// Encrypts data (at most 326 bytes) under the master public key; the ciphertext is as long as
// the key's modulus (384 bytes for a master key) and differs at every call.
// Errors: DecodePublic's, encryptData's (kMessageTooLong for longer data, kEvenModulus).
Result<Bytes> Encrypt(ByteView masterPublicBytes, ByteView data);

struct NewUserResult {
  Bytes sealed;        // uPri
  Bytes publicKey;     // uPub: 448 bytes
  Bytes salt;          // uSalt: 16 bytes
  std::string hash;    // pHash: 60 characters
};

// A user's credential set: a 3584-bit key sealed under the password, and the password's hash.
// The sealed key and salt let whoever holds them (with the public key) test password guesses at
// hash speed, and the hash at bcrypt's cost: store all of them as the password itself.
// Errors: GenerateKeys', EncryptUserPrivateKey's, BcryptNewHash's.
Result<NewUserResult> NewUser(ByteView password);

// True when password matches the hash text, false when not. Errors: BcryptCompare's, when the
// text cannot be read.
Result<bool> CheckPassword(ByteView password, std::string_view hash);

// CheckPassword that refuses, before computing anything, a hash whose cost is above maxCost
// (0: no limit). Errors: CheckPassword's, then "bcrypt: cost <cost> above the limit <maxCost>"
// (Reason::kCostTooHigh).
Result<bool> CheckPassword(ByteView password, std::string_view hash, unsigned maxCost);

struct ChangePasswordResult {
  Bytes sealed;        // new uPri
  Bytes salt;          // new uSalt
  std::string hash;    // new pHash
};

// Reseals the user's private key under newPassword. The opened key is checked against the
// public key first, so a wrong current password is refused instead of sealing a wrong key;
// only a uPub of a user key's full size is checked against (CheckShape's): any other gives
// kIncorrectPassword with Reason::kInvalidInput whatever the seal holds.
// Errors: DecryptUserPrivateKey's, kIncorrectPassword (Reason::kWrongPassword, or
// Reason::kInvalidInput as above), the hasher's, the seal's.
Result<ChangePasswordResult> ChangePassword(ByteView password, ByteView newPassword,
                                            ByteView salt, ByteView sealed, ByteView publicBytes);

// ChangePassword with the user's stored values as a record (salt, sealed and publicKey are
// read; wrapped and masterPublic are not). Their shapes are checked first (CheckUserShape).
Result<ChangePasswordResult> ChangePassword(ByteView password, ByteView newPassword,
                                            const Credentials& user);

inline constexpr std::string_view kIncorrectPassword = "incorrect password";

// Wraps the master private key held by a user for a new user's public key: the new user's
// umPri. Errors: the unlocking chain's (UnlockMasterKey in funcs.hpp; a wrong password gives
// kDecryptionError, a uPub or mPub not of its full size kDecryptionError with
// Reason::kInvalidInput), then CheckMasterFits' (an umPri that does not hold mPub's key:
// Reason::kMismatchedCredentials), then DecodePublic's for newPublicBytes,
// encryptData's (kMessageTooLong when the new key is too short to wrap the master key,
// kEvenModulus).
Result<Bytes> Authorise(ByteView password, ByteView salt, ByteView sealed, ByteView publicBytes,
                        ByteView wrapped, ByteView masterPublicBytes, ByteView newPublicBytes);

// Decrypts data encrypted under the master key, as a user who holds it: the plaintext.
// Errors: the unlocking chain's (see Authorise; a wrong password gives kDecryptionError),
// decryptData's.
Result<SecretBytes> Decrypt(ByteView password, ByteView salt, ByteView sealed,
                            ByteView publicBytes, ByteView wrapped, ByteView masterPublicBytes,
                            ByteView ciphertext);

// Authorise and Decrypt with the stored values as a record: the same results and errors, once
// the values' shapes pass (CheckShape in shapes.hpp: the record's five values, and for
// Authorise newPublicBytes as an nPub), which names a value of the wrong kind before any
// cryptography.
Result<Bytes> Authorise(ByteView password, const Credentials& user, ByteView newPublicBytes);
Result<SecretBytes> Decrypt(ByteView password, const Credentials& user, ByteView ciphertext);

}  // namespace kestrove
