// SPDX-License-Identifier: Apache-2.0
// Fixed-length arithmetic on secret numbers, for the steps of key generation and prime recovery
// that libcrypto offers only with a data-dependent running time (its gcd, modular inverse and
// division by a word; its multiplication, whose Karatsuba steps branch on comparisons of the
// operands' halves). A number is a little-endian array of 64-bit words whose length is public;
// no branch and no memory index here depends on a number's value: every loop runs over lengths,
// a choice is made with masks, and a shift by a secret amount goes through every stage of a
// barrel shifter. What is public by design (a verdict that discards a candidate, say) is made
// public by the caller, with ct::declassify, not here.
//
// Only multiplication instructions touch secret words, never a division (whose latency depends
// on its operands on many processors); a variable shift count is likewise avoided.
// Internal to the library; not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/bn.h>

#include "bytes.hpp"
#include "ossl.hpp"

namespace kestrove::ctnum {

using Word = std::uint64_t;
// Numbers that may be secret: wiped when freed.
using Words = std::vector<Word, CleansingAllocator<Word>>;
using WordSpan = std::span<Word>;
using WordView = std::span<const Word>;

inline constexpr std::size_t kWordBits = 64;

// Words needed for a number of `bits` bits (public).
constexpr std::size_t wordsFor(std::size_t bits) { return (bits + kWordBits - 1) / kWordBits; }

// Hides a value from the optimiser, so that a mask built from a secret bit stays a mask instead
// of becoming a branch.
inline Word barrier(Word x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(x));
#endif
  return x;
}

// All ones when bit is 1, zero when it is 0.
inline Word maskOf(Word bit) noexcept { return barrier(Word{0} - bit); }
// 1 when x is not zero, else 0.
inline Word nonZero(Word x) noexcept { return (x | (Word{0} - x)) >> 63; }

// The number `n` as `words` words. Errors: "number longer than its fixed length" when it does
// not fit; memory. Uses libcrypto's constant-time BN_bn2lebinpad. With `secret`, what the number
// is: the words libcrypto hands back are checked to arrive secret (ct::expectSecret).
Result<Words> fromBn(const BIGNUM* n, std::size_t words, const char* secret = nullptr);
// A libcrypto number of the words, flagged BN_FLG_CONSTTIME. libcrypto drops the top zero
// bytes as it reads them, which takes a time that tells the number's byte length. With
// `secret`, what the number is: checked to arrive secret (ct::expectSecretBn).
Result<Bn> toBn(WordView a, const char* secret = nullptr);
// The words of a little-endian byte string (`bytes` at most 8 * out.size(); the rest is zero).
void fromBytes(WordSpan out, std::span<const std::uint8_t> bytes) noexcept;

// 1 when every word is zero, else 0.
Word isZero(WordView a) noexcept;
// 1 when a = b (same length), else 0.
Word equal(WordView a, WordView b) noexcept;
// 1 when a < b (same length), else 0.
Word less(WordView a, WordView b) noexcept;
// out = a when bit is 1, b when it is 0 (all the same length; out may be either).
void select(Word bit, WordSpan out, WordView a, WordView b) noexcept;
// out = a + b, returning the carry out of the top word (same length; out may alias).
Word add(WordSpan out, WordView a, WordView b) noexcept;
// out = a - b, returning the borrow (same length; out may alias).
Word sub(WordSpan out, WordView a, WordView b) noexcept;
// out = a * b; out has a.size() + b.size() words and aliases neither.
void mul(WordSpan out, WordView a, WordView b) noexcept;
// out = a * w + c; out has a.size() + 1 words (out may alias a's words).
void mulWord(WordSpan out, WordView a, Word w, Word c) noexcept;

// The number of bits of a (0 for zero).
Word bitLength(WordView a) noexcept;
// The number of low zero bits of a (64 * a.size() for zero).
Word trailingZeros(WordView a) noexcept;
// out = a >> s, for any s below 64 * a.size() (same length; out may alias a).
void shiftRight(WordSpan out, WordView a, Word s) noexcept;

// 1 when x < y: the borrow of x - y, for words that may be secret.
Word lessWord(Word x, Word y) noexcept;
// 2^u for u < 64, without a shift by a secret count.
Word powerOfTwo(Word u) noexcept;
// 1 when a > 2^k (k public), else 0.
Word abovePowerOfTwo(WordView a, Word k) noexcept;

// a mod m for a public modulus 2 <= m < 2^32: Barrett reduction on half words.
Word modSmall(WordView a, Word m) noexcept;
// base^exponent mod m for base < m < 2^32 and a public exponent.
Word powSmall(Word base, Word exponent, Word m) noexcept;
// d^-1 mod 2^64 for odd d.
Word inverseWord(Word d) noexcept;
// out = a / d for odd d when d divides a: Hensel's exact division, multiplications only
// (same length; out may alias a). A quotient that is not exact comes out as garbage.
void divExact(WordSpan out, WordView a, Word d) noexcept;

// gcd(a, b) into out, for odd b and a of b's length (any a, zero included): a binary gcd run
// for a fixed number of steps, 2 * 64 * b.size().
void gcdOdd(WordSpan out, WordView a, WordView b);

// lcm(a, b) into out (2 * a.size() words) for even a, b > 0 of the same length, as
// a * b / gcd(a, b): the gcd is 2^s (s the fewer low zero bits of the two) times the odd gcd of
// a with b's odd part, and the division is a shift and an exact division by a word. Returns
// 1, or 0, out then garbage, when that odd gcd does not fit one word (no pair of primes drawn
// at random has one: it means a common factor of p - 1 and q - 1 above 2^64).
Word lcmEven(WordSpan out, WordView a, WordView b);

// e^-1 mod x for a public prime e < 2^32 and x > 0 with e not dividing x, into out (x's
// length): u = (x mod e)^(e-2) mod e is x^-1 mod e by Fermat, and then (1 + x * (e - u)) / e
// is a whole number below x whose product with e is 1 more than a multiple of x. Returns 1, or
// 0 when e divides x (out is then garbage). Also returns, in *multiple, the k of
// e * out = 1 + k * x (1 <= k < e), which lets a caller check the result.
Word invertPublic(WordSpan out, WordView x, Word e, Word* multiple = nullptr);

}  // namespace kestrove::ctnum
