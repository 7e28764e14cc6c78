// SPDX-License-Identifier: Apache-2.0
// kestrove's Node-API addon: the operations of kestrove's C interface (kestrove.h), each as a
// function that runs the C call on libuv's thread pool and settles a Promise, and as a
// synchronous one. index.js gives them their public names, records and error classes.
//
// Every argument is copied when the call starts, into memory of the addon's own that is wiped
// when the call ends: the caller may change or reuse its Buffers at once, and no password,
// data or plaintext outlives the call here. Results are new Buffers that belong to the caller.
// No C++ exception is used (node-addon-api with NAPI_DISABLE_CPP_EXCEPTIONS): a wrong argument
// leaves a TypeError pending, which the Promise-returning functions turn into a rejection.
//
// A Worker's environment can be torn down with calls still on the thread pool (worker.terminate(),
// process.exit() in the worker). Node then runs their completions while it frees the environment,
// where no JavaScript can run: every Node-API call that would run some fails there. So every value
// a completion makes is made with the C calls and their statuses checked, and a completion that
// cannot make or settle its result drops it quietly; nothing is ever thrown into such an
// environment (node-addon-api's throw helpers end the whole process when a throw fails). The
// call's copies are wiped either way.
#include <napi.h>

#include <kestrove.h>

#include <string.h>  // explicit_bzero

#include <climits>
#include <cstdint>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace {

// --- Arguments ---------------------------------------------------------------------------------

// Bytes copied from an argument, wiped when released. Everything copied is wiped, public keys
// too: one rule is easier to keep than two, and a wipe costs nothing beside an RSA operation.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { Release(); }

  // Room for size bytes, and a NUL after them (napi_get_value_string_utf8 writes one). Sized
  // once, never grown, so that no unwiped copy is left behind by a reallocation.
  uint8_t* Allocate(size_t size) {
    Release();
    data_ = std::make_unique<uint8_t[]>(size + 1);
    capacity_ = size + 1;
    size_ = size;
    return data_.get();
  }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  kestrove_view view() const { return {data_.get(), size_}; }

 private:
  void Release() {
    if (data_) explicit_bzero(data_.get(), capacity_);
    data_.reset();
    capacity_ = size_ = 0;
  }
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Throws with the C call, whose failure (an environment being torn down) is only a status.
bool ThrowType(Napi::Env env, const std::string& message) {
  napi_throw_type_error(env, nullptr, message.c_str());
  return false;
}

bool CopyUint8Array(Napi::Value value, Bytes& out) {
  if (!value.IsTypedArray() ||
      value.As<Napi::TypedArray>().TypedArrayType() != napi_uint8_array) {
    return false;
  }
  auto array = value.As<Napi::Uint8Array>();
  size_t size = array.ElementLength();
  uint8_t* copy = out.Allocate(size);
  if (size > 0) memcpy(copy, array.Data(), size);
  return true;
}

// Keys, salts, sealed keys and ciphertexts: a Uint8Array (a Buffer is one).
bool ReadRaw(const Napi::CallbackInfo& info, size_t i, const char* name, Bytes& out) {
  if (CopyUint8Array(info[i], out)) return true;
  return ThrowType(info.Env(), std::string(name) + " must be a Buffer or Uint8Array");
}

// A string's UTF-8 bytes, written straight into wiped memory.
bool CopyString(Napi::Env env, Napi::Value value, Bytes& out) {
  size_t size = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &size) != napi_ok) return false;
  uint8_t* copy = out.Allocate(size);
  size_t written = 0;
  if (napi_get_value_string_utf8(env, value, reinterpret_cast<char*>(copy), size + 1,
                                 &written) != napi_ok ||
      written != size) {
    return false;
  }
  return true;
}

// Passwords and data: a string, taken as its UTF-8 encoding, or a Uint8Array.
bool ReadText(const Napi::CallbackInfo& info, size_t i, const char* name, Bytes& out) {
  Napi::Value value = info[i];
  if (value.IsString() ? CopyString(info.Env(), value, out) : CopyUint8Array(value, out)) {
    return true;
  }
  return ThrowType(info.Env(), std::string(name) + " must be a string, Buffer or Uint8Array");
}

// The five stored values, in kestrove_credentials' order, from five arguments.
struct Credentials {
  Bytes salt, sealed, public_key, wrapped, master_public;

  bool Read(const Napi::CallbackInfo& info, size_t first, const char* record, bool user_only) {
    const char* names[] = {"salt", "sealed", "public", "wrapped", "masterPublic"};
    Bytes* fields[] = {&salt, &sealed, &public_key, &wrapped, &master_public};
    // changePass reads only the user's own three; the other two may be absent.
    size_t count = user_only ? 3 : 5;
    for (size_t k = 0; k < count; ++k) {
      std::string name = std::string(record) + "." + names[k];
      if (!ReadRaw(info, first + k, name.c_str(), *fields[k])) return false;
    }
    return true;
  }
  kestrove_credentials View() const {
    return {salt.view(), sealed.view(), public_key.view(), wrapped.view(), master_public.view()};
  }
};

