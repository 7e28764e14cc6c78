# SPDX-License-Identifier: Apache-2.0
"""Unlock once, decrypt many: :func:`unlock` opens a user's copy of the master key once, and the
:class:`Unlocked` handle it gives decrypts and authorises with it until closed."""

import ctypes
import threading
from typing import Any, Dict, NamedTuple, NoReturn, Optional, overload

from ._arguments import (_OLD_CREDENTIALS, _forms, _is_credentials, _loose, _record_of, form,
                         shows_forms)
from ._base64url import to_base64url
from ._errors import ArgumentTypeError, ArgumentValueError, InvalidArgument, _type_name
from ._native import (_NO_TIME_LIMIT, _NO_USE_LIMIT, Raw, Text, _Call, _HandleStatus, _Limits,
                      _lib)
from ._package import public
from ._records import Credentials

_NO_UNLOCKED_KEY = "no unlocked key"
_MADE_BY_UNLOCK = object()


class _OneOwner:
    """Refuses copies and pickles of an unlocked key: a copy would share the C handle and
    release it a second time; a pickle would write the handle's address and nothing of the
    key."""

    def __copy__(self) -> NoReturn:
        raise TypeError("an Unlocked key cannot be copied: unlock again from the credentials")

    def __deepcopy__(self, memo: object) -> NoReturn:
        raise TypeError("an Unlocked key cannot be copied: unlock again from the credentials")

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError("an Unlocked key cannot be pickled: store the credentials instead")

    def __reduce__(self) -> NoReturn:
        raise TypeError("an Unlocked key cannot be pickled: store the credentials instead")


@public
class Unlocked(_OneOwner):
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

    def rewrap(self, master_public: Raw, ciphertext: Raw) -> bytes:
        """A ciphertext under this handle's master key made a ciphertext of the same data under
        another master public key (a rotation's new one). The data never reaches Python: the
        library decrypts it into memory it wipes and encrypts it again at once. Raises
        :class:`BadCiphertext` for a ciphertext not under this master key, :class:`InvalidInput`
        for a malformed ``master_public`` (then no use of a limited handle is spent)."""
        with _Call(1) as c:
            pub = c.raw(master_public, "master_public")
            ct = c.raw(ciphertext, "ciphertext")
            handle = self._acquire()
            try:
                c.check(_lib.kestrove_unlocked_rewrap(handle, *pub, *ct, c.out(0),
                                                      ctypes.byref(c.error)))
            finally:
                self._release()
            return c.take(0)

    def envelope_decrypt(self, envelope: Raw, *, context: Optional[Text] = None) -> bytes:
        """An envelope opened with the unlocked master key (one use): what
        :func:`envelope_decrypt` gives. Every way an envelope can fail raises
        :class:`BadCiphertext`."""
        with _Call(1) as c:
            sealed = c.raw(envelope, "envelope")
            bound = c.text(context, "context") if context is not None else (None, 0)
            handle = self._acquire()
            try:
                c.check(_lib.kestrove_unlocked_envelope_decrypt(handle, *sealed, *bound,
                                                                c.out(0), ctypes.byref(c.error)))
            finally:
                self._release()
            return c.take(0)

    def envelope_rewrap(self, master_public: Raw, envelope: Raw) -> bytes:
        """The envelope with its data key wrapped again for ``master_public`` (a rotation's new
        mPub) and that key's ID, the body left as it is: the same cost whatever its size. The
        data key is checked against the envelope's commitment; the body is checked when it is
        opened. The data key stays the same: after removing someone who may have kept it, use
        :meth:`envelope_rekey`. One use of a limited handle."""
        with _Call(1) as c:
            pub = c.raw(master_public, "master_public")
            sealed = c.raw(envelope, "envelope")
            handle = self._acquire()
            try:
                c.check(_lib.kestrove_unlocked_envelope_rewrap(handle, *pub, *sealed, c.out(0),
                                                               ctypes.byref(c.error)))
            finally:
                self._release()
            return c.take(0)

    def envelope_rekey(self, master_public: Raw, envelope: Raw, *,
                       context: Optional[Text] = None) -> bytes:
        """The envelope opened (with ``context``) and sealed again, with the same context,
        under a new data key for ``master_public``: nothing of the old data key is left."""
        with _Call(1) as c:
            pub = c.raw(master_public, "master_public")
            sealed = c.raw(envelope, "envelope")
            bound = c.text(context, "context") if context is not None else (None, 0)
            handle = self._acquire()
            try:
                c.check(_lib.kestrove_unlocked_envelope_rekey(handle, *pub, *sealed, *bound,
                                                              c.out(0), ctypes.byref(c.error)))
            finally:
                self._release()
            return c.take(0)

    def rotate(self, public: Raw) -> "RotateResult":
        """A new master key wrapped for ``public`` (the caller's own uPub, usually), as
        :func:`setup` makes it, and an :class:`Unlocked` handle on it that needs no unlock. The
        new handle has this one's limits, counted afresh; this handle is left as it was (the
        rotation spends none of its uses) until closed."""
        with _Call(2) as c:
            pub = c.raw(public, "public")
            fresh = ctypes.c_void_p()
            handle = self._acquire()
            try:
                c.check(_lib.kestrove_unlocked_rotate(handle, *pub, c.out(0), c.out(1),
                                                      ctypes.byref(fresh),
                                                      ctypes.byref(c.error)))
            finally:
                self._release()
            made = Unlocked(_MADE_BY_UNLOCK, fresh.value or 0)
            return RotateResult(c.take(0), c.take(1), made)

    def status(self) -> "HandleStatus":
        """What is left of the handle's limits (never anything secret). Raises
        :class:`InvalidArgument` once closed."""
        out = _HandleStatus()
        handle = self._acquire()
        try:
            _lib.kestrove_unlocked_status(handle, ctypes.byref(out))
        finally:
            self._release()
        return HandleStatus(
            expired=bool(out.expired),
            uses_left=None if out.uses_left == _NO_USE_LIMIT else int(out.uses_left),
            idle_seconds_left=(None if out.idle_seconds_left == _NO_TIME_LIMIT
                               else int(out.idle_seconds_left)),
            age_seconds_left=(None if out.age_seconds_left == _NO_TIME_LIMIT
                              else int(out.age_seconds_left)))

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


