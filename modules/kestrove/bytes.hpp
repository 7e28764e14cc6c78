// SPDX-License-Identifier: Apache-2.0
// Byte strings and error values shared by the whole library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace kestrove {

// Why an operation failed, for callers that act on the kind of failure rather than its text.
// The set is stable and the same in every interface (C, C++, Python, the batch protocol), each
// with the name reasonName gives; values are never renumbered, new ones go at the end.
enum class Reason : std::uint8_t {
  kInternal = 1,               // "internal_error": libcrypto or the random source failed
  kInvalidInput = 2,           // "invalid_input": a value's encoding, size or form is wrong
  kWrongPassword = 3,          // "wrong_password": the password does not open the seal
  kMismatchedCredentials = 4,  // "mismatched_credentials": the seal opens, but the wrapped key
                               // or the master public key do not belong to it
  kBadCiphertext = 5,          // "bad_ciphertext": does not decrypt under the master key
  kCostTooHigh = 6,            // "cost_too_high": a hash's cost is above the caller's limit
  kNoMemory = 7,               // "no_memory": memory ran out
  kInvalidArgument = 8,        // "invalid_argument": a call the interface does not allow (a
                               // missing value, a released handle)
  kHandleExpired = 9,          // "handle_expired": an unlocked key reached one of the limits
                               // it was given, and was wiped
  kUnsafeHost = 10,            // "unsafe_host": the process put a hook of its own (an engine, a
                               // random or RSA method) where it would see keys or random draws
};

// The reason's stable name, in snake case ("wrong_password").
constexpr std::string_view reasonName(Reason reason) noexcept {
  switch (reason) {
    case Reason::kInternal: return "internal_error";
    case Reason::kInvalidInput: return "invalid_input";
    case Reason::kWrongPassword: return "wrong_password";
    case Reason::kMismatchedCredentials: return "mismatched_credentials";
    case Reason::kBadCiphertext: return "bad_ciphertext";
    case Reason::kCostTooHigh: return "cost_too_high";
    case Reason::kNoMemory: return "no_memory";
    case Reason::kInvalidArgument: return "invalid_argument";
    case Reason::kHandleExpired: return "handle_expired";
    case Reason::kUnsafeHost: return "unsafe_host";
  }
  return "internal_error";
}

// The one error type: a message chosen where the failure starts and passed up unchanged, and
// the reason, set by the step that failed (a step that knows more, such as the unlocking chain
// telling a wrong password from a mismatched record, may replace it; the text stays).
// Besides the errors listed at each declaration, any operation that allocates can fail with
// libcrypto's reason for the failed allocation, or "out of memory".
struct Error {
  std::string message;
  Reason reason = Reason::kInternal;
};

template <class T>
using Result = std::expected<T, Error>;

// An allocator that wipes memory before handing it back, so that secrets do not outlive their
// buffer. Growing a vector of it reallocates through deallocate(), so old copies are wiped too.
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

// Public values: keys' public halves, salts, ciphertexts.
using Bytes = std::vector<std::uint8_t>;
// Passwords, sealing keys, private exponents, decrypted plaintexts: wiped on free.
using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;
// Read-only input of either kind.
using ByteView = std::span<const std::uint8_t>;

// The characters text views, as bytes and not copied: valid as long as they are.
inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kestrove
