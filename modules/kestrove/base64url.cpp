// SPDX-License-Identifier: Apache-2.0
#include "base64url.hpp"

#include <array>
#include <cstdint>

namespace kestrove {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kLineBreak = -2;

// Value of every byte: its 6 bits, kLineBreak for CR and LF, kInvalid for the rest ('='
// included, since padding is never written).
constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t v = 0; v < kAlphabet.size(); ++v) {
    table[static_cast<unsigned char>(kAlphabet[v])] = static_cast<std::int8_t>(v);
  }
  table['\r'] = kLineBreak;
  table['\n'] = kLineBreak;
  return table;
}();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

Error illegalAt(std::size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset), Reason::kInvalidInput};
}

}  // namespace

std::string base64Encode(ByteView bytes) {
  std::string text;
  text.resize((bytes.size() * 4 + 2) / 3);
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                                std::uint32_t{bytes[i + 2]};
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[group >> 12 & 0x3f];
    *out++ = kAlphabet[group >> 6 & 0x3f];
    *out++ = kAlphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[group >> 12 & 0x3f];
  } else if (rest == 2) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    *out++ = kAlphabet[group >> 18];
    *out++ = kAlphabet[group >> 12 & 0x3f];
    *out++ = kAlphabet[group >> 6 & 0x3f];
  }
  return text;
}

std::string base64Multi(std::span<const ByteView> values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += '\n';
    text += base64Encode(values[i]);
  }
  return text;
}

Result<Bytes> base64DecodeOne(std::string_view text) {
  // Written through a pointer into a buffer sized for the longest possible result, then
  // trimmed once: no growth while decoding.
  Bytes bytes(text.size() / 4 * 3 + 2);
  std::uint8_t* out = bytes.data();
  std::uint32_t group = 0;
  unsigned held = 0;  // characters in group
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int8_t v = kDecodeTable[static_cast<unsigned char>(text[i])];
    if (v >= 0) {
      group = group << 6 | static_cast<std::uint32_t>(v);
      if (++held == 4) {
        *out++ = static_cast<std::uint8_t>(group >> 16);
        *out++ = static_cast<std::uint8_t>(group >> 8);
        *out++ = static_cast<std::uint8_t>(group);
        group = 0;
        held = 0;
      }
    } else if (v == kInvalid) {
      // The reported offset takes in the line breaks that directly follow the bad character.
      while (i + 1 < text.size() && isLineBreak(text[i + 1])) ++i;
      return std::unexpected(illegalAt(i));
    }
  }
  // A final group of 2 or 3 characters holds 1 or 2 whole bytes; its remaining low bits are
  // dropped whatever they are. One character holds no whole byte.
  switch (held) {
    case 1:
      return std::unexpected(illegalAt(text.size() - 1));
    case 2:
      *out++ = static_cast<std::uint8_t>(group >> 4);
      break;
    case 3:
      *out++ = static_cast<std::uint8_t>(group >> 10);
      *out++ = static_cast<std::uint8_t>(group >> 2);
      break;
    default:
      break;
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

std::optional<std::string> base64Hint(std::string_view text) {
  // Those who paste standard base64 (or a padded value) are told which alphabet is meant and
  // where the first character of the other one is; the decoder's own offset may name an
  // earlier byte that is wrong for another reason.
  const std::size_t at = text.find_first_of("+/=");
  if (at == std::string_view::npos) return std::nullopt;
  return "values are base64url without padding: '-' and '_' for '+' and '/', no '='; first '" +
         std::string(1, text[at]) + "' at byte " + std::to_string(at);
}

Result<Bytes> base64DecodeTaught(std::string_view text) {
  auto bytes = base64DecodeOne(text);
  if (!bytes) {
    if (auto hint = base64Hint(text)) bytes.error().message += " (" + *hint + ")";
  }
  return bytes;
}

Result<std::vector<Bytes>> base64Decode(std::span<const std::string_view> texts) {
  std::vector<Bytes> values;
  values.reserve(texts.size());
  for (const std::string_view text : texts) {
    auto decoded = base64DecodeOne(text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    values.push_back(std::move(*decoded));
  }
  return values;
}

}  // namespace kestrove
