# SPDX-License-Identifier: Apache-2.0
"""kestrove in-process: the key custody operations of the kestrove command, over its C library.

Keys, salts, sealed keys and ciphertexts are raw ``bytes``. Passwords, and the data given to
:func:`encrypt`, may be ``bytes`` or ``str`` (encoded as UTF-8). Hashes are ``str``.

The five stored values a user needs to open the master key travel together as one
:class:`Credentials` record, which reads and writes the command line's names and base64url text
(:meth:`Credentials.from_cli`, :meth:`Credentials.to_cli`); the results of :func:`new_user`,
:func:`setup` and :func:`change_pass` write them too, so a user's stored row is
``{**user.to_cli(), **master.to_cli()}``.

Every failure raises a subclass of :class:`Error` named after its reason
(:class:`WrongPassword`, :class:`BadCiphertext`, :class:`InvalidInput`, ...), whose ``reason``
is the reason's stable name and whose ``str()`` is the message the command line prints after
``Error: ``.

The library is ``libkestrove.so.0``, found by the system's loader, or the file named by the
environment variable ``KESTROVE_LIBRARY`` when it is set (a directory stands for
``libkestrove.so.0`` inside it). Every function may be called from several threads at once.
"""

import collections.abc
import ctypes
import dataclasses
import hmac
import os
import threading
from typing import (Any, Callable, ClassVar, Dict, List, Mapping, NamedTuple, NoReturn, Optional,
                    Protocol, Tuple, Type, Union, overload)

__version__ = "0.3.0"

__all__ = [
    "Error", "InternalError", "InvalidInput", "WrongPassword", "MismatchedCredentials",
    "BadCiphertext", "CostTooHigh", "NoMemory", "InvalidArgument", "ArgumentTypeError",
    "ArgumentValueError",
    "Credentials", "UserRecord", "MasterRecord",
    "NewUserResult", "SetupResult", "ChangePassResult", "Unlocked",
    "new_user", "setup", "check_pass", "authorise", "change_pass", "encrypt", "decrypt",
    "unlock", "library_version", "to_base64url", "from_base64url",
]

Text = Union[bytes, bytearray, memoryview, str]
Raw = Union[bytes, bytearray, memoryview]


# --- Failures --------------------------------------------------------------------------------

class Error(Exception):
    """A failed operation. ``str(error)`` is the command line's message for it; ``reason`` the
    stable name of why it failed (``"wrong_password"``), the same as the C library's
    ``kestrove_reason_name``; ``status`` the C library's status code (1: the operation failed,
    2: a call the interface does not allow, 3: out of memory). Catch a subclass to act on one
    reason; ``except kestrove.Error`` catches them all."""

    reason: str = "internal_error"
    _default_status: ClassVar[int] = 1

    def __init__(self, message: str, status: Optional[int] = None,
                 reason: Optional[str] = None) -> None:
        super().__init__(message)
        self.status: int = self._default_status if status is None else status
        if reason is not None:
            self.reason = reason

    def __str__(self) -> str:
        return str(self.args[0])


class InternalError(Error):
    """libcrypto or the random source failed (rare)."""
    reason = "internal_error"


class InvalidInput(Error):
    """A value's encoding, size or form is wrong: bad base64url, a key too large or too short,
    an even modulus, an unreadable hash, a stored record without one of its values."""
    reason = "invalid_input"


class WrongPassword(Error):
    """The password does not open the sealed key (or salt, sealed key and public key do not
    belong together, which cannot be told apart)."""
    reason = "wrong_password"


class MismatchedCredentials(Error):
    """The password opens the seal, but the wrapped master key or the master public key do not
    belong to it."""
    reason = "mismatched_credentials"


class BadCiphertext(Error):
    """The ciphertext does not decrypt under the master key: one reason for every way it fails,
    with no detail."""
    reason = "bad_ciphertext"


class CostTooHigh(Error):
    """A hash's cost is above the limit :func:`check_pass` was given; nothing was computed."""
    reason = "cost_too_high"


