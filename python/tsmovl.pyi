"""Types of the extension module tsmovl (module object "tesm").

Overloads go from the narrowest result to the widest; type checkers take
the first that matches.  Parameters shown with ``...`` as default are left out to get their default;
an explicit None is refused for them.  The result form of ``tesmira``,
``tesmwox`` and ``genpsp`` follows the first character of ``report``:
"#" a dictionary, "=" or "-" a list of triplets, "|" three columns,
otherwise a list of patterns.
"""
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, TypeVar, Union, overload

_Times = Iterable[float]
_Trains = Union[Mapping[Any, _Times], Iterable[Sequence[Any]]]
_Border = Sequence[float]
_SpectrumDict = dict[int, tuple[float, float]]
_SpectrumList = list[tuple[int, float, float]]
_SpectrumColumns = list[list[Any]]
_Pattern = tuple[Any, ...]
_K = TypeVar("_K")
_V = TypeVar("_V")
_P = TypeVar("_P", bound=Sequence[Any])

@overload
def tesmira(  # type: ignore[overload-overlap]
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    zmin: int = 2, zmax: int = -1, *, report: Literal["#"], algo: str = "",
    mode: str = "", mix: float = 0.0, border: _Border = ...,
) -> _SpectrumDict: ...
@overload
def tesmira(
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    zmin: int = 2, zmax: int = -1, *, report: Literal["=", "-"], algo: str = "",
    mode: str = "", mix: float = 0.0, border: _Border = ...,
) -> _SpectrumList: ...
@overload
def tesmira(
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    zmin: int = 2, zmax: int = -1, report: str = "a", algo: str = "",
    mode: str = "", mix: float = 0.0, border: _Border = ...,
) -> list[Any]: ...

@overload
def tesmwox(  # type: ignore[overload-overlap]
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    simcov: str = "j", simps: Sequence[float] = ..., sim: float = 0.01,
    beg: float = ..., end: float = ..., zmin: int = 2, zmax: int = -1, *,
    report: Literal["#"], algo: str = "i", mode: str = "", border: _Border = ...,
) -> _SpectrumDict: ...
@overload
def tesmwox(
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    simcov: str = "j", simps: Sequence[float] = ..., sim: float = 0.01,
    beg: float = ..., end: float = ..., zmin: int = 2, zmax: int = -1, *,
    report: Literal["=", "-"], algo: str = "i", mode: str = "", border: _Border = ...,
) -> _SpectrumList: ...
@overload
def tesmwox(
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    simcov: str = "j", simps: Sequence[float] = ..., sim: float = 0.01,
    beg: float = ..., end: float = ..., zmin: int = 2, zmax: int = -1,
    report: str = "a", algo: str = "i", mode: str = "", border: _Border = ...,
) -> list[Any]: ...

@overload
def genpsp(
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    zmin: int = 2, zmax: int = -1, report: Literal["#"] = "#", algo: str = "",
    mode: str = "", mix: float = 0.0, cnt: int = 1000, beg: float = ...,
    end: float = ..., surr: str = "p", rand: str = "u", sigma: float = 0.005,
    delta: float = 0.03, seed: int = 0, cpus: int = 0,
) -> _SpectrumDict: ...
@overload
def genpsp(
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    zmin: int = 2, zmax: int = -1, *, report: Literal["=", "-"], algo: str = "",
    mode: str = "", mix: float = 0.0, cnt: int = 1000, beg: float = ...,
    end: float = ..., surr: str = "p", rand: str = "u", sigma: float = 0.005,
    delta: float = 0.03, seed: int = 0, cpus: int = 0,
) -> _SpectrumList: ...
@overload
def genpsp(
    trains: _Trains, target: str = "c", width: float = 0.003, supp: float = 2.0,
    zmin: int = 2, zmax: int = -1, report: str = "#", algo: str = "",
    mode: str = "", mix: float = 0.0, cnt: int = 1000, beg: float = ...,
    end: float = ..., surr: str = "p", rand: str = "u", sigma: float = 0.005,
    delta: float = 0.03, seed: int = 0, cpus: int = 0,
) -> Any: ...

def psp2bdr(psp: Iterable[Sequence[float]]) -> list[float]: ...

@overload
def patred(  # type: ignore[overload-overlap]
    pats: dict[_K, _V], method: str = "S", border: _Border = ..., addis: int = True,
) -> dict[_K, _V]: ...
@overload
def patred(
    pats: Iterable[_P], method: str = "S", border: _Border = ..., addis: int = True,
) -> list[_P]: ...

__all__ = ["tesmira", "tesmwox", "genpsp", "psp2bdr", "patred"]
