# SPDX-License-Identifier: Apache-2.0
"""Records, reasons, the command line's encoding, the cost cap and safe handles of the Python
package, over the built C library (run as test_kestrove.py says)."""

import base64
import copy
import ctypes
import ctypes.util
import inspect
import json
import os
import pickle
import pydoc
import random
import re
import string
import subprocess
import sys
import threading
import traceback
import typing

import pytest

import kestrove
import kestrove.aio
import typing_sample  # the sample that the type check reads; run here so that it also works
from test_kestrove import A, CIPHERTEXTS, CREDS, ROOT, read_fixture

REC = kestrove.Credentials(salt=A[1], sealed=A[2], public=A[3], wrapped=A[4], master_public=A[5])
PASSWORD = A[0]
CT, PLAIN = CIPHERTEXTS[0][1], CIPHERTEXTS[0][2]
# Another valid 3584-bit public key (user B of the fixtures), to authorise.
B_PUBLIC = bytes.fromhex(read_fixture("user_b_key.txt")[0]["n"])
# A hash of cost 31 (about a day and a half to check) and a cheap one, both well formed.
COSTLY = "$2a$31$abcdefghijklmnopqrstuu5I4wSMOLq2BLwMp9fRDQ3N5S8Ti3OW."
ASCII_KAT = next(r for r in read_fixture("bcrypt_kat.txt") if r["name"] == "ascii")


@pytest.fixture(scope="module")
def carol():
    """A fresh user holding the fixtures' master key (authorised by A): for the operations that
    make new values."""
    user = kestrove.new_user("carol secret")
    wrapped = kestrove.authorise(PASSWORD, REC, user.public)
    return user, kestrove.Credentials.of(user, kestrove.SetupResult(wrapped, A[5]))


# --- Records ---------------------------------------------------------------------------------

def test_record_forms_give_what_the_positional_forms_give():
    assert kestrove.decrypt(PASSWORD, REC, CT) == PLAIN
    assert kestrove.decrypt(PASSWORD, credentials=REC, ciphertext=CT) == PLAIN
    # 0.2's keyword names still bind the 0.2 form.
    assert kestrove.decrypt(password=PASSWORD, salt=A[1], sealed=A[2], public=A[3], wrapped=A[4],
                            master_public=A[5], data=CT) == PLAIN
    with kestrove.unlock(PASSWORD, REC) as key:
        assert key.decrypt(CT) == PLAIN
    # Authorising A's own public key gives a second copy of the master key for A.
    again = kestrove.authorise(PASSWORD, REC, new_public=REC.public)
    assert kestrove.decrypt(PASSWORD, kestrove.Credentials.of(REC, kestrove.SetupResult(
        again, REC.master_public)), CT) == PLAIN
    # Bytes-like values are kept as bytes, and records compare by value.
    same = kestrove.Credentials(bytearray(A[1]), memoryview(A[2]), *A[3:])
    assert isinstance(same.sealed, bytes) and same == REC and hash(same) == hash(REC)
    assert same != kestrove.Credentials(*A[1:4], b"", A[5])


def test_change_pass_takes_any_user_record_and_names_its_fields(carol):
    user, creds = carol
    positional = kestrove.change_pass("carol secret", "carol 2", user.salt, user.sealed,
                                      user.public)
    for record in (user, creds, kestrove.Credentials(user.salt, user.sealed, user.public, b"",
                                                     b"")):
        changed = kestrove.change_pass("carol secret", "carol 2", record)
        # Fields in NewUserResult's order; tuple order follows: (sealed, salt, hash).
        assert changed._fields == ("sealed", "salt", "hash")
        sealed, salt, phash = changed
        assert (len(salt), len(phash)) == (16, 60) and len(sealed) == len(user.sealed)
        assert len(positional.sealed) == len(sealed)
        moved = kestrove.Credentials(salt=salt, sealed=sealed, public=user.public,
                                     wrapped=creds.wrapped, master_public=creds.master_public)
        assert kestrove.decrypt("carol 2", moved, CT) == PLAIN
        assert kestrove.check_pass("carol 2", phash)
    with pytest.raises(kestrove.WrongPassword, match="^incorrect password$"):
        kestrove.change_pass("not carol", "x", user=creds)


