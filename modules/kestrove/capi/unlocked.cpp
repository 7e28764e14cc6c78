// SPDX-License-Identifier: Apache-2.0
// The unlocked handle: a user's copy of the master key opened once, for many calls.
#include <array>
#include <cstdint>
#include <utility>

#include "call.hpp"
#include "kestrove.h"
#include "records.hpp"
#include "unlock.hpp"

// The handle behind kestrove_unlocked: named as kestrove.h declares it, outside any namespace.
struct kestrove_unlocked {
  kestrove::UnlockedMaster master;
};

using namespace kestrove::capi;

namespace {

kestrove_status unlock(const uint8_t* password, size_t password_size,
                       const kestrove_credentials* credentials, kestrove_unlocked** handle,
                       kestrove_error* error, Shapes shapes) {
  if (handle == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  *handle = nullptr;
  if (credentials == nullptr) return reportFailure(error, invalidArgument(kNullRecord).error());
  return run<0>(error, {}, [&](auto&) -> Status {
    const Input pass{password, password_size};
    const auto record = checkedRecord(credentials, {pass});
    if (!record) return std::unexpected(record.error());
    auto opened = shapes == Shapes::kChecked
                      ? kestrove::UnlockedMaster::Unlock(pass.view(), *record)
                      : kestrove::UnlockedMaster::Unlock(pass.view(), record->salt,
                                                         record->sealed, record->publicKey,
                                                         record->wrapped, record->masterPublic);
    if (!opened) return failed(std::move(opened.error()));
    // If this allocation fails, the key is wiped as `opened` goes out of scope.
    *handle = new kestrove_unlocked{std::move(*opened)};
    return {};
  });
}

}  // namespace

extern "C" {

kestrove_status kestrove_unlock_with(const uint8_t* password, size_t password_size,
                                     const kestrove_credentials* credentials,
                                     kestrove_unlocked** handle, kestrove_error* error) {
  return unlock(password, password_size, credentials, handle, error, Shapes::kChecked);
}

kestrove_status kestrove_unlock(const uint8_t* password, size_t password_size, const uint8_t* salt,
                                size_t salt_size, const uint8_t* sealed, size_t sealed_size,
                                const uint8_t* public_key, size_t public_key_size,
                                const uint8_t* wrapped, size_t wrapped_size,
                                const uint8_t* master_public, size_t master_public_size,
                                kestrove_unlocked** handle, kestrove_error* error) {
  const kestrove_credentials user = looseRecord(salt, salt_size, sealed, sealed_size, public_key,
                                                public_key_size, wrapped, wrapped_size,
                                                master_public, master_public_size);
  return unlock(password, password_size, &user, handle, error, Shapes::kAsGiven);
}

kestrove_status kestrove_unlocked_decrypt(const kestrove_unlocked* handle,
                                          const uint8_t* ciphertext, size_t ciphertext_size,
                                          kestrove_buffer* plaintext, kestrove_error* error) {
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    if (handle == nullptr) return invalidArgument(kNullHandle);
    const Input ct{ciphertext, ciphertext_size};
    if (auto ok = checkInputs(std::array{ct}); !ok) return ok;
    auto made = handle->master.Decrypt(ct.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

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

// The destructor wipes the key.
void kestrove_unlocked_free(kestrove_unlocked* handle) { delete handle; }

}  // extern "C"
