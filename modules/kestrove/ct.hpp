// SPDX-License-Identifier: Apache-2.0
// Marks for the constant-time check. In a build with KESTROVE_CT_CHECK, secrets are marked
// undefined for valgrind's memcheck where they enter, so that memcheck reports every branch and
// every memory address that depends on one; a value that is public by design (a discarded
// candidate's verdict, an operation's success, a length the format makes public) is marked
// defined again at one place, with a comment saying why. In every other build the marks are
// no-ops and cost nothing.
//
// Nothing a library hands back is trusted: a secret that comes out of libcrypto or Nettle is
// checked where our code receives it (expectSecret) and marked secret again, since memcheck
// takes a value read from a table at a secret index as defined, and a library could hand back
// a secret laundered that way without any report in our code. And the lengths, indices and
// pointers our code passes to a library are checked to be public at the call (call): inside the
// library, a report on them would be one of the many the gate leaves to the library.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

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

// Where a library hands back a secret: n bytes at p (a number's words for the Bn form), which
// must arrive computed from the secrets that went in, so with at least one bit memcheck still
// takes as undefined. One that arrives wholly defined was laundered on the way (read from a
// table at a secret index, say): the gate then fails with a report here, naming `what`, at our
// frame. Either way the value is marked secret again, so that everything our code does with it
// is checked whatever the library did. A no-op outside the check's build.
#if defined(KESTROVE_CT_CHECK)
void expectSecret(const void* p, std::size_t n, const char* what) noexcept;
void expectSecretBn(const BIGNUM* n, const char* what) noexcept;
#else
inline void expectSecret(const void*, std::size_t, const char*) noexcept {}
inline void expectSecretBn(const BIGNUM*, const char*) noexcept {}
#endif

// In the check's build: fails the gate, with a report at this frame, when the value is not
// wholly defined, that is when a secret went into it.
template <class T>
inline void expectPublic(const T& value) noexcept {
#if defined(KESTROVE_CT_CHECK)
  (void)VALGRIND_CHECK_VALUE_IS_DEFINED(value);
#else
  (void)value;
#endif
}

// Calls a libcrypto or Nettle function, after checking, in the check's build, that every
// argument is public: the lengths, indices and pointers a library branches on or reads through.
// One derived from a secret is reported at our call site, where inside the library it would be
// one of the reports left to the library. Secrets go in through memory, behind a public pointer.
//
// In the check's build this is also the only way into a library that the gate lets report
// anything: each call is a frame of its own (kestrove::ct::call<...>, never inlined, and the
// library call inside it never a jump that would replace the frame), and tests/ct/libraries.supp
// leaves a report inside libcrypto or Nettle to the library only when this frame is on its
// stack. A call written any other way (straight to the library, through a pointer, from a new
// file) that makes the library branch on a secret fails the gate at our frame, whatever the
// argument that carried the secret. The one argument that is a secret value by design goes to
// setSecretWord below, which shows libcrypto only what is public: that the word is not zero.
template <class R, class... Params, class... Args>
#if defined(KESTROVE_CT_CHECK)
[[gnu::noinline]]
#endif
inline R call(R (*fn)(Params...), Args... args) noexcept {
  (expectPublic(args), ...);
#if defined(KESTROVE_CT_CHECK)
  // Code after the call keeps this frame on the stack while the library runs: a call in tail
  // position becomes a jump, and the library's reports would then show our caller instead.
  if constexpr (std::is_void_v<R>) {
    fn(args...);
    asm volatile("" ::: "memory");
  } else {
    R result = fn(args...);
    asm volatile("" : "+r"(result)::"memory");
    return result;
  }
#else
  return fn(args...);
#endif
}

// Sets n to the one-word value w, a secret that is never zero (the prime tests' 2^u, and that
// plus a word, which they exponentiate by): a secret value as an argument by design, so not
// through call. BN_set_word only stores w and sets the length from whether w is zero, which it
// never is: the length is one word whatever w. In the check's build libcrypto is therefore handed
// w marked public, and the word it stored is marked secret again, so that memcheck follows w's
// value, not a length it would otherwise take as secret into every exponentiation by n.
inline int setSecretWord(BIGNUM* n, BN_ULONG w) noexcept {
  const int ok = BN_set_word(n, declassify(w));
  poisonBn(n);
  return ok;
}

// Planted leaks, each a fault the gate must catch at the plant's own frame (`plant` followed by
// the name in camel case: seal-key-lookup is kestrove::ct::plantSealKeyLookup). They exist only
// in a build with KESTROVE_CT_PLANTS, which only the gate makes, all of them in the one build;
// none does anything until the gate program selects it by name (selectPlant, from
// KESTROVE_CT_PLANT), and then only that one. In every other build they are no-ops.
enum class Plant {
  kPrimeCandidateBranch,   // a branch on a candidate's first byte in the prime search
  kSealKeyLookup,          // a table read at an index from a byte of the seal's key
  kBcryptEarlyExit,        // the bcrypt hash compared byte by byte, stopping at a difference
  kMasterExponentBranch,   // a branch on a byte of the unwrapped master exponent
  kRecoveredPrimeBranch,   // a branch on a word of a prime recovered in unlock
  kSecretLength,           // a byte of the opened exponent as the length given to libcrypto
  kSecretPointer,          // a pointer offset by a byte of the opened exponent, to libcrypto
  kOpenedExponentBranch,   // a branch on the first byte of the opened private exponent
  kLaunderedPlaintext,     // OAEP's plaintext made public before its boundary check
  kDirectCall,             // a byte of the opened exponent as a length, straight to libcrypto
};

#if defined(KESTROVE_CT_PLANTS)
// Selects the plant of that name; false when there is none.
bool selectPlant(std::string_view name) noexcept;
// The name of each plant, in the order above; an empty view ends the list.
std::string_view plantName(std::size_t index) noexcept;
// Whether that plant was selected.
bool planted(Plant which) noexcept;
// Runs that plant on the n bytes at p when it was selected; kBcryptEarlyExit is the comparison
// below instead.
void plant(Plant which, const void* p, std::size_t n) noexcept;
// The bcrypt comparison with the early exit: 0 when the n bytes at a and b are equal.
int plantBcryptEarlyExit(const void* a, const void* b, std::size_t n) noexcept;
#else
inline constexpr bool planted(Plant) noexcept { return false; }
inline void plant(Plant, const void*, std::size_t) noexcept {}
inline int plantBcryptEarlyExit(const void*, const void*, std::size_t) noexcept { return 1; }
#endif

}  // namespace kestrove::ct
