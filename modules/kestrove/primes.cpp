// SPDX-License-Identifier: Apache-2.0
#include "primes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <openssl/crypto.h>

#include "ct.hpp"
#include "ctnum.hpp"
#include "libctx.hpp"

namespace kestrove {
namespace {

constexpr std::size_t kSmallPrimeCount = 2048;

// Calls visit(index, p) for each odd prime p up to kLargestSmallPrime, in order, and returns
// their number: a sieve of Eratosthenes, run at compile time.
template <class Visit>
constexpr std::size_t sieveOddPrimes(Visit visit) {
  std::array<bool, kLargestSmallPrime + 1> composite{};
  std::size_t count = 0;
  for (std::uint32_t n = 3; n <= kLargestSmallPrime; n += 2) {
    if (composite[n]) continue;
    visit(count++, n);
    for (std::uint32_t m = n * n; m <= kLargestSmallPrime; m += 2 * n) composite[m] = true;
  }
  return count;
}
static_assert(sieveOddPrimes([](std::size_t, std::uint32_t) {}) == kSmallPrimeCount,
              "kLargestSmallPrime must be the 2048th odd prime");

constexpr std::array<std::uint16_t, kSmallPrimeCount> kSmallPrimes = [] {
  std::array<std::uint16_t, kSmallPrimeCount> primes{};
  sieveOddPrimes(
      [&](std::size_t i, std::uint32_t p) { primes[i] = static_cast<std::uint16_t>(p); });
  return primes;
}();
static_assert(kSmallPrimes.back() == kLargestSmallPrime);

// Divisibility of a word by an odd prime without a division: for odd p, r is a multiple of p
// exactly when r * p^-1 mod 2^64 <= (2^64 - 1) / p (multiplying by the inverse maps the
// multiples of p onto 0 .. (2^64 - 1) / p). One multiplication and one comparison, which
// compiles to a flag, not a branch.
struct Divisor {
  std::uint64_t inverse;  // p^-1 mod 2^64
  std::uint64_t limit;    // (2^64 - 1) / p
};

constexpr std::array<Divisor, kSmallPrimeCount> kDivisors = [] {
  std::array<Divisor, kSmallPrimeCount> out{};
  for (std::size_t i = 0; i < kSmallPrimeCount; ++i) {
    const std::uint64_t p = kSmallPrimes[i];
    // Newton's iteration doubles the correct low bits; p * p = 1 mod 8 gives the first 3.
    std::uint64_t x = p;
    for (int step = 0; step < 5; ++step) x *= 2 - p * x;
    out[i] = {x, std::numeric_limits<std::uint64_t>::max() / p};
  }
  return out;
}();

constexpr bool divides(std::size_t prime, std::uint64_t r) {
  return r * kDivisors[prime].inverse <= kDivisors[prime].limit;
}
static_assert(divides(0, 9) && !divides(0, 10) &&
              divides(kSmallPrimeCount - 1, kLargestSmallPrime * 3ULL) &&
              !divides(kSmallPrimeCount - 1, kLargestSmallPrime * 3ULL + 1));


using ctnum::Word;
using ctnum::WordSpan;
using ctnum::WordView;
using ctnum::Words;
__extension__ typedef unsigned __int128 Wide;

// 1 when the odd prime kSmallPrimes[prime] divides r, else 0, without a comparison the
// compiler could turn into a branch: the borrow of limit - r * p^-1.
Word dividesBit(std::size_t prime, Word r) noexcept {
  const Word scaled = r * kDivisors[prime].inverse;
  return 1 ^ (static_cast<Word>((static_cast<Wide>(kDivisors[prime].limit) - scaled) >> 64) & 1);
}

// Consecutive small primes whose product is below 2^63, and what a Montgomery reduction by the
// product needs. The candidate's residue modulo each product is computed with multiplications
// only (a division's latency depends on its operands on many processors), and each prime of
// the group is then tested against the one-word residue.
struct PrimeGroup {
  Word product;
  Word negInverse;            // -product^-1 mod 2^64
  std::uint16_t first, end;   // indices into kSmallPrimes
};

constexpr Word kGroupLimit = Word{1} << 63;

template <class Visit>
constexpr std::size_t groupPrimes(Visit visit) {
  std::size_t groups = 0;
  for (std::size_t i = 0; i < kSmallPrimeCount;) {
    Word product = 1;
    std::size_t j = i;
    while (j < kSmallPrimeCount && product < kGroupLimit / kSmallPrimes[j]) {
      product *= kSmallPrimes[j++];
    }
    Word inverse = product;  // product is odd: Newton's iteration as for the divisors
    for (int step = 0; step < 5; ++step) inverse *= 2 - product * inverse;
    visit(groups++, PrimeGroup{product, Word{0} - inverse, static_cast<std::uint16_t>(i),
                               static_cast<std::uint16_t>(j)});
    i = j;
  }
  return groups;
}

constexpr std::size_t kGroupCount = groupPrimes([](std::size_t, PrimeGroup) {});

constexpr std::array<PrimeGroup, kGroupCount> kGroups = [] {
  std::array<PrimeGroup, kGroupCount> out{};
  groupPrimes([&](std::size_t index, PrimeGroup g) { out[index] = g; });
  return out;
}();

// Groups whose residues are computed side by side, word by word: their chains of
// multiplications are independent, so the processor overlaps them. Blocks end early once
// one finds a factor (a discarded candidate's verdict is public).
constexpr std::size_t kBlock = 8;

// Whether a candidate of these words has a factor among the small primes. With s_0 = 0 and
// s_(i+1) = (s_i + w_i + t * product) / 2^64, t chosen so that the division is exact (a
// Montgomery reduction), s_n = w * 2^(-64n) modulo the product, and below product + 2; a prime
// of the group divides w exactly when it divides s_n, 2 being invertible modulo it.
bool hasSmallFactorWords(WordView w) {
  for (std::size_t block = 0; block < kGroupCount; block += kBlock) {
    const std::size_t end = std::min(block + kBlock, kGroupCount);
    Word s[kBlock] = {};
    for (Word word : w) {
      for (std::size_t g = block; g < end; ++g) {
        const Wide t = static_cast<Wide>(s[g - block]) + word;
        const Word m = static_cast<Word>(t) * kGroups[g].negInverse;
        s[g - block] = static_cast<Word>((t + static_cast<Wide>(m) * kGroups[g].product) >> 64);
      }
    }
    Word found = 0;
    for (std::size_t g = block; g < end; ++g) {
      for (std::size_t i = kGroups[g].first; i < kGroups[g].end; ++i) {
        found |= dividesBit(i, s[g - block]);
      }
    }
    // Public by design: a candidate with a factor is discarded, and one without has no factor
    // in any block, which every prime shares.
    if (ct::declassify(found) != 0) return true;
  }
  return false;
}

}  // namespace

Result<bool> HasSmallFactor(const BIGNUM* w) {
  // Its length is public: the caller chose it.
  const auto bits = static_cast<std::size_t>(ct::declassify(BN_num_bits(w)));
  auto words = ctnum::fromBn(w, ctnum::wordsFor(bits));
  if (!words) return std::unexpected(words.error());
  return hasSmallFactorWords(*words);
}

namespace {

// The Miller-Rabin state of one candidate w, set up once for all its rounds.
struct MillerRabinState {
  std::size_t bits = 0;   // of w (public)
  std::size_t words = 0;  // of w
  Words w;                // w's words
  Word a = 0;             // w - 1 = 2^a * m with m odd (secret)
  std::size_t squarings = 0;  // public bound on a - 1: the chain's length
  // The exponent: m itself, or, when m's length in words would depend on a, the two parts of
  // m = (m0 - 1) * 2^u + (2^u + (l >> a)) with m0 = (w - 1) >> 63, l = (w - 1) mod 2^63,
  // u = 63 - a (see MillerRabin).
  bool split = false;
  Bn m, m0Minus1, twoToU, lowPart;
  Words oneM, minusOneM;  // 1 and w - 1 in Montgomery form
  OsslPtr<BN_MONT_CTX> mont;
  std::size_t drawBytes = 0;  // random bytes for a base
  int drawBits = 0;
};

Result<void> setUp(MillerRabinState& st, const BIGNUM* wBn, BN_CTX* ctx) {
  st.words = ctnum::wordsFor(st.bits);
  auto w = ctnum::fromBn(wBn, st.words, "a candidate prime");
  if (!w) return std::unexpected(w.error());
  st.w = std::move(*w);
  Words wMinus1 = st.w;
  wMinus1[0] ^= 1;  // w is odd
  st.a = ctnum::trailingZeros(wMinus1);
  // Public by design: only numbers with w = 1 mod 2^64 (one odd number in 2^63, and no
  // candidate the search keeps in practice) take the long chain, whose length is w's. It shows
  // a candidate's low 64 bits in that one case in 2^63 and nothing in any other.
  const bool longChain = ct::declassify(ctnum::isZero(WordView(wMinus1).first(1))) != 0;
  st.squarings = longChain ? st.bits - 1 : 62;
  // m has bits - a bits: its word count is the same for every a from 1 to 63 when bits is a
  // multiple of 64 (every prime size the system uses) or below 64; otherwise the exponent is
  // split so that no number libcrypto exponentiates by has a length that depends on a.
  st.split = !longChain && st.bits > 64 &&
             ctnum::wordsFor(st.bits - 63) != ctnum::wordsFor(st.bits - 1);
  if (!st.split) {
    Words m(st.words);
    ctnum::shiftRight(m, wMinus1, st.a);
    auto mBn = ctnum::toBn(m, "a candidate's odd part");
    if (!mBn) return std::unexpected(mBn.error());
    st.m = std::move(*mBn);
  } else {
    Words m0(st.words), one(st.words, 0);
    ctnum::shiftRight(m0, wMinus1, 63);
    one[0] = 1;
    ctnum::sub(m0, m0, one);
    auto m0Bn =
        ctnum::toBn(WordView(m0).first(ctnum::wordsFor(st.bits - 63)), "a part of w - 1");
    const Word u = 63 - st.a;
    const Word twoU = ctnum::powerOfTwo(u);
    Word low = wMinus1[0] & ((Word{1} << 63) - 1);
    ctnum::shiftRight(WordSpan(&low, 1), WordView(&low, 1), st.a);
    st.twoToU.reset(BN_new());
    st.lowPart.reset(BN_new());
    // Secret words, never zero, as one-word numbers (ct::setSecretWord says why not ct::call).
    if (!m0Bn || !st.twoToU || !st.lowPart || ct::setSecretWord(st.twoToU.get(), twoU) != 1 ||
        ct::setSecretWord(st.lowPart.get(), twoU + low) != 1) {
      return std::unexpected(noMemory());
    }
    st.m0Minus1 = std::move(*m0Bn);
    for (BIGNUM* e : {st.twoToU.get(), st.lowPart.get()}) BN_set_flags(e, BN_FLG_CONSTTIME);
  }
  st.mont.reset(BN_MONT_CTX_new());
  Bn one(BN_new());
  if (!st.mont || !one || ct::call(BN_MONT_CTX_set, st.mont.get(), wBn, ctx) != 1 ||
      ct::call(BN_to_montgomery, one.get(), BN_value_one(), st.mont.get(), ctx) != 1) {
    return std::unexpected(noMemory());
  }
  auto oneM = ctnum::fromBn(one.get(), st.words, "a candidate's Montgomery 1");
  if (!oneM) return std::unexpected(oneM.error());
  st.oneM = std::move(*oneM);
  st.minusOneM.resize(st.words);
  ctnum::sub(st.minusOneM, st.w, st.oneM);
  // A base is x * R^-1 mod w for x uniform below 2^(bits - 1) * R <= w * R, R = 2^(64 * words):
  // within 2^-63 of uniform modulo w.
  st.drawBits = static_cast<int>(st.bits - 1 + 64 * st.words);
  st.drawBytes = static_cast<std::size_t>(st.drawBits + 7) / 8;
  return {};
}

// z = b^m mod w.
Result<void> power(MillerRabinState& st, BIGNUM* z, const BIGNUM* b, const BIGNUM* wBn,
                   BN_CTX* ctx) {
  if (!st.split) {
    if (ct::call(BN_mod_exp_mont_consttime, z, b, st.m.get(), wBn, ctx, st.mont.get()) != 1) {
      return std::unexpected(noMemory());
    }
    return {};
  }
  Bn x(BN_new()), y(BN_new());
  if (!x || !y) return std::unexpected(noMemory());
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  BN_set_flags(y.get(), BN_FLG_CONSTTIME);
  if (ct::call(BN_mod_exp_mont_consttime, x.get(), b, st.m0Minus1.get(), wBn, ctx,
               st.mont.get()) != 1 ||
      ct::call(BN_mod_exp_mont_consttime, x.get(), x.get(), st.twoToU.get(), wBn, ctx,
               st.mont.get()) != 1 ||
      ct::call(BN_mod_exp_mont_consttime, y.get(), b, st.lowPart.get(), wBn, ctx,
               st.mont.get()) != 1 ||
      ct::call(BN_mod_mul_montgomery, z, x.get(), y.get(), st.mont.get(), ctx) != 1 ||
      // x * y * R^-1: one more factor R back
      ct::call(BN_to_montgomery, z, z, st.mont.get(), ctx) != 1) {
    return std::unexpected(noMemory());
  }
  return {};
}

}  // namespace

Result<bool> MillerRabin(const BIGNUM* w, int rounds, BN_CTX* ctx) {
  // Public by design: every candidate is odd and as long as its caller chose.
  // (| rather than ||: no branch on a bit before it is made public.)
  const int notOddAbove3 =
      BN_is_negative(w) | (BN_is_odd(w) ^ 1) | static_cast<int>(BN_num_bits(w) < 3);
  if (ct::declassify(notOddAbove3) != 0) {
    return std::unexpected(Error{"not an odd number above 3", Reason::kInvalidInput});
  }
  MillerRabinState st;
  st.bits = static_cast<std::size_t>(ct::declassify(BN_num_bits(w)));
  if (auto made = setUp(st, w, ctx); !made) return std::unexpected(made.error());
  Bn b(BN_new()), z(BN_new()), x(BN_new());
  if (!b || !z || !x) return std::unexpected(noMemory());
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  BN_set_flags(z.get(), BN_FLG_CONSTTIME);
  SecretBytes drawn(st.drawBytes), zBytes(st.words * sizeof(Word));
  Words zWords(st.words);
  const unsigned topBits = static_cast<unsigned>(st.drawBits % 8);

  for (int round = 0; round < rounds; ++round) {
    // The base: uniform in [0, w) to within 2^-63. 0, 1 and w - 1 pass for any w and cost a
    // round for nothing; they are 3 of w values.
    if (auto r = privateRandom(drawn); !r) return std::unexpected(r.error());
    if (topBits != 0) drawn.back() &= static_cast<std::uint8_t>((1u << topBits) - 1);
    if (ct::call(BN_lebin2bn, static_cast<const unsigned char*>(drawn.data()),
                 static_cast<int>(drawn.size()), x.get()) == nullptr ||
        ct::call(BN_from_montgomery, b.get(), x.get(), st.mont.get(), ctx) != 1) {
      return std::unexpected(noMemory());
    }
    if (auto p = power(st, z.get(), b.get(), w, ctx); !p) return std::unexpected(p.error());
    if (ct::call(BN_to_montgomery, z.get(), z.get(), st.mont.get(), ctx) != 1) {
      return std::unexpected(noMemory());
    }
    const auto load = [&]() -> bool {
      if (ct::call(BN_bn2lebinpad, static_cast<const BIGNUM*>(z.get()), zBytes.data(),
                   static_cast<int>(zBytes.size())) < 0) {
        return false;
      }
      ct::expectSecret(zBytes.data(), zBytes.size(), "a Miller-Rabin power");
      ctnum::fromBytes(zWords, zBytes);
      return true;
    };
    if (!load()) return std::unexpected(noMemory());
    // b^m = 1, b^m = -1, or b = 0 (whose powers are all 0).
    Word passes = ctnum::equal(zWords, st.oneM) | ctnum::equal(zWords, st.minusOneM) |
                  ctnum::isZero(zWords);
    // Then -1 among b^(2m), ..., b^(2^(a-1) m): every squaring up to the chain's public bound
    // runs and only those below a count, so that the time does not tell a, nor where -1 came.
    // A candidate that has failed once every squaring that counts has run is composite and
    // discarded: stopping then shows only a discarded candidate's a.
    for (Word j = 1;; ++j) {
      const Word done = 1 ^ ctnum::lessWord(j, st.a);  // every squaring below a has run
      if (ct::declassify(done & (1 ^ passes)) != 0) return false;
      if (j > st.squarings) break;
      if (ct::call(BN_mod_mul_montgomery, z.get(), z.get(), z.get(), st.mont.get(), ctx) != 1 ||
          !load()) {
        return std::unexpected(noMemory());
      }
      passes |= ctnum::equal(zWords, st.minusOneM) & ctnum::lessWord(j, st.a);
    }
    // Public by design: a candidate that fails a round is discarded.
    if (ct::declassify(passes) == 0) return false;
  }
  return true;
}

Result<Bn> RandomPrime(int bits, const BIGNUM* e, BN_CTX* ctx) {
  // With its top two bits set, a candidate of 16 bits or more is above every small prime.
  // e is public: its prime factors, found here by trial division, are what p - 1 must avoid.
  const BN_ULONG eWord = BN_get_word(e);
  if (bits < 16 || BN_is_odd(e) == 0 || eWord < 3 || eWord > 0xffffffffU) {
    return std::unexpected(Error{"prime generation failed"});
  }
  std::vector<Word> eFactors;
  for (Word rest = eWord, f = 3; rest > 1; f += 2) {
    if (f * f > rest) f = rest;
    if (rest % f != 0) continue;
    eFactors.push_back(f);
    while (rest % f == 0) rest /= f;
  }
  const auto size = static_cast<std::size_t>(bits);
  const std::size_t nWords = ctnum::wordsFor(size);
  SecretBytes drawn((size + 7) / 8);
  Words w(nWords);
  const int rounds =
      bits >= kMillerRabinMinBits ? kMillerRabinRounds : kMillerRabinRoundsSmallPrimes;
  for (;;) {
    // A fresh candidate for every try (FIPS 186-5, A.1.3): stepping from one candidate to the
    // next, as an incremental search does, would let the time taken tell the prime's residues
    // modulo the small primes.
    if (auto r = privateRandom(drawn); !r) return std::unexpected(r.error());
    ct::poison(drawn.data(), drawn.size());
    ct::plant(ct::Plant::kPrimeCandidateBranch, drawn.data(), drawn.size());
    ctnum::fromBytes(w, drawn);
    // Exactly `bits` bits, the top two set, odd.
    const std::size_t top = size - 1;
    w[top / 64] &= (top % 64 == 63) ? ~Word{0} : (Word{1} << (top % 64 + 1)) - 1;
    w[top / 64] |= Word{1} << (top % 64);
    w[(top - 1) / 64] |= Word{1} << ((top - 1) % 64);
    w[0] |= 1;
    if (hasSmallFactorWords(w)) continue;
    // gcd(e, w - 1) = 1: no prime factor of e divides w - 1 (w - 1 is w with its low bit
    // cleared). Public by design: the verdict only discards a candidate.
    Word sharesFactor = 0;
    w[0] ^= 1;
    for (Word f : eFactors) sharesFactor |= 1 ^ ctnum::nonZero(ctnum::modSmall(w, f));
    w[0] ^= 1;
    if (ct::declassify(sharesFactor) != 0) continue;
    auto candidate = ctnum::toBn(w, "a candidate prime");
    if (!candidate) return std::unexpected(candidate.error());
    auto prime = MillerRabin(candidate->get(), rounds, ctx);
    if (!prime) return std::unexpected(prime.error());
    if (*prime) return std::move(*candidate);
  }
}

}  // namespace kestrove
