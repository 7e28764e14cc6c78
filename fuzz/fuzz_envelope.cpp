// SPDX-License-Identifier: Apache-2.0
// Arbitrary envelopes through the envelope reader: EnvelopeKeyId, and EnvelopeDecrypt and
// EnvelopeRewrap with the fixture's master key unlocked once. The input is two fields (see
// splitFields): the envelope, and the context to open it with.
//
// Properties: a 384-byte input not of an envelope's form is named as a plain ciphertext; every
// other failure to open is the one error (kDecryptionError, bad_ciphertext), never another
// text; a key ID is read exactly when the form and version are right; what opens has the
// envelope's length less the overhead, and a rewrap of it to the same master key opens to the
// same bytes; libcrypto's error queue is left clean.
#include <cstdlib>
#include <optional>
#include <string>

#include "base64url.hpp"
#include "envelope.hpp"
#include "fixture_reader.hpp"
#include "fuzz_common.hpp"
#include "keys.hpp"
#include "unlock.hpp"

using kestrove_fuzz::require;

namespace {

struct Fixed {
  kestrove::Bytes masterPublic;
  std::optional<kestrove::UnlockedMaster> key;
};

kestrove::Bytes unbase64(const std::string& text) {
  auto decoded = kestrove::base64DecodeOne(text);
  if (!decoded) std::abort();
  return *decoded;
}

Fixed& fixed() {
  static Fixed f = [] {
    const auto c = kestrove_test::ReadFixture("envelope_kat.txt").at(0);
    Fixed made;
    made.masterPublic = unbase64(c.at("mPub"));
    const kestrove::Bytes password = kestrove_test::FromHex(c.at("password"));
    const kestrove::Bytes salt = unbase64(c.at("uSalt")), sealed = unbase64(c.at("uPri")),
                          pub = unbase64(c.at("uPub")), wrapped = unbase64(c.at("umPri"));
    auto key = kestrove::UnlockedMaster::Unlock(password, salt, sealed, pub, wrapped,
                                                made.masterPublic);
    if (!key) std::abort();
    made.key.emplace(std::move(*key));
    return made;
  }();
  return f;
}

bool isTheOneError(const kestrove::Error& e) {
  return e.message == kestrove::kDecryptionError && e.reason == kestrove::Reason::kBadCiphertext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = kestrove_fuzz::splitFields(data, size, 2);
  const kestrove::Bytes& envelope = f[0];
  const kestrove::Bytes& context = f[1];
  Fixed& fx = fixed();

  const auto id = kestrove::EnvelopeKeyId(envelope);
  kestrove_fuzz::requireCleanErrorQueue();
  const bool plainSized =
      envelope.size() == kestrove::kEnvelopeWrappedBytes && !kestrove::LooksLikeEnvelope(envelope);
  if (plainSized) {
    require(!id && id.error().message == kestrove::kPlainNotEnvelope, "plain size not named");
  } else if (!id) {
    require(isTheOneError(id.error()), "a form error other than the one error");
  } else {
    require(id->size() == kestrove::kKeyIdBytes && kestrove::LooksLikeEnvelope(envelope),
            "a key ID from bytes not of an envelope's form");
  }

  const auto opened = kestrove::EnvelopeDecrypt(*fx.key, envelope, context);
  kestrove_fuzz::requireCleanErrorQueue();
  if (!opened) {
    require(plainSized ? opened.error().message == kestrove::kPlainNotEnvelope
                       : (isTheOneError(opened.error()) ||
                          context.size() > kestrove::kMaxEnvelopeContext),
            "an opening error other than the one error");
    return 0;
  }
  require(id.has_value(), "an envelope opened whose key ID could not be read");
  require(opened->size() + kestrove::kEnvelopeOverhead == envelope.size(),
          "plaintext of the wrong length");
  const auto moved = kestrove::EnvelopeRewrap(*fx.key, fx.masterPublic, envelope);
  kestrove_fuzz::requireCleanErrorQueue();
  require(moved.has_value(), "an envelope that opens could not be rewrapped");
  const auto again = kestrove::EnvelopeDecrypt(*fx.key, *moved, context);
  require(again.has_value() && *again == *opened, "the rewrapped envelope opens differently");
  return 0;
}
