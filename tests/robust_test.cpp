// SPDX-License-Identifier: Apache-2.0
// The edges of the process: output that cannot be written, and inputs far beyond any real
// key or password. Each run must end with its usual status, never a signal, and with an error
// line or a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base64url.hpp"
#include "fixture_reader.hpp"
#include "modes.hpp"
#include "options.hpp"
#include "run_binary.hpp"

namespace kestrove {
namespace {

using testing::runKestrove;
using testing::RunResult;
using testing::Stream;
using testing::Streams;

using kestrove_test::DecryptCredentials;
const auto& credentials = DecryptCredentials;
const auto& fixturePassword = kestrove_test::DecryptCredentialsPassword;

// A cost-4 hash of "correct horse battery staple", made by an independent implementation.
const std::string kHash = "$2a$04$MSu1jZIakJaUW8LHT0BSAO9sKdR0MVUrbB13oATlQGBTKeaxBkS5i";
const std::string kHashPassword = "correct horse battery staple";

std::vector<std::string> decryptArgs() {
  const auto& cred = credentials();
  const auto ciphertext = kestrove_test::ReadFixture("decrypt_kat.txt").at(1).at("ciphertext");
  return {"-mode", "decrypt",       "-uPass", fixturePassword(), "-uSalt", cred.at("uSalt"),
          "-uPri", cred.at("uPri"), "-uPub",  cred.at("uPub"),   "-umPri", cred.at("umPri"),
          "-mPub", cred.at("mPub"), "-data",  ciphertext};
}

struct OutputCase {
  std::string label;
  std::vector<std::string> args;
  int status;
};

// Closed (`>&-`) or without a reader (`| head -c0`), the stream the run writes to only loses
// what it would have said: SIGPIPE is ignored and a failed write is dropped, so there is no
// signal, no hang and no complaint on the other stream.
TEST(UnwritableOutput, EndsWithTheUsualStatusAndNoSignal) {
  const std::vector<OutputCase> toStdout = {
      {"newUser", {"-mode", "newUser", "-uPass", "pw"}, 0},
      {"encrypt", {"-mode", "encrypt", "-mPub", credentials().at("mPub"), "-data", "x"}, 0},
      {"decrypt", decryptArgs(), 0},
      {"checkPass", {"-mode", "checkPass", "-uPass", kHashPassword, "-pHash", kHash}, 0},
      {"error line", {"-mode", "setup", "-uPub", "!"}, 0},
      {"no mode", {}, 0},
  };
  const std::vector<OutputCase> toStderr = {
      {"help", {"-h"}, 2},
      {"undefined option", {"-mode", "setup", "-bogus"}, 2},
  };
  for (const Stream broken : {Stream::Closed, Stream::BrokenPipe}) {
    SCOPED_TRACE(broken == Stream::Closed ? "closed" : "broken pipe");
    for (const OutputCase& c : toStdout) {
      SCOPED_TRACE(c.label);
      const RunResult r = runKestrove(c.args, {}, Streams{broken, Stream::Captured});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, "");
    }
    for (const OutputCase& c : toStderr) {
      SCOPED_TRACE(c.label);
      const RunResult r = runKestrove(c.args, {}, Streams{Stream::Captured, broken});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
    }
  }
}

// Linux takes at most 128 KiB in one argument, so a value this long is the longest a caller
// can pass.
constexpr std::size_t kLongestArgument = 128 * 1024 - 1;

TEST(OversizedInput, LongestArgumentsEndInTheirErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string longText(kLongestArgument, 'A');
  const std::vector<Case> cases = {
      {{"-mode", "encrypt", "-mPub", credentials().at("mPub"), "-data", longText},
       "Error: message too long for RSA key size\n"},
      // 131071 characters of base64 hold 98303 bytes.
      {{"-mode", "setup", "-uPub", longText}, "Error: Public key too large: 98303\n"},
      {{"-mode", "decrypt", "-uPri", longText.substr(1) + "!"},
       "Error: illegal base64 data at input byte 131070\n"},
      {{"-mode", "checkPass", "-uPass", longText, "-pHash", kHash}, "false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const RunResult r = runKestrove(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(OversizedInput, OptionRepeatedTenThousandTimesKeepsTheLastValue) {
  for (const bool rightOneLast : {true, false}) {
    SCOPED_TRACE(rightOneLast ? "right password last" : "right password first");
    std::vector<std::string> args = {"-mode", "checkPass", "-pHash", kHash};
    if (!rightOneLast) args.insert(args.end(), {"-uPass", kHashPassword});
    for (int i = 0; i < 9'999; ++i) args.insert(args.end(), {"-uPass=wrong " + std::to_string(i)});
    if (rightOneLast) args.insert(args.end(), {"-uPass", kHashPassword});
    const RunResult r = runKestrove(args);
    EXPECT_EQ(r.out, rightOneLast ? "true\n" : "false\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(OversizedInput, HundredThousandArguments) {
  std::vector<std::string> args = {"-mode", "checkPass", "-uPass", kHashPassword, "-pHash", kHash};
  while (args.size() < 100'000) args.insert(args.end(), {"-nPub", "x"});
  const RunResult r = runKestrove(args);
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(r.status, 0);

  // The same, refused at the very end: the diagnostic names the last argument.
  args.push_back("-bogus");
  const RunResult refused = runKestrove(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.substr(0, 40), "flag provided but not defined: -bogus\nUs");
}

// Values larger than a command line can carry, through the modes themselves: 1 MiB in each
// place that could make a mode read, decode or hash without bound.
TEST(OversizedInput, MebibyteValuesThroughTheModes) {
  const std::string mebibyte(1 << 20, 'a');
  const std::string mebibyteBase64 = base64Encode(Bytes(1 << 20, 0x5a));
  const auto& cred = credentials();
  using Set = std::vector<std::pair<cli::OptionValue cli::Options::*, std::string>>;
  struct Case {
    std::string label;
    Set set;
    // The error message; or "true"/"false", checkPass's answer; or "" for changePass's three
    // lines.
    std::string out;
  };
  const Set chain = {
      {&cli::Options::uPass, fixturePassword()}, {&cli::Options::uSalt, cred.at("uSalt")},
      {&cli::Options::uPri, cred.at("uPri")},    {&cli::Options::uPub, cred.at("uPub")},
      {&cli::Options::umPri, cred.at("umPri")},  {&cli::Options::mPub, cred.at("mPub")}};
  const auto withChain = [&chain](std::string mode, Set more) {
    more.insert(more.begin(), chain.begin(), chain.end());
    more.insert(more.begin(), {&cli::Options::mode, std::move(mode)});
    return more;
  };
  const std::vector<Case> cases = {
      {"encrypt data",
       {{&cli::Options::mode, "encrypt"},
        {&cli::Options::mPub, cred.at("mPub")},
        {&cli::Options::data, mebibyte}},
       "message too long for RSA key size"},
      {"setup uPub",
       {{&cli::Options::mode, "setup"}, {&cli::Options::uPub, mebibyteBase64}},
       "Public key too large: 1048576"},
      {"decrypt data", withChain("decrypt", Set{{&cli::Options::data, mebibyteBase64}}),
       "decryption error"},
      {"decrypt uPri", withChain("decrypt", Set{{&cli::Options::uPri, mebibyteBase64}}),
       "Private key too large"},
      {"authorise nPub", withChain("authorise", Set{{&cli::Options::nPub, mebibyteBase64}}),
       "Public key too large: 1048576"},
      {"checkPass pHash",
       {{&cli::Options::mode, "checkPass"},
        {&cli::Options::uPass, kHashPassword},
        {&cli::Options::pHash, kHash + mebibyte}},
       "true"},
      {"checkPass uPass",
       {{&cli::Options::mode, "checkPass"},
        {&cli::Options::uPass, kHashPassword + mebibyte},
        {&cli::Options::pHash, kHash}},
       "false"},
      {"changePass nPass",
       {{&cli::Options::mode, "changePass"},
        {&cli::Options::uPass, fixturePassword()},
        {&cli::Options::nPass, mebibyte},
        {&cli::Options::uSalt, cred.at("uSalt")},
        {&cli::Options::uPri, cred.at("uPri")},
        {&cli::Options::uPub, cred.at("uPub")}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cli::Options options;
    for (const auto& [field, value] : c.set) (options.*field).set(value, 1, 0);
    const auto output = cli::modeOutput(options);
    if (c.out.empty()) {
      ASSERT_TRUE(output.has_value()) << output.error().message;
      EXPECT_EQ(std::count(output->begin(), output->end(), '\n'), 3);
    } else if (c.out == "true" || c.out == "false") {
      ASSERT_TRUE(output.has_value()) << output.error().message;
      EXPECT_EQ(std::string(output->begin(), output->end()), c.out + "\n");
    } else {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().message, c.out);
    }
  }
}

}  // namespace
}  // namespace kestrove
