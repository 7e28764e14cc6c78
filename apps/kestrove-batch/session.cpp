// SPDX-License-Identifier: Apache-2.0
#include "session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <string.h>

#include <openssl/crypto.h>

#include "base64url.hpp"
#include "envelope.hpp"
#include "fault_injection.hpp"
#include "keyid.hpp"
#include "keys.hpp"
#include "mainfuncs.hpp"
#include "runtime.hpp"
#include "shapes.hpp"
#include "text.hpp"
#include "version.hpp"

namespace kestrove::batch {

namespace {

// The values a request may carry, under the command line's option names.
enum Field : std::size_t {
  kUPass, kNPass, kPHash, kUSalt, kUPri, kUPub, kUmPri, kMPub, kNPub, kData, kHandle, kTarget,
  kKey, kEnvelope, kContext, kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "uPass", "nPass", "pHash", "uSalt", "uPri", "uPub", "umPri", "mPub", "nPub", "data", "handle",
    "target", "key", "envelope", "context"};
// A value read as text may instead come as base64url under its name and this suffix, for
// bytes that are not UTF-8 and so cannot be a JSON string.
constexpr std::string_view kBase64Suffix = "B64";
// checkPass's own cap on the hash's cost, a JSON number rather than a value of the command line.
constexpr std::string_view kMaxCostName = "maxCost";

std::string_view nameOf(Field field) { return kFieldNames[field]; }

std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// What a checked request carries to its Job.
struct JobValues {
  std::array<SecretBytes, kFieldCount> text;  // each value as given: text or base64url
  std::array<bool, kFieldCount> given{};
  std::array<bool, kFieldCount> base64{};     // given under name + "B64"
  std::shared_ptr<const UnlockedMaster> key;  // the handle's, for a request that names one
  std::shared_ptr<const UnlockedMaster> target;  // a rewrap's target handle's
  Handles* reservedIn = nullptr;              // an unlock's reservation, until it is used
  unsigned maxCost = 0;                       // checkPass's cost cap
  UnlockedMaster::Limits limits;              // an unlock's

  JobValues() = default;
  JobValues(const JobValues&) = delete;
  JobValues& operator=(const JobValues&) = delete;
  ~JobValues() {
    if (reservedIn != nullptr) reservedIn->cancel();
  }
};

namespace {

// A response line: "{", the id when the request had one, the named values, "}".
class ResponseBuilder {
 public:
  explicit ResponseBuilder(const std::optional<std::string>& id) {
    text_ += '{';
    if (id) {
      text_ += "\"id\":";
      text_ += *id;
      first_ = false;
    }
  }
  ResponseBuilder& text(std::string_view name, std::string_view value) {
    member(name);
    text_ += jsonString(value);
    return *this;
  }
  ResponseBuilder& base64(std::string_view name, ByteView bytes) {
    member(name);
    std::string encoded = base64Encode(bytes);  // a plaintext's, for decrypt
    text_ += '"';
    text_ += encoded;
    text_ += '"';
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return *this;
  }
  // A count, or null for none.
  ResponseBuilder& count(std::string_view name, std::optional<std::uint64_t> value) {
    member(name);
    text_ += value ? std::to_string(*value) : std::string("null");
    return *this;
  }
  // JSON text made by the caller, written as it is.
  ResponseBuilder& raw(std::string_view name, std::string_view json) {
    member(name);
    text_ += json;
    return *this;
  }
  ResponseBuilder& flag(std::string_view name, bool value) {
    member(name);
    text_ += value ? "true" : "false";
    return *this;
  }
  SecretText finish() {
    text_ += '}';
    return std::move(text_);
  }

