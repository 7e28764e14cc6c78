# SPDX-License-Identifier: Apache-2.0
"""key_id, envelope_key_id, the envelope functions and methods, and their aio twins, over the
built C library (run as test_kestrove.py says), against the vectors of
tests/fixtures/make_envelope_vectors.py."""

import asyncio

import pytest

import kestrove
import kestrove.aio as aio
from test_kestrove import A, CIPHERTEXTS, MASTER_PUBLIC, b64, read_fixture

CREDENTIALS = kestrove.Credentials(*A[1:])
PASSWORD = A[0]
ENVELOPES = read_fixture("envelope_kat.txt")[1:]


@pytest.fixture(scope="module")
def keys():
    """User A's unlocked master key and one rotation away from it (a key generation)."""
    with kestrove.unlock(PASSWORD, CREDENTIALS) as old:
        rotated = old.rotate(CREDENTIALS.public)
        with rotated.handle as new:
            yield old, new, rotated.master_public


@pytest.mark.parametrize("record", read_fixture("key_id_kat.txt"), ids=lambda r: r["name"])
def test_key_id_known_answers(record):
    if "id" in record:
        assert kestrove.key_id(b64(record["key"])) == record["id"]
    else:
        with pytest.raises(kestrove.InvalidInput):
            kestrove.key_id(b64(record["key"]))


def test_key_id_refuses_text():
    with pytest.raises(kestrove.ArgumentTypeError):
        kestrove.key_id(b64(read_fixture("key_id_kat.txt")[0]["key"]).decode("latin-1"))


@pytest.mark.parametrize("record", ENVELOPES, ids=lambda r: r["name"])
def test_envelope_known_answers(keys, record):
    old, _, _ = keys
    envelope, context = b64(record["envelope"]), bytes.fromhex(record["context"])
    if "plaintext" in record:
        assert old.envelope_decrypt(envelope, context=context) == bytes.fromhex(
            record["plaintext"])
    else:
        error = {"bad_ciphertext": kestrove.BadCiphertext,
                 "invalid_input": kestrove.InvalidInput}[record["error"]]
        with pytest.raises(error):
            old.envelope_decrypt(envelope, context=context)


def test_one_shot_open_and_its_errors():
    sealed = kestrove.envelope_encrypt(MASTER_PUBLIC, "a record of some length " * 50,
                                       context="items/7")
    assert len(sealed) == 24 * 50 + 502
    assert kestrove.envelope_decrypt(PASSWORD, CREDENTIALS, sealed,
                                     context=b"items/7") == b"a record of some length " * 50
    with pytest.raises(kestrove.BadCiphertext) as e:
        kestrove.envelope_decrypt(PASSWORD, CREDENTIALS, sealed)
    assert str(e.value) == "decryption error"
    with pytest.raises(kestrove.WrongPassword):
        kestrove.envelope_decrypt(b"not the password", CREDENTIALS, sealed, context="items/7")
    with pytest.raises(kestrove.ArgumentTypeError):
        kestrove.envelope_decrypt(PASSWORD, A[1:], sealed)


def test_mix_ups_name_each_other():
    plain = CIPHERTEXTS[0][1]
    sealed = kestrove.envelope_encrypt(MASTER_PUBLIC, b"x")
    with pytest.raises(kestrove.InvalidInput, match="a plain ciphertext, not an envelope"):
        kestrove.envelope_decrypt(PASSWORD, CREDENTIALS, plain)
    with pytest.raises(kestrove.InvalidInput, match="a plain ciphertext, not an envelope"):
        kestrove.envelope_key_id(plain)
    with pytest.raises(kestrove.InvalidInput, match="an envelope, not a plain ciphertext"):
        kestrove.decrypt(PASSWORD, CREDENTIALS, sealed)


def test_rewrap_and_rekey_across_a_rotation(keys):
    old, new, new_master = keys
    sealed = kestrove.envelope_encrypt(MASTER_PUBLIC, bytes(range(256)) * 40, context="c")
    assert kestrove.envelope_key_id(sealed) == kestrove.key_id(MASTER_PUBLIC)
    moved = old.envelope_rewrap(new_master, sealed)
    assert kestrove.envelope_key_id(moved) == kestrove.key_id(new_master)
    assert moved[-10000:] == sealed[-10000:]  # the body is not touched
    assert new.envelope_decrypt(moved, context="c") == bytes(range(256)) * 40
    with pytest.raises(kestrove.BadCiphertext):
        old.envelope_decrypt(moved, context="c")
    fresh = old.envelope_rekey(new_master, sealed, context="c")
    assert fresh[-10000:] != sealed[-10000:]
    assert new.envelope_decrypt(fresh, context="c") == bytes(range(256)) * 40
    with pytest.raises(kestrove.InvalidInput, match="mPub is 448 bytes"):
        old.envelope_rewrap(CREDENTIALS.public, sealed)


def test_context_and_size_limits():
    with pytest.raises(kestrove.InvalidInput, match="envelope context too large: 65536 bytes"):
        kestrove.envelope_encrypt(MASTER_PUBLIC, b"x", context=b"c" * 65536)
    with pytest.raises(kestrove.InvalidInput, match="mPub is 448 bytes, the size of a uPub"):
        kestrove.envelope_encrypt(CREDENTIALS.public, b"x")


def test_aio_twins(keys):
    async def main():
        sealed = await aio.envelope_encrypt(MASTER_PUBLIC, "data", context="ctx")
        plain = await aio.envelope_decrypt(PASSWORD, CREDENTIALS, sealed, context="ctx")
        async with await aio.unlock(PASSWORD, CREDENTIALS) as key:
            again = await key.envelope_decrypt(sealed, context="ctx")
            moved = await key.envelope_rewrap(MASTER_PUBLIC, sealed)
            fresh = await key.envelope_rekey(MASTER_PUBLIC, moved, context="ctx")
            last = await key.envelope_decrypt(fresh, context="ctx")
        return plain, again, last

    assert asyncio.run(main()) == (b"data", b"data", b"data")
