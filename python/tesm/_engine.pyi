from collections.abc import Callable, Sequence
from typing import Any, Optional

import numpy as np

def surrogate_maxima(trains: Any, width: float = 0.003, supp: float = 2, zmin: int = 2,
                     zmax: Optional[int] = -1, mix: float = 0.0, surr: str = "p",
                     rand: str = "r", sigma: float = 0.005, delta: float = 0.03,
                     beg: float = ..., end: float = ..., seeds: Sequence[int] = ...,
                     cpus: int = 0,
                     progress: Optional[Callable[[int, int], Any]] = None,
                     floors: Optional[Sequence[float]] = None, lag_steps: int = 0,
                     lag_step: float = 0.0) -> np.ndarray: ...
def lagged_mine(trains: Any, width: float = 0.003, supp: float = 2, zmin: int = 2,
                zmax: Optional[int] = -1, mix: float = 0.0, target: str = "c",
                lag_steps: int = 0, lag_step: float = 0.0,
                border: Optional[Sequence[float]] = None,
                report: str = "a") -> list[tuple[Any, ...]]: ...
def occurrences(trains: Sequence[np.ndarray], width: float) -> np.ndarray: ...
