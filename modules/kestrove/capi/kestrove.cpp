// SPDX-License-Identifier: Apache-2.0
// The C interface over the C++ library. Nothing C++ crosses it: every entry point is noexcept,
// turns the library's Error values into a status and a message, and turns an exception (only
// std::bad_alloc can reach here) into KESTROVE_NO_MEMORY.
#include "kestrove.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "base64url.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "unlock.hpp"

// The handle behind kestrove_unlocked: named as kestrove.h declares it, outside any namespace.
struct kestrove_unlocked {
  kestrove::UnlockedMaster master;
};

namespace {

using kestrove::ByteView;
using kestrove::Reason;

// The C reasons are the library's, number for number.
static_assert(static_cast<int>(Reason::kInternal) == KESTROVE_REASON_INTERNAL_ERROR);
static_assert(static_cast<int>(Reason::kInvalidInput) == KESTROVE_REASON_INVALID_INPUT);
static_assert(static_cast<int>(Reason::kWrongPassword) == KESTROVE_REASON_WRONG_PASSWORD);
static_assert(static_cast<int>(Reason::kMismatchedCredentials) ==
              KESTROVE_REASON_MISMATCHED_CREDENTIALS);
static_assert(static_cast<int>(Reason::kBadCiphertext) == KESTROVE_REASON_BAD_CIPHERTEXT);
static_assert(static_cast<int>(Reason::kCostTooHigh) == KESTROVE_REASON_COST_TOO_HIGH);
static_assert(static_cast<int>(Reason::kNoMemory) == KESTROVE_REASON_NO_MEMORY);
static_assert(static_cast<int>(Reason::kInvalidArgument) == KESTROVE_REASON_INVALID_ARGUMENT);
constexpr int kLastReason = KESTROVE_REASON_INVALID_ARGUMENT;

constexpr std::string_view kNullInput = "invalid argument: NULL pointer for a value of nonzero size";
constexpr std::string_view kNullOutput = "invalid argument: NULL pointer for an output";
constexpr std::string_view kNullHandle = "invalid argument: NULL handle";
constexpr std::string_view kNullRecord = "invalid argument: NULL credentials";
constexpr std::string_view kSameOutput = "invalid argument: one buffer given for two outputs";
constexpr std::string_view kOutOfMemory = "out of memory";
constexpr std::string_view kUnexpected = "internal error";

// What a body reports when it fails: a status, the message and the reason that go with it.
struct Failure {
  kestrove_status status;
  std::string message;
  kestrove_reason reason;
};

using Status = std::expected<void, Failure>;

Status failed(kestrove::Error&& error) {
  return std::unexpected(Failure{KESTROVE_FAILED, std::move(error.message),
                                 static_cast<kestrove_reason>(error.reason)});
}

Status invalidArgument(std::string_view text) {
  return std::unexpected(
      Failure{KESTROVE_INVALID_ARGUMENT, std::string(text), KESTROVE_REASON_INVALID_ARGUMENT});
}

// The reason travels in the message's last byte, which 0.2 left unused (messages are far
// shorter): kestrove_error keeps the size and layout programs built against 0.2 allocate.
constexpr std::size_t kReasonByte = KESTROVE_MESSAGE_SIZE - 1;
constexpr std::size_t kMaxText = KESTROVE_MESSAGE_SIZE - 2;

void report(kestrove_error* error, kestrove_status status, std::string_view text,
            kestrove_reason reason) noexcept {
  if (error == nullptr) return;
  error->status = status;
  const std::size_t n = std::min(text.size(), kMaxText);
  std::memcpy(error->message, text.data(), n);
  std::memset(error->message + n, 0, kReasonByte - n);
  error->message[kReasonByte] = static_cast<char>(reason);
}

kestrove_status reportFailure(kestrove_error* error, const Failure& failure) noexcept {
  report(error, failure.status, failure.message, failure.reason);
  return failure.status;
}

// One (pointer, size) input. NULL stands for the empty value only when the size is 0.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  bool valid() const { return data != nullptr || size == 0; }
  ByteView view() const { return data != nullptr ? ByteView(data, size) : ByteView(); }
};

