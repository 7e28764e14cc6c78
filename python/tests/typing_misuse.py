# SPDX-License-Identifier: Apache-2.0
"""Mistakes the package's types catch before anything runs: each line below is one, and carries
the `type: ignore` of the error mypy must report for it. `mypy --strict` (which warns of an
ignore that nothing needed) passes on this file only when every one of them is caught
(tests/python_types_test.cmake). Never run."""

import kestrove
import kestrove.aio


def mistakes(alice: kestrove.NewUserResult, master: kestrove.SetupResult,
             creds: kestrove.Credentials, ct: bytes) -> None:
    # A new user's result is not the five stored values a decryption needs.
    kestrove.decrypt("pw", alice, ct)  # type: ignore[call-overload]
    # The command line's mapping must be read into a record first.
    kestrove.unlock("pw", creds.to_cli())  # type: ignore[call-overload]
    # Text where a key's bytes belong.
    kestrove.Credentials(alice.salt, alice.sealed, alice.public, master.wrapped,
                         "mPub")  # type: ignore[arg-type]
    # A setup result holds no user's sealed key.
    kestrove.change_pass("pw", "new", master)  # type: ignore[call-overload]
    # A hash is text, a cost limit a number.
    kestrove.check_pass("pw", alice.hash.encode())  # type: ignore[arg-type]
    kestrove.check_pass("pw", alice.hash, max_cost="12")  # type: ignore[arg-type]
    # A stored record cannot be changed in place.
    creds.salt = b""  # type: ignore[misc]
    # Base64url text in, bytes out.
    kestrove.setup(kestrove.to_base64url(alice.public))  # type: ignore[arg-type]


async def async_mistakes(creds: kestrove.Credentials, ct: bytes) -> None:
    # An awaitable twin's result is had only by awaiting it.
    plain: bytes = kestrove.aio.decrypt("pw", creds, ct)  # type: ignore[assignment, misc]
    kestrove.aio.encrypt(creds.master_public, "x")  # type: ignore[unused-coroutine]
    # Its handle's calls too, and it is no blocking handle.
    key = await kestrove.aio.unlock("pw", creds)
    again: bytes = key.decrypt(ct)  # type: ignore[assignment, misc]
    blocking: kestrove.Unlocked = key  # type: ignore[assignment]
    # The twins take what the blocking functions take.
    await kestrove.aio.change_pass("pw", "new", creds.to_cli())  # type: ignore[call-overload]