class NoMemory(Error):
    """Memory ran out."""
    reason = "no_memory"
    _default_status = 3


class InvalidArgument(Error):
    """A call the interface does not allow: an argument of the wrong type, a handle used after
    ``close()``."""
    reason = "invalid_argument"
    _default_status = 2


class ArgumentTypeError(InvalidArgument, TypeError):
    """An argument of the wrong Python type (``None``, ``str`` for a key): both an
    :class:`InvalidArgument` and a ``TypeError``."""


class ArgumentValueError(InvalidArgument, ValueError):
    """An argument of the right type but a value no call takes (a cost limit below 1): both an
    :class:`InvalidArgument` and a ``ValueError``."""


_REASONS: Dict[str, Type[Error]] = {
    cls.reason: cls for cls in (InternalError, InvalidInput, WrongPassword, MismatchedCredentials,
                                BadCiphertext, CostTooHigh, NoMemory, InvalidArgument)
}


# --- The C interface (kestrove.h) -------------------------------------------------------------

_SONAME = "libkestrove.so.0"
_MESSAGE_SIZE = 256
_NO_UNLOCKED_KEY = "no unlocked key"
_UINT_MAX = 2 ** 32 - 1


class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("size", ctypes.c_size_t)]


class _Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("message", ctypes.c_char * _MESSAGE_SIZE)]


class _View(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]


class _Credentials(ctypes.Structure):
    _fields_ = [("salt", _View), ("sealed", _View), ("public_key", _View), ("wrapped", _View),
                ("master_public", _View)]


def _library_path() -> str:
    configured = os.environ.get("KESTROVE_LIBRARY")
    if not configured:
        return _SONAME
    if os.path.isdir(configured):
        return os.path.join(configured, _SONAME)
    return configured


def _load() -> ctypes.CDLL:
    path = _library_path()
    where = ("%s (named by KESTROVE_LIBRARY)" % path if os.environ.get("KESTROVE_LIBRARY")
             else path)
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(
            "kestrove: cannot load the C library %s (%s). Install the Debian package "
            "libkestrove0, or set KESTROVE_LIBRARY to the library's file or the directory that "
            "holds %s." % (where, e, _SONAME), name="kestrove", path=path) from e
    size_t, ptr, buf, err = ctypes.c_size_t, ctypes.c_void_p, ctypes.POINTER(_Buffer), \
        ctypes.POINTER(_Error)
    status, creds, uint = ctypes.c_int, ctypes.POINTER(_Credentials), ctypes.c_uint
    # Every function's types, so that ctypes neither truncates a size or pointer to int nor
    # guesses a return type.
    signatures: Dict[str, Tuple[Any, List[Any]]] = {
        "kestrove_free": (None, [buf]),
        "kestrove_version": (ctypes.c_char_p, []),
        "kestrove_error_reason": (ctypes.c_int, [err]),
        "kestrove_reason_name": (ctypes.c_char_p, [ctypes.c_int]),
        "kestrove_new_user": (status, [ptr, size_t, buf, buf, buf, buf, err]),
        "kestrove_setup": (status, [ptr, size_t, buf, buf, err]),
        "kestrove_check_pass_limited": (status, [ptr, size_t, ptr, size_t, uint,
                                                 ctypes.POINTER(ctypes.c_int), err]),
        "kestrove_authorise_with": (status, [ptr, size_t, creds, ptr, size_t, buf, err]),
        "kestrove_change_pass_with": (status, [ptr, size_t, ptr, size_t, creds, buf, buf, buf,
                                               err]),
        "kestrove_encrypt": (status, [ptr, size_t] * 2 + [buf, err]),
        "kestrove_decrypt_with": (status, [ptr, size_t, creds, ptr, size_t, buf, err]),
        "kestrove_unlock_with": (status, [ptr, size_t, creds, ctypes.POINTER(ctypes.c_void_p),
                                          err]),
        "kestrove_unlocked_decrypt": (status, [ptr, ptr, size_t, buf, err]),
        "kestrove_unlocked_authorise": (status, [ptr, ptr, size_t, buf, err]),
        "kestrove_unlocked_free": (None, [ptr]),
        "kestrove_base64url_encode": (status, [ptr, size_t, buf, err]),
        "kestrove_base64url_decode": (status, [ptr, size_t, buf, err]),
    }
    for fname, (restype, argtypes) in signatures.items():
        try:
            function = getattr(lib, fname)
        except AttributeError as e:
            raise ImportError(
                "kestrove: the C library %s has no %s: it is older than this package (%s). "
                "Install the Debian package libkestrove0 of version %s, or set KESTROVE_LIBRARY "
                "to a library of that version." % (where, fname, __version__, __version__),
                name="kestrove", path=path) from e
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


