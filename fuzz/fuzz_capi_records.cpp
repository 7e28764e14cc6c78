// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes through the C interface's readers: base64url text, a credentials record with
// a password and a ciphertext, and a hash text under a cost limit.
//
// Properties: every call either succeeds or fails with a status, a message of ours and a
// reason from the published set that fits the step (a decoding failure is invalid_input; a
// record can fail only as invalid input, a wrong password, mismatched values or a bad
// ciphertext; a hash only as invalid input or a cost above the limit), and a failed call
// leaves its output empty.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "kestrove.h"

namespace {

using kestrove_fuzz::require;

void requireFailure(kestrove_status status, const kestrove_error& error,
                    std::initializer_list<kestrove_reason> allowed) {
  require(status == KESTROVE_FAILED && error.status == KESTROVE_FAILED, "unexpected status");
  require(kestrove_fuzz::isKnownError(error.message), "message not one of ours");
  const kestrove_reason reason = kestrove_error_reason(&error);
  bool known = false;
  for (const kestrove_reason r : allowed) known = known || r == reason;
  require(known, "reason outside the set this step can give");
}

kestrove_view viewOf(const kestrove::Bytes& field) { return {field.data(), field.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kestrove_error error;
  kestrove_buffer out;

  kestrove_status status = kestrove_base64url_decode(input.data(), input.size(), &out, &error);
  if (status == KESTROVE_OK) {
    kestrove_free(&out);
  } else {
    requireFailure(status, error, {KESTROVE_REASON_INVALID_INPUT});
    require(std::string_view(error.message).starts_with("illegal base64 data at input byte "),
            "decoder's message");
    require(out.data == nullptr && out.size == 0, "output left after a failure");
  }

  // Fields: password, salt, sealed, public key, wrapped key, master public key, ciphertext,
  // each but the last length-prefixed (fuzz_common.hpp).
  const std::vector<kestrove::Bytes> fields = kestrove_fuzz::splitFields(data, size, 7);
  const kestrove_credentials record{viewOf(fields[1]), viewOf(fields[2]), viewOf(fields[3]),
                                    viewOf(fields[4]), viewOf(fields[5])};
  status = kestrove_decrypt_with(fields[0].data(), fields[0].size(), &record, fields[6].data(),
                                 fields[6].size(), &out, &error);
  if (status == KESTROVE_OK) {
    kestrove_free(&out);
  } else {
    requireFailure(status, error,
                   {KESTROVE_REASON_INVALID_INPUT, KESTROVE_REASON_WRONG_PASSWORD,
                    KESTROVE_REASON_MISMATCHED_CREDENTIALS, KESTROVE_REASON_BAD_CIPHERTEXT});
    require(out.data == nullptr && out.size == 0, "output left after a failure");
  }

  int matches = -1;
  status = kestrove_check_pass_limited(fields[0].data(), fields[0].size(),
                                       reinterpret_cast<const char*>(fields[1].data()),
                                       fields[1].size(), 5, &matches, &error);
  if (status != KESTROVE_OK) {
    requireFailure(status, error, {KESTROVE_REASON_INVALID_INPUT, KESTROVE_REASON_COST_TOO_HIGH});
    require(matches == 0, "a failed check left a verdict");
  }
  return 0;
}
