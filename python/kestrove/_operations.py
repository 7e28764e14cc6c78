# SPDX-License-Identifier: Apache-2.0
"""The seven operations of the command line, each one call into the C library, and the
library's version."""

import ctypes
import os
from typing import Any, NamedTuple, Optional, Union, overload

from ._arguments import (_OLD_CREDENTIALS, _forms, _is_credentials, _is_user_record, _loose,
                         _record_of, form, shows_forms)
from ._errors import ArgumentTypeError, ArgumentValueError, _type_name
from ._native import Raw, Text, _Call, _lib, _utf8
from ._package import public
from ._records import ChangePassResult, Credentials, NewUserResult, SetupResult, UserRecord

_UINT_MAX = 2 ** 32 - 1


def library_version() -> str:
    """The C library's version, which is this package's."""
    return bytes(_lib.kestrove_version()).decode("ascii")


@public
class Runtime(NamedTuple):
    """What kestrove runs on: the C library's version, where its libcrypto is ("built into
    <path of libkestrove.so.0>": its own copy), and that libcrypto's version text."""
    version: str
    libcrypto: str
    libcrypto_version: str


def runtime() -> Runtime:
    """The C library's version and the libcrypto it runs on."""
    return Runtime(library_version(), os.fsdecode(bytes(_lib.kestrove_libcrypto())),
                   bytes(_lib.kestrove_libcrypto_version()).decode("utf-8", "replace"))


_VALUE_NAMES = ("mPub", "uPub", "nPub", "umPri", "uSalt", "uPri", "pHash")


def check_value(name: str, value: Union[Raw, str]) -> None:
    """Raises :class:`InvalidInput`, naming the value, unless ``value`` has the shape of the
    stored value the command line calls ``name`` (``"mPub"``, ``"uPub"``, ``"nPub"``,
    ``"umPri"``, ``"uSalt"``, ``"uPri"``, ``"pHash"``) as kestrove makes it: for instance
    ``mPub is 448 bytes, the size of a uPub``. Keys are raw bytes; pHash may be ``str``."""
    if name not in _VALUE_NAMES:
        raise ArgumentValueError("name must be one of %s, not %r" % (", ".join(_VALUE_NAMES), name))
    with _Call() as c:
        if name == "pHash":
            given = c.text(value, name)
        elif isinstance(value, str):
            raise ArgumentTypeError("%s must be bytes, not str" % name)
        else:
            given = c.raw(value, name)
        c.check(_lib.kestrove_check_value(name.encode("ascii"), *given, ctypes.byref(c.error)))


def new_user(password: Text) -> NewUserResult:
    """A new user's credentials: a key pair sealed under password, and the password's hash."""
    with _Call(4) as c:
        pw = c.text(password, "password")
        c.check(_lib.kestrove_new_user(*pw, c.out(0), c.out(1), c.out(2), c.out(3),
                                       ctypes.byref(c.error)))
        return NewUserResult(c.take(0), c.take(1), c.take(2), c.take(3).decode("ascii"))


def setup(public: Raw) -> SetupResult:
    """A new master key pair, its private half wrapped for the user whose public key is given."""
    with _Call(2) as c:
        # Before the key generation, which takes a second: a value that is not a uPub.
        c.check(_lib.kestrove_check_value(b"uPub", *c.raw(public, "public"),
                                          ctypes.byref(c.error)))
        c.check(_lib.kestrove_setup(*c.raw(public, "public"), c.out(0), c.out(1),
                                    ctypes.byref(c.error)))
        return SetupResult(c.take(0), c.take(1))


def check_pass(password: Text, hash: str, max_cost: Optional[int] = None) -> bool:
    """Whether password matches a hash that new_user or change_pass made. With ``max_cost``, a
    hash whose cost is above it raises :class:`CostTooHigh` before anything is computed (each
    step of bcrypt's cost doubles its work: 31 takes about a day and a half); ``None`` runs
    whatever cost the hash names."""
    if not isinstance(hash, str):
        raise ArgumentTypeError("hash must be str, not %s" % _type_name(hash))
    if max_cost is None:
        limit = 0
    elif isinstance(max_cost, bool) or not isinstance(max_cost, int):
        raise ArgumentTypeError("max_cost must be int or None, not %s" % _type_name(max_cost))
    elif not 1 <= max_cost <= _UINT_MAX:
        raise ArgumentValueError("max_cost must be from 1 to %d, or None for no limit, not %d"
                                 % (_UINT_MAX, max_cost))
    else:
        limit = max_cost
    encoded = _utf8(hash, "hash")
    with _Call() as c:
        matches = ctypes.c_int(0)
        c.check(_lib.kestrove_check_pass_limited(*c.text(password, "password"), encoded,
                                                 len(encoded), limit, ctypes.byref(matches),
                                                 ctypes.byref(c.error)))
        return matches.value == 1


