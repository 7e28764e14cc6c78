// SPDX-License-Identifier: Apache-2.0
// The number marks of ct.hpp, compiled only into the constant-time check's build
// (KESTROVE_CT_CHECK). libcrypto 3 keeps BIGNUM opaque and has no call that hands out its word
// array, which is what memcheck must see marked; this build therefore reads the array through
// a copy of libcrypto 3.0's own layout (crypto/bn/bn_local.h), checked against the library it
// runs with before the first use. Nothing outside this test build depends on that layout.
#include "ct.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/opensslv.h>

#if !defined(KESTROVE_CT_CHECK)
#error "ct.cpp belongs to the constant-time check's build only (KESTROVE_CT_CHECK)"
#endif
#if OPENSSL_VERSION_MAJOR != 3
#error "the BIGNUM layout below is libcrypto 3's"
#endif

namespace kestrove::ct {
namespace {

// struct bignum_st of libcrypto 3.0 (crypto/bn/bn_local.h), unchanged through 3.x.
struct BignumMirror {
  BN_ULONG* d;  // the words, least significant first
  int top;      // words in use
  int dmax;     // words allocated
  int neg;
  int flags;
};

const BignumMirror& mirror(const BIGNUM* n) { return *reinterpret_cast<const BignumMirror*>(n); }

[[noreturn]] void layoutMismatch(const char* what) {
  std::fprintf(stderr, "kestrove ct: libcrypto's BIGNUM does not have the expected layout (%s)\n",
               what);
  std::abort();
}

// Checks the mirror against the running libcrypto with numbers whose fields are known: a
// number of three words, its sign, and the constant-time flag. Run once, before the first mark.
void checkLayout() {
  BIGNUM* n = BN_new();
  if (n == nullptr) layoutMismatch("no memory for the check");
  // 2^(2w) + 5: three words, the lowest 5, the highest 1.
  if (BN_set_word(n, 5) != 1 || BN_set_bit(n, 2 * BN_BITS2) != 1) layoutMismatch("set-up");
  const BignumMirror& m = mirror(n);
  if (m.top != 3 || m.dmax < m.top || m.d == nullptr) layoutMismatch("top and dmax");
  if (m.d[0] != 5 || m.d[1] != 0 || m.d[2] != 1) layoutMismatch("the word array");
  BN_set_negative(n, 1);
  if (m.neg != 1) layoutMismatch("the sign");
  BN_set_negative(n, 0);
  BN_set_flags(n, BN_FLG_CONSTTIME);
  if ((m.flags & BN_FLG_CONSTTIME) == 0) layoutMismatch("the flags");
  BN_free(n);
}

const BignumMirror& checked(const BIGNUM* n) {
  static std::once_flag once;
  std::call_once(once, checkLayout);
  return mirror(n);
}

}  // namespace

void poisonBn(const BIGNUM* n) noexcept {
  if (n == nullptr) return;
  const BignumMirror& m = checked(n);
  // The words in use; the count itself stays public.
  if (m.top > 0) poison(m.d, static_cast<std::size_t>(m.top) * sizeof(BN_ULONG));
}

void declassifyBn(const BIGNUM* n) noexcept {
  if (n == nullptr) return;
  const BignumMirror& m = checked(n);
  // The whole allocation: words above top may hold what an operation left there.
  if (m.dmax > 0) declassify(m.d, static_cast<std::size_t>(m.dmax) * sizeof(BN_ULONG));
}

#if defined(KESTROVE_CT_PLANT_LEAK)
namespace {
volatile int plantedSink = 0;
}

void plantedLeak(const void* secret, std::size_t n) noexcept {
  // A store that only happens on one side: no compiler can turn the branch into a conditional
  // move, so the secret byte decides a jump, which the gate must report.
  if (n > 0 && (*static_cast<const unsigned char*>(secret) & 1) != 0) {
    plantedSink = plantedSink + 1;
  }
}
#endif

}  // namespace kestrove::ct