// --- Results and errors ------------------------------------------------------------------------
// Made with Node-API's C calls, each status checked: NULL when a value cannot be made, with an
// exception pending if JavaScript raised one, and none if the environment is being torn down.

// The exception pending, taken (NULL if none): it becomes the call's outcome.
napi_value TakeException(napi_env env) {
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
      napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
    return nullptr;
  }
  return exception;
}

napi_value NewString(napi_env env, const char* text, size_t size = NAPI_AUTO_LENGTH) {
  napi_value value = nullptr;
  if (napi_create_string_utf8(env, text != nullptr ? text : "", size, &value) != napi_ok) {
    return nullptr;
  }
  return value;
}

// An array of the values, NULL if one of them is.
napi_value NewArray(napi_env env, std::initializer_list<napi_value> items) {
  napi_value array = nullptr;
  if (napi_create_array_with_length(env, items.size(), &array) != napi_ok) return nullptr;
  uint32_t index = 0;
  for (napi_value item : items) {
    if (item == nullptr || napi_set_element(env, array, index++, item) != napi_ok) return nullptr;
  }
  return array;
}

// A buffer the library fills; released (and wiped, by kestrove_free) with the call.
class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { kestrove_free(&buffer_); }
  kestrove_buffer* get() { return &buffer_; }
  // The caller's copy, which JavaScript owns from here on.
  napi_value ToBuffer(napi_env env) const {
    napi_value value = nullptr;
    void* data = nullptr;
    napi_status status = buffer_.size == 0
        ? napi_create_buffer(env, 0, &data, &value)
        : napi_create_buffer_copy(env, buffer_.size, buffer_.data, &data, &value);
    return status == napi_ok ? value : nullptr;
  }
  napi_value ToString(napi_env env) const {
    return NewString(env, reinterpret_cast<const char*>(buffer_.data), buffer_.size);
  }

 private:
  kestrove_buffer buffer_{nullptr, 0};
};

struct AddonData {
  // index.js's function (message, reason) => a KestroveError of the reason's class.
  Napi::FunctionReference make_error;
};

napi_value MakeError(napi_env env, const char* message, const char* reason) {
  napi_value text = NewString(env, message);
  napi_value why = NewString(env, reason);
  if (text == nullptr || why == nullptr) return TakeException(env);
  void* data = nullptr;
  napi_value factory = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr &&
      !static_cast<AddonData*>(data)->make_error.IsEmpty() &&
      napi_get_reference_value(env, static_cast<AddonData*>(data)->make_error, &factory) ==
          napi_ok &&
      factory != nullptr) {
    napi_value undefined = nullptr;
    napi_value error = nullptr;
    napi_value args[] = {text, why};
    if (napi_get_undefined(env, &undefined) == napi_ok &&
        napi_call_function(env, undefined, factory, 2, args, &error) == napi_ok) {
      return error;
    }
    // The factory threw (that is the error then), or no JavaScript can run here.
    return TakeException(env);
  }
  napi_value error = nullptr;
  if (napi_create_error(env, nullptr, text, &error) != napi_ok ||
      napi_set_named_property(env, error, "reason", why) != napi_ok) {
    return TakeException(env);
  }
  return error;
}

// The outcome of one C call: its status and error structure.
struct Outcome {
  kestrove_status status = KESTROVE_OK;
  kestrove_error error{};

  napi_value Error(napi_env env) const {
    kestrove_reason reason = kestrove_error_reason(&error);
    // A failure always has a reason; never let one read as "none".
    if (reason == KESTROVE_REASON_NONE) reason = KESTROVE_REASON_INTERNAL_ERROR;
    return MakeError(env, error.message, kestrove_reason_name(reason));
  }
};

// --- The unlocked master key -------------------------------------------------------------------

// A kestrove_unlocked handle shared by the JavaScript object that holds it and by the calls in
// progress on it. Its counters are only touched on the thread of the environment (main thread
// or Worker) that made it: calls are counted when they start and uncounted when their results
// are delivered or dropped, so the key is released (and wiped) only when no thread pool thread
// can be using it. A handle belongs to its environment: a Worker cannot be given another's (a
// structured clone of the JavaScript object carries no handle), and a Worker torn down with
// calls in flight on its own handles releases them as those calls complete.
struct Handle {
  kestrove_unlocked* key = nullptr;
  unsigned calls = 0;
  bool closed = false;

  ~Handle() { kestrove_unlocked_free(key); }
  void Free() {
    kestrove_unlocked_free(key);
    key = nullptr;
  }
  // close(): the key goes at once when no call is using it, else when the last one ends.
  void Close() {
    closed = true;
    if (calls == 0) Free();
  }
};

// Marks the objects this addon made as handles, so that no other object is taken for one.
constexpr napi_type_tag kHandleTag = {0x6b657374726f7665ULL, 0x756e6c6f636b6564ULL};