@overload
@form
def authorise(password: Text, credentials: Credentials, new_public: Raw) -> bytes: ...


@overload
@form
def authorise(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
              master_public: Raw, new_public: Raw) -> bytes: ...


@shows_forms
def authorise(password: Text, *args: Any, **kwargs: Any) -> bytes:
    """The master key, held by the user whose credentials are given, wrapped for new_public: the
    new user's ``wrapped`` (umPri). The stored values come as a :class:`Credentials` record, or
    (as in 0.2) one by one."""
    use_new, values = _forms("authorise", args, kwargs, "credentials", _is_credentials,
                             ("credentials", "new_public"), _OLD_CREDENTIALS + ("new_public",))
    with _Call(1) as c:
        pw = c.text(password, "password")
        if use_new:
            record, (new_public,) = _record_of(c, use_new, values, 5)
            c.check(_lib.kestrove_authorise_with(*pw, record, *c.raw(new_public, "new_public"),
                                                 c.out(0), ctypes.byref(c.error)))
        else:
            loose, (new_public,) = _loose(c, values, 5)
            c.check(_lib.kestrove_authorise(*pw, *loose, *c.raw(new_public, "new_public"),
                                            c.out(0), ctypes.byref(c.error)))
        return c.take(0)


@overload
@form
def change_pass(password: Text, new_password: Text, user: UserRecord) -> ChangePassResult: ...


@overload
@form
def change_pass(password: Text, new_password: Text, salt: Raw, sealed: Raw,
                public: Raw) -> ChangePassResult: ...


@shows_forms
def change_pass(password: Text, new_password: Text, *args: Any,
                **kwargs: Any) -> ChangePassResult:
    """The user's private key resealed under new_password, with a new salt and hash. The user's
    stored values come as a record (a :class:`Credentials`, a :class:`NewUserResult`: anything
    with ``salt``, ``sealed`` and ``public``), or (as in 0.2) one by one. A wrong password raises
    :class:`WrongPassword` (``incorrect password``)."""
    use_new, values = _forms("change_pass", args, kwargs, "user", _is_user_record, ("user",),
                             ("salt", "sealed", "public"))
    if use_new:
        user = values[0]
        salt, sealed, public = user.salt, user.sealed, user.public
    else:
        salt, sealed, public = values
    with _Call(3) as c:
        pw = c.text(password, "password")
        new_pw = c.text(new_password, "new_password")
        if use_new:
            record = c.record(salt, sealed, public, b"", b"")
            c.check(_lib.kestrove_change_pass_with(*pw, *new_pw, record, c.out(0), c.out(1),
                                                   c.out(2), ctypes.byref(c.error)))
            return ChangePassResult(c.take(0), c.take(1), c.take(2).decode("ascii"))
        loose, _ = _loose(c, [salt, sealed, public], 3)
        # 0.2's order of outputs: salt, sealed, hash.
        c.check(_lib.kestrove_change_pass(*pw, *new_pw, *loose, c.out(0), c.out(1), c.out(2),
                                          ctypes.byref(c.error)))
        return ChangePassResult(c.take(1), c.take(0), c.take(2).decode("ascii"))


def encrypt(master_public: Raw, data: Text) -> bytes:
    """data (at most 326 bytes) encrypted under the master public key."""
    with _Call(1) as c:
        c.check(_lib.kestrove_encrypt_ex(*c.raw(master_public, "master_public"),
                                      *c.text(data, "data"), c.out(0), ctypes.byref(c.error)))
        return c.take(0)


@overload
@form
def decrypt(password: Text, credentials: Credentials, ciphertext: Raw) -> bytes: ...


@overload
@form
def decrypt(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
            master_public: Raw, data: Raw) -> bytes: ...


@shows_forms
def decrypt(password: Text, *args: Any, **kwargs: Any) -> bytes:
    """A ciphertext that encrypt made, decrypted by a user holding the master key. The stored
    values come as a :class:`Credentials` record, or (as in 0.2) one by one."""
    use_new, values = _forms("decrypt", args, kwargs, "credentials", _is_credentials,
                             ("credentials", "ciphertext"), _OLD_CREDENTIALS + ("data",))
    with _Call(1) as c:
        pw = c.text(password, "password")
        if use_new:
            record, (ciphertext,) = _record_of(c, use_new, values, 5)
            c.check(_lib.kestrove_decrypt_with(*pw, record, *c.raw(ciphertext, "ciphertext"),
                                               c.out(0), ctypes.byref(c.error)))
        else:
            loose, (data,) = _loose(c, values, 5)
            c.check(_lib.kestrove_decrypt(*pw, *loose, *c.raw(data, "data"), c.out(0),
                                          ctypes.byref(c.error)))
        return c.take(0)
