// SPDX-License-Identifier: Apache-2.0
// kestrove's own libcrypto. libkestrove.so.0, kestrove and kestrove-batch each link libcrypto's
// static archive into themselves with none of its symbols visible outside, so that no engine,
// method, provider or configuration a host process puts into its libcrypto can reach the copy
// kestrove's operations run on: there is nothing the host can hook, rather than a list of hooks
// to look for. This file is linked into each of them (the build pulls it in by name) and sets
// the copy up before anything else in the process can call into it.
#include <openssl/crypto.h>

extern "C" {

// What the build's link option names, so that this object is always linked in.
[[gnu::visibility("hidden")]] void kestrove_libcrypto_copy() {}

#if defined(__x86_64__)
// libcrypto's record of the processor's features, which picks among AES-NI, the vector-permute
// AES and the table-based fallback, and among the big-number multiplication paths; and the
// routine that reads them off the processor (both libcrypto's own, internal to the copy).
extern unsigned int OPENSSL_ia32cap_P[4];
unsigned long long OPENSSL_ia32_cpuid(unsigned int* cap);
#endif

}  // extern "C"

namespace {

// libcrypto reads OPENSSL_ia32cap from the environment when it is loaded and takes away
// whatever features it names: with AES-NI and SSSE3 taken away, AES falls back to lookup
// tables indexed by key and data, whose timing a neighbour on the machine can read. The copy
// is kestrove's alone, so it runs on what the processor has, whatever the environment says:
// the record is read again, as libcrypto reads it when the variable is unset.
void useTheProcessorsFeatures() noexcept {
#if defined(__x86_64__)
  const unsigned long long features = OPENSSL_ia32_cpuid(OPENSSL_ia32cap_P);
  // Bit 10 is libcrypto's sign that the record has been filled in.
  OPENSSL_ia32cap_P[0] = static_cast<unsigned int>(features) | (1u << 10);
  OPENSSL_ia32cap_P[1] = static_cast<unsigned int>(features >> 32);
#endif
}

// Runs as the object is loaded, after libcrypto's own feature probe (from the .init section)
// and before any of kestrove's code can be called. Without configuration: no OPENSSL_CONF, so
// no engine, module or provider is loaded from outside. Without an exit handler: a host that
// exits while another thread is inside a kestrove call must not have the copy torn down under
// that call (its memory goes with the process). A failure here shows up as each operation's own
// error.
[[gnu::constructor(101)]] void initialiseCopy() noexcept {
  useTheProcessorsFeatures();
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
