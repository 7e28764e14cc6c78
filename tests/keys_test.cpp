// SPDX-License-Identifier: Apache-2.0
// Key generation, the stored forms of keys and their limits, and the OAEP primitives' errors.
#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/bn.h>

#include "fixture_reader.hpp"
#include "funcs.hpp"
#include "keygen.hpp"
#include "keys.hpp"
#include "primes.hpp"

namespace kestrove {
namespace {

// Reads one hex field from the first record of a fixture file and turns it into raw bytes.
Bytes fixtureBytes(const char* file, const char* field) {
  return kestrove_test::FromHex(kestrove_test::ReadFixture(file).at(0).at(field));
}

// DecodePrivate takes the exponent first and the modulus second, so the fixture's d and n fields
// go in that order.
RsaPrivateKey fixtureKey(const char* file) {
  auto key = DecodePrivate(fixtureBytes(file, "d"), fixtureBytes(file, "n"));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

TEST(GenerateKeys, ExactSizeAndExponentModuloPhi) {
  for (int bits : {kMasterKeyBits, kUserKeyBits}) {
    SCOPED_TRACE(bits);
    auto key = GenerateKeys(bits);
    // The error message is streamed only when generation fails, so a failed run reports why
    // instead of just the missing value.
    ASSERT_TRUE(key.has_value()) << key.error().message;
    // The modulus must have exactly the requested number of bits: a product of two half-size
    // primes one bit short would fail this.
    EXPECT_EQ(BN_num_bits(key->N.get()), bits);
    EXPECT_EQ(key->E, kPublicExponent);
    // Generated keys must carry the CRT values as well as N and D. Later checks derive each of
    // them again from P, Q and D.
    ASSERT_TRUE(key->P && key->Q && key->DP && key->DQ && key->QInv);
    EXPECT_NE(BN_cmp(key->P.get(), key->Q.get()), 0);

    OsslPtr<BN_CTX> ctx(BN_CTX_new());
    Bn n(BN_new()), p1(BN_dup(key->P.get())), q1(BN_dup(key->Q.get())), phi(BN_new()),
        ed(BN_new()), e(BN_new());
    BN_mul(n.get(), key->P.get(), key->Q.get(), ctx.get());
    EXPECT_EQ(BN_cmp(n.get(), key->N.get()), 0);
    // p1 and q1 start as copies of P and Q, so subtracting one here leaves the primes in the key
    // untouched.
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    // D is reduced modulo (p-1)(q-1), not modulo the lcm.
    EXPECT_LT(BN_cmp(key->D.get(), phi.get()), 0);
    BN_set_word(e.get(), kPublicExponent);
    BN_mod_mul(ed.get(), e.get(), key->D.get(), phi.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(ed.get()));

    // D is exactly libcrypto's inverse modulo (p-1)(q-1).
    Bn inverse(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
    ASSERT_TRUE(inverse);
    EXPECT_EQ(BN_cmp(inverse.get(), key->D.get()), 0);
    // FIPS 186-5, A.1: |p - q| > 2^(bits/2 - 100) and 2^(bits/2) < E^-1 mod lcm(p-1, q-1),
    // which is D mod lcm.
    Bn distance(BN_new()), bound(BN_new()), gcd(BN_new()), lcm(BN_new()), dLcm(BN_new());
    BN_sub(distance.get(), key->P.get(), key->Q.get());
    BN_set_negative(distance.get(), 0);
    // For a 1024-bit key, bits / 2 - 100 is 412. The primes must differ by more than 2^412.
    BN_set_bit(bound.get(), bits / 2 - 100);
    EXPECT_GT(BN_cmp(distance.get(), bound.get()), 0);
    BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get());
    // lcm(p-1, q-1) = (p-1)(q-1) / gcd. phi already holds the product, so one division gives it.
    BN_div(lcm.get(), nullptr, phi.get(), gcd.get(), ctx.get());
    BN_mod(dLcm.get(), key->D.get(), lcm.get(), ctx.get());
    BN_zero(bound.get());
    BN_set_bit(bound.get(), bits / 2);
    EXPECT_GT(BN_cmp(dLcm.get(), bound.get()), 0);
    // The CRT values libcrypto's private operation takes.
    Bn check(BN_new());
    BN_mod(check.get(), key->D.get(), p1.get(), ctx.get());
    EXPECT_EQ(BN_cmp(check.get(), key->DP.get()), 0);
    BN_mod(check.get(), key->D.get(), q1.get(), ctx.get());
    EXPECT_EQ(BN_cmp(check.get(), key->DQ.get()), 0);
    BN_mod_mul(check.get(), key->QInv.get(), key->Q.get(), key->P.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(check.get()));
    // Every secret number must carry the constant-time flag, so libcrypto takes its constant-time
    // paths with them.
    for (const Bn* secret : {&key->P, &key->Q, &key->D, &key->DP, &key->DQ, &key->QInv}) {
      EXPECT_NE(BN_get_flags(secret->get(), BN_FLG_CONSTTIME), 0);
    }

    auto pub = PublicPart(*key);
    ASSERT_TRUE(pub.has_value());
    // N has exactly bits bits (checked above), so its big-endian encoding with no leading zero
    // byte is bits / 8 bytes long when bits is a multiple of 8.
    EXPECT_EQ(EncodePublic(*pub).size(), static_cast<std::size_t>(bits / 8));
    // The CRT values serve the key's own private operation.
    const Bytes message = {1, 2, 3};
    auto ct = encryptData(*pub, message);
    ASSERT_TRUE(ct.has_value());
    auto pt = decryptData(*key, *ct);
    ASSERT_TRUE(pt.has_value());
    EXPECT_EQ(Bytes(pt->begin(), pt->end()), message);
  }
}

// KeyFromPrimes on odd numbers built to sit on either side of each condition (it does not test
// primality, so any odd numbers of the right lengths will do).
TEST(KeyFromPrimes, KeepsOrDropsAKeyByEachCondition) {
  constexpr int kBits = 1024;
  OsslPtr<BN_CTX> ctx(BN_CTX_new());
  Bn e(BN_new());
  BN_set_word(e.get(), kPublicExponent);
  const auto fromWord = [](BN_ULONG w) {
    Bn bn(BN_new());
    BN_set_word(bn.get(), w);
    return bn;
  };
  const auto powerOfTwo = [](int k) {
    Bn bn(BN_new());
    BN_set_bit(bn.get(), k);
    return bn;
  };
  // q: random odd, top two bits set, with q - 1 prime to e; p = q + gap.
  const auto pair = [&](const BIGNUM* gap) {
    Bn q(BN_new()), p(BN_new());
    for (;;) {
      // BN_RAND_TOP_TWO sets the two highest bits, so the product of two such numbers always has
      // the full kBits length.
      BN_rand(q.get(), kBits / 2, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
      BN_add(p.get(), q.get(), gap);
      // A remainder other than 1 means e does not divide p - 1 or q - 1. The loop redraws q until
      // both sides pass, so only the gap decides these cases.
      if (BN_mod_word(q.get(), kPublicExponent) != 1 &&
          BN_mod_word(p.get(), kPublicExponent) != 1) {
        break;
      }
    }
    return std::pair<Bn, Bn>(std::move(p), std::move(q));
  };
  // For kBits = 1024, k is 412, the bound that |p - q| must exceed.
  const int k = kBits / 2 - 100;
  struct Case {
    std::string name;
    std::pair<Bn, Bn> primes;
    bool kept;
  };
  std::vector<Case> cases;
  {
    Bn gap = powerOfTwo(k);
    // The bound is strict, so a gap of exactly 2^412 is rejected. Adding 2 keeps p odd and just
    // clears the bound.
    cases.push_back({"|p - q| = 2^(bits/2 - 100)", pair(gap.get()), false});
    BN_add_word(gap.get(), 2);
    cases.push_back({"|p - q| = 2^(bits/2 - 100) + 2", pair(gap.get()), true});
    auto swapped = pair(gap.get());
    std::swap(swapped.first, swapped.second);
    // Swapping checks that the distance is taken as an absolute value, not as p - q.
    cases.push_back({"q > p", std::move(swapped), true});
    // A zero gap makes p equal to q, which must be rejected.
    cases.push_back({"p = q", pair(fromWord(0).get()), false});
  }
  {
    // p = 1 mod e: gcd(e, p - 1) = e.
    auto c = pair(powerOfTwo(k + 1).get());
    const BN_ULONG r = BN_mod_word(c.first.get(), kPublicExponent);
    // Subtracting r - 1 leaves a remainder of 1, and r = 0 needs e - 1 instead. For example, r = 5
    // gives p - 4, whose remainder is 1.
    BN_sub_word(c.first.get(), r == 0 ? kPublicExponent - 1 : r - 1);
    // Adding e keeps the remainder at 1 while changing p's parity when the subtraction made it
    // even. The assert below confirms the remainder.
    if (BN_is_odd(c.first.get()) == 0) BN_add_word(c.first.get(), kPublicExponent);
    ASSERT_EQ(BN_mod_word(c.first.get(), kPublicExponent), 1u);
    cases.push_back({"p = 1 mod e", std::move(c), false});
  }
  {
    // Top bits clear: the modulus has bits - 1 bits.
    Bn q(BN_new()), p(BN_new());
    BN_rand(q.get(), kBits / 2, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    // q lies in [2^511, 2^511 + 2^509), and p = q + 2^508 lies below 2^511 + 2^510. The product is
    // below 1.25 * 1.375 * 2^1022, about 1.72 * 2^1022, so N has 1023 bits. The gap 2^508 is well
    // above 2^412, so only the length fails.
    BN_clear_bit(q.get(), kBits / 2 - 2);
    BN_clear_bit(q.get(), kBits / 2 - 3);
    BN_copy(p.get(), q.get());
    BN_add(p.get(), p.get(), powerOfTwo(kBits / 2 - 4).get());
    cases.push_back({"modulus one bit short", {std::move(p), std::move(q)}, false});
  }
  {
    // p - 1 and q - 1 share an odd factor above 2^64.
    Bn g(BN_new()), a(BN_new()), p(BN_new()), q(BN_new());
    // g is an odd 70-bit number, at least 2^69. Each x = 2ag + 1, so g divides both p - 1 and q -
    // 1.
    BN_rand(g.get(), 70, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD);
    for (Bn* x : {&p, &q}) {
      do {
        BN_rand(a.get(), kBits / 2 - 70, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
        BN_mul(x->get(), a.get(), g.get(), ctx.get());
        BN_lshift1(x->get(), x->get());
        BN_add_word(x->get(), 1);
      } while (BN_num_bits(x->get()) != kBits / 2 || !BN_is_bit_set(x->get(), kBits / 2 - 2) ||
               BN_mod_word(x->get(), kPublicExponent) == 1);
    }
    cases.push_back({"a common factor above 2^64", {std::move(p), std::move(q)}, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BIGNUM* p = c.primes.first.get();
    const BIGNUM* q = c.primes.second.get();
    // The outer result fails only on an operation error. An inner empty optional means the pair
    // was refused, which is what kept = false expects.
    auto key = KeyFromPrimes(kBits, p, q, ctx.get());
    ASSERT_TRUE(key.has_value()) << key.error().message;
    ASSERT_EQ(key->has_value(), c.kept);
    if (!c.kept) continue;
    const RsaPrivateKey& made = **key;
    Bn n(BN_new()), p1(BN_dup(p)), q1(BN_dup(q)), phi(BN_new()), check(BN_new());
    BN_mul(n.get(), p, q, ctx.get());
    EXPECT_EQ(BN_cmp(n.get(), made.N.get()), 0);
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
    Bn dp(BN_mod_inverse(nullptr, e.get(), p1.get(), ctx.get()));
    Bn dq(BN_mod_inverse(nullptr, e.get(), q1.get(), ctx.get()));
    // q^(p-2) mod p: q^-1 when p is prime, as the key's QInv.
    Bn qInv(BN_new()), pMinus2(BN_dup(p));
    BN_sub_word(pMinus2.get(), 2);
    // By Fermat's little theorem, q^(p-2) mod p is q's inverse when p is prime. This checks QInv
    // without asking libcrypto for an inverse.
    BN_mod_exp(qInv.get(), q, pMinus2.get(), p, ctx.get());
    ASSERT_TRUE(d && dp && dq);
    EXPECT_EQ(BN_cmp(d.get(), made.D.get()), 0);
    EXPECT_EQ(BN_cmp(dp.get(), made.DP.get()), 0);
    EXPECT_EQ(BN_cmp(dq.get(), made.DQ.get()), 0);
    EXPECT_EQ(BN_cmp(qInv.get(), made.QInv.get()), 0);
  }
}

TEST(GenerateKeys, RefusesSizesWithoutRoomForItsConsistencyTest) {
  // Sizes -1, 0 and 511 must all give the same message with the size appended.
  for (int bits : {-1, 0, 511}) {
    SCOPED_TRACE(bits);
    auto key = GenerateKeys(bits);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, "key size too small: " + std::to_string(bits));
  }
}

TEST(Encodings, LimitsApplyToTheBytesAsPassed) {
  struct Case {
    std::size_t publicLen;
    std::size_t privateLen;
    std::string error;  // "" for success
  };
  // The cases assume a limit of 448 bytes. A public key of 449 bytes fails even with an empty
  // private key, and an empty pair of keys decodes.
  const std::vector<Case> cases = {
      {448, 448, ""},
      {449, 0, "Public key too large: 449"},
      {449, 449, "Public key too large: 449"},  // the public key is checked first
      {448, 449, "Private key too large"},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.publicLen) + "/" + std::to_string(c.privateLen));
    // Leading zero bytes count against the limit.
    Bytes pub(c.publicLen, 0), priv(c.privateLen, 0);
    // Setting the last byte to 7 makes the value nonzero, so only the byte count, leading zeros
    // included, can break the limit.
    if (!pub.empty()) pub.back() = 7;
    auto key = DecodePrivate(priv, pub);
    if (c.error.empty()) {
      EXPECT_TRUE(key.has_value());
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message, c.error);
    }
    auto decoded = DecodePublic(pub);
    // DecodePublic applies the same length limit on its own, independent of the private key.
    EXPECT_EQ(decoded.has_value(), c.publicLen <= kMaxKeyBytes);
  }
}

TEST(Encodings, LeadingZerosDecodeToTheSameKeyAndAreNeverWritten) {
  const Bytes n = fixtureBytes("master_key.txt", "n");  // 384 bytes: room for zeros
  // Three zero bytes in front still fit within the limit. The padded form must decode to the same
  // modulus and encode back without them.
  Bytes padded(3, 0);
  padded.insert(padded.end(), n.begin(), n.end());
  auto a = DecodePublic(n);
  auto b = DecodePublic(padded);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(EncodePublic(*b), n);
  // An empty encoding decodes to zero, and zero encodes to no bytes.
  auto zero = DecodePublic({});
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(EncodePublic(*zero).empty());
}

TEST(Oaep, CapacityIsModulusLessFiftyEightBytesAndTheModulusMustBeOdd) {
  Bytes evenBytes = fixtureBytes("master_key.txt", "n");
  // Clearing the lowest bit keeps the length but makes the modulus even.
  evenBytes.back() &= 0xfe;
  auto master = DecodePublic(fixtureBytes("master_key.txt", "n"));
  auto user = DecodePublic(fixtureBytes("user_key.txt", "n"));
  auto empty = DecodePublic({});
  auto even = DecodePublic(evenBytes);
  ASSERT_TRUE(master && user && empty && even);
  struct Case {
    const RsaPublicKey* key;
    std::size_t length;
    std::string_view error;  // empty when the encryption succeeds
  };
  // The master modulus is 384 bytes, so 384 - 58 = 326 bytes fit and 327 do not. The user modulus
  // holds 390 bytes, so it is 448 bytes long. An empty key has no room, even for an empty message.
  for (const Case& c : std::vector<Case>{{&*master, 326, {}},
                                         {&*master, 327, kMessageTooLong},
                                         {&*master, 0, {}},
                                         {&*user, 390, {}},
                                         {&*user, 391, kMessageTooLong},
                                         {&*empty, 0, kMessageTooLong},
                                         // The length is checked first, as for any key.
                                         {&*even, 0, kEvenModulus},
                                         {&*even, 326, kEvenModulus},
                                         {&*even, 327, kMessageTooLong}}) {
    SCOPED_TRACE(c.length);
    auto ct = encryptData(*c.key, Bytes(c.length, 0xab));
    if (c.error.empty()) {
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(ct->size(), static_cast<std::size_t>(BN_num_bytes(c.key->N.get())));
    } else {
      ASSERT_FALSE(ct.has_value());
      EXPECT_EQ(ct.error().message, c.error);
    }
  }
}

// A wrapped number comes back at one width whatever its own length: the k - 58 bytes of the
// longest message, the message at their end after zeros. A shift off by a byte, or a message
// cut or misplaced, shows in the bytes; leading zero bytes of the message stay zeros.
TEST(Oaep, DecryptNumberRightAlignsEveryLengthAtTheFixedWidth) {
  const RsaPrivateKey master = fixtureKey("master_key.txt");
  auto pub = PublicPart(master);
  ASSERT_TRUE(pub.has_value());
  // For the 384-byte master modulus, width is 326. Every decrypted number must come back at that
  // width.
  const std::size_t width = static_cast<std::size_t>(BN_num_bytes(master.N.get())) - kOaepOverhead;
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{9},
                             std::size_t{200}, width - 1, width}) {
    SCOPED_TRACE(length);
    Bytes message(length);
    for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 37 + 1);
    // Messages longer than 8 bytes begin with two zero bytes, which must survive and not be
    // dropped as leading zeros of the number.
    if (length > 8) message[0] = message[1] = 0;
    auto ciphertext = encryptData(*pub, message);
    ASSERT_TRUE(ciphertext.has_value());
    auto number = decryptNumber(master, *ciphertext);
    ASSERT_TRUE(number.has_value()) << number.error().message;
    Bytes expected(width - length, 0);
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(Bytes(number->begin(), number->end()), expected);
  }
  auto ciphertext = encryptData(*pub, Bytes{'h', 'i'});
  ASSERT_TRUE(ciphertext.has_value());
  (*ciphertext)[10] ^= 1;
  auto refused = decryptNumber(master, *ciphertext);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kDecryptionError);
  EXPECT_EQ(refused.error().reason, Reason::kBadCiphertext);
}

