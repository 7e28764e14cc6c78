// SPDX-License-Identifier: Apache-2.0
// The unlocked handle: a user's copy of the master key opened once, for many calls.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "call.hpp"
#include "handle.hpp"
#include "kestrove.h"
#include "records.hpp"
#include "unlock.hpp"


using namespace kestrove::capi;

namespace {

// No limits: what the functions before kestrove_unlock_limited give a handle.
constexpr kestrove_limits kNoLimits{0, 0, 0};

// Every unlock function's body. `limits` is NULL only when kestrove_unlock_limited was given
// NULL, which is refused: no limits at all must be asked for (kestrove_unlock_with), never the
// result of a NULL.
kestrove_status unlock(const uint8_t* password, size_t password_size,
                       const kestrove_credentials* credentials, const kestrove_limits* limits,
                       kestrove_unlocked** handle, kestrove_error* error, Shapes shapes) {
  // The output pointer is checked first and cleared at once, so every later failure, including one
  // inside run, leaves the caller holding NULL rather than a stale handle. A NULL output can only
  // be reported, since there is nowhere to put a handle.
  if (handle == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  *handle = nullptr;
  // A NULL record or NULL limits is refused here, before run is entered and before any value is
  // read through them.
  if (credentials == nullptr) return reportFailure(error, invalidArgument(kNullRecord).error());
  if (limits == nullptr) return reportFailure(error, invalidArgument(kNullLimits).error());
  // run is given no output buffers. The only result is the handle, written through the pointer.
  return run<0>(error, {}, [&](auto&) -> Status {
    const Input pass{password, password_size};
    // The password is checked together with the record's five values. A NULL pointer with a
    // nonzero size in any of them fails here, before any cryptography; a NULL pointer of size zero
    // passes.
    const auto record = checkedRecord(credentials, {pass});
    if (!record) return std::unexpected(record.error());
    // The C limits become the library's, with counts of seconds turned into durations. The
    // all-zero kNoLimits is what the functions before kestrove_unlock_limited pass for "no
    // limits".
    const kestrove::UnlockedMaster::Limits given{
        limits->max_uses, std::chrono::seconds(limits->idle_seconds),
        std::chrono::seconds(limits->max_age_seconds)};
    // kChecked hands the record over whole, which takes the path that checks shapes first.
    // kAsGiven hands over the five values loose, so values of any size reach the cryptography, as
    // in 0.2.
    auto opened = shapes == Shapes::kChecked
                      ? kestrove::UnlockedMaster::Unlock(pass.view(), *record, given)
                      : kestrove::UnlockedMaster::Unlock(pass.view(), record->salt,
                                                         record->sealed, record->publicKey,
                                                         record->wrapped, record->masterPublic,
                                                         given);
    // On failure *handle stays NULL, as cleared above.
    if (!opened) return failed(std::move(opened.error()));
    // If this allocation fails, the key is wiped as `opened` goes out of scope.
    *handle = new kestrove_unlocked{std::move(*opened)};
    // On success the caller owns *handle and must release it with kestrove_unlocked_free.
    return {};
  });
}

}  // namespace

extern "C" {

// This is the record form with no limits, with shapes checked.
kestrove_status kestrove_unlock_with(const uint8_t* password, size_t password_size,
                                     const kestrove_credentials* credentials,
                                     kestrove_unlocked** handle, kestrove_error* error) {
  return unlock(password, password_size, credentials, &kNoLimits, handle, error,
                Shapes::kChecked);
}

// This is the 0.2 form. The loose arguments are gathered into a record of views on the stack, so
// nothing is copied, and they are taken at any size.
kestrove_status kestrove_unlock(const uint8_t* password, size_t password_size, const uint8_t* salt,
                                size_t salt_size, const uint8_t* sealed, size_t sealed_size,
                                const uint8_t* public_key, size_t public_key_size,
                                const uint8_t* wrapped, size_t wrapped_size,
                                const uint8_t* master_public, size_t master_public_size,
                                kestrove_unlocked** handle, kestrove_error* error) {
  const kestrove_credentials user = looseRecord(salt, salt_size, sealed, sealed_size, public_key,
                                                public_key_size, wrapped, wrapped_size,
                                                master_public, master_public_size);
  return unlock(password, password_size, &user, &kNoLimits, handle, error, Shapes::kAsGiven);
}

// The handle is only read. Each call that uses it leaves it open for further calls.
kestrove_status kestrove_unlocked_decrypt(const kestrove_unlocked* handle,
                                          const uint8_t* ciphertext, size_t ciphertext_size,
                                          kestrove_buffer* plaintext, kestrove_error* error) {
  // The handle's NULL check runs inside run, so the failure is reported the same way as a library
  // failure, through error and with the output untouched.
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input ct{ciphertext, ciphertext_size};
    // A NULL ciphertext of nonzero size is refused. A NULL of size zero goes on to Decrypt.
    if (auto ok = checkInputs(std::array{ct}); !ok) return ok;
    auto made = handle->master.Decrypt(ct.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

// new_wrapped receives what the handle's master makes from the given public key, through the
// library's Authorise.
kestrove_status kestrove_unlocked_authorise(const kestrove_unlocked* handle,
                                            const uint8_t* new_public, size_t new_public_size,
                                            kestrove_buffer* new_wrapped, kestrove_error* error) {
  return run<1>(error, {new_wrapped}, [&](auto& out) -> Status {
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input pub{new_public, new_public_size};
    if (auto ok = checkInputs(std::array{pub}); !ok) return ok;
    auto made = handle->master.Authorise(pub.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

// This form takes the caller's limits with shapes checked. NULL limits is refused rather than read
// as no limits.
kestrove_status kestrove_unlock_limited(const uint8_t* password, size_t password_size,
                                        const kestrove_credentials* credentials,
                                        const kestrove_limits* limits, kestrove_unlocked** handle,
                                        kestrove_error* error) {
  return unlock(password, password_size, credentials, limits, handle, error, Shapes::kChecked);
}

kestrove_status kestrove_unlocked_rewrap(const kestrove_unlocked* handle,
                                         const uint8_t* master_public, size_t master_public_size,
                                         const uint8_t* ciphertext, size_t ciphertext_size,
                                         kestrove_buffer* new_ciphertext, kestrove_error* error) {
  return run<1>(error, {new_ciphertext}, [&](auto& out) -> Status {
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input pub{master_public, master_public_size};
    const Input ct{ciphertext, ciphertext_size};
    // Both inputs are checked before any cryptography. If either has a NULL pointer with a nonzero
    // size, the call fails without rewrapping.
    if (auto ok = checkInputs(std::array{pub, ct}); !ok) return ok;
    auto made = handle->master.Rewrap(pub.view(), ct.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

// The target is another open handle, whose master is passed directly in place of a public key's
// bytes.
kestrove_status kestrove_unlocked_rewrap_to(const kestrove_unlocked* handle,
                                            const kestrove_unlocked* target,
                                            const uint8_t* ciphertext, size_t ciphertext_size,
                                            kestrove_buffer* new_ciphertext,
                                            kestrove_error* error) {
  return run<1>(error, {new_ciphertext}, [&](auto& out) -> Status {
    // Either handle being NULL gives the same failure, kNullHandle.
    if (handle == nullptr || target == nullptr) return invalidArgument(kNullHandle);
    const Input ct{ciphertext, ciphertext_size};
    if (auto ok = checkInputs(std::array{ct}); !ok) return ok;
    auto made = handle->master.Rewrap(target->master, ct.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

// new_handle is checked and cleared before run, as in unlock, so a failure anywhere leaves it
// NULL.
kestrove_status kestrove_unlocked_rotate(const kestrove_unlocked* handle,
                                         const uint8_t* public_key, size_t public_key_size,
                                         kestrove_buffer* wrapped, kestrove_buffer* master_public,
                                         kestrove_unlocked** new_handle, kestrove_error* error) {
  if (new_handle == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  *new_handle = nullptr;
  // There are two buffers: wrapped is output 0 and master_public is output 1, matching the put
  // calls below.
  return run<2>(error, {wrapped, master_public}, [&](auto& out) -> Status {
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input pub{public_key, public_key_size};
    if (auto ok = checkInputs(std::array{pub}); !ok) return ok;
    auto made = handle->master.Rotate(pub.view());
    if (!made) return failed(std::move(made.error()));
    // Allocated before the outputs are filled, so that a failure leaves them all empty; if it
    // fails, the new key is wiped as `made` goes out of scope.
    auto* fresh = new kestrove_unlocked{std::move(made->handle)};
    out.put(0, made->setup.wrappedMaster);
    out.put(1, made->setup.masterPublic);
    *new_handle = fresh;
    return {};
  });
}

kestrove_status kestrove_unlocked_status(const kestrove_unlocked* handle,
                                         kestrove_handle_status* status) {
  // This call takes no error object. A NULL handle or a NULL status returns the bare code, with
  // nothing written.
  if (handle == nullptr || status == nullptr) return KESTROVE_INVALID_ARGUMENT;
  const auto now = handle->master.CurrentStatus();
  // A limit that was not set has no time left to report, so it is given as the
  // KESTROVE_NO_TIME_LIMIT value.
  const auto seconds = [](const std::optional<std::chrono::seconds>& left) -> uint32_t {
    if (!left) return KESTROVE_NO_TIME_LIMIT;
    // Limits are at most 2^32 - 1 seconds, so what is left fits; kept below "no limit" anyway.
    return static_cast<uint32_t>(std::min<std::int64_t>(left->count(), KESTROVE_NO_TIME_LIMIT - 1));
  };
  // The flag is written as 0 or 1 for the C caller.
  status->expired = now.expired ? 1 : 0;
  // A real count is capped one below KESTROVE_NO_USE_LIMIT so that it can never be read as "no
  // limit". A count equal to that value would come out as KESTROVE_NO_USE_LIMIT - 1.
  status->uses_left = now.usesLeft ? std::min<uint64_t>(*now.usesLeft, KESTROVE_NO_USE_LIMIT - 1)
                                   : KESTROVE_NO_USE_LIMIT;
  status->idle_seconds_left = seconds(now.idleLeft);
  status->age_seconds_left = seconds(now.ageLeft);
  // All four fields are written on every successful call.
  return KESTROVE_OK;
}

// The destructor wipes the key.
void kestrove_unlocked_free(kestrove_unlocked* handle) { delete handle; }

}  // extern "C"
