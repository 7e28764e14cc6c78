// SPDX-License-Identifier: Apache-2.0
#include "primes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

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
// multiples of p onto 0 .. (2^64 - 1) / p). One multiplication and one comparison, whose time
// does not depend on r.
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

// Consecutive small primes whose product fits one word: the candidate is divided once by the
// product, and its word remainder tested against each prime of the group: 454 divisions of
// the candidate on a 64-bit machine instead of 2048, about a fifth of the time.
struct PrimeGroup {
  BN_ULONG product;
  std::uint16_t first, end;  // indices into kSmallPrimes
};

template <class Visit>
constexpr std::size_t groupPrimes(Visit visit) {
  std::size_t groups = 0;
  for (std::size_t i = 0; i < kSmallPrimeCount;) {
    BN_ULONG product = 1;
    std::size_t j = i;
    while (j < kSmallPrimeCount &&
           product <= std::numeric_limits<BN_ULONG>::max() / kSmallPrimes[j]) {
      product *= kSmallPrimes[j++];
    }
    visit(groups++, PrimeGroup{product, static_cast<std::uint16_t>(i),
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

Error outOfMemory() { return opensslError("out of memory"); }

}  // namespace

Result<bool> HasSmallFactor(const BIGNUM* w) {
  // BN_div_word replaces its argument by the quotient: each division works on a copy, which
  // holds the secret candidate and is wiped when freed.
  Bn rest(BN_new());
  if (!rest) return std::unexpected(outOfMemory());
  for (const PrimeGroup& group : kGroups) {
    if (BN_copy(rest.get(), w) == nullptr) return std::unexpected(outOfMemory());
    const BN_ULONG r = BN_div_word(rest.get(), group.product);
    // A remainder is below the product, which is at most the largest word: the largest word
    // can only be BN_div_word's error value.
    if (r == std::numeric_limits<BN_ULONG>::max()) return std::unexpected(outOfMemory());
    // Stopping at the first factor only shows the time a discarded candidate took.
    for (std::size_t i = group.first; i < group.end; ++i) {
      if (divides(i, r)) return true;
    }
  }
  return false;
}

Result<bool> MillerRabin(const BIGNUM* w, int rounds, BN_CTX* ctx) {
  if (BN_is_negative(w) || !BN_is_odd(w) || BN_num_bits(w) < 3) {
    return std::unexpected(Error{"not an odd number above 3", Reason::kInvalidInput});
  }
  Bn wc(BN_dup(w)), wMinus1(BN_new()), m(BN_new()), range(BN_new()), b(BN_new()), z(BN_new()),
      one(BN_new()), minusOne(BN_new());
  OsslPtr<BN_MONT_CTX> mont(BN_MONT_CTX_new());
  if (!wc || !wMinus1 || !m || !range || !b || !z || !one || !minusOne || !mont) {
    return std::unexpected(outOfMemory());
  }
  // Everything derived from the candidate is as secret as the prime it may be.
  for (const Bn* secret : {&wc, &wMinus1, &m, &range, &b, &z, &one, &minusOne}) {
    BN_set_flags(secret->get(), BN_FLG_CONSTTIME);
  }
  // w - 1 = 2^a * m with m odd.
  if (BN_sub(wMinus1.get(), wc.get(), BN_value_one()) != 1) return std::unexpected(outOfMemory());
  int a = 1;
  while (BN_is_bit_set(wMinus1.get(), a) == 0) ++a;
  // Bases are uniform in [2, w - 2]: a draw from [0, w - 3) plus 2.
  if (BN_rshift(m.get(), wMinus1.get(), a) != 1 || BN_copy(range.get(), wc.get()) == nullptr ||
      BN_sub_word(range.get(), 3) != 1 || BN_MONT_CTX_set(mont.get(), wc.get(), ctx) != 1 ||
      BN_to_montgomery(one.get(), BN_value_one(), mont.get(), ctx) != 1 ||
      BN_sub(minusOne.get(), wc.get(), one.get()) != 1) {
    return std::unexpected(outOfMemory());
  }
  // z is compared with 1 and -1 (in Montgomery form) as fixed-length byte strings, so that no
  // comparison stops early on a secret value.
  const int len = BN_num_bytes(wc.get());
  const auto size = static_cast<std::size_t>(len);
  SecretBytes oneBytes(size), minusOneBytes(size), zBytes(size);
  if (BN_bn2binpad(one.get(), oneBytes.data(), len) != len ||
      BN_bn2binpad(minusOne.get(), minusOneBytes.data(), len) != len) {
    return std::unexpected(outOfMemory());
  }
  bool failed = false;
  const auto equals = [&](const SecretBytes& target) {
    if (BN_bn2binpad(z.get(), zBytes.data(), len) != len) failed = true;
    return CRYPTO_memcmp(zBytes.data(), target.data(), size) == 0;
  };

  for (int round = 0; round < rounds; ++round) {
    if (BN_priv_rand_range_ex(b.get(), range.get(), 0, ctx) != 1) {
      return std::unexpected(opensslError("random source failure"));
    }
    if (BN_add_word(b.get(), 2) != 1 ||
        BN_mod_exp_mont_consttime(z.get(), b.get(), m.get(), wc.get(), ctx, mont.get()) != 1 ||
        BN_to_montgomery(z.get(), z.get(), mont.get(), ctx) != 1) {
      return std::unexpected(outOfMemory());
    }
    // Both comparisons run, whichever holds.
    bool passes = equals(oneBytes);
    passes |= equals(minusOneBytes);
    // Once z is 1 it stays 1 and never meets -1, so running every squaring and noting whether
    // -1 appeared gives the standard's verdict; the time then does not show where it appeared
    // (only a, the number of low zero bits of w - 1).
    for (int j = 1; j < a; ++j) {
      if (BN_mod_mul_montgomery(z.get(), z.get(), z.get(), mont.get(), ctx) != 1) {
        return std::unexpected(outOfMemory());
      }
      passes |= equals(minusOneBytes);
    }
    if (failed) return std::unexpected(outOfMemory());
    if (!passes) return false;
  }
  return true;
}

Result<Bn> RandomPrime(int bits, const BIGNUM* e, BN_CTX* ctx) {
  // With its top two bits set, a candidate of 16 bits or more is above every small prime.
  if (bits < 16) return std::unexpected(Error{"prime generation failed"});
  Bn w(BN_new()), wMinus1(BN_new()), gcd(BN_new());
  if (!w || !wMinus1 || !gcd) return std::unexpected(outOfMemory());
  BN_set_flags(w.get(), BN_FLG_CONSTTIME);
  BN_set_flags(wMinus1.get(), BN_FLG_CONSTTIME);
  const int rounds =
      bits >= kMillerRabinMinBits ? kMillerRabinRounds : kMillerRabinRoundsSmallPrimes;
  for (;;) {
    // A fresh candidate for every try (FIPS 186-5, A.1.3): stepping from one candidate to the
    // next, as an incremental search does, would let the time taken tell the prime's residues
    // modulo the small primes.
    if (BN_priv_rand_ex(w.get(), bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD, 0, ctx) != 1) {
      return std::unexpected(opensslError("random source failure"));
    }
    auto small = HasSmallFactor(w.get());
    if (!small) return std::unexpected(small.error());
    if (*small) continue;
    auto prime = MillerRabin(w.get(), rounds, ctx);
    if (!prime) return std::unexpected(prime.error());
    if (!*prime) continue;
    // The gcd comes last: the constant-time gcd costs about a fifth of a round, and nearly
    // every candidate that gets this far is prime.
    if (BN_sub(wMinus1.get(), w.get(), BN_value_one()) != 1 ||
        BN_gcd(gcd.get(), wMinus1.get(), e, ctx) != 1) {
      return std::unexpected(outOfMemory());
    }
    if (BN_is_one(gcd.get())) return w;
  }
}

}  // namespace kestrove
