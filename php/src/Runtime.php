<?php
// SPDX-License-Identifier: Apache-2.0
declare(strict_types=1);

namespace Kestrove;

/** What kestrove runs on. */
final readonly class Runtime
{
    public function __construct(
        public string $version,           // the C library's version
        public string $libcrypto,         // "built into <path of libkestrove.so.0>": its own copy
        public string $libcryptoVersion,  // that libcrypto's version text
        public bool $preloaded,           // whether FFI came from opcache preloading
    ) {
    }
}
