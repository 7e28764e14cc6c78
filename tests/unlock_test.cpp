// SPDX-License-Identifier: Apache-2.0
// The unlocked master key: the same results and errors as Decrypt and Authorise, prime recovery
// from N, E and D, and the handle's life (moves, many calls, several threads).
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base64url.hpp"
#include "fixture_reader.hpp"
#include "funcs.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "unlock.hpp"

namespace kestrove {
namespace {

using kestrove_test::FromHex;
using kestrove_test::ReadFixture;
using kestrove_test::ToHex;

Bytes B64(const kestrove_test::FixtureRecord& rec, std::string_view field) {
  auto bytes = base64DecodeOne(rec.at(field));
  if (!bytes) throw std::invalid_argument("bad base64url in " + std::string(field));
  return std::move(*bytes);
}

Bytes KeyField(std::string_view file, std::string_view field) {
  return FromHex(ReadFixture(file).at(0).at(field));
}

Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// A user's stored values, as Decrypt, Authorise and Unlock take them.
struct Stored {
  Bytes password, salt, sealed, publicKey, wrapped, masterPublic;
};

// User A's credential set holding the master key (made by an independent implementation).
const Stored& Fixture() {
  static const Stored stored = [] {
    const auto& c = kestrove_test::DecryptCredentials();
    return Stored{FromHex(c.at("password")), B64(c, "uSalt"), B64(c, "uPri"),
                  B64(c, "uPub"),            B64(c, "umPri"), B64(c, "mPub")};
  }();
  return stored;
}

// The known-answer ciphertexts under the master key and their plaintexts (hex).
const std::vector<std::pair<Bytes, std::string>>& Ciphertexts() {
  static const auto all = [] {
    std::vector<std::pair<Bytes, std::string>> out;
    const auto records = ReadFixture("decrypt_kat.txt");
    for (std::size_t i = 1; i < records.size(); ++i) {
      out.emplace_back(B64(records[i], "ciphertext"), records[i].at("plaintext"));
    }
    return out;
  }();
  return all;
}

Result<UnlockedMaster> Unlock(const Stored& s) {
  return UnlockedMaster::Unlock(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                s.masterPublic);
}

Result<SecretBytes> DecryptOnce(const Stored& s, ByteView ciphertext) {
  return Decrypt(s.password, s.salt, s.sealed, s.publicKey, s.wrapped, s.masterPublic,
                 ciphertext);
}

// A result as one comparable text: the value in hex, or the error's message.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok:" + ToHex(*r) : "error:" + r.error().message;
}

// The master exponent inside an Authorise result, unwrapped with user B's key.
std::string UnwrapForUserB(const Result<Bytes>& wrapped) {
  if (!wrapped) return "error:" + wrapped.error().message;
  auto userB = DecodePrivate(KeyField("user_b_key.txt", "d"), KeyField("user_b_key.txt", "n"));
  if (!userB) return "bad fixture";
  auto d = decryptData(*userB, *wrapped);
  return d ? "ok:" + ToHex(*d) : "unwrap:" + d.error().message;
}

TEST(UnlockedMaster, DecryptsTheKnownAnswersAsDecryptDoes) {
  auto handle = Unlock(Fixture());
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_TRUE(handle->UsesCrt());
  for (const auto& [ciphertext, plaintext] : Ciphertexts()) {
    SCOPED_TRACE(plaintext);
    EXPECT_EQ(Outcome(handle->Decrypt(ciphertext)), "ok:" + plaintext);
    EXPECT_EQ(Outcome(DecryptOnce(Fixture(), ciphertext)), "ok:" + plaintext);
  }
}

TEST(UnlockedMaster, BadCiphertextsFailAsDecryptDoes) {
  auto handle = Unlock(Fixture());
  ASSERT_TRUE(handle.has_value());
  const Bytes good = Ciphertexts().front().first;
  Bytes flipped = good;
  flipped[200] ^= 0x10;
  Bytes longer = good;
  longer.insert(longer.begin(), 0);  // 385 bytes, however small the number
  const Bytes n = Fixture().masterPublic;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {1}},
      {"one bit flipped", flipped},
      {"longer than the modulus", longer},
      {"the modulus itself", n},
      {"all ones", Bytes(n.size(), 0xff)},
      {"zero", Bytes(n.size(), 0)},
      {"short: the left-filled form of a number", Bytes(good.begin() + 1, good.end())},
  };
  for (const auto& [name, ciphertext] : cases) {
    SCOPED_TRACE(name);
    const auto expected = Outcome(DecryptOnce(Fixture(), ciphertext));
    EXPECT_EQ(Outcome(handle->Decrypt(ciphertext)), expected);
    EXPECT_EQ(expected.rfind("error:", 0), 0u) << "Decrypt accepted a bad ciphertext";
  }
}

