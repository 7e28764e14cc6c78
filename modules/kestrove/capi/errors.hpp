// SPDX-License-Identifier: Apache-2.0
// How the C interface reports a failure: a status, the library's message and its reason, in
// the caller's kestrove_error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "kestrove.h"

namespace kestrove::capi {

inline constexpr std::string_view kNullInput =
    "invalid argument: NULL pointer for a value of nonzero size";
inline constexpr std::string_view kNullHandle = "invalid argument: NULL handle";
inline constexpr std::string_view kNullRecord = "invalid argument: NULL credentials";
inline constexpr std::string_view kNullLimits = "invalid argument: NULL limits";
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kUnexpected = "internal error";

// What a body reports when it fails: a status, the message and the reason that go with it.
struct Failure {
  kestrove_status status;
  std::string message;
  kestrove_reason reason;
};

using Status = std::expected<void, Failure>;

// A library error as a failure, message and reason unchanged.
Status failed(Error&& error);
// A call the interface does not allow (a NULL pointer, one buffer for two outputs).
Status invalidArgument(std::string_view text);

// Fills error (when not NULL) with the status, the text (cut to fit) and the reason.
void report(kestrove_error* error, kestrove_status status, std::string_view text,
            kestrove_reason reason) noexcept;
kestrove_status reportFailure(kestrove_error* error, const Failure& failure) noexcept;

}  // namespace kestrove::capi
