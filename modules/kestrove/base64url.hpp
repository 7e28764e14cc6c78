// SPDX-License-Identifier: Apache-2.0
// base64url (RFC 4648 section 5) without padding: the text form of every binary option and
// result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"

namespace kestrove {

// The unpadded base64url text of bytes.
std::string base64Encode(ByteView bytes);

// Each value encoded, joined by "\n", with no newline after the last.
std::string base64Multi(std::span<const ByteView> values);

// Decodes one unpadded base64url text. CR and LF are skipped wherever they are. Errors:
// "illegal base64 data at input byte <n>" for '=', any byte outside the alphabet, or a final
// group of one character; n counts from 0 over the whole text.
Result<Bytes> base64DecodeOne(std::string_view text);

// What a text that fails to decode may have meant: when it holds '+', '/' or '=' (standard
// base64's two characters, or padding), the note "values are base64url without padding: '-'
// and '_' for '+' and '/', no '='; first '<c>' at byte <n>", n the first such character's
// offset, counted as base64DecodeOne counts. nullopt for any other text. Kept apart from
// base64DecodeOne, whose message the command line prints as it is.
std::optional<std::string> base64Hint(std::string_view text);

// base64DecodeOne, with base64Hint's note added to the message in parentheses where there is
// one: "illegal base64 data at input byte 107 (values are base64url ...; first '+' at byte
// 107)". For the interfaces other than the command line (kestrove-batch, the C, Python and
// Node.js helpers), whose callers paste values from elsewhere; the message still starts with
// the command line's text.
Result<Bytes> base64DecodeTaught(std::string_view text);

// Decodes each text in order; the first text that fails ends the call with its error.
Result<std::vector<Bytes>> base64Decode(std::span<const std::string_view> texts);

}  // namespace kestrove
