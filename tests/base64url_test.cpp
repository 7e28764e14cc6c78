// SPDX-License-Identifier: Apache-2.0
#include "base64url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove {
namespace {

using namespace std::literals;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Printable form of a text for traces: control and non-ASCII bytes as \xNN.
std::string shown(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f) {
      out += ch;
    } else {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::string illegalAt(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

TEST(Base64Url, KnownValuesBothWays) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      // RFC 4648 section 10, without the padding.
      {""sv, ""sv},
      {"f"sv, "Zg"sv},
      {"fo"sv, "Zm8"sv},
      {"foo"sv, "Zm9v"sv},
      {"foob"sv, "Zm9vYg"sv},
      {"fooba"sv, "Zm9vYmE"sv},
      {"foobar"sv, "Zm9vYmFy"sv},
      // The two characters where base64url differs from base64.
      {"\xfb\xff"sv, "-_8"sv},
      {"\xfb\xef\xbe"sv, "----"sv},
      {"\xff\xff\xff"sv, "____"sv},
      {"\0\0\0\0"sv, "AAAAAA"sv},
      // Every character of the alphabet, in order.
      {"\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71"
       "\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e"
       "\xbb\xf3\xdf\xbf"sv,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"sv},
  };
  for (const auto& [raw, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Encode(bytesOf(raw)), text);
    const auto decoded = base64DecodeOne(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, bytesOf(raw));
  }
}

TEST(Base64Url, RoundTripsEveryShortLength) {
  const std::array<std::uint8_t, 4> fills{0x00, 0xff, 0x80, 0x7f};
  for (std::size_t length = 0; length <= 5; ++length) {
    for (const std::uint8_t fill : fills) {
      Bytes raw(length);
      // Vary the bytes so that a swapped or repeated byte cannot pass.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(fill ^ (i * 0x35));
      }
      SCOPED_TRACE("length " + std::to_string(length) + " fill " + std::to_string(fill));
      const std::string text = base64Encode(raw);
      EXPECT_EQ(text.size(), (length * 4 + 2) / 3);
      EXPECT_EQ(text.find('='), std::string::npos);
      const auto decoded = base64DecodeOne(text);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      EXPECT_EQ(*decoded, raw);
    }
  }
}

TEST(Base64Url, DecodesAcceptedForms) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      // Line breaks anywhere are skipped, leading and trailing included.
      {"\r\n"sv, ""sv},
      {"\n\n\r"sv, ""sv},
      {"Zm9v\r\nYmFy"sv, "foobar"sv},
      {"\nZg\n"sv, "f"sv},
      {"Z\ng"sv, "f"sv},
      {"Z\r\nm\n8"sv, "fo"sv},
      {"\r\n\r\nZm9vYmFy\r\n"sv, "foobar"sv},
      // Bits past the last whole byte of a short final group are dropped, not checked.
      {"Zh"sv, "f"sv},
      {"Zv"sv, "f"sv},
      {"Zm9"sv, "fo"sv},
      {"Zm_"sv, "fo"sv},
      {"Zm9vZv"sv, "foof"sv},
  };
  for (const auto& [text, raw] : cases) {
    SCOPED_TRACE(shown(text));
    const auto decoded = base64DecodeOne(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, bytesOf(raw));
  }
}

TEST(Base64Url, RefusesWithTheOffendingOffset) {
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      // A final group of one character: the offset is the text's length less one.
      {"A"sv, 0},
      {"AAAAA"sv, 4},
      {"AAAAB\n"sv, 5},
      {"AAAAB\r\n\r\n"sv, 8},
      {"\r\nA"sv, 2},
      {"A\r\n"sv, 2},
      // Padding is not accepted anywhere.
      {"AA=A"sv, 2},
      {"AA=="sv, 2},
      {"Zg=="sv, 2},
      {"AAA="sv, 3},
      {"Zm9v="sv, 4},
      // The other base64 alphabet and everything else outside this one.
      {"AA+A"sv, 2},
      {"AA/A"sv, 2},
      {"A A"sv, 1},
      {"A\tA"sv, 1},
      {"AAA\0"sv, 3},
      {"AA\x80" "A"sv, 2},
      {"AA\xff" "A"sv, 2},
      {"\xc3\xa9"sv, 0},
      // A bad character comes before a single final character is noticed.
      {"AAAAB="sv, 5},
      // Line breaks directly after the bad character move the offset to the last of them.
      {"AB\n\n="sv, 4},
      {"A=\r\n"sv, 3},
      {"A=\r\nB"sv, 3},
      {"A=\n\n\r\nBB"sv, 5},
      {"AAAAB!\r\n"sv, 7},
      {"!\n"sv, 1},
      // ...but only those directly after it.
      {"A=B\n"sv, 1},
      {"A=\nB\n"sv, 2},
      {"\n\n=AA"sv, 2},
  };
  for (const auto& [text, offset] : cases) {
    SCOPED_TRACE(shown(text));
    const auto decoded = base64DecodeOne(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, illegalAt(offset));
  }
}

