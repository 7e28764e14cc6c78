# SPDX-License-Identifier: Apache-2.0
"""The exceptions every failure raises: :class:`Error`, and a subclass for each reason the C
library tells failures apart by, so that a caller catches the one it can act on; and how a
failure's reason becomes its exception."""

from typing import ClassVar, Dict, NoReturn, Optional, Type

from ._package import public


@public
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


@public
class InternalError(Error):
    """libcrypto or the random source failed (rare)."""
    reason = "internal_error"


@public
class InvalidInput(Error):
    """A value's encoding, size or form is wrong: bad base64url, a key too large or too short,
    an even modulus, an unreadable hash, a stored record without one of its values."""
    reason = "invalid_input"


@public
class WrongPassword(Error):
    """The password does not open the sealed key (or salt, sealed key and public key do not
    belong together, which cannot be told apart)."""
    reason = "wrong_password"


@public
class MismatchedCredentials(Error):
    """The password opens the seal, but the wrapped master key or the master public key do not
    belong to it."""
    reason = "mismatched_credentials"


@public
class BadCiphertext(Error):
    """The ciphertext does not decrypt under the master key: one reason for every way it fails,
    with no detail."""
    reason = "bad_ciphertext"


@public
class CostTooHigh(Error):
    """A hash's cost is above the limit :func:`check_pass` was given; nothing was computed."""
    reason = "cost_too_high"


@public
class NoMemory(Error):
    """Memory ran out."""
    reason = "no_memory"
    _default_status = 3


@public
class InvalidArgument(Error):
    """A call the interface does not allow: an argument of the wrong type, a handle used after
    ``close()``."""
    reason = "invalid_argument"
    _default_status = 2


@public
class UnsafeHost(Error):
    """Kept for code written against 0.4's earlier builds, which refused a process with hooks of
    its own in libcrypto. No longer raised: kestrove runs on a copy of libcrypto of its own,
    which no hook of the process reaches."""
    reason = "unsafe_host"


@public
class HandleExpired(Error):
    """An :class:`Unlocked` handle reached one of the limits :func:`unlock` gave it (uses, idle
    time, age) and its key was wiped: unlock again from the credentials."""
    reason = "handle_expired"


@public
class ArgumentTypeError(InvalidArgument, TypeError):
    """An argument of the wrong Python type (``None``, ``str`` for a key): both an
    :class:`InvalidArgument` and a ``TypeError``."""


@public
class ArgumentValueError(InvalidArgument, ValueError):
    """An argument of the right type but a value no call takes (a cost limit below 1): both an
    :class:`InvalidArgument` and a ``ValueError``."""


_REASONS: Dict[str, Type[Error]] = {
    cls.reason: cls for cls in (InternalError, InvalidInput, WrongPassword, MismatchedCredentials,
                                BadCiphertext, CostTooHigh, NoMemory, InvalidArgument,
                                UnsafeHost, HandleExpired)
}


def _raise(message: str, status: int, reason: str) -> NoReturn:
    cls = _REASONS.get(reason)
    if cls is None:
        # A reason newer than this package: still an Error, with its name.
        raise Error(message, status, reason)
    raise cls(message, status, reason)


def _type_name(value: object) -> str:
    return "None" if value is None else type(value).__name__
