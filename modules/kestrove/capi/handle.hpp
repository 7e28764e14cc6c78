// SPDX-License-Identifier: Apache-2.0
// The handle behind kestrove_unlocked, for the files of the C interface that use it.
#pragma once

#include "kestrove.h"
#include "unlock.hpp"

// Named as kestrove.h declares it, outside any namespace.
struct kestrove_unlocked {
  kestrove::UnlockedMaster master;
};
