// SPDX-License-Identifier: Apache-2.0
// The shapes of the values kestrove makes, checked before any cryptography: a value of the
// wrong kind (a uPub where an mPub belongs, a salt and a sealed key swapped, a dropped column)
// is named for what it is, instead of failing deep inside as a wrong password or a lost key.
// The command line and the 0.2 C functions take values of other sizes as they always did; the
// record forms and the functions added since check.
#pragma once

#include <optional>
#include <string_view>

#include "bytes.hpp"
#include "credentials.hpp"

namespace kestrove {

// The stored values, by the command line's names.
enum class Value { kMPub, kUPub, kNPub, kUmPri, kUSalt, kUPri, kPHash };

// "mPub", "uPub", ...
std::string_view valueName(Value value) noexcept;
// The value of that name, exactly as the command line spells it.
std::optional<Value> valueNamed(std::string_view name) noexcept;

// Whether bytes have the shape of such a value as kestrove makes it:
//   mPub: a 3072-bit odd modulus (384 bytes); uPub, nPub: a 3584-bit odd modulus (448 bytes);
//   umPri: 448 bytes; uSalt: 16 bytes; uPri: a 16-byte vector and a sealed exponent of a
//   3584-bit key (241 to 464 bytes); pHash: 60 characters, "$2a$", a two-digit cost from 04 to
//   31, "$" and 53 of bcrypt's base64 characters.
// Errors (Reason::kInvalidInput), naming the value:
//   "<name> is <n> bytes, the size of a <other>" when the size is another value's,
//   "<name> is <n> bytes; a <name> is <size> bytes" otherwise,
//   "<name> is not a <bits>-bit odd modulus", "pHash is not a bcrypt hash of the 2a form".
Result<void> CheckShape(Value value, ByteView bytes);

// The values of a user's record, all five, or for `user` only the three a password change reads
// (uSalt, uPri, uPub): the first that fails, in the record's order.
Result<void> CheckShape(const Credentials& credentials);
Result<void> CheckUserShape(const Credentials& user);

}  // namespace kestrove
