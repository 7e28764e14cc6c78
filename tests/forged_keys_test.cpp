// SPDX-License-Identifier: Apache-2.0
// A store that lies. The seal is AES-CFB without a tag: whoever writes the store sets the low
// bits of the opened exponent by flipping bits of its last block, and shifts it by truncating
// the seal. Checked against a public key of his own choosing (N = 5, say), the answer would
// tell him bits of the user's exponent; checked against a genuine key, a changed exponent fails
// whatever it was changed to. So every answer below must be one and the same for every change
// of the seal, and genuine keys must answer as before. Also: an umPri that does not hold mPub's
// key is refused at unlock and authorise.
#include <gtest/gtest.h>

#include <set>
#include <string>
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

Bytes B64(std::string_view field) {
  auto bytes = base64DecodeOne(kestrove_test::DecryptCredentials().at(field));
  if (!bytes) throw std::invalid_argument("bad base64url in " + std::string(field));
  return std::move(*bytes);
}

// User A's credential set holding the master key (made by an independent implementation).
struct Stored {
  Bytes password, salt, sealed, publicKey, wrapped, masterPublic;
};
const Stored& Fixture() {
  static const Stored stored{FromHex(kestrove_test::DecryptCredentials().at("password")),
                             B64("uSalt"),  B64("uPri"),  B64("uPub"),
                             B64("umPri"), B64("mPub")};
  return stored;
}

