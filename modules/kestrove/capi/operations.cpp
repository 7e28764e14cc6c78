// SPDX-License-Identifier: Apache-2.0
// The operations of the C interface, one body each. The functions of 0.2, which take the stored
// values as loose arguments, build the record and call the record form: whatever an operation
// checks and reports, it does in one place.
#include <array>
#include <cstdint>
#include <utility>

#include "base64url.hpp"
#include "call.hpp"
#include "kestrove.h"
#include "mainfuncs.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "shapes.hpp"
#include "text.hpp"

using namespace kestrove::capi;

namespace {

// The operations whose values may be of any size (the 0.2 functions, as the command line) and
// those that check their shapes first (the record forms and the functions added since).
kestrove_status authorise(const uint8_t* password, size_t password_size,
                          const kestrove_credentials* credentials, const uint8_t* new_public,
                          size_t new_public_size, kestrove_buffer* new_wrapped,
                          kestrove_error* error, Shapes shapes) {
  // Runs inside run with the single output new_wrapped; the lambda fills slot 0 through out.put
  // and returns an empty Status on success or an unexpected error, which run receives together
  // with the error sink.
  return run<1>(error, {new_wrapped}, [&](auto& out) -> Status {
    const Input pass{password, password_size};
    const Input pub{new_public, new_public_size};
    // checkedRecord looks at the credentials record together with the two loose inputs; its own
    // error is passed on as it stands through std::unexpected, while errors from the library
    // further down go through failed.
    const auto record = checkedRecord(credentials, {pass, pub});
    if (!record) return std::unexpected(record.error());
    // With kChecked the whole record goes to the record overload; otherwise its five fields are
    // unpacked in the order salt, sealed, public key, wrapped, master public, which is the order
    // the loose overload takes them.
    auto made = shapes == Shapes::kChecked
                    ? kestrove::Authorise(pass.view(), *record, pub.view())
                    : kestrove::Authorise(pass.view(), record->salt, record->sealed,
                                          record->publicKey, record->wrapped,
                                          record->masterPublic, pub.view());
    if (!made) return failed(std::move(made.error()));
    // Slot 0 is new_wrapped, the only buffer given to run above.
    out.put(0, *made);
    return {};
  });
}

kestrove_status changePass(const uint8_t* password, size_t password_size,
                           const uint8_t* new_password, size_t new_password_size,
                           const kestrove_credentials* user, kestrove_buffer* new_sealed,
                           kestrove_buffer* new_salt, kestrove_buffer* new_hash,
                           kestrove_error* error, Shapes shapes) {
  // The slots follow the order of the buffer list here: 0 sealed, 1 salt, 2 hash. Callers whose
  // parameters come in another order must pass the buffers in this one.
  return run<3>(error, {new_sealed, new_salt, new_hash}, [&](auto& out) -> Status {
    const Input pass{password, password_size};
    const Input next{new_password, new_password_size};
    // Only salt, sealed and public key are read from the record on the loose path below, so a
    // record with no wrapped or master public values still serves that path.
    const auto record = checkedRecord(user, {pass, next});
    if (!record) return std::unexpected(record.error());
    auto made = shapes == Shapes::kChecked
                    ? kestrove::ChangePassword(pass.view(), next.view(), *record)
                    : kestrove::ChangePassword(pass.view(), next.view(), record->salt,
                                               record->sealed, record->publicKey);
    if (!made) return failed(std::move(made.error()));
    out.put(0, made->sealed);
    out.put(1, made->salt);
    // The hash goes through asBytes before it is stored, unlike the sealed and salt fields, which
    // are put as they are.
    out.put(2, kestrove::asBytes(made->hash));
    return {};
  });
}

kestrove_status encrypt(const uint8_t* master_public, size_t master_public_size,
                        const uint8_t* data, size_t data_size, kestrove_buffer* ciphertext,
                        kestrove_error* error, Shapes shapes) {
  return run<1>(error, {ciphertext}, [&](auto& out) -> Status {
    const Input pub{master_public, master_public_size};
    const Input plain{data, data_size};
    // Both inputs are checked on every path. The master public value has no record around it here,
    // so its shape is checked separately below.
    if (auto ok = checkInputs(std::array{pub, plain}); !ok) return ok;
    if (shapes == Shapes::kChecked) {
      // Only the kChecked path holds the master public value to the kMPub shape before Encrypt
      // runs; on kAsGiven the value reaches Encrypt as given.
      if (auto ok = kestrove::CheckShape(kestrove::Value::kMPub, pub.view()); !ok) {
        return failed(std::move(ok.error()));
      }
    }
    auto made = kestrove::Encrypt(pub.view(), plain.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

kestrove_status decrypt(const uint8_t* password, size_t password_size,
                        const kestrove_credentials* credentials, const uint8_t* ciphertext,
                        size_t ciphertext_size, kestrove_buffer* plaintext, kestrove_error* error,
                        Shapes shapes) {
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    const Input pass{password, password_size};
    const Input ct{ciphertext, ciphertext_size};
    // The ciphertext is checked alongside the password as one of the loose inputs of the record
    // check.
    const auto record = checkedRecord(credentials, {pass, ct});
    if (!record) return std::unexpected(record.error());
    // As in authorise, kChecked takes the record overload and the other path passes the same five
    // fields, followed by the ciphertext, to the loose overload.
    auto made = shapes == Shapes::kChecked
                    ? kestrove::Decrypt(pass.view(), *record, ct.view())
                    : kestrove::Decrypt(pass.view(), record->salt, record->sealed,
                                        record->publicKey, record->wrapped, record->masterPublic,
                                        ct.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

}  // namespace

extern "C" {

// Returns the version macro, a string literal, so the caller receives static storage that needs no
// freeing.
const char* kestrove_version(void) { return KESTROVE_VERSION; }

const char* kestrove_libcrypto(void) { return kestrove::RuntimeInfo().libcrypto.c_str(); }

const char* kestrove_libcrypto_version(void) {
  return kestrove::RuntimeInfo().libcryptoVersion.c_str();
}

kestrove_status kestrove_new_user(const uint8_t* password, size_t password_size,
                                  kestrove_buffer* sealed, kestrove_buffer* public_key,
                                  kestrove_buffer* salt, kestrove_buffer* hash,
                                  kestrove_error* error) {
  // Four outputs, filled in the order of this list: sealed, public key, salt, hash.
  return run<4>(error, {sealed, public_key, salt, hash}, [&](auto& out) -> Status {
    const Input pass{password, password_size};
    // The password gets the common input check only; it has no shape to check.
    if (auto ok = checkInputs(std::array{pass}); !ok) return ok;
    auto made = kestrove::NewUser(pass.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, made->sealed);
    out.put(1, made->publicKey);
    out.put(2, made->salt);
    out.put(3, kestrove::asBytes(made->hash));
    return {};
  });
}

kestrove_status kestrove_setup(const uint8_t* public_key, size_t public_key_size,
                               kestrove_buffer* wrapped, kestrove_buffer* master_public,
                               kestrove_error* error) {
  // The public key is not checked for shape here, unlike in kestrove_setup_ex, so Setup runs on
  // whatever bytes are given.
  return run<2>(error, {wrapped, master_public}, [&](auto& out) -> Status {
    const Input pub{public_key, public_key_size};
    if (auto ok = checkInputs(std::array{pub}); !ok) return ok;
    auto made = kestrove::Setup(pub.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, made->wrappedMaster);
    out.put(1, made->masterPublic);
    return {};
  });
}

kestrove_status kestrove_check_pass_limited(const uint8_t* password, size_t password_size,
                                            const char* hash, size_t hash_size,
                                            unsigned max_cost, int* matches,
                                            kestrove_error* error) {
  // The output pointer is checked before run, because the line after writes through it; this
  // failure is reported directly through reportFailure.
  if (matches == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  *matches = 0;
  // matches has already been set to 0, so every failure inside run leaves the caller with 0 rather
  // than an old value.
  return run<0>(error, {}, [&](auto&) -> Status {
    const Input pass{password, password_size};
    // The hash is checked as bytes and read as text with the same explicit size, so both views
    // cover the same hash_size bytes.
    const Input text{asBytes(hash), hash_size};
    if (auto ok = checkInputs(std::array{pass, text}); !ok) return ok;
    // max_cost is handed on unchanged; the plain form below calls this with 0. A true result
    // becomes 1 and a false one 0.
    auto result = kestrove::CheckPassword(pass.view(), asText(hash, hash_size), max_cost);
    if (!result) return failed(std::move(result.error()));
    *matches = *result ? 1 : 0;
    return {};
  });
}

kestrove_status kestrove_check_pass(const uint8_t* password, size_t password_size,
                                    const char* hash, size_t hash_size, int* matches,
                                    kestrove_error* error) {
  // The same check with max_cost 0; every null check and the reset of matches happen in the
  // limited form.
  return kestrove_check_pass_limited(password, password_size, hash, hash_size, 0, matches, error);
}

kestrove_status kestrove_authorise_with(const uint8_t* password, size_t password_size,
                                        const kestrove_credentials* credentials,
                                        const uint8_t* new_public, size_t new_public_size,
                                        kestrove_buffer* new_wrapped, kestrove_error* error) {
  return authorise(password, password_size, credentials, new_public, new_public_size, new_wrapped,
                   error, Shapes::kChecked);
}

kestrove_status kestrove_authorise(const uint8_t* password, size_t password_size,
                                   const uint8_t* salt, size_t salt_size, const uint8_t* sealed,
                                   size_t sealed_size, const uint8_t* public_key,
                                   size_t public_key_size, const uint8_t* wrapped,
                                   size_t wrapped_size, const uint8_t* master_public,
                                   size_t master_public_size, const uint8_t* new_public,
                                   size_t new_public_size, kestrove_buffer* new_wrapped,
                                   kestrove_error* error) {
  // The loose values are gathered into a credentials record on the stack; its address stays valid
  // until authorise returns, which is as long as it is used.
  const kestrove_credentials user = looseRecord(salt, salt_size, sealed, sealed_size, public_key,
                                                public_key_size, wrapped, wrapped_size,
                                                master_public, master_public_size);
  return authorise(password, password_size, &user, new_public, new_public_size, new_wrapped,
                   error, Shapes::kAsGiven);
}

kestrove_status kestrove_change_pass_with(const uint8_t* password, size_t password_size,
                                          const uint8_t* new_password, size_t new_password_size,
                                          const kestrove_credentials* user,
                                          kestrove_buffer* new_sealed, kestrove_buffer* new_salt,
                                          kestrove_buffer* new_hash, kestrove_error* error) {
  // The record form: the same body as the 0.2 function, with shapes checked.
  return changePass(password, password_size, new_password, new_password_size, user, new_sealed,
                    new_salt, new_hash, error, Shapes::kChecked);
}

// 0.2's order of outputs: salt, sealed, hash.
kestrove_status kestrove_change_pass(const uint8_t* password, size_t password_size,
                                     const uint8_t* new_password, size_t new_password_size,
                                     const uint8_t* salt, size_t salt_size, const uint8_t* sealed,
                                     size_t sealed_size, const uint8_t* public_key,
                                     size_t public_key_size, kestrove_buffer* new_salt,
                                     kestrove_buffer* new_sealed, kestrove_buffer* new_hash,
                                     kestrove_error* error) {
  // Wrapped and master public are given as null with size 0, since changing the password reads
  // only salt, sealed and public key from the record.
  const kestrove_credentials user = looseRecord(salt, salt_size, sealed, sealed_size, public_key,
                                                public_key_size, nullptr, 0, nullptr, 0);
  // new_sealed is passed before new_salt so that each buffer lands in the slot changePass fills
  // with the matching value, although the 0.2 signature lists the salt first.
  return changePass(password, password_size, new_password, new_password_size, &user, new_sealed,
                    new_salt, new_hash, error, Shapes::kAsGiven);
}

kestrove_status kestrove_encrypt(const uint8_t* master_public, size_t master_public_size,
                                 const uint8_t* data, size_t data_size,
                                 kestrove_buffer* ciphertext, kestrove_error* error) {
  // kAsGiven, so the master public value skips the kMPub check; kestrove_encrypt_ex is the same
  // call with kChecked.
  return encrypt(master_public, master_public_size, data, data_size, ciphertext, error,
                 Shapes::kAsGiven);
}

kestrove_status kestrove_decrypt_with(const uint8_t* password, size_t password_size,
                                      const kestrove_credentials* credentials,
                                      const uint8_t* ciphertext, size_t ciphertext_size,
                                      kestrove_buffer* plaintext, kestrove_error* error) {
  return decrypt(password, password_size, credentials, ciphertext, ciphertext_size, plaintext,
                 error, Shapes::kChecked);
}

kestrove_status kestrove_decrypt(const uint8_t* password, size_t password_size,
                                 const uint8_t* salt, size_t salt_size, const uint8_t* sealed,
                                 size_t sealed_size, const uint8_t* public_key,
                                 size_t public_key_size, const uint8_t* wrapped,
                                 size_t wrapped_size, const uint8_t* master_public,
                                 size_t master_public_size, const uint8_t* ciphertext,
                                 size_t ciphertext_size, kestrove_buffer* plaintext,
                                 kestrove_error* error) {
  const kestrove_credentials user = looseRecord(salt, salt_size, sealed, sealed_size, public_key,
                                                public_key_size, wrapped, wrapped_size,
                                                master_public, master_public_size);
  return decrypt(password, password_size, &user, ciphertext, ciphertext_size, plaintext, error,
                 Shapes::kAsGiven);
}

kestrove_status kestrove_new_user_ex(const uint8_t* password, size_t password_size,
                                     kestrove_new_user_result* result, kestrove_error* error) {
  // The result must be checked here, because the member addresses taken below need a real object.
  // The remaining work, with no shape check, is done by kestrove_new_user.
  if (result == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  return kestrove_new_user(password, password_size, &result->sealed, &result->public_key,
                           &result->salt, &result->hash, error);
}

kestrove_status kestrove_setup_ex(const uint8_t* public_key, size_t public_key_size,
                                  kestrove_setup_result* result, kestrove_error* error) {
  if (result == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  // run is called here directly rather than through kestrove_setup, so that a shape check can come
  // between the input check and Setup.
  return run<2>(error, {&result->wrapped, &result->master_public}, [&](auto& out) -> Status {
    const Input pub{public_key, public_key_size};
    if (auto ok = checkInputs(std::array{pub}); !ok) return ok;
    // Before the key generation, which takes a second.
    if (auto ok = kestrove::CheckShape(kestrove::Value::kUPub, pub.view()); !ok) {
      return failed(std::move(ok.error()));
    }
    auto made = kestrove::Setup(pub.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, made->wrappedMaster);
    out.put(1, made->masterPublic);
    return {};
  });
}

kestrove_status kestrove_change_pass_ex(const uint8_t* password, size_t password_size,
                                        const uint8_t* new_password, size_t new_password_size,
                                        const kestrove_credentials* user,
                                        kestrove_change_pass_result* result,
                                        kestrove_error* error) {
  // Checked for the same reason as in kestrove_new_user_ex: the field addresses below need a real
  // result.
  if (result == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  return changePass(password, password_size, new_password, new_password_size, user,
                    &result->sealed, &result->salt, &result->hash, error, Shapes::kChecked);
}

kestrove_status kestrove_encrypt_ex(const uint8_t* master_public, size_t master_public_size,
                                    const uint8_t* data, size_t data_size,
                                    kestrove_buffer* ciphertext, kestrove_error* error) {
  return encrypt(master_public, master_public_size, data, data_size, ciphertext, error,
                 Shapes::kChecked);
}

// A null result is ignored. Otherwise each of the four buffers is passed to release in turn, the
// same set that kestrove_new_user_ex fills.
void kestrove_new_user_result_free(kestrove_new_user_result* result) {
  if (result == nullptr) return;
  for (kestrove_buffer* b : {&result->sealed, &result->public_key, &result->salt, &result->hash}) {
    release(b);
  }
}

// Releases the two buffers that kestrove_setup_ex fills, ignoring a null result.
void kestrove_setup_result_free(kestrove_setup_result* result) {
  if (result == nullptr) return;
  for (kestrove_buffer* b : {&result->wrapped, &result->master_public}) release(b);
}

// Releases the three buffers that kestrove_change_pass_ex fills, ignoring a null result.
void kestrove_change_pass_result_free(kestrove_change_pass_result* result) {
  if (result == nullptr) return;
  for (kestrove_buffer* b : {&result->sealed, &result->salt, &result->hash}) release(b);
}

// The steps run in this order: a null name, the common input check on the data, the lookup of the
// name and then the shape check. The first one to fail is reported through run.
kestrove_status kestrove_check_value(const char* name, const uint8_t* data, size_t size,
                                     kestrove_error* error) {
  return run<0>(error, {}, [&](auto&) -> Status {
    if (name == nullptr) return invalidArgument(kNullInput);
    const Input value{data, size};
    if (auto ok = checkInputs(std::array{value}); !ok) return ok;
    // valueNamed maps the name to one of the kestrove::Value kinds; an unknown name gives an empty
    // result.
    const auto which = kestrove::valueNamed(name);
    if (!which) {
      // The name is passed through escapeInput before it is joined into the message.
      return invalidArgument("invalid argument: no stored value is named " +
                             kestrove::escapeInput(name));
    }
    if (auto ok = kestrove::CheckShape(*which, value.view()); !ok) {
      return failed(std::move(ok.error()));
    }
    return {};
  });
}

kestrove_status kestrove_base64url_encode(const uint8_t* data, size_t size, kestrove_buffer* text,
                                          kestrove_error* error) {
  // After the input check the encoding cannot fail; base64Encode returns text, which asBytes turns
  // into bytes for the buffer.
  return run<1>(error, {text}, [&](auto& out) -> Status {
    const Input in{data, size};
    if (auto ok = checkInputs(std::array{in}); !ok) return ok;
    out.put(0, kestrove::asBytes(kestrove::base64Encode(in.view())));
    return {};
  });
}

kestrove_status kestrove_base64url_decode(const char* text, size_t text_size,
                                          kestrove_buffer* data, kestrove_error* error) {
  return run<1>(error, {data}, [&](auto& out) -> Status {
    // The text is checked as bytes with text_size, then read as text with that same size for
    // decoding.
    const Input in{asBytes(text), text_size};
    if (auto ok = checkInputs(std::array{in}); !ok) return ok;
    // Any error from base64DecodeTaught is passed through failed and no buffer is filled; on
    // success the decoded bytes go to slot 0.
    auto bytes = kestrove::base64DecodeTaught(asText(text, text_size));
    if (!bytes) return failed(std::move(bytes.error()));
    out.put(0, *bytes);
    return {};
  });
}

}  // extern "C"
