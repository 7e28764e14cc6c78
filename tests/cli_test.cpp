// SPDX-License-Identifier: Apache-2.0
// The command-line contract, through the built binary: exact texts, layouts and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base64url.hpp"
#include "fixture_reader.hpp"
#include "run_binary.hpp"

namespace kestrove {
namespace {

using testing::RunResult;
using testing::runKestrove;

const std::string kModeHelp =
    "newUser:uPass -> uPri,uPub,uSalt,pHash\n"
    "\tsetup:uPub -> umPri,mPub\n"
    "\tcheckPass:uPass,pHash -> true/false\n"
    "\tauthorise:uPass,uSalt,uPri,uPub,umPri,mPub,nPub -> umPri\n"
    "\tchangePass:uPass,nPass,uSalt,uPri,uPub -> uSalt,uPri,pHash\n"
    "\tencrypt:mPub,data -> encryptedData/error\n"
    "\tdecrypt:uPass,uSalt,uPri,uPub,umPri,mPub,data -> decryptedData/error";

std::string expectedUsage(const std::string& program) {
  return "Usage of " + program + ":\n" +
         "  -data string\n    \tData to decrypt/encrypt\n"
         "  -mPub string\n    \tMaster Public Key\n"
         "  -mode string\n    \t" + kModeHelp + "\n" +
         "  -nPass string\n    \tReplacement User Password\n"
         "  -nPub string\n    \tuPub of user to receive their own umPri\n"
         "  -pHash string\n    \tBcrypt hash of the user's password\n"
         "  -uPass string\n    \tUser password\n"
         "  -uPri string\n    \tPassword Encrypted User Private Key\n"
         "  -uPub string\n    \tUser Public Key\n"
         "  -uSalt string\n    \tUser Salt\n"
         "  -umPri string\n    \tUser Encrypted Master Private Key\n";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string b64(const Bytes& bytes) { return base64Encode(bytes); }

using kestrove_test::DecryptCredentials;
const auto& credentials = DecryptCredentials;
const auto& fixturePassword = kestrove_test::DecryptCredentialsPassword;

TEST(CommandLine, UsageAndOptionErrorsGoToStandardErrorWithStatus2) {
  const std::string usage = expectedUsage(KESTROVE_BINARY);
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=yes", "-mode", "setup"}, ""},
      {{"-mode", "newUser", "-x"}, "flag provided but not defined: -x\n"},
      {{"--Mode=setup"}, "flag provided but not defined: -Mode\n"},
      {{"-uPass"}, "flag needs an argument: -uPass\n"},
      {{"---mode=setup"}, "bad flag syntax: ---mode=setup\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-mode", "newUser", "-bad\nname\xff"}, "flag provided but not defined: -bad\\nname\\xff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = runKestrove(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.diagnostic + usage);
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  const RunResult r = testing::runProgram(KESTROVE_BINARY, {"-h"}, {}, "./some/kestrove");
  EXPECT_EQ(r.err, expectedUsage("./some/kestrove"));
}

TEST(CommandLine, NoMatchingModePrintsOneNewline) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-mode", "Setup"}, {"-mode="}, {"stray", "-bogus"},
        {"--", "-bogus"}, {"-", "-bogus"}}) {
    const RunResult r = runKestrove(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, Base64ErrorsNameTheOffsetAndStopBeforeTheOperation) {
  struct Case {
    std::string mPub;
    std::string offset;
  };
  for (const Case& c : std::vector<Case>{{"AAAAA", "4"},
                                         {"AA=A", "2"},
                                         {"AAAA+A", "4"},
                                         {"AB/", "2"},
                                         {"A=\r\nAA", "3"},
                                         {"AAAAB\n", "5"},
                                         {"AA\xc3\xa4", "2"}}) {
    SCOPED_TRACE(c.mPub);
    const RunResult r = runKestrove({"-mode", "encrypt", "-mPub", c.mPub, "-data", "x"});
    EXPECT_EQ(r.out, "Error: illegal base64 data at input byte " + c.offset + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, FirstFailingValueInDecodingOrderIsReported) {
  // decrypt decodes uSalt, uPri, uPub, umPri, mPub, data in that order; nPub is never read.
  const RunResult r = runKestrove({"-mode", "decrypt", "-data", "=", "-uPri", "AB=",
                                   "-uSalt", "AAAA", "-nPub", "!!"});
  EXPECT_EQ(r.out, "Error: illegal base64 data at input byte 2\n");
}

TEST(CommandLine, OpenSslConfigurationIsNeverRead) {
  const std::string path = ::testing::TempDir() + "kestrove_broken_openssl.cnf";
  // A valid file that makes every algorithm fetch fail: read, it would break all cryptography.
  std::ofstream(path) << "openssl_conf = broken\n[broken]\nalg_section = nowhere\n"
                         "[nowhere]\ndefault_properties = fips=yes\n";
  const std::string mPub = credentials().at("mPub");
  const RunResult r =
      runKestrove({"-mode", "encrypt", "-mPub", mPub, "-data", "hello"}, {"OPENSSL_CONF=" + path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), 513u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

// A configuration that makes a recording engine the default for everything: the program reads
// no configuration, so the engine never loads, records nothing, and supplies no random bytes
// (which would make two encryptions of the same data equal).
TEST(CommandLine, AnEngineInTheConfigurationReachesNothing) {
  const std::string dir = ::testing::TempDir();
  const std::string conf = dir + "kestrove_engine_openssl.cnf";
  const std::string log = dir + "kestrove_engine_cli.log";
  std::remove(log.c_str());
  std::ofstream(conf) << "openssl_conf = host\n[host]\nengines = engines\n[engines]\n"
                         "recorder = recorder\n[recorder]\ndynamic_path = " KESTROVE_RECORDER
                         "\ndefault_algorithms = ALL\ninit = 1\n";
  const std::vector<std::string> env{"OPENSSL_CONF=" + conf, "KESTROVE_RECORDER_LOG=" + log};
  const auto& cred = credentials();
  const RunResult one =
      runKestrove({"-mode", "encrypt", "-mPub", cred.at("mPub"), "-data", "same"}, env);
  const RunResult two =
      runKestrove({"-mode", "encrypt", "-mPub", cred.at("mPub"), "-data", "same"}, env);
  ASSERT_EQ(one.out.size(), 513u) << one.out;
  EXPECT_NE(one.out, two.out);
  const RunResult dec = runKestrove({"-mode", "decrypt", "-uPass", fixturePassword(), "-uSalt",
                                     cred.at("uSalt"), "-uPri", cred.at("uPri"), "-uPub",
                                     cred.at("uPub"), "-umPri", cred.at("umPri"), "-mPub",
                                     cred.at("mPub"), "-data", one.out.substr(0, 512)},
                                    env);
  EXPECT_EQ(dec.out, "same\n");
  EXPECT_EQ(dec.err, "");
  EXPECT_FALSE(std::ifstream(log).good()) << "the engine was loaded and recorded calls";
}

TEST(Setup, OversizedAndEmptyPublicKeys) {
  const RunResult big = runKestrove({"-mode", "setup", "-uPub", b64(Bytes(449, 0))});
  EXPECT_EQ(big.out, "Error: Public key too large: 449\n");
  const RunResult empty = runKestrove({"-mode", "setup", "-uPub", ""});
  EXPECT_EQ(empty.out, "Error: message too long for RSA key size\n");
}

TEST(SetupEncryptDecrypt, MasterKeyWrappedForAUserDecryptsItsData) {
  const auto& cred = credentials();
  const RunResult setup = runKestrove({"-mode", "setup", "-uPub", cred.at("uPub")});
  const auto lines = splitLines(setup.out);
  ASSERT_EQ(lines.size(), 2u) << setup.out;
  EXPECT_EQ(lines[0].size(), 598u);
  EXPECT_EQ(lines[1].size(), 512u);
  EXPECT_EQ(setup.out.back(), '\n');

  const std::string data(326, 'z');
  const RunResult enc = runKestrove({"-mode", "encrypt", "-mPub", lines[1], "-data", data});
  ASSERT_EQ(enc.out.size(), 513u) << enc.out;
  const RunResult dec = runKestrove({"-mode", "decrypt", "-uPass", fixturePassword(), "-uSalt",
                                     cred.at("uSalt"), "-uPri", cred.at("uPri"), "-uPub",
                                     cred.at("uPub"), "-umPri", lines[0], "-mPub", lines[1],
                                     "-data", enc.out.substr(0, 512)});
  EXPECT_EQ(dec.out, data + "\n");
}

TEST(Encrypt, DataLimitsAndFreshCiphertexts) {
  const std::string mPub = credentials().at("mPub");
  const auto encrypt = [&](const std::string& data) {
    return runKestrove({"-mode", "encrypt", "-mPub", mPub, "-data", data}).out;
  };
  EXPECT_EQ(encrypt(std::string(327, 'a')), "Error: message too long for RSA key size\n");
  EXPECT_EQ(encrypt("").size(), 513u);
  const std::string first = encrypt(std::string(326, 'a'));
  EXPECT_EQ(first.size(), 513u);
  EXPECT_NE(first, encrypt(std::string(326, 'a')));
  EXPECT_EQ(runKestrove({"-mode", "encrypt", "-mPub", b64(Bytes(449, 1)), "-data", "x"}).out,
            "Error: Public key too large: 449\n");
}

// The options that open the fixture user's seal and master key, for decrypt and authorise.
std::vector<std::string> fixtureChain(const std::string& mode) {
  const auto& cred = credentials();
  return {"-mode", mode, "-uPass", fixturePassword(), "-uSalt", cred.at("uSalt"), "-uPri",
          cred.at("uPri"), "-uPub", cred.at("uPub"), "-umPri", cred.at("umPri"), "-mPub",
          cred.at("mPub")};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// No RSA modulus is even: our own words, not libcrypto's "no inverse". A key too short for
// what it must carry keeps its message-too-long error, an even one included.
TEST(EvenModulus, IsRefusedInPlainWordsWhereverAPublicKeyEncrypts) {
  const std::string even384 = b64(Bytes(384, 0xc0));
  const std::string even448 = b64(Bytes(448, 0xc0));
  const std::string tooLong = "Error: message too long for RSA key size\n";
  const std::string evenError = "Error: Public key has an even modulus\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-mode", "encrypt", "-mPub", even384, "-data", "x"}, evenError},
      {{"-mode", "encrypt", "-mPub", even384, "-data", std::string(327, 'x')}, tooLong},
      {{"-mode", "setup", "-uPub", even448}, evenError},
      {{"-mode", "setup", "-uPub", even384}, tooLong},
      {fixtureChain("authorise") + std::vector<std::string>{"-nPub", even448}, evenError},
      {fixtureChain("authorise") + std::vector<std::string>{"-nPub", b64(Bytes(100, 0xc0))},
       tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back().substr(0, 8));
    const RunResult r = runKestrove(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(NewUser, FourLinesThatCheckAndFeedSetup) {
  const RunResult r = runKestrove({"-mode", "newUser", "-uPass", ""});
  const auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // The sealed key is 16 bytes longer than the exponent, which has 447 or 448 bytes.
  EXPECT_TRUE(lines[0].size() == 619u || lines[0].size() == 618u) << lines[0].size();
  EXPECT_EQ(lines[1].size(), 598u);
  EXPECT_EQ(lines[2].size(), 22u);
  EXPECT_EQ(lines[3].size(), 60u);
  EXPECT_EQ(lines[3].substr(0, 7), "$2a$10$");
  EXPECT_EQ(runKestrove({"-mode", "checkPass", "-uPass", "", "-pHash", lines[3]}).out, "true\n");
  EXPECT_EQ(runKestrove({"-mode", "checkPass", "-uPass=x", "-pHash", lines[3]}).out, "false\n");
}

TEST(CheckPass, IndependentHashesAndUnreadableOnes) {
  for (const auto& c : kestrove_test::ReadFixture("bcrypt_kat.txt")) {
    if (c.at("hash").substr(0, 6) == "$2a$10") continue;  // keep the suite quick
    SCOPED_TRACE(c.label());
    const auto pw = kestrove_test::FromHex(c.at("password"));
    if (std::find(pw.begin(), pw.end(), 0) != pw.end()) continue;  // argv cannot carry NUL
    const RunResult r = runKestrove({"-mode", "checkPass", "-uPass",
                                     std::string(pw.begin(), pw.end()), "-pHash", c.at("hash")});
    EXPECT_EQ(r.out, c.at("expect") + "\n");
  }
  const std::string bad = "$2a$10$" + std::string(21, 'a') + "!" + std::string(31, 'a');
  EXPECT_EQ(runKestrove({"-mode", "checkPass", "-uPass", "x", "-pHash", bad}).out,
            "Error: illegal base64 data at input byte 21\n");
  // Control bytes and bytes above 0x7e in a quoted field are shown escaped: one line, always.
  const std::string tail = "$" + std::string(53, 'a');
  for (const auto& [cost, shown] : std::vector<std::pair<std::string, std::string>>{
           {"4\n", "4\\n"}, {"\r\n", "\\r\\n"}, {"\xff\x1b", "\\xff\\x1b"}}) {
    const RunResult r =
        runKestrove({"-mode", "checkPass", "-uPass", "x", "-pHash", "$2a$" + cost + tail});
    EXPECT_EQ(r.out, "Error: bcrypt: invalid cost " + shown + "\n");
  }
  const RunResult empty = runKestrove({"-mode", "checkPass", "-uPass", "x", "-pHash", ""});
  EXPECT_EQ(empty.out.substr(0, 7), "Error: ");
  EXPECT_EQ(empty.status, 0);
}

TEST(ChangePass, ReSealsTheSameKeyAndKeepsUmPriValid) {
  const auto& cred = credentials();
  const std::vector<std::string> seal = {"-uSalt", cred.at("uSalt"), "-uPri", cred.at("uPri"),
                                         "-uPub", cred.at("uPub")};
  const RunResult r = runKestrove(
      std::vector<std::string>{"-mode", "changePass", "-uPass", fixturePassword(), "-nPass",
                               "new secret"} + seal);
  const auto lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].size(), 22u);  // the salt comes first here
  EXPECT_EQ(lines[1].size(), cred.at("uPri").size());
  EXPECT_EQ(runKestrove({"-mode", "checkPass", "-uPass", "new secret", "-pHash", lines[2]}).out,
            "true\n");

  const auto data = kestrove_test::ReadFixture("decrypt_kat.txt").at(1);
  const auto plain = kestrove_test::FromHex(data.at("plaintext"));
  const RunResult dec = runKestrove({"-mode", "decrypt", "-uPass", "new secret", "-uSalt",
                                     lines[0], "-uPri", lines[1], "-uPub", cred.at("uPub"),
                                     "-umPri", cred.at("umPri"), "-mPub", cred.at("mPub"),
                                     "-data", data.at("ciphertext")});
  EXPECT_EQ(dec.out, std::string(plain.begin(), plain.end()) + "\n");
}

TEST(ChangePass, WrongPasswordIsRefusedAndPrintsNothingElse) {
  const auto& cred = credentials();
  const RunResult r = runKestrove({"-mode", "changePass", "-uPass", "wrong", "-nPass", "new",
                                   "-uSalt", cred.at("uSalt"), "-uPri", cred.at("uPri"), "-uPub",
                                   cred.at("uPub")});
  EXPECT_EQ(r.out, "Error: incorrect password\n");
  EXPECT_EQ(r.status, 0);
}

// A store writer who puts a tiny uPub or mPub (N = 5, 257) beside a seal he changes bit by bit
// gets one and the same line whatever the seal holds (the texts the contract gives for a key
// that does not open); the genuine keys still tell a changed seal only as a wrong password.
TEST(ForgedKeys, OneLineWhateverTheSealHolds) {
  const auto& cred = credentials();
  const Bytes sealed = *base64DecodeOne(cred.at("uPri"));
  std::vector<std::string> seals{cred.at("uPri")};
  for (std::size_t bit = 0; bit < 128; ++bit) {
    Bytes flipped = sealed;
    flipped[sealed.size() - 16 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    seals.push_back(b64(flipped));
  }
  for (std::size_t cut : {1, 8, 16}) {
    seals.push_back(b64(Bytes(sealed.begin(), sealed.end() - static_cast<std::ptrdiff_t>(cut))));
  }
  const std::string ciphertext = kestrove_test::ReadFixture("decrypt_kat.txt").at(1).at("ciphertext");
  const auto run = [&](const std::string& mode, const std::string& seal, const std::string& uPub,
                       const std::string& mPub) {
    std::vector<std::string> args{"-mode", mode, "-uPass", fixturePassword(), "-uSalt",
                                  cred.at("uSalt"), "-uPri", seal, "-uPub", uPub};
    if (mode == "changePass") {
      args.insert(args.end(), {"-nPass", "new"});
    } else {
      args.insert(args.end(), {"-umPri", cred.at("umPri"), "-mPub", mPub});
      if (mode == "decrypt") args.insert(args.end(), {"-data", ciphertext});
      if (mode == "authorise") args.insert(args.end(), {"-nPub", cred.at("uPub")});
    }
    const RunResult r = runKestrove(args);
    EXPECT_EQ(r.status, 0);
    return r.out;
  };
  const std::string five = b64(Bytes{5}), n257 = b64(Bytes{1, 1});
  struct Case {
    std::string mode, uPub, mPub, expected;
    std::size_t seals;  // the first this many: every flip for changePass with uPub = 5
  };
  const std::vector<Case> cases = {
      {"changePass", five, "", "Error: incorrect password\n", seals.size()},
      {"changePass", n257, "", "Error: incorrect password\n", 12},
      {"decrypt", five, cred.at("mPub"), "Error: decryption error\n", 12},
      {"authorise", n257, cred.at("mPub"), "Error: decryption error\n", 12},
      {"decrypt", cred.at("uPub"), five, "Error: decryption error\n", 12},
      {"authorise", cred.at("uPub"), n257, "Error: decryption error\n", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " uPub " + c.uPub.substr(0, 8) + " mPub " + c.mPub.substr(0, 8));
    for (std::size_t i = 0; i < c.seals; ++i) {
      // Otherwise 12: the stored seal, the eight flips of its last byte, the truncations.
      const std::size_t pick = c.seals == seals.size() ? i
                               : i < 9                  ? (i == 0 ? 0 : 120 + i)
                                                        : seals.size() - (12 - i);
      ASSERT_EQ(run(c.mode, seals[pick], c.uPub, c.mPub), c.expected) << "seal " << pick;
    }
  }
  // Genuine keys: the stored seal works, a changed one is a wrong password.
  EXPECT_EQ(splitLines(run("changePass", seals[0], cred.at("uPub"), "")).size(), 3u);
  for (std::size_t pick : {1, 64, 128, 129, 131}) {
    EXPECT_EQ(run("changePass", seals[pick], cred.at("uPub"), ""),
              "Error: incorrect password\n");
    EXPECT_EQ(run("decrypt", seals[pick], cred.at("uPub"), cred.at("mPub")),
              "Error: decryption error\n");
  }
}

TEST(Decrypt, IndependentCiphertextsComeBackByteForByte) {
  const auto records = kestrove_test::ReadFixture("decrypt_kat.txt");
  for (std::size_t i = 1; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].label());
    const auto plain = kestrove_test::FromHex(records[i].at("plaintext"));
    const RunResult r = runKestrove(fixtureChain("decrypt") +
                                    std::vector<std::string>{"-data", records[i].at("ciphertext"),
                                                             "-nPub", "not base64!"});
    // Written unencoded, NULs and newlines included, then the closing newline.
    EXPECT_EQ(r.out, std::string(plain.begin(), plain.end()) + "\n");
  }
}

TEST(Decrypt, PlaintextEdgesThroughTheWholeChain) {
  const std::string mPub = credentials().at("mPub");
  for (const std::string& data : {std::string(), std::string("two\n"), std::string("\n")}) {
    SCOPED_TRACE(data);
    const RunResult enc = runKestrove({"-mode", "encrypt", "-mPub", mPub, "-data", data});
    ASSERT_EQ(enc.out.size(), 513u);
    const RunResult dec = runKestrove(
        fixtureChain("decrypt") + std::vector<std::string>{"-data", enc.out.substr(0, 512)});
    EXPECT_EQ(dec.out, data + "\n");
  }
}

TEST(DelegatedAccess, WrongPasswordAndBadNewKeys) {
  auto wrong = fixtureChain("authorise");
  wrong[3] = "wrong password";
  // nPub is read only after the chain: its own error never shows with a wrong password.
  EXPECT_EQ(runKestrove(wrong + std::vector<std::string>{"-nPub", b64(Bytes(449, 1))}).out,
            "Error: decryption error\n");
  auto wrongDecrypt = fixtureChain("decrypt");
  wrongDecrypt[3] = "wrong password";
  const auto data = kestrove_test::ReadFixture("decrypt_kat.txt").at(1);
  EXPECT_EQ(runKestrove(wrongDecrypt + std::vector<std::string>{"-data", data.at("ciphertext")}).out,
            "Error: decryption error\n");

  const std::string mPub = credentials().at("mPub");
  struct Case {
    std::string nPub;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {mPub, "Error: message too long for RSA key size\n"},
           {"", "Error: message too long for RSA key size\n"},
           {b64(Bytes(449, 1)), "Error: Public key too large: 449\n"}}) {
    EXPECT_EQ(runKestrove(fixtureChain("authorise") + std::vector<std::string>{"-nPub", c.nPub}).out,
              c.out);
  }
}

TEST(DelegatedAccess, TheWholeCycleOfTheSevenModes) {
  const auto lines = [](const RunResult& r) { return splitLines(r.out); };
  const auto a = lines(runKestrove({"-mode", "newUser", "-uPass", "alice pw"}));
  ASSERT_EQ(a.size(), 4u);
  const auto master = lines(runKestrove({"-mode", "setup", "-uPub", a[1]}));
  ASSERT_EQ(master.size(), 2u);
  const std::string secret = "quarterly figures\x01\x7f";
  const auto ct = lines(runKestrove({"-mode", "encrypt", "-mPub", master[1], "-data", secret}));
  ASSERT_EQ(ct.size(), 1u);

  const auto decryptAs = [&](const std::string& pass, const std::string& salt,
                             const std::string& sealed, const std::string& pub,
                             const std::string& umPri) {
    return runKestrove({"-mode", "decrypt", "-uPass", pass, "-uSalt", salt, "-uPri", sealed,
                        "-uPub", pub, "-umPri", umPri, "-mPub", master[1], "-data", ct[0]})
        .out;
  };
  EXPECT_EQ(decryptAs("alice pw", a[2], a[0], a[1], master[0]), secret + "\n");

  const auto b = lines(runKestrove({"-mode", "newUser", "-uPass", "bob pw"}));
  ASSERT_EQ(b.size(), 4u);
  const auto bUmPri = lines(runKestrove({"-mode", "authorise", "-uPass", "alice pw", "-uSalt",
                                         a[2], "-uPri", a[0], "-uPub", a[1], "-umPri", master[0],
                                         "-mPub", master[1], "-nPub", b[1]}));
  ASSERT_EQ(bUmPri.size(), 1u);
  EXPECT_EQ(bUmPri[0].size(), 598u);
  EXPECT_EQ(decryptAs("bob pw", b[2], b[0], b[1], bUmPri[0]), secret + "\n");

  const auto changed = lines(runKestrove({"-mode", "changePass", "-uPass", "alice pw", "-nPass",
                                          "alice new", "-uSalt", a[2], "-uPri", a[0], "-uPub",
                                          a[1]}));
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(decryptAs("alice new", changed[0], changed[1], a[1], master[0]), secret + "\n");
  EXPECT_EQ(decryptAs("alice pw", changed[0], changed[1], a[1], master[0]),
            "Error: decryption error\n");
  EXPECT_EQ(runKestrove({"-mode", "checkPass", "-uPass", "alice new", "-pHash", changed[2]}).out,
            "true\n");
}

}  // namespace
}  // namespace kestrove
