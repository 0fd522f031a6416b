"""Signals during surrogate runs: a Ctrl-C that a finalizer drops, Ctrl-C on
a local cluster (also inside the first import of distributed) and on the
user's executor, SIGTERM, SIGHUP and SIGKILL of a process that runs a pool
of its own, and what a run says it costs."""
import concurrent.futures
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest
from subproc import default_signals, reap, read_into

import tesm
from tesm import runs

PARAMS = dict(width=0.004, supp=2.0, zmin=2, zmax=None, target="c", surr="p", rand="u",
              sigma=0.005, delta=0.03)

# What every child script starts with: the interpreter's SIGINT handler
# (a background job starts with SIGINT ignored), trains and a line writer.
HEAD = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np
    import tesm
    from tesm import runs
    signal.signal(signal.SIGINT, signal.default_int_handler)
    runs._cores = lambda: 2
    rng = np.random.default_rng(1)
    PARAMS = dict(width=0.004, supp=2.0, zmin=2, zmax=None, target='c', surr='p',
                  rand='u', sigma=0.005, delta=0.03)
    small = {'n%d' % k: np.sort(rng.uniform(0, 5.0, 50)) for k in range(6)}
    def say(*words):
        print(*words, flush=True)
    def again(client):
        seeds = tesm.surrogate_seeds(2, 8)
        got = runs.surrogate_maxima(small, seeds, PARAMS, chunk=2, client=client)
        want = runs.surrogate_maxima(small, seeds, PARAMS)
        say('again', 'ok' if got.tobytes() == want.tobytes() else 'wrong')
""")


class Child:
    """A child process in a session of its own, read line by line."""

    def __init__(self, tmp_path, code, args=(), env=None):
        script = tmp_path / "child.py"
        script.write_text(HEAD + textwrap.dedent(code))
        self.proc = subprocess.Popen([sys.executable, str(script), *map(str, args)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True,
                                     cwd=tmp_path, env=env, preexec_fn=default_signals)
        self.out, self.err = bytearray(), bytearray()
        self.pipes = {self.proc.stdout.fileno(): self.out,
                      self.proc.stderr.fileno(): self.err}

    def wait_for(self, line, timeout=300):
        got = read_into(self.pipes, lambda: line.encode() + b"\n" in self.out,
                        time.monotonic() + timeout)
        assert got == "done", (line, got, bytes(self.out), bytes(self.err[-3000:]))

    def finish(self, timeout=300):
        got = read_into(self.pipes, lambda: False, time.monotonic() + timeout)
        assert got == "eof", (got, bytes(self.out), bytes(self.err[-3000:]))
        return self.proc.wait(timeout=60)

    def close(self):
        for pid in session(self.proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        reap(self.proc)


def session(sid):
    """Live processes (zombies aside) of session `sid`, from /proc."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if fields[0] != b"Z" and int(fields[3]) == sid:
            out.append(int(name))
    return out


def settle(sid, timeout=60):
    """The processes of session `sid` left once they had `timeout` s to go."""
    deadline = time.monotonic() + timeout
    while session(sid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return session(sid)


# ------------------------------------------------- an interrupt that is dropped

class Dropped:
    """Its finalizer receives a SIGINT: the KeyboardInterrupt is raised
    inside it, where Python prints and drops it."""

    def __del__(self):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100000):     # the interrupt is raised in this loop
            pass


@pytest.fixture
def interruptible():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    signal.signal(signal.SIGINT, previous)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("where", ["here", "threads", "processes", "dask"])
def test_an_interrupt_dropped_by_a_finalizer_still_ends_the_run(six_trains, where,
                                                                interruptible):
    pools = {"threads": concurrent.futures.ThreadPoolExecutor,
             "processes": concurrent.futures.ProcessPoolExecutor}
    if where == "dask":
        distributed = pytest.importorskip("distributed")
        pool = distributed.Client(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address="127.0.0.1:0")
    else:
        pool = pools[where](2) if where in pools else None
    seen = []

    def drop(i, res):
        seen.append(i)
        if len(seen) == 1:
            Dropped()

    try:
        with pytest.raises(KeyboardInterrupt):
            runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 400), PARAMS,
                                    chunk=1, client=pool, on_chunk=drop)
        assert len(seen) < 400
        # The run's handler is gone, and the next run is whole.
        got = runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 6), PARAMS,
                                      chunk=2, client=pool)
        assert got == runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 6), PARAMS,
                                              chunk=6)
    finally:
        if pool is not None:
            pool.close() if where == "dask" else pool.shutdown(cancel_futures=True)


def test_a_run_leaves_the_handlers_it_found(six_trains):
    calls = []

    def mine(signum, frame):
        calls.append(signum)        # goes on: the run must go on as well

    before = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)}
    previous = signal.signal(signal.SIGINT, mine)
    try:
        seen = []

        def poke(i, res):
            seen.append(i)
            if i == 0:
                os.kill(os.getpid(), signal.SIGINT)
        got = runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 6), PARAMS,
                                      chunk=1, on_chunk=poke)
        assert calls == [signal.SIGINT] and len(seen) == 6
        assert got == runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 6), PARAMS,
                                              chunk=6)
        assert signal.getsignal(signal.SIGINT) is mine
        assert {s: signal.getsignal(s) for s in before} == before
    finally:
        signal.signal(signal.SIGINT, previous)


