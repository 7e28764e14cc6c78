# SPDX-License-Identifier: Apache-2.0
"""The Python package over the built C library. Run with Debian's python3 and pytest:

    KESTROVE_LIBRARY=build/lib/libkestrove.so.0 PYTHONPATH=python /usr/bin/python3 -m pytest python/tests

(CTest does this; KESTROVE_BINARY, when set, lets the error texts be compared with the command's.)
"""

import base64
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

import kestrove

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"


def read_fixture(name):
    """Records of a tests/fixtures file: dicts of name=value lines, a blank line between."""
    records, current = [], {}
    for line in (FIXTURES / name).read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if current:
                records.append(current)
            current = {}
            continue
        key, _, value = line.partition("=")
        current[key] = value
    if current:
        records.append(current)
    return records


def b64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64_text(raw):
    return base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")


DECRYPT_KAT = read_fixture("decrypt_kat.txt")
CREDS = DECRYPT_KAT[0]
# User A's stored values, made by an independent implementation (PyCryptodome).
A = (bytes.fromhex(CREDS["password"]), b64(CREDS["uSalt"]), b64(CREDS["uPri"]),
     b64(CREDS["uPub"]), b64(CREDS["umPri"]), b64(CREDS["mPub"]))
CIPHERTEXTS = [(r["name"], b64(r["ciphertext"]), bytes.fromhex(r["plaintext"]))
               for r in DECRYPT_KAT[1:]]
MASTER_PUBLIC = A[5]


@pytest.fixture(scope="module")
def cycle():
    """One whole cycle's values, made once for the tests that need fresh credentials."""
    alice = kestrove.new_user("alice secret")
    master = kestrove.setup(alice.public)
    bob = kestrove.new_user(b"bob secret")
    return alice, master, bob


def test_whole_cycle(cycle):
    alice, master, bob = cycle
    assert isinstance(alice, kestrove.NewUserResult)
    assert (len(alice.public), len(alice.salt), len(master.master_public)) == (448, 16, 384)
    assert isinstance(alice.hash, str) and alice.hash.startswith("$2") and len(alice.hash) == 60
    assert kestrove.check_pass("alice secret", alice.hash) is True
    assert kestrove.check_pass(b"alice secreT", alice.hash) is False

    data = "the launch code is 0000 \u00e9"  # str data is taken as UTF-8
    ct = kestrove.encrypt(master.master_public, data)
    assert len(ct) == 384 and ct != kestrove.encrypt(master.master_public, data)
    a = ("alice secret", alice.salt, alice.sealed, alice.public, master.wrapped,
         master.master_public)
    assert kestrove.decrypt(*a, ct) == data.encode("utf-8")

    b_wrapped = kestrove.authorise(*a, bob.public)
    b = (b"bob secret", bob.salt, bob.sealed, bob.public, b_wrapped, master.master_public)
    assert kestrove.decrypt(*b, ct) == data.encode("utf-8")

    changed = kestrove.change_pass("alice secret", "alice new", alice.salt, alice.sealed,
                                   alice.public)
    assert isinstance(changed, kestrove.ChangePassResult)
    assert changed.salt != alice.salt and len(changed.salt) == 16
    assert kestrove.check_pass("alice new", changed.hash)
    a_new = ("alice new", changed.salt, changed.sealed, alice.public, master.wrapped,
             master.master_public)
    assert kestrove.decrypt(*a_new, ct) == data.encode("utf-8")


def test_unlock_once_gives_what_decrypt_and_authorise_give(cycle):
    alice, master, bob = cycle
    a = ("alice secret", alice.salt, alice.sealed, alice.public, master.wrapped,
         master.master_public)
    messages = [b"", b"\x00\x01bin\x00\n", b"x" * 326, "caf\u00e9"]
    cts = [kestrove.encrypt(master.master_public, m) for m in messages]
    with kestrove.unlock(*a) as key:
        assert isinstance(key, kestrove.Unlocked)
        for ct in cts:
            assert key.decrypt(ct) == kestrove.decrypt(*a, ct)
        # A copy authorised through the handle works like one from authorise.
        b_wrapped = key.authorise(bob.public)
        b = ("bob secret", bob.salt, bob.sealed, bob.public, b_wrapped, master.master_public)
        assert kestrove.decrypt(*b, cts[1]) == messages[1]


@pytest.mark.parametrize("name,ciphertext,plaintext", CIPHERTEXTS,
                         ids=[c[0] for c in CIPHERTEXTS])