def library_version() -> str:
    """The C library's version, which is this package's."""
    return bytes(_lib.kestrove_version()).decode("ascii")


def _raise(message: str, status: int, reason: str) -> NoReturn:
    cls = _REASONS.get(reason)
    if cls is None:
        # A reason newer than this package: still an Error, with its name.
        raise Error(message, status, reason)
    raise cls(message, status, reason)


def _type_name(value: object) -> str:
    return "None" if value is None else type(value).__name__


class _Call:
    """The arguments of one C call: inputs as (pointer, size) pairs or views, library-made
    outputs read back as bytes, and on leaving, every output released and every temporary
    secret copy wiped (the library wipes its own buffers in kestrove_free)."""

    def __init__(self, outputs: int = 0) -> None:
        self.error = _Error()
        self.outputs = [_Buffer() for _ in range(outputs)]
        self._scratch: List[bytearray] = []  # copies of ours that may hold secrets
        self._keep: List[object] = []  # what the views point into, alive until the call ends

    def __enter__(self) -> "_Call":
        return self

    def __exit__(self, *exc: object) -> None:
        for out in self.outputs:
            _lib.kestrove_free(ctypes.byref(out))
        for scratch in self._scratch:
            _wipe(scratch)

    def raw(self, value: Raw, name: str) -> Tuple[Any, int]:
        """Keys, salts, sealed keys and ciphertexts: bytes-like only."""
        if isinstance(value, str):
            raise ArgumentTypeError("%s must be bytes, not str" % name)
        return self._pointer(value, name)

    def text(self, value: Text, name: str) -> Tuple[Any, int]:
        """Passwords and data: bytes-like, or str taken as its UTF-8 encoding."""
        if isinstance(value, str):
            copy = bytearray(_utf8(value, name))
            self._scratch.append(copy)
            value = copy
        return self._pointer(value, name)

    def _pointer(self, value: object, name: str) -> Tuple[Any, int]:
        if isinstance(value, bytes):
            return value, len(value)  # ctypes passes the object's own storage
        if isinstance(value, (bytearray, memoryview)):
            view = memoryview(value).cast("B")
            if not view.readonly and view.nbytes > 0:
                # The caller's own storage, no copy.
                return (ctypes.c_uint8 * view.nbytes).from_buffer(view), view.nbytes
            copy = bytearray(view)
            self._scratch.append(copy)
            return (ctypes.c_uint8 * len(copy)).from_buffer(copy) if copy else None, len(copy)
        raise ArgumentTypeError("%s must be bytes-like%s, not %s"
                                % (name, " or str" if name in _TEXT_NAMES else "",
                                   _type_name(value)))

    def view(self, value: Raw, name: str) -> "_View":
        """A raw value as a kestrove_view, for a record."""
        pointer, size = self.raw(value, name)
        self._keep.append(pointer)
        if pointer is None:
            address = None
        elif isinstance(pointer, bytes):
            address = ctypes.cast(ctypes.c_char_p(pointer), ctypes.c_void_p).value
        else:
            address = ctypes.addressof(pointer)
        return _View(address, size)

    def record(self, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
               master_public: Raw) -> Any:
        """The five stored values as a kestrove_credentials, by reference."""
        creds = _Credentials(self.view(salt, "salt"), self.view(sealed, "sealed"),
                             self.view(public, "public"), self.view(wrapped, "wrapped"),
                             self.view(master_public, "master_public"))
        self._keep.append(creds)
        return ctypes.byref(creds)

    def out(self, i: int) -> Any:
        return ctypes.byref(self.outputs[i])

    def take(self, i: int) -> bytes:
        b = self.outputs[i]
        return ctypes.string_at(b.data, b.size) if b.size else b""

    def check(self, status: int) -> None:
        """Raises the failure's exception: its class from the reason the library recorded for
        the step that failed, its text the library's message."""
        if status != 0:
            code = _lib.kestrove_error_reason(ctypes.byref(self.error))
            reason = bytes(_lib.kestrove_reason_name(code)).decode("ascii")
            if reason == "none":  # a failure always has one; never read "none" as success
                reason = "internal_error"
            _raise(bytes(self.error.message).decode("utf-8", "replace"), status, reason)


