// SPDX-License-Identifier: Apache-2.0
// The fixed-length arithmetic on secret numbers, against libcrypto's own number functions on
// random operands of many lengths, edge values (zero, all ones, single bits) among them.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "ctnum.hpp"

namespace kestrove::ctnum {
namespace {

// Each test gets a fresh fixture from gtest, so every TEST_F starts its random stream from the
// same fixed seed, and a failing operand comes back on every rerun.
class CtNum : public ::testing::Test {
 protected:
  OsslPtr<BN_CTX> ctx{BN_CTX_new()};
  std::mt19937_64 rng{20240601};

  // Random words whose shape varies: dense, sparse, short, all ones, zero.
  Words randomWords(std::size_t n) {
    Words w(n);
    // One shape is drawn per call and shared by every word: 0 gives zero, 1 gives all ones, and 2
    // ANDs three draws so each bit is set with probability 1/8. Shapes 3 to 5 are dense.
    const unsigned shape = static_cast<unsigned>(rng() % 6);
    for (Word& x : w) {
      switch (shape) {
        case 0: x = 0; break;
        case 1: x = ~Word{0}; break;
        case 2: x = rng() & rng() & rng(); break;
        default: x = rng(); break;
      }
    }
    // Shape 5 shifts the top word right by 0 to 63 bits, so bit lengths fall between word
    // boundaries. With n equal to 1 it stays dense.
    if (shape == 5 && n > 1) w[n - 1] = rng() >> (rng() % 64);  // a shorter number
    return w;
  }

