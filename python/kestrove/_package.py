# SPDX-License-Identifier: Apache-2.0
"""The package's version, and the name its public classes go by. It imports no other module of
the package, so that any of them may import it."""

from typing import TypeVar

# Also the version of the C library it is released with, which _native names when the library
# it loads lacks a function.
__version__ = "0.4.0"

_Class = TypeVar("_Class", bound=type)


def public(cls: _Class) -> _Class:
    """Shows a class as ``kestrove.<name>``, the name users import it by, rather than as the
    private module that defines it: in reprs and tracebacks (``kestrove.WrongPassword:
    incorrect password``), help(), and pickles, which then load under any layout of the
    package. The price: inspect.getsource() no longer finds such a class's source."""
    cls.__module__ = "kestrove"
    return cls
