# SPDX-License-Identifier: Apache-2.0
"""Stored values checked by shape before any cryptography, a host whose libcrypto has hooks of its
own, and what the package runs on."""

import os
import subprocess
import sys
import tempfile

import pytest

import kestrove
from test_kestrove import A, CIPHERTEXTS, MASTER_PUBLIC

PASSWORD, SALT, SEALED, PUBLIC, WRAPPED, MASTER = A
GOOD = kestrove.Credentials(salt=SALT, sealed=SEALED, public=PUBLIC, wrapped=WRAPPED,
                            master_public=MASTER)


def replaced(**values):
    fields = dict(salt=SALT, sealed=SEALED, public=PUBLIC, wrapped=WRAPPED, master_public=MASTER)
    fields.update(values)
    return kestrove.Credentials(**fields)


# A damaged or swapped stored value is named, never blamed on the password.
MISTAKES = [
    ("empty salt", replaced(salt=b""), "uSalt is 0 bytes; a uSalt is 16 bytes"),
    ("short salt", replaced(salt=SALT[:8]), "uSalt is 8 bytes; a uSalt is 16 bytes"),
    ("salt and sealed key swapped", replaced(salt=SEALED, sealed=SALT),
     "uSalt is %d bytes; a uSalt is 16 bytes" % len(SEALED)),
    ("empty public key", replaced(public=b""), "uPub is 0 bytes; a uPub is 448 bytes"),
    ("public keys swapped", replaced(public=MASTER, master_public=PUBLIC),
     "uPub is 384 bytes, the size of an mPub"),
    ("empty master public key", replaced(master_public=b""),
     "mPub is 0 bytes; an mPub is 384 bytes"),
]


@pytest.mark.parametrize("record,message", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_record_forms_name_the_value(record, message):
    calls = [lambda: kestrove.decrypt(PASSWORD, record, CIPHERTEXTS[0][1]),
             lambda: kestrove.authorise(PASSWORD, record, PUBLIC),
             lambda: kestrove.unlock(PASSWORD, record)]
    for call in calls:
        with pytest.raises(kestrove.InvalidInput) as raised:
            call()
        assert str(raised.value) == message


def test_encrypting_under_a_user_key_is_refused():
    with pytest.raises(kestrove.InvalidInput, match="^mPub is 448 bytes, the size of a uPub$"):
        kestrove.encrypt(PUBLIC, b"a data key")
    assert len(kestrove.encrypt(MASTER_PUBLIC, b"a data key")) == 384


def test_nPub_of_the_wrong_kind():
    with pytest.raises(kestrove.InvalidInput, match="^nPub is 384 bytes, the size of an mPub$"):
        kestrove.authorise(PASSWORD, GOOD, MASTER)


def test_the_0_2_forms_take_values_of_any_size():
    # As the command line does: the empty salt opens nothing, and says so as it always did.
    with pytest.raises(kestrove.WrongPassword):
        kestrove.decrypt(PASSWORD, b"", SEALED, PUBLIC, WRAPPED, MASTER, CIPHERTEXTS[0][1])
    name, ciphertext, plaintext = CIPHERTEXTS[0]
    assert kestrove.decrypt(*A, ciphertext) == plaintext
    assert kestrove.unlock(*A).decrypt(ciphertext) == plaintext


@pytest.mark.parametrize("name,value", [("mPub", MASTER), ("uPub", PUBLIC), ("nPub", PUBLIC),
                                        ("umPri", WRAPPED), ("uSalt", SALT), ("uPri", SEALED)])
def test_check_value_accepts_each_kind(name, value):
    kestrove.check_value(name, value)


def test_check_value_names_the_wrong_kind():
    with pytest.raises(kestrove.InvalidInput, match="^uSalt is 448 bytes, the size of a uPub$"):
        kestrove.check_value("uSalt", PUBLIC)
    with pytest.raises(kestrove.InvalidInput, match="2a form"):
        kestrove.check_value("pHash", "$2b$10$" + "a" * 53)
    kestrove.check_value("pHash", kestrove.new_user("pw").hash)
    with pytest.raises(kestrove.ArgumentValueError):
        kestrove.check_value("mpub", MASTER)


def test_runtime_names_the_libcrypto_built_into_the_library():
    found = kestrove.runtime()
    assert found.version == kestrove.__version__
    assert found.libcrypto.startswith("built into ") and "libkestrove.so" in found.libcrypto
    assert found.libcrypto_version.startswith("OpenSSL 3.")


@pytest.mark.skipif(not os.environ.get("KESTROVE_RECORDER"), reason="KESTROVE_RECORDER not set")
def test_an_engine_that_python_loads_sees_nothing():
    # Python's ssl and hashlib load the OpenSSL configuration, which makes a recording engine
    # (RSA, random numbers, SHA-3, AES) the default for everything in Python's libcrypto: it is
    # live there (hashlib's SHA3-256 comes out as the engine's zeros), and kestrove, on its own
    # copy, runs every operation while the engine records none of it.
    with tempfile.TemporaryDirectory() as work:
        conf, log = os.path.join(work, "openssl.cnf"), os.path.join(work, "engine.log")
        with open(conf, "w") as f:
            f.write("openssl_conf = host\n[host]\nengines = engines\n[engines]\n"
                    "recorder = recorder\n[recorder]\ndynamic_path = %s\n"
                    "default_algorithms = ALL\ninit = 1\n" % os.environ["KESTROVE_RECORDER"])
        program = (
            "import ssl, hashlib, os, kestrove\n"
            "from test_kestrove import A, CIPHERTEXTS\n"
            "size = lambda: os.path.getsize(%r) if os.path.exists(%r) else 0\n"
            "live = size()\n"
            "hashlib.sha3_256(b'abc').digest()\n"
            "ssl.create_default_context()\n"
            "assert size() > live, 'the engine is not in force in Python\\'s libcrypto'\n"
            "before = size()\n"
            "creds = kestrove.Credentials(*A[1:])\n"
            "assert kestrove.decrypt(A[0], creds, CIPHERTEXTS[0][1]) == CIPHERTEXTS[0][2]\n"
            "one, two = kestrove.encrypt(A[5], b'x'), kestrove.encrypt(A[5], b'x')\n"
            "assert one != two\n"
            "user = kestrove.new_user('pw')\n"
            "master = kestrove.setup(user.public)\n"
            "with kestrove.unlock(*A) as key:\n"
            "    assert key.decrypt(CIPHERTEXTS[0][1]) == CIPHERTEXTS[0][2]\n"
            "    key.authorise(user.public)\n"
            "assert size() == before, 'the engine recorded kestrove calls'\n"
            "print('ok')\n" % (log, log))
        env = dict(os.environ, OPENSSL_CONF=conf, KESTROVE_RECORDER_LOG=log,
                   PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
        run = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True,
                             check=False)
        assert run.returncode == 0 and run.stdout == b"ok\n", run.stderr.decode()
