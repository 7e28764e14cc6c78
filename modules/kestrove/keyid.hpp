// SPDX-License-Identifier: Apache-2.0
// Key IDs: a stable name for a public key, so that a store can say which master key a record
// is under and who holds a wrap of which master key without opening anything.
// docs/key-ids.md defines the bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bytes.hpp"

namespace kestrove {

// Length of a key ID: all of SHA3-256, since a store uses it as an identifier that someone who
// makes keys may try to collide (docs/key-ids.md says why 32 bytes and not fewer).
inline constexpr std::size_t kKeyIdBytes = 32;
// Its base64url text, unpadded.
inline constexpr std::size_t kKeyIdTextBytes = 43;

// The two kinds of key a key ID names; the value is the role byte hashed into the ID.
enum class KeyRole : std::uint8_t { kMaster = 0x01, kUser = 0x02 };

// The key ID of a public key: SHA3-256 of the label "kestrove/key-id/v1", the role byte and the
// modulus at its role's fixed width. The modulus is read as a number (leading zero bytes
// ignored, as every key operation reads it); its size gives its role: 3072 bits a master key
// (mPub), 3584 bits a user's key (uPub, nPub). An ID says nothing about whether the key is
// genuine, who made a value tagged with it, or which key to encrypt to.
// Errors (Reason::kInvalidInput): "not a kestrove public key: <n> bytes without leading zeros
// (an mPub is 384, a uPub 448)", then CheckShape's for the role's value (an even modulus).
Result<Bytes> KeyId(ByteView publicKey);

// KeyId's base64url text (43 characters): how every surface shows a key ID.
Result<std::string> KeyIdText(ByteView publicKey);

// The role KeyId gives a public key (checked as KeyId checks it). Same errors.
Result<KeyRole> KeyRoleOf(ByteView publicKey);

}  // namespace kestrove
