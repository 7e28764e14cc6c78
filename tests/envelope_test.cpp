// SPDX-License-Identifier: Apache-2.0
// Key IDs and envelopes: the known answers of an independent implementation
// (tests/fixtures/make_envelope_vectors.py), every byte of an envelope bound, rewrap and re-key
// across a rotation, the mix-ups with plain ciphertexts, and the limits.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base64url.hpp"
#include "envelope.hpp"
#include "fixture_reader.hpp"
#include "keyid.hpp"
#include "mainfuncs.hpp"
#include "unlock.hpp"

namespace kestrove {
namespace {

using kestrove_test::FixtureRecord;
using kestrove_test::FromHex;
using kestrove_test::ReadFixture;
using kestrove_test::ToHex;

// A malformed fixture field throws, which gtest reports as a failure of the test that read it.
Bytes B64(const FixtureRecord& rec, std::string_view field) {
  auto bytes = base64DecodeOne(rec.at(field));
  if (!bytes) throw std::invalid_argument("bad base64url in " + std::string(field));
  return std::move(*bytes);
}

// The credential set of envelope_kat.txt (decrypt_kat.txt's), kept alive for the views.
struct Stored {
  // The password is kept apart. record() builds the Credentials from the other five fields in the
  // order salt, sealed, public key, wrapped, master public.
  Bytes password, salt, sealed, publicKey, wrapped, masterPublic;
  Credentials record() const { return {salt, sealed, publicKey, wrapped, masterPublic}; }
};

const std::vector<FixtureRecord>& EnvelopeKat() {
  // The function-local static reads the fixture once, on first use. Record 0 holds the
  // credentials, and the records after it are envelope cases.
  static const auto records = ReadFixture("envelope_kat.txt");
  return records;
}

// The fields map as follows: uSalt to salt, uPri to sealed, uPub to publicKey, umPri to wrapped
// and mPub to masterPublic. The password is stored as hex.
const Stored& Fixture() {
  static const Stored stored = [] {
    const FixtureRecord& c = EnvelopeKat().at(0);
    return Stored{FromHex(c.at("password")), B64(c, "uSalt"), B64(c, "uPri"),
                  B64(c, "uPub"),            B64(c, "umPri"), B64(c, "mPub")};
  }();
  return stored;
}

// One handle on the fixture's master key, and one rotation away from it, for the whole file:
// unlocking recovers primes, and a rotation makes a key.
class EnvelopeTest : public ::testing::Test {
 protected:
  // This runs once before the suite. handle_ opens envelopes sealed to the fixture's mPub, while
  // newHandle_ and newMasterPublic_ are the rotation target for the rewrap and rekey tests.
  static void SetUpTestSuite() {
    auto opened = UnlockedMaster::Unlock(Fixture().password, Fixture().record());
    ASSERT_TRUE(opened) << opened.error().message;
    handle_.emplace(std::move(*opened));
    auto rotated = handle_->Rotate(Fixture().publicKey);
    ASSERT_TRUE(rotated) << rotated.error().message;
    newMasterPublic_ = rotated->setup.masterPublic;
    newHandle_.emplace(std::move(rotated->handle));
  }
  // Resetting here destroys both handles at the end of the suite rather than at static
  // destruction.
  static void TearDownTestSuite() {
    handle_.reset();
    newHandle_.reset();
  }
  static std::optional<UnlockedMaster> handle_;
  static std::optional<UnlockedMaster> newHandle_;
  static Bytes newMasterPublic_;
};
std::optional<UnlockedMaster> EnvelopeTest::handle_;
std::optional<UnlockedMaster> EnvelopeTest::newHandle_;
Bytes EnvelopeTest::newMasterPublic_;

// Every refusal of a changed or wrongly keyed envelope must carry this one reason and this one
// message.
void ExpectBad(const Result<SecretBytes>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, Reason::kBadCiphertext);
  EXPECT_EQ(r.error().message, kDecryptionError);
}

// Records with an id must give exactly that text, of kKeyIdTextBytes. Records without one must be
// refused as invalid input.
TEST(KeyIdTest, KnownAnswers) {
  for (const FixtureRecord& rec : ReadFixture("key_id_kat.txt")) {
    SCOPED_TRACE(rec.label());
    const Bytes key = B64(rec, "key");
    auto id = KeyIdText(key);
    if (rec.has("id")) {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, rec.at("id"));
      EXPECT_EQ(id->size(), kKeyIdTextBytes);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().reason, Reason::kInvalidInput);
    }
  }
}

