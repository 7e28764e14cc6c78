// SPDX-License-Identifier: Apache-2.0
// The constant-time gate's program: runs one operation of the library, in the build where
// secrets are marked undefined for valgrind's memcheck (KESTROVE_CT_CHECK), so that memcheck
// reports every branch and every memory address that depends on a secret. scripts/ct_gate.sh
// runs each operation under memcheck and sorts the reports by where they are.
//
// The library marks the secrets it makes (seal keys, opened exponents, candidate primes and
// what is derived from them, decrypted data); this program marks what a caller brings in: the
// passwords, and the data given to Encrypt. Each operation runs its successful path and its
// failure paths (a wrong password, a ciphertext that does not decrypt), so that both sides of
// every public verdict are covered. Results are checked after they are marked public here: the
// check is this program's, not part of the operation.
//
// Usage: kestrove_ct_gate <operation>; exits 0 when every result was right, 3 when one was not
// (valgrind's own error status is the script's to choose), 2 for a wrong command line.
//   kestrove_ct_gate --list               the operations, one a line
//   kestrove_ct_gate --list-plants        the planted leaks the build holds, one a line
//   kestrove_ct_gate --plant-operation P  the operation that runs through plant P
// KESTROVE_CT_PLANT=<plant> selects a planted leak (a build with KESTROVE_CT_PLANTS) for the
// operation run: the gate must then fail at the plant's frame.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base64url.hpp"
#include "bcrypt.hpp"
#include "ct.hpp"
#include "fixture_reader.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "unlock.hpp"

namespace {

using kestrove::Bytes;
using kestrove::ByteView;
using kestrove::SecretBytes;

// A user's stored values holding the master key (tests/fixtures/decrypt_kat.txt), a record
// encrypted under the master key, and a second user's public key to authorise.
struct Inputs {
  Bytes password, salt, sealed, userPublic, wrapped, masterPublic, ciphertext, plaintext,
      newPublic;
  std::string hash;        // a bcrypt hash text of cost 4 (tests/fixtures/bcrypt_kat.txt)
  Bytes hashPassword;      // the password it was made from
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrove_ct_gate: %s\n", what.c_str());
  std::exit(2);
}

Inputs readInputs() {
  try {
    const auto records = kestrove_test::ReadFixture("decrypt_kat.txt");
    const auto b64 = [](const kestrove_test::FixtureRecord& r, std::string_view field) {
      auto bytes = kestrove::base64DecodeOne(r.at(field));
      if (!bytes) die("fixture: " + bytes.error().message);
      return std::move(*bytes);
    };
    const auto& c = records.at(0);
    const auto& text = records.at(1);
    const auto bcrypt = kestrove_test::ReadFixture("bcrypt_kat.txt").at(0);
    return Inputs{kestrove_test::FromHex(c.at("password")),
                  b64(c, "uSalt"),
                  b64(c, "uPri"),
                  b64(c, "uPub"),
                  b64(c, "umPri"),
                  b64(c, "mPub"),
                  b64(text, "ciphertext"),
                  kestrove_test::FromHex(text.at("plaintext")),
                  kestrove_test::FromHex(
                      kestrove_test::ReadFixture("user_b_key.txt").at(0).at("n")),
                  bcrypt.at("hash"),
                  kestrove_test::FromHex(bcrypt.at("password"))};
  } catch (const std::exception& e) {
    die(e.what());
  }
}

const Inputs& in() {
  static const Inputs inputs = readInputs();
  return inputs;
}

// A caller's secret as it enters the library: a copy, its bytes marked undefined. Its length
// stays public: a password's length is public by design (docs/constant-time.md), handed to
// every library that takes a password as a length.
SecretBytes secret(ByteView bytes) {
  SecretBytes copy(bytes.begin(), bytes.end());
  kestrove::ct::poison(copy.data(), copy.size());
  return copy;
}

SecretBytes wrongPassword() {
  SecretBytes wrong = secret(in().password);
  wrong.push_back('!');
  kestrove::ct::poison(wrong.data(), wrong.size());
  return wrong;
}

// The same ciphertext with one bit flipped: it no longer decrypts.
Bytes damaged(Bytes ciphertext) {
  ciphertext[ciphertext.size() / 2] ^= 0x01;
  return ciphertext;
}

int failures = 0;

void expect(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "kestrove_ct_gate: wrong result: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    ++failures;
  }
}

