// SPDX-License-Identifier: Apache-2.0
// Marks for the constant-time check. In a build with KESTROVE_CT_CHECK, secrets are marked
// undefined for valgrind's memcheck where they enter, so that memcheck reports every branch and
// every memory address that depends on one; a value that is public by design (a discarded
// candidate's verdict, an operation's success, a length the format makes public) is marked
// defined again at one place, with a comment saying why. In every other build the marks are
// no-ops and cost nothing.
#pragma once

#include <cstddef>

#include <openssl/bn.h>

#if defined(KESTROVE_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace kestrove::ct {

// Marks n bytes at p secret: memcheck reports any decision taken on them or on what is
// computed from them.
inline void poison(const void* p, std::size_t n) noexcept {
#if defined(KESTROVE_CT_CHECK)
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Marks n bytes at p public again. Every call says, where it is made, why the value is public.
inline void declassify(const void* p, std::size_t n) noexcept {
#if defined(KESTROVE_CT_CHECK)
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// The value form of declassify, for verdicts held in a register: `if (ct::declassify(ok))`.
template <class T>
inline T declassify(T value) noexcept {
  declassify(&value, sizeof value);
  return value;
}

// The words of a number (its magnitude; length and sign stay public, as libcrypto's own
// constant-time code assumes).
#if defined(KESTROVE_CT_CHECK)
void poisonBn(const BIGNUM* n) noexcept;
void declassifyBn(const BIGNUM* n) noexcept;
#else
inline void poisonBn(const BIGNUM*) noexcept {}
inline void declassifyBn(const BIGNUM*) noexcept {}
#endif

// A planted leak, to show that the check catches one: in a build with KESTROVE_CT_PLANT_LEAK
// (which only the gate's self-test makes), a branch on the first of the n bytes at `secret`,
// which the gate must report as ours. A no-op in every other build.
#if defined(KESTROVE_CT_PLANT_LEAK)
void plantedLeak(const void* secret, std::size_t n) noexcept;
#else
inline void plantedLeak(const void*, std::size_t) noexcept {}
#endif

}  // namespace kestrove::ct