# Names of values that may be str (taken as UTF-8), for the messages of wrong types.
_TEXT_NAMES = frozenset({"password", "new_password", "data"})


def _utf8(text: str, name: str) -> bytes:
    """A str's UTF-8 bytes; a lone surrogate cannot be encoded, and is refused as input."""
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError as e:
        raise InvalidInput("%s is not valid text: %s at position %d"
                           % (name, e.reason, e.start)) from None


def _wipe(scratch: bytearray) -> None:
    if scratch:
        ctypes.memset((ctypes.c_char * len(scratch)).from_buffer(scratch), 0, len(scratch))


def _lengths(name: str, **values: Union[bytes, str]) -> str:
    """A record's repr that shows how long each value is and none of its bytes."""
    shown = ", ".join("%s=<%d %s>" % (key, len(value), "bytes" if isinstance(value, bytes)
                                      else "characters")
                      for key, value in values.items())
    return "%s(%s)" % (name, shown)


# --- base64url, the command line's encoding --------------------------------------------------

def to_base64url(data: Raw) -> str:
    """The unpadded base64url text of bytes (RFC 4648, section 5): how the command line shows
    every key, salt, sealed key and ciphertext."""
    with _Call(1) as c:
        c.check(_lib.kestrove_base64url_encode(*c.raw(data, "data"), c.out(0),
                                               ctypes.byref(c.error)))
        return c.take(0).decode("ascii")


def from_base64url(text: Union[str, bytes]) -> bytes:
    """Bytes from base64url text, read exactly as the command line reads its options: no
    padding; CR and LF are skipped wherever they are. Anything else raises
    :class:`InvalidInput` with the command line's text, ``illegal base64 data at input byte
    <n>`` (n counted in bytes of the UTF-8 text, from 0)."""
    if isinstance(text, str):
        encoded = _utf8(text, "text")
    elif isinstance(text, bytes):
        encoded = text
    else:
        raise ArgumentTypeError("text must be str, not %s" % _type_name(text))
    with _Call(1) as c:
        c.check(_lib.kestrove_base64url_decode(encoded, len(encoded), c.out(0),
                                               ctypes.byref(c.error)))
        return c.take(0)


# --- Records ---------------------------------------------------------------------------------

class UserRecord(Protocol):
    """Anything holding a user's own stored values: :class:`Credentials`,
    :class:`NewUserResult`."""

    @property
    def salt(self) -> bytes: ...

    @property
    def sealed(self) -> bytes: ...

    @property
    def public(self) -> bytes: ...


class MasterRecord(Protocol):
    """Anything holding a user's copy of the master key and the master public key:
    :class:`SetupResult`, :class:`Credentials`."""

    @property
    def wrapped(self) -> bytes: ...

    @property
    def master_public(self) -> bytes: ...