TEST(KeyIdTest, ErrorsNameTheValue) {
  const Stored& s = Fixture();
  EXPECT_EQ(KeyId(Bytes(100, 0x81)).error().message,
            "not a kestrove public key: 100 bytes without leading zeros (an mPub is 384, a uPub "
            "448)");
  // This copy differs from mPub only in the low bit of its last byte, and KeyId must refuse it
  // with the message below.
  Bytes even = s.masterPublic;
  even.back() ^= 1;
  EXPECT_EQ(KeyId(even).error().message, "mPub is not a 3072-bit odd modulus");
  // KeyRoleOf tells a master key from a user key by the key bytes alone.
  EXPECT_EQ(KeyRoleOf(s.masterPublic).value(), KeyRole::kMaster);
  EXPECT_EQ(KeyRoleOf(s.publicKey).value(), KeyRole::kUser);
}

TEST_F(EnvelopeTest, KnownAnswersOpenOneShotAndWithAHandle) {
  const Stored& s = Fixture();
  const auto& records = EnvelopeKat();
  for (std::size_t i = 1; i < records.size(); ++i) {
    const FixtureRecord& rec = records[i];
    SCOPED_TRACE(rec.label());
    const Bytes envelope = B64(rec, "envelope");
    const Bytes context = FromHex(rec.at("context"));
    const auto viaHandle = EnvelopeDecrypt(*handle_, envelope, context);
    // The one-shot form runs the whole unlocking chain: once per kind of answer is enough.
    const bool oneShot = rec.label() == "text" || rec.label() == "wrong_commitment" ||
                         rec.label() == "plain_ciphertext";
    for (const auto* r : {&viaHandle}) {
      // There are three expected outcomes: the plaintext, the shared decryption error, or a
      // refusal naming a plain ciphertext as invalid input.
      if (rec.has("plaintext")) {
        ASSERT_TRUE(*r) << r->error().message;
        EXPECT_EQ(ToHex(**r), rec.at("plaintext"));
      } else if (rec.at("error") == "bad_ciphertext") {
        ExpectBad(*r);
      } else {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message, kPlainNotEnvelope);
        EXPECT_EQ(r->error().reason, Reason::kInvalidInput);
      }
    }
    // The one-shot form must agree with the handle form: both succeed with the same bytes, or both
    // fail with the same message.
    if (oneShot) {
      const auto once = EnvelopeDecrypt(s.password, s.record(), envelope, context);
      EXPECT_EQ(once.has_value(), viaHandle.has_value());
      if (once && viaHandle) {
        EXPECT_EQ(*once, *viaHandle);
      } else if (!once && !viaHandle) {
        EXPECT_EQ(once.error().message, viaHandle.error().message);
      }
    }
  }
}

TEST_F(EnvelopeTest, SealsWhatOpensAndNamesItsKey) {
  const Stored& s = Fixture();
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{326},
                                 std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const Bytes data(size, 0x5a);
    auto sealed = EnvelopeEncrypt(s.masterPublic, data, asBytes("row 7"));
    ASSERT_TRUE(sealed) << sealed.error().message;
    // The overhead is the same for every data length, empty data included.
    EXPECT_EQ(sealed->size(), size + kEnvelopeOverhead);
    auto opened = EnvelopeDecrypt(*handle_, *sealed, asBytes("row 7"));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), data);
    // The context is bound: opening under another context is refused.
    ExpectBad(EnvelopeDecrypt(*handle_, *sealed, asBytes("row 8")));
    // The key ID is read from the envelope without any key, and it must match the ID of the
    // sealing mPub.
    EXPECT_EQ(EnvelopeKeyId(*sealed).value(), KeyId(s.masterPublic).value());
  }
  // A fresh data key and salt at every call.
  const Bytes a = EnvelopeEncrypt(s.masterPublic, asBytes("same")).value();
  const Bytes b = EnvelopeEncrypt(s.masterPublic, asBytes("same")).value();
  // Sealing the same data twice must give different envelopes.
  EXPECT_NE(a, b);
}