  // A failed conversion is recorded as a test failure through EXPECT_TRUE rather than stopping the
  // test.
  Bn bn(WordView w) {
    auto made = toBn(w);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  // BN_bn2hex allocates with OpenSSL's allocator, so the text is copied before OPENSSL_free.
  // Results are compared as hex strings so that a mismatch prints both values.
  std::string hex(const BIGNUM* n) {
    char* text = BN_bn2hex(n);
    std::string out(text);
    OPENSSL_free(text);
    return out;
  }
  std::string hex(WordView w) { return hex(bn(w).get()); }
};

TEST_F(CtNum, AddSubtractCompareSelect) {
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + trial % 9;
    const Words a = randomWords(n), b = randomWords(n);
    const Bn A = bn(a), B = bn(b);
    SCOPED_TRACE(hex(A.get()) + " " + hex(B.get()));
    Words sum(n), difference(n), chosen(n);
    // The carry out of n words is added back as carry·2^(64n) before comparing with BN_add. For
    // example, with n = 1 and a = b = 2^63, the sum word is 0 and the carry is 1, so got = 2^64,
    // which equals A+B.
    const Word carry = add(sum, a, b);
    Bn expected(BN_new()), got(bn(sum)), top(BN_new());
    BN_add(expected.get(), A.get(), B.get());
    BN_set_word(top.get(), carry);
    BN_lshift(top.get(), top.get(), static_cast<int>(64 * n));
    BN_add(got.get(), got.get(), top.get());
    EXPECT_EQ(BN_cmp(got.get(), expected.get()), 0);

    // The borrow must be 1 exactly when a < b. The difference is checked only without a borrow,
    // because the words wrap modulo 2^(64n) while BN_sub would give a negative value.
    const Word borrow = sub(difference, a, b);
    EXPECT_EQ(borrow, BN_cmp(A.get(), B.get()) < 0 ? 1u : 0u);
    EXPECT_EQ(less(a, b), borrow);
    EXPECT_EQ(equal(a, b), BN_cmp(A.get(), B.get()) == 0 ? 1u : 0u);
    EXPECT_EQ(equal(a, a), 1u);
    EXPECT_EQ(isZero(a), BN_is_zero(A.get()) ? 1u : 0u);
    if (borrow == 0) {
      BN_sub(expected.get(), A.get(), B.get());
      EXPECT_EQ(hex(difference), hex(expected.get()));
    }
    // Selector 1 must yield the first source and 0 the second.
    select(1, chosen, a, b);
    EXPECT_TRUE(equal(chosen, a));
    select(0, chosen, a, b);
    EXPECT_TRUE(equal(chosen, b));
  }
}

TEST_F(CtNum, MultiplyAndLengths) {
  for (int trial = 0; trial < 300; ++trial) {
    // n cycles through 1..7 each trial, and m steps through 1..5 once every 7 trials, so the pairs
    // of lengths vary.
    const std::size_t n = 1 + trial % 7, m = 1 + (trial / 7) % 5;
    const Words a = randomWords(n), b = randomWords(m);
    const Bn A = bn(a), B = bn(b);
    SCOPED_TRACE(hex(A.get()) + " * " + hex(B.get()));
    // n+m words hold any product, since (2^(64n)−1)(2^(64m)−1) < 2^(64(n+m)).
    Words product(n + m);
    mul(product, a, b);
    Bn expected(BN_new());
    BN_mul(expected.get(), A.get(), B.get(), ctx.get());
    EXPECT_EQ(hex(product), hex(expected.get()));

    const Word w = rng() >> (rng() % 64), c = rng();
    Words scaled(n + 1);
    // a·w + c fits n+1 words: (2^(64n)−1)(2^64−1) + 2^64−1 = 2^(64n)(2^64−1).
    mulWord(scaled, a, w, c);
    BN_copy(expected.get(), A.get());
    BN_mul_word(expected.get(), w);
    BN_add_word(expected.get(), c);
    EXPECT_EQ(hex(scaled), hex(expected.get()));

    EXPECT_EQ(bitLength(a), static_cast<Word>(BN_num_bits(A.get())));
    // Counting stops at the first set bit or at 64n, so a zero operand expects trailingZeros to be
    // 64n.
    Word zeros = 0;
    while (zeros < 64 * n && !BN_is_bit_set(A.get(), static_cast<int>(zeros))) ++zeros;
    EXPECT_EQ(trailingZeros(a), zeros);
  }
}

TEST_F(CtNum, ShiftsByEveryAmount) {
  for (std::size_t n : {1, 2, 3, 5, 28}) {
    const Words a = randomWords(n);
    const Bn A = bn(a);
    // Short lengths try every shift amount. Longer ones step by 7 to keep the count of cases down.
    for (Word s = 0; s < 64 * n; s += (n > 3 ? 7 : 1)) {
      SCOPED_TRACE(hex(A.get()) + " >> " + std::to_string(s));
      Words out(n);
      shiftRight(out, a, s);
      Bn expected(BN_new());
      BN_rshift(expected.get(), A.get(), static_cast<int>(s));
      EXPECT_EQ(hex(out), hex(expected.get()));
    }
  }
}

TEST_F(CtNum, SmallModuliPowersAndInverses) {
  // The moduli run from 2 up to values just below 2^32.
  const std::vector<Word> moduli = {2, 3, 7, 65537, 4294967291u, 4294967295u, 1000003};
  for (int trial = 0; trial < 200; ++trial) {
    const Words a = randomWords(1 + trial % 30);
    const Bn A = bn(a);
    for (Word m : moduli) {
      SCOPED_TRACE(hex(A.get()) + " mod " + std::to_string(m));
      EXPECT_EQ(modSmall(a, m), BN_mod_word(A.get(), m));
      // The base is reduced below m. The shortened exponent can be as small as 0 or 1.
      const Word base = rng() % m, exponent = rng() >> (rng() % 64);
      Bn b(BN_new()), e(BN_new()), mod(BN_new()), r(BN_new());
      BN_set_word(b.get(), base);
      BN_set_word(e.get(), exponent);
      BN_set_word(mod.get(), m);
      BN_mod_exp(r.get(), b.get(), e.get(), mod.get(), ctx.get());
      EXPECT_EQ(powSmall(base, exponent, m), BN_get_word(r.get()));
    }
    const Word odd = rng() | 1;
    // An odd word is invertible modulo 2^64, and the unsigned product wraps modulo 2^64, so it
    // must be exactly 1.
    EXPECT_EQ(odd * inverseWord(odd), 1u);
  }
}

TEST_F(CtNum, ExactDivision) {
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + trial % 8;
    const Words q = randomWords(n);
    // OR with 1 makes the divisor odd and never zero. The product q·d is exactly divisible by
    // construction.
    const Word d = (rng() >> (rng() % 64)) | 1;
    Words a(n + 1), back(n + 1);
    mulWord(a, q, d, 0);
    divExact(back, a, d);
    SCOPED_TRACE(hex(q) + " * " + std::to_string(d));
    // The quotient fits n words, so the extra top word must come back as zero.
    EXPECT_EQ(back[n], 0u);
    EXPECT_TRUE(equal(WordView(back).first(n), q));
  }
}

TEST_F(CtNum, GcdWithAnOddNumber) {
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + trial % 6;
    Words a = randomWords(n), b = randomWords(n);
    // Every third trial with n > 1 plants a common factor f.
    if (trial % 3 == 0 && n > 1) {
      // A common factor below 2^56 in both: the products still fit n words.
      const Word f = (rng() >> 8) | 1;
      // With the top words cleared, a and b are below 2^(64(n−1)). Times f < 2^56, they stay below
      // 2^(64n−8), so the (n+1)th word of fa and fb is zero and can be dropped.
      a[n - 1] = 0;
      b[n - 1] = 0;
      // b is made odd before scaling, and f is odd, so b·f stays odd.
      b[0] |= 1;
      Words fa(n + 1), fb(n + 1);
      mulWord(fa, a, f, 0);
      mulWord(fb, b, f, 0);
      std::copy(fa.begin(), fa.begin() + static_cast<std::ptrdiff_t>(n), a.begin());
      std::copy(fb.begin(), fb.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
    }
    // b is odd in every trial, planted factor or not.
    b[0] |= 1;
    const Bn A = bn(a), B = bn(b);
    SCOPED_TRACE(hex(A.get()) + ", " + hex(B.get()));
    Words g(n);
    gcdOdd(g, a, b);
    Bn expected(BN_new());
    BN_gcd(expected.get(), A.get(), B.get(), ctx.get());
    EXPECT_EQ(hex(g), hex(expected.get()));
  }
}

TEST_F(CtNum, InverseOfAPublicPrimeModuloAnyNumber) {
  for (Word e : {Word{3}, Word{65537}}) {
    for (int trial = 0; trial < 200; ++trial) {
      const std::size_t n = 1 + trial % 48;
      Words x = randomWords(n);
      // On odd trials the modulus is odd. Even trials keep whatever parity was drawn.
      x[0] |= static_cast<Word>(trial % 2);  // even and odd moduli
      const Bn X = bn(x);
      if (BN_is_zero(X.get()) || BN_is_one(X.get())) continue;
      SCOPED_TRACE(std::to_string(e) + "^-1 mod " + hex(X.get()));
      Words d(n);
      Word k = 0;
      const Word ok = invertPublic(d, x, e, &k);
      Bn E(BN_new());
      BN_set_word(E.get(), e);
      // BN_mod_inverse returns null when e and x share a factor, so the ok flag must be 0 exactly
      // then.
      Bn expected(BN_mod_inverse(nullptr, E.get(), X.get(), ctx.get()));
      EXPECT_EQ(ok, expected ? 1u : 0u);
      if (!expected) continue;
      EXPECT_EQ(hex(d), hex(expected.get()));
      // e * d = 1 + k * x
      Words ed(n + 1), kx(n + 1);
      mulWord(ed, d, e, 0);
      mulWord(kx, x, k, 1);
      EXPECT_TRUE(equal(ed, kx));
    }
  }
}

}  // namespace
}  // namespace kestrove::ctnum
