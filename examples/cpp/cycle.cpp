// SPDX-License-Identifier: Apache-2.0
// The whole kestrove cycle from C++ (C++23): a user, a master key, a record encrypted and
// decrypted, a second user let in, a password changed and checked, the master key unlocked once
// for many decryptions, and failures told apart by their reason. Every operation returns a
// std::expected: the value, or an Error with the command line's message and a reason.
//
// Build:  cmake -S . -B build && cmake --build build   (CMakeLists.txt here)
// Run:    build/cycle      (exit status 0 when every step worked)
#include <kestrove/mainfuncs.hpp>
#include <kestrove/unlock.hpp>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// The plaintext as text, for printing.
std::string_view text(const kestrove::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Prints why a step failed; false, so that `return fail(...)` ends the program with 1.
bool fail(const char* step, const kestrove::Error& error) {
  std::fprintf(stderr, "%s failed: %s (%s)\n", step, error.message.c_str(),
               std::string(kestrove::reasonName(error.reason)).c_str());
  return false;
}

bool cycle() {
  using kestrove::asBytes;
  const std::string_view record = "the launch code is 0000";

  const auto alice = kestrove::NewUser(asBytes("alice secret"));
  if (!alice) return fail("NewUser", alice.error());
  const auto master = kestrove::Setup(alice->publicKey);
  if (!master) return fail("Setup", master.error());
  const auto ciphertext = kestrove::Encrypt(master->masterPublic, asBytes(record));
  if (!ciphertext) return fail("Encrypt", ciphertext.error());

  // Alice's five stored values as one record: named fields, so none can be swapped. The record
  // holds views: the values it names must outlive it.
  kestrove::Credentials aliceCreds{.salt = alice->salt,
                                   .sealed = alice->sealed,
                                   .publicKey = alice->publicKey,
                                   .wrapped = master->wrappedMaster,
                                   .masterPublic = master->masterPublic};
  const auto plain = kestrove::Decrypt(asBytes("alice secret"), aliceCreds, *ciphertext);
  if (!plain) return fail("Decrypt", plain.error());
  std::printf("Alice decrypts: %.*s\n", static_cast<int>(plain->size()), text(*plain).data());

  // Bob gets his own key pair; Alice wraps the master key for his public key.
  const auto bob = kestrove::NewUser(asBytes("bob secret"));
  if (!bob) return fail("NewUser (Bob)", bob.error());
  const auto bobWrapped = kestrove::Authorise(asBytes("alice secret"), aliceCreds,
                                              bob->publicKey);
  if (!bobWrapped) return fail("Authorise", bobWrapped.error());
  const kestrove::Credentials bobCreds{.salt = bob->salt,
                                       .sealed = bob->sealed,
                                       .publicKey = bob->publicKey,
                                       .wrapped = *bobWrapped,
                                       .masterPublic = master->masterPublic};
  const auto bobPlain = kestrove::Decrypt(asBytes("bob secret"), bobCreds, *ciphertext);
  if (!bobPlain) return fail("Decrypt (Bob)", bobPlain.error());
  std::printf("Bob decrypts: %.*s\n", static_cast<int>(bobPlain->size()),
              text(*bobPlain).data());

  // Alice changes her password: new sealed key, salt and hash; her wrapped copy stays valid.
  const auto changed = kestrove::ChangePassword(asBytes("alice secret"),
                                                asBytes("alice new secret"), aliceCreds);
  if (!changed) return fail("ChangePassword", changed.error());
  aliceCreds.sealed = changed->sealed;
  aliceCreds.salt = changed->salt;
  // A stored hash names its own cost; refuse one above what this program allows.
  const auto matches = kestrove::CheckPassword(asBytes("alice new secret"), changed->hash, 12);
  if (!matches) return fail("CheckPassword", matches.error());
  std::printf("CheckPassword with the new password: %s\n", *matches ? "true" : "false");
  if (!*matches) return false;

  // Unlock once, decrypt many: each decryption then costs one private-key operation.
  auto unlocked = kestrove::UnlockedMaster::Unlock(asBytes("alice new secret"), aliceCreds);
  if (!unlocked) return fail("Unlock", unlocked.error());
  for (int i = 0; i < 3; ++i) {
    const auto again = unlocked->Decrypt(*ciphertext);
    if (!again) return fail("UnlockedMaster::Decrypt", again.error());
    if (text(*again) != record) return false;
  }
  std::printf("the unlocked master key decrypted 3 times\n");

  // The old password is refused; the reason, not the message, says why.
  const auto refused = kestrove::Decrypt(asBytes("alice secret"), aliceCreds, *ciphertext);
  if (refused || refused.error().reason != kestrove::Reason::kWrongPassword) {
    std::fprintf(stderr, "the old password was not refused as a wrong password\n");
    return false;
  }
  std::printf("the old password: %s (%s)\n", refused.error().message.c_str(),
              std::string(kestrove::reasonName(refused.error().reason)).c_str());
  return true;
}

}  // namespace

int main() { return cycle() ? 0 : 1; }
