"""What the Python API and the command line share about their options.

Error messages name an option the way the caller gave it: as a keyword
(``id_column=``) from Python, as a flag (``--id-column``) from the command
line.  The modules that raise the errors call `option`; the command line
wraps its work in `flag_names`.

`TIME_UNITS` is the one list of time units that every option taking a time
accepts, from Python and from the command line alike.
"""
from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar

# Seconds per unit.
TIME_UNITS: dict[str, float] = {"s": 1.0, "sec": 1.0, "ms": 1e-3, "us": 1e-6,
                                "\u00b5s": 1e-6, "ns": 1e-9, "min": 60.0}

# Keywords whose flag is not simply the keyword with dashes.
_FLAGS = {"unit": "--time-unit", "client": "--scheduler", "relative": "--relative/--absolute"}

_AS_FLAGS: ContextVar[bool] = ContextVar("tesm_options_as_flags", default=False)


def option(keyword: str) -> str:
    """The name of an option as the caller knows it.

    Parameters
    ----------
    keyword : str
        The keyword of the Python API, such as ``"id_column"``.

    Returns
    -------
    str
        ``"id_column="`` from Python, ``"--id-column"`` inside `flag_names`.
    """
    if _AS_FLAGS.get():
        return _FLAGS.get(keyword, "--" + keyword.replace("_", "-"))
    return keyword + "="


def naming_flags() -> bool:
    """Whether `option` names command-line flags here (inside `flag_names`)."""
    return _AS_FLAGS.get()


@contextmanager
def flag_names() -> Iterator[None]:
    """Within this context, `option` names command-line flags."""
    token = _AS_FLAGS.set(True)
    try:
        yield
    finally:
        _AS_FLAGS.reset(token)