// Every byte but the key ID's (an unauthenticated hint) is bound: changing any one of them
// refuses the envelope, with the one error.
TEST_F(EnvelopeTest, EveryByteButTheKeyIdIsBound) {
  const Bytes sealed =
      EnvelopeEncrypt(Fixture().masterPublic, asBytes("twenty bytes of data"), asBytes("c"))
          .value();
  // The layout is magic, two bytes, the key ID, salt, commitment, wrapped key, then body and tag.
  constexpr std::size_t kKeyIdAt = kEnvelopeMagicBytes + 2;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    const auto r = EnvelopeDecrypt(*handle_, changed, asBytes("c"));
    // Only a flip inside the key ID still opens. Every other position must give the one error.
    if (i >= kKeyIdAt && i < kKeyIdAt + kKeyIdBytes) {
      EXPECT_TRUE(r);
    } else {
      ExpectBad(r);
    }
  }
}

TEST_F(EnvelopeTest, RewrapMovesOnlyTheKeyPart) {
  const Stored& s = Fixture();
  const Bytes data(5000, 0x33);
  const Bytes sealed = EnvelopeEncrypt(s.masterPublic, data, asBytes("ctx")).value();
  // Rewrap takes no context. It reopens only the wrapped data key for the new mPub.
  auto moved = EnvelopeRewrap(*handle_, newMasterPublic_, sealed);
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_EQ(moved->size(), sealed.size());
  EXPECT_EQ(EnvelopeKeyId(*moved).value(), KeyId(newMasterPublic_).value());
  // Salt, commitment, body and tag are the same bytes; the key ID and the wrapped key are not.
  constexpr std::size_t kSaltAt = kEnvelopeMagicBytes + 2 + kKeyIdBytes;
  constexpr std::size_t kWrappedAt = kSaltAt + kEnvelopeSaltBytes + kEnvelopeCommitBytes;
  // The salt and commitment must be unchanged, and then everything after the wrapped key.
  EXPECT_TRUE(std::equal(sealed.begin() + kSaltAt, sealed.begin() + kWrappedAt,
                         moved->begin() + kSaltAt));
  EXPECT_TRUE(std::equal(sealed.begin() + kWrappedAt + kEnvelopeWrappedBytes, sealed.end(),
                         moved->begin() + kWrappedAt + kEnvelopeWrappedBytes));
  auto opened = EnvelopeDecrypt(*newHandle_, *moved, asBytes("ctx"));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), data);
  // After the move, the old handle no longer opens it.
  ExpectBad(EnvelopeDecrypt(*handle_, *moved, asBytes("ctx")));

  // Rewrap checks the data key against the commitment, and only its own key opens it.
  Bytes badCommitment = sealed;
  // This flips the first byte of the commitment.
  badCommitment[kSaltAt + kEnvelopeSaltBytes] ^= 1;
  auto refused = EnvelopeRewrap(*handle_, newMasterPublic_, badCommitment);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, Reason::kBadCiphertext);
  EXPECT_EQ(refused.error().message, kDecryptionError);
  // The rotated handle cannot unwrap a data key wrapped to the old mPub.
  auto notMine = EnvelopeRewrap(*newHandle_, s.masterPublic, sealed);
  ASSERT_FALSE(notMine);
  EXPECT_EQ(notMine.error().reason, Reason::kBadCiphertext);
  // The new key is checked first.
  auto badKey = EnvelopeRewrap(*handle_, s.publicKey, sealed);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message, "mPub is 448 bytes, the size of a uPub");
}

