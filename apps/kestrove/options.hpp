// SPDX-License-Identifier: Apache-2.0
// The command line: its eleven text options, their parser and the usage text.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::cli {

// One option's value and where on the command line it came from, so that the argument can be
// overwritten later to keep it out of the process list.
class OptionValue {
 public:
  OptionValue() = default;
  // Values may be passwords or plaintext: they are never copied, and a move leaves no copy
  // behind in the source (a plain string move would, in its small-string buffer).
  OptionValue(const OptionValue&) = delete;
  OptionValue& operator=(const OptionValue&) = delete;
  OptionValue(OptionValue&& other);
  OptionValue& operator=(OptionValue&& other);
  ~OptionValue();

  // Replaces the value, wiping the previous one first; the previous value's place is kept in
  // `earlier`.
  void set(std::string_view value, int argIndex, std::size_t offset);

  std::string text;  // "" when the option was not given
  // Index of the argument that holds the value (-1 when not given), and the offset of the
  // value inside it: 0 for "-name value", past the '=' for "-name=value". The value runs to
  // the end of that argument.
  int argIndex = -1;
  std::size_t offset = 0;

  // Where the values of earlier occurrences of the option were, in command-line order: a
  // repeated value is as visible in the process list as the one that counts.
  struct Location {
    int argIndex;
    std::size_t offset;
  };
  std::vector<Location> earlier;
};

// Every option; a later occurrence on the command line replaces an earlier one.
struct Options {
  OptionValue mode;
  OptionValue uPub;
  OptionValue uPass;
  OptionValue pHash;
  OptionValue uSalt;
  OptionValue nPub;
  OptionValue uPri;
  OptionValue umPri;
  OptionValue mPub;
  OptionValue nPass;
  OptionValue data;

  // Index of the first argument after the options, which parsing ignored; the number of
  // arguments when every one was read. Past any command line until parseOptions sets it.
  std::size_t ignoredFrom = static_cast<std::size_t>(-1);
};

// An option as the parser and the usage text know it.
struct OptionSpec {
  std::string_view name;
  std::string_view help;
  OptionValue Options::*field;
};

// The options in their declaration order.
std::span<const OptionSpec> optionSpecs();

// Why nothing should run: the diagnostic line (no newline), or "" when help was asked for.
// Either way the caller prints the diagnostic, then usage(), and exits with status 2.
struct UsageRequest {
  std::string diagnostic;
};

using ParseResult = std::expected<Options, UsageRequest>;

// Parses args as main() receives them: args[0] is the program and is skipped, and the
// argIndex of each value is an index into args. Prints nothing and never exits.
ParseResult parseOptions(std::span<const std::string_view> args);

// Overwrites with 'x' characters, in the argument strings themselves, every value the command
// line gave, of every option but mode, and every argument from options.ignoredFrom on, so that
// the process list shows only the program, the option names, the mode and a "--". Stored keys
// and salts are as sensitive as the passwords they are sealed under. argv is main()'s, as parsed
// into options; the values in options are copies and stay as they are.
void scrubArguments(const Options& options, std::span<char* const> argv);

// "Usage of <program>:" and every option sorted by name, each line ending in "\n".
std::string usage(std::string_view program);

}  // namespace kestrove::cli
