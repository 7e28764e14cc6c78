// SPDX-License-Identifier: Apache-2.0
// What the programs share with their process and nothing else does: writing to a descriptor.
#pragma once

#include "bytes.hpp"

namespace kestrove::app {

// Writes all of bytes to fd, resuming after partial writes and EINTR. A failed write (closed
// pipe, closed descriptor) is dropped: there is nowhere left to report it.
void writeAll(int fd, ByteView bytes);

}  // namespace kestrove::app
