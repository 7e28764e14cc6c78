// SPDX-License-Identifier: Apache-2.0
// The request reader and the protocol's names, without a process.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "session.hpp"
#include "request.hpp"
#include "modes.hpp"
#include "options.hpp"

namespace {

using kestrove::batch::Request;
using kestrove::batch::Session;

std::string answer(Session& session, std::string_view line) {
  auto prepared = session.prepare(line);
  const auto* response = std::get_if<kestrove::batch::SecretText>(&prepared);
  return response == nullptr ? std::string("(job)") : std::string(response->begin(), response->end());
}

// Members keep their order and their bytes, escapes resolved; the id is taken out.
TEST(BatchRequest, MembersInOrder) {
  Request request;
  ASSERT_FALSE(kestrove::batch::readRequest(
      R"({"b":"x\u0000y","id":[1],"a":1,"c":{"d":"e"}})", request));
  EXPECT_EQ(request.id, "[1]");
  ASSERT_EQ(request.members.size(), 3u);
  EXPECT_EQ(request.members[0].name, "b");
  EXPECT_TRUE(request.members[0].isString);
  EXPECT_EQ(std::string(request.members[0].value.begin(), request.members[0].value.end()),
            std::string("x\0y", 3));
  EXPECT_EQ(request.members[1].name, "a");
  EXPECT_FALSE(request.members[1].isString);
  EXPECT_EQ(request.members[2].name, "c");
  EXPECT_FALSE(request.members[2].isString);
}

// Every mode and option of the command line is a mode and a name of the protocol: a mode or
// option added to one and not the other fails here.
TEST(BatchRequest, KnowsEveryModeAndOptionOfTheCommandLine) {
  Session session;
  for (const auto& mode : kestrove::cli::modeTable()) {
    const std::string got = answer(session, R"({"mode":")" + std::string(mode.name) + R"("})");
    EXPECT_EQ(got.find("unknown mode"), std::string::npos) << got;
  }
  for (const auto& option : kestrove::cli::optionSpecs()) {
    if (option.name == "mode") continue;
    const std::string got =
        answer(session, R"({"mode":"setup",")" + std::string(option.name) + R"(":""})");
    EXPECT_EQ(got.find("unknown name"), std::string::npos) << got;
  }
}

TEST(BatchRequest, Utf8) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", true},
      {"plain ASCII \x7f", true},
      {"\xc3\xa9", true},                  // U+00E9
      {"\xe2\x82\xac", true},              // U+20AC
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\x80", false},                     // a continuation byte first
      {"\xc3", false},                     // cut short
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xf4\x90\x80\x80", false},         // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},     // five bytes
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},             // bad continuation
      {"ok\xff", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(kestrove::batch::isUtf8(kestrove::asBytes(bytes)), valid)
        << kestrove::batch::jsonString(valid ? bytes : "").size();
  }
}

}  // namespace
