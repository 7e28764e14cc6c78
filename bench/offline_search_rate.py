#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""What a password guess costs one core of an attacker who holds a user's stored values, per
guess and in one interleaved run: against the seal (uPri, uSalt: one SHA3-256 of password and
salt, then one AES-256 block of the exponent's first 16 bytes, docs/security.md) and against
pHash (bcrypt at cost 10, kestrove's own, through the built library).

    KESTROVE_LIBRARY=build/modules/kestrove/capi/libkestrove.so.0 PYTHONPATH=python \\
        /usr/bin/python3 bench/offline_search_rate.py [rounds]

The seal's guesses run through Python's hashlib and PyCryptodome, whose per-call overhead is
far above the hash's own cost: the rate printed is a floor. `openssl speed -evp sha3-256`
gives the native rate of the hash alone. Rounds alternate the two, so that a machine's load
weighs on both alike; the ratio is the result to read.
"""

import hashlib
import os
import sys
import time

from Cryptodome.Cipher import AES

import kestrove

BCRYPT_COST_10 = "$2a$10$.3zRusNvgeJk6x819MzkQeZPFkCuNEmBhVOQaw0Kd7xO3TVojXq2a"


def seal_guesses(salt: bytes, block: bytes, iv: bytes, seconds: float) -> float:
    """Guesses a second against the seal: hash, key schedule, one block."""
    n, start = 0, time.perf_counter()
    while True:
        for i in range(1000):
            key = hashlib.sha3_256(b"guess %d" % i + salt).digest()
            AES.new(key, AES.MODE_CFB, iv=iv, segment_size=128).decrypt(block)
        n += 1000
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


def bcrypt_guesses(seconds: float) -> float:
    n, start = 0, time.perf_counter()
    while True:
        kestrove.check_pass(b"guess", BCRYPT_COST_10)
        n += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    salt, block, iv = os.urandom(16), os.urandom(16), os.urandom(16)
    seal, hashed = [], []
    for _ in range(rounds):
        seal.append(seal_guesses(salt, block, iv, 1.0))
        hashed.append(bcrypt_guesses(1.0))
    seal.sort()
    hashed.sort()
    mid = rounds // 2
    print("seal (SHA3-256 + one AES block), one core: %.0f guesses/s (median of %d; range %.0f-%.0f)"
          % (seal[mid], rounds, seal[0], seal[-1]))
    print("pHash (bcrypt cost 10), one core: %.2f guesses/s, %.1f ms a guess (range %.2f-%.2f)"
          % (hashed[mid], 1000 / hashed[mid], hashed[0], hashed[-1]))
    print("ratio: %.0f seal guesses for one bcrypt guess" % (seal[mid] / hashed[mid]))


if __name__ == "__main__":
    main()
