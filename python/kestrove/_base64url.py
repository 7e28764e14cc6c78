# SPDX-License-Identifier: Apache-2.0
"""base64url, the command line's encoding of every key, salt, sealed key and ciphertext, encoded
and decoded by the C library, so that the package accepts and refuses exactly the text the
command line does. A module of its own because the records write it and the operations return
records."""

import ctypes
from typing import Union

from ._errors import ArgumentTypeError, _type_name
from ._native import Raw, _Call, _lib, _utf8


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
    <n>`` (n counted in bytes of the UTF-8 text, from 0); where the text holds ``+``, ``/`` or
    ``=`` (standard base64, or padding), a note follows in parentheses saying that values are
    base64url without padding and where the first of those is."""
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
