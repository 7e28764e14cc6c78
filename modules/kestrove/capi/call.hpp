// SPDX-License-Identifier: Apache-2.0
// The frame of every entry point of the C interface: its inputs as (pointer, size) pairs, its
// output buffers, and the one place where a body's outcome, or an exception that must not
// cross into C, becomes a status.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>

#include "buffers.hpp"
#include "bytes.hpp"
#include "errors.hpp"
#include "keys.hpp"
#include "kestrove.h"

namespace kestrove::capi {

// One (pointer, size) input. NULL stands for the empty value only when the size is 0.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  bool valid() const { return data != nullptr || size == 0; }
  ByteView view() const { return data != nullptr ? ByteView(data, size) : ByteView(); }
};

inline Status checkInputs(std::span<const Input> inputs) {
  if (std::ranges::all_of(inputs, &Input::valid)) return {};
  return invalidArgument(kNullInput);
}

inline std::string_view asText(const char* text, std::size_t size) {
  return text != nullptr ? std::string_view(text, size) : std::string_view();
}

inline const std::uint8_t* asBytes(const char* text) {
  return reinterpret_cast<const std::uint8_t*>(text);
}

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
    InitCrypto();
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

}  // namespace kestrove::capi
