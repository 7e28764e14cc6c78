// SPDX-License-Identifier: Apache-2.0
// Unlock once, decrypt many: the master key opened from a user's stored values and kept, so that
// each further decryption costs one fast private operation instead of the whole unlocking chain.
#pragma once

#include <memory>
#include <string_view>

#include "bytes.hpp"
#include "keys.hpp"

namespace kestrove {

// What Decrypt and Authorise of a handle that was moved from return.
inline constexpr std::string_view kNoUnlockedKey = "no unlocked key";

// The master key opened once from a user's stored values; decrypts and authorises many times.
// Decrypt and Authorise may be called from several threads at once on one handle; moving,
// assigning and destroying it may not overlap with any other use.
class UnlockedMaster {
 public:
  // Opens the seal and unwraps the master key exactly as Decrypt and Authorise (mainfuncs.hpp)
  // do, with the same errors in the same order; then recovers the master key's primes from N, E
  // and D (recoverPrimes) so that each decryption uses CRT. When they cannot be recovered the
  // handle decrypts with N and D as Decrypt does: its results are the same either way.
  // Errors: the unlocking chain's (a wrong password gives kDecryptionError).
  static Result<UnlockedMaster> Unlock(ByteView password, ByteView salt, ByteView sealed,
                                       ByteView publicBytes, ByteView wrapped,
                                       ByteView masterPublicBytes);

  // The plaintext of data encrypted under the master key: kestrove::Decrypt's result for the
  // same stored values. Errors: decryptData's (kDecryptionError), kNoUnlockedKey.
  Result<SecretBytes> Decrypt(ByteView ciphertext) const;

  // The master key wrapped for a new user's public key: kestrove::Authorise's result for the
  // same stored values (a new encryption each time). Errors: DecodePublic's for newPublicBytes,
  // encryptData's (kMessageTooLong when the new key is too short, kEvenModulus), kNoUnlockedKey.
  Result<Bytes> Authorise(ByteView newPublicBytes) const;

  // True when Unlock recovered the primes and decryptions use CRT.
  bool UsesCrt() const noexcept;

  UnlockedMaster(UnlockedMaster&&) noexcept;
  UnlockedMaster& operator=(UnlockedMaster&&) noexcept;
  UnlockedMaster(const UnlockedMaster&) = delete;
  UnlockedMaster& operator=(const UnlockedMaster&) = delete;
  // Wipes the key: its numbers are cleared before they are freed, libcrypto's copy too.
  ~UnlockedMaster();

 private:
  struct State;
  explicit UnlockedMaster(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;  // null once moved from
};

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