def test_results_and_records_in_the_command_lines_names(carol):
    user, creds = carol
    master = kestrove.SetupResult(creds.wrapped, creds.master_public)
    row = {**user.to_cli(), **master.to_cli()}
    assert list(row) == ["uPri", "uPub", "uSalt", "pHash", "umPri", "mPub"]
    stored = json.loads(json.dumps(row))  # JSON-ready: text only
    assert kestrove.Credentials.from_cli(stored) == creds  # pHash is ignored
    assert creds.to_cli() == {k: v for k, v in row.items() if k != "pHash"}
    assert list(creds.to_cli()) == ["uPri", "uPub", "uSalt", "umPri", "mPub"]
    assert row["pHash"] == user.hash and row["uSalt"] == kestrove.to_base64url(user.salt)
    changed = kestrove.change_pass("carol secret", "carol 3", creds)
    assert changed.to_cli() == {"uSalt": kestrove.to_base64url(changed.salt),
                                "uPri": kestrove.to_base64url(changed.sealed),
                                "pHash": changed.hash}
    # The fixture's values are the command line's own text.
    assert kestrove.Credentials.from_cli(CREDS) == REC


@pytest.mark.parametrize("name", ["uSalt", "uPri", "uPub", "umPri", "mPub"])
def test_from_cli_names_a_missing_or_bad_value(name):
    row = REC.to_cli()
    del row[name]
    with pytest.raises(kestrove.InvalidInput, match="^missing %s$" % name) as raised:
        kestrove.Credentials.from_cli(row)
    assert raised.value.reason == "invalid_input"
    for value, message in (("AB=", "%s: illegal base64 data at input byte 2%s"
                            % (name, note("'=' at byte 2"))),
                           (None, "%s: base64url text expected, not None" % name),
                           (b"AAAA", "%s: base64url text expected, not bytes" % name)):
        with pytest.raises(kestrove.InvalidInput) as raised:
            kestrove.Credentials.from_cli({**REC.to_cli(), name: value})
        assert str(raised.value) == message


def test_from_cli_takes_a_mapping_only():
    for value in (None, [("uSalt", "AA")], "uSalt=AA"):
        with pytest.raises(kestrove.ArgumentTypeError):
            kestrove.Credentials.from_cli(value)


# --- base64url -------------------------------------------------------------------------------

def test_base64url_round_trips_as_rfc4648_without_padding():
    for size in (0, 1, 2, 3, 4, 5, 16, 384, 1000):
        data = os.urandom(size)
        text = kestrove.to_base64url(data)
        assert text == base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")
        assert kestrove.from_base64url(text) == data
        assert kestrove.from_base64url(text.encode("ascii")) == data
    assert kestrove.to_base64url(bytearray(b"\xfb\xff")) == "-_8"
    # CR and LF are skipped wherever they are, as in the command line's options.
    assert kestrove.from_base64url("-_\r\n8A\nPj8\r") == b"\xfb\xff\x00\x3e\x3f"


def note(where):
    """What the helpers add to the command line's text for standard base64 or padding."""
    return (" (values are base64url without padding: '-' and '_' for '+' and '/', no '='; "
            "first %s)" % where)


BAD_TEXTS = ["AB=", "A", "AAAA+", "AA/A", "AAAA=", "AB==", "AB C", "A\tBC", "caf\u00e9", "AB.C",
             "AAAAA"]


@pytest.mark.parametrize("text", BAD_TEXTS)
def test_base64url_refuses_what_the_command_line_refuses(text):
    with pytest.raises(kestrove.InvalidInput) as raised:
        kestrove.from_base64url(text)
    assert raised.value.reason == "invalid_input" and raised.value.status == 1
    message = str(raised.value)
    assert message.startswith("illegal base64 data at input byte ")
    # Standard base64's characters and padding get the note, naming the first of them.
    first = next((i for i, c in enumerate(text) if c in "+/="), None)
    if first is None:
        cli_text = message
    else:
        cli_text, _, rest = message.partition(" (")
        assert " (" + rest == note("'%s' at byte %d" % (text[first], first))
    binary = os.environ.get("KESTROVE_BINARY")
    if binary:
        # The helpers' own text is the command line's, word for word.
        run = subprocess.run([binary, "-mode", "encrypt", "-mPub", text, "-data", "x"],
                             capture_output=True, check=True)
        assert run.stdout == b"Error: " + cli_text.encode("utf-8") + b"\n"


