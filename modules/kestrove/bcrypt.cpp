// SPDX-License-Identifier: Apache-2.0
#include "bcrypt.hpp"

#include <array>
#include <cstdio>

#include <nettle/blowfish.h>
#include <openssl/crypto.h>

#include "ct.hpp"
#include "keys.hpp"
#include "text.hpp"

namespace kestrove {
namespace {

constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSaltChars = 22;  // 16 bytes
constexpr std::size_t kHashChars = 31;  // 23 bytes
// The whole text Nettle writes for "$2b": "$2b$", two cost digits, "$", the salt, the hash.
constexpr std::size_t kTextChars = BLOWFISH_BCRYPT_HASH_SIZE - 1;
static_assert(kTextChars == 7 + kSaltChars + kHashChars);
// "$2$" + two cost digits + "$" + salt + hash: the shortest text that can be read.
constexpr std::size_t kMinHashText = 59;
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

// Reads the cost field as a decimal number with an optional sign, as written.
bool parseCost(std::string_view field, int& cost) {
  bool negative = false;
  std::size_t i = 0;
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    negative = field[0] == '-';
    i = 1;
  }
  if (i == field.size()) return false;
  int value = 0;
  for (; i < field.size(); ++i) {
    if (field[i] < '0' || field[i] > '9') return false;
    value = value * 10 + (field[i] - '0');
  }
  cost = negative ? -value : value;
  return true;
}

// Decodes the 22 salt characters in bcrypt's alphabet to 16 bytes; the 4 bits the last
// character holds beyond them are ignored.
Result<std::array<std::uint8_t, kBcryptSaltBytes>> decodeSalt(std::string_view text) {
  std::array<std::uint8_t, kBcryptSaltBytes> out{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos) {
      return std::unexpected(Error{"illegal base64 data at input byte " + std::to_string(i), Reason::kInvalidInput});
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o < out.size()) out[o++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  return out;
}

}  // namespace

Result<std::string> BcryptHash(ByteView password, int cost, ByteView salt16) {
  InitCrypto();
  if (salt16.size() != kBcryptSaltBytes || cost < kMinCost || cost > kMaxCost) {
    return std::unexpected(Error{"bcrypt: invalid parameters", Reason::kInvalidInput});
  }
  // Nettle reads one byte past the key as its terminating zero; with the password's own length
  // a zero byte inside the password is part of the key.
  SecretBytes key;
  key.reserve(password.size() + 1);
  key.assign(password.begin(), password.end());
  key.push_back(0);
  // "$2b" is the published algorithm for every password; Nettle's "$2a" deliberately differs
  // for some passwords with 0xFF bytes. The text is written as 2a, which means the same.
  static constexpr std::uint8_t kScheme[] = {'$', '2', 'b'};
  std::array<std::uint8_t, BLOWFISH_BCRYPT_HASH_SIZE + 1> out{};
  // The password's length is public (docs/constant-time.md): Nettle takes it as a length.
  const int ok = ct::call(blowfish_bcrypt_hash, out.data(), password.size(),
                          static_cast<const std::uint8_t*>(key.data()), sizeof kScheme,
                          static_cast<const std::uint8_t*>(kScheme), cost, salt16.data());
  if (ok != 1) return std::unexpected(Error{"bcrypt: hashing failed"});
  // The hash characters are the password's hash, yet they arrive wholly public to memcheck:
  // Nettle writes them by reading its base64 table at indices from the hash (reports counted in
  // Nettle), and memcheck takes what a defined table gives as defined. So they are not checked
  // (ct::expectSecret would always find them laundered) but marked secret again here, which
  // puts the comparison that decides CheckPassword under the gate.
  ct::poison(out.data() + kTextChars - kHashChars, kHashChars);
  // The text's length is fixed: never measured, as strlen would, on the secret characters.
  std::string text(reinterpret_cast<const char*>(out.data()), kTextChars);
  ct::call(OPENSSL_cleanse, static_cast<void*>(out.data()), out.size());
  text[2] = 'a';
  return text;
}

Result<std::string> BcryptNewHash(ByteView password) {
  InitCrypto();
  std::array<std::uint8_t, kBcryptSaltBytes> salt{};
  if (auto r = randomBytes(salt); !r) return std::unexpected(r.error());
  return BcryptHash(password, kBcryptCost, salt);
}

namespace {

// Where the cost field starts: after "$" and the major digit, and a minor letter unless the
// field closes at once.
std::size_t costPosition(std::string_view hash) { return hash[2] == '$' ? 3 : 4; }

}  // namespace

Result<int> BcryptCost(std::string_view hash) {
  if (hash.size() < kMinHashText) return std::unexpected(Error{"bcrypt: hash too short", Reason::kInvalidInput});
  if (hash[0] != '$') return std::unexpected(Error{"bcrypt: invalid hash prefix", Reason::kInvalidInput});
  // In byte order: a byte above 0x7f is above '2' too, whatever the sign of char.
  if (static_cast<unsigned char>(hash[1]) > '2') return std::unexpected(Error{"bcrypt: hash version too new", Reason::kInvalidInput});
  const std::size_t pos = costPosition(hash);
  int cost = 0;
  if (!parseCost(hash.substr(pos, 2), cost) || cost < kMinCost || cost > kMaxCost) {
    // Quoted escaped: the field may hold a line break or any other byte.
    return std::unexpected(
        Error{"bcrypt: invalid cost " + escapeInput(hash.substr(pos, 2)), Reason::kInvalidInput});
  }
  return cost;
}

Result<bool> BcryptCompare(ByteView password, std::string_view hash) {
  InitCrypto();
  auto cost = BcryptCost(hash);
  if (!cost) return std::unexpected(cost.error());
  // The cost and the separator after it, which is not checked.
  std::size_t pos = costPosition(hash) + 3;
  auto salt = decodeSalt(hash.substr(pos, kSaltChars));
  if (!salt) return std::unexpected(salt.error());
  pos += kSaltChars;
  const std::string_view stored = hash.substr(pos, kHashChars);

  auto computed = BcryptHash(password, *cost, *salt);
  if (!computed) return std::unexpected(computed.error());
  const std::string_view fresh = std::string_view(*computed).substr(computed->size() - kHashChars);
  if (stored.size() != kHashChars) return false;
  // In constant time: the verdict is the result, for the caller to show; where the two hashes
  // first differ is not.
  const int differs =
      ct::planted(ct::Plant::kBcryptEarlyExit)
          ? ct::plantBcryptEarlyExit(stored.data(), fresh.data(), kHashChars)
          : ct::call(CRYPTO_memcmp, static_cast<const void*>(stored.data()),
                     static_cast<const void*>(fresh.data()), kHashChars);
  return differs == 0;
}

}  // namespace kestrove