TEST(Oaep, EveryDecryptionFailureGivesTheOneError) {
  const RsaPrivateKey master = fixtureKey("master_key.txt");
  auto pub = PublicPart(master);
  ASSERT_TRUE(pub.has_value());
  auto ct = encryptData(*pub, Bytes{'h', 'i'});
  ASSERT_TRUE(ct.has_value());

  std::vector<std::pair<std::string, Bytes>> bad;
  // Bit flips at the first, second, middle and last byte cover the leading byte, the padding and
  // the end of the ciphertext.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, ct->size() / 2, ct->size() - 1}) {
    Bytes flipped = *ct;
    flipped[i] ^= 0x01;
    bad.emplace_back("bit flip at " + std::to_string(i), flipped);
  }
  // One extra leading zero leaves the numeric value unchanged, yet the wrong length alone must
  // still be refused.
  Bytes longer(ct->size() + 1, 0);
  std::copy(ct->begin(), ct->end(), longer.begin() + 1);
  bad.emplace_back("k+1 bytes with a leading zero", longer);
  // Bytes of all 0xff encode a number at least as large as N, which is outside the valid range.
  bad.emplace_back("all ones, above N", Bytes(ct->size(), 0xff));
  bad.emplace_back("empty", Bytes{});
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    auto pt = decryptData(master, bytes);
    ASSERT_FALSE(pt.has_value());
    EXPECT_EQ(pt.error().message, kDecryptionError);
  }

  // Keys that cannot decrypt at all: zero and too short a modulus, D of zero, an even modulus.
  auto zero = DecodePrivate(Bytes{1}, Bytes{});
  // A 57-byte modulus is one byte shorter than the 58-byte OAEP overhead, so it has no room for
  // any message.
  auto tiny = DecodePrivate(Bytes{1}, Bytes(57, 0xff));
  // An empty exponent decodes to zero.
  auto noD = DecodePrivate(Bytes{}, fixtureBytes("master_key.txt", "n"));
  Bytes evenN = fixtureBytes("master_key.txt", "n");
  evenN.back() &= 0xfe;
  auto even = DecodePrivate(fixtureBytes("master_key.txt", "d"), evenN);
  // Each of these keys decodes successfully, but decryption with it must fail with the same single
  // message.
  for (auto* key : {&zero, &tiny, &noD, &even}) {
    ASSERT_TRUE(key->has_value());
    auto pt = decryptData(**key, *ct);
    ASSERT_FALSE(pt.has_value());
    EXPECT_EQ(pt.error().message, kDecryptionError);
  }
}

}  // namespace
}  // namespace kestrove