void FinalizeHandle(napi_env, void* data, void*) {
  // The JavaScript object is gone; calls in progress still hold the handle.
  delete static_cast<std::shared_ptr<Handle>*>(data);
}

std::shared_ptr<Handle>* Unwrap(Napi::Env env, Napi::Value value) {
  bool tagged = false;
  if (!value.IsObject() ||
      napi_check_object_type_tag(env, value, &kHandleTag, &tagged) != napi_ok || !tagged) {
    return nullptr;
  }
  void* data = nullptr;
  if (napi_unwrap(env, value, &data) != napi_ok) return nullptr;
  return static_cast<std::shared_ptr<Handle>*>(data);
}

constexpr const char* kNoUnlockedKey = "no unlocked key";
constexpr const char* kNoTargetKey = "target: no unlocked key";

// One call's claim on a handle, from its start to the delivery of its result.
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (handle_ && --handle_->calls == 0 && handle_->closed) handle_->Free();
  }
  // False with a TypeError pending for an object that is not a handle; true with key() NULL
  // for a closed one.
  bool Acquire(const Napi::CallbackInfo& info, std::size_t index = 0) {
    std::shared_ptr<Handle>* handle = Unwrap(info.Env(), info[index]);
    if (handle == nullptr) return ThrowType(info.Env(), "not an unlocked key");
    if ((*handle)->key != nullptr && !(*handle)->closed) {
      handle_ = *handle;
      ++handle_->calls;
    }
    return true;
  }
  const kestrove_unlocked* key() const { return handle_ ? handle_->key : nullptr; }

 private:
  std::shared_ptr<Handle> handle_;
};

// --- The operations ----------------------------------------------------------------------------
// Each is a struct with Read (the arguments, on the environment's thread; false with a TypeError
// pending), Run (the C call, on any thread), Result (the JavaScript value of a success, on the
// environment's thread; NULL when it cannot be made) and optionally a refusal: a message for a
// call that cannot start.

struct NewUser {
  static constexpr const char* kName = "kestrove.newUser";
  Bytes password;
  Out sealed, public_key, salt, hash;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) { return ReadText(info, 0, "password", password); }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_new_user(password.data(), password.size(), sealed.get(), public_key.get(),
                             salt.get(), hash.get(), error);
  }
  napi_value Result(napi_env env) {
    return NewArray(env, {sealed.ToBuffer(env), public_key.ToBuffer(env), salt.ToBuffer(env),
                          hash.ToString(env)});
  }
};

struct Setup {
  static constexpr const char* kName = "kestrove.setup";
  Bytes public_key;
  Out wrapped, master_public;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    return ReadRaw(info, 0, "publicKey", public_key);
  }
  kestrove_status Run(kestrove_error* error) {
    // The shape first, before a key generation that takes a second: a value that is not a
    // uPub (an mPub, a truncated copy) is refused naming what it looks like.
    kestrove_status status =
        kestrove_check_value("uPub", public_key.data(), public_key.size(), error);
    if (status != KESTROVE_OK) return status;
    return kestrove_setup(public_key.data(), public_key.size(), wrapped.get(),
                          master_public.get(), error);
  }
  napi_value Result(napi_env env) {
    return NewArray(env, {wrapped.ToBuffer(env), master_public.ToBuffer(env)});
  }
};

struct CheckPass {
  static constexpr const char* kName = "kestrove.checkPass";
  Bytes password, hash;
  unsigned max_cost = 0;
  int matches = 0;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!ReadText(info, 0, "password", password)) return false;
    if (!info[1].IsString() || !CopyString(info.Env(), info[1], hash)) {
      return ThrowType(info.Env(), "hash must be a string");
    }
    // options.maxCost: absent for no limit, else a whole number (0 is no limit too).
    Napi::Value limit = info[2];
    if (limit.IsUndefined()) return true;
    if (!limit.IsNumber()) return ThrowType(info.Env(), "options.maxCost must be a number");
    double value = limit.As<Napi::Number>().DoubleValue();
    if (!(value >= 0 && value <= UINT_MAX && std::floor(value) == value)) {
      std::string message =
          "options.maxCost must be a whole number from 0 to " + std::to_string(UINT_MAX);
      napi_throw_range_error(info.Env(), nullptr, message.c_str());
      return false;
    }
    max_cost = static_cast<unsigned>(value);
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_check_pass_limited(password.data(), password.size(),
                                       reinterpret_cast<const char*>(hash.data()), hash.size(),
                                       max_cost, &matches, error);
  }
  napi_value Result(napi_env env) {
    napi_value value = nullptr;
    return napi_get_boolean(env, matches == 1, &value) == napi_ok ? value : nullptr;
  }
};

struct Authorise {
  static constexpr const char* kName = "kestrove.authorise";
  Bytes password, new_public;
  Credentials credentials;
  Out new_wrapped;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    return ReadText(info, 0, "password", password) &&
           credentials.Read(info, 1, "credentials", false) &&
           ReadRaw(info, 6, "newPublic", new_public);
  }
  kestrove_status Run(kestrove_error* error) {
    kestrove_credentials view = credentials.View();
    return kestrove_authorise_with(password.data(), password.size(), &view, new_public.data(),
                                   new_public.size(), new_wrapped.get(), error);
  }
  napi_value Result(napi_env env) { return new_wrapped.ToBuffer(env); }
};

