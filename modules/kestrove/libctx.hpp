// SPDX-License-Identifier: Apache-2.0
// The library's own libcrypto context. Every fetch, key object, operation context and random
// draw of the library goes through it, with libcrypto's default provider loaded into it
// explicitly, so that nothing a host process set up in libcrypto's default context (a
// configuration file it loaded, providers it loaded or unloaded, default properties such as
// fips=yes, the generator it configured) changes what the library does. Internal; not
// installed.
#pragma once

#include <cstdint>
#include <span>

#include <openssl/evp.h>
#include <openssl/types.h>

#include "bytes.hpp"

namespace kestrove {

// The context, made on first use for the whole process and never freed; null when it could not
// be made (memory ran out, or the default provider did not load), and then every operation
// that needs it fails. Safe to call from any thread.
OSSL_LIB_CTX* libraryContext() noexcept;

// The algorithms the seal uses, fetched once from the context. Null when the context or the
// fetch failed; a caller then reports its own error.
const EVP_MD* sealHash() noexcept;        // SHA3-256
const EVP_CIPHER* sealCipher() noexcept;  // AES-256-CFB (128-bit feedback)
// Those of envelopes (envelope.hpp), fetched the same way.
const EVP_CIPHER* envelopeCipher() noexcept;  // AES-256-GCM
EVP_KDF* envelopeKdf() noexcept;              // HKDF

// Fills `out` from the context's own generators: the public one for values that are published
// (salts, vectors, padding seeds), the private one for values that stay secret or decide on
// secrets (prime candidates, Miller-Rabin and recovery bases). Drawn from the generator objects
// directly, not through RAND_bytes_ex, which first hands the request to any random method a
// host installed process-wide with the deprecated RAND_set_rand_method or a random engine.
// Errors: "random source failure" (Reason::kInternal) when the generator fails.
Result<void> publicRandom(std::span<std::uint8_t> out);
Result<void> privateRandom(std::span<std::uint8_t> out);

// An out-of-memory error: libcrypto's reason when it queued one, else "out of memory", with
// Reason::kNoMemory.
Error noMemory();

}  // namespace kestrove
