// SPDX-License-Identifier: Apache-2.0
#include "options.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "text.hpp"

namespace kestrove::cli {

namespace {

void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Later lines start with a tab so that the usage text lines them up under the first one.
constexpr std::string_view kModeHelp =
    "newUser:uPass -> uPri,uPub,uSalt,pHash\n\t"
    "setup:uPub -> umPri,mPub\n\t"
    "checkPass:uPass,pHash -> true/false\n\t"
    "authorise:uPass,uSalt,uPri,uPub,umPri,mPub,nPub -> umPri\n\t"
    "changePass:uPass,nPass,uSalt,uPri,uPub -> uSalt,uPri,pHash\n\t"
    "encrypt:mPub,data -> encryptedData/error\n\t"
    "decrypt:uPass,uSalt,uPri,uPub,umPri,mPub,data -> decryptedData/error";

constexpr std::array<OptionSpec, 11> kOptions{{
    {"mode", kModeHelp, &Options::mode},
    {"uPub", "User Public Key", &Options::uPub},
    {"uPass", "User password", &Options::uPass},
    {"pHash", "Bcrypt hash of the user's password", &Options::pHash},
    {"uSalt", "User Salt", &Options::uSalt},
    {"nPub", "uPub of user to receive their own umPri", &Options::nPub},
    {"uPri", "Password Encrypted User Private Key", &Options::uPri},
    {"umPri", "User Encrypted Master Private Key", &Options::umPri},
    {"mPub", "Master Public Key", &Options::mPub},
    {"nPass", "Replacement User Password", &Options::nPass},
    {"data", "Data to decrypt/encrypt", &Options::data},
}};

const OptionSpec* findOption(std::string_view name) {
  const auto* it = std::ranges::find(kOptions, name, &OptionSpec::name);
  return it == kOptions.end() ? nullptr : it;
}

}  // namespace

OptionValue::OptionValue(OptionValue&& other)
    : text(other.text),
      argIndex(other.argIndex),
      offset(other.offset),
      earlier(std::move(other.earlier)) {
  wipe(other.text);
}

OptionValue& OptionValue::operator=(OptionValue&& other) {
  if (this != &other) {
    wipe(text);
    text.assign(other.text);
    argIndex = other.argIndex;
    offset = other.offset;
    earlier = std::move(other.earlier);
    wipe(other.text);
  }
  return *this;
}

OptionValue::~OptionValue() { wipe(text); }

void OptionValue::set(std::string_view value, int index, std::size_t valueOffset) {
  // assign() may reallocate and free the old buffer unwiped.
  wipe(text);
  text.assign(value);
  if (argIndex >= 0) earlier.push_back({argIndex, offset});
  argIndex = index;
  offset = valueOffset;
}

std::span<const OptionSpec> optionSpecs() { return kOptions; }

ParseResult parseOptions(std::span<const std::string_view> args) {
  // One named result on every path, so that the options are built in place and never moved.
  ParseResult result{std::in_place};
  const auto refuse = [&result](std::string diagnostic) {
    result = std::unexpected(UsageRequest{std::move(diagnostic)});
  };

  std::size_t i = 1;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // "", "-" and anything not starting with a dash end the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is itself consumed
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      refuse("bad flag syntax: " + escapeInput(arg));
      break;
    }
    const int argIndex = static_cast<int>(i);
    ++i;

    const std::size_t eq = name.find('=');
    const bool inlineValue = eq != std::string_view::npos;
    std::string_view value;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const OptionSpec* declared = findOption(name);
    if (declared == nullptr) {
      refuse(name == "h" || name == "help"
                 ? std::string()
                 : "flag provided but not defined: -" + escapeInput(name));
      break;
    }
    OptionValue& field = (*result).*(declared->field);
    if (inlineValue) {
      field.set(value, argIndex, dashes + eq + 1);
    } else if (i < args.size()) {
      // The next argument is the value whatever it looks like, so "-uPass -x" is a password.
      field.set(args[i], static_cast<int>(i), 0);
      ++i;
    } else {
      refuse("flag needs an argument: -" + escapeInput(name));
      break;
    }
  }
  if (result) result->ignoredFrom = std::min(i, args.size());
  return result;
}

void scrubArguments(const Options& options, std::span<char* const> argv) {
  const auto scrub = [argv](std::size_t index, std::size_t offset) {
    if (index >= argv.size()) return;
    char* arg = argv[index];
    const std::size_t length = std::strlen(arg);
    if (offset < length) std::memset(arg + offset, 'x', length - offset);
  };
  const auto scrubAll = [&scrub](const OptionValue& value) {
    for (const OptionValue::Location& at : value.earlier) {
      scrub(static_cast<std::size_t>(at.argIndex), at.offset);
    }
    if (value.argIndex >= 0) scrub(static_cast<std::size_t>(value.argIndex), value.offset);
  };
  // The mode stays readable, so that an operator still sees what runs; every other value is a
  // password, a stored value or data.
  for (const OptionSpec& declared : kOptions) {
    if (declared.field != &Options::mode) scrubAll(options.*(declared.field));
  }
  // Never used, yet a caller may have meant them as values (a forgotten dash).
  for (std::size_t i = options.ignoredFrom; i < argv.size(); ++i) scrub(i, 0);
}

std::string usage(std::string_view program) {
  std::array<const OptionSpec*, kOptions.size()> sorted{};
  std::ranges::transform(kOptions, sorted.begin(), [](const OptionSpec& s) { return &s; });
  std::ranges::sort(sorted, {}, &OptionSpec::name);

  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const OptionSpec* declared : sorted) {
    text += "  -";
    text += declared->name;
    text += " string\n    \t";
    text += declared->help;
    text += '\n';
  }
  return text;
}

}  // namespace kestrove::cli
