# SPDX-License-Identifier: Apache-2.0
"""Unlocked.rewrap, Unlocked.rotate, the limits unlock() gives a handle, Unlocked.status() and
HandleExpired, over the built C library (run as test_kestrove.py says)."""

import os
import threading
import time

import pytest

import kestrove
from test_kestrove import A, CIPHERTEXTS, MASTER_PUBLIC

CREDENTIALS = kestrove.Credentials(*A[1:])
PASSWORD = A[0]
NAME, CIPHERTEXT, PLAINTEXT = CIPHERTEXTS[0]


@pytest.fixture(scope="module")
def rotated():
    """One rotation (a key generation) of user A's master key, shared by the tests."""
    with kestrove.unlock(PASSWORD, CREDENTIALS, max_uses=50, idle_seconds=3600) as old:
        result = old.rotate(CREDENTIALS.public)
        moved = [old.rewrap(result.master_public, ct) for _, ct, _ in CIPHERTEXTS]
        yield old, result, moved
        result.handle.close()


def test_rotate_gives_a_master_the_callers_credentials_open(rotated):
    old, result, moved = rotated
    assert isinstance(result, kestrove.RotateResult)
    assert len(result.master_public) == 384 and result.master_public != MASTER_PUBLIC
    assert result.to_cli().keys() == {"umPri", "mPub"}
    assert kestrove.from_base64url(result.to_cli()["umPri"]) == result.wrapped
    assert "bytes" in repr(result) and result.wrapped.hex() not in repr(result)
    after = kestrove.Credentials(CREDENTIALS.salt, CREDENTIALS.sealed, CREDENTIALS.public,
                                 result.wrapped, result.master_public)
    for (name, ct, plain), new_ct in zip(CIPHERTEXTS, moved):
        assert len(new_ct) == 384, name
        assert result.handle.decrypt(new_ct) == plain, name
        assert kestrove.decrypt(PASSWORD, after, new_ct) == plain, name
        assert old.decrypt(ct) == plain, name  # the old ciphertexts are untouched
        with pytest.raises(kestrove.BadCiphertext):
            old.decrypt(new_ct)


def test_rotated_handle_inherits_the_limits_counted_afresh(rotated):
    old, result, moved = rotated
    fresh = kestrove.unlock(PASSWORD, CREDENTIALS, max_uses=50, idle_seconds=3600)
    status = result.handle.status()
    assert isinstance(status, kestrove.HandleStatus)
    assert status.expired is False and status.age_seconds_left is None
    assert status.idle_seconds_left is not None and 3590 < status.idle_seconds_left <= 3600
    # The old handle spent one use per rewrap (and per decrypt of the test above, if it ran),
    # none on the rotation itself.
    assert old.status().uses_left <= 50 - len(CIPHERTEXTS)
    assert fresh.status().uses_left == 50
    fresh.close()


@pytest.mark.parametrize("master_public, ciphertext, error, message, uses", [
    (MASTER_PUBLIC, CIPHERTEXT[:-1] + bytes([CIPHERTEXT[-1] ^ 1]), kestrove.BadCiphertext,
     "decryption error", 4),
    (MASTER_PUBLIC, b"", kestrove.BadCiphertext, "decryption error", 4),
    # Any target but an mPub is refused before anything is decrypted, spending no use.
    (b"\x80" * 449, CIPHERTEXT, kestrove.InvalidInput,
     "mPub is 449 bytes; an mPub is 384 bytes", 5),
    (CREDENTIALS.public, CIPHERTEXT, kestrove.InvalidInput,
     "mPub is 448 bytes, the size of a uPub", 5),
    (b"\x05", CIPHERTEXT, kestrove.InvalidInput, "mPub is 1 bytes; an mPub is 384 bytes", 5),
    (MASTER_PUBLIC[:-1] + b"\x00", b"", kestrove.InvalidInput,
     "mPub is not a 3072-bit odd modulus", 5),
])
def test_rewrap_refuses_a_bad_target_before_any_use(master_public, ciphertext, error, message,
                                                    uses):
    with kestrove.unlock(PASSWORD, CREDENTIALS, max_uses=5) as key:
        with pytest.raises(error) as raised:
            key.rewrap(master_public, ciphertext)
        assert str(raised.value) == message
        assert key.status().uses_left == uses


def test_rewrap_to_a_handle_that_vouches_for_its_key(rotated):
    old, result, _ = rotated
    before = result.handle.status().uses_left
    moved = old.rewrap_to(result.handle, CIPHERTEXT)
    assert result.handle.status().uses_left == before  # the target spends nothing
    assert result.handle.decrypt(moved) == PLAINTEXT
    with pytest.raises(kestrove.BadCiphertext):
        old.decrypt(moved)
    with pytest.raises(kestrove.ArgumentTypeError):
        old.rewrap_to(result.master_public, CIPHERTEXT)
    gone = kestrove.unlock(PASSWORD, CREDENTIALS)
    gone.close()
    with pytest.raises(kestrove.InvalidArgument):
        old.rewrap_to(gone, CIPHERTEXT)
    spent = kestrove.unlock(PASSWORD, CREDENTIALS, max_uses=1)
    spent.decrypt(CIPHERTEXT)
    with pytest.raises(kestrove.HandleExpired) as raised:
        old.rewrap_to(spent, CIPHERTEXT)
    assert str(raised.value) == "target: unlocked key expired: no uses left"
    spent.close()


