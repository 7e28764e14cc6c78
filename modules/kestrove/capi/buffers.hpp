// SPDX-License-Identifier: Apache-2.0
// The buffers the C interface fills: each behind a guard that kestrove_free checks, and the set
// of output buffers of one call, released again unless the call succeeds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "bytes.hpp"
#include "kestrove.h"

namespace kestrove::capi {

inline constexpr std::string_view kNullOutput = "invalid argument: NULL pointer for an output";
inline constexpr std::string_view kSameOutput = "invalid argument: one buffer given for two outputs";

// Fills target with a guarded copy of bytes, NUL-terminated. Throws std::bad_alloc when memory
// runs out.
void fill(kestrove_buffer* target, ByteView bytes);

// Checks the guard of a buffer the library filled, wipes it and frees it, and leaves it empty.
// Stops the process when the buffer is not a live one of this library. Does nothing for NULL
// or an empty buffer.
void release(kestrove_buffer* buffer) noexcept;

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

}  // namespace kestrove::capi