def test_readers_fail_only_with_invalid_input():
    """Random text and random changes to a stored row: the readers give bytes, or InvalidInput
    with the command line's text (and the value's name)."""
    rng = random.Random(17)
    alphabet = string.ascii_letters + string.digits + "-_=+/ \r\n\t.\0\u00e9"
    row = REC.to_cli()
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        try:
            data = kestrove.from_base64url(text)
        except kestrove.InvalidInput as e:
            assert re.fullmatch(r"illegal base64 data at input byte [0-9]+"
                                r"( \(values are base64url without padding: .*; "
                                r"first '[+/=]' at byte [0-9]+\))?", str(e)), str(e)
        else:
            # Unused low bits of the last character are ignored, as the command line does:
            # the text encoded again may differ from it, never the bytes.
            assert kestrove.from_base64url(kestrove.to_base64url(data)) == data
        name = rng.choice(list(row))
        changed = {**row, name: row[name][:rng.randrange(len(row[name]))] + text}
        try:
            kestrove.Credentials.from_cli(changed)
        except kestrove.InvalidInput as e:
            assert str(e).startswith(name + ": illegal base64 data at input byte "), str(e)


def test_base64url_of_other_types_and_nul():
    for call in (lambda: kestrove.to_base64url("text"), lambda: kestrove.to_base64url(None),
                 lambda: kestrove.from_base64url(None), lambda: kestrove.from_base64url(12)):
        with pytest.raises(kestrove.ArgumentTypeError) as raised:
            call()
        assert raised.value.reason == "invalid_argument"
    with pytest.raises(kestrove.InvalidInput, match="at input byte 2$"):
        kestrove.from_base64url("AA\x00A")


# --- Reasons ---------------------------------------------------------------------------------

def test_every_reason_of_the_library_has_its_exception():
    classes = [kestrove.InternalError, kestrove.InvalidInput, kestrove.WrongPassword,
               kestrove.MismatchedCredentials, kestrove.BadCiphertext, kestrove.CostTooHigh,
               kestrove.NoMemory, kestrove.InvalidArgument]
    for code, cls in enumerate(classes, start=1):
        name = kestrove._native._lib.kestrove_reason_name(code).decode("ascii")
        assert cls.reason == name and issubclass(cls, kestrove.Error)
        error = cls("text")
        assert str(error) == "text" and error.reason == name
    assert kestrove.NoMemory("out of memory").status == 3
    assert kestrove.InvalidArgument("x").status == 2 and kestrove.WrongPassword("x").status == 1


# Values of the right shapes that do not belong together: 448 bytes wrapped for nobody, and a
# 3072-bit odd modulus that is not the master's.
OTHER_WRAPPED = kestrove.Credentials(A[1], A[2], A[3], A[3], A[5])
OTHER_MASTER = kestrove.Credentials(A[1], A[2], A[3], A[4],
                                    A[5][:1] + bytes([A[5][1] ^ 0x40]) + A[5][2:])