class NewUserResult(NamedTuple):
    """:func:`new_user`'s result. ``repr()`` shows the values' lengths, none of their bytes."""
    sealed: bytes  # uPri
    public: bytes  # uPub
    salt: bytes    # uSalt
    hash: str      # pHash

    def to_cli(self) -> Dict[str, str]:
        """The command line's names and text: ``uPri uPub uSalt pHash``."""
        return {"uPri": to_base64url(self.sealed), "uPub": to_base64url(self.public),
                "uSalt": to_base64url(self.salt), "pHash": self.hash}

    def __repr__(self) -> str:
        return _lengths("NewUserResult", sealed=self.sealed, public=self.public, salt=self.salt,
                        hash=self.hash)


class SetupResult(NamedTuple):
    """:func:`setup`'s result. ``repr()`` shows the values' lengths, none of their bytes."""
    wrapped: bytes        # umPri
    master_public: bytes  # mPub

    def to_cli(self) -> Dict[str, str]:
        """The command line's names and text: ``umPri mPub``."""
        return {"umPri": to_base64url(self.wrapped), "mPub": to_base64url(self.master_public)}

    def __repr__(self) -> str:
        return _lengths("SetupResult", wrapped=self.wrapped, master_public=self.master_public)


class ChangePassResult(NamedTuple):
    """:func:`change_pass`'s result: the fields in the order of :class:`NewUserResult` (0.2 had
    salt first). ``repr()`` shows the values' lengths, none of their bytes."""
    sealed: bytes  # new uPri
    salt: bytes    # new uSalt
    hash: str      # new pHash

    def to_cli(self) -> Dict[str, str]:
        """The command line's names and text, in its order: ``uSalt uPri pHash``."""
        return {"uSalt": to_base64url(self.salt), "uPri": to_base64url(self.sealed),
                "pHash": self.hash}

    def __repr__(self) -> str:
        return _lengths("ChangePassResult", sealed=self.sealed, salt=self.salt, hash=self.hash)


# The command line's name of each field of Credentials, in the order of its newUser and setup
# output.
_CLI_NAMES = (("sealed", "uPri"), ("public", "uPub"), ("salt", "uSalt"), ("wrapped", "umPri"),
              ("master_public", "mPub"))


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Credentials:
    """The five stored values a user needs to open the master key, as one record, so that they
    cannot be passed in the wrong order. Bytes-like values are kept as ``bytes``.

    ``repr()`` shows the values' lengths, none of their bytes; ``==`` compares in constant time.
    """
    salt: bytes           # uSalt: the seal's salt, 16 bytes
    sealed: bytes         # uPri: the sealed private key
    public: bytes         # uPub: the user's public key, 448 bytes
    wrapped: bytes        # umPri: the master key wrapped for the user
    master_public: bytes  # mPub: the master public key, 384 bytes

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, bytes):
                continue
            if isinstance(value, (bytearray, memoryview)):
                object.__setattr__(self, field.name, bytes(memoryview(value).cast("B")))
                continue
            raise ArgumentTypeError("Credentials.%s must be bytes, not %s"
                                    % (field.name, _type_name(value)))

    @classmethod
    def of(cls, user: UserRecord, master: MasterRecord) -> "Credentials":
        """The record of a user (a :class:`NewUserResult`) holding a copy of the master key (a
        :class:`SetupResult`)."""
        return cls(salt=user.salt, sealed=user.sealed, public=user.public,
                   wrapped=master.wrapped, master_public=master.master_public)

    @classmethod
    def from_cli(cls, mapping: Mapping[str, str]) -> "Credentials":
        """The record from a mapping with the command line's names and base64url text (``uSalt
        uPri uPub umPri mPub``; other keys, such as ``pHash``, are ignored), as a stored row
        read from JSON gives it. A missing or unreadable value raises :class:`InvalidInput`
        naming it."""
        if not isinstance(mapping, collections.abc.Mapping):
            raise ArgumentTypeError("mapping must be a mapping of the command line's names to "
                                    "base64url text, not %s" % _type_name(mapping))
        values: Dict[str, bytes] = {}
        for field, name in _CLI_NAMES:
            if name not in mapping:
                raise InvalidInput("missing %s" % name)
            text = mapping[name]
            if not isinstance(text, str):
                raise InvalidInput("%s: base64url text expected, not %s"
                                   % (name, _type_name(text)))
            try:
                values[field] = from_base64url(text)
            except InvalidInput as e:
                raise InvalidInput("%s: %s" % (name, e), e.status) from None
        return cls(**values)

    def to_cli(self) -> Dict[str, str]:
        """The record with the command line's names and base64url text: ``uPri uPub uSalt umPri
        mPub``."""
        return {name: to_base64url(getattr(self, field)) for field, name in _CLI_NAMES}

    def __repr__(self) -> str:
        return _lengths("Credentials", salt=self.salt, sealed=self.sealed, public=self.public,
                        wrapped=self.wrapped, master_public=self.master_public)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Credentials):
            return NotImplemented
        # Every field compared, each in constant time, so that the time tells nothing of where
        # two records differ.
        same = [hmac.compare_digest(getattr(self, f.name), getattr(other, f.name))
                for f in dataclasses.fields(self)]
        return all(same)

    def __hash__(self) -> int:
        # From the public values only: equal records have equal hashes.
        return hash((self.public, self.master_public))


