# SPDX-License-Identifier: Apache-2.0
"""Key IDs and envelopes: names for public keys, and data of any size under the master public
key (docs/key-ids.md, docs/envelopes.md)."""

import ctypes
from typing import Any, Optional, Tuple

from ._errors import ArgumentTypeError, _type_name
from ._native import Raw, Text, _Call, _lib
from ._records import Credentials


def key_id(public: Raw) -> str:
    """The key ID of a public key (an mPub, or a uPub or nPub, told apart by their size): 43
    characters of base64url. It names the key and nothing more: it does not show that the key
    is genuine, who wrote what is tagged with it, or which key to encrypt to. Raises
    :class:`InvalidInput` for bytes that are not a kestrove public key."""
    with _Call(1) as c:
        c.check(_lib.kestrove_key_id(*c.raw(public, "public"), c.out(0), ctypes.byref(c.error)))
        return c.take(0).decode("ascii")


def envelope_key_id(envelope: Raw) -> str:
    """The key ID an envelope names for its master key. A hint that nothing checks (opening the
    envelope confirms it), for finding envelopes under a retired key without any password.
    Raises :class:`BadCiphertext` for bytes that are not an envelope, :class:`InvalidInput` for
    a plain ciphertext of :func:`encrypt`."""
    with _Call(1) as c:
        c.check(_lib.kestrove_envelope_key_id(*c.raw(envelope, "envelope"), c.out(0),
                                              ctypes.byref(c.error)))
        return c.take(0).decode("ascii")


def _context(c: _Call, context: Optional[Text]) -> Tuple[Any, int]:
    if context is None:
        return None, 0
    return c.text(context, "context")


def envelope_encrypt(master_public: Raw, data: Text, *, context: Optional[Text] = None) -> bytes:
    """data of any size (up to 2 GiB less 502 bytes) sealed in an envelope under the master
    public key: 502 bytes longer than data. ``context`` (bytes or str, up to 65535 bytes: a
    record ID, a column, a tenant) is bound to it and must be given again to open it. Anyone
    holding mPub can make an envelope: it says nothing about who wrote it."""
    with _Call(1) as c:
        c.check(_lib.kestrove_envelope_encrypt(*c.raw(master_public, "master_public"),
                                               *c.text(data, "data"), *_context(c, context),
                                               c.out(0), ctypes.byref(c.error)))
        return c.take(0)


def envelope_decrypt(password: Text, credentials: Credentials, envelope: Raw, *,
                     context: Optional[Text] = None) -> bytes:
    """An envelope opened by a user holding the master key. Every way an envelope can fail
    (changed, cut, another context, not under this master key) raises :class:`BadCiphertext`;
    a plain ciphertext of :func:`encrypt` raises :class:`InvalidInput` naming the mix-up."""
    if not isinstance(credentials, Credentials):
        raise ArgumentTypeError("credentials must be a kestrove.Credentials, not %s"
                                % _type_name(credentials))
    with _Call(1) as c:
        record = c.record(credentials.salt, credentials.sealed, credentials.public,
                          credentials.wrapped, credentials.master_public)
        c.check(_lib.kestrove_envelope_decrypt(*c.text(password, "password"), record,
                                               *c.raw(envelope, "envelope"),
                                               *_context(c, context), c.out(0),
                                               ctypes.byref(c.error)))
        return c.take(0)
