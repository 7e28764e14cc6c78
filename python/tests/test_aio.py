# SPDX-License-Identifier: Apache-2.0
"""kestrove.aio, the awaitable twins of the operations, over the built C library (run as
test_kestrove.py says): that the loop runs while they work, that each gives what its blocking
twin gives, and what becomes of handles when tasks are cancelled or the process forks."""

import asyncio
import copy
import inspect
import os
import pickle
import subprocess
import sys
import threading
import typing

import pytest

import kestrove
import kestrove.aio as aio
from test_kestrove import A, CIPHERTEXTS, ROOT, read_fixture

REC = kestrove.Credentials(*A[1:])
PASSWORD = A[0]
CT, PLAIN = CIPHERTEXTS[0][1], CIPHERTEXTS[0][2]
CHEAP = next(r for r in read_fixture("bcrypt_kat.txt") if r["name"] == "ascii")  # cost 4
CHEAP_PASSWORD, CHEAP_HASH = bytes.fromhex(CHEAP["password"]), CHEAP["hash"]
COSTLY = "$2a$31$abcdefghijklmnopqrstuu5I4wSMOLq2BLwMp9fRDQ3N5S8Ti3OW."
OPERATIONS = ["new_user", "setup", "check_pass", "authorise", "change_pass", "encrypt",
              "decrypt", "unlock"]


def run(coroutine):
    return asyncio.run(coroutine)


async def ticks_while(awaitable):
    """What awaitable gives, and how often a task that sleeps 5 ms at a time woke meanwhile: a
    call that blocked the loop would let it wake no time at all."""
    ticks, done = 0, False

    async def tick():
        nonlocal ticks
        while not done:
            await asyncio.sleep(0.005)
            ticks += 1
    ticker = asyncio.create_task(tick())
    await asyncio.sleep(0)  # the ticker is running before the call starts
    try:
        return await awaitable, ticks
    finally:
        done = True
        await ticker


@pytest.fixture(scope="module")
def made():
    """A user and a master key made through aio, and how often the loop ticked while each key
    was generated: key generation is the slow call the module exists for."""
    async def make():
        alice, user_ticks = await ticks_while(aio.new_user("alice secret"))
        master, master_ticks = await ticks_while(aio.setup(alice.public))
        return alice, master, user_ticks, master_ticks
    return run(make())


def test_the_loop_runs_while_keys_are_generated(made):
    alice, master, user_ticks, master_ticks = made
    # A key's generation takes from tens of milliseconds to over a second, as its primes fall:
    # a lucky master key is made within two ticks. A call that blocked the loop would give none.
    assert user_ticks > 0 and master_ticks > 0, (user_ticks, master_ticks)
    # And what was made is a real user and master key.
    creds = kestrove.Credentials.of(alice, master)
    ct = kestrove.encrypt(creds.master_public, b"made on the pool")
    assert kestrove.decrypt("alice secret", creds, ct) == b"made on the pool"
    assert run(aio.check_pass("alice secret", alice.hash)) is True


def test_the_loop_runs_while_a_password_is_hashed(made):
    alice = made[0]
    changed, ticks = run(ticks_while(aio.change_pass("alice secret", "alice 2", alice)))
    # A hash takes a few dozen milliseconds, too few to ask for many ticks on a busy machine;
    # a call that blocked the loop would give none at all.
    assert ticks > 0 and kestrove.check_pass("alice 2", changed.hash)