def _is_raw(value: object) -> bool:
    return isinstance(value, (bytes, bytearray, memoryview, str))


def _forms(function: str, args: Tuple[Any, ...], kwargs: Dict[str, Any], record: str,
           is_record: Callable[[object], bool], new: Tuple[str, ...],
           old: Tuple[str, ...]) -> Tuple[bool, List[Any]]:
    """Binds a call that takes the stored values either as a record (the form ``new``, whose
    first name is the record's) or one by one (0.2's form ``old``): whether it is the record
    form, and the arguments in that form's order. A first value that is not bytes-like is taken
    for a record, so that a wrong one (None, a result of another kind) is named as such."""
    if args:
        use_new = is_record(args[0]) or not _is_raw(args[0])
    else:  # by keyword: the 0.2 form only when one of its own names is given
        use_new = record in kwargs or not any(name in kwargs for name in old if name not in new)
    names = new if use_new else old
    bound: Dict[str, Any] = dict(zip(names, args))
    if use_new and record in bound and not is_record(bound[record]):
        _wrong_call(function, new, old, "%s must be %s, not %s"
                    % (record, _RECORD_KINDS[record], _type_name(bound[record])))
    if len(args) > len(names):
        _wrong_call(function, new, old, "too many arguments")
    for key, value in kwargs.items():
        if key not in names:
            _wrong_call(function, new, old, "unexpected argument %s" % key)
        if key in bound:
            _wrong_call(function, new, old, "two values for %s" % key)
        bound[key] = value
    if use_new and record in bound and not is_record(bound[record]):
        _wrong_call(function, new, old, "%s must be %s, not %s"
                    % (record, _RECORD_KINDS[record], _type_name(bound[record])))
    missing = [n for n in names if n not in bound]
    if missing:
        _wrong_call(function, new, old, "missing %s" % ", ".join(missing))
    return use_new, [bound[n] for n in names]


_RECORD_KINDS = {"credentials": "a kestrove.Credentials",
                 "user": "a record with salt, sealed and public (Credentials, NewUserResult)"}


def _wrong_call(function: str, new: Tuple[str, ...], old: Tuple[str, ...], what: str) -> NoReturn:
    first = "password, new_password" if function == "change_pass" else "password"
    raise ArgumentTypeError("%s takes (%s, %s), or (%s, %s): %s"
                            % (function, first, ", ".join(new), first, ", ".join(old), what))


def _is_credentials(value: object) -> bool:
    return isinstance(value, Credentials)