TEST(UnlockedMaster, AuthoriseWrapsTheMasterKeyAsAuthoriseDoes) {
  auto handle = Unlock(Fixture());
  ASSERT_TRUE(handle.has_value());
  const Stored& s = Fixture();
  const Bytes userB = KeyField("user_b_key.txt", "n");
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"user B", userB},
      {"too large", Bytes(449, 0x80)},
      {"too short for the exponent", Bytes(userB.begin(), userB.begin() + 100)},
      {"empty", {}},
  };
  for (const auto& [name, newPublic] : cases) {
    SCOPED_TRACE(name);
    const auto viaHandle = handle->Authorise(newPublic);
    const auto once = Authorise(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                s.masterPublic, newPublic);
    if (newPublic == userB) {
      // OAEP is randomised: compare what the new user unwraps.
      EXPECT_EQ(UnwrapForUserB(viaHandle), "ok:" + ToHex(KeyField("master_key.txt", "d")));
      EXPECT_EQ(UnwrapForUserB(viaHandle), UnwrapForUserB(once));
      ASSERT_TRUE(viaHandle && once);
      EXPECT_NE(*viaHandle, *once);
    } else {
      EXPECT_EQ(Outcome(viaHandle), Outcome(once));
      EXPECT_FALSE(once.has_value());
    }
  }
}