def test_independent_values_decrypt(name, ciphertext, plaintext):
    assert kestrove.decrypt(*A, ciphertext) == plaintext
    with kestrove.unlock(*A) as key:
        assert key.decrypt(ciphertext) == plaintext


@pytest.mark.parametrize("record", read_fixture("bcrypt_kat.txt"),
                         ids=lambda r: r["name"])
def test_independent_hashes_check(record):
    password = bytes.fromhex(record["password"])
    assert kestrove.check_pass(password, record["hash"]) is (record["expect"] == "true")


# (call, message): the command line prints "Error: " and the same message.
BIG = b"\x5a" * 449
ERRORS = [
    # encrypt and setup check their key's shape before anything else.
    ("encrypt_key_too_large", lambda: kestrove.encrypt(BIG, "x"),
     "mPub is 449 bytes; an mPub is 384 bytes"),
    ("setup_key_too_large", lambda: kestrove.setup(BIG), "uPub is 449 bytes; a uPub is 448 bytes"),
    ("encrypt_data_too_long", lambda: kestrove.encrypt(MASTER_PUBLIC, b"d" * 327),
     "message too long for RSA key size"),
    ("decrypt_wrong_password", lambda: kestrove.decrypt("wrong", *A[1:], CIPHERTEXTS[0][1]),
     "decryption error"),
    ("decrypt_not_a_ciphertext", lambda: kestrove.decrypt(*A, b"\x01" * 384), "decryption error"),
    ("decrypt_sealed_too_short", lambda: kestrove.decrypt(A[0], A[1], b"abc", *A[3:], b""),
     "Sealed private key too short"),
    ("authorise_new_key_too_short", lambda: kestrove.authorise(*A, b"\xff" * 128),
     "message too long for RSA key size"),
    ("change_pass_wrong_password", lambda: kestrove.change_pass("wrong", "new", *A[1:4]),
     "incorrect password"),
    ("check_pass_hash_too_short", lambda: kestrove.check_pass("pw", "$2a$04$short"),
     "bcrypt: hash too short"),
    ("check_pass_bad_cost", lambda: kestrove.check_pass("pw", "$2a$4x$" + "a" * 53),
     "bcrypt: invalid cost 4x"),
    ("unlock_wrong_password", lambda: kestrove.unlock("wrong", *A[1:]), "decryption error"),
    ("unlocked_not_a_ciphertext", lambda: kestrove.unlock(*A).decrypt(b"\x01" * 384),
     "decryption error"),
    ("unlocked_new_key_too_large", lambda: kestrove.unlock(*A).authorise(BIG),
     "Public key too large: 449"),
]


@pytest.mark.parametrize("call,message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors_carry_the_command_lines_text(call, message):
    with pytest.raises(kestrove.Error) as raised:
        call()
    assert str(raised.value) == message
    assert raised.value.status == 1


# The same failures through the command (base64url in, "Error: <message>" out, status 0).
CLI_ERRORS = [
    (["-mode", "encrypt", "-mPub", CREDS["mPub"], "-data", "d" * 327],
     lambda: kestrove.encrypt(MASTER_PUBLIC, b"d" * 327)),
    (["-mode", "decrypt", "-uPass", "wrong", "-uSalt", CREDS["uSalt"], "-uPri", CREDS["uPri"],
      "-uPub", CREDS["uPub"], "-umPri", CREDS["umPri"], "-mPub", CREDS["mPub"],
      "-data", DECRYPT_KAT[1]["ciphertext"]],
     lambda: kestrove.decrypt("wrong", *A[1:], CIPHERTEXTS[0][1])),
    (["-mode", "checkPass", "-uPass", "pw", "-pHash", "$2a$4x$" + "a" * 53],
     lambda: kestrove.check_pass("pw", "$2a$4x$" + "a" * 53)),
]


@pytest.mark.skipif(not os.environ.get("KESTROVE_BINARY"), reason="KESTROVE_BINARY not set")
@pytest.mark.parametrize("args,call", CLI_ERRORS, ids=["encrypt", "decrypt", "checkPass"])
def test_error_texts_equal_the_commands(args, call):
    run = subprocess.run([os.environ["KESTROVE_BINARY"], *args], capture_output=True, check=False)
    assert run.returncode == 0 and run.stdout.startswith(b"Error: ")
    with pytest.raises(kestrove.Error) as raised:
        call()
    assert run.stdout == b"Error: " + str(raised.value).encode("utf-8") + b"\n"


def test_argument_types():
    with pytest.raises(TypeError):
        kestrove.setup("not bytes")  # keys are raw bytes, never text
    with pytest.raises(TypeError):
        kestrove.check_pass("pw", b"$2a$04$...")  # hashes are text
    with pytest.raises(TypeError):
        kestrove.encrypt(MASTER_PUBLIC, 42)
    # Any bytes-like value will do for bytes, and is left as it was.
    password = bytearray(A[0])
    name, ciphertext, plaintext = CIPHERTEXTS[0]
    assert kestrove.decrypt(password, memoryview(A[1]), *A[2:], bytearray(ciphertext)) == plaintext
    assert password == bytearray(A[0])


def test_closed_handle_refuses_and_close_is_idempotent():
    key = kestrove.unlock(*A)
    key.close()
    key.close()
    for call in (lambda: key.decrypt(CIPHERTEXTS[0][1]), lambda: key.authorise(A[3])):
        with pytest.raises(kestrove.Error, match="^no unlocked key$"):
            call()
    with kestrove.unlock(*A) as key:
        pass
    with pytest.raises(kestrove.Error):
        key.decrypt(CIPHERTEXTS[0][1])


def test_one_handle_from_several_threads():
    results, errors = [], []
    with kestrove.unlock(*A) as key:
        def work():
            try:
                results.extend(key.decrypt(ct) == plain for _, ct, plain in CIPHERTEXTS)
            except Exception as e:  # reported below, not lost in the thread
                errors.append(e)
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors and results == [True] * (4 * len(CIPHERTEXTS))


def test_versions_agree():
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    project = re.search(r"project\(kestrove VERSION ([0-9.]+)", cmake).group(1)
    pyproject = (ROOT / "python" / "pyproject.toml").read_text(encoding="utf-8")
    package = re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)
    assert project == package == kestrove.__version__ == kestrove.library_version()


