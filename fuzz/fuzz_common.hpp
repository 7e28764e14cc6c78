// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: the failure trap, the input framing and a few byte helpers.
#pragma once

#include <openssl/err.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"

namespace kestrove_fuzz {

// A broken property is a finding: say which, then stop the way libFuzzer records as a crash.
inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s\n", property);
    __builtin_trap();
  }
}

// Every library call leaves libcrypto's error queue empty, failed or not: a stale entry would
// be reported as the reason of some later, unrelated failure.
inline void requireCleanErrorQueue() {
  require(ERR_peek_error() == 0, "error queue left non-empty");
}

// Whether an error text is one the library words itself: one line of printable ASCII, from the
// set below. A libcrypto reason string ("no inverse", "invalid length") is a finding: a caller
// cannot act on it, and it names no input. Allocation failures are not fuzzed.
inline bool isKnownError(std::string_view m) {
  for (const unsigned char c : m) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  const auto numberAfter = [m](std::string_view prefix) {
    if (m.substr(0, prefix.size()) != prefix || m.size() == prefix.size()) return false;
    return std::all_of(m.begin() + static_cast<std::ptrdiff_t>(prefix.size()), m.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  static constexpr std::string_view kFixed[] = {
      "Sealed private key too short",   "Private key too large",
      "message too long for RSA key size", "decryption error",
      "Public key has an even modulus", "incorrect password",
      "bcrypt: hash too short",         "bcrypt: invalid hash prefix",
      "bcrypt: hash version too new",   "bcrypt: invalid parameters"};
  // A stored value of the wrong shape, named before any cryptography: "<name> is ...".
  static constexpr std::string_view kValues[] = {"mPub",  "uPub", "nPub", "umPri",
                                                 "uSalt", "uPri", "pHash"};
  const bool namesAValue = std::any_of(std::begin(kValues), std::end(kValues),
                                       [m](std::string_view value) {
                                         return m.size() > value.size() + 4 &&
                                                m.substr(0, value.size()) == value &&
                                                m.substr(value.size(), 4) == " is ";
                                       });
  // The decoder's message, followed, where the text holds standard base64's characters or
  // padding, by the note the interfaces other than the command line add.
  static const std::regex kDecoder(
      R"(illegal base64 data at input byte [0-9]+( \(values are base64url without padding: )"
      R"('-' and '_' for '\+' and '/', no '='; first '[+/=]' at byte [0-9]+\))?)");
  const auto decoderMessage = [m]() { return std::regex_match(m.begin(), m.end(), kDecoder); };
  return namesAValue || std::find(std::begin(kFixed), std::end(kFixed), m) != std::end(kFixed) ||
         numberAfter("Public key too large: ") || decoderMessage() ||
         m.substr(0, 21) == "bcrypt: invalid cost " ||
         (m.substr(0, 13) == "bcrypt: cost " && m.find(" above the limit ") != m.npos);
}

// Several byte strings in one input: each but the last is a 2-byte big-endian length and that
// many bytes (cut short at the end of the input); the last is whatever remains.
inline std::vector<kestrove::Bytes> splitFields(const std::uint8_t* data, std::size_t size,
                                                std::size_t count) {
  std::vector<kestrove::Bytes> fields;
  std::size_t at = 0;
  for (std::size_t f = 0; f + 1 < count; ++f) {
    std::size_t length = 0;
    if (at + 2 <= size) {
      length = std::size_t{data[at]} << 8 | data[at + 1];
      at += 2;
    } else {
      at = size;
    }
    if (length > size - at) length = size - at;
    fields.emplace_back(data + at, data + at + length);
    at += length;
  }
  fields.emplace_back(data + at, data + size);
  return fields;
}

// The inverse of splitFields, for writing seeds.
inline std::string joinFields(const std::vector<kestrove::Bytes>& fields) {
  std::string out;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f + 1 < fields.size()) {
      out += static_cast<char>(fields[f].size() >> 8 & 0xff);
      out += static_cast<char>(fields[f].size() & 0xff);
    }
    out.append(fields[f].begin(), fields[f].end());
  }
  return out;
}

// The bytes of an unsigned big-endian number without its leading zeros: what the library's
// Encode functions give back for bytes it decoded.
inline kestrove::Bytes stripLeadingZeros(kestrove::ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0) ++i;
  return kestrove::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
}

template <class A, class B>
bool sameBytes(const A& a, const B& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

inline kestrove::Bytes fromHex(std::string_view hex) {
  const auto nibble = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  kestrove::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string_view asText(kestrove::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kestrove_fuzz