// Every way the stored values can be wrong: Unlock fails with Decrypt's and Authorise's error,
// or, where they get as far as the master key, the handle fails or succeeds as they do.
TEST(UnlockedMaster, BadStoredValuesGiveDecryptsOutcome) {
  const Stored& good = Fixture();
  const Bytes userB = KeyField("user_b_key.txt", "n");
  const Bytes ciphertext = Ciphertexts().front().first;
  struct Case {
    const char* name;
    std::function<void(Stored&)> spoil;
  };
  const std::vector<Case> cases = {
      {"wrong password", [](Stored& s) { s.password.back() ^= 1; }},
      {"empty password", [](Stored& s) { s.password.clear(); }},
      {"wrong salt", [](Stored& s) { s.salt[0] ^= 1; }},
      {"sealed key too short", [](Stored& s) { s.sealed.resize(15); }},
      {"bare vector", [](Stored& s) { s.sealed.resize(16); }},
      {"sealed key too large", [](Stored& s) { s.sealed.resize(16 + 449, 7); }},
      {"sealed key bit flipped", [](Stored& s) { s.sealed[100] ^= 4; }},
      {"public key too large", [](Stored& s) { s.publicKey.insert(s.publicKey.begin(), 0); }},
      {"public key empty", [](Stored& s) { s.publicKey.clear(); }},
      {"wrapped key bit flipped", [](Stored& s) { s.wrapped[5] ^= 1; }},
      {"wrapped key empty", [](Stored& s) { s.wrapped.clear(); }},
      {"master public too large", [&](Stored& s) { s.masterPublic = Bytes(449, 1); }},
      // The unwrap succeeds and the master exponent does not belong to the modulus.
      {"master public of another key", [&](Stored& s) { s.masterPublic = userB; }},
      {"master public even", [](Stored& s) { s.masterPublic.back() ^= 1; }},
      {"master public empty", [](Stored& s) { s.masterPublic.clear(); }},
      {"master public short", [](Stored& s) { s.masterPublic.resize(40); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stored s = good;
    c.spoil(s);
    const auto once = DecryptOnce(s, ciphertext);
    const auto authorised = Authorise(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                      s.masterPublic, userB);
    auto handle = Unlock(s);
    if (!handle) {
      EXPECT_EQ("error:" + handle.error().message, Outcome(once));
      EXPECT_EQ("error:" + handle.error().message, Outcome(authorised));
      continue;
    }
    EXPECT_FALSE(handle->UsesCrt());
    EXPECT_EQ(Outcome(handle->Decrypt(ciphertext)), Outcome(once));
    EXPECT_EQ(UnwrapForUserB(handle->Authorise(userB)), UnwrapForUserB(authorised));
  }
}

TEST(UnlockedMaster, ManyCallsFromSeveralThreads) {
  auto handle = Unlock(Fixture());
  ASSERT_TRUE(handle.has_value());
  const UnlockedMaster& shared = *handle;
  const Bytes userB = KeyField("user_b_key.txt", "n");
  const std::string masterD = "ok:" + ToHex(KeyField("master_key.txt", "d"));
  const auto& ciphertexts = Ciphertexts();  // read before the threads start
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& [ciphertext, plaintext] : ciphertexts) {
          if (Outcome(shared.Decrypt(ciphertext)) != "ok:" + plaintext) ++failures[t];
        }
        if (round % 3 == t % 3 && UnwrapForUserB(shared.Authorise(userB)) != masterD) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(UnlockedMaster, MovesCarryTheKeyAndLeaveNothing) {
  auto first = Unlock(Fixture());
  ASSERT_TRUE(first.has_value());
  const auto& [ciphertext, plaintext] = Ciphertexts().front();

  UnlockedMaster moved(std::move(*first));
  EXPECT_EQ(Outcome(moved.Decrypt(ciphertext)), "ok:" + plaintext);
  const std::string none = "error:" + std::string(kNoUnlockedKey);
  EXPECT_EQ(Outcome(first->Decrypt(ciphertext)), none);
  EXPECT_EQ(Outcome(first->Authorise(KeyField("user_b_key.txt", "n"))), none);
  EXPECT_FALSE(first->UsesCrt());

  // Assigning over a live handle releases its key and takes the other's.
  auto second = Unlock(Fixture());
  ASSERT_TRUE(second.has_value());
  *second = std::move(moved);
  EXPECT_EQ(Outcome(second->Decrypt(ciphertext)), "ok:" + plaintext);
  EXPECT_EQ(Outcome(moved.Decrypt(ciphertext)), none);
  // A moved-from handle can be given a key again.
  moved = std::move(*second);
  EXPECT_EQ(Outcome(moved.Decrypt(ciphertext)), "ok:" + plaintext);
}

// ---------------------------------------------------------------------------------------------
// Prime recovery

RsaPrivateKey FixtureKey(std::string_view file, std::string_view dField) {
  auto key = DecodePrivate(KeyField(file, dField), KeyField(file, "n"));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// Whether the key's CRT values fit its primes and N: decrypting through them gives back what
// was encrypted.
void ExpectKeyDecrypts(const RsaPrivateKey& key) {
  auto pub = PublicPart(key);
  ASSERT_TRUE(pub.has_value());
  const Bytes message = {'c', 'r', 't', 0, 1};
  auto ciphertext = encryptData(*pub, message);
  ASSERT_TRUE(ciphertext.has_value());
  auto prepared = preparePrivate(key);
  ASSERT_TRUE(prepared.has_value());
  auto plain = decryptData(key, prepared->get(), *ciphertext);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), message);
}

TEST(RecoverPrimes, FindsThePrimesOfGeneratedKeys) {
  // 1000 bits: primes whose length is not a multiple of 64 bits.
  for (int bits : {512, 1000, 1024, 2048}) {
    SCOPED_TRACE(bits);
    auto generated = GenerateKeys(bits);
    ASSERT_TRUE(generated.has_value());
    auto key = DecodePrivate(BnBytes(generated->D.get()), BnBytes(generated->N.get()));
    ASSERT_TRUE(key.has_value());
    auto found = recoverPrimes(*key);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(*found);
    // The same two primes, larger first, and the CRT values the generator computed for them.
    const bool sameOrder = BN_cmp(generated->P.get(), generated->Q.get()) > 0;
    const RsaPrivateKey& g = *generated;
    EXPECT_EQ(BnBytes(key->P.get()), BnBytes(sameOrder ? g.P.get() : g.Q.get()));
    EXPECT_EQ(BnBytes(key->Q.get()), BnBytes(sameOrder ? g.Q.get() : g.P.get()));
    EXPECT_EQ(BnBytes(key->DP.get()), BnBytes(sameOrder ? g.DP.get() : g.DQ.get()));
    EXPECT_EQ(BnBytes(key->DQ.get()), BnBytes(sameOrder ? g.DQ.get() : g.DP.get()));
    EXPECT_EQ(BN_cmp(key->P.get(), key->Q.get()), 1);
    ExpectKeyDecrypts(*key);
  }
}

// Keys made by an independent implementation, with D modulo lcm(p-1, q-1) and modulo
// (p-1)(q-1).
TEST(RecoverPrimes, FindsThePrimesOfFixtureKeys) {
  for (const char* file : {"master_key.txt", "user_key.txt", "user_b_key.txt"}) {
    for (const char* dField : {"d", "d_phi"}) {
      SCOPED_TRACE(std::string(file) + " " + dField);
      RsaPrivateKey key = FixtureKey(file, dField);
      auto found = recoverPrimes(key);
      ASSERT_TRUE(found.has_value());
      ASSERT_TRUE(*found);
      // The fixture's primes, larger first, and the CRT values libcrypto computes from them.
      Bn p, q;
      for (auto [field, slot] : {std::pair{"p", &p}, std::pair{"q", &q}}) {
        const Bytes bytes = KeyField(file, field);
        slot->reset(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
      }
      if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
      EXPECT_EQ(BnBytes(key.P.get()), BnBytes(p.get()));
      EXPECT_EQ(BnBytes(key.Q.get()), BnBytes(q.get()));
      OsslPtr<BN_CTX> ctx(BN_CTX_new());
      Bn pMinus1(BN_dup(p.get())), qMinus1(BN_dup(q.get())), dp(BN_new()), dq(BN_new());
      BN_sub_word(pMinus1.get(), 1);
      BN_sub_word(qMinus1.get(), 1);
      BN_mod(dp.get(), key.D.get(), pMinus1.get(), ctx.get());
      BN_mod(dq.get(), key.D.get(), qMinus1.get(), ctx.get());
      Bn qInv(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
      EXPECT_EQ(BnBytes(key.DP.get()), BnBytes(dp.get()));
      EXPECT_EQ(BnBytes(key.DQ.get()), BnBytes(dq.get()));
      EXPECT_EQ(BnBytes(key.QInv.get()), BnBytes(qInv.get()));
      ExpectKeyDecrypts(key);
    }
  }
}

// Three primes, the middle one about half N: D inverts E modulo lcm of all three, so plain
// decryption works, but no two-prime split passes the checks.
// N has exactly `bits` bits.
RsaPrivateKey ThreePrimeKey(int bits = 1536) {
  OsslPtr<BN_CTX> ctx(BN_CTX_new());
  Bn primes[3] = {Bn(BN_new()), Bn(BN_new()), Bn(BN_new())};
  Bn n(BN_new()), lambda(BN_new()), e(BN_new()), pm1(BN_new()), g(BN_new()), tmp(BN_new());
  const int sizes[3] = {bits / 2, bits / 4, bits / 4};
  BN_set_word(e.get(), kPublicExponent);
  BN_one(n.get());
  while (BN_num_bits(n.get()) != bits) {
  BN_one(n.get());
  BN_one(lambda.get());
  for (int i = 0; i < 3; ++i) {
    for (;;) {
      BN_generate_prime_ex2(primes[i].get(), sizes[i], 0, nullptr, nullptr, nullptr, ctx.get());
      BN_sub(pm1.get(), primes[i].get(), BN_value_one());
      BN_gcd(g.get(), pm1.get(), e.get(), ctx.get());
      if (BN_is_one(g.get())) break;
    }
    BN_mul(n.get(), n.get(), primes[i].get(), ctx.get());
    // lambda = lcm(lambda, p - 1)
    BN_gcd(g.get(), lambda.get(), pm1.get(), ctx.get());
    BN_mul(tmp.get(), lambda.get(), pm1.get(), ctx.get());
    BN_div(lambda.get(), nullptr, tmp.get(), g.get(), ctx.get());
  }
  }
  RsaPrivateKey key;
  key.N = std::move(n);
  key.D.reset(BN_mod_inverse(nullptr, e.get(), lambda.get(), ctx.get()));
  return key;
}

// A prime modulus with D = E^-1 mod N - 1: D decrypts, but every base fails to split N, so
// the search runs all its attempts (the forged key whose cost the cap bounds).
RsaPrivateKey PrimeModulusKey(int bits) {
  OsslPtr<BN_CTX> ctx(BN_CTX_new());
  RsaPrivateKey key;
  key.N.reset(BN_new());
  Bn nMinus1(BN_new()), e(BN_new());
  BN_set_word(e.get(), kPublicExponent);
  do {
    BN_generate_prime_ex2(key.N.get(), bits, 0, nullptr, nullptr, nullptr, ctx.get());
    BN_sub(nMinus1.get(), key.N.get(), BN_value_one());
    key.D.reset(BN_mod_inverse(nullptr, e.get(), nMinus1.get(), ctx.get()));
  } while (!key.D);
  return key;
}

TEST(RecoverPrimes, RefusesExponentsThatDoNotBelong) {
  const RsaPrivateKey master = FixtureKey("master_key.txt", "d");
  const Bytes n = BnBytes(master.N.get());
  const Bytes d = BnBytes(master.D.get());
  const int bits = BN_num_bits(master.N.get());
  OsslPtr<BN_CTX> ctx(BN_CTX_new());
  // D * E - 1 divisible by 2^64: D = E^-1 mod 2^64, plus a multiple of 2^64 that makes it as
  // large as a genuine exponent.
  Bn twoTo64(BN_new()), e(BN_new()), manyTwos(BN_new());
  BN_set_bit(twoTo64.get(), 64);
  BN_set_word(e.get(), kPublicExponent);
  manyTwos.reset(BN_mod_inverse(nullptr, e.get(), twoTo64.get(), ctx.get()));
  BN_set_bit(manyTwos.get(), bits - 8);
  Bn belowBound(BN_new());
  BN_set_bit(belowBound.get(), bits / 2);
  BN_sub_word(belowBound.get(), 1);  // 2^(bits/2) - 1, odd
  Bytes dEven = d;
  dEven.back() ^= 1;
  const RsaPrivateKey primeModulus = PrimeModulusKey(1024);
  Bytes dPlusTwo = d;
  dPlusTwo.back() += 2;  // no carry: the fixture's last byte is below 0xfe
  Bytes dFlipped = d;
  dFlipped[100] ^= 0x20;
  Bytes nEven = n;
  nEven.back() &= 0xfe;
  Bytes nOther = n;
  nOther[50] ^= 1;
  // Exponents longer than N, read at the fixed width of the longest any key carries.
  Bytes dLonger = n;
  dLonger.push_back(1);
  const Bytes dLongest(kMaxKeyBytes, 0xff);
  struct Case {
    const char* name;
    Bytes d, n;
  };
  const std::vector<Case> cases = {
      {"D + 2", dPlusTwo, n},
      {"a bit of D flipped", dFlipped, n},
      {"D of another key", KeyField("user_b_key.txt", "d"), n},
      {"D = 1", {1}, n},
      {"D = 0", {}, n},
      {"N even", d, nEven},
      {"N changed", d, nOther},
      {"N tiny", {3}, {15}},
      {"N = 0", d, {}},
      {"D = N", n, n},
      {"D a byte longer than N", dLonger, n},
      {"D of the longest width, all ones", dLongest, n},
      {"D = 2^(bits/2) - 1", BnBytes(belowBound.get()), n},
      {"D even", dEven, n},
      {"D * E - 1 divisible by 2^64", BnBytes(manyTwos.get()), n},
      {"N prime, D = E^-1 mod N - 1", BnBytes(primeModulus.D.get()),
       BnBytes(primeModulus.N.get())},
  };
  ASSERT_LT(d.back(), 0xfe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = DecodePrivate(c.d, c.n);
    ASSERT_TRUE(key.has_value());
    auto found = recoverPrimes(*key);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_FALSE(*found);
    EXPECT_FALSE(key->P || key->Q || key->DP || key->DQ || key->QInv) << "key changed";
  }
  RsaPrivateKey threePrimes = ThreePrimeKey();
  auto found = recoverPrimes(threePrimes);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  ExpectKeyDecrypts(threePrimes);
}

// A master key (of a master key's size, the only one checked against) whose primes cannot be
// recovered but whose D decrypts: the handle falls back to D and still decrypts, as Decrypt
// does.
TEST(UnlockedMaster, FallsBackWhenThePrimesCannotBeRecovered) {
  std::vector<std::pair<const char*, RsaPrivateKey>> masters;
  masters.emplace_back("three primes", ThreePrimeKey(kMasterKeyBits));
  masters.emplace_back("a prime modulus", PrimeModulusKey(kMasterKeyBits));
  for (const auto& [name, master] : masters) {
    SCOPED_TRACE(name);
    auto userA = DecodePublic(Fixture().publicKey);
    auto masterPublic = PublicPart(master);
    ASSERT_TRUE(userA && masterPublic);
    auto wrapped = EncryptCCPrivateKey(*userA, master);
    ASSERT_TRUE(wrapped.has_value());
    Stored s = Fixture();
    s.wrapped = *wrapped;
    s.masterPublic = EncodePublic(*masterPublic);
    const Bytes message = {'f', 'a', 'l', 'l', 'b', 'a', 'c', 'k'};
    auto ciphertext = encryptData(*masterPublic, message);
    ASSERT_TRUE(ciphertext.has_value());

    auto handle = Unlock(s);
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(handle->UsesCrt());
    EXPECT_EQ(Outcome(handle->Decrypt(*ciphertext)), "ok:" + ToHex(message));
    EXPECT_EQ(Outcome(DecryptOnce(s, *ciphertext)), "ok:" + ToHex(message));
    Bytes flipped = *ciphertext;
    flipped[10] ^= 1;
    EXPECT_EQ(Outcome(handle->Decrypt(flipped)), Outcome(DecryptOnce(s, flipped)));
  }
}

// ---------------------------------------------------------------------------------------------
// Rewrap, Rotate and the limits on a handle's life

using namespace std::chrono_literals;

Result<UnlockedMaster> UnlockLimited(const UnlockedMaster::Limits& limits) {
  const Stored& s = Fixture();
  return UnlockedMaster::Unlock(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                s.masterPublic, limits);
}

// An error as "<reason>: <message>", or "ok".
template <class T>
std::string Failure(const Result<T>& r) {
  if (r) return "ok";
  return std::string(reasonName(r.error().reason)) + ": " + r.error().message;
}

std::string Expired(std::string_view why) { return "handle_expired: " + std::string(why); }

// A second master key, made once by a rotation: the target of a rewrap (its mPub, or its
// handle), whose handle reads the result.
const UnlockedMaster::RotateResult& NewMaster() {
  static const auto made = [] {
    auto handle = Unlock(Fixture());
    if (!handle) throw std::runtime_error(handle.error().message);
    auto rotated = handle->Rotate(Fixture().publicKey);
    if (!rotated) throw std::runtime_error(rotated.error().message);
    return std::move(*rotated);
  }();
  return made;
}

std::string OpenAsNewMaster(const Result<Bytes>& ciphertext) {
  if (!ciphertext) return Failure(ciphertext);
  auto plain = NewMaster().handle.Decrypt(*ciphertext);
  return plain ? "ok:" + ToHex(*plain) : Failure(plain);
}

TEST(UnlockedMasterRewrap, GivesTheSameDataUnderTheNewKey) {
  auto handle = Unlock(Fixture());
  ASSERT_TRUE(handle.has_value());
  const Bytes& newPublic = NewMaster().setup.masterPublic;
  for (const auto& [ciphertext, plaintext] : Ciphertexts()) {
    SCOPED_TRACE(plaintext);
    // To the key named by its mPub, and to the key of its handle: the same data, each time a
    // new encryption under the new key (which the old one does not open).
    for (const auto& rewrapped :
         {handle->Rewrap(newPublic, ciphertext), handle->Rewrap(NewMaster().handle, ciphertext)}) {
      ASSERT_TRUE(rewrapped.has_value()) << rewrapped.error().message;
      EXPECT_EQ(rewrapped->size(), newPublic.size());
      EXPECT_EQ(OpenAsNewMaster(rewrapped), "ok:" + plaintext);
      EXPECT_EQ(Failure(handle->Decrypt(*rewrapped)), "bad_ciphertext: decryption error");
    }
    // The old ciphertext still opens under the old key: a rewrap changes nothing in place.
    EXPECT_EQ(Outcome(handle->Decrypt(ciphertext)), "ok:" + plaintext);
  }
}

// The target handle vouches for its key and spends nothing; either handle gone or expired is
// refused before anything is decrypted.
TEST(UnlockedMasterRewrap, ToAHandleSpendsNoneOfItsUsesAndRefusesAGoneOne) {
  const auto& [ciphertext, plaintext] = Ciphertexts().front();
  auto from = UnlockLimited({.maxUses = 3});
  auto target = UnlockLimited({.maxUses = 1});
  ASSERT_TRUE(from && target);
  auto moved = from->Rewrap(*target, ciphertext);
  EXPECT_EQ(from->CurrentStatus().usesLeft, 2u);
  EXPECT_EQ(target->CurrentStatus().usesLeft, 1u);
  // Its own key as the target: a new ciphertext of the same data.
  auto again = from->Rewrap(*from, ciphertext);
  ASSERT_TRUE(moved && again);
  EXPECT_NE(*again, ciphertext);
  EXPECT_EQ(Outcome(target->Decrypt(*moved)), "ok:" + plaintext);  // the target's one use
  EXPECT_TRUE(target->CurrentStatus().expired);
  EXPECT_EQ(Failure(from->Rewrap(*target, ciphertext)), "handle_expired: target: " +
                                                            std::string(kExpiredUses));
  UnlockedMaster gone(std::move(*target));
  EXPECT_EQ(Failure(from->Rewrap(*target, ciphertext)),
            "invalid_argument: target: " + std::string(kNoUnlockedKey));
  EXPECT_EQ(from->CurrentStatus().usesLeft, 1u);  // only the two rewraps that ran
  UnlockedMaster fromGone(std::move(*from));
  EXPECT_EQ(Failure(from->Rewrap(gone, ciphertext)),
            "invalid_argument: " + std::string(kNoUnlockedKey));
}

TEST(UnlockedMasterRewrap, RefusesWithDecryptsErrorsAndAnyTargetButAnMPubBeforeAnyUse) {
  const Bytes good = Ciphertexts().front().first;
  const Bytes& newPublic = NewMaster().setup.masterPublic;
  Bytes flipped = good;
  flipped[17] ^= 0x01;
  Bytes evenKey = newPublic;
  evenKey.back() &= 0xfe;
  Bytes shortTop = newPublic;
  shortTop.front() = 0x7f;  // 3071 bits
  struct Case {
    const char* name;
    Bytes masterPublic, ciphertext;
    std::string expected;
    bool spendsAUse;
  };
  const std::vector<Case> cases = {
      {"a bit of the ciphertext flipped", newPublic, flipped, "bad_ciphertext: decryption error",
       true},
      {"empty ciphertext", newPublic, {}, "bad_ciphertext: decryption error", true},
      {"a ciphertext under the new key", newPublic, *encryptData(*DecodePublic(newPublic), Bytes{1}),
       "bad_ciphertext: decryption error", true},
      // Each refused before anything is decrypted: no use spent, whatever the ciphertext.
      {"a uPub as the new key", KeyField("user_b_key.txt", "n"), good,
       "invalid_input: mPub is 448 bytes, the size of a uPub", false},
      {"new key too large", Bytes(449, 0x80), good,
       "invalid_input: mPub is 449 bytes; an mPub is 384 bytes", false},
      {"new key short", Bytes(newPublic.begin(), newPublic.begin() + 64), flipped,
       "invalid_input: mPub is 64 bytes; an mPub is 384 bytes", false},
      {"new key empty", {}, good, "invalid_input: mPub is 0 bytes; an mPub is 384 bytes", false},
      {"new key tiny", {5}, good, "invalid_input: mPub is 1 bytes; an mPub is 384 bytes", false},
      {"new key even", evenKey, good, "invalid_input: mPub is not a 3072-bit odd modulus", false},
      {"new key of 3071 bits", shortTop, good,
       "invalid_input: mPub is not a 3072-bit odd modulus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = UnlockLimited({.maxUses = 5});
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(Failure(handle->Rewrap(c.masterPublic, c.ciphertext)), c.expected);
    EXPECT_EQ(handle->CurrentStatus().usesLeft, c.spendsAUse ? 4u : 5u);
  }
  UnlockedMaster moved = std::move(*UnlockLimited({}));
  UnlockedMaster into(std::move(moved));
  EXPECT_EQ(Failure(moved.Rewrap(newPublic, good)),
            "invalid_argument: " + std::string(kNoUnlockedKey));
}

// A new user's key that cannot hold the master key is refused before the use is counted.
TEST(UnlockedMasterAuthorise, RefusesAKeyThatCannotHoldItBeforeAnyUse) {
  Bytes even = KeyField("user_b_key.txt", "n");
  even.back() &= 0xfe;
  const Bytes userB = KeyField("user_b_key.txt", "n");
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(userB.begin(), userB.begin() + 64), "invalid_input: " + std::string(kMessageTooLong)},
      {{}, "invalid_input: " + std::string(kMessageTooLong)},
      {Bytes(userB.begin(), userB.begin() + 384 + kOaepOverhead - 1),
       "invalid_input: " + std::string(kMessageTooLong)},
      {even, "invalid_input: " + std::string(kEvenModulus)},
      {Bytes(449, 0x80), "invalid_input: Public key too large: 449"},
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(expected + " " + std::to_string(key.size()));
    auto handle = UnlockLimited({.maxUses = 2});
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(Failure(handle->Authorise(key)), expected);
    EXPECT_EQ(handle->CurrentStatus().usesLeft, 2u);
  }
}

// One rotation (a key generation): the new handle works at once, the caller's credentials open
// the new master key, the old handle goes on, and the limits carry over counted afresh.
TEST(UnlockedMasterRotate, MakesAWorkingMasterAndHandleAndKeepsTheOld) {
  const Stored& a = Fixture();
  auto old = UnlockLimited({.maxUses = 10, .idle = 3600s});
  ASSERT_TRUE(old.has_value());
  const auto& [oldCiphertext, oldPlain] = Ciphertexts().front();
  ASSERT_EQ(Outcome(old->Decrypt(oldCiphertext)), "ok:" + oldPlain);

  auto rotated = old->Rotate(a.publicKey);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message;
  const Bytes& newPublic = rotated->setup.masterPublic;
  EXPECT_EQ(newPublic.size(), 384u);
  EXPECT_NE(newPublic, a.masterPublic);
  UnlockedMaster& fresh = rotated->handle;
  EXPECT_TRUE(fresh.UsesCrt());
  // Limits: the old handle's, counted from the rotation; the old one spent nothing on it.
  EXPECT_EQ(fresh.CurrentStatus().usesLeft, 10u);
  EXPECT_GE(fresh.CurrentStatus().idleLeft.value_or(0s), 3595s);
  EXPECT_FALSE(fresh.CurrentStatus().ageLeft.has_value());
  EXPECT_EQ(old->CurrentStatus().usesLeft, 9u);

  // An item moved over by Rewrap opens with the new handle and with the caller's credentials
  // on the new master (a fresh unlock), and no longer under the old key.
  auto moved = old->Rewrap(newPublic, oldCiphertext);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(Outcome(fresh.Decrypt(*moved)), "ok:" + oldPlain);
  Stored after = a;
  after.wrapped = rotated->setup.wrappedMaster;
  after.masterPublic = newPublic;
  EXPECT_EQ(Outcome(DecryptOnce(after, *moved)), "ok:" + oldPlain);
  EXPECT_EQ(Failure(old->Decrypt(*moved)), "bad_ciphertext: decryption error");
  // The new handle authorises user B for the new master, as an unlocked one would.
  auto forB = fresh.Authorise(KeyField("user_b_key.txt", "n"));
  ASSERT_TRUE(forB.has_value());
  auto userB = DecodePrivate(KeyField("user_b_key.txt", "d"), KeyField("user_b_key.txt", "n"));
  ASSERT_TRUE(userB.has_value());
  auto d = decryptData(*userB, *forB);
  ASSERT_TRUE(d.has_value());
  auto newMaster = DecodePrivate(*d, newPublic);
  ASSERT_TRUE(newMaster.has_value());
  EXPECT_EQ(Outcome(decryptData(*newMaster, *moved)), "ok:" + oldPlain);
  // The old handle still decrypts the old ciphertexts.
  EXPECT_EQ(Outcome(old->Decrypt(oldCiphertext)), "ok:" + oldPlain);
}

TEST(UnlockedMasterRotate, RefusesBeforeMakingAKey) {
  const Stored& a = Fixture();
  auto handle = UnlockLimited({.maxUses = 1});
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(Failure(handle->Rotate(Bytes(449, 1))), "invalid_input: Public key too large: 449");
  Bytes even = a.publicKey;
  even.back() &= 0xfe;
  EXPECT_EQ(Failure(handle->Rotate(even)), "invalid_input: " + std::string(kEvenModulus));
  EXPECT_EQ(Failure(handle->Rotate(a.publicKey, {.idle = -1s})),
            "invalid_input: time limit out of range: -1 seconds (0 to 4294967295)");
  ASSERT_TRUE(handle->Decrypt(Ciphertexts().front().first).has_value());  // the one use
  EXPECT_EQ(Failure(handle->Rotate(a.publicKey)), Expired(kExpiredUses));
  UnlockedMaster moved(std::move(*handle));
  EXPECT_EQ(Failure(handle->Rotate(a.publicKey)),
            "invalid_argument: " + std::string(kNoUnlockedKey));
}

TEST(UnlockedMasterLimits, UsesOfEveryKindAreCountedThenTheKeyIsWiped) {
  const Bytes userB = KeyField("user_b_key.txt", "n");
  const auto& [ciphertext, plaintext] = Ciphertexts().front();
  Bytes bad = ciphertext;
  bad[3] ^= 1;
  using Call = std::function<std::string(const UnlockedMaster&)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"decrypt", [&](const UnlockedMaster& h) { return Failure(h.Decrypt(ciphertext)); }},
      {"failed decrypt",
       [&](const UnlockedMaster& h) {
         auto r = h.Decrypt(bad);
         return r ? std::string("accepted") : Failure(r) == "bad_ciphertext: decryption error"
                                                  ? std::string("ok")
                                                  : Failure(r);
       }},
      {"authorise", [&](const UnlockedMaster& h) { return Failure(h.Authorise(userB)); }},
      {"rewrap", [&](const UnlockedMaster& h) {
         return Failure(h.Rewrap(Fixture().masterPublic, ciphertext));
       }},
  };
  for (std::uint64_t uses : {1u, 3u}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + " x" + std::to_string(uses));
      auto handle = UnlockLimited({.maxUses = uses});
      ASSERT_TRUE(handle.has_value());
      for (std::uint64_t i = 0; i < uses; ++i) {
        EXPECT_FALSE(handle->CurrentStatus().expired);
        EXPECT_EQ(handle->CurrentStatus().usesLeft, uses - i);
        EXPECT_EQ(call(*handle), "ok");
      }
      // Wiped as the last use ended, with no further call.
      const auto status = handle->CurrentStatus();
      EXPECT_TRUE(status.expired);
      EXPECT_EQ(status.usesLeft, 0u);
      EXPECT_FALSE(handle->UsesCrt());
      for (const auto& [other, next] : calls) EXPECT_EQ(next(*handle), Expired(kExpiredUses));
    }
  }
}