struct ChangePass {
  static constexpr const char* kName = "kestrove.changePass";
  Bytes password, new_password;
  Credentials user;
  Out sealed, salt, hash;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    return ReadText(info, 0, "password", password) &&
           ReadText(info, 1, "newPassword", new_password) && user.Read(info, 2, "user", true);
  }
  kestrove_status Run(kestrove_error* error) {
    kestrove_credentials view = user.View();
    return kestrove_change_pass_with(password.data(), password.size(), new_password.data(),
                                     new_password.size(), &view, sealed.get(), salt.get(),
                                     hash.get(), error);
  }
  napi_value Result(napi_env env) {
    return NewArray(env, {sealed.ToBuffer(env), salt.ToBuffer(env), hash.ToString(env)});
  }
};

struct Encrypt {
  static constexpr const char* kName = "kestrove.encrypt";
  Bytes master_public, data;
  Out ciphertext;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    return ReadRaw(info, 0, "masterPublic", master_public) && ReadText(info, 1, "data", data);
  }
  kestrove_status Run(kestrove_error* error) {
    // The checked form: a uPub in mPub's place would make a ciphertext no one can open.
    return kestrove_encrypt_ex(master_public.data(), master_public.size(), data.data(),
                               data.size(), ciphertext.get(), error);
  }
  napi_value Result(napi_env env) { return ciphertext.ToBuffer(env); }
};

struct Decrypt {
  static constexpr const char* kName = "kestrove.decrypt";
  Bytes password, ciphertext;
  Credentials credentials;
  Out plaintext;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    return ReadText(info, 0, "password", password) &&
           credentials.Read(info, 1, "credentials", false) &&
           ReadRaw(info, 6, "ciphertext", ciphertext);
  }
  kestrove_status Run(kestrove_error* error) {
    kestrove_credentials view = credentials.View();
    return kestrove_decrypt_with(password.data(), password.size(), &view, ciphertext.data(),
                                 ciphertext.size(), plaintext.get(), error);
  }
  napi_value Result(napi_env env) { return plaintext.ToBuffer(env); }
};

// An optional text argument (an envelope's context): undefined or null for none (empty).
bool ReadOptionalText(const Napi::CallbackInfo& info, size_t i, const char* name, Bytes& out) {
  if (info[i].IsUndefined() || info[i].IsNull()) return true;
  return ReadText(info, i, name, out);
}

struct KeyId {
  static constexpr const char* kName = "kestrove.keyId";
  Bytes public_key;
  Out id;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) { return ReadRaw(info, 0, "publicKey", public_key); }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_key_id(public_key.data(), public_key.size(), id.get(), error);
  }
  napi_value Result(napi_env env) { return id.ToString(env); }
};

struct EnvelopeKeyId {
  static constexpr const char* kName = "kestrove.envelopeKeyId";
  Bytes envelope;
  Out id;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) { return ReadRaw(info, 0, "envelope", envelope); }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_envelope_key_id(envelope.data(), envelope.size(), id.get(), error);
  }
  napi_value Result(napi_env env) { return id.ToString(env); }
};

struct EnvelopeEncrypt {
  static constexpr const char* kName = "kestrove.envelopeEncrypt";
  Bytes master_public, data, context;
  Out envelope;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    return ReadRaw(info, 0, "masterPublic", master_public) && ReadText(info, 1, "data", data) &&
           ReadOptionalText(info, 2, "options.context", context);
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_envelope_encrypt(master_public.data(), master_public.size(), data.data(),
                                     data.size(), context.data(), context.size(), envelope.get(),
                                     error);
  }
  napi_value Result(napi_env env) { return envelope.ToBuffer(env); }
};

struct EnvelopeDecrypt {
  static constexpr const char* kName = "kestrove.envelopeDecrypt";
  Bytes password, envelope, context;
  Credentials credentials;
  Out plaintext;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    return ReadText(info, 0, "password", password) &&
           credentials.Read(info, 1, "credentials", false) &&
           ReadRaw(info, 6, "envelope", envelope) &&
           ReadOptionalText(info, 7, "options.context", context);
  }
  kestrove_status Run(kestrove_error* error) {
    kestrove_credentials view = credentials.View();
    return kestrove_envelope_decrypt(password.data(), password.size(), &view, envelope.data(),
                                     envelope.size(), context.data(), context.size(),
                                     plaintext.get(), error);
  }
  napi_value Result(napi_env env) { return plaintext.ToBuffer(env); }
};

