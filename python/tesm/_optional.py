"""Import of optional dependencies, with an error that names the extra."""
from __future__ import annotations

import importlib
from types import ModuleType


def require(module: str, extra: str) -> ModuleType:
    """Import `module`, or raise ImportError naming the extra that brings it.

    Parameters
    ----------
    module : str
        Name of the module to import, e.g. ``"pynwb"``.
    extra : str
        The extra of this package that installs it, e.g. ``"nwb"``.

    Raises
    ------
    ImportError
        If the module cannot be imported.
    """
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        raise ImportError(
            f"{module} is needed for this; install it with: pip install 'tsmovl[{extra}]'"
        ) from exc