TEST(UnlockedMasterLimits, WithoutLimitsNothingIsCountedOrWiped) {
  auto handle = Unlock(Fixture());
  ASSERT_TRUE(handle.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handle->Decrypt(Ciphertexts().front().first));
  AdvanceLimitClockForTesting(100000h);
  const auto status = handle->CurrentStatus();
  EXPECT_FALSE(status.expired);
  EXPECT_FALSE(status.usesLeft || status.idleLeft || status.ageLeft);
  EXPECT_TRUE(handle->Decrypt(Ciphertexts().front().first).has_value());
  UnlockedMaster moved(std::move(*handle));
  EXPECT_TRUE(handle->CurrentStatus().expired);
}

TEST(UnlockedMasterLimits, RefusesTimeLimitsOutOfRangeBeforeUnlocking) {
  for (const auto& limits : {UnlockedMaster::Limits{.idle = -5s},
                             UnlockedMaster::Limits{.maxAge = 4294967296s}}) {
    Stored wrong = Fixture();
    wrong.password.back() ^= 1;  // the limits are read first: no unlock error
    auto handle = UnlockedMaster::Unlock(wrong.password, wrong.salt, wrong.sealed,
                                         wrong.publicKey, wrong.wrapped, wrong.masterPublic,
                                         limits);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().reason, Reason::kInvalidInput);
    EXPECT_EQ(handle.error().message.rfind("time limit out of range: ", 0), 0u);
  }
}