def _is_user_record(value: object) -> bool:
    return (not _is_raw(value) and value is not None and
            all(hasattr(value, name) for name in ("salt", "sealed", "public")))


_OLD_CREDENTIALS = ("salt", "sealed", "public", "wrapped", "master_public")


def _record_of(c: _Call, use_new: bool, values: List[Any], count: int) -> Tuple[Any, List[Any]]:
    """The kestrove_credentials of a call in either form, and the arguments after them."""
    if use_new:
        creds = values[0]
        return c.record(creds.salt, creds.sealed, creds.public, creds.wrapped,
                        creds.master_public), values[1:]
    return c.record(*values[:count]), values[count:]


# --- The seven operations --------------------------------------------------------------------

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
def authorise(password: Text, credentials: Credentials, new_public: Raw) -> bytes: ...


@overload
def authorise(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
              master_public: Raw, new_public: Raw) -> bytes: ...


def authorise(password: Text, *args: Any, **kwargs: Any) -> bytes:
    """The master key, held by the user whose credentials are given, wrapped for new_public: the
    new user's ``wrapped`` (umPri). The stored values come as a :class:`Credentials` record, or
    (as in 0.2) one by one."""
    use_new, values = _forms("authorise", args, kwargs, "credentials", _is_credentials,
                             ("credentials", "new_public"), _OLD_CREDENTIALS + ("new_public",))
    with _Call(1) as c:
        pw = c.text(password, "password")
        record, (new_public,) = _record_of(c, use_new, values, 5)
        c.check(_lib.kestrove_authorise_with(*pw, record, *c.raw(new_public, "new_public"),
                                             c.out(0), ctypes.byref(c.error)))
        return c.take(0)


@overload
def change_pass(password: Text, new_password: Text, user: UserRecord) -> ChangePassResult: ...


@overload
def change_pass(password: Text, new_password: Text, salt: Raw, sealed: Raw,
                public: Raw) -> ChangePassResult: ...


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
        record = c.record(salt, sealed, public, b"", b"")
        c.check(_lib.kestrove_change_pass_with(*pw, *new_pw, record, c.out(0), c.out(1),
                                               c.out(2), ctypes.byref(c.error)))
        return ChangePassResult(c.take(0), c.take(1), c.take(2).decode("ascii"))


def encrypt(master_public: Raw, data: Text) -> bytes:
    """data (at most 326 bytes) encrypted under the master public key."""
    with _Call(1) as c:
        c.check(_lib.kestrove_encrypt(*c.raw(master_public, "master_public"),
                                      *c.text(data, "data"), c.out(0), ctypes.byref(c.error)))
        return c.take(0)


@overload
def decrypt(password: Text, credentials: Credentials, ciphertext: Raw) -> bytes: ...


@overload
def decrypt(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
            master_public: Raw, data: Raw) -> bytes: ...


def decrypt(password: Text, *args: Any, **kwargs: Any) -> bytes:
    """A ciphertext that encrypt made, decrypted by a user holding the master key. The stored
    values come as a :class:`Credentials` record, or (as in 0.2) one by one."""
    use_new, values = _forms("decrypt", args, kwargs, "credentials", _is_credentials,
                             ("credentials", "ciphertext"), _OLD_CREDENTIALS + ("data",))
    with _Call(1) as c:
        pw = c.text(password, "password")
        record, (ciphertext,) = _record_of(c, use_new, values, 5)
        c.check(_lib.kestrove_decrypt_with(*pw, record,
                                           *c.raw(ciphertext, "ciphertext" if use_new else "data"),
                                           c.out(0), ctypes.byref(c.error)))
        return c.take(0)


# --- Unlock once, decrypt many ---------------------------------------------------------------

_MADE_BY_UNLOCK = object()


