// SPDX-License-Identifier: Apache-2.0
// The modes of the command line, what each writes to standard output, and the writing.
#pragma once

#include <span>
#include <string_view>

#include "bytes.hpp"
#include "options.hpp"

namespace kestrove::cli {

// A mode's work: decode its base64url options, call its library operation and return its
// result block, without the closing newline. Errors: the decoder's, then the operation's.
using ModeHandler = Result<SecretBytes> (*)(const Options& options);

struct Mode {
  std::string_view name;
  ModeHandler handler;
};

// newUser, setup, checkPass, authorise, changePass, encrypt, decrypt.
std::span<const Mode> modeTable();

// The mode named exactly (case-sensitive) name, or nullptr.
const Mode* findMode(std::string_view name);

// Everything standard output gets when no error occurs: the mode's result block and "\n",
// or a lone "\n" when options.mode names no mode. Errors: the handler's.
Result<SecretBytes> modeOutput(const Options& options);

// Runs modeOutput and writes its bytes, or its error through outputError, to standard output.
void runMode(const Options& options);

// Writes "Error: <message>\n" to standard output in one write.
void outputError(const Error& err);

}  // namespace kestrove::cli
