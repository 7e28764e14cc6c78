// SPDX-License-Identifier: Apache-2.0
// The request reader and the protocol's names, the session's handle table and the stack scrub,
// without a process.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fault_injection.hpp"
#include "fixture_reader.hpp"
#include "session.hpp"
#include "request.hpp"
#include "modes.hpp"
#include "options.hpp"

namespace {

using kestrove::batch::Job;
using kestrove::batch::Request;
using kestrove::batch::SecretText;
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

// Only a JSON integer is an integer: its decimal text is kept for the checks that need a number
// (maxCost); fractions, exponents, numbers past 64 bits and other types leave it empty.
TEST(BatchRequest, IntegersKeptAsTheirDecimalText) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"13", "13"},           {"-4", "-4"},   {"0", "0"},   {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", ""},           {"13.0", ""}, {"1e1", ""},
      {"1.5", ""},            {R"("13")", ""}, {"null", ""}, {"true", ""},
      {"[13]", ""},           {R"({"a":13})", ""},
  };
  for (const auto& [value, integer] : cases) {
    SCOPED_TRACE(value);
    Request request;
    ASSERT_FALSE(kestrove::batch::readRequest(R"({"mode":"checkPass","maxCost":)" + value + "}", request));
    ASSERT_EQ(request.members.size(), 2u);
    EXPECT_EQ(request.members[1].integer, integer);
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

// A request's value on the stack is gone once scrubStack has run: the mark a deeper call left
// below the caller's frame, where a parser's buffer would lie, is no longer there. The stack
// below the frame is read through a pointer kept from the call that marked it, with no call in
// between to reuse it, a word at a time: scrubStack's own frame (its return address, a stack
// canary) lies over the top of the mark, and no such word is ever the mark.
constexpr std::size_t kMarkWords = 512;
constexpr std::uint64_t kMark = 0xa5a5a5a5a5a5a5a5;

[[gnu::noinline]] std::uintptr_t markStack() {
  std::array<std::uint64_t, kMarkWords> value;
  for (std::uint64_t& word : value) *static_cast<volatile std::uint64_t*>(&word) = kMark;
  // Where it lay, as a number the compiler cannot trace back to the array (which it would warn
  // about), and the marks kept as if read.
  auto at = reinterpret_cast<std::uintptr_t>(value.data());
  asm volatile("" : "+r"(at) : : "memory");
  return at;
}

TEST(BatchStack, ScrubClearsWhatDeeperCallsLeft) {
#ifdef KESTROVE_SANITIZED
  // AddressSanitizer may move frames to a stack of its own making.
  GTEST_SKIP() << "the stack is laid out by the sanitizer";
#endif
  const auto* marked = reinterpret_cast<const volatile std::uint64_t*>(markStack());
  std::size_t left = 0;
  for (std::size_t i = 0; i < kMarkWords; ++i) left += marked[i] == kMark ? 1 : 0;
  // The check can see a mark: unscrubbed, it is still there.
  const std::size_t unscrubbed = left;
  ASSERT_EQ(markStack(), reinterpret_cast<std::uintptr_t>(marked));
  kestrove::batch::scrubStack();
  left = 0;
  for (std::size_t i = 0; i < kMarkWords; ++i) left += marked[i] == kMark ? 1 : 0;
  EXPECT_EQ(unscrubbed, kMarkWords);
  EXPECT_EQ(left, 0u);
}

// The unlock requests of these tests: the fixture user, who holds the master key.
std::string unlockLine() {
  const auto& c = kestrove_test::DecryptCredentials();
  return nlohmann::json{{"mode", "unlock"},
                        {"uPass", kestrove_test::DecryptCredentialsPassword()},
                        {"uSalt", c.at("uSalt")},
                        {"uPri", c.at("uPri")},
                        {"uPub", c.at("uPub")},
                        {"umPri", c.at("umPri")},
                        {"mPub", c.at("mPub")}}
      .dump();
}

std::string text(const SecretText& t) { return std::string(t.begin(), t.end()); }

// Memory that runs out while an unlock stores its handle, at each allocation where it can: the
// request is answered "out of memory", its reservation is given back and no handle is left
// behind. With a cap of one, a reservation lost would make every later unlock wait for ever.
TEST(BatchHandles, ReservationGivenBackWhenAnAllocationFails) {
  namespace faults = kestrove::batch::faults;
  Session session(1);
  // The three allocations of Handles::add (the shared key, the handle's text, the table's
  // entry), then the response, made after the handle.
  for (unsigned at = 1; at <= 4; ++at) {
    SCOPED_TRACE("allocation " + std::to_string(at));
    auto prepared = session.prepare(unlockLine());
    ASSERT_TRUE(std::holds_alternative<Job>(prepared)) << text(std::get<SecretText>(prepared));
    ASSERT_EQ(session.handles().pending(), 1u);
    faults::failAllocationAt = at;
    const SecretText response = std::get<Job>(prepared).run();
    prepared = SecretText();  // the job and its values gone, as the worker drops them
    EXPECT_EQ(faults::failAllocationAt.load(), 0u) << "the failure was never reached";
    faults::failAllocationAt = 0;
    EXPECT_EQ(text(response), R"({"error":"out of memory","reason":"no_memory"})");
    ASSERT_EQ(session.handles().pending(), 0u);
    ASSERT_EQ(session.handles().held(), 0u);
  }
  // Every failure behind it, at the cap: the next unlock reserves at once and makes its handle.
  auto prepared = session.prepare(unlockLine());
  ASSERT_TRUE(std::holds_alternative<Job>(prepared));
  const std::string made = text(std::get<Job>(prepared).run());
  EXPECT_EQ(made.find(R"({"handle":")"), 0u) << made;
  EXPECT_EQ(session.handles().held(), 1u);
  EXPECT_EQ(session.handles().pending(), 0u);
}

}  // namespace
