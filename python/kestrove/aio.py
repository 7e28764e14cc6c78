# SPDX-License-Identifier: Apache-2.0
"""kestrove for asyncio: every operation as a coroutine that runs the blocking call on a pool of
threads of kestrove's own, so that the event loop keeps running while a key is made, a password
hashed or a key unlocked::

    import kestrove, kestrove.aio

    alice = await kestrove.aio.new_user("alice secret")     # seconds, the loop runs meanwhile
    master = await kestrove.aio.setup(alice.public)
    creds = kestrove.Credentials.of(alice, master)
    ct = await kestrove.aio.encrypt(creds.master_public, "the launch code is 0000")
    async with await kestrove.aio.unlock("alice secret", creds) as key:
        plain = await key.decrypt(ct)

Each coroutine takes what its blocking twin in :mod:`kestrove` takes (the record forms and the
0.2 forms alike), returns what it returns and raises the same exceptions. The functions of
:mod:`kestrove` block the calling thread until the C library is done, and called from a
coroutine they freeze the whole loop with it: in asyncio code use these.

The pool is this module's, not the loop's default executor, so that a burst of key generations
never holds up what the loop runs there (``getaddrinfo``, for one), and it has a thread for each
processor the process may use (two at least): the work is arithmetic, and more threads would
only take turns.
ctypes releases the GIL for the length of each C call, so the threads run in parallel.
A ``bytearray`` or ``memoryview`` argument is read in place by the thread: leave it unchanged
until the call is done. A cancelled call still runs to its end in its thread (C cannot be
interrupted); what it made is dropped, and a key it unlocked is closed at once.
"""

import asyncio
import concurrent.futures
import os
from typing import Any, Callable, Dict, NamedTuple, NoReturn, Optional, TypeVar, Union, overload

from . import _envelopes, _handle, _operations
from ._base64url import to_base64url
from ._handle import HandleStatus, _OneOwner
from ._arguments import form, shows_forms
from ._errors import ArgumentTypeError
from ._native import Raw, Text
from ._records import ChangePassResult, Credentials, NewUserResult, SetupResult, UserRecord

__all__ = ["new_user", "setup", "check_pass", "authorise", "change_pass", "encrypt", "decrypt",
           "unlock", "Unlocked", "RotateResult", "envelope_encrypt", "envelope_decrypt"]

_Result = TypeVar("_Result")


