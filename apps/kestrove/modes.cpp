// SPDX-License-Identifier: Apache-2.0
#include "modes.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <unistd.h>

#include "base64url.hpp"
#include "mainfuncs.hpp"
#include "write_all.hpp"

namespace kestrove::cli {

namespace {

SecretBytes secretFrom(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

void append(SecretBytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Each handler below decodes exactly the options its operation reads, in the order the
// operation takes them, so that an option a mode ignores can never fail it.

Result<SecretBytes> newUser(const Options& o) {
  const SecretBytes password = secretFrom(o.uPass.text);
  auto made = NewUser(password);
  if (!made) return std::unexpected(std::move(made.error()));
  const std::array<ByteView, 3> parts{made->sealed, made->publicKey, made->salt};
  SecretBytes out;
  append(out, base64Multi(parts));
  append(out, "\n");
  append(out, made->hash);
  return out;
}

Result<SecretBytes> setup(const Options& o) {
  const std::array<std::string_view, 1> texts{o.uPub.text};
  auto decoded = base64Decode(texts);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto made = Setup((*decoded)[0]);
  if (!made) return std::unexpected(std::move(made.error()));
  const std::array<ByteView, 2> parts{made->wrappedMaster, made->masterPublic};
  SecretBytes out;
  append(out, base64Multi(parts));
  return out;
}

Result<SecretBytes> checkPass(const Options& o) {
  const SecretBytes password = secretFrom(o.uPass.text);
  auto matches = CheckPassword(password, o.pHash.text);
  if (!matches) return std::unexpected(std::move(matches.error()));
  // One literal per branch: copying either of two literals through one view lets GCC 12 at -O3
  // mix their lengths up and warn of an overflow that cannot happen (one of the
  // -Wstringop-overflow false positives gathered under GCC bug 88443).
  if (*matches) return secretFrom("true");
  return secretFrom("false");
}

Result<SecretBytes> authorise(const Options& o) {
  const std::array<std::string_view, 6> texts{o.uSalt.text, o.uPri.text,  o.uPub.text,
                                              o.umPri.text, o.mPub.text,  o.nPub.text};
  auto decoded = base64Decode(texts);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::vector<Bytes>& d = *decoded;
  const SecretBytes password = secretFrom(o.uPass.text);
  auto wrapped = Authorise(password, d[0], d[1], d[2], d[3], d[4], d[5]);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  SecretBytes out;
  append(out, base64Encode(*wrapped));
  return out;
}

Result<SecretBytes> changePass(const Options& o) {
  const std::array<std::string_view, 3> texts{o.uSalt.text, o.uPri.text, o.uPub.text};
  auto decoded = base64Decode(texts);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::vector<Bytes>& d = *decoded;
  const SecretBytes password = secretFrom(o.uPass.text);
  const SecretBytes newPassword = secretFrom(o.nPass.text);
  auto changed = ChangePassword(password, newPassword, d[0], d[1], d[2]);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The salt comes first here, unlike in newUser's output.
  const std::array<ByteView, 2> parts{changed->salt, changed->sealed};
  SecretBytes out;
  append(out, base64Multi(parts));
  append(out, "\n");
  append(out, changed->hash);
  return out;
}

Result<SecretBytes> encrypt(const Options& o) {
  const std::array<std::string_view, 1> texts{o.mPub.text};
  auto decoded = base64Decode(texts);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The data to encrypt is taken as the bytes of the option text itself.
  const SecretBytes plaintext = secretFrom(o.data.text);
  auto sealed = Encrypt((*decoded)[0], plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  SecretBytes out;
  append(out, base64Encode(*sealed));
  return out;
}

Result<SecretBytes> decrypt(const Options& o) {
  const std::array<std::string_view, 6> texts{o.uSalt.text, o.uPri.text, o.uPub.text,
                                              o.umPri.text, o.mPub.text, o.data.text};
  auto decoded = base64Decode(texts);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const std::vector<Bytes>& d = *decoded;
  const SecretBytes password = secretFrom(o.uPass.text);
  // The plaintext is written as it is, binary or not: the caller asked for those bytes.
  return Decrypt(password, d[0], d[1], d[2], d[3], d[4], d[5]);
}

constexpr std::array<Mode, 7> kModes{{
    {"newUser", &newUser},
    {"setup", &setup},
    {"checkPass", &checkPass},
    {"authorise", &authorise},
    {"changePass", &changePass},
    {"encrypt", &encrypt},
    {"decrypt", &decrypt},
}};

}  // namespace

std::span<const Mode> modeTable() { return kModes; }

const Mode* findMode(std::string_view name) {
  const auto* it = std::ranges::find(kModes, name, &Mode::name);
  return it == kModes.end() ? nullptr : it;
}

Result<SecretBytes> modeOutput(const Options& options) {
  const Mode* mode = findMode(options.mode.text);
  if (mode == nullptr) return SecretBytes{'\n'};
  auto block = mode->handler(options);
  if (block) block->push_back('\n');
  return block;
}

void runMode(const Options& options) {
  const auto output = modeOutput(options);
  if (!output) {
    outputError(output.error());
    return;
  }
  app::writeAll(STDOUT_FILENO, *output);
}

void outputError(const Error& err) {
  std::string line = "Error: ";
  line += err.message;
  line += '\n';
  app::writeAll(STDOUT_FILENO, asBytes(line));
}

}  // namespace kestrove::cli
