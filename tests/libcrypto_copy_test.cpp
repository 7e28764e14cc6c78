// SPDX-License-Identifier: Apache-2.0
// The copy of libcrypto that this test program carries, as libkestrove.so.0 and the programs
// do: the version this build was made with, named as built in, and the processor's own
// features whatever OPENSSL_ia32cap says (CTest runs this program a second time with the
// variable set to take AES-NI and SSSE3 away, which would put AES on lookup tables).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include "runtime.hpp"

#if defined(__x86_64__)
extern "C" {
extern unsigned int OPENSSL_ia32cap_P[4];
unsigned long long OPENSSL_ia32_cpuid(unsigned int* cap);
}
#endif

namespace kestrove {
namespace {

TEST(LibcryptoCopy, IsTheVersionBuiltWithAndNamedAsBuiltIn) {
  EXPECT_STREQ(OpenSSL_version(OPENSSL_VERSION), OPENSSL_VERSION_TEXT);
  const Runtime& runtime = RuntimeInfo();
  EXPECT_EQ(runtime.libcrypto.rfind("built into ", 0), 0u) << runtime.libcrypto;
  EXPECT_EQ(runtime.libcryptoVersion, OPENSSL_VERSION_TEXT);
}

TEST(LibcryptoCopy, UsesTheProcessorsFeaturesWhateverTheEnvironmentSays) {
#if defined(__x86_64__)
  unsigned int processor[4] = {};
  const unsigned long long features = OPENSSL_ia32_cpuid(processor);
  processor[0] = static_cast<unsigned int>(features) | (1u << 10);
  processor[1] = static_cast<unsigned int>(features >> 32);
  const char* variable = std::getenv("OPENSSL_ia32cap");
  SCOPED_TRACE(std::string("OPENSSL_ia32cap=") + (variable != nullptr ? variable : "(unset)"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(OPENSSL_ia32cap_P[i], processor[i]) << "word " << i;
#else
  GTEST_SKIP() << "libcrypto reads OPENSSL_ia32cap on x86-64 only";
#endif
}

}  // namespace
}  // namespace kestrove
