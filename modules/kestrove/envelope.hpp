// SPDX-License-Identifier: Apache-2.0
// Envelopes: data of any size under the master public key. A fresh random data key per
// envelope encrypts the body with AES-256-GCM, and only that key is wrapped with the master
// key's RSA-OAEP, so that opening costs one private-key operation whatever the size, and a
// rewrap to a new master key re-encrypts only the key part. docs/envelopes.md defines the
// bytes and says what an envelope does and does not promise.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>

#include "bytes.hpp"
#include "keyid.hpp"
#include "mainfuncs.hpp"

namespace kestrove {

class UnlockedMaster;

// The format's fixed parts, in their order.
inline constexpr std::size_t kEnvelopeMagicBytes = 4;       // "kenv"
inline constexpr std::size_t kEnvelopeSaltBytes = 32;
inline constexpr std::size_t kEnvelopeCommitBytes = 32;
inline constexpr std::size_t kEnvelopeWrappedBytes = 384;   // RSA-OAEP under a 3072-bit mPub
inline constexpr std::size_t kEnvelopeTagBytes = 16;
// Everything but the body: magic, version, suite, key ID, salt, commitment, wrapped key, tag.
inline constexpr std::size_t kEnvelopeOverhead = kEnvelopeMagicBytes + 2 + kKeyIdBytes +
                                                 kEnvelopeSaltBytes + kEnvelopeCommitBytes +
                                                 kEnvelopeWrappedBytes + kEnvelopeTagBytes;
// The largest body: the whole envelope's length must fit an int, the length type of
// libcrypto's cipher calls and of the bindings' buffers (GCM's own bound, 2^36 - 32 bytes, is
// far above).
inline constexpr std::size_t kMaxEnvelopeData =
    static_cast<std::size_t>(std::numeric_limits<int>::max()) - kEnvelopeOverhead;
// The largest caller context: a record ID, a column, a tenant.
inline constexpr std::size_t kMaxEnvelopeContext = 65535;

// What an envelope given where a plain ciphertext belongs gives, and the reverse
// (Reason::kInvalidInput): they are told apart by their form alone, never by decrypting.
inline constexpr std::string_view kEnvelopeNotPlain =
    "an envelope, not a plain ciphertext: open it as an envelope";
inline constexpr std::string_view kPlainNotEnvelope =
    "a plain ciphertext, not an envelope: open it with decrypt";

// True when bytes have an envelope's form (its magic and at least its fixed parts), so that a
// plain decryption can name the mix-up instead of failing as a bad ciphertext.
bool LooksLikeEnvelope(ByteView bytes) noexcept;

// Seals data under the master public key, bound to `context` (may be empty; must be given
// again, byte for byte, to open it). Every call draws a new data key and salt.
// Errors (Reason::kInvalidInput): CheckShape's for mPub; "data too large for an envelope: <n>
// bytes (at most <kMaxEnvelopeData>)"; "envelope context too large: <n> bytes (at most
// 65535)"; then the random source's, the cipher's, encryptData's.
Result<Bytes> EnvelopeEncrypt(ByteView masterPublicBytes, ByteView data, ByteView context = {});

// Opens an envelope with a user's stored values, as kestrove::Decrypt opens a ciphertext.
// Errors: kPlainNotEnvelope for a plain ciphertext's size; the context's size; CheckShape's
// for the record; the unlocking chain's (wrong_password, mismatched_credentials); then one
// error, kDecryptionError with Reason::kBadCiphertext, for every way the envelope can fail
// (its form, version, wrapped key, data key's tag, commitment, context, body or tag). No byte
// of the body is returned unless the tag is right.
Result<SecretBytes> EnvelopeDecrypt(ByteView password, const Credentials& user,
                                    ByteView envelope, ByteView context = {});

// Opens an envelope with an unlocked master key (one use of the handle). Errors: as above,
// the handle's instead of the unlocking chain's (handle_expired, no unlocked key).
Result<SecretBytes> EnvelopeDecrypt(const UnlockedMaster& handle, ByteView envelope,
                                    ByteView context = {});

// The envelope with its data key wrapped again for another master public key, and that key's
// ID: the body, its tag, salt and commitment are kept as they are, so the cost does not depend
// on the size. The data key is checked against the commitment first; the body is not read
// (opening checks it). The data key stays the same: whoever held the old master key and the
// old envelope can still read this one's body (EnvelopeRekey ends that). One use of the
// handle. Errors: CheckShape's for the new mPub (before any use); kPlainNotEnvelope; the
// handle's; kDecryptionError (Reason::kBadCiphertext) for every fault of the envelope found;
// encryptData's.
Result<Bytes> EnvelopeRewrap(const UnlockedMaster& handle, ByteView newMasterPublicBytes,
                             ByteView envelope);

// The envelope opened (with `context`) and sealed again under a new data key for
// newMasterPublicBytes (the same master key or another), with the same context: for removing
// a member who may have kept the old data key. Errors: EnvelopeDecrypt's, then
// EnvelopeEncrypt's.
Result<Bytes> EnvelopeRekey(const UnlockedMaster& handle, ByteView newMasterPublicBytes,
                            ByteView envelope, ByteView context = {});

// The key ID an envelope names for its master key: a hint, not checked by anything (the key
// ID is not authenticated), for finding records under a retired key without a password.
// Errors: kPlainNotEnvelope; kDecryptionError (Reason::kBadCiphertext) when the bytes are not
// of an envelope's form and version.
Result<Bytes> EnvelopeKeyId(ByteView envelope);

}  // namespace kestrove