 private:
  // Names are the protocol's own, plain ASCII: no escaping needed.
  void member(std::string_view name) {
    if (!first_) text_ += ',';
    first_ = false;
    text_ += '"';
    text_ += name;
    text_ += "\":";
  }
  SecretText text_;
  bool first_ = true;
};

// A base64url value as the command line decodes it, with its error: the text of a wrong
// encoding is the decoder's, and so is its reason, which is always that the input is wrong.
// A value in standard base64 or padded, the likeliest mistake of a program that builds its
// requests with another library, gets the codec's note on what is meant after the message.
// The stored value a field holds, whose shape kestrove knows; none for passwords, data and
// pHash (hashes made by other tools come in other forms, 2b and 2y among them).
std::optional<Value> storedValue(Field field) {
  switch (field) {
    case kUSalt: return Value::kUSalt;
    case kUPri: return Value::kUPri;
    case kUPub: return Value::kUPub;
    case kUmPri: return Value::kUmPri;
    case kMPub: return Value::kMPub;
    case kNPub: return Value::kNPub;
    default: return std::nullopt;
  }
}

// A stored value is checked for its shape as soon as it is decoded, so that one in the wrong
// place (a uPub given as mPub, uSalt and uPri swapped) is named before any cryptography
// instead of failing later as a wrong password or a bad ciphertext.
Result<Bytes> decoded(const JobValues& v, Field field) {
  const std::string_view text = asText(v.text[field]);
  auto bytes = base64DecodeTaught(text);
  if (!bytes) {
    bytes.error().reason = Reason::kInvalidInput;
    return bytes;
  }
  if (const auto value = storedValue(field)) {
    if (auto shaped = CheckShape(*value, *bytes); !shaped) {
      return std::unexpected(std::move(shaped.error()));
    }
  }
  return bytes;
}

// Decodes the fields in the order given, as the command line decodes its options: the first
// that fails gives the error.
Result<std::vector<Bytes>> decodedAll(const JobValues& v, std::span<const Field> fields) {
  std::vector<Bytes> out;
  out.reserve(fields.size());
  for (const Field field : fields) {
    auto bytes = decoded(v, field);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.push_back(std::move(*bytes));
  }
  return out;
}

// A value read as text: its bytes as given, or decoded from its B64 form.
Result<SecretBytes> secret(const JobValues& v, Field field) {
  if (!v.base64[field]) return SecretBytes(v.text[field].begin(), v.text[field].end());
  auto bytes = decoded(v, field);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  SecretBytes out(bytes->begin(), bytes->end());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

using Id = std::optional<std::string>;

// Each mode decodes what its command-line mode decodes, in the same order, then the values
// read as text (which the command line takes as they are, and so never fails on), then calls
// the same library operation.

Result<SecretText> newUser(const Id& id, JobValues& v) {
  const auto password = secret(v, kUPass);
  if (!password) return std::unexpected(password.error());
  auto made = NewUser(*password);
  if (!made) return std::unexpected(std::move(made.error()));
  return ResponseBuilder(id)
      .base64("uPri", made->sealed)
      .base64("uPub", made->publicKey)
      .base64("uSalt", made->salt)
      .text("pHash", made->hash)
      .finish();
}

Result<SecretText> setup(const Id& id, JobValues& v) {
  const auto publicKey = decoded(v, kUPub);
  if (!publicKey) return std::unexpected(publicKey.error());
  auto made = Setup(*publicKey);
  if (!made) return std::unexpected(std::move(made.error()));
  return ResponseBuilder(id)
      .base64("umPri", made->wrappedMaster)
      .base64("mPub", made->masterPublic)
      .finish();
}

Result<SecretText> checkPass(const Id& id, JobValues& v) {
  const auto password = secret(v, kUPass);
  if (!password) return std::unexpected(password.error());
  const auto hash = secret(v, kPHash);
  if (!hash) return std::unexpected(hash.error());
  // A hash above the cap is refused before bcrypt runs.
  auto matches = CheckPassword(*password, asText(*hash), v.maxCost);
  if (!matches) return std::unexpected(std::move(matches.error()));
  return ResponseBuilder(id).flag("match", *matches).finish();
}

Result<SecretText> authorise(const Id& id, JobValues& v) {
  Result<Bytes> wrapped;
  if (v.key) {
    const auto newPublic = decoded(v, kNPub);
    if (!newPublic) return std::unexpected(newPublic.error());
    wrapped = v.key->Authorise(*newPublic);
  } else {
    static constexpr std::array<Field, 6> kOrder{kUSalt, kUPri, kUPub, kUmPri, kMPub, kNPub};
    const auto d = decodedAll(v, kOrder);
    if (!d) return std::unexpected(d.error());
    const auto password = secret(v, kUPass);
    if (!password) return std::unexpected(password.error());
    wrapped = Authorise(*password, (*d)[0], (*d)[1], (*d)[2], (*d)[3], (*d)[4], (*d)[5]);
  }
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return ResponseBuilder(id).base64("umPri", *wrapped).finish();
}

Result<SecretText> changePass(const Id& id, JobValues& v) {
  static constexpr std::array<Field, 3> kOrder{kUSalt, kUPri, kUPub};
  const auto d = decodedAll(v, kOrder);
  if (!d) return std::unexpected(d.error());
  const auto password = secret(v, kUPass);
  if (!password) return std::unexpected(password.error());
  const auto newPassword = secret(v, kNPass);
  if (!newPassword) return std::unexpected(newPassword.error());
  auto changed = ChangePassword(*password, *newPassword, (*d)[0], (*d)[1], (*d)[2]);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The salt first, as the command line prints them.
  return ResponseBuilder(id)
      .base64("uSalt", changed->salt)
      .base64("uPri", changed->sealed)
      .text("pHash", changed->hash)
      .finish();
}

Result<SecretText> encrypt(const Id& id, JobValues& v) {
  const auto masterPublic = decoded(v, kMPub);
  if (!masterPublic) return std::unexpected(masterPublic.error());
  const auto plaintext = secret(v, kData);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto sealed = Encrypt(*masterPublic, *plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return ResponseBuilder(id).base64("data", *sealed).finish();
}

Result<SecretText> decrypt(const Id& id, JobValues& v) {
  Result<SecretBytes> plaintext;
  if (v.key) {
    const auto ciphertext = decoded(v, kData);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    plaintext = v.key->Decrypt(*ciphertext);
  } else {
    static constexpr std::array<Field, 6> kOrder{kUSalt, kUPri, kUPub, kUmPri, kMPub, kData};
    const auto d = decodedAll(v, kOrder);
    if (!d) return std::unexpected(d.error());
    const auto password = secret(v, kUPass);
    if (!password) return std::unexpected(password.error());
    plaintext = Decrypt(*password, (*d)[0], (*d)[1], (*d)[2], (*d)[3], (*d)[4], (*d)[5]);
  }
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  ResponseBuilder response(id);
  response.base64("dataB64", *plaintext);
  if (isUtf8(*plaintext)) response.text("data", asText(*plaintext));
  return response.finish();
}

Result<SecretText> unlock(const Id& id, JobValues& v) {
  static constexpr std::array<Field, 5> kOrder{kUSalt, kUPri, kUPub, kUmPri, kMPub};
  const auto d = decodedAll(v, kOrder);
  if (!d) return std::unexpected(d.error());
  const auto password = secret(v, kUPass);
  if (!password) return std::unexpected(password.error());
  auto key =
      UnlockedMaster::Unlock(*password, (*d)[0], (*d)[1], (*d)[2], (*d)[3], (*d)[4], v.limits);
  if (!key) return std::unexpected(std::move(key.error()));
  // add settles the reservation whatever happens in it.
  Handles* handles = std::exchange(v.reservedIn, nullptr);
  auto handle = handles->add(std::move(*key));
  if (!handle) return std::unexpected(std::move(handle.error()));
  // A handle whose response cannot be written would hold its place under the cap for the rest
  // of the session, known to no one: it goes again.
  try {
    faults::allocationPoint();
    return ResponseBuilder(id).text("handle", *handle).finish();
  } catch (...) {
    handles->release(*handle);
    throw;
  }
}

Result<SecretText> rewrap(const Id& id, JobValues& v) {
  Result<Bytes> rewrapped;
  if (v.target) {
    // The target handle vouches for its key: no value of the request names it.
    const auto ciphertext = decoded(v, kData);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    rewrapped = v.key->Rewrap(*v.target, *ciphertext);
  } else {
    const auto masterPublic = decoded(v, kMPub);
    if (!masterPublic) return std::unexpected(masterPublic.error());
    const auto ciphertext = decoded(v, kData);
    if (!ciphertext) return std::unexpected(ciphertext.error());
    rewrapped = v.key->Rewrap(*masterPublic, *ciphertext);
  }
  if (!rewrapped) return std::unexpected(std::move(rewrapped.error()));
  return ResponseBuilder(id).base64("data", *rewrapped).finish();
}

Result<SecretText> rotate(const Id& id, JobValues& v) {
  const auto userPublic = decoded(v, kUPub);
  if (!userPublic) return std::unexpected(userPublic.error());
  auto rotated = v.key->Rotate(*userPublic);
  if (!rotated) return std::unexpected(std::move(rotated.error()));
  // The new key takes the place reserved for it, as an unlock's does.
  Handles* handles = std::exchange(v.reservedIn, nullptr);
  auto handle = handles->add(std::move(rotated->handle));
  if (!handle) return std::unexpected(std::move(handle.error()));
  try {
    faults::allocationPoint();
    return ResponseBuilder(id)
        .base64("mPub", rotated->setup.masterPublic)
        .base64("umPri", rotated->setup.wrappedMaster)
        .text("handle", *handle)
        .finish();
  } catch (...) {
    handles->release(*handle);
    throw;
  }
}

// An envelope's caller context: optional, empty when not given.
Result<SecretBytes> context(const JobValues& v) {
  if (!v.given[kContext]) return SecretBytes();
  return secret(v, kContext);
}

Result<SecretText> keyId(const Id& id, JobValues& v) {
  const auto key = decoded(v, kKey);
  if (!key) return std::unexpected(key.error());
  auto text = KeyIdText(*key);
  if (!text) return std::unexpected(std::move(text.error()));
  return ResponseBuilder(id).text("keyId", *text).finish();
}

Result<SecretText> envelopeEncrypt(const Id& id, JobValues& v) {
  const auto masterPublic = decoded(v, kMPub);
  if (!masterPublic) return std::unexpected(masterPublic.error());
  const auto plaintext = secret(v, kData);
  if (!plaintext) return std::unexpected(plaintext.error());
  const auto bound = context(v);
  if (!bound) return std::unexpected(bound.error());
  auto sealed = EnvelopeEncrypt(*masterPublic, *plaintext, *bound);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return ResponseBuilder(id).base64("envelope", *sealed).finish();
}

Result<SecretText> envelopeDecrypt(const Id& id, JobValues& v) {
  Result<SecretBytes> plaintext;
  if (v.key) {
    const auto envelope = decoded(v, kEnvelope);
    if (!envelope) return std::unexpected(envelope.error());
    const auto bound = context(v);
    if (!bound) return std::unexpected(bound.error());
    plaintext = EnvelopeDecrypt(*v.key, *envelope, *bound);
  } else {
    static constexpr std::array<Field, 6> kOrder{kUSalt, kUPri, kUPub, kUmPri, kMPub, kEnvelope};
    const auto d = decodedAll(v, kOrder);
    if (!d) return std::unexpected(d.error());
    const auto password = secret(v, kUPass);
    if (!password) return std::unexpected(password.error());
    const auto bound = context(v);
    if (!bound) return std::unexpected(bound.error());
    const Credentials user{(*d)[0], (*d)[1], (*d)[2], (*d)[3], (*d)[4]};
    plaintext = EnvelopeDecrypt(*password, user, (*d)[5], *bound);
  }
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  ResponseBuilder response(id);
  response.base64("dataB64", *plaintext);
  if (isUtf8(*plaintext)) response.text("data", asText(*plaintext));
  return response.finish();
}

Result<SecretText> envelopeRewrap(const Id& id, JobValues& v) {
  const auto masterPublic = decoded(v, kMPub);
  if (!masterPublic) return std::unexpected(masterPublic.error());
  const auto envelope = decoded(v, kEnvelope);
  if (!envelope) return std::unexpected(envelope.error());
  auto moved = EnvelopeRewrap(*v.key, *masterPublic, *envelope);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return ResponseBuilder(id).base64("envelope", *moved).finish();
}

Result<SecretText> envelopeRekey(const Id& id, JobValues& v) {
  const auto masterPublic = decoded(v, kMPub);
  if (!masterPublic) return std::unexpected(masterPublic.error());
  const auto envelope = decoded(v, kEnvelope);
  if (!envelope) return std::unexpected(envelope.error());
  const auto bound = context(v);
  if (!bound) return std::unexpected(bound.error());
  auto fresh = EnvelopeRekey(*v.key, *masterPublic, *envelope, *bound);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return ResponseBuilder(id).base64("envelope", *fresh).finish();
}

Result<SecretText> envelopeKeyId(const Id& id, JobValues& v) {
  const auto envelope = decoded(v, kEnvelope);
  if (!envelope) return std::unexpected(envelope.error());
  auto raw = EnvelopeKeyId(*envelope);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return ResponseBuilder(id).text("keyId", base64Encode(*raw)).finish();
}

constexpr std::array<Field, 1> kNewUserIn{kUPass};
constexpr std::array<Field, 1> kSetupIn{kUPub};
constexpr std::array<Field, 2> kCheckPassIn{kUPass, kPHash};
constexpr std::array<Field, 7> kAuthoriseIn{kUPass, kUSalt, kUPri, kUPub, kUmPri, kMPub, kNPub};
constexpr std::array<Field, 2> kAuthoriseHandleIn{kHandle, kNPub};
constexpr std::array<Field, 5> kChangePassIn{kUPass, kNPass, kUSalt, kUPri, kUPub};
constexpr std::array<Field, 2> kEncryptIn{kMPub, kData};
constexpr std::array<Field, 7> kDecryptIn{kUPass, kUSalt, kUPri, kUPub, kUmPri, kMPub, kData};
constexpr std::array<Field, 2> kDecryptHandleIn{kHandle, kData};
constexpr std::array<Field, 6> kUnlockIn{kUPass, kUSalt, kUPri, kUPub, kUmPri, kMPub};
constexpr std::array<Field, 1> kReleaseIn{kHandle};
constexpr std::array<Field, 3> kRewrapIn{kHandle, kMPub, kData};
constexpr std::array<Field, 3> kRewrapToIn{kHandle, kTarget, kData};
constexpr std::array<Field, 2> kRotateIn{kHandle, kUPub};
constexpr std::array<Field, 1> kKeyIdIn{kKey};
constexpr std::array<Field, 2> kEnvelopeEncryptIn{kMPub, kData};
constexpr std::array<Field, 7> kEnvelopeDecryptIn{kUPass, kUSalt, kUPri, kUPub,
                                                  kUmPri, kMPub, kEnvelope};
constexpr std::array<Field, 2> kEnvelopeDecryptHandleIn{kHandle, kEnvelope};
constexpr std::array<Field, 3> kEnvelopeRewrapIn{kHandle, kMPub, kEnvelope};
constexpr std::array<Field, 1> kEnvelopeKeyIdIn{kEnvelope};
// Read as text everywhere they are read; encrypt's data too, where decrypt's is a ciphertext.
constexpr std::array<Field, 3> kTexts{kUPass, kNPass, kPHash};
constexpr std::array<Field, 4> kTextsAndData{kUPass, kNPass, kPHash, kData};
// An envelope's context is text too, with a B64 form; the modes that read it read it when given.
constexpr std::array<Field, 4> kTextsAndContext{kUPass, kNPass, kPHash, kContext};
constexpr std::array<Field, 5> kTextsDataAndContext{kUPass, kNPass, kPHash, kData, kContext};

}  // namespace

struct ModeSpec {
  std::string_view name;
  std::span<const Field> inputs;        // without a handle, in the order the usage names them
  std::span<const Field> handleInputs;  // with a handle instead; empty when it takes none
  std::span<const Field> texts;         // those read as text, which have a B64 form
  Result<SecretText> (*run)(const Id& id, JobValues& values);  // null: answered by prepare
};

namespace {

// The command line's seven modes, those of handles, then the program's own. rewrap and rotate
// read a handle always: their inputs with and without one are the same.
constexpr std::array<ModeSpec, 19> kModes{{
    {"newUser", kNewUserIn, {}, kTexts, &newUser},
    {"setup", kSetupIn, {}, kTexts, &setup},
    {"checkPass", kCheckPassIn, {}, kTexts, &checkPass},
    {"authorise", kAuthoriseIn, kAuthoriseHandleIn, kTexts, &authorise},
    {"changePass", kChangePassIn, {}, kTexts, &changePass},
    {"encrypt", kEncryptIn, {}, kTextsAndData, &encrypt},
    {"decrypt", kDecryptIn, kDecryptHandleIn, kTexts, &decrypt},
    {"unlock", kUnlockIn, {}, kTexts, &unlock},
    {"release", kReleaseIn, {}, kTexts, nullptr},
    {"version", {}, {}, {}, nullptr},
    {"rewrap", kRewrapIn, kRewrapIn, kTexts, &rewrap},
    {"rotate", kRotateIn, kRotateIn, kTexts, &rotate},
    {"handles", {}, {}, {}, nullptr},
    {"keyId", kKeyIdIn, {}, kTexts, &keyId},
    {"envelopeEncrypt", kEnvelopeEncryptIn, {}, kTextsDataAndContext, &envelopeEncrypt},
    {"envelopeDecrypt", kEnvelopeDecryptIn, kEnvelopeDecryptHandleIn, kTextsAndContext,
     &envelopeDecrypt},
    {"envelopeRewrap", kEnvelopeRewrapIn, kEnvelopeRewrapIn, kTexts, &envelopeRewrap},
    {"envelopeRekey", kEnvelopeRewrapIn, kEnvelopeRewrapIn, kTextsAndContext, &envelopeRekey},
    {"envelopeKeyId", kEnvelopeKeyIdIn, {}, kTexts, &envelopeKeyId},
}};
const ModeSpec& kCheckPass = kModes[2];
const ModeSpec& kUnlock = kModes[7];
const ModeSpec& kRelease = kModes[8];
const ModeSpec& kVersion = kModes[9];
const ModeSpec& kRewrap = kModes[10];
const ModeSpec& kRotate = kModes[11];
const ModeSpec& kHandlesMode = kModes[12];

// unlock's limits, JSON integers; 0 for none. Each is held under the program's option of the
// same kind.
struct LimitName {
  std::string_view name;
  std::uint64_t highest;
  std::string_view option;
};
constexpr std::array<LimitName, 3> kLimitNames{{
    {"maxUses", UINT64_MAX, "-max-uses"},
    {"idleSeconds", kMaxLimitSeconds, "-idle-seconds"},
    {"maxAgeSeconds", kMaxLimitSeconds, "-max-age-seconds"},
}};

// The program's options are ceilings, not defaults: a request may ask for less, never for
// more, and never for no limit (0) where the program sets one. Otherwise one request line
// could undo what the operator set for every client of the process (a cost-31 hash holds a
// worker for a day and a half; maxUses 0 keeps a key open for good). Returns the refusal,
// naming both values, or nothing when the value fits; a ceiling of 0 is none.
std::optional<std::string> aboveCeiling(std::string_view name, std::uint64_t value,
                                        std::uint64_t ceiling, std::string_view option) {
  if (ceiling == 0 || (value != 0 && value <= ceiling)) return std::nullopt;
  return std::string(name) + " " + std::to_string(value) + (value == 0 ? " (no limit)" : "") +
         " above the limit " + std::to_string(ceiling) + " set by " + std::string(option);
}

std::uint64_t ceilingOf(const UnlockedMaster::Limits& limits, std::size_t which) {
  switch (which) {
    case 0: return limits.maxUses;
    case 1: return static_cast<std::uint64_t>(limits.idle.count());
    default: return static_cast<std::uint64_t>(limits.maxAge.count());
  }
}

std::optional<std::uint64_t> limitValue(const Member& member, std::uint64_t highest) {
  std::uint64_t value = 0;
  const std::string& text = member.integer;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > highest) {
    return std::nullopt;
  }
  return value;
}

bool contains(std::span<const Field> fields, Field field) {
  return std::ranges::find(fields, field) != fields.end();
}

// The field a member's name gives, and whether it is the B64 form.
std::optional<std::pair<Field, bool>> fieldNamed(std::string_view name) {
  bool base64 = false;
  if (name.ends_with(kBase64Suffix)) {
    name.remove_suffix(kBase64Suffix.size());
    base64 = true;
  }
  const auto* it = std::ranges::find(kFieldNames, name);
  if (it == kFieldNames.end()) return std::nullopt;
  return std::pair{static_cast<Field>(it - kFieldNames.begin()), base64};
}

SecretText outOfMemory(const Id& id) {
  return errorResponse(id, Failure{"out of memory", reasonName(Reason::kNoMemory)});
}

// maxCost's value: a JSON integer in bcrypt's range of costs. 13.0, 1e1 and "13" are not.
std::optional<unsigned> costCap(const Member& member) {
  unsigned cap = 0;
  const std::string& text = member.integer;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cap);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      cap < kLowestMaxCost || cap > kHighestMaxCost) {
    return std::nullopt;
  }
  return cap;
}

}  // namespace

bool Handles::reserve() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return live_.size() + pending_ < cap_ || pending_ == 0; });
  if (live_.size() + pending_ >= cap_) return false;
  ++pending_;
  return true;
}