// The JavaScript object of a new handle, which takes key over; NULL (key left to the caller,
// to free with the call) when the object cannot be made.
napi_value WrapHandle(napi_env env, kestrove_unlocked*& key) {
  napi_value object = nullptr;
  auto handle = std::make_unique<std::shared_ptr<Handle>>(std::make_shared<Handle>());
  if (napi_create_object(env, &object) != napi_ok ||
      napi_type_tag_object(env, object, &kHandleTag) != napi_ok ||
      napi_wrap(env, object, handle.get(), FinalizeHandle, nullptr, nullptr) != napi_ok) {
    return nullptr;
  }
  // The object's finalizer owns the handle from here on.
  (*handle.release())->key = std::exchange(key, nullptr);
  return object;
}

// A limit from an argument: undefined or null for none (0, as kestrove_limits has it), else a
// whole number no larger than the field holds (index.js has checked the range already; this
// only keeps a direct caller of the addon from wrapping a value round).
bool ReadLimit(const Napi::CallbackInfo& info, size_t i, const char* name, double largest,
               uint64_t& out) {
  Napi::Value value = info[i];
  out = 0;
  if (value.IsUndefined() || value.IsNull()) return true;
  double number = value.IsNumber() ? value.As<Napi::Number>().DoubleValue() : -1;
  if (!(number >= 0 && number <= largest && std::floor(number) == number)) {
    return ThrowType(info.Env(), std::string(name) + " must be a whole number or absent");
  }
  out = static_cast<uint64_t>(number);
  return true;
}

struct Unlock {
  static constexpr const char* kName = "kestrove.unlock";
  Bytes password;
  Credentials credentials;
  kestrove_limits limits{};
  kestrove_unlocked* key = nullptr;  // ours until Result hands it to a Handle
  const char* refused = nullptr;

  Unlock() = default;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { kestrove_unlocked_free(key); }

  bool Read(const Napi::CallbackInfo& info) {
    uint64_t idle = 0, age = 0;
    if (!ReadText(info, 0, "password", password) ||
        !credentials.Read(info, 1, "credentials", false) ||
        !ReadLimit(info, 6, "options.maxUses", 9007199254740991.0, limits.max_uses) ||
        !ReadLimit(info, 7, "options.idleSeconds", UINT32_MAX, idle) ||
        !ReadLimit(info, 8, "options.maxAgeSeconds", UINT32_MAX, age)) {
      return false;
    }
    limits.idle_seconds = static_cast<uint32_t>(idle);
    limits.max_age_seconds = static_cast<uint32_t>(age);
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    kestrove_credentials view = credentials.View();
    // Without limits, the 0.3 call, whose errors are those of every other release.
    if (limits.max_uses == 0 && limits.idle_seconds == 0 && limits.max_age_seconds == 0) {
      return kestrove_unlock_with(password.data(), password.size(), &view, &key, error);
    }
    return kestrove_unlock_limited(password.data(), password.size(), &view, &limits, &key,
                                   error);
  }
  // The key stays ours when no object can be made, and is freed (wiped) with the call.
  napi_value Result(napi_env env) { return WrapHandle(env, key); }
};

struct UnlockedDecrypt {
  static constexpr const char* kName = "kestrove.Unlocked.decrypt";
  Lease lease;
  Bytes ciphertext;
  Out plaintext;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !ReadRaw(info, 1, "ciphertext", ciphertext)) return false;
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_decrypt(lease.key(), ciphertext.data(), ciphertext.size(),
                                     plaintext.get(), error);
  }
  napi_value Result(napi_env env) { return plaintext.ToBuffer(env); }
};

struct UnlockedAuthorise {
  static constexpr const char* kName = "kestrove.Unlocked.authorise";
  Lease lease;
  Bytes new_public;
  Out new_wrapped;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !ReadRaw(info, 1, "newPublic", new_public)) return false;
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_authorise(lease.key(), new_public.data(), new_public.size(),
                                       new_wrapped.get(), error);
  }
  napi_value Result(napi_env env) { return new_wrapped.ToBuffer(env); }
};

struct UnlockedRewrap {
  static constexpr const char* kName = "kestrove.Unlocked.rewrap";
  Lease lease;
  Bytes master_public, ciphertext;
  Out new_ciphertext;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !ReadRaw(info, 1, "masterPublic", master_public) ||
        !ReadRaw(info, 2, "ciphertext", ciphertext)) {
      return false;
    }
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_rewrap(lease.key(), master_public.data(), master_public.size(),
                                    ciphertext.data(), ciphertext.size(), new_ciphertext.get(),
                                    error);
  }
  napi_value Result(napi_env env) { return new_ciphertext.ToBuffer(env); }
};

// Rewrap to the key of another handle (info[1]), which vouches for it.
struct UnlockedRewrapTo {
  static constexpr const char* kName = "kestrove.Unlocked.rewrapTo";
  Lease lease, target;
  Bytes ciphertext;
  Out new_ciphertext;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !target.Acquire(info, 1) ||
        !ReadRaw(info, 2, "ciphertext", ciphertext)) {
      return false;
    }
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    else if (target.key() == nullptr) refused = kNoTargetKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_rewrap_to(lease.key(), target.key(), ciphertext.data(),
                                       ciphertext.size(), new_ciphertext.get(), error);
  }
  napi_value Result(napi_env env) { return new_ciphertext.ToBuffer(env); }
};

