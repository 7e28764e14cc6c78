// SPDX-License-Identifier: Apache-2.0
// Writes the starting corpus of every fuzz target from the test fixtures, so that each starts
// from real keys, seals, hashes and command lines rather than from nothing.
// Usage: write_seeds <dir>; makes <dir>/<target>/ for each target.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base64url.hpp"
#include "fixture_reader.hpp"
#include "fuzz_common.hpp"

namespace {

namespace fs = std::filesystem;
using kestrove::Bytes;
using kestrove_test::FromHex;
using kestrove_test::ReadFixture;

Bytes unbase64(const std::string& text) {
  auto decoded = kestrove::base64DecodeOne(text);
  return decoded ? *decoded : Bytes();
}

class Corpus {
 public:
  Corpus(const fs::path& root, const std::string& target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  void add(const std::string& content) {
    std::ofstream(dir_ / ("seed-" + std::to_string(count_++)), std::ios::binary) << content;
  }
  void add(const Bytes& content) { add(std::string(content.begin(), content.end())); }

 private:
  fs::path dir_;
  int count_ = 0;
};

std::string args(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += '\0';
    out += list[i];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const auto cred = ReadFixture("decrypt_kat.txt").at(0);
  const auto userA = ReadFixture("user_key.txt").at(0);
  const auto userB = ReadFixture("user_b_key.txt").at(0);
  const auto master = ReadFixture("master_key.txt").at(0);

  Corpus options(root, "fuzz_options");
  for (const auto& list : std::vector<std::vector<std::string>>{
           {"-mode", "newUser", "-uPass", "secret"},
           {"-h"},
           {"-help=yes", "-mode", "setup"},
           {"--Mode=setup"},
           {"-uPass"},
           {"---mode=setup"},
           {"-=x"},
           {"stray", "-bogus"},
           {"--", "-bogus"},
           {"-mode", "decrypt", "-data", "=", "-uPri", "AB=", "-uSalt", "AAAA", "-nPub", "!!"},
           {"-uPass=a", "--uPass", "b", "-nPass=c", "-mode=encrypt", "-data", "d", "--data=e"},
           {"-mode", "changePass", "-uPass", "-x", "-nPass", "--", "-uSalt", cred.at("uSalt")}}) {
    options.add(args(list));
  }

  Corpus base64(root, "fuzz_base64");
  for (const char* name : {"uSalt", "uPri", "uPub", "umPri", "mPub"}) base64.add(cred.at(name));
  for (const std::string text : {"AAAAA", "AA=A", "AAAA+A", "AB/", "A=\r\nAA", "AAAAB\n",
                                 "AA\xc3\xa4", "QUJD\r\nREVG\nR0g"}) {
    base64.add(text);
  }
  base64.add(cred.at("uSalt") + '\0' + cred.at("uPub") + '\0' + "AB=");

  Corpus reader(root, "fuzz_bcrypt_reader");
  Corpus checker(root, "fuzz_check_password");
  for (const auto& c : ReadFixture("bcrypt_kat.txt")) {
    const Bytes password = FromHex(c.at("password"));
    reader.add(c.at("hash") + '\0' + std::string(password.begin(), password.end()));
    if (!c.has("salt")) continue;
    const Bytes salt = FromHex(c.at("salt"));
    if (salt.size() != 16) continue;
    std::string seed(salt.begin(), salt.end());
    seed += static_cast<char>(seed.size() % 60);
    seed += 'x';
    seed.append(password.begin(), password.end());
    checker.add(seed);
  }

  Corpus pub(root, "fuzz_decode_public");
  for (const auto* key : {&userA, &userB, &master}) pub.add(FromHex(key->at("n")));
  pub.add(Bytes(449, 1));
  pub.add(Bytes{0, 0, 1});

  Corpus priv(root, "fuzz_decode_private");
  const Bytes wrapped = unbase64(cred.at("umPri"));
  priv.add(kestrove_fuzz::joinFields({FromHex(userA.at("n")), FromHex(userA.at("d")), wrapped}));
  priv.add(
      kestrove_fuzz::joinFields({FromHex(userA.at("n")), FromHex(userA.at("d_phi")), wrapped}));
  priv.add(kestrove_fuzz::joinFields({FromHex(master.at("n")), FromHex(master.at("d")), {}}));
  priv.add(kestrove_fuzz::joinFields({Bytes{0x0f}, Bytes{0x03}, Bytes{0x02}}));

  Corpus unseal(root, "fuzz_unseal");
  for (const auto& c : ReadFixture("seal_kat.txt")) {
    const Bytes publicBytes = c.has("key") ? FromHex(userA.at("n")) : Bytes{};
    unseal.add(kestrove_fuzz::joinFields(
        {FromHex(c.at("password")), FromHex(c.at("salt")), FromHex(c.at("sealed")), publicBytes}));
  }
  unseal.add(kestrove_fuzz::joinFields({FromHex(cred.at("password")), unbase64(cred.at("uSalt")),
                                        unbase64(cred.at("uPri")), unbase64(cred.at("uPub"))}));

  // The chain's edits: first byte even for Decrypt, odd for Authorise; see fuzz_unlock.cpp.
  Corpus unlock(root, "fuzz_unlock");
  unlock.add(std::string(1, '\0'));
  unlock.add(std::string(1, '\1'));
  unlock.add(std::string("\0\0\0\0\0\0\0\x02\x81", 9));  // ciphertext without its first byte
  unlock.add(std::string("\1\0\0\0\x03\x02", 6));        // zeros before the user's key
  unlock.add(std::string("\0\x01\0\0\x01", 5));          // one bit of the password
  unlock.add(std::string("\1\0\0\0\0\0\0\x04\x03\x01\x02\x03", 12));  // a tiny new key

  // Envelopes and their contexts (see fuzz_envelope.cpp): every known answer, good and bad.
  Corpus envelope(root, "fuzz_envelope");
  const auto envelopes = ReadFixture("envelope_kat.txt");
  for (std::size_t i = 1; i < envelopes.size(); ++i) {
    envelope.add(kestrove_fuzz::joinFields(
        {unbase64(envelopes[i].at("envelope")), FromHex(envelopes[i].at("context"))}));
  }

  // Request lines; "$H" stands for the last handle made (see fuzz_batch.cpp).
  Corpus batch(root, "fuzz_batch");
  const Bytes password = FromHex(cred.at("password"));
  const std::string credentials =
      R"("uPass":")" + std::string(password.begin(), password.end()) + R"(","uSalt":")" +
      cred.at("uSalt") + R"(","uPri":")" + cred.at("uPri") + R"(","uPub":")" + cred.at("uPub") +
      R"(","umPri":")" + cred.at("umPri") + R"(","mPub":")" + cred.at("mPub") + R"(")";
  const std::string ciphertext = ReadFixture("decrypt_kat.txt").at(1).at("ciphertext");
  batch.add(R"({"id":1,"mode":"unlock",)" + credentials + "}\n" +
            R"({"id":[2.50,{"a":null}],"mode":"decrypt","handle":"$H","data":")" + ciphertext +
            "\"}\n" + R"({"mode":"release","handle":"$H"})" + "\n" +
            R"({"mode":"authorise","handle":"$H","nPub":"AQ"})");
  batch.add(R"({"mode":"decrypt",)" + credentials + R"(,"data":")" + ciphertext + "\"}");
  batch.add(R"({"id":"e","mode":"encrypt","mPub":")" + cred.at("mPub") +
            R"(","dataB64":"AP8"})");
  for (const std::string line :
       {R"({"mode":"checkPass","uPassB64":"_w","pHash":"x","id":-0})",
        R"({"mode":"setup","uPub":"AB=","id":1e5})", R"({"mode":"x","mode":"y"})",
        R"({"id":{"k":[true,false,"\u00e9"]},"mode":"newUser","uPass":1})", "[1,2]",
        R"({"mode":"decrypt","handle":"0","uPass":"x"})", "{\"mode\":\"setup\",}",
        R"({"mode":"checkPass","uPass":"x","pHash":"x","maxCost":13})",
        R"({"mode":"checkPass","maxCost":1.5,"uPass":"x"})", R"({"id":7,"mode":"version"})"}) {
    batch.add(line);
  }
  return 0;
}