Result<std::string> Handles::add(UnlockedMaster&& key) {
  // Until the handle is in the table the reservation is this call's to give back, on every way
  // out: an error, or a std::bad_alloc from any of the allocations below. A reservation lost
  // would count against the cap for good, and at the cap reserve waits for it: every later
  // unlock would wait forever. Made before the lock, so that it is given back after the lock
  // is released.
  struct Settle {
    Handles& handles;
    bool added = false;
    explicit Settle(Handles& h) : handles(h) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle() {
      if (!added) handles.cancel();
    }
  } settle(*this);
  faults::allocationPoint();
  auto shared = std::make_shared<const UnlockedMaster>(std::move(key));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string handle;
  faults::allocationPoint();
  handle.reserve(32);
  std::unique_lock lock(mutex_, std::defer_lock);
  do {
    std::array<std::uint8_t, 16> random{};
    if (auto drawn = randomBytes(random); !drawn) return std::unexpected(std::move(drawn.error()));
    handle.clear();
    for (const std::uint8_t byte : random) {
      handle += kHex[byte >> 4];
      handle += kHex[byte & 0xf];
    }
    lock.lock();
    if (live_.contains(handle)) lock.unlock();  // 2^-128: draw again
  } while (!lock.owns_lock());
  faults::allocationPoint();
  live_.emplace(handle, std::move(shared));
  --pending_;
  settle.added = true;
  lock.unlock();
  settled_.notify_all();
  return handle;
}

