// SPDX-License-Identifier: Apache-2.0
// The prime search behind key generation: a fresh random candidate for every try, trial
// division by small primes with multiplications only, then Miller-Rabin rounds with random bases
// in libcrypto's constant-time exponentiation. No branch and no memory index of this code
// depends on a candidate, except through a verdict that discards it (ct::declassify marks each
// one). Internal to the library; not installed.
#pragma once

#include <openssl/bn.h>

#include "bytes.hpp"
#include "ossl.hpp"

namespace kestrove {

// Miller-Rabin rounds run on a candidate of kMillerRabinMinBits bits or more before it is
// taken for a prime. FIPS 186-5, Appendix B.3, Table B.1, row "p and q: 1536 bits" (3072-bit
// keys): 4 rounds bound the probability of taking a randomly drawn composite for a prime by
// 2^-128. Table B.1 has no row for 3584-bit keys: their 4 rounds are an extrapolation. Larger
// primes only lower the bound, and for the 1792-bit primes of 3584-bit keys the formula of
// Appendix C.1 gives about 2^-150 for 4 rounds (3 rounds would give about 2^-128); the table
// itself vouches only for 1536-bit and 2048-bit primes.
inline constexpr int kMillerRabinRounds = 4;
inline constexpr int kMillerRabinMinBits = 1536;
// Rounds for smaller primes, which only keys smaller than any the system uses have (tests make
// them for speed): as many as libcrypto's own generator runs at those sizes, which bounds the
// error by 2^-128 whatever the candidate.
inline constexpr int kMillerRabinRoundsSmallPrimes = 64;

// The trial division divides by the 2048 odd primes from 3 to this one.
inline constexpr unsigned kLargestSmallPrime = 17881;

// Whether `w` has a prime factor from 3 to kLargestSmallPrime. `w` must be larger than
// kLargestSmallPrime. Its residue modulo each product of small primes below 2^63 comes from a
// Montgomery reduction, one multiplication chain per word, and each prime is tested against
// the residue by a multiplication by its inverse: no division touches w. The time shows only
// which block of eight products first found a factor. Errors: none but memory.
Result<bool> HasSmallFactor(const BIGNUM* w);

// Whether `w` passes `rounds` Miller-Rabin rounds (FIPS 186-5, B.3.1), each with a base drawn
// from the library's private generator, uniform in [0, w) to within 2^-63 (0, 1 and w - 1,
// which pass for any w, are 3 of w values; FIPS 186-5 draws from [2, w - 2]). A prime always
// passes; a composite passes one round for at most a quarter of the bases, plus 3/w. The
// exponentiations are libcrypto's constant-time ones; the 2-adic split of w - 1 = 2^a * m, the
// exponent and the comparisons are this module's fixed-length arithmetic, and every round runs
// all its squarings up to a public bound (62, or w's length for w = 1 mod 2^64) whatever a is.
// Only a failed round ends early, showing a discarded candidate's a.
// Errors: "not an odd number above 3" when `w` is not one; the random source's.
Result<bool> MillerRabin(const BIGNUM* w, int rounds, BN_CTX* ctx);

// A prime of exactly `bits` bits, its top two bits set (so that the product of two such primes
// has exactly twice as many bits), with gcd(e, p - 1) = 1 (FIPS 186-5, A.1.3): a fresh random
// odd number from the private generator for each try, kept when it has no small factor, no
// prime factor of e divides p - 1 (a residue by multiplications), and it passes
// kMillerRabinRounds rounds (below kMillerRabinMinBits bits, kMillerRabinRoundsSmallPrimes).
// The returned number is flagged BN_FLG_CONSTTIME.
// Errors: "prime generation failed" for fewer than 16 bits or an e that is not an odd number
// from 3 to 2^32 - 1; the random source's.
Result<Bn> RandomPrime(int bits, const BIGNUM* e, BN_CTX* ctx);

}  // namespace kestrove
