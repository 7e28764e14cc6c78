#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""What a password guess costs one core of an attacker who holds a user's stored values, per
guess and in one interleaved run: against the seal (uPri, uSalt: one SHA3-256 of password and
salt, then one AES-256 block of the exponent's first 16 bytes, docs/security.md) and against
pHash (bcrypt at cost 10, kestrove's own, through the built library).

    KESTROVE_LIBRARY=build/lib/libkestrove.so.0 PYTHONPATH=python \\
        /usr/bin/python3 bench/offline_search_rate.py [rounds]

The seal's guesses run through Python's hashlib and PyCryptodome, whose per-call overhead is
far above the hash's own cost: that rate is a floor. `openssl speed -evp sha3-256` on 32-byte
inputs gives the native rate of the hash alone, the bulk of a guess (the AES block and its key
schedule cost less). Every rate is per second of the process's own CPU time (openssl speed's
default too), so that other load on the machine changes none of them much; rounds alternate the
three all the same. The ratios are the result to read.
"""

import hashlib
import os
import re
import subprocess
import sys
import time

from Cryptodome.Cipher import AES

import kestrove

BCRYPT_COST_10 = "$2a$10$.3zRusNvgeJk6x819MzkQeZPFkCuNEmBhVOQaw0Kd7xO3TVojXq2a"


def seal_guesses(salt: bytes, block: bytes, iv: bytes, seconds: float) -> float:
    """Guesses a second against the seal: hash, key schedule, one block."""
    n, start = 0, time.process_time()
    while True:
        for i in range(1000):
            key = hashlib.sha3_256(b"guess %d" % i + salt).digest()
            AES.new(key, AES.MODE_CFB, iv=iv, segment_size=128).decrypt(block)
        n += 1000
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return n / elapsed


def native_sha3_hashes() -> float:
    """SHA3-256 hashes of 32 bytes a second, from one second of `openssl speed`."""
    out = subprocess.run(["openssl", "speed", "-seconds", "1", "-bytes", "32", "-evp",
                          "sha3-256"], capture_output=True, text=True, check=True).stdout
    kbytes = float(re.search(r"^sha3-256\s+([0-9.]+)k", out, re.M).group(1))
    return kbytes * 1000 / 32


def bcrypt_guesses(seconds: float) -> float:
    n, start = 0, time.process_time()
    while True:
        kestrove.check_pass(b"guess", BCRYPT_COST_10)
        n += 1
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return n / elapsed


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    salt, block, iv = os.urandom(16), os.urandom(16), os.urandom(16)
    seal, native, hashed = [], [], []
    for _ in range(rounds):
        seal.append(seal_guesses(salt, block, iv, 1.0))
        native.append(native_sha3_hashes())
        hashed.append(bcrypt_guesses(1.0))
    seal.sort()
    native.sort()
    hashed.sort()
    mid = rounds // 2
    print("SHA3-256 of 32 bytes, native (openssl speed), one core: %.0f hashes/s (range %.0f-%.0f)"
          % (native[mid], native[0], native[-1]))
    print("seal (SHA3-256 + one AES block), one core: %.0f guesses/s (median of %d; range %.0f-%.0f)"
          % (seal[mid], rounds, seal[0], seal[-1]))
    print("pHash (bcrypt cost 10), one core: %.2f guesses/s, %.1f ms a guess (range %.2f-%.2f)"
          % (hashed[mid], 1000 / hashed[mid], hashed[0], hashed[-1]))
    print("ratio: %.0f seal guesses through Python, %.0f native hashes, for one bcrypt guess"
          % (seal[mid] / hashed[mid], native[mid] / hashed[mid]))


if __name__ == "__main__":
    main()
