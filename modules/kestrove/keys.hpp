// SPDX-License-Identifier: Apache-2.0
// RSA keys: generation, their stored byte forms, and the OAEP primitives every wrap uses.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

#include "bytes.hpp"
#include "ossl.hpp"

namespace kestrove {

// Public exponent of every key in the system; it is never stored.
inline constexpr unsigned long kPublicExponent = 65537;
// Longest public key or private exponent accepted: a 3584-bit modulus.
inline constexpr std::size_t kMaxKeyBytes = 448;
// Sizes of the two kinds of key.
inline constexpr int kUserKeyBits = 3584;
inline constexpr int kMasterKeyBits = 3072;

// The hash of every OAEP operation and of its MGF1; each operation calls it for its digest.
// Nothing changes it.
inline constexpr auto HashNewFn = &EVP_sha3_224;

struct RsaPublicKey {
  Bn N;
  unsigned long E = kPublicExponent;
};

// A private key. Keys rebuilt from stored bytes carry N, E and D only; a generated key also
// carries its primes and CRT values so that its own private operations are fast.
struct RsaPrivateKey {
  Bn N;
  unsigned long E = kPublicExponent;
  Bn D;
  Bn P, Q, DP, DQ, QInv;  // null unless generated here
};

// Makes the library's own libcrypto context (an OSSL_LIB_CTX with libcrypto's default provider
// loaded into it), once for the process: every function of these headers that calls into
// libcrypto calls this first and runs in that context, so that no configuration the host
// process loaded (before or after), and no provider or default property it set in libcrypto's
// default context, changes what the library does. The default context is left to the host.
// Safe to call any number of times, from any thread.
void InitCrypto();

// A new two-prime key of exactly `bits` bits with E = 65537; it carries its primes and CRT
// values. What is checked, a key that misses anything being dropped and new primes drawn:
//  - the primes and their distance as FIPS 186-5, A.1.3 asks: fresh random candidates of half
//    the size with the top two bits set, gcd(E, p - 1) = 1, the Miller-Rabin rounds of its
//    Table B.1, and |p - q| > 2^(bits/2 - 100);
//  - E^-1 mod lcm(p-1, q-1), the exponent the standard names, above 2^(bits/2) (A.1.1);
//  - D itself is E^-1 mod (p-1)(q-1), as the stored format defines, so at least as large
//    (above the lcm in most keys), and its reduction is checked: D < (p-1)(q-1) and E * D - 1
//    a multiple of it;
//  - the pairwise consistency test of SP 800-56B (an OAEP encryption and decryption of a
//    random value).
// A key whose p - 1 and q - 1 share an odd factor above 2^64 (never seen in keys drawn at
// random) is dropped too. No branch and no memory index of the library's own code depends on
// a candidate prime or anything derived from it (see primes.hpp and ctnum.hpp;
// docs/constant-time.md names what libcrypto underneath still does in variable time). All its secret
// numbers are flagged BN_FLG_CONSTTIME.
// Errors: "key size too small: <bits>" below 512 bits; "key generation failed its consistency
// test" when three keys in a row fail it, or D's reduction check fails; the random source's.
Result<RsaPrivateKey> GenerateKeys(int bits);

// The pairwise consistency test of SP 800-56B (6.4.1.1): a random value encrypted under the
// key's public half must come back from its private half (its CRT values when it has them),
// through the same OAEP operations every later use of the key goes through. Errors: the random
// source's, encryptData's.
Result<bool> PassesPairwiseTest(const RsaPrivateKey& key);

// The public half of a private key (a copy of N and E). Errors: none but memory.
Result<RsaPublicKey> PublicPart(const RsaPrivateKey& priv);

// N as minimal unsigned big-endian bytes; zero gives no bytes.
Bytes EncodePublic(const RsaPublicKey& pub);
// D as minimal unsigned big-endian bytes.
SecretBytes EncodePrivate(const RsaPrivateKey& priv);

// N from big-endian bytes (leading zeros allowed, empty is zero), E = 65537.
// Errors: "Public key too large: <length>" above 448 bytes.
Result<RsaPublicKey> DecodePublic(ByteView bytes);

// A key of N and E from publicBytes and D from dBytes; nothing checks that D belongs to N.
// Errors: DecodePublic's, then "Private key too large" above 448 bytes.
Result<RsaPrivateKey> DecodePrivate(ByteView dBytes, ByteView publicBytes);

// The texts of the RSA layer's own errors.
inline constexpr std::string_view kMessageTooLong = "message too long for RSA key size";
inline constexpr std::string_view kDecryptionError = "decryption error";
// No RSA modulus is even; libcrypto's own reason for one ("no inverse") says nothing useful.
inline constexpr std::string_view kEvenModulus = "Public key has an even modulus";

// OAEP overhead with a 28-byte digest: two digests and two bytes (RFC 8017, 7.1.1). A modulus of
// k bytes encrypts at most k - kOaepOverhead bytes.
inline constexpr std::size_t kOaepOverhead = 2 * 28 + 2;

// RSAES-OAEP encryption, SHA3-224 for the hash and MGF1, empty label, for a modulus of k bytes.
// The ciphertext is exactly k bytes. Errors: kMessageTooLong for more than k - 58 bytes of
// plaintext (for any plaintext when k < 58), then kEvenModulus; libcrypto's reason when the
// encryption (its random source) fails.
Result<Bytes> encryptData(const RsaPublicKey& pub, ByteView plaintext);

// RSAES-OAEP decryption with blinding. A ciphertext shorter than the modulus is read as if
// left-filled with zeros. Errors: kDecryptionError for every failure of the decryption.
Result<SecretBytes> decryptData(const RsaPrivateKey& priv, ByteView ciphertext);

// libcrypto's form of priv (with its CRT values when it carries them), built once so that many
// decryptions can share it. Errors: libcrypto's reason, or "RSA key set-up failed".
Result<OsslPtr<EVP_PKEY>> preparePrivate(const RsaPrivateKey& priv);

// decryptData with `prepared`, made by preparePrivate from priv, instead of a key built for
// this call. Only reads `prepared`, so that several threads may share it. Same results and errors.
Result<SecretBytes> decryptData(const RsaPrivateKey& priv, EVP_PKEY* prepared,
                                ByteView ciphertext);

// decryptData for a message that is a number (a wrapped exponent): the message big-endian at
// the fixed width k - kOaepOverhead, the most OAEP leaves a message of a k-byte key, left-filled
// with zeros, so that nothing, not even its buffer, depends on the message's own length, which
// would tell whether the number's top bytes are zero. Same errors.
Result<SecretBytes> decryptNumber(const RsaPrivateKey& priv, ByteView ciphertext);

// Fills `out` from the public generator of the library's own libcrypto context (seeded by
// libcrypto from the system's random source). Errors: the random source's.
Result<void> randomBytes(std::span<std::uint8_t> out);

}  // namespace kestrove
