// SPDX-License-Identifier: Apache-2.0
// Arbitrary texts through the base64url decoder, one at a time and as a list.
//
// Properties: a decoded text re-encodes to itself with CR and LF removed, except for the low
// bits of a final 2- or 3-character group, which hold no whole byte; a refusal names the first
// byte outside the alphabet (moved past the line breaks right after it), or the last byte when
// a lone character is left over; the list decoder gives each text's result or the first error.
#include <string>
#include <string_view>
#include <vector>

#include "base64url.hpp"
#include "fuzz_common.hpp"

namespace {

using kestrove_fuzz::require;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isBreak(char c) { return c == '\r' || c == '\n'; }

void checkOne(std::string_view text, const kestrove::Result<kestrove::Bytes>& decoded) {
  std::string letters;
  std::size_t firstBad = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isBreak(text[i])) continue;
    if (kAlphabet.find(text[i]) == std::string_view::npos) {
      firstBad = i;
      break;
    }
    letters += text[i];
  }
  if (firstBad != std::string_view::npos || letters.size() % 4 == 1) {
    std::size_t at = text.size() - 1;
    if (firstBad != std::string_view::npos) {
      at = firstBad;
      while (at + 1 < text.size() && isBreak(text[at + 1])) ++at;
    }
    require(!decoded.has_value(), "bad text accepted");
    require(decoded.error().message == "illegal base64 data at input byte " + std::to_string(at),
            "wrong error or offset");
    return;
  }
  require(decoded.has_value(), "good text refused");
  const std::size_t rest = letters.size() % 4;
  require(decoded->size() == letters.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1),
          "wrong decoded length");
  const std::string again = kestrove::base64Encode(*decoded);
  require(again.size() == letters.size(), "re-encoded length differs");
  if (letters.empty()) return;
  const std::size_t last = letters.size() - 1;
  require(again.compare(0, last, letters, 0, last) == 0, "re-encoding differs");
  // The final character of a short group keeps only the bits of whole bytes.
  const std::size_t keptMask = rest == 2 ? 0x30 : rest == 3 ? 0x3c : 0x3f;
  require(kAlphabet.find(again[last]) == (kAlphabet.find(letters[last]) & keptMask),
          "final character's bits differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> texts;
  std::size_t start = 0;
  for (std::size_t nul; (nul = input.find('\0', start)) != std::string_view::npos;
       start = nul + 1) {
    texts.push_back(input.substr(start, nul - start));
  }
  texts.push_back(input.substr(start));

  std::vector<kestrove::Result<kestrove::Bytes>> singles;
  for (const std::string_view text : texts) {
    singles.push_back(kestrove::base64DecodeOne(text));
    checkOne(text, singles.back());
  }
  const auto all = kestrove::base64Decode(texts);
  for (std::size_t i = 0; i < singles.size(); ++i) {
    if (!singles[i]) {
      require(!all && all.error().message == singles[i].error().message,
              "list decoder does not stop at the first error");
      return 0;
    }
  }
  require(all.has_value() && all->size() == singles.size(), "list decoder refused good texts");
  for (std::size_t i = 0; i < singles.size(); ++i) {
    require((*all)[i] == *singles[i], "list decoder gives other bytes");
  }
  return 0;
}