# ------------------------------------------------ Ctrl-C on the places to run

LOCAL = """
    trains = {'n%d' % k: np.sort(rng.uniform(0, 100.0, 1000)) for k in range(20)}
    def first(i, res):
        say('running')
    if __name__ == '__main__':
        say('start')
        try:
            runs.surrogate_maxima(trains, tesm.surrogate_seeds(1, 2000), PARAMS, chunk=1,
                                  client='local', on_chunk=first)
            say('finished')
        except KeyboardInterrupt:
            say('interrupted')
        again('local')
"""


@pytest.mark.parametrize("delay", [None, 0.1, 0.25, 0.4, 0.55, 0.7])
def test_ctrl_c_on_a_local_cluster_leaves_the_next_call_working(tmp_path, delay):
    """A terminal's Ctrl-C (to the whole group) once chunks run, or 0.1 to
    0.7 s into the call, where it lands in the first import of distributed
    or in the start of the cluster."""
    pytest.importorskip("distributed")
    child = Child(tmp_path, LOCAL)
    try:
        child.wait_for("start")
        if delay is None:
            child.wait_for("running")
        else:
            time.sleep(delay)       # the moment of the signal, not a handshake
        os.killpg(child.proc.pid, signal.SIGINT)
        assert child.finish() == 0, bytes(child.err[-3000:])
        lines = bytes(child.out).decode().split("\n")
        assert lines[-2] == "again ok" and lines[-3] in ("interrupted", "finished"), lines
        assert not settle(child.proc.pid)
    finally:
        child.close()
    # (A worker process that is still starting when the group gets the
    # signal may print the interrupt of its start-up.)
    if delay is None:
        assert b"Traceback" not in child.err, bytes(child.err[-3000:])


def test_an_interrupt_inside_the_first_import_of_distributed_leaves_it_importable(tmp_path):
    # Deterministic: the import of distributed.client raises KeyboardInterrupt
    # as a Ctrl-C that lands there does; the half-imported modules must go.
    pytest.importorskip("distributed")
    child = Child(tmp_path, """
        class Interrupting:
            def find_spec(self, name, path=None, target=None):
                if name == 'distributed.client':
                    raise KeyboardInterrupt
                return None
        if __name__ == '__main__':
            hook = Interrupting()
            sys.meta_path.insert(0, hook)
            try:
                runs.surrogate_maxima(small, tesm.surrogate_seeds(1, 4), PARAMS,
                                      client='local')
            except KeyboardInterrupt:
                say('interrupted', 'distributed' in sys.modules)
            sys.meta_path.remove(hook)
            again('local')
    """)
    try:
        assert child.finish() == 0
        assert bytes(child.out).decode().split("\n")[-3:] == [
            "interrupted False", "again ok", ""], bytes(child.err[-3000:])
    finally:
        child.close()


EXECUTOR = """
    import concurrent.futures, random
    trains = {'n%d' % k: np.sort(rng.uniform(0, 2.0, 20)) for k in range(4)}
    if __name__ == '__main__':
        rounds = int(sys.argv[1])
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            for k in range(rounds):
                say('go', k)
                try:
                    runs.surrogate_maxima(trains, tesm.surrogate_seeds(k, 200000), PARAMS,
                                          chunk=20, client=pool)
                    say('res', k, 'finished')
                except KeyboardInterrupt:
                    say('res', k, 'interrupted')
            again(pool)
"""


def test_every_ctrl_c_ends_a_run_on_the_users_executor(tmp_path):
    """SIGINT at random moments, from the first tenth of a second on, into
    runs far longer than that: each one must end its run."""
    rounds = 12
    rng = random.Random(8)
    child = Child(tmp_path, EXECUTOR, [rounds])
    try:
        for k in range(rounds):
            child.wait_for(f"go {k}")
            time.sleep(rng.uniform(0.1, 0.7))   # the moment of the signal
            os.kill(child.proc.pid, signal.SIGINT)
            child.wait_for(f"res {k} interrupted")
        assert child.finish() == 0
        assert bytes(child.out).decode().endswith("again ok\n")
    finally:
        child.close()


class Halting(concurrent.futures.ThreadPoolExecutor):
    """Its third submit gets a SIGINT half-way through, as a Ctrl-C that
    lands there; it counts the submits begun and those done whole (a
    process pool broken into there holds a task id twice, and its manager
    thread dies of a KeyError when the second comes up)."""

    def __init__(self):
        super().__init__(2)
        self.begun = self.whole = 0

    def submit(self, *args, **kwargs):
        self.begun += 1
        if self.begun == 3:
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(100000):     # the interrupt is raised in this loop
                pass
        f = super().submit(*args, **kwargs)
        self.whole += 1
        return f