BIG = b"\x5a" * 449
# (id, call, exception, message): the reason from the step that failed, the command line's text.
REASONS = [
    ("decrypt_wrong_password", lambda: kestrove.decrypt("wrong", REC, CT),
     kestrove.WrongPassword, "decryption error"),
    ("decrypt_wrong_password_0_2", lambda: kestrove.decrypt("wrong", *A[1:], CT),
     kestrove.WrongPassword, "decryption error"),
    ("decrypt_other_wrapped", lambda: kestrove.decrypt(PASSWORD, OTHER_WRAPPED, CT),
     kestrove.MismatchedCredentials, "decryption error"),
    ("decrypt_other_master", lambda: kestrove.decrypt(PASSWORD, OTHER_MASTER, CT),
     kestrove.MismatchedCredentials, "decryption error"),
    ("authorise_other_wrapped", lambda: kestrove.authorise(PASSWORD, OTHER_WRAPPED, B_PUBLIC),
     kestrove.MismatchedCredentials, "decryption error"),
    ("unlock_other_wrapped", lambda: kestrove.unlock(PASSWORD, OTHER_WRAPPED),
     kestrove.MismatchedCredentials, "decryption error"),
    ("unlock_wrong_password", lambda: kestrove.unlock(b"", REC), kestrove.WrongPassword,
     "decryption error"),
    ("decrypt_flipped_bit", lambda: kestrove.decrypt(PASSWORD, REC, CT[:100] + bytes(
        [CT[100] ^ 1]) + CT[101:]), kestrove.BadCiphertext, "decryption error"),
    ("decrypt_short", lambda: kestrove.decrypt(PASSWORD, REC, CT[:-1]), kestrove.BadCiphertext,
     "decryption error"),
    ("decrypt_long", lambda: kestrove.decrypt(PASSWORD, REC, CT + b"\0"),
     kestrove.BadCiphertext, "decryption error"),
    ("decrypt_empty", lambda: kestrove.decrypt(PASSWORD, REC, b""), kestrove.BadCiphertext,
     "decryption error"),
    ("unlocked_all_ones", lambda: kestrove.unlock(PASSWORD, REC).decrypt(b"\xff" * 384),
     kestrove.BadCiphertext, "decryption error"),
    # The record forms, encrypt and setup check the values' shapes before anything else.
    ("decrypt_sealed_too_short", lambda: kestrove.decrypt(PASSWORD, kestrove.Credentials(
        A[1], b"abc", *A[3:]), CT), kestrove.InvalidInput,
     "uPri is 3 bytes; a uPri is 241 to 464 bytes"),
    ("decrypt_master_too_large", lambda: kestrove.decrypt(PASSWORD, kestrove.Credentials(
        *A[1:5], BIG), CT), kestrove.InvalidInput, "mPub is 449 bytes; an mPub is 384 bytes"),
    ("encrypt_key_too_large", lambda: kestrove.encrypt(BIG, "x"), kestrove.InvalidInput,
     "mPub is 449 bytes; an mPub is 384 bytes"),
    ("encrypt_data_too_long", lambda: kestrove.encrypt(A[5], b"d" * 327), kestrove.InvalidInput,
     "message too long for RSA key size"),
    ("setup_even_modulus", lambda: kestrove.setup(b"\xff" * 447 + b"\xfe"),
     kestrove.InvalidInput, "uPub is not a 3584-bit odd modulus"),
    ("authorise_new_key_too_short", lambda: kestrove.authorise(PASSWORD, REC, b"\xff" * 128),
     kestrove.InvalidInput, "nPub is 128 bytes; an nPub is 448 bytes"),
    ("check_pass_cost_above_limit", lambda: kestrove.check_pass("pw", COSTLY, max_cost=12),
     kestrove.CostTooHigh, "bcrypt: cost 31 above the limit 12"),
    ("check_pass_unreadable", lambda: kestrove.check_pass("pw", "$2a$", max_cost=12),
     kestrove.InvalidInput, "bcrypt: hash too short"),
    ("check_pass_bad_cost", lambda: kestrove.check_pass("pw", "$2a$4x$" + "a" * 53),
     kestrove.InvalidInput, "bcrypt: invalid cost 4x"),
]


@pytest.mark.parametrize("call,cls,message", [r[1:] for r in REASONS],
                         ids=[r[0] for r in REASONS])
def test_failures_raise_their_reasons_with_the_command_lines_text(call, cls, message):
    with pytest.raises(kestrove.Error) as raised:
        call()
    assert type(raised.value) is cls, (type(raised.value), str(raised.value))
    assert str(raised.value) == message and raised.value.reason == cls.reason
    assert raised.value.status == 1


def test_cost_cap():
    password, phash = bytes.fromhex(ASCII_KAT["password"]), ASCII_KAT["hash"]  # cost 4
    assert kestrove.check_pass(password, phash, max_cost=4) is True
    assert kestrove.check_pass(password, phash, 31) is True
    assert kestrove.check_pass(b"other", phash, max_cost=4) is False
    with pytest.raises(kestrove.CostTooHigh, match="^bcrypt: cost 4 above the limit 3$"):
        kestrove.check_pass(password, phash, max_cost=3)
    for bad in (0, -1, 2 ** 32):
        with pytest.raises(kestrove.ArgumentValueError) as raised:
            kestrove.check_pass(password, phash, max_cost=bad)
        assert isinstance(raised.value, ValueError) and raised.value.reason == "invalid_argument"
    for bad in ("10", 10.0, True):
        with pytest.raises(kestrove.ArgumentTypeError):
            kestrove.check_pass(password, phash, max_cost=bad)