class Unlocked:
    """A user's copy of the master key, opened once by :func:`unlock`. ``decrypt`` and
    ``authorise`` give what the functions of the same names give for the same credentials, and
    may be called from several threads at once. ``close()`` (or leaving a ``with`` block) wipes
    the key; afterwards both raise :class:`InvalidArgument` ``no unlocked key``. A handle cannot
    be copied or pickled (``TypeError``): unlock again from the credentials instead."""

    def __init__(self, made_by: object, handle: int) -> None:
        if made_by is not _MADE_BY_UNLOCK:
            raise ArgumentTypeError("an Unlocked key is made by kestrove.unlock()")
        self._handle: Optional[int] = handle
        self._users = 0  # calls in progress, which close() waits for
        self._lock = threading.Condition()

    def decrypt(self, data: Raw) -> bytes:
        """A ciphertext decrypted with the unlocked master key."""
        with _Call(1) as c:
            ct = c.raw(data, "data")
            handle = self._acquire()
            try:
                c.check(_lib.kestrove_unlocked_decrypt(handle, *ct, c.out(0),
                                                       ctypes.byref(c.error)))
            finally:
                self._release()
            return c.take(0)

    def authorise(self, new_public: Raw) -> bytes:
        """The unlocked master key wrapped for a new user's public key."""
        with _Call(1) as c:
            pub = c.raw(new_public, "new_public")
            handle = self._acquire()
            try:
                c.check(_lib.kestrove_unlocked_authorise(handle, *pub, c.out(0),
                                                         ctypes.byref(c.error)))
            finally:
                self._release()
            return c.take(0)

    def close(self) -> None:
        """Wipes and releases the key, once the calls in progress are done. Idempotent."""
        with self._lock:
            while self._users:
                self._lock.wait()
            handle, self._handle = self._handle, None
        if handle:
            _lib.kestrove_unlocked_free(handle)

    @property
    def closed(self) -> bool:
        """Whether the key has been released."""
        return not getattr(self, "_handle", None)

    def __enter__(self) -> "Unlocked":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<kestrove.Unlocked %s>" % ("closed" if self.closed else "open")

    # A copy would share the C handle, and release it a second time: refused, as is pickling,
    # which would write the handle's address and nothing of the key.
    def __copy__(self) -> NoReturn:
        raise TypeError("an Unlocked key cannot be copied: unlock again from the credentials")

    def __deepcopy__(self, memo: object) -> NoReturn:
        raise TypeError("an Unlocked key cannot be copied: unlock again from the credentials")

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError("an Unlocked key cannot be pickled: store the credentials instead")

    def __reduce__(self) -> NoReturn:
        raise TypeError("an Unlocked key cannot be pickled: store the credentials instead")

    def __del__(self) -> None:
        # Also when __init__ never ran to the end.
        handle = getattr(self, "_handle", None)
        if handle:
            self._handle = None
            _lib.kestrove_unlocked_free(handle)

    def _acquire(self) -> int:
        with self._lock:
            if not self._handle:
                raise InvalidArgument(_NO_UNLOCKED_KEY)
            self._users += 1
            return self._handle

    def _release(self) -> None:
        with self._lock:
            self._users -= 1
            self._lock.notify_all()


@overload
def unlock(password: Text, credentials: Credentials) -> Unlocked: ...


@overload
def unlock(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
           master_public: Raw) -> Unlocked: ...


def unlock(password: Text, *args: Any, **kwargs: Any) -> Unlocked:
    """Opens the user's copy of the master key once, for many decryptions. The stored values
    come as a :class:`Credentials` record, or (as in 0.2) one by one."""
    use_new, values = _forms("unlock", args, kwargs, "credentials", _is_credentials,
                             ("credentials",), _OLD_CREDENTIALS)
    with _Call() as c:
        pw = c.text(password, "password")
        record, _ = _record_of(c, use_new, values, 5)
        handle = ctypes.c_void_p()
        c.check(_lib.kestrove_unlock_with(*pw, record, ctypes.byref(handle),
                                          ctypes.byref(c.error)))
        return Unlocked(_MADE_BY_UNLOCK, handle.value or 0)