// The clock moved by the test hook: each use resets the idle time, the age limit ends the
// handle whatever its uses, and the key is wiped when the time passes, before any call.
TEST(UnlockedMasterLimits, IdleAndAgeLimitsFollowTheClock) {
  const auto& [ciphertext, plaintext] = Ciphertexts().front();
  {
    auto handle = UnlockLimited({.idle = 60s});
    ASSERT_TRUE(handle.has_value());
    AdvanceLimitClockForTesting(50s);
    EXPECT_LE(handle->CurrentStatus().idleLeft.value_or(0s), 10s);
    EXPECT_GE(handle->CurrentStatus().idleLeft.value_or(0s), 5s);
    ASSERT_EQ(Outcome(handle->Decrypt(ciphertext)), "ok:" + plaintext);
    EXPECT_GE(handle->CurrentStatus().idleLeft.value_or(0s), 55s);
    AdvanceLimitClockForTesting(55s);
    EXPECT_FALSE(handle->CurrentStatus().expired);
    AdvanceLimitClockForTesting(5s);
    const auto status = handle->CurrentStatus();
    EXPECT_TRUE(status.expired);
    EXPECT_EQ(status.idleLeft, 0s);
    EXPECT_FALSE(handle->UsesCrt());
    EXPECT_EQ(Failure(handle->Decrypt(ciphertext)), Expired(kExpiredIdle));
  }
  {
    auto handle = UnlockLimited({.maxUses = 100, .idle = 60s, .maxAge = 100s});
    ASSERT_TRUE(handle.has_value());
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(Outcome(handle->Decrypt(ciphertext)), "ok:" + plaintext);
      const auto status = handle->CurrentStatus();
      // The real clock runs on beside the test's: a second or two may have gone.
      ASSERT_TRUE(status.ageLeft.has_value());
      EXPECT_LE(*status.ageLeft, 100s - i * 40s);
      EXPECT_GE(*status.ageLeft, 100s - i * 40s - 5s);
      EXPECT_EQ(status.usesLeft, 99u - static_cast<unsigned>(i));
      AdvanceLimitClockForTesting(40s);
    }
    EXPECT_TRUE(handle->CurrentStatus().expired);
    EXPECT_EQ(Failure(handle->Authorise(KeyField("user_b_key.txt", "n"))), Expired(kExpiredAge));
  }
}