struct UnlockedEnvelopeDecrypt {
  static constexpr const char* kName = "kestrove.Unlocked.envelopeDecrypt";
  Lease lease;
  Bytes envelope, context;
  Out plaintext;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !ReadRaw(info, 1, "envelope", envelope) ||
        !ReadOptionalText(info, 2, "options.context", context)) {
      return false;
    }
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_envelope_decrypt(lease.key(), envelope.data(), envelope.size(),
                                              context.data(), context.size(), plaintext.get(),
                                              error);
  }
  napi_value Result(napi_env env) { return plaintext.ToBuffer(env); }
};

struct UnlockedEnvelopeRewrap {
  static constexpr const char* kName = "kestrove.Unlocked.envelopeRewrap";
  Lease lease;
  Bytes master_public, envelope;
  Out new_envelope;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !ReadRaw(info, 1, "masterPublic", master_public) ||
        !ReadRaw(info, 2, "envelope", envelope)) {
      return false;
    }
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_envelope_rewrap(lease.key(), master_public.data(),
                                             master_public.size(), envelope.data(),
                                             envelope.size(), new_envelope.get(), error);
  }
  napi_value Result(napi_env env) { return new_envelope.ToBuffer(env); }
};

struct UnlockedEnvelopeRekey {
  static constexpr const char* kName = "kestrove.Unlocked.envelopeRekey";
  Lease lease;
  Bytes master_public, envelope, context;
  Out new_envelope;
  const char* refused = nullptr;

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !ReadRaw(info, 1, "masterPublic", master_public) ||
        !ReadRaw(info, 2, "envelope", envelope) ||
        !ReadOptionalText(info, 3, "options.context", context)) {
      return false;
    }
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_envelope_rekey(lease.key(), master_public.data(),
                                            master_public.size(), envelope.data(),
                                            envelope.size(), context.data(), context.size(),
                                            new_envelope.get(), error);
  }
  napi_value Result(napi_env env) { return new_envelope.ToBuffer(env); }
};

struct UnlockedRotate {
  static constexpr const char* kName = "kestrove.Unlocked.rotate";
  Lease lease;
  Bytes public_key;
  Out wrapped, master_public;
  kestrove_unlocked* key = nullptr;  // the new handle's, ours until Result hands it over
  const char* refused = nullptr;

  UnlockedRotate() = default;
  UnlockedRotate(const UnlockedRotate&) = delete;
  UnlockedRotate& operator=(const UnlockedRotate&) = delete;
  ~UnlockedRotate() { kestrove_unlocked_free(key); }

  bool Read(const Napi::CallbackInfo& info) {
    if (!lease.Acquire(info) || !ReadRaw(info, 1, "publicKey", public_key)) return false;
    if (lease.key() == nullptr) refused = kNoUnlockedKey;
    return true;
  }
  kestrove_status Run(kestrove_error* error) {
    return kestrove_unlocked_rotate(lease.key(), public_key.data(), public_key.size(),
                                    wrapped.get(), master_public.get(), &key, error);
  }
  napi_value Result(napi_env env) {
    // The buffers first: should the handle's object fail, the new key is freed with the call.
    napi_value wrapped_value = wrapped.ToBuffer(env);
    napi_value master_value = master_public.ToBuffer(env);
    if (wrapped_value == nullptr || master_value == nullptr) return nullptr;
    return NewArray(env, {wrapped_value, master_value, WrapHandle(env, key)});
  }
};

// --- Running them ------------------------------------------------------------------------------

// Settles a Promise with a value, or, when the value could not be made (NULL), rejects it with
// the exception pending or, with none, a new error. When not even that can be made, the
// environment is being torn down: the Promise is left as it is, since nothing can observe it.
// The statuses of resolve and reject are not looked at, for the same reason.
void Settle(napi_env env, napi_deferred deferred, bool ok, napi_value value) {
  if (value == nullptr) {
    ok = false;
    value = TakeException(env);
    if (value == nullptr) value = MakeError(env, "cannot make the result", "internal_error");
    if (value == nullptr) return;
  }
  if (ok) {
    napi_resolve_deferred(env, deferred, value);
  } else {
    napi_reject_deferred(env, deferred, value);
  }
}

// One operation on the thread pool: Execute runs the C call there; Complete, back on the
// environment's own thread, settles the Promise and destroys the job, and with it every copy
// the operation made, whether or not the Promise could be settled.
template <class Op>
struct Job {
  std::unique_ptr<Op> op;
  Outcome outcome;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;