# --- Bad input everywhere --------------------------------------------------------------------

# (id, call): each must raise ArgumentTypeError, which is a TypeError and a kestrove.Error.
WRONG_TYPES = [
    ("new_user_none", lambda: kestrove.new_user(None)),
    ("setup_none", lambda: kestrove.setup(None)),
    ("setup_str", lambda: kestrove.setup("key")),
    ("check_pass_none_password", lambda: kestrove.check_pass(None, ASCII_KAT["hash"])),
    ("check_pass_none_hash", lambda: kestrove.check_pass("pw", None)),
    ("encrypt_none", lambda: kestrove.encrypt(A[5], None)),
    ("decrypt_none_record", lambda: kestrove.decrypt(PASSWORD, None, CT)),
    ("decrypt_new_user_result", lambda: kestrove.decrypt(PASSWORD, kestrove.NewUserResult(
        A[2], A[3], A[1], "h"), CT)),
    ("decrypt_none_ciphertext", lambda: kestrove.decrypt(PASSWORD, REC, None)),
    ("decrypt_none_password", lambda: kestrove.decrypt(None, REC, CT)),
    ("decrypt_too_few", lambda: kestrove.decrypt(PASSWORD, REC)),
    ("decrypt_too_many", lambda: kestrove.decrypt(PASSWORD, REC, CT, CT)),
    ("decrypt_0_2_too_few", lambda: kestrove.decrypt(PASSWORD, *A[1:])),
    ("decrypt_unknown_keyword", lambda: kestrove.decrypt(PASSWORD, REC, data=CT)),
    ("decrypt_twice", lambda: kestrove.decrypt(PASSWORD, REC, CT, ciphertext=CT)),
    ("authorise_dict", lambda: kestrove.authorise(PASSWORD, REC.to_cli(), B_PUBLIC)),
    ("unlock_none", lambda: kestrove.unlock(PASSWORD, None)),
    ("unlock_nothing", lambda: kestrove.unlock(PASSWORD)),
    ("unlock_keyword_none", lambda: kestrove.unlock(PASSWORD, credentials=None)),
    ("authorise_keywords_mixed", lambda: kestrove.authorise(PASSWORD, credentials=REC,
                                                            salt=A[1], new_public=B_PUBLIC)),
    ("change_pass_none", lambda: kestrove.change_pass("a", "b", None)),
    ("change_pass_setup_result", lambda: kestrove.change_pass("a", "b", kestrove.SetupResult(
        A[4], A[5]))),
    ("change_pass_str_salt", lambda: kestrove.change_pass("a", "b", "salt", A[2], A[3])),
    ("record_str", lambda: kestrove.Credentials("salt", *A[2:])),
    ("record_none", lambda: kestrove.Credentials(*A[1:5], None)),
    ("unlocked_none", lambda: kestrove.unlock(PASSWORD, REC).decrypt(None)),
    ("unlocked_str", lambda: kestrove.unlock(PASSWORD, REC).authorise("key")),
]


@pytest.mark.parametrize("call", [w[1] for w in WRONG_TYPES], ids=[w[0] for w in WRONG_TYPES])
def test_wrong_types_are_type_errors_with_a_reason(call):
    with pytest.raises(kestrove.ArgumentTypeError) as raised:
        call()
    assert isinstance(raised.value, TypeError) and isinstance(raised.value, kestrove.Error)
    assert raised.value.reason == "invalid_argument" and raised.value.status == 2
    assert str(raised.value)


def test_wrong_record_is_named_in_the_message():
    with pytest.raises(TypeError, match="credentials must be a kestrove.Credentials, not "
                                        "NewUserResult$"):
        kestrove.decrypt(PASSWORD, kestrove.NewUserResult(A[2], A[3], A[1], "h"), CT)
    with pytest.raises(TypeError, match="missing ciphertext$"):
        kestrove.decrypt(PASSWORD, REC)


