# SPDX-License-Identifier: Apache-2.0
"""The records the operations take and give: :class:`Credentials`, the five stored values a user
needs, the results of new_user, setup and change_pass, and the protocols that say which of them
hold a user's own values and which the master key's. The records write the command line's names
and base64url text (Credentials reads them too), and none shows its bytes in ``repr()``."""

import collections.abc
import dataclasses
import hmac
from typing import Dict, Mapping, NamedTuple, Protocol, Union

from ._base64url import from_base64url, to_base64url
from ._errors import ArgumentTypeError, InvalidInput, _type_name
from ._package import public


def _lengths(name: str, **values: Union[bytes, str]) -> str:
    """A record's repr that shows how long each value is and none of its bytes."""
    shown = ", ".join("%s=<%d %s>" % (key, len(value), "bytes" if isinstance(value, bytes)
                                      else "characters")
                      for key, value in values.items())
    return "%s(%s)" % (name, shown)


@public
class UserRecord(Protocol):
    """Anything holding a user's own stored values: :class:`Credentials`,
    :class:`NewUserResult`."""

    @property
    def salt(self) -> bytes: ...

    @property
    def sealed(self) -> bytes: ...

    @property
    def public(self) -> bytes: ...


@public
class MasterRecord(Protocol):
    """Anything holding a user's copy of the master key and the master public key:
    :class:`SetupResult`, :class:`Credentials`."""

    @property
    def wrapped(self) -> bytes: ...

    @property
    def master_public(self) -> bytes: ...


@public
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


@public
class SetupResult(NamedTuple):
    """:func:`setup`'s result. ``repr()`` shows the values' lengths, none of their bytes."""
    wrapped: bytes        # umPri
    master_public: bytes  # mPub

    def to_cli(self) -> Dict[str, str]:
        """The command line's names and text: ``umPri mPub``."""
        return {"umPri": to_base64url(self.wrapped), "mPub": to_base64url(self.master_public)}

    def __repr__(self) -> str:
        return _lengths("SetupResult", wrapped=self.wrapped, master_public=self.master_public)


@public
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


@public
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