// The expiry thread, on the real clock: nothing but a status query touches the handle.
TEST(UnlockedMasterLimits, TheExpiryThreadWipesAnIdleKeyWithoutACall) {
  auto handle = UnlockLimited({.idle = 2s});
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->CurrentStatus().expired);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(handle->CurrentStatus().expired);
  EXPECT_EQ(Failure(handle->Decrypt(Ciphertexts().front().first)), Expired(kExpiredIdle));
}

// Threads racing for the last uses and for the age limit passing under them: exactly the uses
// allowed succeed, every other call is refused as expired, and nothing breaks (ThreadSanitizer
// builds check the locking).
TEST(UnlockedMasterLimits, SeveralThreadsShareTheUsesAndTheExpiry) {
  const auto& [ciphertext, plaintext] = Ciphertexts().front();
  constexpr int kThreads = 4;
  constexpr int kCalls = 12;
  constexpr std::uint64_t kUses = 30;
  auto handle = UnlockLimited({.maxUses = kUses, .idle = 3600s});
  ASSERT_TRUE(handle.has_value());
  std::atomic<int> succeeded{0}, expired{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const auto r = handle->Decrypt(ciphertext);
        if (r && ToHex(*r) == plaintext) {
          ++succeeded;
        } else if (Failure(r) == Expired(kExpiredUses)) {
          ++expired;
        } else {
          ++other;
        }
        // One thread moves the clock meanwhile, short of the idle limit.
        if (t == 0 && i % 4 == 0) AdvanceLimitClockForTesting(1s);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), static_cast<int>(kUses));
  EXPECT_EQ(expired.load(), kThreads * kCalls - static_cast<int>(kUses));
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(handle->CurrentStatus().expired);

  // The age limit passing while threads decrypt (their uses reset no age): each call
  // succeeds or is refused as expired, and every thread ends on the refusal.
  auto aging = UnlockLimited({.maxAge = 30s});
  ASSERT_TRUE(aging.has_value());
  std::atomic<int> bad{0};
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&] {
      for (;;) {
        const auto r = aging->Decrypt(ciphertext);
        if (r && ToHex(*r) == plaintext) continue;
        if (Failure(r) != Expired(kExpiredAge)) ++bad;
        return;
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  AdvanceLimitClockForTesting(100000s);
  for (auto& thread : users) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(aging->CurrentStatus().expired);
}

}  // namespace
}  // namespace kestrove
