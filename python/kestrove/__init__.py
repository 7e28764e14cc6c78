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

The functions block their thread until the library is done. In asyncio code use the awaitable
twins of :mod:`kestrove.aio` (``import kestrove.aio``), which keep the event loop running.
"""

__all__ = [
    "Error", "InternalError", "InvalidInput", "WrongPassword", "MismatchedCredentials",
    "BadCiphertext", "CostTooHigh", "NoMemory", "InvalidArgument", "ArgumentTypeError",
    "ArgumentValueError", "UnsafeHost", "HandleExpired",
    "Credentials", "UserRecord", "MasterRecord",
    "NewUserResult", "SetupResult", "ChangePassResult", "Unlocked",
    "RotateResult", "HandleStatus",
    "new_user", "setup", "check_pass", "authorise", "change_pass", "encrypt", "decrypt",
    "unlock", "library_version", "to_base64url", "from_base64url",
    "Runtime", "runtime", "check_value",
    "key_id", "envelope_key_id", "envelope_encrypt", "envelope_decrypt",
]

from ._base64url import from_base64url, to_base64url
from ._envelopes import envelope_decrypt, envelope_encrypt, envelope_key_id, key_id
from ._errors import (ArgumentTypeError, ArgumentValueError, BadCiphertext, CostTooHigh, Error,
                      HandleExpired, InternalError, InvalidArgument, InvalidInput,
                      MismatchedCredentials, NoMemory, UnsafeHost, WrongPassword)
from ._handle import HandleStatus, RotateResult, Unlocked, unlock
# The types of the arguments, which annotations may name as kestrove.Text and kestrove.Raw.
from ._native import Raw as Raw, Text as Text
from ._operations import (Runtime, authorise, change_pass, check_pass, check_value, decrypt,
                          encrypt, library_version, new_user, runtime, setup)
from ._package import __version__ as __version__
from ._records import (ChangePassResult, Credentials, MasterRecord, NewUserResult, SetupResult,
                       UserRecord)