// The note for a value in standard base64 or padded: the first of '+', '/' and '=' wherever it
// is, whatever the decoder reports; nothing for texts without one, valid or not.
TEST(Base64Url, HintNamesTheFirstCharacterOfStandardBase64) {
  const std::string note =
      "values are base64url without padding: '-' and '_' for '+' and '/', no '='; first ";
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"AA+A"sv, "'+' at byte 2"},
      {"AA/A"sv, "'/' at byte 2"},
      {"Zg=="sv, "'=' at byte 2"},
      {"+/=="sv, "'+' at byte 0"},
      {"ab/c+d="sv, "'/' at byte 2"},
      // Counted over the whole text, line breaks included, as the decoder counts.
      {"AAAA\r\nAAA="sv, "'=' at byte 9"},
      // The decoder stops at the first bad byte, the note names the first of these three.
      {"A*AA+"sv, "'+' at byte 4"},
  };
  for (const auto& [text, where] : cases) {
    SCOPED_TRACE(shown(text));
    EXPECT_EQ(base64Hint(text), note + where);
  }
  // A long value, as a key pasted from elsewhere: offsets past the first few digits.
  EXPECT_EQ(base64Hint(std::string(107, 'A') + "+AAAA"), note + "'+' at byte 107");
  for (const std::string_view text : {""sv, "AAAA"sv, "A-_A"sv, "A"sv, "A A"sv, "A*"sv, "\xc3\xa9"sv}) {
    SCOPED_TRACE(shown(text));
    EXPECT_EQ(base64Hint(text), std::nullopt);
  }
  // The decoder's message stays the command line's: the note is never part of it.
  EXPECT_EQ(base64DecodeOne("AA+A").error().message, illegalAt(2));
}

TEST(Base64Url, LargeInputWithLineBreaks) {
  Bytes raw(1 << 20);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  const std::string text = base64Encode(raw);
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";

  for (const std::string& input : {text, wrapped}) {
    const auto decoded = base64DecodeOne(input);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_TRUE(*decoded == raw);
  }
}

TEST(Base64Url, DecodesAListInOrderOrFailsOnTheFirstBadText) {
  struct Case {
    std::vector<std::string_view> texts;
    std::vector<std::string_view> raws;  // when decoding succeeds
    std::string error;                   // when it fails
  };
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{"Zg", "", "Zm8"}, {"f", "", "fo"}, ""},
      {{"Zm9v", "\n", "Zg\r\n"}, {"foo", "", "f"}, ""},
      // Offsets count within the failing text, not across the list.
      {{"Zg", "AA=A", "!"}, {}, illegalAt(2)},
      {{"!", "AA=A"}, {}, illegalAt(0)},
      {{"Zg", "Zm8", "Zm9vY"}, {}, illegalAt(4)},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Appended piece by piece: "[" + shown(t) trips GCC 12's bogus -Wrestrict at -O3
    // (GCC bug 105651).
    for (std::string_view t : c.texts) trace.append("[").append(shown(t)).append("]");
    SCOPED_TRACE(trace);
    const auto decoded = base64Decode(c.texts);
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    ASSERT_EQ(decoded->size(), c.raws.size());
    for (std::size_t i = 0; i < c.raws.size(); ++i) EXPECT_EQ((*decoded)[i], bytesOf(c.raws[i]));
  }
}

TEST(Base64Url, MultiJoinsWithNewlinesAndNoneAfterTheLast) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> cases = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, "\n"},
      {{"f"}, "Zg"},
      {{"f", "fo", "foo"}, "Zg\nZm8\nZm9v"},
      {{"\xfb\xff", ""}, "-_8\n"},
  };
  for (const auto& [raws, text] : cases) {
    SCOPED_TRACE(shown(text));
    std::vector<Bytes> store;
    for (std::string_view r : raws) store.push_back(bytesOf(r));
    const std::vector<ByteView> views(store.begin(), store.end());
    EXPECT_EQ(base64Multi(views), text);
  }
}

}  // namespace
}  // namespace kestrove
