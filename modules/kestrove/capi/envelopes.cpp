// SPDX-License-Identifier: Apache-2.0
// Key IDs and envelopes: the C forms of keyid.hpp and envelope.hpp.
#include <array>
#include <cstdint>
#include <utility>

#include "base64url.hpp"
#include "call.hpp"
#include "handle.hpp"
#include "envelope.hpp"
#include "kestrove.h"
#include "keyid.hpp"
#include "records.hpp"
#include "unlock.hpp"


using namespace kestrove::capi;

namespace {

// The C header's sizes and limits must be the library's own numbers, so that a C caller who sizes
// a buffer or checks a length against the header agrees with what the library enforces; a mismatch
// stops the build.
static_assert(KESTROVE_KEY_ID_SIZE == kestrove::kKeyIdBytes);
static_assert(KESTROVE_KEY_ID_TEXT_SIZE == kestrove::kKeyIdTextBytes);
static_assert(KESTROVE_ENVELOPE_OVERHEAD == kestrove::kEnvelopeOverhead);
static_assert(KESTROVE_MAX_ENVELOPE_DATA == kestrove::kMaxEnvelopeData);
static_assert(KESTROVE_MAX_ENVELOPE_CONTEXT == kestrove::kMaxEnvelopeContext);

// A result of bytes, or its error as a failure.
template <class T>
Status put(auto& out, kestrove::Result<T>&& made) {
  // On failure the library's message and reason are passed on unchanged and nothing is put in the
  // output; on success the bytes go into the one output buffer, whose allocation may throw
  // std::bad_alloc, which run turns into KESTROVE_NO_MEMORY.
  if (!made) return failed(std::move(made.error()));
  out.put(0, *made);
  return {};
}

}  // namespace

extern "C" {

kestrove_status kestrove_key_id(const uint8_t* public_key, size_t public_key_size,
                                kestrove_buffer* id, kestrove_error* error) {
  // run empties id and checks it before the body starts, so even a NULL public key with nonzero
  // size leaves id reading empty.
  return run<1>(error, {id}, [&](auto& out) -> Status {
    const Input pub{public_key, public_key_size};
    if (auto ok = checkInputs(std::array{pub}); !ok) return ok;
    auto text = kestrove::KeyIdText(pub.view());
    if (!text) return failed(std::move(text.error()));
    // The text is copied as bytes with a NUL after them, so the caller can read id.data as a C
    // string of id.size characters.
    out.put(0, kestrove::asBytes(*text));
    return {};
  });
}

kestrove_status kestrove_envelope_encrypt(const uint8_t* master_public, size_t master_public_size,
                                          const uint8_t* data, size_t data_size,
                                          const uint8_t* context, size_t context_size,
                                          kestrove_buffer* envelope, kestrove_error* error) {
  return run<1>(error, {envelope}, [&](auto& out) -> Status {
    const Input pub{master_public, master_public_size};
    // A NULL data pointer with data_size 0 stands for empty plaintext; with any other size the
    // call fails as an invalid argument before EnvelopeEncrypt runs.
    const Input plain{data, data_size};
    const Input bound{context, context_size};
    if (auto ok = checkInputs(std::array{pub, plain, bound}); !ok) return ok;
    return put(out, kestrove::EnvelopeEncrypt(pub.view(), plain.view(), bound.view()));
  });
}

kestrove_status kestrove_envelope_decrypt(const uint8_t* password, size_t password_size,
                                          const kestrove_credentials* credentials,
                                          const uint8_t* envelope, size_t envelope_size,
                                          const uint8_t* context, size_t context_size,
                                          kestrove_buffer* plaintext, kestrove_error* error) {
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    const Input pass{password, password_size};
    const Input sealed{envelope, envelope_size};
    const Input bound{context, context_size};
    // checkedRecord takes the credentials together with the three inputs; its error is already a
    // failure of this interface and is returned as it is, not through failed.
    const auto record = checkedRecord(credentials, {pass, sealed, bound});
    if (!record) return std::unexpected(record.error());
    return put(out,
               kestrove::EnvelopeDecrypt(pass.view(), *record, sealed.view(), bound.view()));
  });
}

kestrove_status kestrove_unlocked_envelope_decrypt(const kestrove_unlocked* handle,
                                                   const uint8_t* envelope, size_t envelope_size,
                                                   const uint8_t* context, size_t context_size,
                                                   kestrove_buffer* plaintext,
                                                   kestrove_error* error) {
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    // The handle is checked inside run rather than before it, so plaintext is already emptied and
    // the error is written by the same path as every other failure.
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input sealed{envelope, envelope_size};
    const Input bound{context, context_size};
    if (auto ok = checkInputs(std::array{sealed, bound}); !ok) return ok;
    // The master key comes from the handle, so no password or credentials are needed; the handle
    // is only read here, never changed.
    return put(out, kestrove::EnvelopeDecrypt(handle->master, sealed.view(), bound.view()));
  });
}

kestrove_status kestrove_unlocked_envelope_rewrap(const kestrove_unlocked* handle,
                                                  const uint8_t* master_public,
                                                  size_t master_public_size,
                                                  const uint8_t* envelope, size_t envelope_size,
                                                  kestrove_buffer* new_envelope,
                                                  kestrove_error* error) {
  return run<1>(error, {new_envelope}, [&](auto& out) -> Status {
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input pub{master_public, master_public_size};
    const Input sealed{envelope, envelope_size};
    if (auto ok = checkInputs(std::array{pub, sealed}); !ok) return ok;
    // Unlike rekey, this takes no context: only the master's public key and the envelope go to
    // EnvelopeRewrap.
    return put(out, kestrove::EnvelopeRewrap(handle->master, pub.view(), sealed.view()));
  });
}

kestrove_status kestrove_unlocked_envelope_rekey(const kestrove_unlocked* handle,
                                                 const uint8_t* master_public,
                                                 size_t master_public_size,
                                                 const uint8_t* envelope, size_t envelope_size,
                                                 const uint8_t* context, size_t context_size,
                                                 kestrove_buffer* new_envelope,
                                                 kestrove_error* error) {
  return run<1>(error, {new_envelope}, [&](auto& out) -> Status {
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input pub{master_public, master_public_size};
    const Input sealed{envelope, envelope_size};
    const Input bound{context, context_size};
    if (auto ok = checkInputs(std::array{pub, sealed, bound}); !ok) return ok;
    return put(out, kestrove::EnvelopeRekey(handle->master, pub.view(), sealed.view(),
                                            bound.view()));
  });
}

kestrove_status kestrove_envelope_key_id(const uint8_t* envelope, size_t envelope_size,
                                         kestrove_buffer* id, kestrove_error* error) {
  // No handle or password is taken: the ID is read from the envelope bytes alone.
  return run<1>(error, {id}, [&](auto& out) -> Status {
    const Input sealed{envelope, envelope_size};
    if (auto ok = checkInputs(std::array{sealed}); !ok) return ok;
    auto raw = kestrove::EnvelopeKeyId(sealed.view());
    if (!raw) return failed(std::move(raw.error()));
    // The raw ID is base64-encoded before it is copied, so id holds text with a NUL after it, as
    // kestrove_key_id's output does.
    out.put(0, kestrove::asBytes(kestrove::base64Encode(*raw)));
    return {};
  });
}

}  // extern "C"
