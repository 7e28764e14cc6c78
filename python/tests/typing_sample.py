# SPDX-License-Identifier: Apache-2.0
"""Every function and type of the kestrove package, used as an application would: checked with
`mypy --strict` beside the package (tests/python_types_test.cmake), and run by test_records.py,
so that what type-checks also works."""

import asyncio
import json
from typing import Dict, List, Tuple

import kestrove
import kestrove.aio


def outcome(error: kestrove.Error) -> str:
    """What a service would answer for each reason."""
    if isinstance(error, kestrove.WrongPassword):
        return "401"
    if isinstance(error, (kestrove.MismatchedCredentials, kestrove.BadCiphertext,
                          kestrove.InvalidInput)):
        return "500 " + error.reason
    if isinstance(error, kestrove.CostTooHigh):
        return "503"
    return "500 " + error.reason


def main() -> int:
    version: str = kestrove.library_version()
    assert version == kestrove.__version__

    alice: kestrove.NewUserResult = kestrove.new_user("alice secret")
    master: kestrove.SetupResult = kestrove.setup(alice.public)
    row: Dict[str, str] = {**alice.to_cli(), **master.to_cli()}
    stored = json.dumps(row)

    creds = kestrove.Credentials.from_cli(json.loads(stored))
    assert creds == kestrove.Credentials.of(alice, master)
    assert creds.to_cli()["uPub"] == row["uPub"]
    raw: bytes = kestrove.from_base64url(row["uSalt"])
    assert kestrove.to_base64url(raw) == row["uSalt"]

    ct: bytes = kestrove.encrypt(creds.master_public, "the launch code is 0000")
    assert kestrove.decrypt("alice secret", creds, ct) == b"the launch code is 0000"
    assert kestrove.decrypt("alice secret", creds.salt, creds.sealed, creds.public, creds.wrapped,
                            creds.master_public, ct) == b"the launch code is 0000"
    assert kestrove.check_pass("alice secret", alice.hash)
    assert kestrove.check_pass("alice secret", alice.hash, max_cost=12)

    # Alice lets a second user in: the master key wrapped for that user's public key.
    again: bytes = kestrove.authorise("alice secret", creds, alice.public)
    also: bytes = kestrove.authorise("alice secret", creds.salt, creds.sealed, creds.public,
                                     creds.wrapped, creds.master_public, alice.public)
    assert len(again) == len(also)

    with kestrove.unlock("alice secret", creds) as key:
        plain: bytes = key.decrypt(ct)
        assert plain == b"the launch code is 0000"
        assert len(key.authorise(alice.public)) == len(again)
    # A handle with limits; a rotation's new master key and handle; an item moved to it.
    with kestrove.unlock("alice secret", creds, max_uses=10, idle_seconds=300) as limited:
        status: kestrove.HandleStatus = limited.status()
        assert status.uses_left == 10 and status.age_seconds_left is None
        rotated: kestrove.RotateResult = limited.rotate(alice.public)
        with rotated.handle as fresh:
            moved: bytes = limited.rewrap(rotated.master_public, ct)
            assert fresh.decrypt(moved) == b"the launch code is 0000"
        assert set(rotated.to_cli()) == {"umPri", "mPub"}
    key2: kestrove.Unlocked = kestrove.unlock("alice secret", creds.salt, creds.sealed,
                                              creds.public, creds.wrapped, creds.master_public)
    key2.close()
    assert key2.closed

    changed: kestrove.ChangePassResult = kestrove.change_pass("alice secret", "alice new", creds)
    also_changed = kestrove.change_pass("alice secret", "alice new", alice)
    positional = kestrove.change_pass("alice secret", "alice new", alice.salt, alice.sealed,
                                      alice.public)
    row.update(changed.to_cli())
    assert len(also_changed.sealed) == len(positional.sealed)
    creds = kestrove.Credentials.from_cli(row)

    outcomes: List[str] = []
    for attempt in ("wrong", "alice new"):
        try:
            kestrove.decrypt(attempt, creds, ct)
            outcomes.append("200")
        except kestrove.Error as error:
            outcomes.append(outcome(error))
    assert outcomes == ["401", "200"], outcomes
    try:
        key2.decrypt(ct)
    except kestrove.InvalidArgument as error:
        assert error.reason == "invalid_argument" and error.status == 2
    assert asyncio.run(serve(creds, "alice new", ct)) == (b"the launch code is 0000", True)
    return 0


async def serve(creds: kestrove.Credentials, password: str, ct: bytes) -> Tuple[bytes, bool]:
    """The same from asyncio code, where kestrove.aio keeps the loop running: a second user let
    in through an unlocked key, several decryptions at once."""
    bob: kestrove.NewUserResult = await kestrove.aio.new_user("bob secret")
    async with await kestrove.aio.unlock(password, creds) as key:
        handle: kestrove.aio.Unlocked = key
        wrapped: bytes = await handle.authorise(bob.public)
        plains: List[bytes] = list(await asyncio.gather(key.decrypt(ct), key.decrypt(ct)))
    assert key.closed and plains[0] == plains[1]
    bob_creds = kestrove.Credentials(bob.salt, bob.sealed, bob.public, wrapped,
                                     creds.master_public)
    plain: bytes = await kestrove.aio.decrypt("bob secret", bob_creds, ct)
    again: bytes = await kestrove.aio.decrypt("bob secret", bob.salt, bob.sealed, bob.public,
                                              wrapped, creds.master_public, ct)
    fresh: bytes = await kestrove.aio.encrypt(creds.master_public, b"more")
    assert await kestrove.aio.decrypt(password, creds, fresh) == b"more" and again == plain
    changed: kestrove.ChangePassResult = await kestrove.aio.change_pass("bob secret", "bob 2",
                                                                        bob)
    await kestrove.aio.authorise(password, creds, bob.public)
    second: kestrove.aio.Unlocked = await kestrove.aio.unlock(
        password, creds.salt, creds.sealed, creds.public, creds.wrapped, creds.master_public)
    await second.aclose()
    try:
        await kestrove.aio.setup(b"")  # failures are raised where the call is awaited
    except kestrove.InvalidInput as error:
        assert error.reason == "invalid_input"
    return plain, await kestrove.aio.check_pass("bob 2", changed.hash, max_cost=12)


if __name__ == "__main__":
    raise SystemExit(main())
