// SPDX-License-Identifier: Apache-2.0
#include "write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace kestrove::app {

// Loops write() over a shrinking view, advancing past each partial count; a zero-byte write also
// ends the loop, leaving the rest unwritten.
void writeAll(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

}  // namespace kestrove::app
