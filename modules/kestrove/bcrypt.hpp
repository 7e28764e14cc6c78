// bcrypt password hashes in their 60-character modular-crypt text.
#pragma once

#include <string>

#include "bytes.hpp"

namespace kestrove {

inline constexpr int kBcryptCost = 10;
inline constexpr std::size_t kBcryptSaltBytes = 16;

// "$2a$<cost>$" followed by 22 characters of salt and 31 of hash. The key is the password and
// one zero byte; only the first 72 bytes of it count. Errors: the hasher's.
Result<std::string> BcryptHash(ByteView password, int cost, ByteView salt16);

// A new hash text at kBcryptCost with a salt from the random source.
Result<std::string> BcryptNewHash(ByteView password);

// Compares password with a stored hash text in constant time. Errors when the text cannot be
// read: too short, bad prefix, version too new, cost out of range, salt not bcrypt base64.
Result<bool> BcryptCompare(ByteView password, std::string_view hash);

}  // namespace kestrove
