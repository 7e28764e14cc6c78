// SPDX-License-Identifier: Apache-2.0
#include "errors.hpp"

#include <algorithm>
#include <cstring>

namespace kestrove::capi {

namespace {

// The C reasons are the library's, number for number.
static_assert(static_cast<int>(Reason::kInternal) == KESTROVE_REASON_INTERNAL_ERROR);
// failed casts a library Reason straight to kestrove_reason, which is right only while these
// numbers stay equal; a change on either side stops the build.
static_assert(static_cast<int>(Reason::kInvalidInput) == KESTROVE_REASON_INVALID_INPUT);
static_assert(static_cast<int>(Reason::kWrongPassword) == KESTROVE_REASON_WRONG_PASSWORD);
static_assert(static_cast<int>(Reason::kMismatchedCredentials) ==
              KESTROVE_REASON_MISMATCHED_CREDENTIALS);
static_assert(static_cast<int>(Reason::kBadCiphertext) == KESTROVE_REASON_BAD_CIPHERTEXT);
static_assert(static_cast<int>(Reason::kCostTooHigh) == KESTROVE_REASON_COST_TOO_HIGH);
static_assert(static_cast<int>(Reason::kNoMemory) == KESTROVE_REASON_NO_MEMORY);
static_assert(static_cast<int>(Reason::kInvalidArgument) == KESTROVE_REASON_INVALID_ARGUMENT);
static_assert(static_cast<int>(Reason::kHandleExpired) == KESTROVE_REASON_HANDLE_EXPIRED);
static_assert(static_cast<int>(Reason::kUnsafeHost) == KESTROVE_REASON_UNSAFE_HOST);
// kestrove_error_reason and kestrove_reason_name accept stored or given reasons only from 1 up to
// this one; a reason added after it needs its own assertion and a new bound here.
constexpr int kLastReason = KESTROVE_REASON_UNSAFE_HOST;

// The reason travels in the message's last byte, which 0.2 left unused (messages are far
// shorter): kestrove_error keeps the size and layout programs built against 0.2 allocate.
constexpr std::size_t kReasonByte = KESTROVE_MESSAGE_SIZE - 1;
// One byte is kept for the NUL after the longest text and one for the reason: if the message size
// were 256, text could fill bytes 0 to 253, byte 254 would be 0 and byte 255 the reason.
constexpr std::size_t kMaxText = KESTROVE_MESSAGE_SIZE - 2;

}  // namespace

// Every library error becomes KESTROVE_FAILED, whatever its reason.
Status failed(Error&& error) {
  return std::unexpected(Failure{KESTROVE_FAILED, std::move(error.message),
                                 static_cast<kestrove_reason>(error.reason)});
}

Status invalidArgument(std::string_view text) {
  return std::unexpected(
      Failure{KESTROVE_INVALID_ARGUMENT, std::string(text), KESTROVE_REASON_INVALID_ARGUMENT});
}

void report(kestrove_error* error, kestrove_status status, std::string_view text,
            kestrove_reason reason) noexcept {
  if (error == nullptr) return;
  error->status = status;
  const std::size_t n = std::min(text.size(), kMaxText);
  std::memcpy(error->message, text.data(), n);
  // Zeroing from the text's end up to the reason byte ends the text with a NUL and erases any
  // longer message left from an earlier call.
  std::memset(error->message + n, 0, kReasonByte - n);
  error->message[kReasonByte] = static_cast<char>(reason);
}

kestrove_status reportFailure(kestrove_error* error, const Failure& failure) noexcept {
  report(error, failure.status, failure.message, failure.reason);
  return failure.status;
}

}  // namespace kestrove::capi

extern "C" {

kestrove_reason kestrove_error_reason(const kestrove_error* error) {
  using kestrove::capi::kLastReason;
  using kestrove::capi::kReasonByte;
  if (error == nullptr || error->status == KESTROVE_OK) return KESTROVE_REASON_NONE;
  const auto stored = static_cast<unsigned char>(error->message[kReasonByte]);
  // A stored 0 or a byte above kLastReason is not one report writes for a failure, so the status
  // decides instead.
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
  // A value outside the known range gets a fixed name instead of being cast to a Reason that
  // reasonName does not know.
  if (reason < 1 || reason > kestrove::capi::kLastReason) return "internal_error";
  // The names are string literals: data() is NUL-terminated and static.
  return kestrove::reasonName(static_cast<kestrove::Reason>(reason)).data();
}

}  // extern "C"