# (id, name, args, kwargs): each call's outcome is the same value, or the same exception and
# message, through aio as through the blocking function of that name.
SAME_OUTCOMES = [
    ("decrypt", "decrypt", (PASSWORD, REC, CT), {}),
    ("decrypt_0_2", "decrypt", (PASSWORD, *A[1:], CT), {}),
    ("decrypt_keywords", "decrypt", (PASSWORD,), {"credentials": REC, "ciphertext": CT}),
    ("decrypt_0_2_keywords", "decrypt", (), {"password": PASSWORD, "salt": A[1], "sealed": A[2],
                                             "public": A[3], "wrapped": A[4],
                                             "master_public": A[5], "data": CT}),
    ("decrypt_wrong_password", "decrypt", ("wrong", REC, CT), {}),
    ("decrypt_bad_ciphertext", "decrypt", (PASSWORD, REC, b"\x01" * 384), {}),
    ("decrypt_new_user_result", "decrypt", (PASSWORD, kestrove.NewUserResult(A[2], A[3], A[1],
                                                                             "h"), CT), {}),
    ("decrypt_too_few", "decrypt", (PASSWORD, REC), {}),
    ("check_pass", "check_pass", (CHEAP_PASSWORD, CHEAP_HASH), {}),
    ("check_pass_other", "check_pass", (b"other", CHEAP_HASH), {"max_cost": 4}),
    ("check_pass_cost_above_limit", "check_pass", ("pw", COSTLY), {"max_cost": 12}),
    ("check_pass_bad_limit", "check_pass", ("pw", CHEAP_HASH, 0), {}),
    ("check_pass_bytes_hash", "check_pass", ("pw", CHEAP_HASH.encode()), {}),
    ("encrypt_key_too_large", "encrypt", (b"\x5a" * 449, "x"), {}),
    ("encrypt_data_too_long", "encrypt", (A[5], b"d" * 327), {}),
    ("setup_str", "setup", ("key",), {}),
    ("setup_even_modulus", "setup", (b"\xff" * 447 + b"\xfe",), {}),
    ("new_user_none", "new_user", (None,), {}),
    ("authorise_new_key_too_short", "authorise", (PASSWORD, REC, b"\xff" * 128), {}),
    ("authorise_dict", "authorise", (PASSWORD, REC.to_cli(), A[3]), {}),
    ("change_pass_wrong_password", "change_pass", ("wrong", "new", REC), {}),
    ("change_pass_0_2_wrong_password", "change_pass", ("wrong", "new", *A[1:4]), {}),
    ("unlock_wrong_password", "unlock", (b"", REC), {}),
    ("unlock_none", "unlock", (PASSWORD, None), {}),
]


def outcome(call):
    try:
        return "value", call()
    except kestrove.Error as e:
        return type(e), str(e)


@pytest.mark.parametrize("name,args,kwargs", [c[1:] for c in SAME_OUTCOMES],
                         ids=[c[0] for c in SAME_OUTCOMES])
def test_each_twin_gives_what_the_blocking_call_gives(name, args, kwargs):
    blocking = outcome(lambda: getattr(kestrove, name)(*args, **kwargs))
    awaited = outcome(lambda: run(getattr(aio, name)(*args, **kwargs)))
    assert awaited == blocking


def test_twins_that_make_new_values(made):
    alice, master = made[:2]
    creds = kestrove.Credentials.of(alice, master)

    async def cycle():
        ct = await aio.encrypt(creds.master_public, "caf\u00e9")
        # A's copy of the master key, wrapped again for A's own public key, opens it too.
        again = await aio.authorise(PASSWORD, REC, REC.public)
        copy_for_a = kestrove.Credentials.of(REC, kestrove.SetupResult(again, REC.master_public))
        also = await aio.authorise(PASSWORD, *A[1:], REC.public)
        changed = await aio.change_pass("alice secret", "alice 3", alice.salt, alice.sealed,
                                        alice.public)
        return ct, copy_for_a, also, changed
    ct, copy_for_a, also, changed = run(cycle())
    assert kestrove.decrypt("alice secret", creds, ct) == "caf\u00e9".encode()
    assert kestrove.decrypt(PASSWORD, copy_for_a, CT) == PLAIN
    assert len(also) == len(copy_for_a.wrapped)
    moved = kestrove.Credentials(changed.salt, changed.sealed, creds.public, creds.wrapped,
                                 creds.master_public)
    assert kestrove.decrypt("alice 3", moved, ct) == "caf\u00e9".encode()


def test_an_unlocked_key_serves_many_tasks_and_closes_once():
    async def main():
        async with await aio.unlock(PASSWORD, REC) as key:
            assert isinstance(key, aio.Unlocked) and repr(key) == "<kestrove.aio.Unlocked open>"
            plains = await asyncio.gather(*(key.decrypt(ct) for _, ct, _ in CIPHERTEXTS * 3))
            assert list(plains) == [plain for _, _, plain in CIPHERTEXTS * 3]
            wrapped = await key.authorise(A[3])
            with pytest.raises(kestrove.BadCiphertext, match="^decryption error$"):
                await key.decrypt(b"\x01" * 384)
            with pytest.raises(kestrove.ArgumentTypeError):
                await key.authorise("not bytes")
        assert key.closed and repr(key) == "<kestrove.aio.Unlocked closed>"
        await key.aclose()  # idempotent
        for call in (key.decrypt(CT), key.authorise(A[3])):
            with pytest.raises(kestrove.InvalidArgument, match="^no unlocked key$"):
                await call
        key2 = await aio.unlock(*A)  # 0.2's form
        assert await key2.decrypt(CT) == PLAIN
        await key2.aclose()
        return wrapped
    wrapped = run(main())
    assert kestrove.decrypt(PASSWORD, kestrove.Credentials(*A[1:4], wrapped, A[5]), CT) == PLAIN


