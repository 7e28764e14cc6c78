// SPDX-License-Identifier: Apache-2.0
// A user's stored values as one record. Kept apart from the operations (mainfuncs.hpp) that
// take it, so that the shape checks those operations run (shapes.hpp) can name it without
// including the operations back.
#pragma once

#include "bytes.hpp"

namespace kestrove {

// The five stored values a user needs to open the master key, as one record, so that they
// cannot be passed in the wrong order. Views: the caller keeps the bytes alive for the call.
// The command line's names are given for each.
struct Credentials {
  ByteView salt;          // uSalt
  ByteView sealed;        // uPri
  ByteView publicKey;     // uPub
  ByteView wrapped;       // umPri
  ByteView masterPublic;  // mPub
};

}  // namespace kestrove
