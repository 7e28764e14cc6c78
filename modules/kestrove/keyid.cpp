// SPDX-License-Identifier: Apache-2.0
#include "keyid.hpp"

#include <array>

#include "base64url.hpp"
#include "keys.hpp"
#include "libctx.hpp"
#include "ossl.hpp"
#include "shapes.hpp"

namespace kestrove {
namespace {

constexpr std::string_view kKeyIdLabel = "kestrove/key-id/v1";

// The role picked by the stripped length, and the modulus as a view into the caller's buffer, so
// it is valid only while that buffer lives.
struct Decoded {
  KeyRole role;
  ByteView modulus;  // exactly the role's width, top bit set
};

// The modulus without its leading zero bytes, checked as the value of its role. A public key
// is public: looking at its bytes is no leak.
Result<Decoded> decode(ByteView publicKey) {
  // Leading zeros are skipped, so one zero byte then 384 bytes reads as the 384-byte mPub and gets
  // the same ID.
  std::size_t start = 0;
  while (start < publicKey.size() && publicKey[start] == 0) ++start;
  const ByteView n = publicKey.subspan(start);
  Value value;
  KeyRole role;
  // Only two widths pass: 3072/8 = 384 bytes and 3584/8 = 448; empty or all-zero input leaves n
  // empty and fails.
  if (n.size() == kMasterKeyBits / 8) {
    value = Value::kMPub;
    role = KeyRole::kMaster;
  } else if (n.size() == kUserKeyBits / 8) {
    value = Value::kUPub;
    role = KeyRole::kUser;
  } else {
    return std::unexpected(Error{"not a kestrove public key: " + std::to_string(n.size()) +
                                     " bytes without leading zeros (an mPub is 384, a uPub 448)",
                                 Reason::kInvalidInput});
  }
  if (auto ok = CheckShape(value, n); !ok) return std::unexpected(ok.error());
  return Decoded{role, n};
}

}  // namespace

// Same decode as KeyId without the hash, so both accept and reject the same inputs.
Result<KeyRole> KeyRoleOf(ByteView publicKey) {
  auto decoded = decode(publicKey);
  if (!decoded) return std::unexpected(decoded.error());
  return decoded->role;
}

Result<Bytes> KeyId(ByteView publicKey) {
  InitCrypto();
  auto decoded = decode(publicKey);
  if (!decoded) return std::unexpected(decoded.error());
  // The enum's value, 0x01 or 0x02, is the role byte hashed after the label.
  const std::array<std::uint8_t, 1> role{static_cast<std::uint8_t>(decoded->role)};
  Bytes id(kKeyIdBytes);
  OsslPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  unsigned int len = 0;
  // Every failed step, and a digest not exactly kKeyIdBytes long, gives the same hash-failure
  // error.
  if (!md || sealHash() == nullptr || EVP_DigestInit_ex(md.get(), sealHash(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), kKeyIdLabel.data(), kKeyIdLabel.size()) != 1 ||
      EVP_DigestUpdate(md.get(), role.data(), role.size()) != 1 ||
      EVP_DigestUpdate(md.get(), decoded->modulus.data(), decoded->modulus.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), id.data(), &len) != 1 || len != kKeyIdBytes) {
    return std::unexpected(opensslError("hash failure"));
  }
  return id;
}

Result<std::string> KeyIdText(ByteView publicKey) {
  auto id = KeyId(publicKey);
  if (!id) return std::unexpected(id.error());
  return base64Encode(*id);
}

}  // namespace kestrove