// Marks a result's bytes public before the harness looks at them.
template <class Vec>
const Vec& shown(const Vec& bytes) {
  kestrove::ct::declassify(bytes.data(), bytes.size() * sizeof(bytes[0]));
  return bytes;
}

template <class T>
bool failsWith(const kestrove::Result<T>& r, std::string_view message) {
  return !r && r.error().message == message;
}

bool samePlaintext(const kestrove::Result<SecretBytes>& r) {
  return r && shown(*r) == SecretBytes(in().plaintext.begin(), in().plaintext.end());
}

// Key generation alone, at a size of the tests (the system's sizes run under NewUser and Setup).
void keygen() {
  auto key = kestrove::GenerateKeys(1024);
  expect(key.has_value(), "GenerateKeys(1024)");
}

void newUser() {
  const SecretBytes password = secret(in().password);
  auto user = kestrove::NewUser(password);
  expect(user && shown(user->publicKey).size() == kestrove::kUserKeyBits / 8, "NewUser");
}

void setup() {
  auto made = kestrove::Setup(in().userPublic);
  expect(made && shown(made->masterPublic).size() == kestrove::kMasterKeyBits / 8, "Setup");
}

void checkPassword() {
  const SecretBytes right = secret(in().hashPassword);
  auto yes = kestrove::CheckPassword(right, in().hash);
  expect(yes && kestrove::ct::declassify(*yes), "CheckPassword, right password");
  SecretBytes wrong = secret(in().hashPassword);
  wrong.push_back('!');
  kestrove::ct::poison(wrong.data(), wrong.size());
  auto no = kestrove::CheckPassword(wrong, in().hash);
  expect(no && !kestrove::ct::declassify(*no), "CheckPassword, wrong password");
}

void changePassword() {
  const Inputs& i = in();
  const SecretBytes password = secret(i.password);
  const SecretBytes next = secret(kestrove::asBytes("a new password"));
  auto changed = kestrove::ChangePassword(password, next, i.salt, i.sealed, i.userPublic);
  expect(changed.has_value(), "ChangePassword");
  auto refused = kestrove::ChangePassword(wrongPassword(), next, i.salt, i.sealed, i.userPublic);
  expect(failsWith(refused, kestrove::kIncorrectPassword), "ChangePassword, wrong password");
}

void authorise() {
  const Inputs& i = in();
  const SecretBytes password = secret(i.password);
  auto wrapped = kestrove::Authorise(password, i.salt, i.sealed, i.userPublic, i.wrapped,
                                     i.masterPublic, i.newPublic);
  expect(wrapped && shown(*wrapped).size() == i.newPublic.size(), "Authorise");
  auto refused = kestrove::Authorise(wrongPassword(), i.salt, i.sealed, i.userPublic, i.wrapped,
                                     i.masterPublic, i.newPublic);
  expect(failsWith(refused, kestrove::kDecryptionError), "Authorise, wrong password");
}

void encrypt() {
  const SecretBytes data = secret(in().plaintext);
  auto ciphertext = kestrove::Encrypt(in().masterPublic, data);
  expect(ciphertext && shown(*ciphertext).size() == in().masterPublic.size(), "Encrypt");
}

void decrypt() {
  const Inputs& i = in();
  const SecretBytes password = secret(i.password);
  expect(samePlaintext(kestrove::Decrypt(password, i.salt, i.sealed, i.userPublic, i.wrapped,
                                         i.masterPublic, i.ciphertext)),
         "Decrypt");
  expect(failsWith(kestrove::Decrypt(password, i.salt, i.sealed, i.userPublic, i.wrapped,
                                     i.masterPublic, damaged(i.ciphertext)),
                   kestrove::kDecryptionError),
         "Decrypt, damaged ciphertext");
  expect(failsWith(kestrove::Decrypt(wrongPassword(), i.salt, i.sealed, i.userPublic, i.wrapped,
                                     i.masterPublic, i.ciphertext),
                   kestrove::kDecryptionError),
         "Decrypt, wrong password");
}