  static void Execute(napi_env, void* data) {
    auto* job = static_cast<Job*>(data);
    job->outcome.status = job->op->Run(&job->outcome.error);
  }
  static void Complete(napi_env env, napi_status status, void* data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    napi_delete_async_work(env, job->work);
    if (status != napi_ok) {
      // Never queued work is not cancelled here; should it be, say so rather than hang.
      Settle(env, job->deferred, false, MakeError(env, "the call was cancelled", "internal_error"));
    } else if (job->outcome.status == KESTROVE_OK) {
      Settle(env, job->deferred, true, job->op->Result(env));
    } else {
      Settle(env, job->deferred, false, job->outcome.Error(env));
    }
  }
};

// The Promise of an operation: rejected at once for a wrong argument (the TypeError that Read
// left pending) or a refused call, else settled by its job.
template <class Op>
napi_value StartAsync(napi_env env, const Napi::CallbackInfo& info) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) return nullptr;
  auto op = std::make_unique<Op>();
  if (!op->Read(info)) {
    Settle(env, deferred, false, nullptr);
    return promise;
  }
  if (op->refused != nullptr) {
    Settle(env, deferred, false, MakeError(env, op->refused, "invalid_argument"));
    return promise;
  }
  auto job = std::make_unique<Job<Op>>();
  job->op = std::move(op);
  job->deferred = deferred;
  napi_value name = NewString(env, Op::kName);
  if (name == nullptr ||
      napi_create_async_work(env, nullptr, name, Job<Op>::Execute, Job<Op>::Complete, job.get(),
                             &job->work) != napi_ok) {
    Settle(env, deferred, false, nullptr);
    return promise;
  }
  if (napi_queue_async_work(env, job->work) != napi_ok) {
    napi_delete_async_work(env, job->work);
    Settle(env, deferred, false, nullptr);
    return promise;
  }
  job.release();  // Complete deletes it
  return promise;
}

// The ...Sync twin: the result, or NULL with the error thrown.
template <class Op>
napi_value StartSync(napi_env env, const Napi::CallbackInfo& info) {
  auto op = std::make_unique<Op>();
  if (!op->Read(info)) return nullptr;
  napi_value error = nullptr;
  if (op->refused != nullptr) {
    error = MakeError(env, op->refused, "invalid_argument");
  } else {
    Outcome outcome;
    outcome.status = op->Run(&outcome.error);
    if (outcome.status == KESTROVE_OK) {
      napi_value result = op->Result(env);
      if (result != nullptr) return result;
      error = TakeException(env);
      if (error == nullptr) error = MakeError(env, "cannot make the result", "internal_error");
    } else {
      error = outcome.Error(env);
    }
  }
  if (error != nullptr) napi_throw(env, error);
  return nullptr;
}

template <class Op>
Napi::Value Async(const Napi::CallbackInfo& info) {
  return Napi::Value(info.Env(), StartAsync<Op>(info.Env(), info));
}
template <class Op>
Napi::Value Sync(const Napi::CallbackInfo& info) {
  return Napi::Value(info.Env(), StartSync<Op>(info.Env(), info));
}

// --- Small synchronous functions ---------------------------------------------------------------

Napi::Value SetErrorFactory(const Napi::CallbackInfo& info) {
  if (!info[0].IsFunction()) {
    ThrowType(info.Env(), "the error factory must be a function");
    return info.Env().Undefined();
  }
  info.Env().GetInstanceData<AddonData>()->make_error =
      Napi::Persistent(info[0].As<Napi::Function>());
  return info.Env().Undefined();
}

Napi::Value Version(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), kestrove_version());
}

Napi::Value Base64urlEncode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Bytes data;
  if (!ReadRaw(info, 0, "data", data)) return env.Undefined();
  Out text;
  Outcome outcome;
  outcome.status = kestrove_base64url_encode(data.data(), data.size(), text.get(), &outcome.error);
  if (outcome.status != KESTROVE_OK) {
    if (napi_value error = outcome.Error(env)) napi_throw(env, error);
    return env.Undefined();
  }
  return Napi::Value(env, text.ToString(env));
}

Napi::Value Base64urlDecode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Bytes text;
  if (!info[0].IsString() || !CopyString(env, info[0], text)) {
    ThrowType(env, "text must be a string");
    return env.Undefined();
  }
  Out data;
  Outcome outcome;
  outcome.status = kestrove_base64url_decode(reinterpret_cast<const char*>(text.data()),
                                             text.size(), data.get(), &outcome.error);
  if (outcome.status != KESTROVE_OK) {
    if (napi_value error = outcome.Error(env)) napi_throw(env, error);
    return env.Undefined();
  }
  return Napi::Value(env, data.ToBuffer(env));
}

// {version, libcrypto, libcryptoVersion}: what the library runs on. Static strings.
Napi::Value Runtime(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  result.Set("version", Napi::String::New(env, kestrove_version()));
  result.Set("libcrypto", Napi::String::New(env, kestrove_libcrypto()));
  result.Set("libcryptoVersion", Napi::String::New(env, kestrove_libcrypto_version()));
  return result;
}