# Empty, oversized and malformed values: each with its reason, never a crash.
EMPTY_AND_OVERSIZED = [
    ("setup_empty", lambda: kestrove.setup(b""), kestrove.InvalidInput),
    ("setup_oversized", lambda: kestrove.setup(b"\xff" * 100000), kestrove.InvalidInput),
    ("encrypt_empty_key", lambda: kestrove.encrypt(b"", "x"), kestrove.InvalidInput),
    ("decrypt_empty_record", lambda: kestrove.decrypt(PASSWORD, kestrove.Credentials(
        b"", b"", b"", b"", b""), CT), kestrove.InvalidInput),
    ("decrypt_oversized_ciphertext", lambda: kestrove.decrypt(PASSWORD, REC, b"\1" * 100000),
     kestrove.BadCiphertext),
    ("decrypt_oversized_password", lambda: kestrove.decrypt(b"p" * 100000, REC, CT),
     kestrove.WrongPassword),
    ("decrypt_oversized_sealed", lambda: kestrove.decrypt(PASSWORD, kestrove.Credentials(
        A[1], A[2] * 50, *A[3:]), CT), kestrove.InvalidInput),
    # The seal takes a salt of any length, as the command line does: another salt is another
    # key.
    ("decrypt_short_salt", lambda: kestrove.decrypt(PASSWORD, kestrove.Credentials(
        A[1][:15], *A[2:]), CT), kestrove.InvalidInput),
    ("authorise_empty_key", lambda: kestrove.authorise(PASSWORD, REC, b""),
     kestrove.InvalidInput),
    ("change_pass_empty_record", lambda: kestrove.change_pass("a", "b", kestrove.Credentials(
        b"", b"", b"", b"", b"")), kestrove.InvalidInput),
    ("check_pass_empty_hash", lambda: kestrove.check_pass("pw", ""), kestrove.InvalidInput),
    ("check_pass_nul_in_hash", lambda: kestrove.check_pass("pw", ASCII_KAT["hash"][:20] + "\0"
                                                           + ASCII_KAT["hash"][21:]),
     kestrove.InvalidInput),
    ("check_pass_lone_surrogate", lambda: kestrove.check_pass("pw", "\ud800"),
     kestrove.InvalidInput),
    ("new_user_lone_surrogate", lambda: kestrove.new_user("\ud800"), kestrove.InvalidInput),
]


@pytest.mark.parametrize("call,cls", [e[1:] for e in EMPTY_AND_OVERSIZED],
                         ids=[e[0] for e in EMPTY_AND_OVERSIZED])
def test_empty_oversized_and_malformed_values_have_reasons(call, cls):
    with pytest.raises(kestrove.Error) as raised:
        call()
    assert type(raised.value) is cls, (type(raised.value), str(raised.value))
    message = str(raised.value)
    assert message and "\n" not in message and len(message) < 100


def test_empty_values_that_are_allowed():
    assert kestrove.check_pass(b"", ASCII_KAT["hash"]) is False
    assert kestrove.decrypt(PASSWORD, REC, kestrove.encrypt(REC.master_public, b"")) == b""
    assert kestrove.to_base64url(b"") == "" and kestrove.from_base64url("") == b""


# --- Handles ---------------------------------------------------------------------------------

def test_unlocked_handle_cannot_be_copied_or_pickled():
    with kestrove.unlock(PASSWORD, REC) as key:
        for attempt in (copy.copy, copy.deepcopy, pickle.dumps,
                        lambda k: pickle.dumps(k, protocol=0), lambda k: copy.deepcopy([k])):
            with pytest.raises(TypeError):
                attempt(key)
        assert key.decrypt(CT) == PLAIN  # still usable
    with pytest.raises(TypeError):
        kestrove.Unlocked(None, 1234)  # only unlock() makes one