Status checkInputs(std::span<const Input> inputs) {
  if (std::ranges::all_of(inputs, &Input::valid)) return {};
  return invalidArgument(kNullInput);
}

Input fromView(const kestrove_view& view) { return Input{view.data, view.size}; }

// The record's five values, in the order of the 0.2 functions' arguments.
std::array<Input, 5> fromRecord(const kestrove_credentials& c) {
  return {fromView(c.salt), fromView(c.sealed), fromView(c.public_key), fromView(c.wrapped),
          fromView(c.master_public)};
}

kestrove::Credentials toRecord(const std::array<Input, 5>& in) {
  return {in[0].view(), in[1].view(), in[2].view(), in[3].view(), in[4].view()};
}

// Every buffer the library fills sits behind a guard: a word that only this buffer, at this
// address and of this size, carries while it is live, and the size again. kestrove_free checks
// it before touching anything, so a buffer released twice (through a copy of the structure), one
// whose size was changed, or one the library never filled, stops the process with a message
// instead of wiping and freeing memory that is no longer ours. A second release finds the guard
// overwritten: by the dead mark written below, or by the allocator's own use of freed memory,
// which the wipe used to erase (hiding the double free from the allocator's check).
struct Guard {
  std::uint64_t canary;
  std::uint64_t size;
};
static_assert(sizeof(Guard) % alignof(std::max_align_t) == 0 || sizeof(Guard) == 16);
constexpr std::uint64_t kCanary = 0x6b6573747276d1a5ULL;
constexpr std::uint64_t kDead = 0xdeadfee1deadfee1ULL;

// Takes the address as a number: only where the buffer is matters, never what it holds.
std::uint64_t canaryFor(std::uintptr_t address, std::size_t size) {
  return kCanary ^ static_cast<std::uint64_t>(address) ^
         (static_cast<std::uint64_t>(size) * 0x9e3779b97f4a7c15ULL);
}

std::uintptr_t addressOf(const std::uint8_t* data) {
  return reinterpret_cast<std::uintptr_t>(data);
}

Guard* guardOf(std::uint8_t* data) { return reinterpret_cast<Guard*>(data) - 1; }

[[noreturn]] void misuse(const char* what) noexcept {
  // fputs, not fprintf: nothing to format, and builds without _FORTIFY_SOURCE (clang's, the
  // sanitizers') would otherwise import an unchecked printf-family function.
  std::fputs("kestrove: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// A guarded buffer of size bytes and one NUL after them; null when memory ran out.
std::uint8_t* allocate(std::size_t size) noexcept {
  if (size > SIZE_MAX - sizeof(Guard) - 1) return nullptr;
  void* block = std::malloc(sizeof(Guard) + size + 1);
  if (block == nullptr) return nullptr;
  auto* data = reinterpret_cast<std::uint8_t*>(static_cast<Guard*>(block) + 1);
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  *static_cast<Guard*>(block) = Guard{canaryFor(address, size), size};
  data[size] = 0;
  return data;
}

void release(kestrove_buffer* buffer) noexcept {
  if (buffer == nullptr || buffer->data == nullptr) return;
  Guard* guard = guardOf(buffer->data);
  if (guard->canary != canaryFor(addressOf(buffer->data), buffer->size) ||
      guard->size != buffer->size) {
    misuse("kestrove_free: not a live buffer of this library (released twice, resized, or "
           "never filled by it); stopping before the heap is corrupted");
  }
  // Wipe before free: any of these may hold a plaintext.
  OPENSSL_cleanse(buffer->data, buffer->size + 1);
  guard->canary = kDead;
  guard->size = 0;
  std::free(guard);
  buffer->data = nullptr;
  buffer->size = 0;
}

// Fills target with a guarded copy of bytes. Apart from Outputs, whose instances for different
// output counts would otherwise compile to one body that GCC then reads as out of bounds.
void fill(kestrove_buffer* target, ByteView bytes) {
  std::uint8_t* data = allocate(bytes.size());
  if (data == nullptr) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  *target = kestrove_buffer{data, bytes.size()};
}

// The output buffers of one call. They start empty; unless the call succeeds, whatever was put
// in them is wiped and released again, so a caller never gets half a result.
template <std::size_t N>
class Outputs {
 public:
  explicit Outputs(const std::array<kestrove_buffer*, N>& buffers) : buffers_(buffers) {}
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  ~Outputs() {
    if (!owned_ || kept_) return;
    for (kestrove_buffer* b : buffers_) release(b);
  }

  // Empties every buffer given, whatever else is wrong with the call, so that on any failure
  // every non-NULL output reads empty (the caller's old contents are not ours to release).
  // Then checks that each output is there and distinct.
  std::string_view check() noexcept {
    for (kestrove_buffer* b : buffers_) {
      if (b != nullptr) *b = kestrove_buffer{nullptr, 0};
    }
    if (std::ranges::find(buffers_, nullptr) != buffers_.end()) return kNullOutput;
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (buffers_[i] == buffers_[j]) return kSameOutput;
      }
    }
    owned_ = true;
    return {};
  }
  // Copies bytes into the i-th buffer, NUL-terminated.
  void put(std::size_t i, ByteView bytes) { fill(buffers_[i], bytes); }
  void keep() { kept_ = true; }

 private:
  std::array<kestrove_buffer*, N> buffers_;
  bool owned_ = false;
  bool kept_ = false;
};

