// SPDX-License-Identifier: Apache-2.0
// The step of key generation from two primes to a key, which keys.cpp runs on the primes that
// primes.hpp draws. Declared apart from keys.hpp, which is installed, so that it stays internal
// (tests reach it here), and from primes.hpp, which sits below the keys and knows nothing of
// them. Internal to the library; not installed.
#pragma once

#include <openssl/bn.h>

#include <optional>

#include "bytes.hpp"
#include "keys.hpp"

namespace kestrove {

// The key of the primes p and q (p of bits - bits/2 bits, q of bits/2, both odd; defined with
// GenerateKeys in keys.cpp), or no key when it misses a condition of FIPS 186-5, A.1.1 and
// A.1.3: a modulus of exactly `bits` bits, |p - q| > 2^(bits/2 - 100), gcd(E, (p-1)(q-1)) = 1,
// and E^-1 mod lcm(p-1, q-1) above 2^(bits/2); the caller then draws new primes. D is
// E^-1 mod (p-1)(q-1), the exponent callers store, and its reduction is checked (D below
// (p-1)(q-1), E * D - 1 a multiple of it). D, DP, DQ and the lcm come from this module's
// fixed-length arithmetic (no gcd, inverse or division of libcrypto's on the primes), QInv
// from q^(p-2) mod p in libcrypto's constant-time exponentiation. The primes are not tested
// for primality here. Errors: "key generation failed its consistency test" when the reduction
// check fails; memory.
Result<std::optional<RsaPrivateKey>> KeyFromPrimes(int bits, const BIGNUM* p, const BIGNUM* q,
                                                   BN_CTX* ctx);

}  // namespace kestrove
