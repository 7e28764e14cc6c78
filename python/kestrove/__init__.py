# SPDX-License-Identifier: Apache-2.0
"""kestrove in-process: the key custody operations of the kestrove command, over its C library.

Keys, salts, sealed keys and ciphertexts are raw ``bytes`` (the command line's base64url is not
used here). Passwords, and the data given to :func:`encrypt`, may be ``bytes`` or ``str``
(encoded as UTF-8). Hashes are ``str``. Every failure raises :class:`Error`, whose ``str()`` is
the message the command line prints after ``Error: ``.

The library is ``libkestrove.so.0``, found by the system's loader, or the file named by the
environment variable ``KESTROVE_LIBRARY`` when it is set. Every function may be called from
several threads at once.
"""

import ctypes
import os
import threading
from typing import NamedTuple, Union

__version__ = "0.3.0"

__all__ = [
    "Error", "NewUserResult", "SetupResult", "ChangePassResult", "Unlocked",
    "new_user", "setup", "check_pass", "authorise", "change_pass", "encrypt", "decrypt",
    "unlock", "library_version",
]

Text = Union[bytes, bytearray, memoryview, str]
Raw = Union[bytes, bytearray, memoryview]


class Error(Exception):
    """A failed operation. ``str(error)`` is the command line's message; ``status`` is the C
    library's status code (1: the operation failed, 3: out of memory)."""

    def __init__(self, message: str, status: int = 1):
        super().__init__(message)
        self.status = status

    def __str__(self) -> str:
        return self.args[0]


class NewUserResult(NamedTuple):
    sealed: bytes
    public: bytes
    salt: bytes
    hash: str


class SetupResult(NamedTuple):
    wrapped: bytes
    master_public: bytes


class ChangePassResult(NamedTuple):
    salt: bytes
    sealed: bytes
    hash: str


# --- The C interface (kestrove.h) -------------------------------------------------------------

_MESSAGE_SIZE = 256
_NO_UNLOCKED_KEY = "no unlocked key"


class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("size", ctypes.c_size_t)]


class _Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("message", ctypes.c_char * _MESSAGE_SIZE)]


def _load() -> ctypes.CDLL:
    name = os.environ.get("KESTROVE_LIBRARY") or "libkestrove.so.0"
    lib = ctypes.CDLL(name)
    size_t, ptr, buf, err = ctypes.c_size_t, ctypes.c_void_p, ctypes.POINTER(_Buffer), \
        ctypes.POINTER(_Error)
    status = ctypes.c_int
    # Every function's types, so that ctypes neither truncates a size or pointer to int nor
    # guesses a return type.
    signatures = {
        "kestrove_free": (None, [buf]),
        "kestrove_version": (ctypes.c_char_p, []),
        "kestrove_new_user": (status, [ptr, size_t, buf, buf, buf, buf, err]),
        "kestrove_setup": (status, [ptr, size_t, buf, buf, err]),
        "kestrove_check_pass": (status, [ptr, size_t, ptr, size_t,
                                         ctypes.POINTER(ctypes.c_int), err]),
        "kestrove_authorise": (status, [ptr, size_t] * 7 + [buf, err]),
        "kestrove_change_pass": (status, [ptr, size_t] * 5 + [buf, buf, buf, err]),
        "kestrove_encrypt": (status, [ptr, size_t] * 2 + [buf, err]),
        "kestrove_decrypt": (status, [ptr, size_t] * 7 + [buf, err]),
        "kestrove_unlock": (status, [ptr, size_t] * 6 + [ctypes.POINTER(ctypes.c_void_p), err]),
        "kestrove_unlocked_decrypt": (status, [ptr, ptr, size_t, buf, err]),
        "kestrove_unlocked_authorise": (status, [ptr, ptr, size_t, buf, err]),
        "kestrove_unlocked_free": (None, [ptr]),
    }
    for fname, (restype, argtypes) in signatures.items():
        function = getattr(lib, fname)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


def library_version() -> str:
    """The C library's version, which is this package's."""
    return _lib.kestrove_version().decode("ascii")


class _Call:
    """The arguments of one C call: inputs as (pointer, size) pairs, library-made outputs read
    back as bytes, and on leaving, every output released and every temporary secret copy wiped
    (the library wipes its own buffers in kestrove_free)."""

    def __init__(self, outputs: int = 0):
        self.error = _Error()
        self.outputs = [_Buffer() for _ in range(outputs)]
        self._scratch = []  # bytearrays of ours that held secrets

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for out in self.outputs:
            _lib.kestrove_free(ctypes.byref(out))
        for scratch in self._scratch:
            _wipe(scratch)
        return False

    def raw(self, value: Raw, name: str):
        """Keys, salts, sealed keys and ciphertexts: bytes-like only."""
        if isinstance(value, str):
            raise TypeError("%s must be bytes, not str" % name)
        return self._pointer(value, name)

    def text(self, value: Text, name: str):
        """Passwords and data: bytes-like, or str taken as its UTF-8 encoding."""
        if isinstance(value, str):
            copy = bytearray(value, "utf-8")
            self._scratch.append(copy)
            value = copy
        return self._pointer(value, name)

    def _pointer(self, value, name: str):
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
        raise TypeError("%s must be bytes-like or str, not %s" % (name, type(value).__name__))

    def out(self, i: int):
        return ctypes.byref(self.outputs[i])

    def take(self, i: int) -> bytes:
        b = self.outputs[i]
        return ctypes.string_at(b.data, b.size) if b.size else b""

    def check(self, status: int) -> None:
        if status != 0:
            raise Error(self.error.message.decode("utf-8", "replace"), status)