// checkValue(name, bytes or pHash's text): undefined, or the library's error thrown. index.js
// has checked the name against the known ones.
Napi::Value CheckValue(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Bytes name, value;
  if (!info[0].IsString() || !CopyString(env, info[0], name)) {
    ThrowType(env, "name must be a string");
    return env.Undefined();
  }
  if (!ReadText(info, 1, "value", value)) return env.Undefined();
  Outcome outcome;
  outcome.status = kestrove_check_value(reinterpret_cast<const char*>(name.data()), value.data(),
                                        value.size(), &outcome.error);
  if (outcome.status != KESTROVE_OK) {
    if (napi_value error = outcome.Error(env)) napi_throw(env, error);
  }
  return env.Undefined();
}

// status(handle): {expired, usesLeft, idleSecondsLeft, ageSecondsLeft}, null for a limit the
// handle does not have; InvalidArgument once the handle is closed.
Napi::Value Status(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::shared_ptr<Handle>* handle = Unwrap(env, info[0]);
  if (handle == nullptr) {
    ThrowType(env, "not an unlocked key");
    return env.Undefined();
  }
  kestrove_handle_status status{};
  if ((*handle)->key == nullptr || (*handle)->closed ||
      kestrove_unlocked_status((*handle)->key, &status) != KESTROVE_OK) {
    if (napi_value error = MakeError(env, kNoUnlockedKey, "invalid_argument")) {
      napi_throw(env, error);
    }
    return env.Undefined();
  }
  auto seconds = [&](uint32_t left) -> Napi::Value {
    if (left == KESTROVE_NO_TIME_LIMIT) return env.Null();
    return Napi::Number::New(env, left);
  };
  Napi::Object result = Napi::Object::New(env);
  result.Set("usesLeft", status.uses_left == KESTROVE_NO_USE_LIMIT
                             ? env.Null()
                             : Napi::Value(Napi::Number::New(
                                   env, static_cast<double>(status.uses_left))));
  result.Set("idleSecondsLeft", seconds(status.idle_seconds_left));
  result.Set("ageSecondsLeft", seconds(status.age_seconds_left));
  result.Set("expired", Napi::Boolean::New(env, status.expired != 0));
  return result;
}

Napi::Value Close(const Napi::CallbackInfo& info) {
  std::shared_ptr<Handle>* handle = Unwrap(info.Env(), info[0]);
  if (handle == nullptr) {
    ThrowType(info.Env(), "not an unlocked key");
  } else {
    (*handle)->Close();
  }
  return info.Env().Undefined();
}

template <class Op>
void Export(Napi::Env env, Napi::Object exports, const char* name) {
  exports.Set(name, Napi::Function::New(env, Async<Op>, name));
  std::string sync = std::string(name) + "Sync";
  exports.Set(sync, Napi::Function::New(env, Sync<Op>, sync));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  env.SetInstanceData(new AddonData());
  exports.Set("setErrorFactory", Napi::Function::New(env, SetErrorFactory, "setErrorFactory"));
  exports.Set("version", Napi::Function::New(env, Version, "version"));
  exports.Set("base64urlEncode", Napi::Function::New(env, Base64urlEncode, "base64urlEncode"));
  exports.Set("base64urlDecode", Napi::Function::New(env, Base64urlDecode, "base64urlDecode"));
  exports.Set("close", Napi::Function::New(env, Close, "close"));
  exports.Set("runtime", Napi::Function::New(env, Runtime, "runtime"));
  exports.Set("checkValue", Napi::Function::New(env, CheckValue, "checkValue"));
  exports.Set("status", Napi::Function::New(env, Status, "status"));
  Export<NewUser>(env, exports, "newUser");
  Export<Setup>(env, exports, "setup");
  Export<CheckPass>(env, exports, "checkPass");
  Export<Authorise>(env, exports, "authorise");
  Export<ChangePass>(env, exports, "changePass");
  Export<Encrypt>(env, exports, "encrypt");
  Export<Decrypt>(env, exports, "decrypt");
  Export<Unlock>(env, exports, "unlock");
  Export<UnlockedDecrypt>(env, exports, "unlockedDecrypt");
  Export<UnlockedAuthorise>(env, exports, "unlockedAuthorise");
  Export<UnlockedRewrap>(env, exports, "unlockedRewrap");
  Export<UnlockedRewrapTo>(env, exports, "unlockedRewrapTo");
  Export<UnlockedRotate>(env, exports, "unlockedRotate");
  Export<KeyId>(env, exports, "keyId");
  Export<EnvelopeKeyId>(env, exports, "envelopeKeyId");
  Export<EnvelopeEncrypt>(env, exports, "envelopeEncrypt");
  Export<EnvelopeDecrypt>(env, exports, "envelopeDecrypt");
  Export<UnlockedEnvelopeDecrypt>(env, exports, "unlockedEnvelopeDecrypt");
  Export<UnlockedEnvelopeRewrap>(env, exports, "unlockedEnvelopeRewrap");
  Export<UnlockedEnvelopeRekey>(env, exports, "unlockedEnvelopeRekey");
  return exports;
}

}  // namespace

NODE_API_MODULE(kestrove, Init)
