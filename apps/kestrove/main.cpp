// SPDX-License-Identifier: Apache-2.0
#include <csignal>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <openssl/crypto.h>

#include "keys.hpp"
#include "modes.hpp"
#include "options.hpp"
#include "write_all.hpp"

int main(int argc, char** argv) {
  // The program owns its process: before anything else touches libcrypto, it reads no
  // openssl.cnf, whatever OPENSSL_CONF says. The library runs in a context of its own either
  // way; this keeps the file from being opened at all.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  kestrove::InitCrypto();
  // A reader that goes away must not kill us mid-write; writeAll drops the failed write.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv, argv + argc);
  const auto options = kestrove::cli::parseOptions(args);
  if (!options) {
    std::string text = options.error().diagnostic;
    if (!text.empty()) text += '\n';
    text += kestrove::cli::usage(args.empty() ? std::string_view() : args[0]);
    kestrove::app::writeAll(STDERR_FILENO, kestrove::asBytes(text));
    return 2;
  }
  // Only now that every argument has been read: the values are copies in options, and they
  // leave the process list before the slow work starts. Until here, from exec on, any local
  // user can read them in /proc/<pid>/cmdline.
  kestrove::cli::scrubArguments(*options, std::span<char* const>(argv, argv + argc));
  kestrove::cli::runMode(*options);
  return 0;
}
