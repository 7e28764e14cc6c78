// The command-line contract, through the built binary: exact texts, layouts and statuses.
#include <gtest/gtest.h>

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

std::string b64(const Bytes& bytes) { return cli::base64Encode(bytes); }

// The credential set and master key made with an independent implementation.
const kestrove_test::FixtureRecord& credentials() {
  static const auto records = kestrove_test::ReadFixture("decrypt_kat.txt");
  return records.at(0);
}

std::string fixturePassword() {
  const auto bytes = kestrove_test::FromHex(credentials().at("password"));
  return std::string(bytes.begin(), bytes.end());
}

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

}  // namespace
}  // namespace kestrove
