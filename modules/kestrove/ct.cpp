// SPDX-License-Identifier: Apache-2.0
// The number marks of ct.hpp, the checks where a library hands back a secret, and the planted
// leaks (KESTROVE_CT_PLANTS), compiled only into the constant-time check's build
// (KESTROVE_CT_CHECK). libcrypto 3 keeps BIGNUM opaque and has no call that hands out its word
// array, which is what memcheck must see marked; this build therefore reads the array through
// a copy of libcrypto 3.0's own layout (crypto/bn/bn_local.h), checked against the library it
// runs with before the first use. Nothing outside this test build depends on that layout.
#include "ct.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include <openssl/crypto.h>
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

namespace {

// Reports, at the frame of whoever called it, that the value `what` arrived wholly public: a
// memcheck error of its own (a check of a byte made undefined for it), so that the gate counts
// it as ours and shows its stack, after a line that names the value.
[[gnu::noinline]] void arrivedPublic(const char* what) noexcept {
  (void)VALGRIND_PRINTF("kestrove ct: %s arrives from the library wholly public\n", what);
  unsigned char laundered = 0;
  (void)VALGRIND_MAKE_MEM_UNDEFINED(&laundered, 1);
  (void)VALGRIND_CHECK_VALUE_IS_DEFINED(laundered);
}

// Whether any bit of the n bytes at p is undefined for memcheck; true when not run under
// memcheck, where there is nothing to check.
bool anyUndefined(const void* p, std::size_t n) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(p);
  unsigned char vbits[256];
  for (std::size_t done = 0; done < n;) {
    const std::size_t chunk = std::min(sizeof vbits, n - done);
    // 1: the bits were read; 0: not under valgrind; 2 and 3: misaligned or unaddressable
    // memory, which memcheck itself reports.
    const int got = VALGRIND_GET_VBITS(bytes + done, vbits, chunk);
    if (got != 1) return true;
    unsigned char any = 0;
    for (std::size_t i = 0; i < chunk; ++i) any |= vbits[i];
    if (any != 0) return true;
    done += chunk;
  }
  return false;
}

}  // namespace

void expectSecret(const void* p, std::size_t n, const char* what) noexcept {
  if (n == 0) return;
  if (!anyUndefined(p, n)) arrivedPublic(what);
  poison(p, n);
}

void expectSecretBn(const BIGNUM* n, const char* what) noexcept {
  if (n == nullptr) return;
  const BignumMirror& m = checked(n);
  // The words in use, as poisonBn marks them (a zero has none).
  if (m.top > 0) expectSecret(m.d, static_cast<std::size_t>(m.top) * sizeof(BN_ULONG), what);
}

#if defined(KESTROVE_CT_PLANTS)
namespace {

constexpr std::string_view kPlantNames[] = {
    "prime-candidate-branch", "seal-key-lookup",  "bcrypt-early-exit",
    "master-exponent-branch", "recovered-prime-branch", "secret-length",
    "secret-pointer",         "opened-exponent-branch", "laundered-plaintext",
    "direct-call",
};
static_assert(std::size(kPlantNames) == static_cast<std::size_t>(Plant::kDirectCall) + 1);

// The selected plant's index, or -1. Set once by the gate program before any operation runs.
int selected = -1;

volatile int plantedSink = 0;
// A table to read from, and a buffer to hand libcrypto, each larger than any byte's value.
unsigned char plantedTable[512];

}  // namespace

// Each plant below is a function of its own, never inlined and outside any anonymous namespace,
// so that the gate's report names it as kestrove::ct::plant<Name>.
// A branch is a store that only happens on one side: no compiler turns it into a conditional
// move, so the secret decides a jump.

[[gnu::noinline]] void plantPrimeCandidateBranch(const void* p, std::size_t n) noexcept {
  if (n > 0 && (*static_cast<const unsigned char*>(p) & 1) != 0) plantedSink = plantedSink + 1;
}

[[gnu::noinline]] void plantSealKeyLookup(const void* p, std::size_t n) noexcept {
  if (n > 0) plantedSink = plantedTable[*static_cast<const unsigned char*>(p)];
}

