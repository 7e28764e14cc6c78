// SPDX-License-Identifier: Apache-2.0
#include "shapes.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "funcs.hpp"
#include "keys.hpp"

namespace kestrove {
namespace {

struct Shape {
  Value value;
  std::string_view name;
  std::string_view article;  // as the name is read aloud: "an mPub", "a uPub"
  std::size_t min;           // size in bytes, from min to max
  std::size_t max;
  int modulusBits;           // for a public key, else 0
};

// A sealed exponent of a 3584-bit key: the vector, and D's shortest big-endian form, which is
// more than half the modulus long (FIPS 186-5 asks d > 2^(nlen/2)) and at most all of it.
constexpr std::size_t kMinSealed = kIvBytes + kMaxKeyBytes / 2 + 1;
constexpr std::size_t kMaxSealed = kIvBytes + kMaxKeyBytes;

constexpr std::array<Shape, 7> kShapes{{
    {Value::kMPub, "mPub", "an", kMasterKeyBits / 8, kMasterKeyBits / 8, kMasterKeyBits},
    {Value::kUPub, "uPub", "a", kUserKeyBits / 8, kUserKeyBits / 8, kUserKeyBits},
    {Value::kNPub, "nPub", "an", kUserKeyBits / 8, kUserKeyBits / 8, kUserKeyBits},
    {Value::kUmPri, "umPri", "a", kUserKeyBits / 8, kUserKeyBits / 8, 0},
    {Value::kUSalt, "uSalt", "a", kSaltBytes, kSaltBytes, 0},
    {Value::kUPri, "uPri", "a", kMinSealed, kMaxSealed, 0},
    {Value::kPHash, "pHash", "a", 60, 60, 0},
}};

const Shape& shapeOf(Value value) { return kShapes[static_cast<std::size_t>(value)]; }

Result<void> invalid(std::string text) {
  return std::unexpected(Error{std::move(text), Reason::kInvalidInput});
}

// The value whose (only) size this is, to say what a wrong value looks like. A uPub stands for
// the three values of 448 bytes.
const Shape* sizeOwner(std::size_t size, Value except) {
  for (const Value v : {Value::kMPub, Value::kUPub, Value::kUSalt, Value::kPHash}) {
    const Shape& s = shapeOf(v);
    if (s.min == size && s.max == size && v != except &&
        !(s.min == shapeOf(except).min && s.max == shapeOf(except).max)) {
      return &s;
    }
  }
  return nullptr;
}

bool isBcryptBase64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

bool isBcrypt2a(ByteView bytes) {
  if (bytes.size() != 60) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text.starts_with("$2a$") || text[6] != '$') return false;
  const int tens = text[4] - '0', ones = text[5] - '0';
  if (tens < 0 || tens > 9 || ones < 0 || ones > 9) return false;
  const int cost = tens * 10 + ones;
  if (cost < 4 || cost > 31) return false;
  for (const char c : text.substr(7)) {
    if (!isBcryptBase64(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view valueName(Value value) noexcept { return shapeOf(value).name; }

std::optional<Value> valueNamed(std::string_view name) noexcept {
  for (const Shape& s : kShapes) {
    if (s.name == name) return s.value;
  }
  return std::nullopt;
}

Result<void> CheckShape(Value value, ByteView bytes) {
  const Shape& s = shapeOf(value);
  const std::string name(s.name);
  const std::size_t n = bytes.size();
  if (n < s.min || n > s.max) {
    const std::string size = name + " is " + std::to_string(n) + " bytes";
    if (const Shape* other = sizeOwner(n, value)) {
      return invalid(size + ", the size of " + std::string(other->article) + " " +
                     std::string(other->name));
    }
    const std::string expected =
        s.min == s.max ? std::to_string(s.min) : std::to_string(s.min) + " to " + std::to_string(s.max);
    return invalid(size + "; " + std::string(s.article) + " " + name + " is " + expected +
                   " bytes");
  }
  // Public keys are public: their top bit and their parity can be looked at.
  if (s.modulusBits != 0 && ((bytes.front() & 0x80) == 0 || (bytes.back() & 1) == 0)) {
    return invalid(name + " is not a " + std::to_string(s.modulusBits) + "-bit odd modulus");
  }
  if (value == Value::kPHash && !isBcrypt2a(bytes)) {
    return invalid("pHash is not a bcrypt hash of the 2a form");
  }
  return {};
}

Result<void> CheckUserShape(const Credentials& user) {
  if (auto ok = CheckShape(Value::kUSalt, user.salt); !ok) return ok;
  if (auto ok = CheckShape(Value::kUPri, user.sealed); !ok) return ok;
  return CheckShape(Value::kUPub, user.publicKey);
}

Result<void> CheckShape(const Credentials& credentials) {
  if (auto ok = CheckUserShape(credentials); !ok) return ok;
  if (auto ok = CheckShape(Value::kUmPri, credentials.wrapped); !ok) return ok;
  return CheckShape(Value::kMPub, credentials.masterPublic);
}

}  // namespace kestrove