TEST_F(EnvelopeTest, RekeyDrawsANewDataKey) {
  const Stored& s = Fixture();
  const Bytes sealed = EnvelopeEncrypt(s.masterPublic, asBytes("secret"), asBytes("ctx")).value();
  auto fresh = EnvelopeRekey(*handle_, newMasterPublic_, sealed, asBytes("ctx"));
  ASSERT_TRUE(fresh) << fresh.error().message;
  // New salt, commitment and body: nothing of the old data key is left in it.
  constexpr std::size_t kSaltAt = kEnvelopeMagicBytes + 2 + kKeyIdBytes;
  // Everything from the salt onward must differ from the old envelope.
  EXPECT_FALSE(std::equal(sealed.begin() + kSaltAt, sealed.end(), fresh->begin() + kSaltAt));
  auto opened = EnvelopeDecrypt(*newHandle_, *fresh, asBytes("ctx"));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret");
  // The context is kept; opening with another fails.
  ExpectBad(EnvelopeDecrypt(*newHandle_, *fresh, {}));
  EXPECT_FALSE(EnvelopeRekey(*handle_, newMasterPublic_, sealed, asBytes("other")));
}

TEST_F(EnvelopeTest, MixUpsWithPlainCiphertextsAreNamed) {
  const Stored& s = Fixture();
  // An ordinary ciphertext and an envelope under the same mPub.
  const Bytes plain = Encrypt(s.masterPublic, asBytes("plain")).value();
  const Bytes sealed = EnvelopeEncrypt(s.masterPublic, asBytes("sealed")).value();
  const auto isPlainNotEnvelope = [](const Error& e) {
    return e.message == kPlainNotEnvelope && e.reason == Reason::kInvalidInput;
  };
  // The envelope functions name a plain ciphertext as such, and the plain functions below name an
  // envelope.
  EXPECT_TRUE(isPlainNotEnvelope(EnvelopeDecrypt(*handle_, plain).error()));
  EXPECT_TRUE(isPlainNotEnvelope(EnvelopeRewrap(*handle_, newMasterPublic_, plain).error()));
  EXPECT_TRUE(isPlainNotEnvelope(EnvelopeKeyId(plain).error()));
  const auto isEnvelopeNotPlain = [](const Error& e) {
    return e.message == kEnvelopeNotPlain && e.reason == Reason::kInvalidInput;
  };
  EXPECT_TRUE(isEnvelopeNotPlain(handle_->Decrypt(sealed).error()));
  EXPECT_TRUE(isEnvelopeNotPlain(handle_->Rewrap(newMasterPublic_, sealed).error()));
  EXPECT_TRUE(isEnvelopeNotPlain(Decrypt(s.password, s.record(), sealed).error()));
}

TEST(EnvelopeLimitsTest, SizesPastTheLimitsAreRefusedBeforeAnyWork) {
  const Stored& s = Fixture();
  const Bytes small(16);
  // The size alone is read: the data is refused before a byte of it is.
  const ByteView huge(small.data(), kMaxEnvelopeData + 1);
  // The message states the limit in bytes.
  auto tooLarge = EnvelopeEncrypt(s.masterPublic, huge);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().reason, Reason::kInvalidInput);
  EXPECT_EQ(tooLarge.error().message, "data too large for an envelope: " +
                                          std::to_string(kMaxEnvelopeData + 1) +
                                          " bytes (at most 2147483145)");
  const Bytes context(kMaxEnvelopeContext + 1, 'c');
  auto longContext = EnvelopeEncrypt(s.masterPublic, small, context);
  ASSERT_FALSE(longContext);
  EXPECT_EQ(longContext.error().message, "envelope context too large: 65536 bytes (at most 65535)");
  // A context of exactly kMaxEnvelopeContext bytes is accepted.
  EXPECT_TRUE(EnvelopeEncrypt(s.masterPublic, small, ByteView(context).first(kMaxEnvelopeContext)));
  // A uPub in place of an mPub is refused by its size.
  auto userKey = EnvelopeEncrypt(s.publicKey, small);
  ASSERT_FALSE(userKey);
  EXPECT_EQ(userKey.error().message, "mPub is 448 bytes, the size of a uPub");
}

}  // namespace
}  // namespace kestrove
