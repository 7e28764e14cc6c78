// SPDX-License-Identifier: Apache-2.0
// Unlock once, decrypt many: the master key opened from a user's stored values and kept, so that
// each further decryption costs one fast private operation instead of the whole unlocking chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bytes.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"

namespace kestrove {

class LimitReaper;

// What Decrypt and Authorise of a handle that was moved from return.
inline constexpr std::string_view kNoUnlockedKey = "no unlocked key";

// What every call on a handle whose key a limit has wiped returns (Reason::kHandleExpired),
// each naming the limit that ended it.
inline constexpr std::string_view kExpiredUses = "unlocked key expired: no uses left";
inline constexpr std::string_view kExpiredIdle = "unlocked key expired: idle too long";
inline constexpr std::string_view kExpiredAge = "unlocked key expired: maximum age reached";

// The master key opened once from a user's stored values; decrypts and authorises many times.
// Decrypt, Authorise, Rewrap, Rotate, CurrentStatus and UsesCrt may be called from several
// threads at once on one handle, and the expiry thread may wipe its key meanwhile; moving,
// assigning and destroying it may not overlap with any other use.
class UnlockedMaster {
 public:
  // How long an unlocked key may live; 0 in a field means no limit of that kind. A key that
  // reaches a limit is wiped at once, by the process's one expiry thread when no call comes,
  // and every later call returns Reason::kHandleExpired:
  //  - maxUses: private-key operations (Decrypt, Authorise, Rewrap, failed ones included);
  //    the key is wiped as the last one ends;
  //  - idle: time since the last of them (or since the unlock);
  //  - maxAge: time since the unlock.
  // Times are read on the monotonic clock, to the second.
  struct Limits {
    std::uint64_t maxUses = 0;
    std::chrono::seconds idle{0};
    std::chrono::seconds maxAge{0};
  };

  // What is left of a handle's limits; never anything secret. A field without a value has no
  // limit. `expired`: the key has been wiped (or the handle was moved from); seconds left may
  // read 0 for an instant before the expiry thread wipes it.
  struct Status {
    bool expired = false;
    std::optional<std::uint64_t> usesLeft;
    std::optional<std::chrono::seconds> idleLeft;
    std::optional<std::chrono::seconds> ageLeft;
  };

  struct RotateResult;

  // Opens the seal and unwraps the master key exactly as Decrypt and Authorise (mainfuncs.hpp)
  // do, with the same errors in the same order (UnlockMasterKey in funcs.hpp); then recovers
  // the master key's primes from N, E and D (recoverPrimes) so that each decryption uses CRT.
  // When they cannot be recovered the key is checked against mPub as Authorise checks it
  // (CheckMasterFits) and the handle decrypts with N and D as Decrypt does: its results are
  // the same either way. Errors: the unlocking chain's (a wrong password gives
  // kDecryptionError), then kDecryptionError with Reason::kMismatchedCredentials for an umPri
  // that does not hold mPub's key.
  static Result<UnlockedMaster> Unlock(ByteView password, ByteView salt, ByteView sealed,
                                       ByteView publicBytes, ByteView wrapped,
                                       ByteView masterPublicBytes);

  // Unlock with the stored values as a record.
  static Result<UnlockedMaster> Unlock(ByteView password, const Credentials& user);

  // Unlock with limits on the handle's life (Limits). Errors: first, for a time limit below 0
  // or above 2^32 - 1 seconds, "time limit out of range: <n> seconds (0 to 4294967295)"
  // (Reason::kInvalidInput), before any unlocking; then Unlock's.
  static Result<UnlockedMaster> Unlock(ByteView password, ByteView salt, ByteView sealed,
                                       ByteView publicBytes, ByteView wrapped,
                                       ByteView masterPublicBytes, const Limits& limits);
  static Result<UnlockedMaster> Unlock(ByteView password, const Credentials& user,
                                       const Limits& limits);

  // The plaintext of data encrypted under the master key: kestrove::Decrypt's result for the
  // same stored values. Errors: decryptData's (kDecryptionError), kNoUnlockedKey.
  Result<SecretBytes> Decrypt(ByteView ciphertext) const;

  // The master key wrapped for a new user's public key: kestrove::Authorise's result for the
  // same stored values (a new encryption each time). Errors: DecodePublic's for newPublicBytes,
  // encryptData's (kMessageTooLong when the new key is too short, kEvenModulus), kNoUnlockedKey.
  Result<Bytes> Authorise(ByteView newPublicBytes) const;

  // A ciphertext under this handle's master key made a ciphertext of the same data under the
  // master key of `target` (a rotation's RotateResult::handle, or a handle unlocked from the
  // new key's stored values once their mPub is checked against a fingerprint the caller keeps:
  // a store's writer can plant a self-consistent umPri and mPub of his own), the data never
  // leaving the library: it is decrypted into wiped memory and encrypted again at once. The
  // target vouches for its key: it was generated here, or unwrapped and checked against its
  // mPub, so no value from the store can name another.
  // Only the target's public half is read: none of its uses is spent. `target` may be this
  // handle. Errors, in order: kNoUnlockedKey, this handle's expiry, the target's
  // ("target: " and kNoUnlockedKey or its expiry message; nothing is decrypted), then
  // Decrypt's for the ciphertext (kDecryptionError, Reason::kBadCiphertext).
  Result<Bytes> Rewrap(const UnlockedMaster& target, ByteView ciphertext) const;