// The seal as stored, each single-bit flip of its last block (the exponent's low bits), and
// truncations by 1 to 16 bytes (the exponent shifted right by whole bytes).
std::vector<Bytes> ChangedSeals() {
  const Bytes& sealed = Fixture().sealed;
  std::vector<Bytes> seals{sealed};
  for (std::size_t bit = 0; bit < 128; ++bit) {
    Bytes flipped = sealed;
    flipped[sealed.size() - 16 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    seals.push_back(std::move(flipped));
  }
  for (std::size_t cut = 1; cut <= 16; ++cut) {
    seals.emplace_back(sealed.begin(), sealed.end() - static_cast<std::ptrdiff_t>(cut));
  }
  return seals;
}

template <class T>
std::string Answer(const Result<T>& r) {
  if (r) return "ok";
  return std::string(reasonName(r.error().reason)) + ": " + r.error().message;
}

// Every operation that opens a seal, in its loose form (the command line's and the 0.2 C
// functions') and its record form, with stored values `s`; those that read an mPub only, for
// `masterOnly`.
std::vector<std::pair<std::string, std::string>> Answers(const Stored& s,
                                                         bool masterOnly = false) {
  const Bytes ciphertext = *Encrypt(Fixture().masterPublic, Bytes{'x'});
  const Bytes newUser = FromHex(kestrove_test::ReadFixture("user_b_key.txt").at(0).at("n"));
  const Credentials record{s.salt, s.sealed, s.publicKey, s.wrapped, s.masterPublic};
  const Bytes newPassword{'n', 'e', 'w'};
  std::vector<std::pair<std::string, std::string>> answers = {
      {"decrypt", Answer(Decrypt(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                 s.masterPublic, ciphertext))},
      {"authorise", Answer(Authorise(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                     s.masterPublic, newUser))},
      {"unlock", Answer(UnlockedMaster::Unlock(s.password, s.salt, s.sealed, s.publicKey,
                                               s.wrapped, s.masterPublic))},
      {"decrypt record", Answer(Decrypt(s.password, record, ciphertext))},
      {"unlock record", Answer(UnlockedMaster::Unlock(s.password, record))},
  };
  if (!masterOnly) {
    answers.emplace_back(
        "changePass", Answer(ChangePassword(s.password, newPassword, s.salt, s.sealed, s.publicKey)));
    answers.emplace_back("changePass record",
                         Answer(ChangePassword(s.password, newPassword, record)));
  }
  return answers;
}

// For each operation, the set of answers over every changed seal: one answer each.
std::vector<std::pair<std::string, std::set<std::string>>> AnswersOverSeals(
    Stored s, bool masterOnly = false) {
  std::vector<std::pair<std::string, std::set<std::string>>> seen;
  for (const Bytes& seal : ChangedSeals()) {
    s.sealed = seal;
    const auto answers = Answers(s, masterOnly);
    if (seen.empty()) {
      for (const auto& [op, answer] : answers) seen.push_back({op, {answer}});
    } else {
      for (std::size_t i = 0; i < answers.size(); ++i) seen[i].second.insert(answers[i].second);
    }
  }
  return seen;
}

std::string Joined(const std::set<std::string>& answers) {
  std::string text;
  for (const auto& a : answers) text += "[" + a + "] ";
  return text;
}

Bytes Odd(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// Public keys no user or master key of this system has: tiny ones whose group orders are
// small (5, 17, 257, 2c + 1 for a prime c), one a bit short of full size, one of the other
// kind's size.
std::vector<std::pair<std::string, Bytes>> ForgedKeys(const Bytes& genuine, const Bytes& other) {
  Bytes shortTop = genuine;
  shortTop.front() = 0x7f;
  return {{"N = 5", Odd({5})},
          {"N = 17", Odd({17})},
          {"N = 257", Odd({1, 1})},
          {"N = 2 * 1000003 + 1", Odd({0x1e, 0x84, 0x87})},
          {"N one bit short", shortTop},
          {"the other kind's key", other}};
}

TEST(ForgedUserKey, EveryChangeOfTheSealGetsOneAnswer) {
  for (const auto& [name, forged] : ForgedKeys(Fixture().publicKey, Fixture().masterPublic)) {
    SCOPED_TRACE(name);
    Stored s = Fixture();
    s.publicKey = forged;
    for (const auto& [op, answers] : AnswersOverSeals(s)) {
      SCOPED_TRACE(op);
      ASSERT_EQ(answers.size(), 1u) << Joined(answers);
      const std::string& answer = *answers.begin();
      if (op.ends_with("record")) {
        EXPECT_TRUE(answer.starts_with("invalid_input: uPub is ")) << answer;
      } else if (op == "changePass") {
        // The command line's text for a key that does not open, whatever the seal holds.
        EXPECT_EQ(answer, "invalid_input: incorrect password");
      } else {
        EXPECT_EQ(answer, "invalid_input: decryption error");
      }
    }
  }
}

TEST(ForgedMasterKey, EveryChangeOfTheSealGetsOneAnswer) {
  for (const auto& [name, forged] : ForgedKeys(Fixture().masterPublic, Fixture().publicKey)) {
    SCOPED_TRACE(name);
    Stored s = Fixture();
    s.masterPublic = forged;
    for (const auto& [op, answers] : AnswersOverSeals(s, true)) {
      SCOPED_TRACE(op);
      ASSERT_EQ(answers.size(), 1u) << Joined(answers);
      const std::string& answer = *answers.begin();
      if (op.ends_with("record")) {
        EXPECT_TRUE(answer.starts_with("invalid_input: mPub is ")) << answer;
      } else {
        EXPECT_EQ(answer, "invalid_input: decryption error");
      }
    }
  }
}

// Genuine keys: the stored seal opens, and every change of it is a wrong password, the same
// for all (a truncated seal of the record forms is still within uPri's sizes).
TEST(GenuineKeys, EveryChangeOfTheSealIsAWrongPassword) {
  Stored s = Fixture();
  const auto genuine = Answers(s);
  for (const auto& [op, answer] : genuine) EXPECT_EQ(answer, "ok") << op;
  const Bytes original = s.sealed;
  for (const Bytes& seal : ChangedSeals()) {
    if (seal == original) continue;
    s.sealed = seal;
    // The unlocking chain shared by decrypt, authorise and unlock, and changePass's own check.
    EXPECT_EQ(Answer(UnlockMasterKey(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                     s.masterPublic)),
              "wrong_password: decryption error");
    EXPECT_EQ(Answer(ChangePassword(s.password, Bytes{'n'}, s.salt, s.sealed, s.publicKey)),
              "wrong_password: incorrect password");
  }
}

// An umPri that does not hold mPub's key (a stale row, or one planted to be handed on) is
// refused by unlock and authorise with mismatched_credentials, as decrypt refuses it, and is
// never wrapped for anyone.
TEST(StaleWrappedKey, UnlockAndAuthoriseRefuseIt) {
  const Stored& a = Fixture();
  auto userA = DecodePublic(a.publicKey);
  auto master = DecodePrivate(FromHex(kestrove_test::ReadFixture("master_key.txt").at(0).at("d")),
                              a.masterPublic);
  ASSERT_TRUE(userA && master);
  // Another exponent wrapped for user A: D + 2, which fits no key of this N.
  BN_add_word(master->D.get(), 2);
  auto wrapped = EncryptCCPrivateKey(*userA, *master);
  ASSERT_TRUE(wrapped.has_value());
  Stored s = a;
  s.wrapped = *wrapped;
  const Credentials record{s.salt, s.sealed, s.publicKey, s.wrapped, s.masterPublic};
  const Bytes newUser = FromHex(kestrove_test::ReadFixture("user_b_key.txt").at(0).at("n"));
  const std::string mismatched = "mismatched_credentials: decryption error";
  EXPECT_EQ(Answer(UnlockedMaster::Unlock(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                                          s.masterPublic)),
            mismatched);
  EXPECT_EQ(Answer(UnlockedMaster::Unlock(s.password, record, {.maxUses = 3})), mismatched);
  EXPECT_EQ(Answer(Authorise(s.password, s.salt, s.sealed, s.publicKey, s.wrapped,
                             s.masterPublic, newUser)),
            mismatched);
  EXPECT_EQ(Answer(Authorise(s.password, record, newUser)), mismatched);
  EXPECT_EQ(Answer(Decrypt(s.password, record, *Encrypt(a.masterPublic, Bytes{'x'}))),
            mismatched);
  // A wrong password is still told apart: the seal is checked first.
  Stored wrong = s;
  wrong.password.back() ^= 1;
  EXPECT_EQ(Answer(UnlockedMaster::Unlock(wrong.password, wrong.salt, wrong.sealed,
                                          wrong.publicKey, wrong.wrapped, wrong.masterPublic)),
            "wrong_password: decryption error");
}

}  // namespace
}  // namespace kestrove
