// SPDX-License-Identifier: Apache-2.0
// kestrove_credentials, the stored values of one user as a C record, to and from the library's
// own record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>

#include "call.hpp"
#include "kestrove.h"
#include "mainfuncs.hpp"

namespace kestrove::capi {

// Whether a function checks the shapes of the values it is given (shapes.hpp) before any
// cryptography: the record forms and the functions added in 0.4 do; the 0.2 functions take
// values of any size, as the command line does.
enum class Shapes { kChecked, kAsGiven };

inline Input fromView(const kestrove_view& view) { return Input{view.data, view.size}; }

inline kestrove_view toView(const std::uint8_t* data, std::size_t size) {
  return kestrove_view{data, size};
}

// The record's five values, in the order of the 0.2 functions' arguments.
inline std::array<Input, 5> fromRecord(const kestrove_credentials& c) {
  return {fromView(c.salt), fromView(c.sealed), fromView(c.public_key), fromView(c.wrapped),
          fromView(c.master_public)};
}

inline Credentials toRecord(const std::array<Input, 5>& in) {
  return {in[0].view(), in[1].view(), in[2].view(), in[3].view(), in[4].view()};
}

// The record that 0.2's loose arguments stand for.
inline kestrove_credentials looseRecord(const std::uint8_t* salt, std::size_t salt_size,
                                        const std::uint8_t* sealed, std::size_t sealed_size,
                                        const std::uint8_t* public_key,
                                        std::size_t public_key_size, const std::uint8_t* wrapped,
                                        std::size_t wrapped_size,
                                        const std::uint8_t* master_public,
                                        std::size_t master_public_size) {
  return kestrove_credentials{toView(salt, salt_size), toView(sealed, sealed_size),
                              toView(public_key, public_key_size), toView(wrapped, wrapped_size),
                              toView(master_public, master_public_size)};
}

// A call's record and its other inputs, checked: the library's record, or the failure for a
// NULL record or a NULL pointer of nonzero size.
inline std::expected<Credentials, Failure> checkedRecord(const kestrove_credentials* c,
                                                         std::initializer_list<Input> others) {
  if (c == nullptr) return std::unexpected(invalidArgument(kNullRecord).error());
  const auto record = fromRecord(*c);
  if (auto ok = checkInputs(record); !ok) return std::unexpected(ok.error());
  if (auto ok = checkInputs(others); !ok) return std::unexpected(ok.error());
  return toRecord(record);
}

}  // namespace kestrove::capi