def test_the_async_handle_rotates_rewraps_and_expires():
    async def main():
        async with await aio.unlock(PASSWORD, REC, max_uses=3) as key:
            assert await key.status() == kestrove.HandleStatus(False, 3, None, None)
            rotated = await key.rotate(REC.public)  # a key generation, spending no use
            assert isinstance(rotated, aio.RotateResult)
            assert rotated.to_cli().keys() == {"umPri", "mPub"}
            assert rotated.wrapped.hex() not in repr(rotated)
            assert repr(rotated).endswith("handle=<kestrove.aio.Unlocked open>)")
            async with rotated.handle as fresh:
                assert isinstance(fresh, aio.Unlocked)
                moved = await key.rewrap(rotated.master_public, CT)
                assert await fresh.decrypt(moved) == PLAIN
                assert (await fresh.status()).uses_left == 2  # the limits, counted afresh
                after = kestrove.Credentials(REC.salt, REC.sealed, REC.public, rotated.wrapped,
                                             rotated.master_public)
                assert await aio.decrypt(PASSWORD, after, moved) == PLAIN
            assert fresh.closed
            assert await key.decrypt(CT) == PLAIN
            await key.authorise(A[3])
            assert (await key.status()).expired
            assert repr(key) == "<kestrove.aio.Unlocked expired>"
            for call in (key.decrypt(CT), key.authorise(A[3]),
                         key.rewrap(rotated.master_public, CT), key.rotate(REC.public)):
                with pytest.raises(kestrove.HandleExpired,
                                   match="^unlocked key expired: no uses left$"):
                    await call
        assert repr(key) == "<kestrove.aio.Unlocked closed>"
        with pytest.raises(kestrove.InvalidArgument, match="^no unlocked key$"):
            await key.status()
    run(main())


def test_a_cancelled_rotation_closes_the_key_it_made(monkeypatch):
    entered, release, made = threading.Event(), threading.Event(), []

    def held_rotate(self, public):
        entered.set()
        release.wait()
        # A handle as rotate makes one, without the key generation.
        made.append(kestrove.RotateResult(b"", b"", kestrove.unlock(PASSWORD, REC)))
        return made[-1]
    monkeypatch.setattr(kestrove.Unlocked, "rotate", held_rotate)

    async def main():
        async with await aio.unlock(PASSWORD, REC) as key:
            task = asyncio.ensure_future(key.rotate(REC.public))
            while not entered.is_set():
                await asyncio.sleep(0.001)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            release.set()
            while not (made and made[0].handle.closed):
                await asyncio.sleep(0.001)
    run(asyncio.wait_for(main(), 60))  # only a guard against a hang
    assert made[0].handle.closed


def test_rewrap_to_an_async_or_a_blocking_handle():
    async def main():
        async with await aio.unlock(PASSWORD, REC) as key, \
                await aio.unlock(PASSWORD, REC, max_uses=2) as target:
            moved = await key.rewrap_to(target, CT)
            assert moved != CT and await target.decrypt(moved) == PLAIN
            assert target._key.status().uses_left == 1  # the rewrap spent none of its uses
            with kestrove.unlock(PASSWORD, REC) as blocking:
                assert blocking.decrypt(await key.rewrap_to(blocking, CT)) == PLAIN
            with pytest.raises(kestrove.ArgumentTypeError):
                await key.rewrap_to(A[5], CT)
    run(main())


def test_closing_while_tasks_decrypt_lets_each_finish_or_refuse():
    async def main():
        key = await aio.unlock(PASSWORD, REC)
        calls = [asyncio.ensure_future(key.decrypt(CT)) for _ in range(12)]
        await asyncio.sleep(0)
        await key.aclose()
        return await asyncio.gather(*calls, return_exceptions=True)
    outcomes = run(main())
    assert len(outcomes) == 12
    for result in outcomes:
        assert result == PLAIN or (isinstance(result, kestrove.InvalidArgument)
                                   and str(result) == "no unlocked key"), result


def test_an_async_handle_is_made_by_unlock_only_and_never_copied():
    with pytest.raises(TypeError):
        aio.Unlocked(None, kestrove.unlock(PASSWORD, REC))

    async def main():
        async with await aio.unlock(PASSWORD, REC) as key:
            for attempt in (copy.copy, copy.deepcopy, pickle.dumps,
                            lambda k: pickle.dumps(k, protocol=0)):
                with pytest.raises(TypeError):
                    attempt(key)
            assert await key.decrypt(CT) == PLAIN  # still usable
    run(main())


