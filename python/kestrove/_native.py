# SPDX-License-Identifier: Apache-2.0
"""The C library underneath: finding and loading libkestrove.so.0 (or the file KESTROVE_LIBRARY
names), the structures of its interface (kestrove.h) and the types of every function, and
:class:`_Call`, which passes one call's arguments in, takes its results out, and releases and
wipes what the call leaves behind."""

import ctypes
import os
from typing import Any, Dict, List, Tuple, Union

from ._errors import ArgumentTypeError, InvalidInput, _raise, _type_name
from ._package import __version__

# What a call takes: raw values (keys, salts, sealed keys, ciphertexts) only as bytes-like, text
# (passwords, data) also as str, which it encodes as UTF-8.
Text = Union[bytes, bytearray, memoryview, str]
Raw = Union[bytes, bytearray, memoryview]


# --- The C interface (kestrove.h) -------------------------------------------------------------

_SONAME = "libkestrove.so.0"
_MESSAGE_SIZE = 256


class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("size", ctypes.c_size_t)]


class _Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("message", ctypes.c_char * _MESSAGE_SIZE)]


class _View(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]


class _Credentials(ctypes.Structure):
    _fields_ = [("salt", _View), ("sealed", _View), ("public_key", _View), ("wrapped", _View),
                ("master_public", _View)]


class _Limits(ctypes.Structure):
    _fields_ = [("max_uses", ctypes.c_uint64), ("idle_seconds", ctypes.c_uint32),
                ("max_age_seconds", ctypes.c_uint32)]


class _HandleStatus(ctypes.Structure):
    _fields_ = [("expired", ctypes.c_int), ("uses_left", ctypes.c_uint64),
                ("idle_seconds_left", ctypes.c_uint32), ("age_seconds_left", ctypes.c_uint32)]


# kestrove_handle_status's values for "no limit of this kind".
_NO_USE_LIMIT = 2**64 - 1
_NO_TIME_LIMIT = 2**32 - 1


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
        "kestrove_encrypt_ex": (status, [ptr, size_t] * 2 + [buf, err]),
        "kestrove_check_value": (status, [ctypes.c_char_p, ptr, size_t, err]),
        "kestrove_libcrypto": (ctypes.c_char_p, []),
        "kestrove_libcrypto_version": (ctypes.c_char_p, []),
        # The 0.2 functions, for the 0.2 forms: they take values of any size.
        "kestrove_decrypt": (status, [ptr, size_t] * 7 + [buf, err]),
        "kestrove_authorise": (status, [ptr, size_t] * 7 + [buf, err]),
        "kestrove_change_pass": (status, [ptr, size_t] * 5 + [buf, buf, buf, err]),
        "kestrove_unlock": (status, [ptr, size_t] * 6 + [ctypes.POINTER(ctypes.c_void_p), err]),
        "kestrove_decrypt_with": (status, [ptr, size_t, creds, ptr, size_t, buf, err]),
        "kestrove_unlock_with": (status, [ptr, size_t, creds, ctypes.POINTER(ctypes.c_void_p),
                                          err]),
        "kestrove_unlocked_decrypt": (status, [ptr, ptr, size_t, buf, err]),
        "kestrove_unlocked_authorise": (status, [ptr, ptr, size_t, buf, err]),
        "kestrove_unlocked_free": (None, [ptr]),
        "kestrove_unlock_limited": (status, [ptr, size_t, creds, ctypes.POINTER(_Limits),
                                             ctypes.POINTER(ctypes.c_void_p), err]),
        "kestrove_unlocked_rewrap": (status, [ptr, ptr, size_t, ptr, size_t, buf, err]),
        "kestrove_unlocked_rewrap_to": (status, [ptr, ptr, ptr, size_t, buf, err]),
        "kestrove_unlocked_rotate": (status, [ptr, ptr, size_t, buf, buf,
                                              ctypes.POINTER(ctypes.c_void_p), err]),
        "kestrove_unlocked_status": (status, [ptr, ctypes.POINTER(_HandleStatus)]),
        "kestrove_base64url_encode": (status, [ptr, size_t, buf, err]),
        "kestrove_base64url_decode": (status, [ptr, size_t, buf, err]),
        "kestrove_key_id": (status, [ptr, size_t, buf, err]),
        "kestrove_envelope_key_id": (status, [ptr, size_t, buf, err]),
        "kestrove_envelope_encrypt": (status, [ptr, size_t] * 3 + [buf, err]),
        "kestrove_envelope_decrypt": (status, [ptr, size_t, creds] + [ptr, size_t] * 2
                                      + [buf, err]),
        "kestrove_unlocked_envelope_decrypt": (status, [ptr] + [ptr, size_t] * 2 + [buf, err]),
        "kestrove_unlocked_envelope_rewrap": (status, [ptr] + [ptr, size_t] * 2 + [buf, err]),
        "kestrove_unlocked_envelope_rekey": (status, [ptr] + [ptr, size_t] * 3 + [buf, err]),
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
_TEXT_NAMES = frozenset({"password", "new_password", "data", "context"})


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