@pytest.mark.parametrize("public, master_public", [
    (b"\x05", MASTER_PUBLIC), (bytes([1, 1]), MASTER_PUBLIC), (CREDENTIALS.public, b"\x05")])
def test_a_tiny_forged_key_gets_one_answer_whatever_the_seal_holds(public, master_public):
    """A store writer's forged uPub or mPub beside a seal he changes bit by bit: the 0.2 forms
    answer the same for every change, so that no answer tells a bit of the exponent."""
    seals = [CREDENTIALS.sealed]
    for bit in range(128):
        sealed = bytearray(CREDENTIALS.sealed)
        sealed[-16 + bit // 8] ^= 1 << (bit % 8)
        seals.append(bytes(sealed))
    seals += [CREDENTIALS.sealed[:-cut] for cut in (1, 8, 16)]
    answers = set()
    for sealed in seals:
        args = (PASSWORD, CREDENTIALS.salt, sealed, public, CREDENTIALS.wrapped, master_public)
        for call in (lambda: kestrove.decrypt(*args, CIPHERTEXT),
                     lambda: kestrove.unlock(*args)):
            try:
                call()
                answers.add("ok")
            except kestrove.Error as e:
                answers.add("%s: %s" % (e.reason, e))
    assert answers == {"invalid_input: decryption error"}


def test_closed_and_wrong_arguments():
    key = kestrove.unlock(PASSWORD, CREDENTIALS)
    with pytest.raises(kestrove.ArgumentTypeError):
        key.rewrap("text", CIPHERTEXT)
    with pytest.raises(kestrove.ArgumentTypeError):
        key.rotate(None)
    key.close()
    for call in (lambda: key.rewrap(MASTER_PUBLIC, CIPHERTEXT), lambda: key.rotate(A[3]),
                 key.status):
        with pytest.raises(kestrove.InvalidArgument, match="no unlocked key"):
            call()


@pytest.mark.parametrize("kwargs, error", [
    ({"max_uses": -1}, kestrove.ArgumentValueError),
    ({"idle_seconds": 2**32}, kestrove.ArgumentValueError),
    ({"max_age_seconds": "60"}, kestrove.ArgumentTypeError),
    ({"max_uses": True}, kestrove.ArgumentTypeError),
    ({"max_uses": 1.5}, kestrove.ArgumentTypeError),
])
def test_limits_out_of_range_or_type_are_refused(kwargs, error):
    with pytest.raises(error):
        kestrove.unlock(PASSWORD, CREDENTIALS, **kwargs)


def test_no_limits_report_none():
    with kestrove.unlock(PASSWORD, *A[1:], max_uses=None, idle_seconds=0) as key:
        assert key.status() == kestrove.HandleStatus(False, None, None, None)
        key.decrypt(CIPHERTEXT)
        assert key.status().uses_left is None


def test_uses_run_out_and_the_key_is_wiped():
    key = kestrove.unlock(PASSWORD, CREDENTIALS, max_uses=3)
    assert key.status().uses_left == 3 and repr(key) == "<kestrove.Unlocked open>"
    assert key.decrypt(CIPHERTEXT) == PLAINTEXT
    key.authorise(A[3])
    key.rewrap(MASTER_PUBLIC, CIPHERTEXT)
    assert key.status() == kestrove.HandleStatus(True, 0, None, None)
    for call in (lambda: key.decrypt(CIPHERTEXT), lambda: key.authorise(A[3]),
                 lambda: key.rewrap(MASTER_PUBLIC, CIPHERTEXT), lambda: key.rotate(A[3])):
        with pytest.raises(kestrove.HandleExpired) as raised:
            call()
        assert raised.value.reason == "handle_expired" and raised.value.status == 1
        assert str(raised.value) == "unlocked key expired: no uses left"
    assert repr(key) == "<kestrove.Unlocked expired>"  # until it is closed
    key.close()
    assert repr(key) == "<kestrove.Unlocked closed>"


def test_threads_share_the_uses():
    key = kestrove.unlock(PASSWORD, CREDENTIALS, max_uses=10)
    outcomes = []

    def work():
        for _ in range(5):
            try:
                outcomes.append(key.decrypt(CIPHERTEXT) == PLAINTEXT)
            except kestrove.HandleExpired:
                outcomes.append("expired")

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes.count(True) == 10 and outcomes.count("expired") == 10
    key.close()


def test_an_idle_key_is_wiped_without_a_call():
    key = kestrove.unlock(PASSWORD, CREDENTIALS, idle_seconds=2)
    assert key.status().idle_seconds_left in (1, 2)
    time.sleep(3)
    assert key.status().expired is True
    with pytest.raises(kestrove.HandleExpired, match="idle too long"):
        key.decrypt(CIPHERTEXT)
    key.close()


def test_a_forked_child_gets_its_own_expiry_thread():
    # The parent's thread (started by this handle) does not exist in the child: the child's
    # first limited handle must start another, which wipes the key with no call made.
    parent = kestrove.unlock(PASSWORD, CREDENTIALS, idle_seconds=3600)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            key = kestrove.unlock(PASSWORD, CREDENTIALS, idle_seconds=1)
            time.sleep(2.5)
            code = 0 if key.status().expired else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert parent.status().expired is False
    parent.close()