# A host process that loaded a hostile OpenSSL configuration before its first kestrove call:
# importing hashlib makes libcrypto load OPENSSL_CONF into its default context. kestrove runs in
# a context of its own and gives the same results as in a clean process.
HOSTILE_CONFIGS = {
    "fips_and_no_generator":
        "openssl_conf = host\n[host]\nalg_section = algs\nrandom = rand\n"
        "[algs]\ndefault_properties = fips=yes\n[rand]\nrandom = NO-SUCH-DRBG\n",
    "null_provider_only":
        "openssl_conf = host\n[host]\nproviders = provs\n[provs]\nnull = null_sect\n"
        "[null_sect]\nactivate = 1\n",
}

HOST_SCRIPT = r"""
import ctypes, hashlib, sys
import kestrove
crypto = ctypes.CDLL("libcrypto.so.3")
crypto.EVP_MD_fetch.restype = ctypes.c_void_p
crypto.EVP_MD_fetch.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
crypto.EVP_MD_free.argtypes = [ctypes.c_void_p]
def broken():
    md = crypto.EVP_MD_fetch(None, b"SHA3-256", None)
    crypto.EVP_MD_free(md)
    return not md
assert broken(), "the configuration did not break libcrypto's default context"
user = kestrove.new_user("pw")
assert kestrove.check_pass("pw", user.hash) and not kestrove.check_pass("pW", user.hash)
master = kestrove.setup(user.public)
ct = kestrove.encrypt(master.master_public, b"host data")
args = ("pw", user.salt, user.sealed, user.public, master.wrapped, master.master_public)
assert kestrove.decrypt(*args, ct) == b"host data"
with kestrove.unlock(*args) as key:
    assert key.decrypt(ct) == b"host data"
try:
    kestrove.decrypt("pW", *args[1:], ct)
    raise AssertionError("a wrong password decrypted")
except kestrove.Error as e:
    assert str(e) == "decryption error", str(e)
assert broken(), "kestrove undid the host's configuration"
print("ok")
"""


@pytest.mark.parametrize("config", HOSTILE_CONFIGS.values(), ids=HOSTILE_CONFIGS.keys())
def test_a_hosts_openssl_configuration_changes_nothing(config, tmp_path):
    path = tmp_path / "openssl.cnf"
    path.write_text(config, encoding="ascii")
    env = dict(os.environ, OPENSSL_CONF=str(path))
    run = subprocess.run([sys.executable, "-c", HOST_SCRIPT], env=env, capture_output=True,
                         check=False, timeout=120)
    assert run.returncode == 0 and run.stdout == b"ok\n", run.stderr.decode(errors="replace")