def test_a_cancelled_unlock_closes_the_key_it_opened(monkeypatch):
    entered, release, opened = threading.Event(), threading.Event(), []
    real = kestrove._handle.unlock

    def held_unlock(*args, **kwargs):
        entered.set()
        release.wait()
        opened.append(real(*args, **kwargs))
        return opened[-1]
    monkeypatch.setattr(kestrove._handle, "unlock", held_unlock)

    async def main():
        task = asyncio.ensure_future(aio.unlock(PASSWORD, REC))
        while not entered.is_set():  # the thread is inside unlock
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        # The key is opened after the cancellation; nothing holds it but this test.
        while not (opened and opened[0].closed):
            await asyncio.sleep(0.001)
    run(asyncio.wait_for(main(), 60))  # only a guard against a hang
    assert opened[0].closed


FORKED = r"""
import asyncio, os, sys, time
import kestrove.aio as aio
HASH = sys.argv[1]
assert asyncio.run(aio.check_pass("U*U", HASH)) is False  # the pool has a thread now
# Time for that thread to report itself idle, which is when a pool carried over would count on
# it and never start one in the child. Only the fault's showing depends on it, not the pass.
time.sleep(0.5)
pid = os.fork()
if pid == 0:
    try:
        ok = asyncio.run(asyncio.wait_for(aio.check_pass("U*U", HASH), 60)) is False
    except BaseException as e:
        print("child:", repr(e), flush=True)
        ok = False
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
print("child exit", os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_has_a_pool_of_its_own():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", FORKED, CHEAP_HASH], env=env,
                          capture_output=True, text=True, check=False, timeout=120)
    assert done.stdout == "child exit 0\n", done.stdout + done.stderr


def test_aio_is_a_submodule_that_plain_import_leaves_alone():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PYTHONDONTWRITEBYTECODE="1")
    code = ("import sys, kestrove\n"
            "print('asyncio' in sys.modules, hasattr(kestrove, 'aio'))\n"
            "from kestrove import aio\n"
            "print(aio.__name__, sorted(aio.__all__) == sorted(set(aio.__all__)))\n")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, check=False)
    # Blocking code does not pay for importing asyncio.
    assert done.stdout == "False False\nkestrove.aio True\n", done.stderr


# --- The twins' signatures follow the blocking functions' --------------------------------------

def parameters(signature):
    return [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()]


@pytest.mark.parametrize("name", OPERATIONS)
def test_each_twin_takes_what_its_blocking_function_takes(name):
    blocking, twin = getattr(kestrove, name), getattr(aio, name)
    assert name in aio.__all__ and inspect.iscoroutinefunction(twin)
    assert parameters(inspect.signature(twin)) == parameters(inspect.signature(blocking))
    if hasattr(typing, "get_overloads"):  # Python 3.11
        assert ([parameters(inspect.signature(f)) for f in typing.get_overloads(twin)] ==
                [parameters(inspect.signature(f)) for f in typing.get_overloads(blocking)])
    returns = inspect.signature(blocking).return_annotation
    assert inspect.signature(twin).return_annotation is (
        aio.Unlocked if returns is kestrove.Unlocked else returns)


# Every operation of the blocking handle, read from the class, so that one added there without
# an awaitable twin fails here. close() has its twin in aclose().
HANDLE_METHODS = sorted(name for name, value in vars(kestrove.Unlocked).items()
                        if callable(value) and not name.startswith("_") and name != "close")


def test_the_handle_methods_are_found():
    assert {"decrypt", "authorise", "rewrap", "rotate", "status"} <= set(HANDLE_METHODS)


@pytest.mark.parametrize("method", HANDLE_METHODS)
def test_the_async_handle_takes_what_the_handle_takes(method):
    twin = getattr(aio.Unlocked, method)
    assert inspect.iscoroutinefunction(twin)
    mine, blocking = (parameters(inspect.signature(twin)),
                      parameters(inspect.signature(getattr(kestrove.Unlocked, method))))
    if method == "rewrap_to":
        # The async twin's target may be an async handle too: the same parameters otherwise.
        assert mine[1][3] == "Union[Unlocked, _handle.Unlocked]" and blocking[1][3] == "Unlocked"
        mine, blocking = mine[:1] + mine[2:], blocking[:1] + blocking[2:]
    assert mine == blocking


def test_the_readme_names_every_export_and_handle_method():
    # The interface in short is complete: a name added to the package without a line there
    # fails here.
    readme = (ROOT / "python" / "README.md").read_text(encoding="utf-8")
    names = set(kestrove.__all__) | set(aio.__all__) | set(HANDLE_METHODS) | {"aclose"}
    names -= {"Raw", "Text"}
    missing = sorted(name for name in names if "`%s" % name not in readme
                     and ".%s(" % name not in readme and " %s(" % name not in readme)
    assert not missing, missing
