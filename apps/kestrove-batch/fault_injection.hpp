// SPDX-License-Identifier: Apache-2.0
// Allocation failures on demand, for the tests of what kestrove-batch's session gives back when
// memory runs out at the worst moment. Compiled in always, so that the program tested is the
// program shipped; nothing but a test sets it, and unset it costs one relaxed load at each
// point. Not included by main.cpp.
#pragma once

#include <atomic>
#include <new>

namespace kestrove::batch::faults {

// When n > 0: the nth allocation point reached from now on throws std::bad_alloc, as the
// allocation made there would when memory is gone; later ones allocate as usual. The points:
// each allocation of Handles::add (the shared key, the handle's text, the table's entry) and
// the unlock's response.
inline std::atomic<unsigned> failAllocationAt{0};

// Called where an allocation is about to be made.
inline void allocationPoint() {
  unsigned n = failAllocationAt.load(std::memory_order_relaxed);
  while (n > 0) {
    if (failAllocationAt.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      if (n == 1) throw std::bad_alloc();
      return;
    }
  }
}

}  // namespace kestrove::batch::faults