// Runs one operation's body with its outputs: checks them, reports the outcome in error and
// releases the outputs unless the body succeeded. body(outputs) returns a Status.
template <std::size_t N, class Body>
kestrove_status run(kestrove_error* error, const std::array<kestrove_buffer*, N>& buffers,
                    Body&& body) noexcept {
  try {
    Outputs<N> outputs(buffers);
    if (const std::string_view wrong = outputs.check(); !wrong.empty()) {
      report(error, KESTROVE_INVALID_ARGUMENT, wrong, KESTROVE_REASON_INVALID_ARGUMENT);
      return KESTROVE_INVALID_ARGUMENT;
    }
    kestrove::InitCrypto();
    const Status done = body(outputs);
    if (!done) return reportFailure(error, done.error());
    outputs.keep();
  } catch (const std::bad_alloc&) {
    report(error, KESTROVE_NO_MEMORY, kOutOfMemory, KESTROVE_REASON_NO_MEMORY);
    return KESTROVE_NO_MEMORY;
  } catch (...) {
    // Nothing below throws anything else; this keeps the promise of noexcept regardless.
    report(error, KESTROVE_FAILED, kUnexpected, KESTROVE_REASON_INTERNAL_ERROR);
    return KESTROVE_FAILED;
  }
  report(error, KESTROVE_OK, "", KESTROVE_REASON_NONE);
  return KESTROVE_OK;
}

std::string_view asText(const char* text, std::size_t size) {
  return text != nullptr ? std::string_view(text, size) : std::string_view();
}

const std::uint8_t* asBytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

}  // namespace

