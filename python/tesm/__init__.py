"""tesm: significance analysis of synchronous spike patterns (cell assemblies).

The five functions of the `tsmovl` extension are the very objects of this
package (their module is named ``tesm``), so they pickle and can be shipped
to worker processes.  On top of them:

- `load` reads spike data from arrays, neo, pandas, NWB, Kilosort/phy,
  SpikeInterface sortings, pynapple objects, CSV/TSV and ``.npz`` files,
  and warns when the times are probably not seconds (`check_time_scale`);
- `analyze` runs spectrum, border, mining and reduction in one call and
  returns an `Analysis`;
- `spectrum` gives the surrogate pattern spectrum in chunks, in this
  process, a process pool or on a Dask cluster (`tesm.runs`);
  `local_cluster` starts a Dask cluster on this machine to reuse across
  calls;
- `occurrences` gives the time intervals in which a pattern is active;
- `surrogate_maxima` gives the largest support per pattern size in each of
  a list of surrogate data sets, which is all the border needs;
- `plot_spectrum`, `plot_raster` and `plot_patterns` draw a result
  (matplotlib, the extra ``[plot]``); the ``tesm`` command runs it all from
  the shell.
"""
from importlib.metadata import PackageNotFoundError, version as _dist_version

from tsmovl import genpsp, patred, psp2bdr, tesmira, tesmwox

from ._engine import surrogate_maxima
from .analysis import (Analysis, analyze, check_precision, maxima_spectrum, occurrences,
                       spectrum, surrogate_seeds)
from .loading import (load, load_array, load_csv, load_kilosort, load_neo, load_npz,
                      load_nwb, load_pandas, load_pynapple, load_spikeinterface,
                      check_time_scale)
from .plots import plot_patterns, plot_raster, plot_spectrum
from .runs import local_cluster

try:
    __version__ = _dist_version("tsmovl")
except PackageNotFoundError:  # run from a source tree that is not installed
    __version__ = "0+unknown"

__all__ = [
    "tesmira", "tesmwox", "genpsp", "psp2bdr", "patred",
    "load", "load_array", "load_neo", "load_pandas", "load_nwb", "load_kilosort",
    "load_spikeinterface", "load_pynapple", "load_csv", "load_npz", "check_time_scale",
    "analyze", "Analysis", "occurrences", "spectrum", "check_precision", "surrogate_maxima",
    "surrogate_seeds", "maxima_spectrum", "local_cluster", "__version__",
    "plot_spectrum", "plot_raster", "plot_patterns",
]