  // Rewrap to a master public key given as bytes, which the caller vouches for by other means
  // (a key ID it keeps, say): prefer the form above, since an mPub read from the store names
  // whatever key its writer chose. The new key's shape is checked first (CheckShape's mPub: a
  // uPub is refused as "mPub is 448 bytes, the size of a uPub"), so that a refused key costs
  // no use and nothing is decrypted. Errors: CheckShape's for newMasterPublicBytes, then
  // Decrypt's for the ciphertext (kDecryptionError, Reason::kBadCiphertext).
  Result<Bytes> Rewrap(ByteView newMasterPublicBytes, ByteView ciphertext) const;

  // A new master key, as Setup(userPublicBytes) makes it, with its private half wrapped for
  // userPublicBytes, and a handle on it built from the generated key itself (no unlock). The new
  // handle has the same limits as this one, counted afresh from now; the second overload gives
  // it limits of its own. This handle is left as it was (Rotate spends none of its uses: the
  // old key is not used), and stays valid until released. Errors: kNoUnlockedKey, the expired
  // handle's, then Setup's.
  Result<RotateResult> Rotate(ByteView userPublicBytes) const;
  Result<RotateResult> Rotate(ByteView userPublicBytes, const Limits& limits) const;

  // What is left of the handle's limits.
  Status CurrentStatus() const noexcept;

  // True when Unlock recovered the primes and decryptions use CRT.
  bool UsesCrt() const noexcept;

  UnlockedMaster(UnlockedMaster&&) noexcept;
  UnlockedMaster& operator=(UnlockedMaster&&) noexcept;
  UnlockedMaster(const UnlockedMaster&) = delete;
  UnlockedMaster& operator=(const UnlockedMaster&) = delete;
  // Wipes the key: its numbers are cleared before they are freed, libcrypto's copy too.
  ~UnlockedMaster();

 private:
  friend class LimitReaper;  // the expiry thread, in unlock.cpp
  struct State;
  explicit UnlockedMaster(std::shared_ptr<State> state) noexcept;
  // The handle on a key: its primes recovered first when `recover`, libcrypto's form built,
  // watched by the expiry thread when it has a time limit.
  // When `recover`, the key is checked against N as well (CheckMasterFits) unless its primes
  // were recovered, which proves it already.
  static Result<UnlockedMaster> Make(RsaPrivateKey key, bool recover, const Limits& limits);
  // Decrypts under this handle and encrypts the result under newMaster.
  Result<Bytes> reencrypt(const RsaPublicKey& newMaster, ByteView ciphertext) const;
  // Shared only with the expiry thread, which holds it weakly and for a moment at a time.
  std::shared_ptr<State> state_;  // null once moved from
};

struct UnlockedMaster::RotateResult {
  SetupResult setup;      // umPri for the caller's uPub, and the new mPub
  UnlockedMaster handle;  // the new master key, unlocked
};

// For tests only: moves the clock every limit is measured on forward by `by` for the whole
// process, then wipes at once, in the calling thread, every key whose limit has passed, so that
// idle and age limits can be tested without waiting.
void AdvanceLimitClockForTesting(std::chrono::seconds by);

// Fills P, Q (P > Q), DP, DQ and QInv of a key of N, E and D by the randomised prime-factor
// recovery of NIST SP 800-56B Rev. 2, Appendix C: D*E - 1 is a multiple of lcm(p-1, q-1), so a
// random base raised to its odd part and squared in turn reaches a square root of one other than
// +-1, which shares a factor with N. Returns true when it found two distinct primes of half N's
// size whose product is N and modulo whose lcm(p-1, q-1) D inverts E; false, the key untouched,
// when D does not belong to N as such a key's exponent, or cannot be handled:
//  - refused before any search: an even or short N (below 128 bits), D >= N, D at most
//    2^(bits/2) (D = 0 and D = 1 among them), D even, and D*E - 1 divisible by 2^64;
//  - at most 32 bases are tried: a genuine key fails them all once in 2^32 unlocks at most,
//    and a forged one (a prime N, say, with D = E^-1 mod N - 1) costs at most some 1.6 times a
//    genuine unlock;
//  - the recovered primes are tested with this library's Miller-Rabin, 64 rounds each: the
//    key may be crafted, and 64 rounds bound the error by 2^-128 for any number.
// DP and DQ are E^-1 mod p - 1 and q - 1 (which D mod p - 1 and q - 1 are) and QInv is
// q^(p-2) mod p, all without a Euclid loop or a division on the secrets; no branch and no memory
// index of this code depends on D or the primes, except through verdicts public by design
// (whether the key is refused, whether a base found the root). Errors: the random source's,
// memory.
Result<bool> recoverPrimes(RsaPrivateKey& key);

}  // namespace kestrove