def test_every_call_after_close_is_an_error_not_a_crash():
    key = kestrove.unlock(PASSWORD, REC)
    assert repr(key) == "<kestrove.Unlocked open>" and not key.closed
    key.close()
    assert repr(key) == "<kestrove.Unlocked closed>" and key.closed
    for call in (lambda: key.decrypt(CT), lambda: key.authorise(B_PUBLIC),
                 lambda: key.decrypt(b""), lambda: key.authorise(b"")):
        with pytest.raises(kestrove.InvalidArgument, match="^no unlocked key$") as raised:
            call()
        assert raised.value.reason == "invalid_argument"
    key.close()
    with key:
        pass


def test_close_while_other_threads_decrypt():
    key = kestrove.unlock(PASSWORD, REC)
    outcomes = []

    def work():
        for _ in range(20):
            try:
                outcomes.append(key.decrypt(CT) == PLAIN)
            except kestrove.InvalidArgument:
                outcomes.append("closed")
    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    key.close()
    for t in threads:
        t.join()
    assert set(outcomes) <= {True, "closed"} and len(outcomes) == 60


# --- Nothing secret in repr() or str() -------------------------------------------------------

def test_reprs_show_lengths_not_bytes(carol):
    user, creds = carol
    changed = kestrove.ChangePassResult(user.sealed, user.salt, user.hash)
    master = kestrove.SetupResult(creds.wrapped, creds.master_public)
    expected = {
        user: "NewUserResult(sealed=<%d bytes>, public=<448 bytes>, salt=<16 bytes>, "
              "hash=<60 characters>)" % len(user.sealed),
        master: "SetupResult(wrapped=<448 bytes>, master_public=<384 bytes>)",
        changed: "ChangePassResult(sealed=<%d bytes>, salt=<16 bytes>, hash=<60 characters>)"
                 % len(user.sealed),
        creds: "Credentials(salt=<16 bytes>, sealed=<%d bytes>, public=<448 bytes>, "
               "wrapped=<448 bytes>, master_public=<384 bytes>)" % len(user.sealed),
    }
    secrets = [user.salt, user.sealed, user.hash, creds.wrapped]
    for value, text in expected.items():
        for shown in (repr(value), str(value), "%s" % (value,), "{}".format(value),
                      repr([value]), repr({"row": value})):
            assert text in shown
            for secret in secrets:
                for form in (repr(secret)[2:20], secret[:8].hex() if isinstance(secret, bytes)
                             else secret[7:20], kestrove.to_base64url(secret[:12])
                             if isinstance(secret, bytes) else secret[29:40]):
                    assert form not in shown


# --- The package itself ----------------------------------------------------------------------

def _python(code, **env):
    environ = {k: v for k, v in os.environ.items() if k != "KESTROVE_LIBRARY"}
    environ.update(env)
    environ["PYTHONPATH"] = str(ROOT / "python")
    environ["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=environ, check=False)


def test_missing_library_is_an_import_error_naming_what_to_do(tmp_path):
    library = os.environ["KESTROVE_LIBRARY"]
    run = _python("import kestrove", KESTROVE_LIBRARY=str(tmp_path))  # a directory without it
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: kestrove: cannot load the C library %s/libkestrove.so.0"
                           % tmp_path)
    assert "KESTROVE_LIBRARY" in last and "libkestrove0" in last
    # A library that is not kestrove's, or older than the package.
    run = _python("import kestrove", KESTROVE_LIBRARY=ctypes.util.find_library("c"))
    assert "ImportError: kestrove: the C library" in run.stderr and "libkestrove0" in run.stderr
    assert "older than this package (%s)" % kestrove.__version__ in run.stderr
    # A directory that holds it.
    directory = os.path.realpath(library)
    if not os.path.isdir(directory):
        directory = os.path.dirname(directory)
    run = _python("import kestrove; print(kestrove._native._lib._name)",
                  KESTROVE_LIBRARY=directory)
    assert run.returncode == 0 and run.stdout == directory + "/libkestrove.so.0\n", run.stderr


def test_typed_package():
    assert (ROOT / "python" / "kestrove" / "py.typed").is_file()
    pyproject = (ROOT / "python" / "pyproject.toml").read_text(encoding="utf-8")
    assert '"py.typed"' in pyproject


# Every public class goes by the name users import it by, whichever module of the package
# defines it: in reprs, tracebacks and pickles, which another version of the package then loads.
PUBLIC_CLASSES = [getattr(kestrove, name) for name in kestrove.__all__
                  if isinstance(getattr(kestrove, name), type)]