extern "C" {

void kestrove_free(kestrove_buffer* buffer) { release(buffer); }

const char* kestrove_version(void) { return KESTROVE_VERSION; }

kestrove_status kestrove_new_user(const uint8_t* password, size_t password_size,
                                  kestrove_buffer* sealed, kestrove_buffer* public_key,
                                  kestrove_buffer* salt, kestrove_buffer* hash,
                                  kestrove_error* error) {
  return run<4>(error, {sealed, public_key, salt, hash}, [&](auto& out) -> Status {
    const Input pass{password, password_size};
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

kestrove_status kestrove_check_pass(const uint8_t* password, size_t password_size,
                                    const char* hash, size_t hash_size, int* matches,
                                    kestrove_error* error) {
  return kestrove_check_pass_limited(password, password_size, hash, hash_size, 0, matches, error);
}

kestrove_status kestrove_authorise(const uint8_t* password, size_t password_size,
                                   const uint8_t* salt, size_t salt_size, const uint8_t* sealed,
                                   size_t sealed_size, const uint8_t* public_key,
                                   size_t public_key_size, const uint8_t* wrapped,
                                   size_t wrapped_size, const uint8_t* master_public,
                                   size_t master_public_size, const uint8_t* new_public,
                                   size_t new_public_size, kestrove_buffer* new_wrapped,
                                   kestrove_error* error) {
  return run<1>(error, {new_wrapped}, [&](auto& out) -> Status {
    const std::array<Input, 7> in{{{password, password_size},
                                   {salt, salt_size},
                                   {sealed, sealed_size},
                                   {public_key, public_key_size},
                                   {wrapped, wrapped_size},
                                   {master_public, master_public_size},
                                   {new_public, new_public_size}}};
    if (auto ok = checkInputs(in); !ok) return ok;
    auto made = kestrove::Authorise(in[0].view(), in[1].view(), in[2].view(), in[3].view(),
                                    in[4].view(), in[5].view(), in[6].view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

kestrove_status kestrove_change_pass(const uint8_t* password, size_t password_size,
                                     const uint8_t* new_password, size_t new_password_size,
                                     const uint8_t* salt, size_t salt_size, const uint8_t* sealed,
                                     size_t sealed_size, const uint8_t* public_key,
                                     size_t public_key_size, kestrove_buffer* new_salt,
                                     kestrove_buffer* new_sealed, kestrove_buffer* new_hash,
                                     kestrove_error* error) {
  return run<3>(error, {new_salt, new_sealed, new_hash}, [&](auto& out) -> Status {
    const std::array<Input, 5> in{{{password, password_size},
                                   {new_password, new_password_size},
                                   {salt, salt_size},
                                   {sealed, sealed_size},
                                   {public_key, public_key_size}}};
    if (auto ok = checkInputs(in); !ok) return ok;
    auto made = kestrove::ChangePassword(in[0].view(), in[1].view(), in[2].view(), in[3].view(),
                                         in[4].view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, made->salt);
    out.put(1, made->sealed);
    out.put(2, kestrove::asBytes(made->hash));
    return {};
  });
}

kestrove_status kestrove_encrypt(const uint8_t* master_public, size_t master_public_size,
                                 const uint8_t* data, size_t data_size,
                                 kestrove_buffer* ciphertext, kestrove_error* error) {
  return run<1>(error, {ciphertext}, [&](auto& out) -> Status {
    const Input pub{master_public, master_public_size};
    const Input plain{data, data_size};
    if (auto ok = checkInputs(std::array{pub, plain}); !ok) return ok;
    auto made = kestrove::Encrypt(pub.view(), plain.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

kestrove_status kestrove_decrypt(const uint8_t* password, size_t password_size,
                                 const uint8_t* salt, size_t salt_size, const uint8_t* sealed,
                                 size_t sealed_size, const uint8_t* public_key,
                                 size_t public_key_size, const uint8_t* wrapped,
                                 size_t wrapped_size, const uint8_t* master_public,
                                 size_t master_public_size, const uint8_t* ciphertext,
                                 size_t ciphertext_size, kestrove_buffer* plaintext,
                                 kestrove_error* error) {
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    const std::array<Input, 7> in{{{password, password_size},
                                   {salt, salt_size},
                                   {sealed, sealed_size},
                                   {public_key, public_key_size},
                                   {wrapped, wrapped_size},
                                   {master_public, master_public_size},
                                   {ciphertext, ciphertext_size}}};
    if (auto ok = checkInputs(in); !ok) return ok;
    auto made = kestrove::Decrypt(in[0].view(), in[1].view(), in[2].view(), in[3].view(),
                                  in[4].view(), in[5].view(), in[6].view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

kestrove_status kestrove_unlock_with(const uint8_t* password, size_t password_size,
                                     const kestrove_credentials* credentials,
                                     kestrove_unlocked** handle, kestrove_error* error) {
  if (handle == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  *handle = nullptr;
  if (credentials == nullptr) return reportFailure(error, invalidArgument(kNullRecord).error());
  const kestrove_credentials& c = *credentials;
  return kestrove_unlock(password, password_size, c.salt.data, c.salt.size, c.sealed.data,
                         c.sealed.size, c.public_key.data, c.public_key.size, c.wrapped.data,
                         c.wrapped.size, c.master_public.data, c.master_public.size, handle,
                         error);
}

kestrove_status kestrove_unlock(const uint8_t* password, size_t password_size, const uint8_t* salt,
                                size_t salt_size, const uint8_t* sealed, size_t sealed_size,
                                const uint8_t* public_key, size_t public_key_size,
                                const uint8_t* wrapped, size_t wrapped_size,
                                const uint8_t* master_public, size_t master_public_size,
                                kestrove_unlocked** handle, kestrove_error* error) {
  if (handle == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  *handle = nullptr;
  return run<0>(error, {}, [&](auto&) -> Status {
    const std::array<Input, 6> in{{{password, password_size},
                                   {salt, salt_size},
                                   {sealed, sealed_size},
                                   {public_key, public_key_size},
                                   {wrapped, wrapped_size},
                                   {master_public, master_public_size}}};
    if (auto ok = checkInputs(in); !ok) return ok;
    auto opened = kestrove::UnlockedMaster::Unlock(in[0].view(), in[1].view(), in[2].view(),
                                                   in[3].view(), in[4].view(), in[5].view());
    if (!opened) return failed(std::move(opened.error()));
    // If this allocation fails, the key is wiped as `opened` goes out of scope.
    *handle = new kestrove_unlocked{std::move(*opened)};
    return {};
  });
}

kestrove_status kestrove_unlocked_decrypt(const kestrove_unlocked* handle,
                                          const uint8_t* ciphertext, size_t ciphertext_size,
                                          kestrove_buffer* plaintext, kestrove_error* error) {
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    if (handle == nullptr) {
      return invalidArgument(kNullHandle);
    }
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
    if (handle == nullptr) {
      return invalidArgument(kNullHandle);
    }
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

kestrove_reason kestrove_error_reason(const kestrove_error* error) {
  if (error == nullptr || error->status == KESTROVE_OK) return KESTROVE_REASON_NONE;
  const auto stored = static_cast<unsigned char>(error->message[kReasonByte]);
  if (stored >= 1 && stored <= kLastReason) return static_cast<kestrove_reason>(stored);
  // Not filled by this library: the status still says something.
  switch (error->status) {
    case KESTROVE_INVALID_ARGUMENT: return KESTROVE_REASON_INVALID_ARGUMENT;
    case KESTROVE_NO_MEMORY: return KESTROVE_REASON_NO_MEMORY;
    default: return KESTROVE_REASON_INTERNAL_ERROR;
  }
}

const char* kestrove_reason_name(kestrove_reason reason) {
  if (reason == KESTROVE_REASON_NONE) return "none";
  if (reason < 1 || reason > kLastReason) return "internal_error";
  // The names are string literals: data() is NUL-terminated and static.
  return kestrove::reasonName(static_cast<Reason>(reason)).data();
}

kestrove_status kestrove_check_pass_limited(const uint8_t* password, size_t password_size,
                                            const char* hash, size_t hash_size,
                                            unsigned max_cost, int* matches,
                                            kestrove_error* error) {
  if (matches == nullptr) return reportFailure(error, invalidArgument(kNullOutput).error());
  *matches = 0;
  return run<0>(error, {}, [&](auto&) -> Status {
    const Input pass{password, password_size};
    const Input text{asBytes(hash), hash_size};
    if (auto ok = checkInputs(std::array{pass, text}); !ok) return ok;
    auto result = kestrove::CheckPassword(pass.view(), asText(hash, hash_size), max_cost);
    if (!result) return failed(std::move(result.error()));
    *matches = *result ? 1 : 0;
    return {};
  });
}

kestrove_status kestrove_decrypt_with(const uint8_t* password, size_t password_size,
                                      const kestrove_credentials* credentials,
                                      const uint8_t* ciphertext, size_t ciphertext_size,
                                      kestrove_buffer* plaintext, kestrove_error* error) {
  return run<1>(error, {plaintext}, [&](auto& out) -> Status {
    if (credentials == nullptr) return invalidArgument(kNullRecord);
    const auto record = fromRecord(*credentials);
    const Input pass{password, password_size};
    const Input ct{ciphertext, ciphertext_size};
    if (auto ok = checkInputs(record); !ok) return ok;
    if (auto ok = checkInputs(std::array{pass, ct}); !ok) return ok;
    auto made = kestrove::Decrypt(pass.view(), toRecord(record), ct.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

kestrove_status kestrove_authorise_with(const uint8_t* password, size_t password_size,
                                        const kestrove_credentials* credentials,
                                        const uint8_t* new_public, size_t new_public_size,
                                        kestrove_buffer* new_wrapped, kestrove_error* error) {
  return run<1>(error, {new_wrapped}, [&](auto& out) -> Status {
    if (credentials == nullptr) return invalidArgument(kNullRecord);
    const auto record = fromRecord(*credentials);
    const Input pass{password, password_size};
    const Input pub{new_public, new_public_size};
    if (auto ok = checkInputs(record); !ok) return ok;
    if (auto ok = checkInputs(std::array{pass, pub}); !ok) return ok;
    auto made = kestrove::Authorise(pass.view(), toRecord(record), pub.view());
    if (!made) return failed(std::move(made.error()));
    out.put(0, *made);
    return {};
  });
}

kestrove_status kestrove_change_pass_with(const uint8_t* password, size_t password_size,
                                          const uint8_t* new_password, size_t new_password_size,
                                          const kestrove_credentials* user,
                                          kestrove_buffer* new_sealed, kestrove_buffer* new_salt,
                                          kestrove_buffer* new_hash, kestrove_error* error) {
  return run<3>(error, {new_sealed, new_salt, new_hash}, [&](auto& out) -> Status {
    if (user == nullptr) return invalidArgument(kNullRecord);
    const auto record = fromRecord(*user);
    const Input pass{password, password_size};
    const Input next{new_password, new_password_size};
    if (auto ok = checkInputs(record); !ok) return ok;
    if (auto ok = checkInputs(std::array{pass, next}); !ok) return ok;
    auto made = kestrove::ChangePassword(pass.view(), next.view(), toRecord(record));
    if (!made) return failed(std::move(made.error()));
    out.put(0, made->sealed);
    out.put(1, made->salt);
    out.put(2, kestrove::asBytes(made->hash));
    return {};
  });
}

kestrove_status kestrove_base64url_encode(const uint8_t* data, size_t size, kestrove_buffer* text,
                                          kestrove_error* error) {
  return run<1>(error, {text}, [&](auto& out) -> Status {
    const Input in{data, size};
    if (auto ok = checkInputs(std::array{in}); !ok) return ok;
    out.put(0, kestrove::asBytes(kestrove::cli::base64Encode(in.view())));
    return {};
  });
}

kestrove_status kestrove_base64url_decode(const char* text, size_t text_size,
                                          kestrove_buffer* data, kestrove_error* error) {
  return run<1>(error, {data}, [&](auto& out) -> Status {
    const Input in{asBytes(text), text_size};
    if (auto ok = checkInputs(std::array{in}); !ok) return ok;
    auto bytes = kestrove::cli::base64DecodeOne(asText(text, text_size));
    if (!bytes) return failed(std::move(bytes.error()));
    out.put(0, *bytes);
    return {};
  });
}

}  // extern "C"
