// SPDX-License-Identifier: Apache-2.0
// base64url (RFC 4648 section 5) without padding: the text form of every binary option and
// result.
#pragma once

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

// Decodes each text in order; the first text that fails ends the call with its error.
Result<std::vector<Bytes>> base64Decode(std::span<const std::string_view> texts);

}  // namespace kestrove
