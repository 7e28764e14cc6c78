# SPDX-License-Identifier: Apache-2.0
"""Unlock once, decrypt many: :func:`unlock` opens a user's copy of the master key once, and the
:class:`Unlocked` handle it gives decrypts and authorises with it until closed."""

import ctypes
import threading
from typing import Any, NoReturn, Optional, overload

from ._arguments import (_OLD_CREDENTIALS, _forms, _is_credentials, _loose, _record_of, form,
                         shows_forms)
from ._errors import ArgumentTypeError, InvalidArgument
from ._native import Raw, Text, _Call, _lib
from ._package import public
from ._records import Credentials

_NO_UNLOCKED_KEY = "no unlocked key"
_MADE_BY_UNLOCK = object()


@public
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
@form
def unlock(password: Text, credentials: Credentials) -> Unlocked: ...


@overload
@form
def unlock(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
           master_public: Raw) -> Unlocked: ...


@shows_forms
def unlock(password: Text, *args: Any, **kwargs: Any) -> Unlocked:
    """Opens the user's copy of the master key once, for many decryptions. The stored values
    come as a :class:`Credentials` record, or (as in 0.2) one by one."""
    use_new, values = _forms("unlock", args, kwargs, "credentials", _is_credentials,
                             ("credentials",), _OLD_CREDENTIALS)
    with _Call() as c:
        pw = c.text(password, "password")
        handle = ctypes.c_void_p()
        if use_new:
            record, _ = _record_of(c, use_new, values, 5)
            c.check(_lib.kestrove_unlock_with(*pw, record, ctypes.byref(handle),
                                              ctypes.byref(c.error)))
        else:
            loose, _ = _loose(c, values, 5)
            c.check(_lib.kestrove_unlock(*pw, *loose, ctypes.byref(handle),
                                         ctypes.byref(c.error)))
        return Unlocked(_MADE_BY_UNLOCK, handle.value or 0)