def _wipe(scratch: bytearray) -> None:
    if scratch:
        ctypes.memset((ctypes.c_char * len(scratch)).from_buffer(scratch), 0, len(scratch))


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


def check_pass(password: Text, hash: str) -> bool:
    """Whether password matches a hash that new_user or change_pass made."""
    if not isinstance(hash, str):
        raise TypeError("hash must be str, not %s" % type(hash).__name__)
    encoded = hash.encode("utf-8")
    with _Call() as c:
        matches = ctypes.c_int(0)
        c.check(_lib.kestrove_check_pass(*c.text(password, "password"), encoded, len(encoded),
                                         ctypes.byref(matches), ctypes.byref(c.error)))
        return matches.value == 1


def authorise(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
              master_public: Raw, new_public: Raw) -> bytes:
    """The master key, held by the user whose credentials are given, wrapped for new_public."""
    with _Call(1) as c:
        args = _credentials(c, password, salt, sealed, public, wrapped, master_public)
        c.check(_lib.kestrove_authorise(*args, *c.raw(new_public, "new_public"), c.out(0),
                                        ctypes.byref(c.error)))
        return c.take(0)


def change_pass(password: Text, new_password: Text, salt: Raw, sealed: Raw,
                public: Raw) -> ChangePassResult:
    """The user's private key resealed under new_password, with a new salt and hash."""
    with _Call(3) as c:
        c.check(_lib.kestrove_change_pass(
            *c.text(password, "password"), *c.text(new_password, "new_password"),
            *c.raw(salt, "salt"), *c.raw(sealed, "sealed"), *c.raw(public, "public"),
            c.out(0), c.out(1), c.out(2), ctypes.byref(c.error)))
        return ChangePassResult(c.take(0), c.take(1), c.take(2).decode("ascii"))


def encrypt(master_public: Raw, data: Text) -> bytes:
    """data (at most 326 bytes) encrypted under the master public key."""
    with _Call(1) as c:
        c.check(_lib.kestrove_encrypt(*c.raw(master_public, "master_public"),
                                      *c.text(data, "data"), c.out(0), ctypes.byref(c.error)))
        return c.take(0)


def decrypt(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
            master_public: Raw, data: Raw) -> bytes:
    """A ciphertext that encrypt made, decrypted by a user holding the master key."""
    with _Call(1) as c:
        args = _credentials(c, password, salt, sealed, public, wrapped, master_public)
        c.check(_lib.kestrove_decrypt(*args, *c.raw(data, "data"), c.out(0),
                                      ctypes.byref(c.error)))
        return c.take(0)


def _credentials(c: _Call, password, salt, sealed, public, wrapped, master_public) -> list:
    return [*c.text(password, "password"), *c.raw(salt, "salt"), *c.raw(sealed, "sealed"),
            *c.raw(public, "public"), *c.raw(wrapped, "wrapped"),
            *c.raw(master_public, "master_public")]


# --- Unlock once, decrypt many ---------------------------------------------------------------

class Unlocked:
    """A user's copy of the master key, opened once by :func:`unlock`. ``decrypt`` and
    ``authorise`` give what the functions of the same names give for the same credentials, and
    may be called from several threads at once. ``close()`` (or leaving a ``with`` block) wipes
    the key; afterwards both raise :class:`Error` ``no unlocked key``."""

    def __init__(self, handle: int):
        self._handle = handle
        self._users = 0  # calls in progress, which close() waits for
        self._lock = threading.Condition()

    def decrypt(self, data: Raw) -> bytes:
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

    def __enter__(self) -> "Unlocked":
        return self

    def __exit__(self, *exc) -> bool:
        self.close()
        return False

    def __del__(self):
        # Also when __init__ never ran to the end.
        if getattr(self, "_handle", None):
            _lib.kestrove_unlocked_free(self._handle)
            self._handle = None

    def _acquire(self) -> int:
        with self._lock:
            if not self._handle:
                raise Error(_NO_UNLOCKED_KEY)
            self._users += 1
            return self._handle

    def _release(self) -> None:
        with self._lock:
            self._users -= 1
            self._lock.notify_all()


def unlock(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
           master_public: Raw) -> Unlocked:
    """Opens the user's copy of the master key once, for many decryptions."""
    with _Call() as c:
        args = _credentials(c, password, salt, sealed, public, wrapped, master_public)
        handle = ctypes.c_void_p()
        c.check(_lib.kestrove_unlock(*args, ctypes.byref(handle), ctypes.byref(c.error)))
        return Unlocked(handle.value)