void Handles::cancel() {
  {
    const std::lock_guard lock(mutex_);
    --pending_;
  }
  settled_.notify_all();
}

std::shared_ptr<const UnlockedMaster> Handles::find(std::string_view handle) const {
  const std::lock_guard lock(mutex_);
  const auto it = live_.find(handle);
  return it == live_.end() ? nullptr : it->second;
}

bool Handles::release(std::string_view handle) {
  std::shared_ptr<const UnlockedMaster> key;  // wiped here, outside the lock, when last
  {
    const std::lock_guard lock(mutex_);
    const auto it = live_.find(handle);
    if (it == live_.end()) return false;
    key = std::move(it->second);
    live_.erase(it);
  }
  settled_.notify_all();
  return true;
}

void Handles::clear() {
  std::map<std::string, std::shared_ptr<const UnlockedMaster>, std::less<>> gone;
  {
    const std::lock_guard lock(mutex_);
    gone.swap(live_);
  }
  settled_.notify_all();
}

std::vector<std::pair<std::string, std::shared_ptr<const UnlockedMaster>>> Handles::list() const {
  const std::lock_guard lock(mutex_);
  return {live_.begin(), live_.end()};
}

std::size_t Handles::held() const {
  const std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t Handles::pending() const {
  const std::lock_guard lock(mutex_);
  return pending_;
}

Job::Job(const ModeSpec& mode, std::optional<std::string> id, std::unique_ptr<JobValues> values)
    : mode_(&mode), id_(std::move(id)), values_(std::move(values)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

std::string_view Job::mode() const { return mode_->name; }

SecretText Job::run() {
  try {
    auto response = mode_->run(id_, *values_);
    // The values are wiped as soon as the operation is done with them.
    values_.reset();
    if (!response) return errorResponse(id_, failureOf(response.error()));
    return std::move(*response);
  } catch (const std::bad_alloc&) {
    values_.reset();
    return outOfMemory(id_);
  }
}

std::variant<SecretText, Job> Session::prepare(std::string_view line) {
  Request request;
  try {
    if (auto failure = readRequest(line, request)) return errorResponse(std::nullopt, *failure);
  } catch (const std::bad_alloc&) {
    return outOfMemory(std::nullopt);
  }
  try {
    return check(request);
  } catch (const std::bad_alloc&) {
    // What check had taken (a handle's key, a reservation) went with the values it had made.
    return outOfMemory(request.id);
  }
}

std::variant<SecretText, Job> Session::check(Request& request) {
  const Id& id = request.id;
  const auto refuse = [&id](std::string message) {
    return errorResponse(id, Failure{std::move(message), kInvalidRequest});
  };

  const auto named = [&request](std::string_view name) -> const Member* {
    const auto it = std::ranges::find(request.members, name, &Member::name);
    return it == request.members.end() ? nullptr : &*it;
  };
  const Member* modeMember = named("mode");
  if (modeMember == nullptr) return refuse("missing mode");
  if (!modeMember->isString) return refuse("mode must be a JSON string");
  const std::string_view modeName = asText(modeMember->value);
  const auto* mode = std::ranges::find(kModes, modeName, &ModeSpec::name);
  if (mode == kModes.end()) return refuse("unknown mode: " + escapeInput(modeName));

  const bool withHandle = !mode->handleInputs.empty() && named("handle") != nullptr;
  std::span<const Field> reads = withHandle ? mode->handleInputs : mode->inputs;
  // A rewrap names its new key by a target handle or by an mPub.
  if (mode == &kRewrap && named("target") != nullptr) reads = kRewrapToIn;
  auto values = std::make_unique<JobValues>();
  // The program's limits, unless a request asks for lower ones.
  values->maxCost = maxCost_;
  values->limits = limits_;
  for (Member& member : request.members) {
    if (member.name == "mode") continue;
    if (const auto* limit = std::ranges::find(kLimitNames, member.name, &LimitName::name);
        limit != kLimitNames.end()) {
      if (mode != &kUnlock) {
        return refuse(std::string(mode->name) + " does not read " + std::string(limit->name));
      }
      const auto value = limitValue(member, limit->highest);
      if (!value) {
        return refuse(std::string(limit->name) + " must be a JSON integer from 0 (no limit) to " +
                      std::to_string(limit->highest));
      }
      const auto which = static_cast<std::size_t>(limit - kLimitNames.begin());
      if (auto above = aboveCeiling(limit->name, *value, ceilingOf(limits_, which), limit->option)) {
        return refuse(std::move(*above));
      }
      if (which == 0) {
        values->limits.maxUses = *value;
      } else if (which == 1) {
        values->limits.idle = std::chrono::seconds(*value);
      } else {
        values->limits.maxAge = std::chrono::seconds(*value);
      }
      continue;
    }
    if (member.name == kMaxCostName) {
      if (mode != &kCheckPass) {
        return refuse(std::string(mode->name) + " does not read " + std::string(kMaxCostName));
      }
      const auto cap = costCap(member);
      if (!cap) {
        return refuse(std::string(kMaxCostName) + " must be a JSON integer from " +
                      std::to_string(kLowestMaxCost) + " to " + std::to_string(kHighestMaxCost));
      }
      if (auto above = aboveCeiling(kMaxCostName, *cap, maxCost_, "-max-cost")) {
        return refuse(std::move(*above));
      }
      values->maxCost = *cap;
      continue;
    }
    const auto field = fieldNamed(member.name);
    if (!field) return refuse("unknown name in request: " + escapeInput(member.name));
    const auto [which, base64] = *field;
    // A context is optional: read by the modes that take one as text.
    const bool optional = which == kContext && contains(mode->texts, kContext);
    if ((!contains(reads, which) && !optional) || (base64 && !contains(mode->texts, which))) {
      return refuse(std::string(mode->name) + (withHandle ? " with a handle" : "") +
                    " does not read " + escapeInput(member.name));
    }
    if (!member.isString) return refuse(member.name + " must be a JSON string");
    if (values->given[which]) {
      return refuse("both " + std::string(nameOf(which)) + " and " + std::string(nameOf(which)) +
                    std::string(kBase64Suffix) + " given");
    }
    values->given[which] = true;
    values->base64[which] = base64;
    values->text[which] = std::move(member.value);
  }
  for (const Field field : reads) {
    if (!values->given[field]) return refuse("missing " + std::string(nameOf(field)));
  }
  // The program's version, so that a caller can tell which one answers; the response has room
  // for more members beside it.
  if (mode == &kVersion) {
    // With the libcrypto the program carries, built in: a caller tracking a libcrypto fix can
    // see whether this build has it.
    const Runtime& runtime = RuntimeInfo();
    const auto plain = [](const std::string& text) {
      return isUtf8(asBytes(text)) ? text : escapeInput(text);
    };
    return ResponseBuilder(id)
        .text("version", kestrove::kVersion)
        .text("libcrypto", plain(runtime.libcrypto))
        .text("libcryptoVersion", plain(runtime.libcryptoVersion))
        .finish();
  }

  // What is left of each handle's limits, in request order like release; never a key.
  if (mode == &kHandlesMode) {
    std::string list = "[";
    for (const auto& [handle, key] : handles_.list()) {
      const UnlockedMaster::Status status = key->CurrentStatus();
      const auto seconds = [](const std::optional<std::chrono::seconds>& left) {
        return left ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(left->count()))
                    : std::nullopt;
      };
      if (list.size() > 1) list += ',';
      const SecretText entry = ResponseBuilder(std::nullopt)
                  .text("handle", handle)
                  .flag("expired", status.expired)
                  .count("usesLeft", status.usesLeft)
                  .count("idleSecondsLeft", seconds(status.idleLeft))
                  .count("ageSecondsLeft", seconds(status.ageLeft))
                  .finish();
      list += std::string_view(entry);
    }
    list += ']';
    return ResponseBuilder(id).raw("handles", list).finish();
  }

  if (mode == &kRelease || withHandle) {
    const std::string_view handle = asText(values->text[kHandle]);
    if (mode == &kRelease) {
      if (!handles_.release(handle)) return refuse("unknown handle");
      return ResponseBuilder(id).flag("released", true).finish();
    }
    values->key = handles_.find(handle);
    if (!values->key) return refuse("unknown handle");
    if (values->given[kTarget]) {
      values->target = handles_.find(asText(values->text[kTarget]));
      if (!values->target) return refuse("unknown target handle");
    }
  }
  if (mode == &kUnlock || mode == &kRotate) {
    if (!handles_.reserve()) {
      return errorResponse(id, Failure{"too many handles: release one before unlocking again",
                                       kTooManyHandles});
    }
    values->reservedIn = &handles_;
  }
  return Job(*mode, std::move(request.id), std::move(values));
}

SecretText Session::overlongLine() {
  return errorResponse(std::nullopt,
                       Failure{"line longer than " + std::to_string(kMaxLineBytes) + " bytes",
                               kInvalidRequest});
}

SecretText Session::truncatedLine() {
  return errorResponse(std::nullopt,
                       Failure{"input ended in the middle of a line", kInvalidRequest});
}

SecretText errorResponse(const std::optional<std::string>& id, const Failure& failure) {
  // Messages are plain ASCII (input they quote is escaped), so they are always valid UTF-8.
  return ResponseBuilder(id)
      .text("error", failure.message)
      .text("reason", failure.reason)
      .finish();
}

}  // namespace kestrove::batch

namespace kestrove::batch {

// noinline: the array is then the whole frame of this call, directly below the caller's, where
// the frames of the calls the caller made before lay. explicit_bzero is a store the compiler
// may not drop, and the empty asm, which takes the array's address and may read all memory,
// keeps the array itself from being dropped as never read and the call from becoming a tail
// call. explicit_bzero rather than OPENSSL_cleanse: it runs at memset's speed, about a sixth
// of the time for these 64 KiB, paid on every request.
[[gnu::noinline]] void scrubStack() noexcept {
  std::array<unsigned char, kScrubStackBytes> region;
  ::explicit_bzero(region.data(), region.size());
  asm volatile("" : : "r"(region.data()) : "memory");
}

}  // namespace kestrove::batch