@public
class RotateResult(NamedTuple):
    """:meth:`Unlocked.rotate`'s result: the new master key wrapped for the caller and the new
    master public key, as :func:`setup` gives them, and the unlocked handle on the new key.
    ``repr()`` shows the values' lengths, none of their bytes."""
    wrapped: bytes        # umPri
    master_public: bytes  # mPub
    handle: Unlocked

    def to_cli(self) -> Dict[str, str]:
        """The command line's names and text: ``umPri mPub``."""
        return {"umPri": to_base64url(self.wrapped), "mPub": to_base64url(self.master_public)}

    def __repr__(self) -> str:
        return "RotateResult(wrapped=<%d bytes>, master_public=<%d bytes>, handle=%r)" % (
            len(self.wrapped), len(self.master_public), self.handle)


@public
class HandleStatus(NamedTuple):
    """:meth:`Unlocked.status`: whether the key has been wiped by a limit, and what is left of
    each limit (``None``: the handle has no limit of that kind). Seconds are rounded up."""
    expired: bool
    uses_left: Optional[int]
    idle_seconds_left: Optional[int]
    age_seconds_left: Optional[int]


_LIMITS = (("max_uses", _NO_USE_LIMIT), ("idle_seconds", _NO_TIME_LIMIT),
           ("max_age_seconds", _NO_TIME_LIMIT))


def _limit(name: str, value: object, largest: int) -> int:
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentTypeError("%s must be an int or None, not %s" % (name, _type_name(value)))
    if not 0 <= value <= largest:
        raise ArgumentValueError("%s must be from 0 (no limit) to %d, not %d"
                                 % (name, largest, value))
    return value


@overload
@form
def unlock(password: Text, credentials: Credentials, *, max_uses: Optional[int] = None,
           idle_seconds: Optional[int] = None,
           max_age_seconds: Optional[int] = None) -> Unlocked: ...


@overload
@form
def unlock(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
           master_public: Raw, *, max_uses: Optional[int] = None,
           idle_seconds: Optional[int] = None,
           max_age_seconds: Optional[int] = None) -> Unlocked: ...


@shows_forms
def unlock(password: Text, *args: Any, **kwargs: Any) -> Unlocked:
    """Opens the user's copy of the master key once, for many decryptions. The stored values
    come as a :class:`Credentials` record, or (as in 0.2) one by one.

    Limits (each ``None`` or 0 for none): ``max_uses`` private-key operations (``decrypt``,
    ``authorise``, ``rewrap``, failed ones included), ``idle_seconds`` since the last of them,
    ``max_age_seconds`` since the unlock. At a limit the key is wiped at once, by a thread of
    the library when no call comes, and every later call raises :class:`HandleExpired`."""
    limits = [_limit(name, kwargs.pop(name, None), largest) for name, largest in _LIMITS]
    use_new, values = _forms("unlock", args, kwargs, "credentials", _is_credentials,
                             ("credentials",), _OLD_CREDENTIALS)
    with _Call() as c:
        pw = c.text(password, "password")
        handle = ctypes.c_void_p()
        if any(limits):
            # Limits are 0.4's: the record is checked by shape in either form.
            record, _ = _record_of(c, use_new, values, 5)
            given = _Limits(*limits)
            c.check(_lib.kestrove_unlock_limited(*pw, record, ctypes.byref(given),
                                                 ctypes.byref(handle), ctypes.byref(c.error)))
        elif use_new:
            record, _ = _record_of(c, use_new, values, 5)
            c.check(_lib.kestrove_unlock_with(*pw, record, ctypes.byref(handle),
                                              ctypes.byref(c.error)))
        else:
            loose, _ = _loose(c, values, 5)
            c.check(_lib.kestrove_unlock(*pw, *loose, ctypes.byref(handle),
                                         ctypes.byref(c.error)))
        return Unlocked(_MADE_BY_UNLOCK, handle.value or 0)
