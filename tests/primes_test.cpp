// SPDX-License-Identifier: Apache-2.0
// The prime search: trial division, Miller-Rabin and the primes it returns, against numbers of
// known primality (tests/fixtures/prime_cases.txt) and libcrypto's own BN_check_prime.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>

#include "fixture_reader.hpp"
#include "primes.hpp"

namespace kestrove {
namespace {

// Rounds for composites built to fool Miller-Rabin: a three-factor Carmichael number passes
// one round in eight, so the search's own round count would let one through in 4096 runs.
constexpr int kManyRounds = 32;

Bn fromHex(const std::string& hex) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(BN_hex2bn(&raw, hex.c_str()), static_cast<int>(hex.size()));
  return Bn(raw);
}

Bn fromWord(BN_ULONG value) {
  Bn bn(BN_new());
  EXPECT_EQ(BN_set_word(bn.get(), value), 1);
  return bn;
}

bool libcryptoSaysPrime(const BIGNUM* n, BN_CTX* ctx) {
  return BN_check_prime(n, ctx, nullptr) == 1;
}

// The odd primes the trial division should divide by, found here independently by a sieve.
std::vector<BN_ULONG> oddPrimesToLargestSmallPrime() {
  std::vector<bool> composite(kLargestSmallPrime + 1, false);
  std::vector<BN_ULONG> primes;
  for (unsigned n = 3; n <= kLargestSmallPrime; n += 2) {
    if (composite[n]) continue;
    primes.push_back(n);
    for (unsigned m = n * n; m <= kLargestSmallPrime; m += 2 * n) composite[m] = true;
  }
  return primes;
}

class PrimeSearch : public ::testing::Test {
 protected:
  OsslPtr<BN_CTX> ctx{BN_CTX_new()};
};

TEST_F(PrimeSearch, NumbersOfKnownPrimality) {
  ASSERT_TRUE(ctx);
  const Bn largestSmall = fromWord(kLargestSmallPrime);
  for (const auto& record : kestrove_test::ReadFixture("prime_cases.txt")) {
    SCOPED_TRACE(record.label());
    const Bn n = fromHex(record.at("n"));
    const bool prime = record.at("prime") == "1";
    ASSERT_EQ(libcryptoSaysPrime(n.get(), ctx.get()), prime);
    if (BN_cmp(n.get(), largestSmall.get()) > 0) {
      auto small = HasSmallFactor(n.get());
      ASSERT_TRUE(small.has_value()) << small.error().message;
      EXPECT_EQ(*small, !record.at("small_factor").empty());
    }
    // A prime passes every round, whatever the bases; more rounds try more of them.
    auto verdict = MillerRabin(n.get(), kManyRounds, ctx.get());
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message;
    EXPECT_EQ(*verdict, prime);
  }
}

TEST_F(PrimeSearch, EverySmallOddNumber) {
  // The smallest inputs leave the fewest bases: w = 5 has only 2 and 3.
  for (BN_ULONG w = 5; w < 3000; w += 2) {
    SCOPED_TRACE(w);
    const Bn n = fromWord(w);
    auto verdict = MillerRabin(n.get(), kManyRounds, ctx.get());
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message;
    EXPECT_EQ(*verdict, libcryptoSaysPrime(n.get(), ctx.get()));
  }
}

TEST_F(PrimeSearch, AgreesWithLibcryptoOnRandomCandidates) {
  // Random odd 256-bit numbers until 300 have passed trial division (about one in nine does),
  // so that Miller-Rabin with the search's own round count sees primes and composites without
  // small factors alike. Every verdict must match BN_check_prime's, and for the first few
  // hundred draws the trial division's verdict must match dividing by each prime in turn.
  const std::vector<BN_ULONG> smallPrimes = oddPrimesToLargestSmallPrime();
  ASSERT_EQ(smallPrimes.size(), 2048U);
  Bn w(BN_new());
  int survivors = 0, primes = 0;
  for (int drawn = 0; survivors < 300; ++drawn) {
    ASSERT_EQ(BN_rand(w.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
    char* hex = BN_bn2hex(w.get());
    SCOPED_TRACE(hex);
    OPENSSL_free(hex);
    const bool prime = libcryptoSaysPrime(w.get(), ctx.get());
    auto small = HasSmallFactor(w.get());
    ASSERT_TRUE(small.has_value());
    if (drawn < 400) {
      bool divisible = false;
      for (BN_ULONG p : smallPrimes) divisible = divisible || BN_mod_word(w.get(), p) == 0;
      EXPECT_EQ(*small, divisible);
    }
    auto verdict = MillerRabin(w.get(), kMillerRabinRounds, ctx.get());
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(*verdict, prime);
    if (!*small) ++survivors;
    if (prime) {
      EXPECT_FALSE(*small);
      ++primes;
    }
  }
  // About 30 are expected; without primes among them the agreement would prove little.
  EXPECT_GE(primes, 5);
}

TEST_F(PrimeSearch, TrialDivisionFindsEverySmallPrimeAtEverySize) {
  // The residues are taken word by word, eight groups of primes at a time: each of the 2048
  // primes, times a random odd cofactor, must be found at lengths that fill the top word
  // partly and wholly; random numbers must get the same verdict as dividing by each prime.
  const std::vector<BN_ULONG> smallPrimes = oddPrimesToLargestSmallPrime();
  Bn cofactor(BN_new()), w(BN_new());
  for (int bits : {64, 65, 127, 200, 1000, 1792}) {
    SCOPED_TRACE(bits);
    for (std::size_t i = 0; i < smallPrimes.size(); ++i) {
      // Cofactors without small factors of their own, so that only this prime divides.
      do {
        ASSERT_EQ(BN_rand(cofactor.get(), bits - 15, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
      } while (!BN_is_one(cofactor.get()) && *HasSmallFactor(cofactor.get()));
      ASSERT_EQ(BN_copy(w.get(), cofactor.get()), w.get());
      ASSERT_EQ(BN_mul_word(w.get(), smallPrimes[i]), 1);
      auto small = HasSmallFactor(w.get());
      ASSERT_TRUE(small.has_value());
      EXPECT_TRUE(*small) << smallPrimes[i];
      auto clean = HasSmallFactor(cofactor.get());
      ASSERT_TRUE(clean.has_value());
      EXPECT_FALSE(*clean);
      if (i % 64 != 0) continue;
      ASSERT_EQ(BN_rand(w.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
      bool divisible = false;
      for (BN_ULONG p : smallPrimes) divisible = divisible || BN_mod_word(w.get(), p) == 0;
      EXPECT_EQ(*HasSmallFactor(w.get()), divisible);
    }
  }
}

TEST_F(PrimeSearch, EveryPowerOfTwoInWMinusOne) {
  // w - 1 = 2^a * m: the exponent m, the squarings below a, and, at lengths that are not a
  // multiple of 64 bits, the split exponent, for every a up to 70 (past 63 the long chain).
  // Primes of each form must pass; composites of the same form without small factors fail.
  Bn k(BN_new()), w(BN_new());
  for (int bits : {160, 200, 256}) {
    for (int a = 1; a <= 70; ++a) {
      SCOPED_TRACE(std::to_string(bits) + " bits, a = " + std::to_string(a));
      bool sawPrime = false, sawComposite = false;
      for (int tries = 0; tries < 20000 && !(sawPrime && sawComposite); ++tries) {
        // w = k * 2^a + 1 with k odd: exactly a factors 2 in w - 1.
        ASSERT_EQ(BN_rand(k.get(), bits - a, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
        ASSERT_EQ(BN_lshift(w.get(), k.get(), a), 1);
        ASSERT_EQ(BN_add_word(w.get(), 1), 1);
        if (*HasSmallFactor(w.get())) continue;
        const bool prime = libcryptoSaysPrime(w.get(), ctx.get());
        if (prime ? sawPrime : sawComposite) continue;
        (prime ? sawPrime : sawComposite) = true;
        auto verdict = MillerRabin(w.get(), kManyRounds, ctx.get());
        ASSERT_TRUE(verdict.has_value()) << verdict.error().message;
        EXPECT_EQ(*verdict, prime);
      }
      EXPECT_TRUE(sawPrime && sawComposite);
    }
  }
}

TEST_F(PrimeSearch, RandomPrimesHaveTheirSizeTopBitsAndGcd) {
  struct Case {
    int bits;
    BN_ULONG e;
    int count;
  };
  // e = 3 refuses the half of all primes that are 1 mod 3, so the gcd condition decides often;
  // 65537 is every key's exponent. 16 bits is the smallest size the search takes.
  const std::vector<Case> cases = {
      {16, 3, 40}, {64, 3, 40}, {65, 65537, 20}, {512, 3, 10}, {1792, 65537, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, e = " + std::to_string(c.e));
    const Bn e = fromWord(c.e);
    std::set<std::string> seen;
    for (int i = 0; i < c.count; ++i) {
      auto p = RandomPrime(c.bits, e.get(), ctx.get());
      ASSERT_TRUE(p.has_value()) << p.error().message;
      const BIGNUM* prime = p->get();
      EXPECT_EQ(BN_num_bits(prime), c.bits);
      EXPECT_TRUE(BN_is_bit_set(prime, c.bits - 2));
      EXPECT_TRUE(libcryptoSaysPrime(prime, ctx.get()));
      EXPECT_NE(BN_get_flags(prime, BN_FLG_CONSTTIME), 0);
      Bn pMinus1(BN_dup(prime)), gcd(BN_new());
      ASSERT_EQ(BN_sub_word(pMinus1.get(), 1), 1);
      ASSERT_EQ(BN_gcd(gcd.get(), pMinus1.get(), e.get(), ctx.get()), 1);
      EXPECT_TRUE(BN_is_one(gcd.get()));
      char* hex = BN_bn2hex(prime);
      seen.insert(hex);
      OPENSSL_free(hex);
    }
    // Fresh draws: even at 16 bits (about 1,500 such primes) repeats stay rare.
    if (c.bits >= 64) {
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.count));
    }
  }
}

TEST_F(PrimeSearch, RefusesWhatItCannotTest) {
  const Bn e = fromWord(65537);
  auto tooSmall = RandomPrime(15, e.get(), ctx.get());
  ASSERT_FALSE(tooSmall.has_value());
  EXPECT_EQ(tooSmall.error().message, "prime generation failed");

  std::vector<std::pair<std::string, Bn>> bad;
  for (BN_ULONG w : {0, 1, 2, 3, 4, 10}) bad.emplace_back(std::to_string(w), fromWord(w));
  bad.emplace_back("-7", fromWord(7));
  BN_set_negative(bad.back().second.get(), 1);
  for (const auto& [name, w] : bad) {
    SCOPED_TRACE(name);
    auto verdict = MillerRabin(w.get(), 1, ctx.get());
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().message, "not an odd number above 3");
  }
}

}  // namespace
}  // namespace kestrove