def test_a_ctrl_c_inside_a_submit_waits_for_it_and_ends_the_run(six_trains, interruptible):
    with Halting() as pool:
        with pytest.raises(KeyboardInterrupt):
            runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 400), PARAMS,
                                    chunk=1, client=pool)
        assert pool.begun == pool.whole == 3
        got = runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 6), PARAMS,
                                      chunk=2, client=pool)
    assert got == runs.surrogate_spectrum(six_trains, tesm.surrogate_seeds(3, 6), PARAMS,
                                          chunk=6)


# --------------------------------------------- a process that runs a pool dies

KILLED = """
    trains = {'n%d' % k: np.sort(rng.uniform(0, 100.0, 1000)) for k in range(20)}
    if __name__ == '__main__':
        tesm.spectrum(trains, surrogates=100000, cpus=2, seed=1, progress=False)
        say('finished')
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
def test_a_killed_spectrum_run_leaves_no_process_and_no_file(tmp_path, sig):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    child = Child(tmp_path, KILLED, env=dict(os.environ, TMPDIR=str(tmp)))
    try:
        # The pool is up: the parent, the resource tracker and two workers
        # that have run a chunk (they read the trains first).
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and not (
                len(session(child.proc.pid)) >= 4 and _busy(child.proc.pid)):
            time.sleep(0.05)
        assert len(session(child.proc.pid)) >= 4
        os.kill(child.proc.pid, sig)
        code = child.finish()
        assert code == (-sig if sig == signal.SIGKILL else 128 + sig), bytes(child.err)
        assert not settle(child.proc.pid)
        assert not list(tmp.iterdir())
    finally:
        child.close()
    if sig != signal.SIGKILL:
        assert b"Traceback" not in child.err, bytes(child.err[-3000:])


def _busy(sid):
    """Two processes of the session besides the first have used a second of
    CPU (from /proc: utime + stime in clock ticks)."""
    tick = os.sysconf("SC_CLK_TCK")
    busy = 0
    for pid in session(sid):
        if pid == sid:
            continue
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        busy += int(fields[11]) + int(fields[12]) >= tick
    return busy >= 2


def test_workers_of_a_call_pool_end_when_their_parent_is_gone(tmp_path):
    # The check after the death signal is set: a parent that is already
    # gone (here: a pid that is not the process that started the pool).
    proc = subprocess.run(
        [sys.executable, "-c",
         "import os, sys\nfrom tesm import runs\n"
         "runs._worker_start(os.getppid(), 'not its start time')\nprint('alive')\n"],
        capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert proc.returncode == 1 and b"alive" not in proc.stdout


# ------------------------------------------------------------- what runs cost

@pytest.fixture(scope="module")
def slow_trains():
    """40 units at 30 Hz over 100 s: a surrogate takes a good part of a
    second, so the engine reports progress before the end."""
    rng = np.random.default_rng(1)
    return {"n%d" % k: np.sort(rng.uniform(0, 100.0, 3000)) for k in range(40)}


@pytest.mark.parametrize("where", ["engine", "here", "processes"])
def test_a_long_run_says_how_long_it_will_take(slow_trains, where, monkeypatch):
    monkeypatch.setattr(runs, "LONG_RUN", 0.0)
    seeds = tesm.surrogate_seeds(5, 8)
    pool = concurrent.futures.ProcessPoolExecutor(2) if where == "processes" else None
    try:
        with pytest.warns(UserWarning, match=r"8 surrogates on \d+ workers? will take "
                          r"(about|more than) [\d.]+ (s|min) "
                          r"\((the first \d+ took|none was done after) [\d.]+ s\); "
                          "fewer surrogates") as got:
            if where == "engine":
                runs.surrogate_maxima(slow_trains, seeds, PARAMS, cpus=2)
            else:
                runs.surrogate_maxima(slow_trains, seeds, PARAMS, chunk=4, client=pool)
        assert len([w for w in got if "will take" in str(w.message)]) == 1
    finally:
        if pool is not None:
            pool.shutdown()


def test_a_short_run_says_nothing(six_trains):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        runs.surrogate_maxima(six_trains, tesm.surrogate_seeds(5, 24), PARAMS, chunk=4)
        # Thousands of quick one-seed chunks: the run's own start (handing
        # out the chunks) once made the first result look like minutes.
        tiny = {u: t[:5] for u, t in six_trains.items()}
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            got = runs.surrogate_maxima(tiny, tesm.surrogate_seeds(5, 8000), PARAMS,
                                        chunk=1, client=pool)
        assert got.shape[0] == 8000


@pytest.mark.parametrize("call", [tesm.analyze, tesm.spectrum])
def test_surrogates_that_do_not_fit_in_memory_are_refused_before_any_work(
        six_trains, call, monkeypatch):
    monkeypatch.setattr(runs, "_available_memory", lambda: 2 ** 30)
    with pytest.raises(ValueError, match=r"surrogates: 100000000 surrogates need at least "
                       r"[\d.]+ GiB .*more than the 1 GiB of memory available"):
        call(six_trains, surrogates=10 ** 8)
    # What fits runs.
    assert call(six_trains, width=0.004, surrogates=8, seed=1, cpus=1) is not None
