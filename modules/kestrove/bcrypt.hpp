// SPDX-License-Identifier: Apache-2.0
// bcrypt password hashes in their 60-character modular-crypt text.
#pragma once

#include <string>

#include "bytes.hpp"

namespace kestrove {

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kBcryptSaltBytes = 16;

// "$2a$<cost>$" followed by 22 characters of salt and 31 of hash. The key is the password and
// one zero byte; only the first 72 bytes of it count. Errors: "bcrypt: invalid parameters"
// unless salt16 has 16 bytes and cost is 4 to 31; "bcrypt: hashing failed".
Result<std::string> BcryptHash(ByteView password, int cost, ByteView salt16);

// A new hash text at kBcryptCost with a salt from the random source.
// Errors: the random source's, BcryptHash's.
Result<std::string> BcryptNewHash(ByteView password);

// True when password hashes to the stored hash text (compared in constant time), false when
// not. Errors when the text cannot be read: "bcrypt: hash too short" (under 59 characters),
// "bcrypt: invalid hash prefix", "bcrypt: hash version too new" (above $2),
// "bcrypt: invalid cost <field>" (outside 4 to 31; bytes of the field outside printable ASCII
// shown as \n, \x00, \xff and so on, so the message stays one line),
// "illegal base64 data at input byte <offset in the salt>".
Result<bool> BcryptCompare(ByteView password, std::string_view hash);

// The cost a hash text names, read with BcryptCompare's checks, in its order, up to the cost
// field (the salt is not read). Errors: those of BcryptCompare before the salt's.
Result<int> BcryptCost(std::string_view hash);

}  // namespace kestrove