[[gnu::noinline]] void plantMasterExponentBranch(const void* p, std::size_t n) noexcept {
  // The last byte: the first may be a zero the width adds.
  if (n > 0 && (static_cast<const unsigned char*>(p)[n - 1] & 1) != 0) {
    plantedSink = plantedSink + 1;
  }
}

[[gnu::noinline]] void plantRecoveredPrimeBranch(const void* p, std::size_t n) noexcept {
  if (n > 0 && (*static_cast<const unsigned char*>(p) & 2) != 0) plantedSink = plantedSink + 1;
}

[[gnu::noinline]] void plantSecretLength(const void* p, std::size_t n) noexcept {
  if (n > 0) {
    call(OPENSSL_cleanse, static_cast<void*>(plantedTable),
         static_cast<std::size_t>(*static_cast<const unsigned char*>(p)));
    asm volatile("" ::: "memory");  // no jump in place of the call: this frame stays on the stack
  }
}

[[gnu::noinline]] void plantSecretPointer(const void* p, std::size_t n) noexcept {
  if (n > 0) {
    plantedSink = call(CRYPTO_memcmp, static_cast<const void*>(
                                          plantedTable + *static_cast<const unsigned char*>(p)),
                       static_cast<const void*>(plantedTable + 300), std::size_t{1});
  }
}

[[gnu::noinline]] void plantOpenedExponentBranch(const void* p, std::size_t n) noexcept {
  if (n > 0 && (*static_cast<const unsigned char*>(p) & 1) != 0) plantedSink = plantedSink + 1;
}

[[gnu::noinline]] void plantLaunderedPlaintext(const void* p, std::size_t n) noexcept {
  // As a library that computed the plaintext through a table would hand it back: wholly
  // defined. The boundary check must report it here.
  declassify(p, n);
  expectSecret(p, n, "OAEP's plaintext (laundered by the plant)");
}

[[gnu::noinline]] void plantDirectCall(const void* p, std::size_t n) noexcept {
  // secret-length's call written without call(): no check of the argument before it, so only
  // the suppressions' need of call()'s frame catches the branch inside libcrypto on the length.
  if (n > 0) {
    OPENSSL_cleanse(static_cast<void*>(plantedTable),
                    static_cast<std::size_t>(*static_cast<const unsigned char*>(p)));
    asm volatile("" ::: "memory");  // no jump in place of the call: this frame stays on the stack
  }
}

bool selectPlant(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kPlantNames); ++i) {
    if (kPlantNames[i] == name) {
      selected = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

std::string_view plantName(std::size_t index) noexcept {
  return index < std::size(kPlantNames) ? kPlantNames[index] : std::string_view();
}

bool planted(Plant which) noexcept { return selected == static_cast<int>(which); }

void plant(Plant which, const void* p, std::size_t n) noexcept {
  if (!planted(which)) return;
  switch (which) {
    case Plant::kPrimeCandidateBranch: plantPrimeCandidateBranch(p, n); break;
    case Plant::kSealKeyLookup: plantSealKeyLookup(p, n); break;
    case Plant::kBcryptEarlyExit: break;
    case Plant::kMasterExponentBranch: plantMasterExponentBranch(p, n); break;
    case Plant::kRecoveredPrimeBranch: plantRecoveredPrimeBranch(p, n); break;
    case Plant::kSecretLength: plantSecretLength(p, n); break;
    case Plant::kSecretPointer: plantSecretPointer(p, n); break;
    case Plant::kOpenedExponentBranch: plantOpenedExponentBranch(p, n); break;
    case Plant::kLaunderedPlaintext: plantLaunderedPlaintext(p, n); break;
    case Plant::kDirectCall: plantDirectCall(p, n); break;
  }
}

[[gnu::noinline]] int plantBcryptEarlyExit(const void* a, const void* b, std::size_t n) noexcept {
  // What CRYPTO_memcmp exists to avoid: the loop stops at the first difference.
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return 1;
  }
  return 0;
}
#endif

}  // namespace kestrove::ct
