# SPDX-License-Identifier: Apache-2.0
"""The two forms of the calls that take a user's stored values: as one record
(:class:`Credentials`, or anything with a user's ``salt``, ``sealed`` and ``public``), or one by
one as in 0.2, and the signature such a call shows. Shared by the operations, unlock and their
awaitable twins in :mod:`kestrove.aio`."""

import inspect
from typing import Any, Callable, Dict, List, NoReturn, Tuple, TypeVar

from ._errors import ArgumentTypeError, _type_name
from ._native import _Call
from ._records import Credentials


def _is_raw(value: object) -> bool:
    return isinstance(value, (bytes, bytearray, memoryview, str))


def _forms(function: str, args: Tuple[Any, ...], kwargs: Dict[str, Any], record: str,
           is_record: Callable[[object], bool], new: Tuple[str, ...],
           old: Tuple[str, ...]) -> Tuple[bool, List[Any]]:
    """Binds a call that takes the stored values either as a record (the form ``new``, whose
    first name is the record's) or one by one (0.2's form ``old``): whether it is the record
    form, and the arguments in that form's order. A first value that is not bytes-like is taken
    for a record, so that a wrong one (None, a result of another kind) is named as such."""
    if args:
        use_new = is_record(args[0]) or not _is_raw(args[0])
    else:  # by keyword: the 0.2 form only when one of its own names is given
        use_new = record in kwargs or not any(name in kwargs for name in old if name not in new)
    names = new if use_new else old
    bound: Dict[str, Any] = dict(zip(names, args))
    if use_new and record in bound and not is_record(bound[record]):
        _wrong_call(function, new, old, "%s must be %s, not %s"
                    % (record, _RECORD_KINDS[record], _type_name(bound[record])))
    if len(args) > len(names):
        _wrong_call(function, new, old, "too many arguments")
    for key, value in kwargs.items():
        if key not in names:
            _wrong_call(function, new, old, "unexpected argument %s" % key)
        if key in bound:
            _wrong_call(function, new, old, "two values for %s" % key)
        bound[key] = value
    if use_new and record in bound and not is_record(bound[record]):
        _wrong_call(function, new, old, "%s must be %s, not %s"
                    % (record, _RECORD_KINDS[record], _type_name(bound[record])))
    missing = [n for n in names if n not in bound]
    if missing:
        _wrong_call(function, new, old, "missing %s" % ", ".join(missing))
    return use_new, [bound[n] for n in names]


_RECORD_KINDS = {"credentials": "a kestrove.Credentials",
                 "user": "a record with salt, sealed and public (Credentials, NewUserResult)"}


def _wrong_call(function: str, new: Tuple[str, ...], old: Tuple[str, ...], what: str) -> NoReturn:
    first = "password, new_password" if function == "change_pass" else "password"
    raise ArgumentTypeError("%s takes (%s, %s), or (%s, %s): %s"
                            % (function, first, ", ".join(new), first, ", ".join(old), what))


def _is_credentials(value: object) -> bool:
    return isinstance(value, Credentials)


def _is_user_record(value: object) -> bool:
    return (not _is_raw(value) and value is not None and
            all(hasattr(value, name) for name in ("salt", "sealed", "public")))


_OLD_CREDENTIALS = ("salt", "sealed", "public", "wrapped", "master_public")


def _loose(c: _Call, values: List[Any], count: int) -> Tuple[List[Any], List[Any]]:
    """The 0.2 form's stored values as (pointer, size) pairs for the 0.2 C functions, which
    take values of any size as the command line does (the record forms check their shapes),
    and the arguments after them."""
    flat = [part for value, name in zip(values[:count], _OLD_CREDENTIALS)
            for part in c.raw(value, name)]
    return flat, values[count:]


def _record_of(c: _Call, use_new: bool, values: List[Any], count: int) -> Tuple[Any, List[Any]]:
    """The kestrove_credentials of a call in either form, and the arguments after them."""
    if use_new:
        creds = values[0]
        return c.record(creds.salt, creds.sealed, creds.public, creds.wrapped,
                        creds.master_public), values[1:]
    return c.record(*values[:count]), values[count:]


# --- What help() and inspect.signature() show of a call that takes either form ---------------

_Function = TypeVar("_Function", bound=Callable[..., Any])

# The forms of each overloaded function, in the order of its overloads, until its
# implementation takes them.
_FORMS: Dict[Tuple[str, str], List[inspect.Signature]] = {}


def form(overload: _Function) -> _Function:
    """Notes one form of a call that takes either form; applied beneath ``@overload``, so that
    the typed overloads are the one place each form is written down."""
    _FORMS.setdefault((overload.__module__, overload.__qualname__), []).append(
        inspect.signature(overload))
    return overload


def shows_forms(implementation: _Function) -> _Function:
    """Gives the implementation of an overloaded call, whose ``*args, **kwargs`` accept both
    forms, its first form's signature, so that help() and inspect.signature() show real
    parameters rather than ``(*args, **kwargs)``, and names the other forms at the end of its
    docstring. Only what introspection reads changes: calls still bind by _forms."""
    first, *others = _FORMS.pop((implementation.__module__, implementation.__qualname__))
    setattr(implementation, "__signature__", first)
    if others:
        name = implementation.__name__
        also = "\n".join("    %s(%s)" % (name, ", ".join(other.parameters)) for other in others)
        implementation.__doc__ = "%s\n\n0.2's form, the values one by one:\n\n%s\n" % (
            inspect.cleandoc(implementation.__doc__ or ""), also)
    return implementation
