"""Surrogate runs in chunks of seeds: in this process, in a
`concurrent.futures` executor or on a Dask cluster.

Every surrogate data set is named by its seed: the one that
``tsmovl.genpsp(..., cnt=1, seed=s, cpus=1)`` mines.  The seeds come from one
master seed through `numpy.random.SeedSequence` (`tesm.surrogate_seeds`),
and a run hands them out in
chunks (lists of seeds).  Results are merged by position (the maxima) or by
exact minimum and maximum (the spectra), so they depend on the master seed
and the number of surrogates only: not on the chunk size, the number of
workers, the order in which chunks finish, or a chunk that had to be run
again on another worker.  The statistics built on the results are in
`tesm.significance`.
"""
from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import functools
import math
import multiprocessing
import os
import pickle
import signal
import sys
import tempfile
import threading
import time
import uuid
import warnings
from collections.abc import Iterable, Iterator, Sequence
from queue import Empty, SimpleQueue
from typing import Any, Callable, Optional

import numpy as np

import tsmovl

from . import _engine


# -- chunks ---------------------------------------------------------------------

def check_count(value: Any, name: str, least: int = 1, note: str = "") -> int:
    """`value` as an int; ValueError naming `name` unless it is a whole
    number of at least `least` (`note` follows that in the message)."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least:
        raise ValueError(f"{name} must be a whole number of at least {least}{note}, "
                         f"not {value!r}")
    return int(value)


def check_chunk(chunk: Any) -> Optional[int]:
    """`chunk` as an int (None stays None), checked by `check_count`."""
    return None if chunk is None else check_count(chunk, "chunk")


def chunked(seeds: Sequence[int], size: int) -> list[list[int]]:
    """The seeds cut into consecutive chunks of `size` (the last may be
    shorter)."""
    if size < 1:
        raise ValueError(f"chunk must be at least 1, not {size!r}")
    return [list(seeds[i:i + size]) for i in range(0, len(seeds), size)]


def tapered(seeds: Sequence[int], size: int, workers: int) -> list[list[int]]:
    """The seeds cut into consecutive chunks of at most `size` for a run on
    `workers` workers that take the chunks in order.

    Chunks have `size` seeds while the seeds left fill every worker with
    full chunks; after that each chunk is the seeds left shared over the
    workers (rounded up), and no smaller than a tenth of `size`.  So the
    last round does not leave workers idle while others still run a full
    chunk: 40 chunks of 100 on 15 workers would keep 5 of them idle for the
    whole last third of the run.
    """
    if size < 1:
        raise ValueError(f"chunk must be at least 1, not {size!r}")
    if workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers!r}")
    least = -(-size // 10)
    out: list[list[int]] = []
    i, n = 0, len(seeds)
    while i < n:
        step = min(size, max(least, -(-(n - i) // workers)))
        out.append(list(seeds[i:i + step]))
        i += step
    return out


# -- the work of one chunk (module level, so that it pickles) ------------------

def maxima_chunk(seeds: list[int], trains: Any, params: dict[str, Any],
                 cpus: int = 1, progress: Optional[Callable[[int, int], None]] = None
                 ) -> np.ndarray:
    """Rows of `tesm._engine.surrogate_maxima` for the seeds of one chunk."""
    return _engine.surrogate_maxima(trains, seeds=seeds, cpus=cpus, progress=progress,
                                    **_maxima_args(params))


def spectrum_chunk(seeds: list[int], trains: Any, params: dict[str, Any]
                   ) -> dict[int, tuple[float, float]]:
    """The pattern spectrum (size -> (minimum, maximum support)) of the
    surrogates of one chunk, one `tsmovl.genpsp` call per seed."""
    out: dict[int, tuple[float, float]] = {}
    for s in seeds:
        for z, lo, hi in tsmovl.genpsp(trains, report="=", cnt=1, seed=s, cpus=1,
                                       **_genpsp_args(params)):
            merge_spectra(out, {z: (lo, hi)})
    return out


def lag_steps(max_lag: float, lag_step: float) -> int:
    """The largest lag of a pattern in grid steps: floor(max_lag / lag_step),
    with a margin of 1e-9 steps so that a `max_lag` meant as a whole number
    of steps (0.009 s in steps of 0.0015 s) is not cut by rounding."""
    if not max_lag > 0:
        return 0
    return int(math.floor(max_lag / lag_step + 1e-9))


def _lag_args(p: dict[str, Any]) -> dict[str, Any]:
    """The engine's lag keywords of a lagged analysis; none for a synchronous
    one (``max_lag`` absent or 0), whose calls stay those of before."""
    steps = lag_steps(float(p.get("max_lag") or 0.0), float(p.get("lag_step") or 0.0))
    return {} if steps == 0 else {"lag_steps": steps, "lag_step": float(p["lag_step"])}


def _maxima_args(p: dict[str, Any]) -> dict[str, Any]:
    return dict(width=p["width"], supp=p["supp"], zmin=p["zmin"],
                zmax=-1 if p.get("zmax") is None else p["zmax"], surr=p["surr"],
                rand=p["rand"], sigma=p["sigma"], delta=p["delta"], mix=p.get("mix", 0.0),
                **({} if p.get("floors") is None else {"floors": list(p["floors"])}),
                **_lag_args(p))


def _genpsp_args(p: dict[str, Any]) -> dict[str, Any]:
    return dict(target=p["target"], width=p["width"], supp=p["supp"], zmin=p["zmin"],
                zmax=-1 if p.get("zmax") is None else p["zmax"], surr=p["surr"],
                rand=p["rand"], sigma=p["sigma"], delta=p["delta"], mix=p.get("mix", 0.0))


# -- merging --------------------------------------------------------------------

def merge_maxima(parts: Sequence[np.ndarray], rows: int = 0) -> np.ndarray:
    """Stack per-chunk maxima in chunk order, padding with the zeros of sizes
    a chunk never reached."""
    cols = max((p.shape[1] for p in parts), default=0)
    out = np.zeros((sum(p.shape[0] for p in parts) or rows, cols))
    at = 0
    for p in parts:
        out[at:at + p.shape[0], :p.shape[1]] = p
        at += p.shape[0]
    return out


def merge_spectra(into: dict[int, tuple[float, float]],
                  other: dict[int, tuple[float, float]]) -> dict[int, tuple[float, float]]:
    """Merge `other` into `into` (per size the minimum of the minima and the
    maximum of the maxima); returns `into`."""
    for z, (lo, hi) in other.items():
        z = int(z)
        if z in into:
            a, b = into[z]
            into[z] = (min(a, lo), max(b, hi))
        else:
            into[z] = (float(lo), float(hi))
    return into


def spectrum_list(spectrum: dict[int, tuple[float, float]]) -> list[tuple[int, float, float]]:
    """A merged spectrum in the "=" form of `tsmovl.genpsp`."""
    return [(z, float(lo), float(hi)) for z, (lo, hi) in sorted(spectrum.items())]


# -- signals during a run -----------------------------------------------------

class _Signals:
    """The signals of one run, as a context on the main thread.

    SIGINT goes to the handler that was in place (the interpreter's raises
    KeyboardInterrupt) and is also recorded: an interrupt raised where it is
    printed and dropped (a finalizer or a weakref callback that runs while
    the run waits) is raised again by `check`, which the run calls between
    waits and after its work.  SIGTERM and SIGHUP, where they would end the
    process at once, end the run like an interrupt instead (the worker
    processes of the run go, with its temporary data), as
    ``SystemExit(128 + signum)``.  The handlers in place before are back
    after the run.  Off the main thread nothing is installed.
    """

    def __init__(self) -> None:
        self.caught: Optional[int] = None
        self.saved: dict[int, Any] = {}

    def __enter__(self) -> "_Signals":
        if threading.current_thread() is not threading.main_thread():
            return self
        for sig in (signal.SIGINT, signal.SIGTERM, getattr(signal, "SIGHUP", None)):
            if sig is None:
                continue
            before = signal.getsignal(sig)
            if callable(before) if sig == signal.SIGINT else before == signal.SIG_DFL:
                self.saved[sig] = before
                signal.signal(sig, self._handle)
        return self

    def _handle(self, signum: int, frame: Any) -> None:
        if signum != signal.SIGINT:
            self.caught = signum
            raise SystemExit(128 + signum)
        if self.caught is None:
            self.caught = signum
        self.saved[signum](signum, frame)
        if self.caught == signal.SIGINT:     # the handler chose to go on
            self.caught = None

    def check(self) -> None:
        """Raise what a signal that arrived asked for."""
        caught, self.caught = self.caught, None
        if caught == signal.SIGINT:
            raise KeyboardInterrupt
        if caught is not None:
            raise SystemExit(128 + caught)

    def __exit__(self, kind: Any, *exc: Any) -> None:
        saved, self.saved = self.saved, {}
        for sig, before in saved.items():
            signal.signal(sig, before)
        if kind is None:
            self.check()


_NO_SIGNALS = type("_NoSignals", (), {"check": lambda self: None})()


# -- what a run costs ------------------------------------------------------------

# A run estimated to take longer than this says so (seconds).
LONG_RUN = 600.0


def _duration(seconds: float) -> str:
    for unit, size in (("days", 86400.0), ("h", 3600.0), ("min", 60.0)):
        if seconds >= 2 * size or unit == "min" and seconds >= size:
            return f"{seconds / size:.3g} {unit}"
    return f"{seconds:.3g} s"


class _Cost:
    """The time a run will take, estimated from its first results: a
    UserWarning when it is over `LONG_RUN`, once.

    The first chunk of each worker holds a single seed (`_chunks`), so the
    first estimate comes after about one surrogate's time.  While no result
    has come, every worker has run as long as the first one that is done:
    the work done is taken as ``max(done, workers * first)``.  The time
    since the start also holds the run's own start (sending the trains,
    handing out the chunks), which would make a run of many quick
    surrogates look long; so the estimate is told only once the run has
    lasted a sixtieth of the limit (10 s for 10 minutes), by when that start
    weighs little and a run that is long indeed is still going.
    """

    def __init__(self, total: int, workers: int, bar: Optional[_Bar] = None,
                 limit: Optional[float] = None):
        self.start = time.monotonic()
        self.total = total
        self.workers = max(1, min(workers, total))
        self.bar = bar
        self.limit = LONG_RUN if limit is None else limit
        self.done = 0
        self.first = 0
        self.told = False
        self.settle = self.limit / 60

    def add(self, count: int) -> None:
        """`count` more surrogates are done."""
        if count <= 0 or self.told:
            return
        self.done += count
        self.first = self.first or count
        spent = time.monotonic() - self.start
        worked = min(self.total, max(self.done, self.workers * self.first))
        if self.done < self.total and spent >= self.settle:
            self._tell(spent * self.total / worked, spent,
                       f"the first {self.done} took {_duration(spent)}")

    def waiting(self) -> None:
        """No result yet: tell when even that says the run is long."""
        spent = time.monotonic() - self.start
        if not self.told and not self.done and spent > self.limit:
            self._tell(spent * self.total / self.workers, spent,
                       f"none was done after {_duration(spent)}", least=True)

    def _tell(self, estimate: float, spent: float, basis: str, least: bool = False) -> None:
        if estimate <= self.limit:
            return
        self.told = True
        bar = getattr(self.bar, "bar", None)
        if bar is not None:
            bar.clear()
        warnings.warn(
            f"{self.total} surrogates on {self.workers} worker"
            f"{'s' if self.workers > 1 else ''} will take "
            f"{'more than' if least else 'about'} {_duration(estimate)} ({basis}); "
            "fewer surrogates, more workers (cpus or a client) or less data take less",
            UserWarning, stacklevel=4)
        if bar is not None:
            bar.refresh()


def check_memory(surrogates: int, columns: int = 1) -> None:
    """ValueError when `surrogates` surrogates need more memory than this
    machine has available, for their seeds (a list of Python ints and the
    copies a run makes of it, about 64 bytes each) and `columns` columns of
    float64 maxima each (the chunks' and the merged table)."""
    need = surrogates * (64 + 16 * columns)
    have = _available_memory()
    if have is not None and need > have:
        raise ValueError(
            f"surrogates: {surrogates} surrogates need at least {need / 2 ** 30:.3g} GiB "
            f"for their seeds{' and maxima' if columns else ''}, more than the "
            f"{have / 2 ** 30:.3g} GiB of memory available")


def _available_memory() -> Optional[int]:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


# -- running chunks ---------------------------------------------------------------

def _cores() -> int:
    return os.sysconf("SC_NPROCESSORS_ONLN")


class _Bar:
    """Surrogates done out of the total: a tqdm bar on standard error, or
    nothing."""

    def __init__(self, total: int, show: Optional[bool]):
        if show is None:
            show = bool(getattr(sys.stderr, "isatty", lambda: False)())
        self.bar = None
        if show and total:
            from tqdm.auto import tqdm
            self.bar = tqdm(total=total, unit="surrogate", file=sys.stderr,
                            desc="surrogates", dynamic_ncols=True)

    def update(self, n: int) -> None:
        if self.bar is not None and n:
            self.bar.update(n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _start_time(pid: int) -> Optional[str]:
    """The start time of process `pid` (clock ticks since boot, from
    /proc), which tells it from a later process given the same pid; None
    when it is gone or /proc cannot say."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The name, in parentheses, may hold spaces and parentheses itself.
    return stat[stat.rindex(b")") + 2:].split()[19].decode()


def _die_with(parent: int, born: Optional[str] = None) -> None:
    """End this worker process when the process `parent` (that started the
    pool) is gone.

    A pool's workers otherwise outlive a parent that was killed: they wait
    for tasks on a queue whose writing end they hold themselves, and keep
    the pool's helper processes alive with them.  On Linux the kernel sends
    SIGKILL when the thread that started this process ends (the pool starts
    its processes from the thread that runs the call, which ends only with
    it or with its process); the parent is checked once after that is set,
    for a parent that died before.  Elsewhere a thread checks the parent
    each second (while the worker is between chunks).
    """
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(1, signal.SIGKILL, 0, 0, 0) != 0:   # PR_SET_PDEATHSIG
            raise OSError(ctypes.get_errno(), "prctl")
        if (_start_time(parent) != born) if born is not None else not _alive(parent):
            os._exit(1)
        return
    except (OSError, AttributeError):
        pass

    def watch() -> None:
        while _alive(parent):
            time.sleep(1.0)
        os._exit(1)
    threading.Thread(target=watch, name="tesm-parent-watch", daemon=True).start()


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _worker_start(parent: int, born: Optional[str]) -> None:
    """Initializer of a `CallPool` process."""
    # A Ctrl-C in a terminal reaches every process of the group; the caller
    # handles it and ends the pool, whose processes must not die printing
    # tracebacks.  (A search running there still stops at once: it installs
    # a handler of its own for its duration.)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _die_with(parent, born)


class CallPool(concurrent.futures.ProcessPoolExecutor):
    """A process pool that one call starts for itself (processes started
    afresh, one per worker, as children of this process): its processes ignore Ctrl-C and end when the
    process that started the pool ends, however it ends (`_die_with`), and
    `end_now` ends them at once, where a shutdown would wait for every chunk
    already handed to them."""

    def __init__(self, workers: int):
        me = os.getpid()
        super().__init__(workers, mp_context=multiprocessing.get_context("spawn"),
                         initializer=_worker_start, initargs=(me, _start_time(me)))

    def end_now(self) -> None:
        """Kill the processes and shut down; what was outstanding fails."""
        # Killed before anything is cancelled: the pool then fails every
        # outstanding chunk itself, and finds none it cannot fail.
        for proc in list((getattr(self, "_processes", None) or {}).values()):
            proc.terminate()
        self.shutdown(wait=True, cancel_futures=True)


def _end_workers(cluster: Any) -> None:
    """End the worker processes of a local cluster now: each nanny asks its
    worker to close and kills it after `_END` seconds, where a nanny waits
    4 s by default for the chunk its worker holds."""
    import asyncio

    async def end() -> None:
        await asyncio.gather(*[nanny.close(timeout=_END, reason="tesm-run-ended")
                               for nanny in list(cluster.workers.values())],
                             return_exceptions=True)
    with contextlib.suppress(Exception):
        cluster.sync(end, callback_timeout=30)


# Seconds a worker of a cluster that a run started gets to close when the
# run fails or is interrupted, before its nanny kills it.
_END = 0.5


# Packages whose modules a first import of distributed sets up, and that an
# interrupt can leave half set up (toolz was seen without its functoolz).
_DASK_PACKAGES = ("dask", "distributed", "toolz", "tlz", "cytoolz", "cloudpickle",
                  "zict", "sortedcontainers", "tblib", "partd", "locket", "fsspec")


def _import_distributed() -> Any:
    """``import distributed``, whole or not at all.

    An interrupt that lands inside the first import leaves modules that
    are half set up in `sys.modules`, and the next call would find them
    there (and hang on a module without its attributes): the modules of
    dask, distributed and the pure-Python packages their import sets up
    (`_DASK_PACKAGES`) that this import added are removed again before the
    interrupt goes on, so that the next import starts afresh.
    """
    if "distributed" in sys.modules and "distributed.client" in sys.modules:
        return sys.modules["distributed"]
    before = set(sys.modules)
    try:
        from ._optional import require
        return require("distributed", "dask")
    except BaseException:
        for name in set(sys.modules) - before:
            if name.split(".")[0] in _DASK_PACKAGES:
                sys.modules.pop(name, None)
        raise


def _is_dask_client(obj: Any) -> bool:
    # A client exists only once distributed is imported: nothing is
    # imported here, so that an interrupt cannot land in that import.
    client = getattr(sys.modules.get("distributed.client"), "Client", None)
    return client is not None and isinstance(obj, client)


class _Cluster:
    """What `client` names, as a context: None (this process), a
    concurrent.futures executor, a Dask client, a scheduler address, or
    "local"/True for a LocalCluster started and closed here."""

    def __init__(self, client: Any):
        self.wanted = client
        self.kind = "inline"
        self.target: Any = None
        self._close: list[Any] = []

    def __enter__(self) -> "_Cluster":
        c = self.wanted
        if c is None or c is False:
            return self
        if isinstance(c, concurrent.futures.Executor):
            self.kind, self.target = "executor", c
            return self
        if _is_dask_client(c):
            if getattr(c, "asynchronous", False):
                raise TypeError("client must be a synchronous dask.distributed Client; "
                                "an asynchronous one cannot serve this blocking call")
            if c.status in ("closing", "closed"):
                raise ValueError(f"client is {c.status}: pass one that is running")
            self.kind, self.target = "dask", c
            return self
        if c is True or isinstance(c, str):
            distributed = _import_distributed()
            try:
                if c is True or c == "local":
                    cluster = local_cluster()
                    self._close.append(cluster)
                    c = cluster
                try:
                    self.target = distributed.Client(c)
                except OSError as e:    # refused, or no answer in time
                    raise ConnectionError(f"cannot reach the Dask scheduler at {c!r}: "
                                          f"{e}") from None
                self._close.insert(0, self.target)
            except BaseException:
                # No __exit__ follows a failed __enter__: what was started
                # here (worker processes among it) is closed now.
                self.__exit__()
                raise
            self.kind = "dask"
            return self
        raise TypeError("client must be None, a dask.distributed Client, a scheduler "
                        "address, 'local', True or a concurrent.futures executor, not "
                        f"{type(c).__name__}")

    def __exit__(self, kind: Any = None, *exc: Any) -> None:
        # Each one is closed even when closing one before it fails or is
        # interrupted (a second Ctrl-C): the worker processes of a cluster
        # started here must not outlive the call.
        objs, self._close = self._close, []
        with contextlib.ExitStack() as stack:
            for obj in reversed(objs):
                stack.callback(obj.close)
            if kind is not None:
                # A run that failed or was interrupted ends the worker
                # processes of its own cluster at once: closed politely,
                # each would first finish the chunk it holds (a nanny waits
                # 4 s for that before it kills).
                for obj in objs:
                    if hasattr(obj, "scheduler_info") and hasattr(obj, "workers"):
                        _end_workers(obj)

    def workers(self) -> int:
        if self.kind == "dask":
            return max(1, sum(self.target.nthreads().values()))
        if self.kind == "executor":
            return getattr(self.target, "_max_workers", None) or _cores()
        return 1


# What a cluster of our own does without, and how often it looks at itself
# otherwise: the statistical profiler samples every worker's stack each 10 ms,
# and the event-loop, memory and system monitors wake every 20, 100 and
# 500 ms.  Idle, that keeps about a core of fifteen busy, taken from the
# surrogates.  The memory limits stay, checked once a second.
QUIET_CLUSTER = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.worker.memory.monitor-interval": "1s",
    "distributed.admin.system-monitor.interval": "5s",
}


def local_cluster(workers: Optional[int] = None, **kwargs: Any) -> Any:
    """A ``dask.distributed.LocalCluster`` for surrogate runs on this machine.

    Parameters
    ----------
    workers : int, optional
        Worker processes, one thread each; by default one per core.
    **kwargs
        Passed on to ``LocalCluster``.

    Returns
    -------
    distributed.LocalCluster
        The cluster that ``client="local"`` starts: its workers keep no
        statistical profile and check their event loop, memory and system
        load less often than Dask's defaults (`QUIET_CLUSTER`), which leaves
        about a core of fifteen to the surrogates.  Its worker processes
        ignore Ctrl-C (`tesm._worker`): a terminal sends it to all of them,
        and the call that runs on the cluster handles it.  Its dashboard is
        on an ephemeral loopback port.  Close it (or use it as a context manager)
        when done.
    """
    _import_distributed()
    import dask
    from distributed import LocalCluster
    workers = _cores() if workers is None else check_count(workers, "workers")
    options = dict(n_workers=workers, threads_per_worker=1, processes=True,
                   # Its workers ignore a terminal's Ctrl-C, which the caller handles.
                   preload=["tesm._worker"],
                   # The scheduler starts its HTTP server even without a dashboard:
                   # an ephemeral loopback port never clashes with another cluster.
                   dashboard_address="127.0.0.1:0")
    options.update(kwargs)
    count = options.pop("n_workers")
    # The nannies hand the configuration at start to the worker processes.
    # The workers join a cluster that exists already, so that an interrupt
    # or a failure while they start still closes what has started.
    with dask.config.set(QUIET_CLUSTER):
        cluster = LocalCluster(n_workers=0, **options)
        try:
            if count:
                cluster.scale(count)
                cluster.wait_for_workers(count)
        except BaseException:
            cluster.close()
            raise
    return cluster


def default_chunk(n: int, workers: int) -> int:
    """Chunk size for `n` surrogates on `workers` workers: about eight chunks
    per worker, so that a slow or lost worker delays little, and no chunk
    shorter than 10 seeds when there are enough."""
    return max(1, min(max(10, n // (8 * workers)), math.ceil(n / workers)))


class _Shipped:
    """The trains of one run, pickled to a file that the worker processes of
    a local pool read once each (`load`).

    On Linux the file has no name at all: it is made unnamed in the
    temporary directory (or in memory where that directory cannot), and the
    workers open it through the descriptor of the process that made it
    (``/proc/PID/fd/FD``).  So nothing of the user's data is left on disk
    however the run ends, a SIGKILL included; the space goes with the last
    descriptor.  Elsewhere it is a named file that the run removes.
    """

    __slots__ = ("path", "token")

    def __init__(self, path: str, token: str):
        self.path = path
        self.token = token

    def load(self) -> Any:
        # A worker keeps the trains of the run it last worked for.
        if _LOADED.get("token") != self.token:
            with open(self.path, "rb") as f:
                trains = pickle.load(f)
            _LOADED.clear()
            _LOADED.update(token=self.token, trains=trains)
        return _LOADED["trains"]


_LOADED: dict[str, Any] = {}


def _unnamed_file() -> Optional[int]:
    """A descriptor of a new file without a name that other processes can
    open through /proc, or None where there is none."""
    if not os.path.isdir(f"/proc/{os.getpid()}/fd"):
        return None
    fd = None
    tmpfile = getattr(os, "O_TMPFILE", None)
    if tmpfile is not None:
        try:
            fd = os.open(tempfile.gettempdir(), tmpfile | os.O_RDWR, 0o600)
        except OSError:     # a file system without unnamed files
            fd = None
    if fd is None and hasattr(os, "memfd_create"):
        try:
            fd = os.memfd_create("tesm-trains", os.MFD_CLOEXEC)
        except OSError:
            return None
    return fd


@contextlib.contextmanager
def _shipped(trains: Any) -> Iterator[_Shipped]:
    token = uuid.uuid4().hex
    fd = _unnamed_file()
    if fd is not None:
        try:
            with os.fdopen(fd, "wb", closefd=False) as f:
                pickle.dump(trains, f, protocol=pickle.HIGHEST_PROTOCOL)
            yield _Shipped(f"/proc/{os.getpid()}/fd/{fd}", token)
        finally:
            os.close(fd)
        return
    fd, path = tempfile.mkstemp(prefix="tesm-trains-", suffix=".pickle")
    try:
        with os.fdopen(fd, "wb") as f:
            pickle.dump(trains, f, protocol=pickle.HIGHEST_PROTOCOL)
        yield _Shipped(path, token)
    finally:
        os.unlink(path)


def _run_shipped(task: Callable[..., Any], seeds: list[int], ref: _Shipped,
                 params: dict[str, Any]) -> Any:
    return task(seeds, ref.load(), params)


class _Packed:
    """Trains (unit -> float64 times) as one array of all the times, with
    the units and where each one's times start: what a cluster sends as a
    few message parts, where a mapping of arrays takes one per unit.  The
    workers' tasks see the trains as views of the one array, so a worker
    holds a single copy however many threads it runs."""

    __slots__ = ("units", "times", "starts")

    def __init__(self, trains: dict[Any, np.ndarray]):
        self.units = list(trains)
        arrays = [trains[u] for u in self.units]
        self.times = np.concatenate(arrays) if arrays else np.empty(0)
        self.starts = np.cumsum([0] + [len(a) for a in arrays])

    @staticmethod
    def fits(trains: Any) -> bool:
        return isinstance(trains, dict) and all(
            isinstance(t, np.ndarray) and t.ndim == 1 and t.dtype == np.float64
            for t in trains.values())

    def trains(self) -> dict[Any, np.ndarray]:
        s = self.starts
        return {u: self.times[s[i]:s[i + 1]] for i, u in enumerate(self.units)}

    def __getstate__(self) -> tuple[Any, ...]:
        return self.units, self.times, self.starts

    def __setstate__(self, state: tuple[Any, ...]) -> None:
        self.units, self.times, self.starts = state


def _run_packed(task: Callable[..., Any], seeds: list[int], packed: Any,
                params: dict[str, Any]) -> Any:
    return task(seeds, packed.trains() if isinstance(packed, _Packed) else packed, params)


def _chunks(seeds: list[int], chunk: int, cluster: _Cluster) -> list[list[int]]:
    # The first chunk of each worker holds one seed: the estimate of the
    # run's time (`_Cost`) comes after one surrogate.  In this process the
    # chunks run one after the other: nothing to balance.
    workers = 1 if cluster.kind == "inline" else cluster.workers()
    head = workers if chunk > 1 and len(seeds) > 2 * workers else 0
    first = [[s] for s in seeds[:head]]
    if cluster.kind == "inline":
        return first + chunked(seeds[head:], chunk)
    return first + tapered(seeds[head:], chunk, workers)


def run_chunks(task: Callable[..., Any], trains: Any, chunks: list[list[int]],
               params: dict[str, Any], cluster: _Cluster, bar: Optional[_Bar] = None,
               on_chunk: Optional[Callable[[int, Any], None]] = None,
               signals: Any = _NO_SIGNALS, cost: Optional[_Cost] = None) -> list[Any]:
    """Run ``task(chunk, trains, params)`` for every chunk on the cluster and
    return the results in chunk order.

    Results are taken as they complete; each chunk is counted once, however
    often the cluster ran it.  `on_chunk(index, result)` is called for each,
    in order of completion.  An interrupt (Ctrl-C) cancels what is still
    outstanding and is raised again; `signals` (a `_Signals`) is checked
    between waits for one that was dropped.
    """
    results: list[Any] = [None] * len(chunks)
    done = [False] * len(chunks)

    def take(i: int, res: Any) -> None:
        if done[i]:
            return
        done[i] = True
        results[i] = res
        if bar is not None:
            bar.update(len(chunks[i]))
        if cost is not None:
            cost.add(len(chunks[i]))
        if on_chunk is not None:
            on_chunk(i, res)

    if cluster.kind == "inline":
        for i, chunk in enumerate(chunks):
            take(i, task(chunk, trains, params))
            signals.check()
    elif cluster.kind == "executor":
        pool = cluster.target
        # A process pool's processes share this machine: the trains go
        # through a file once, instead of being pickled into every task.
        local = isinstance(pool, concurrent.futures.ProcessPoolExecutor)
        with _shipped(trains) if local else contextlib.nullcontext(trains) as data:
            run = functools.partial(_run_shipped, task) if local else task
            futs = {pool.submit(run, chunk, data, params): i for i, chunk in enumerate(chunks)}
            try:
                # Each future hands itself to the queue when it is done, so
                # that a chunk costs the same however many are left; the
                # short waits on the queue honour an interrupt that was
                # dropped on its way within a fraction of a second.
                finished: SimpleQueue = SimpleQueue()
                for f in futs:
                    f.add_done_callback(finished.put)
                left = len(futs)
                while left:
                    try:
                        f = finished.get(timeout=_LOOK)
                    except Empty:
                        f = None
                    signals.check()
                    if cost is not None:
                        cost.waiting()
                    if f is not None:
                        left -= 1
                        take(futs[f], f.result())
            except BaseException:
                if isinstance(pool, CallPool):
                    pool.end_now()
                for f in futs:
                    f.cancel()
                raise
    else:
        from distributed import as_completed
        client = cluster.target
        # Dask would send every array of a mapping as a message part of its
        # own, to every worker: the trains go out packed in one array.
        # A key of its own: a run right after another must not reuse the
        # data the previous one is releasing.
        packed = _Packed(trains) if _Packed.fits(trains) else trains
        run = functools.partial(_run_packed, task)
        # At most this many chunks are on the cluster at a time, and at least
        # half as many while more are left.  Dask's scheduler takes time that
        # grows faster than the number of tasks to cancel them: tens of
        # thousands of chunks of one seed took seconds to stop on Ctrl-C.
        # The window follows a cluster that grows or shrinks while it runs.
        def size() -> int:
            return max(_WINDOW, 4 * cluster.workers())

        live: dict[Any, Any] = {}      # key -> future of a chunk not yet taken
        index: dict[Any, int] = {}
        shared = None
        idle_rounds = 0
        try:
            while not all(done):
                # Scattered data has no recipe: when every worker that holds
                # the trains is lost (a one-worker cluster, or batch jobs
                # that all reached their time limit), the chunks that need
                # them are cancelled.  They run again with the trains sent
                # anew, unless rounds keep ending with no chunk done.
                if idle_rounds == _LOST_ROUNDS:
                    raise RuntimeError(
                        f"the Dask workers that held the trains were lost {idle_rounds} "
                        f"times in a row before a chunk was done")
                todo = [i for i in range(len(chunks)) if not done[i]]
                queue = collections.deque(todo)
                if shared is not None:
                    _release([shared])
                try:
                    [shared] = client.scatter([packed], broadcast=True, hash=False)
                except TimeoutError as e:
                    raise TimeoutError(f"no Dask worker to run the surrogates on: {e}"
                                       ) from None

                def submit(count: int) -> list[Any]:
                    ids = [queue.popleft() for _ in range(min(count, len(queue)))]
                    futs = client.map(run, [chunks[i] for i in ids], packed=shared,
                                      params=params, pure=False) if ids else []
                    for f, i in zip(futs, ids):
                        live[f.key] = f
                        index[f.key] = i
                    return futs

                window = size()
                pending = as_completed(submit(window))
                # The chunks done since the last look are gathered together:
                # one round trip per chunk would fall behind many workers with
                # short chunks, and they would idle at the end waiting for it.
                for batch in pending.batches():
                    signals.check()
                    if cost is not None:
                        cost.waiting()
                    failed = [f for f in batch if f.status == "error"]
                    if failed:
                        client.gather(failed)   # raises the chunk's error
                    for f, res in _gathered(client, [f for f in batch
                                                     if f.status == "finished"]):
                        take(index[f.key], res)
                        _release([live.pop(f.key)])     # its result may go
                    # A result lost with its worker comes out here too: Dask
                    # runs it again, and it is watched until it is back.
                    pending.update([f for f in batch
                                    if f.key in live and f.status in ("lost", "pending")])
                    # Topped up by half a window at a time: every submission
                    # costs the scheduler a graph update of its own.
                    if queue and len(live) <= window // 2 and shared.status != "cancelled":
                        window = size()
                        pending.update(submit(window - len(live)))
                left = list(live.values())
                if left and shared.status != "cancelled":
                    # The trains are still there: what is left comes back
                    # (Dask runs a lost result again) or raises.
                    for f, res in _gathered(client, left):
                        take(index[f.key], res)
                del left
                _release(live.values())
                live.clear()
                idle_rounds = 0 if any(done[i] for i in todo) else idle_rounds + 1
        except BaseException:
            client.cancel(list(live.values()))
            if shared is not None:
                client.cancel([shared])
            raise
        finally:
            _release(live.values())
            live.clear()
            if shared is not None:
                _release([shared])
    return results


def _release(futs: Iterable[Any]) -> None:
    """Release the Dask futures `futs`.

    Here, not in the futures' finalizers: a Ctrl-C that lands in a
    finalizer is printed and dropped, and the run would go on."""
    for f in futs:
        try:
            f.release()
        except RuntimeError:        # the client's event loop is closed
            pass


# Rounds in a row that may lose the trains before a chunk is done, and the
# chunks on a Dask cluster at a time (at least four per worker); see
# run_chunks.
_LOST_ROUNDS = 3
_WINDOW = 1000
# Seconds between looks at the signals while a pool runs.
_LOOK = 0.1


def _gathered(client: Any, futs: list[Any]) -> list[tuple[Any, Any]]:
    """(future, result) of the finished futures whose results can still be
    had: a result held only by a lost worker may be cancelled with the
    trains it needed."""
    try:
        return list(zip(futs, client.gather(futs)))
    except concurrent.futures.CancelledError:
        out = []
        for f in futs:
            try:
                out.append((f, client.gather(f)))
            except concurrent.futures.CancelledError:
                pass
        return out


def surrogate_maxima(trains: Any, seeds: Sequence[int], params: dict[str, Any], *,
                     cpus: int = 0, chunk: Optional[int] = None, client: Any = None,
                     progress: Optional[bool] = None,
                     on_chunk: Optional[Callable[[int, Any], None]] = None) -> np.ndarray:
    """Per-surrogate maxima (rows in seed order, column j = size zmin + j) of
    the surrogates named by `seeds`, run in chunks.

    In this process (`client` None) without `chunk`, one engine call runs all
    seeds on `cpus` threads; otherwise each chunk is one call with one
    thread.  The result is the same in every case.
    """
    seeds = [int(s) for s in seeds]
    chunk = check_chunk(chunk)
    with _Signals() as signals, _Cluster(client) as cluster:
        # The bar starts once the cluster is up, so that its rate is that of
        # the surrogates.
        bar = _Bar(len(seeds), progress)
        try:
            if cluster.kind == "inline" and chunk is None:
                last = [0]

                cost = _Cost(len(seeds), max(1, min(cpus or _cores(), len(seeds))), bar)

                def tick(done: int, total: int) -> None:
                    bar.update(done - last[0])
                    cost.add(done - last[0])
                    last[0] = done

                parts = [maxima_chunk(seeds, trains, params, cpus=cpus, progress=tick)]
                if on_chunk is not None:
                    on_chunk(0, parts[0])
            else:
                if chunk is None:
                    chunk = default_chunk(len(seeds), cluster.workers())
                parts = run_chunks(maxima_chunk, trains, _chunks(seeds, chunk, cluster),
                                   params, cluster, bar, on_chunk, signals,
                                   _Cost(len(seeds), cluster.workers(), bar))
        finally:
            bar.close()
    return merge_maxima(parts)


def surrogate_spectrum(trains: Any, seeds: Sequence[int], params: dict[str, Any], *,
                       chunk: Optional[int] = None, client: Any = None,
                       progress: Optional[bool] = None,
                       on_chunk: Optional[Callable[[int, Any], None]] = None
                       ) -> list[tuple[int, float, float]]:
    """The merged pattern spectrum ("=" form) of the surrogates named by
    `seeds`, run in chunks of `tsmovl.genpsp` calls."""
    seeds = [int(s) for s in seeds]
    chunk = check_chunk(chunk)
    with _Signals() as signals, _Cluster(client) as cluster:
        bar = _Bar(len(seeds), progress)
        try:
            if chunk is None:
                chunk = default_chunk(len(seeds), cluster.workers())
            parts = run_chunks(spectrum_chunk, trains, _chunks(seeds, chunk, cluster),
                               params, cluster, bar, on_chunk, signals,
                               _Cost(len(seeds), cluster.workers(), bar))
        finally:
            bar.close()
    merged: dict[int, tuple[float, float]] = {}
    for part in parts:
        merge_spectra(merged, part)
    return spectrum_list(merged)
