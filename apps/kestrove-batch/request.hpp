// SPDX-License-Identifier: Apache-2.0
// Reading one request line of kestrove-batch: strict JSON (nlohmann's parser, driven event by
// event), one object whose members are kept in line order, values that may be passwords held
// in wiped buffers, and the "id" kept as compact JSON text to echo back. Also the JSON text of
// the responses' values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"

namespace kestrove::batch {

// Text that may hold a secret (a password, a plaintext, a response carrying one): wiped when
// freed, and, since growing it frees the old buffer through the same allocator, when it grows.
using SecretText = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;

// Why a request failed, as its response states it: the message, and the reason's name. The
// reasons are the library's (reasonName) and the two of the protocol below.
struct Failure {
  std::string message;
  std::string_view reason;
};

// The request cannot be read or does not fit the protocol: not JSON, not an object, a
// duplicate, unknown or missing name, a wrong type, an over-long or unterminated line, an
// unknown handle.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
// An unlock past the cap on handles held at once.
inline constexpr std::string_view kTooManyHandles = "too_many_handles";

// A library error as a failure: its text and its reason's name, unchanged.
inline Failure failureOf(const Error& error) {
  return Failure{error.message, reasonName(error.reason)};
}

// One member of the request object other than "id".
struct Member {
  std::string name;       // as given (the JSON string's UTF-8 bytes)
  bool isString = false;  // whether the value was a JSON string; only then is value set
  SecretBytes value;      // the string's UTF-8 bytes, escapes resolved
  // For a JSON number without a fraction or an exponent that fits 64 bits (signed or not):
  // its value in decimal. Empty for every other value, 13.0 and 1e1 included.
  std::string integer;
};

struct Request {
  // The value of "id" as compact JSON text, when the request has one: the same JSON value
  // with the whitespace between tokens removed, object members in their order, each number
  // with a fraction or an exponent, or too large for 64 bits, exactly as written, other
  // numbers as integers in decimal ("-0" becomes "0"), and strings written with the fewest
  // escapes JSON needs ("\u00e9" becomes "é", "\/" becomes "/").
  std::optional<std::string> id;
  std::vector<Member> members;  // the other members, in line order
};

// Parses one line (without its newline) as one request. Strict JSON, as RFC 8259 has it: no
// comments, no trailing commas, nothing after the value but whitespace, UTF-8 only; and no
// object, at any depth, names one member twice. Failures (kInvalidRequest):
//   "request is not valid JSON (error at byte <n>)", n counted from 1 over the line,
//   "request is not a JSON object",
//   "duplicate name in request: <name>" (the name escaped as escapeInput does).
// The parser's messages are not passed on: they quote the input, which may hold a password.
std::optional<Failure> readRequest(std::string_view line, Request& request);

// value as a JSON string literal, quotes included: escapes only for the quote, the backslash
// and control characters; other characters as their UTF-8 bytes. value must be valid UTF-8
// (isUtf8).
SecretText jsonString(std::string_view value);

// Whether bytes are well-formed UTF-8 (RFC 3629: shortest forms only, no surrogates, nothing
// above U+10FFFF), so that they can be a JSON string.
bool isUtf8(ByteView bytes);

}  // namespace kestrove::batch