void unlocked() {
  const Inputs& i = in();
  const SecretBytes password = secret(i.password);
  auto handle = kestrove::UnlockedMaster::Unlock(password, i.salt, i.sealed, i.userPublic,
                                                 i.wrapped, i.masterPublic);
  expect(handle.has_value(), "Unlock");
  if (handle) {
    expect(handle->UsesCrt(), "Unlock recovers the primes");
    expect(samePlaintext(handle->Decrypt(i.ciphertext)), "UnlockedMaster::Decrypt");
    expect(failsWith(handle->Decrypt(damaged(i.ciphertext)), kestrove::kDecryptionError),
           "UnlockedMaster::Decrypt, damaged ciphertext");
    auto wrapped = handle->Authorise(i.newPublic);
    expect(wrapped && shown(*wrapped).size() == i.newPublic.size(), "UnlockedMaster::Authorise");
  }
  auto refused = kestrove::UnlockedMaster::Unlock(wrongPassword(), i.salt, i.sealed,
                                                  i.userPublic, i.wrapped, i.masterPublic);
  expect(failsWith(refused, kestrove::kDecryptionError), "Unlock, wrong password");
}

struct Operation {
  std::string_view name;
  void (*run)();
};

void print(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
}

constexpr Operation kOperations[] = {
    {"keygen", keygen},       {"newUser", newUser},         {"setup", setup},
    {"checkPassword", checkPassword}, {"changePassword", changePassword},
    {"authorise", authorise}, {"encrypt", encrypt},         {"decrypt", decrypt},
    {"unlocked", unlocked},
};

#if defined(KESTROVE_CT_PLANTS)
// The cheapest operation that passes each plant's place.
struct PlantRun {
  std::string_view plant, operation;
};

constexpr PlantRun kPlantRuns[] = {
    {"prime-candidate-branch", "keygen"},   {"seal-key-lookup", "authorise"},
    {"bcrypt-early-exit", "checkPassword"}, {"master-exponent-branch", "authorise"},
    {"recovered-prime-branch", "unlocked"}, {"secret-length", "authorise"},
    {"secret-pointer", "authorise"},        {"opened-exponent-branch", "decrypt"},
    {"laundered-plaintext", "authorise"},   {"direct-call", "authorise"},
};

// The library's plants, each with its operation here: a plant without one is this program's
// fault, and fails every use of it.
std::string_view operationOf(std::string_view plant) {
  for (const PlantRun& run : kPlantRuns) {
    if (run.plant == plant) return run.operation;
  }
  die("no operation runs the plant " + std::string(plant));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  if (argc == 2 && command == "--list") {
    for (const Operation& op : kOperations) print(op.name);
    return 0;
  }
#if defined(KESTROVE_CT_PLANTS)
  if (argc == 2 && command == "--list-plants") {
    for (std::size_t i = 0; !kestrove::ct::plantName(i).empty(); ++i) {
      (void)operationOf(kestrove::ct::plantName(i));
      print(kestrove::ct::plantName(i));
    }
    return 0;
  }
  if (argc == 3 && command == "--plant-operation") {
    if (!kestrove::ct::selectPlant(argv[2])) die("no plant named " + std::string(argv[2]));
    print(operationOf(argv[2]));
    return 0;
  }
  if (const char* plant = std::getenv("KESTROVE_CT_PLANT"); plant != nullptr && *plant != 0) {
    if (!kestrove::ct::selectPlant(plant)) die("no plant named " + std::string(plant));
  }
#else
  if (argc == 2 && command == "--list-plants") return 0;
  if (const char* plant = std::getenv("KESTROVE_CT_PLANT"); plant != nullptr && *plant != 0) {
    die("this build holds no plants (KESTROVE_CT_PLANTS)");
  }
#endif
  if (argc == 2) {
    for (const Operation& op : kOperations) {
      if (op.name != argv[1]) continue;
      (void)in();  // the fixtures are read before anything is marked
      op.run();
      return failures == 0 ? 0 : 3;
    }
  }
  std::fprintf(stderr,
               "usage: kestrove_ct_gate --list | --list-plants | --plant-operation <plant> | "
               "<operation>\n");
  return 2;
}