def _workers() -> int:
    try:
        return max(2, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(2, os.cpu_count() or 1)


def _new_pool() -> concurrent.futures.ThreadPoolExecutor:
    return concurrent.futures.ThreadPoolExecutor(max_workers=_workers(),
                                                 thread_name_prefix="kestrove")


_pool = _new_pool()


def _after_fork_in_child() -> None:
    # A forked child has none of its parent's threads, but a pool made before the fork believes
    # its idle workers are still there and would hand them work that nobody runs: the child
    # starts with a pool of its own.
    global _pool
    _pool = _new_pool()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _submit(call: Callable[..., _Result], *args: Any,
            **kwargs: Any) -> "concurrent.futures.Future[_Result]":
    return _pool.submit(call, *args, **kwargs)


async def _run(call: Callable[..., _Result], *args: Any, **kwargs: Any) -> _Result:
    """call(*args, **kwargs) on the pool, awaited without blocking the loop."""
    return await asyncio.wrap_future(_submit(call, *args, **kwargs))


# --- The operations ------------------------------------------------------------------------

async def new_user(password: Text) -> NewUserResult:
    """:func:`kestrove.new_user`, awaitable: a new user's key pair sealed under password, and
    the password's hash. Key generation takes seconds; the loop runs meanwhile."""
    return await _run(_operations.new_user, password)


async def setup(public: Raw) -> SetupResult:
    """:func:`kestrove.setup`, awaitable: a new master key pair, its private half wrapped for
    the user whose public key is given."""
    return await _run(_operations.setup, public)


async def check_pass(password: Text, hash: str, max_cost: Optional[int] = None) -> bool:
    """:func:`kestrove.check_pass`, awaitable: whether password matches the hash; a hash whose
    cost is above ``max_cost`` raises :class:`kestrove.CostTooHigh` before anything is
    computed."""
    return await _run(_operations.check_pass, password, hash, max_cost)


@overload
@form
async def authorise(password: Text, credentials: Credentials, new_public: Raw) -> bytes: ...


@overload
@form
async def authorise(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
                    master_public: Raw, new_public: Raw) -> bytes: ...


@shows_forms
async def authorise(password: Text, *args: Any, **kwargs: Any) -> bytes:
    """:func:`kestrove.authorise`, awaitable: the master key, held by the user whose credentials
    are given, wrapped for new_public."""
    return await _run(_operations.authorise, password, *args, **kwargs)


@overload
@form
async def change_pass(password: Text, new_password: Text,
                      user: UserRecord) -> ChangePassResult: ...


@overload
@form
async def change_pass(password: Text, new_password: Text, salt: Raw, sealed: Raw,
                      public: Raw) -> ChangePassResult: ...


@shows_forms
async def change_pass(password: Text, new_password: Text, *args: Any,
                      **kwargs: Any) -> ChangePassResult:
    """:func:`kestrove.change_pass`, awaitable: the user's private key resealed under
    new_password, with a new salt and hash."""
    return await _run(_operations.change_pass, password, new_password, *args, **kwargs)


async def encrypt(master_public: Raw, data: Text) -> bytes:
    """:func:`kestrove.encrypt`, awaitable: data (at most 326 bytes) encrypted under the master
    public key."""
    return await _run(_operations.encrypt, master_public, data)


@overload
@form
async def decrypt(password: Text, credentials: Credentials, ciphertext: Raw) -> bytes: ...


@overload
@form
async def decrypt(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
                  master_public: Raw, data: Raw) -> bytes: ...


@shows_forms
async def decrypt(password: Text, *args: Any, **kwargs: Any) -> bytes:
    """:func:`kestrove.decrypt`, awaitable: a ciphertext that encrypt made, decrypted by a user
    holding the master key."""
    return await _run(_operations.decrypt, password, *args, **kwargs)


async def envelope_encrypt(master_public: Raw, data: Text, *,
                           context: Optional[Text] = None) -> bytes:
    """:func:`kestrove.envelope_encrypt`, awaitable: data of any size sealed in an envelope
    under the master public key, bound to ``context``."""
    return await _run(_envelopes.envelope_encrypt, master_public, data, context=context)


async def envelope_decrypt(password: Text, credentials: Credentials, envelope: Raw, *,
                           context: Optional[Text] = None) -> bytes:
    """:func:`kestrove.envelope_decrypt`, awaitable: an envelope opened by a user holding the
    master key."""
    return await _run(_envelopes.envelope_decrypt, password, credentials, envelope,
                      context=context)


# --- Unlock once, decrypt many -------------------------------------------------------------

_MADE_BY_UNLOCK = object()


class Unlocked(_OneOwner):
    """A user's copy of the master key, opened once by :func:`unlock`: a
    :class:`kestrove.Unlocked` whose calls are awaited. Each method is the blocking handle's
    method of the same name, run on the pool, with the same arguments, results and exceptions
    (:class:`kestrove.HandleExpired` once a limit wiped the key); several may run from several
    tasks at once. ``await aclose()`` (or leaving an ``async with`` block) wipes the key once
    the calls in progress are done; afterwards every call raises
    :class:`kestrove.InvalidArgument` ``no unlocked key``. It cannot be copied or pickled
    (``TypeError``)."""

    def __init__(self, made_by: object, key: _handle.Unlocked) -> None:
        if made_by is not _MADE_BY_UNLOCK:
            raise ArgumentTypeError("a kestrove.aio.Unlocked key is made by kestrove.aio.unlock()")
        self._key = key

    async def decrypt(self, data: Raw) -> bytes:
        """A ciphertext decrypted with the unlocked master key."""
        return await _run(self._key.decrypt, data)

    async def authorise(self, new_public: Raw) -> bytes:
        """The unlocked master key wrapped for a new user's public key."""
        return await _run(self._key.authorise, new_public)

    async def rewrap(self, master_public: Raw, ciphertext: Raw) -> bytes:
        """:meth:`kestrove.Unlocked.rewrap`, awaitable: a ciphertext under this handle's master
        key made one of the same data under another master public key, the data never reaching
        Python."""
        return await _run(self._key.rewrap, master_public, ciphertext)

    async def rotate(self, public: Raw) -> "RotateResult":
        """:meth:`kestrove.Unlocked.rotate`, awaitable: a new master key wrapped for ``public``
        and a :class:`kestrove.aio.Unlocked` on it, with this handle's limits counted afresh.
        Cancelled while it runs, the new key is closed as soon as it is made."""
        future = _submit(self._key.rotate, public)
        try:
            made = await asyncio.wrap_future(future)
        except asyncio.CancelledError:
            future.add_done_callback(_close_unclaimed_rotation)
            raise
        return RotateResult(made.wrapped, made.master_public,
                            Unlocked(_MADE_BY_UNLOCK, made.handle))

    async def status(self) -> HandleStatus:
        """:meth:`kestrove.Unlocked.status`, awaitable: what is left of the handle's limits
        (never anything secret)."""
        return await _run(self._key.status)

    async def rewrap_to(self, target: "Union[Unlocked, _handle.Unlocked]",
                        ciphertext: Raw) -> bytes:
        """:meth:`kestrove.Unlocked.rewrap_to`, awaited: the ciphertext made one of the same data
        under ``target``'s master key (a :class:`kestrove.aio.Unlocked` or a
        :class:`kestrove.Unlocked`, such as :meth:`kestrove.Unlocked.rotate`'s handle)."""
        key = target._key if isinstance(target, Unlocked) else target
        return await _run(self._key.rewrap_to, key, ciphertext)

    async def envelope_decrypt(self, envelope: Raw, *, context: Optional[Text] = None) -> bytes:
        """An envelope opened with the unlocked master key."""
        return await _run(self._key.envelope_decrypt, envelope, context=context)

    async def envelope_rewrap(self, master_public: Raw, envelope: Raw) -> bytes:
        """The envelope's data key wrapped again for another master public key."""
        return await _run(self._key.envelope_rewrap, master_public, envelope)

    async def envelope_rekey(self, master_public: Raw, envelope: Raw, *,
                             context: Optional[Text] = None) -> bytes:
        """The envelope sealed again under a new data key for ``master_public``."""
        return await _run(self._key.envelope_rekey, master_public, envelope, context=context)

    async def aclose(self) -> None:
        """Wipes and releases the key, once the calls in progress are done (waited for on the
        pool, not on the loop). Idempotent."""
        if not self._key.closed:
            await _run(self._key.close)

    @property
    def closed(self) -> bool:
        """Whether the key has been released."""
        return self._key.closed

    async def __aenter__(self) -> "Unlocked":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __repr__(self) -> str:
        return "<kestrove.aio.Unlocked %s>" % self._key._state()


class RotateResult(NamedTuple):
    """:meth:`Unlocked.rotate`'s result: as :class:`kestrove.RotateResult`, with the handle on
    the new key a :class:`kestrove.aio.Unlocked`."""
    wrapped: bytes        # umPri
    master_public: bytes  # mPub
    handle: Unlocked

    def to_cli(self) -> Dict[str, str]:
        """The command line's names and text: ``umPri mPub``."""
        return {"umPri": to_base64url(self.wrapped), "mPub": to_base64url(self.master_public)}

    def __repr__(self) -> str:
        return "RotateResult(wrapped=<%d bytes>, master_public=<%d bytes>, handle=%r)" % (
            len(self.wrapped), len(self.master_public), self.handle)


def _close_unclaimed_rotation(future: "concurrent.futures.Future[_handle.RotateResult]") -> None:
    if not future.cancelled() and future.exception() is None:
        future.result().handle.close()


def _close_unclaimed(future: "concurrent.futures.Future[_handle.Unlocked]") -> None:
    if not future.cancelled() and future.exception() is None:
        future.result().close()


@overload
@form
async def unlock(password: Text, credentials: Credentials, *, max_uses: Optional[int] = None,
                 idle_seconds: Optional[int] = None,
                 max_age_seconds: Optional[int] = None) -> Unlocked: ...


@overload
@form
async def unlock(password: Text, salt: Raw, sealed: Raw, public: Raw, wrapped: Raw,
                 master_public: Raw, *, max_uses: Optional[int] = None,
                 idle_seconds: Optional[int] = None,
                 max_age_seconds: Optional[int] = None) -> Unlocked: ...


@shows_forms
async def unlock(password: Text, *args: Any, **kwargs: Any) -> Unlocked:
    """:func:`kestrove.unlock`, awaitable: opens the user's copy of the master key once, for
    many decryptions, as an :class:`Unlocked` whose calls are awaited. Cancelled while the key
    is being opened, it closes the key as soon as it is open, rather than leave it to the
    garbage collector."""
    future = _submit(_handle.unlock, password, *args, **kwargs)
    try:
        key = await asyncio.wrap_future(future)
    except asyncio.CancelledError:
        future.add_done_callback(_close_unclaimed)
        raise
    return Unlocked(_MADE_BY_UNLOCK, key)