@pytest.mark.parametrize("cls", PUBLIC_CLASSES, ids=lambda cls: cls.__name__)
def test_public_classes_go_by_the_packages_name(cls):
    assert cls.__module__ == "kestrove" and getattr(kestrove, cls.__qualname__) is cls
    assert repr(cls) == "<class 'kestrove.%s'>" % cls.__name__


# Every public function of the package and of kestrove.aio, with the call that its shown
# parameters must bind; decrypt, authorise, change_pass and unlock (which also take 0.2's form)
# show their record form's.
SHOWN_CALLS = {
    "new_user": (("pw",), {}), "setup": ((A[3],), {}),
    "check_pass": (("pw", ASCII_KAT["hash"]), {"max_cost": 12}),
    "authorise": ((PASSWORD, REC, B_PUBLIC), {}), "change_pass": (("a", "b", REC), {}),
    "encrypt": ((A[5], b"x"), {}), "decrypt": ((PASSWORD,), {"credentials": REC,
                                                            "ciphertext": CT}),
    "unlock": ((PASSWORD, REC), {}), "library_version": ((), {}),
    "to_base64url": ((b"x",), {}), "from_base64url": (("eA",), {}),
    "runtime": ((), {}), "check_value": (("mPub", A[5]), {}),
    "key_id": ((A[5],), {}), "envelope_key_id": ((CT,), {}),
    "envelope_encrypt": ((A[5], b"x"), {"context": b"c"}),
    "envelope_decrypt": ((PASSWORD, REC, CT), {"context": b"c"}),
}
PUBLIC_FUNCTIONS = [(module, name) for module in (kestrove, kestrove.aio)
                    for name in module.__all__ if inspect.isfunction(getattr(module, name))]
# 0.2's form of each call that takes either, as help() names it.
FORMS_0_2 = {
    "authorise": "authorise(password, salt, sealed, public, wrapped, master_public, new_public)",
    "change_pass": "change_pass(password, new_password, salt, sealed, public)",
    "decrypt": "decrypt(password, salt, sealed, public, wrapped, master_public, data)",
    "unlock": "unlock(password, salt, sealed, public, wrapped, master_public, max_uses, "
              "idle_seconds, max_age_seconds)",
}


@pytest.mark.parametrize("module,name", PUBLIC_FUNCTIONS,
                         ids=["%s.%s" % (m.__name__, n) for m, n in PUBLIC_FUNCTIONS])
def test_help_shows_each_functions_real_parameters(module, name):
    function = getattr(module, name)
    signature = inspect.signature(function)
    kinds = {p.kind for p in signature.parameters.values()}
    assert not kinds & {inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD}, \
        signature
    args, kwargs = SHOWN_CALLS[name]
    signature.bind(*args, **kwargs)
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert name + str(signature) in shown
    if name in FORMS_0_2:
        assert FORMS_0_2[name] in shown
        assert signature.parameters["password"].annotation is kestrove.Text
        if hasattr(typing, "get_overloads"):  # Python 3.11: the overloads are still there
            first, second = typing.get_overloads(function)
            assert inspect.signature(first) == signature
            assert "%s(%s)" % (name, ", ".join(inspect.signature(second).parameters)) == \
                FORMS_0_2[name]


def test_failures_and_records_show_and_pickle_by_the_packages_name():
    with pytest.raises(kestrove.InvalidInput) as raised:
        kestrove.from_base64url("A!")
    assert traceback.format_exception_only(raised.type, raised.value) == [
        "kestrove.InvalidInput: illegal base64 data at input byte 1\n"]
    for value in (raised.value, REC, kestrove.SetupResult(A[4], A[5]),
                  kestrove.ChangePassResult(A[2], A[1], ASCII_KAT["hash"])):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            dumped = pickle.dumps(value, protocol)
            assert b"kestrove._" not in dumped, (value, protocol)
            again = pickle.loads(dumped)
            assert type(again) is type(value) and str(again) == str(value)
            if not isinstance(value, Exception):
                assert again == value


def test_the_typing_sample_runs():
    assert typing_sample.main() == 0

