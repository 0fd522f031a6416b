"""Chunked surrogate runs (in this process, a process pool, a real Dask
cluster), p-values against a re-computation from single surrogates, the
corrections over sizes, the alpha-level border and the overlap reduction."""
import concurrent.futures
import math
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pytest
from subproc import reap, read_into

import tesm
import tsmovl
from tesm import runs, significance as sg

PARAMS = dict(width=0.004, supp=2.0, zmin=2, zmax=None, target="c", surr="p", rand="u",
              sigma=0.005, delta=0.03)


def genpsp_one(trains, seed, target="c"):
    """Spectrum of the single surrogate named by `seed`."""
    return tsmovl.genpsp(trains, target, PARAMS["width"], PARAMS["supp"], zmin=2, report="=",
                         cnt=1, surr="p", sigma=PARAMS["sigma"], seed=seed, cpus=1)


@pytest.fixture(scope="module")
def seeds():
    return tesm.surrogate_seeds(11, 24)


@pytest.fixture(scope="module")
def reference(six_trains, seeds):
    """Maxima and spectrum in this process, one call each."""
    return (runs.surrogate_maxima(six_trains, seeds, PARAMS, cpus=3),
            runs.surrogate_spectrum(six_trains, seeds, PARAMS, chunk=len(seeds)))


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as c:
        yield c


@pytest.fixture(scope="module")
def client(cluster):
    from distributed import Client
    with Client(cluster) as c:
        yield c


def test_chunks_are_consecutive_seeds():
    seeds = tesm.surrogate_seeds(5, 7)
    assert runs.chunked(seeds, 3) == [seeds[0:3], seeds[3:6], seeds[6:7]]
    assert runs.chunked(seeds, 7) == [seeds] == runs.chunked(seeds, 100)


@pytest.mark.parametrize("n, size, workers, lengths", [
    (25, 5, 3, [5, 5, 5, 4, 2, 2, 1, 1]),       # full while every worker gets one, then tapered
    (4000, 100, 15, None),
    (1000, 100, 15, None),                      # fewer full chunks than workers from the start
    (37, 10, 1, [10, 10, 10, 7]),               # one worker: plain chunks
    (9, 100, 4, [9]),                           # no chunk below a tenth of the largest
    (0, 5, 3, []),
])
def test_tapered_chunks_end_together(n, size, workers, lengths):
    seeds = list(range(1, n + 1))
    got = runs.tapered(seeds, size, workers)
    assert [s for c in got for s in c] == seeds
    sizes = [len(c) for c in got]
    if lengths is not None:
        assert sizes == lengths
    assert all(1 <= k <= size for k in sizes)
    assert sizes == sorted(sizes, reverse=True)
    least = -(-size // 10)
    assert all(k >= least for k in sizes[:-1])
    # Full chunks as long as the seeds left give every worker one.
    left = n
    for k in sizes:
        if left >= workers * size:
            assert k == size
        left -= k
    # The last chunk to start is small next to a full one: on equal seeds
    # per second, the workers end within that much of each other.
    if workers > 1 and n >= workers * size:
        assert sizes[-workers] <= max(least, size // 2)
    with pytest.raises(ValueError, match="chunk"):
        runs.tapered(seeds, 0, workers)


def test_merged_spectrum_is_psp2bdr_of_the_single_surrogates(six_trains, seeds, reference):
    maxima, spectrum = reference
    by_hand = {}
    for s in seeds:
        for z, lo, hi in genpsp_one(six_trains, s):
            a, b = by_hand.get(z, (lo, hi))
            by_hand[z] = (min(a, lo), max(b, hi))
    assert spectrum == [(z, lo, hi) for z, (lo, hi) in sorted(by_hand.items())]
    # Without alpha the border is the largest maximum, that is psp2bdr of
    # the merged spectra, bit for bit.
    assert sg.max_border(maxima, 2) == tsmovl.psp2bdr(spectrum)
    for k, s in enumerate(seeds):
        row = tsmovl.psp2bdr(genpsp_one(six_trains, s))[2:]
        np.testing.assert_array_equal(maxima[k, :len(row)], row)
        assert not maxima[k, len(row):].any()


@pytest.mark.parametrize("where", ["inline", "pool", "dask", "address"])
@pytest.mark.parametrize("chunk", [1, 5])
def test_every_route_gives_the_same_result_bit_for_bit(six_trains, seeds, reference, where,
                                                       chunk, request):
    if where == "inline":
        target = None
    elif where == "pool":
        target = request.getfixturevalue("pool")
    elif where == "dask":
        target = request.getfixturevalue("client")
    else:
        target = request.getfixturevalue("cluster").scheduler_address
    maxima = runs.surrogate_maxima(six_trains, seeds, PARAMS, chunk=chunk, client=target)
    spectrum = runs.surrogate_spectrum(six_trains, seeds, PARAMS, chunk=chunk, client=target)
    assert maxima.tobytes() == reference[0].tobytes() and maxima.shape == reference[0].shape
    assert spectrum == reference[1]


def outstanding(client, monkeypatch, taken):
    """Chunks sent to `client` by each map call, and the most that were out
    at once (sent, less those in `taken`, at each call)."""
    sent, peak = [], [0]
    mapped = client.map

    def counting_map(fn, *its, **kw):
        futs = mapped(fn, *its, **kw)
        sent.append(len(futs))
        peak[0] = max(peak[0], sum(sent) - len(taken))
        return futs

    monkeypatch.setattr(client, "map", counting_map)
    return sent, peak


def test_a_dask_run_keeps_a_window_of_chunks_on_the_cluster(six_trains, seeds, reference,
                                                             client, monkeypatch):
    # 24 chunks of one seed, at most 4 per worker (2) out at a time: the
    # rest go out as chunks come back, each once.
    monkeypatch.setattr(runs, "_WINDOW", 1)
    taken = []
    sent, peak = outstanding(client, monkeypatch, taken)
    maxima = runs.surrogate_maxima(six_trains, seeds, PARAMS, chunk=1, client=client,
                                 on_chunk=lambda i, res: taken.append(i))
    assert maxima.tobytes() == reference[0].tobytes()
    assert sum(sent) == len(seeds) and sorted(taken) == list(range(len(seeds)))
    assert len(sent) > 1 and peak[0] == 8


def test_the_window_follows_a_cluster_that_grows(six_trains, monkeypatch):
    distributed = pytest.importorskip("distributed")
    monkeypatch.setattr(runs, "_WINDOW", 1)
    seeds = tesm.surrogate_seeds(41, 40)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        taken = []
        sent, peak = outstanding(client, monkeypatch, taken)

        def grow(i, _res):
            if not taken:
                assert peak[0] == 4
                cluster.scale(3)
                client.wait_for_workers(3, timeout=120)
            taken.append(i)

        got = runs.surrogate_maxima(six_trains, seeds, PARAMS, chunk=1, client=client,
                                  on_chunk=grow)
    assert got.tobytes() == runs.surrogate_maxima(six_trains, seeds, PARAMS).tobytes()
    assert peak[0] == 12


def test_a_dask_run_releases_the_futures_of_its_chunks_itself(six_trains, seeds, client,
                                                              monkeypatch):
    # A Ctrl-C that lands in a future's finalizer is printed and dropped,
    # and the run would go on: no chunk's future may be left for the
    # finalizer to release.
    import gc

    import distributed
    chunks, late = set(), []
    finalize, mapped = distributed.Future.__del__, client.map

    def recording(self):
        if not getattr(self, "_cleared", True):
            late.append(self.key)
        finalize(self)

    def recording_map(*args, **kwargs):
        futs = mapped(*args, **kwargs)
        chunks.update(f.key for f in futs)
        return futs

    monkeypatch.setattr(distributed.Future, "__del__", recording)
    monkeypatch.setattr(client, "map", recording_map)
    monkeypatch.setattr(runs, "_WINDOW", 1)
    runs.surrogate_maxima(six_trains, seeds, PARAMS, chunk=1, client=client)
    gc.collect()
    assert len(chunks) == len(seeds) and not chunks.intersection(late)


@pytest.fixture(scope="module")
def pool():
    with concurrent.futures.ProcessPoolExecutor(2) as p:
        yield p


class RecordingPool(concurrent.futures.ProcessPoolExecutor):
    """A process pool that notes the pickled size of every task."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sizes = []

    def submit(self, fn, *args, **kwargs):
        self.sizes.append(len(pickle.dumps((fn, args, kwargs))))
        return super().submit(fn, *args, **kwargs)


def test_a_process_pool_reads_the_trains_once_from_a_file_that_goes(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    rng = np.random.default_rng(4)
    trains = {"u%d" % k: np.sort(rng.uniform(0, 20, 300)) for k in range(10)}  # 24 kB
    seeds = tesm.surrogate_seeds(2, 12)
    here = runs.surrogate_maxima(trains, seeds, PARAMS)
    with RecordingPool(2) as pool:
        got = runs.surrogate_maxima(trains, seeds, PARAMS, chunk=2, client=pool)
        assert got.tobytes() == here.tobytes()
        assert pool.sizes and max(pool.sizes) < 2000
        assert not list(tmp_path.iterdir())
        # A run that fails in its workers leaves no file either, and the
        # next run (other trains, so the workers must not reuse theirs)
        # is exact again.
        with pytest.raises(TypeError):
            runs.surrogate_maxima(trains, seeds, {**PARAMS, "width": "wide"}, chunk=2,
                                client=pool)
        assert not list(tmp_path.iterdir())
        fewer = {u: t[::2] for u, t in trains.items()}
        got = runs.surrogate_spectrum(fewer, seeds, PARAMS, chunk=3, client=pool)
        assert got == runs.surrogate_spectrum(fewer, seeds, PARAMS, chunk=12)


def test_trains_packed_for_a_cluster_come_back_whole_and_in_order():
    trains = {"b": np.array([0.5, 1.5]), 7: np.array([]), "a": np.array([0.25, 2.0, 3.0])}
    back = pickle.loads(pickle.dumps(runs._Packed(trains))).trains()
    assert list(back) == ["b", 7, "a"]
    for unit, times in trains.items():
        assert back[unit].dtype == np.float64 and back[unit].tolist() == times.tolist()
    assert not runs._Packed.fits([np.array([1.0])])
    assert not runs._Packed.fits({"a": np.array([1, 2])})


def test_analyze_on_dask_equals_analyze_here(six_trains, client):
    here = tesm.analyze(six_trains, width=0.004, surrogates=30, seed=3, cpus=2, alpha=0.05)
    there = tesm.analyze(six_trains, width=0.004, surrogates=30, seed=3, alpha=0.05,
                         client=client, chunk=4)
    assert there.maxima.tobytes() == here.maxima.tobytes()
    assert (there.border, there.thresholds, there.seeds) == (here.border, here.thresholds,
                                                             here.seeds)
    pd.testing.assert_frame_equal(there.patterns, here.patterns)


@pytest.mark.parametrize("window", [1000, 1])
def test_a_killed_worker_still_gives_the_exact_merge(six_trains, client, window,
                                                     monkeypatch):
    # Chunks of one seed; once the first result is in, one worker process is
    # killed: its running, queued and finished but not yet collected chunks
    # are run again elsewhere and counted once, whether all chunks are out
    # on the cluster or only a window of them.
    monkeypatch.setattr(runs, "_WINDOW", window)
    seeds = tesm.surrogate_seeds(21, 60)
    expected = runs.surrogate_spectrum(six_trains, seeds, PARAMS, chunk=60)
    killed = []

    def kill_one(i, _res):
        if not killed:
            pids = client.run(os.getpid)
            addr, pid = sorted(pids.items())[0]
            os.kill(pid, signal.SIGKILL)
            killed.append(addr)

    got = runs.surrogate_spectrum(six_trains, seeds, PARAMS, chunk=1, client=client,
                                on_chunk=kill_one)
    assert killed and got == expected
    client.wait_for_workers(2, timeout=120)
    assert runs.surrogate_spectrum(six_trains, seeds[:4], PARAMS, chunk=1,
                                 client=client) == runs.surrogate_spectrum(
        six_trains, seeds[:4], PARAMS)


@pytest.mark.parametrize("window", [1000, 1])
def test_losing_every_worker_that_holds_the_trains_still_gives_the_exact_merge(
        six_trains, window, monkeypatch):
    # The trains are scattered, so nothing can compute them again: when the
    # only worker dies, its nanny starts a new one, and the chunks left must
    # run there with the trains sent anew, those not yet sent out as well.
    monkeypatch.setattr(runs, "_WINDOW", window)
    distributed = pytest.importorskip("distributed")
    seeds = tesm.surrogate_seeds(21, 30)
    expected = runs.surrogate_spectrum(six_trains, seeds, PARAMS, chunk=30)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        killed = []

        def kill_all(i, _res):
            if not killed:
                for pid in client.run(os.getpid).values():
                    os.kill(pid, signal.SIGKILL)
                    killed.append(pid)
        got = runs.surrogate_spectrum(six_trains, seeds, PARAMS, chunk=1, client=client,
                                    on_chunk=kill_all)
    assert killed and got == expected


def interrupted_at_the_first_chunk(trains, seeds, client, before=lambda: None):
    """A chunked spectrum run that SIGINT stops when its first chunk is in
    (after before()); it must raise KeyboardInterrupt."""
    def interrupt(i, _res):
        before()
        os.kill(os.getpid(), signal.SIGINT)

    # SIGINT raises KeyboardInterrupt here even in a background job, where
    # it starts out ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            # Most chunks are still outstanding when the first one ends, and
            # the interrupt arrives in the loop that collects them.
            runs.surrogate_spectrum(trains, seeds, PARAMS, chunk=1, client=client,
                                  on_chunk=interrupt)
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("window", [1000, 1])
def test_ctrl_c_cancels_the_outstanding_chunks_and_the_cluster_stays_usable(
        six_trains, client, window, monkeypatch):
    monkeypatch.setattr(runs, "_WINDOW", window)
    seeds = tesm.surrogate_seeds(31, 200)
    interrupted_at_the_first_chunk(six_trains, seeds, client)
    # Cancelled tasks leave the scheduler; give it a deadline to settle.
    client.sync(_settled, client, 60.0)
    again = runs.surrogate_maxima(six_trains, seeds[:6], PARAMS, chunk=2, client=client)
    assert again.tobytes() == runs.surrogate_maxima(six_trains, seeds[:6], PARAMS).tobytes()


def test_a_call_pool_ignores_ctrl_c_and_ends_at_once_when_interrupted(six_trains):
    # Ctrl-C in a terminal reaches the pool's processes too: they ignore it.
    with runs.CallPool(1) as pool:
        pid = pool.submit(os.getpid).result(timeout=60)
        os.kill(pid, signal.SIGINT)
        assert pool.submit(os.getpid).result(timeout=60) == pid
    # An interrupt of the call ends the processes instead of waiting for the
    # chunks they hold (they would leave with exit status 0 after them).
    pool = runs.CallPool(2)
    procs = []
    try:
        interrupted_at_the_first_chunk(six_trains, tesm.surrogate_seeds(31, 60), pool,
                                       lambda: procs.extend(pool._processes.values()))
    finally:
        pool.shutdown()
    assert len(procs) == 2 and all(p.exitcode == -signal.SIGTERM for p in procs)


def test_a_local_cluster_that_fails_to_connect_is_closed(six_trains, seeds, monkeypatch):
    # An interrupt or error after the cluster has started, before its client
    # is connected, must not leave its worker processes running.
    distributed = pytest.importorskip("distributed")
    started = []
    real = runs.local_cluster

    def local(workers=None, **kw):
        started.append(real(2, **kw))
        return started[-1]

    class Refused(distributed.Client):
        def __init__(self, *args, **kwargs):
            raise KeyboardInterrupt("while connecting")
    monkeypatch.setattr(runs, "local_cluster", local)
    monkeypatch.setattr(distributed, "Client", Refused)
    with pytest.raises(KeyboardInterrupt):
        runs.surrogate_maxima(six_trains, seeds[:4], PARAMS, client="local")
    [cluster] = started
    assert cluster.status.name == "closed" and not cluster.workers


def test_a_local_cluster_is_closed_when_closing_its_client_is_interrupted(
        six_trains, seeds, monkeypatch):
    # A second Ctrl-C, while the call closes what it started, must still
    # leave no worker process behind.
    distributed = pytest.importorskip("distributed")
    started = []
    real = runs.local_cluster
    monkeypatch.setattr(runs, "local_cluster",
                        lambda workers=None, **kw: started.append(real(2, **kw)) or started[-1])
    real_close = distributed.Client.close
    raised = []

    def close(self, *args, **kwargs):
        real_close(self, *args, **kwargs)
        if not raised:
            raised.append(True)
            raise KeyboardInterrupt("while closing")
    monkeypatch.setattr(distributed.Client, "close", close)
    with pytest.raises(KeyboardInterrupt):
        runs.surrogate_maxima(six_trains, seeds[:4], PARAMS, client="local")
    [cluster] = started
    assert cluster.status.name == "closed" and not cluster.workers


def test_a_terminal_ctrl_c_ends_a_local_cluster_run_without_tracebacks(tmp_path):
    # A terminal sends SIGINT to its whole process group, the cluster's
    # worker processes included: they must leave its handling to the call.
    psutil = pytest.importorskip("psutil")
    script = tmp_path / "run.py"
    script.write_text(
        "import signal, sys\n"
        "import numpy as np\n"
        "import tesm\n"
        "from tesm import runs\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "runs._cores = lambda: 2\n"
        "rng = np.random.default_rng(1)\n"
        "trains = {'n%d' % k: np.sort(rng.uniform(0, 100.0, 1000)) for k in range(20)}\n"
        "params = dict(width=0.004, supp=2.0, zmin=2, zmax=None, target='c', surr='p',\n"
        "              rand='u', sigma=0.005, delta=0.03)\n"
        "def first(i, res):\n"
        "    print('running', flush=True)\n"
        "if __name__ == '__main__':\n"
        "    try:\n"
        "        runs.surrogate_maxima(trains, tesm.surrogate_seeds(1, 2000), params, chunk=1,\n"
        "                            client='local', on_chunk=first)\n"
        "    except KeyboardInterrupt:\n"
        "        print('interrupted', flush=True)\n")
    proc = subprocess.Popen([sys.executable, str(script)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    out, err = bytearray(), bytearray()
    try:
        group = proc.pid
        # The first chunk is done: the workers are up and computing.
        pipes = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
        started = read_into(pipes, lambda: b"running\n" in out, time.monotonic() + 300)
        assert started == "done", (out, err)
        os.killpg(group, signal.SIGINT)
        assert read_into(pipes, lambda: False, time.monotonic() + 120) == "eof", (out, err)
        proc.wait(timeout=60)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            left = [p.info for p in psutil.process_iter(["pid", "status", "cmdline"])
                    if _session(p.info["pid"]) == group
                    and p.info["status"] != psutil.STATUS_ZOMBIE]
            if not left:
                break
            time.sleep(0.1)
    finally:
        reap(proc)
    assert proc.returncode == 0 and out.endswith(b"interrupted\n"), (out, err)
    # A worker that does not ignore it dies with a KeyboardInterrupt
    # traceback.  (Dask itself may log an error of its own event loop here,
    # when the interrupt lands in its call from this thread to that loop.)
    assert b"KeyboardInterrupt" not in err, err
    assert not left, "processes of the run left: %s" % left


def _session(pid):
    try:
        return os.getsid(pid)
    except OSError:
        return None


async def _settled(client, deadline):
    import asyncio
    loop = asyncio.get_running_loop()
    end = loop.time() + deadline
    while True:
        n = await client.scheduler.ncores()  # a round trip, then look at the tasks
        tasks = await client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))
        if tasks == 0 or loop.time() > end:
            assert tasks == 0, f"{tasks} tasks still on the scheduler"
            return n
        await asyncio.sleep(0.05)


def test_embedded_local_cluster_is_started_and_closed(six_trains, seeds, reference,
                                                      monkeypatch):
    monkeypatch.setattr(runs, "_cores", lambda: 2)
    seen = []
    got = runs.surrogate_maxima(six_trains, seeds[:6], PARAMS, client="local",
                              on_chunk=lambda i, r: seen.append(i))
    assert got.tobytes() == runs.surrogate_maxima(six_trains, seeds[:6], PARAMS).tobytes()
    assert sorted(seen) == list(range(len(seen))) and seen


def test_our_local_cluster_wakes_its_processes_at_most_once_a_second(six_trains, seeds,
                                                                     reference):
    # Dask's defaults wake every worker each 10 ms (the profiler) and each
    # 20 ms (the event-loop check); the configuration must reach the worker
    # processes, not only this one, where the scheduler runs.
    from distributed import Client

    def periods(server):
        return {k: pc.callback_time for k, pc in server.periodic_callbacks.items()}

    with tesm.local_cluster(2) as cluster, Client(cluster) as client:
        assert sorted(client.nthreads().values()) == [1, 1]
        workers = client.run(lambda dask_worker: periods(dask_worker))
        scheduler = client.run_on_scheduler(lambda dask_scheduler: periods(dask_scheduler))
        assert len(workers) == 2
        for name, got in [*workers.items(), ("scheduler", scheduler)]:
            assert "profile" not in got, name
            often = {k: ms for k, ms in got.items() if ms < 1000 and "timeout" not in k}
            assert not often, (name, often)
        got = runs.surrogate_maxima(six_trains, seeds, PARAMS, chunk=5, client=client)
    assert got.tobytes() == reference[0].tobytes()


# ---------------------------------------------------------------- p-values

@pytest.fixture(scope="module")
def tested(six_trains):
    return tesm.analyze(six_trains, width=0.004, surrogates=40, seed=9, cpus=2, alpha=0.05,
                        correction="holm", reduce="x", surr=PARAMS["surr"])


def test_pvalues_recomputed_from_single_surrogates(six_trains, tested):
    n = len(tested.seeds)
    # m_k(z) by hand: psp2bdr of surrogate k's own spectrum (target all, so
    # that every size up to the largest is present).
    m = [tsmovl.psp2bdr(genpsp_one(six_trains, s, target="a")) for s in tested.seeds]

    def p(z, c):
        return (1 + sum(1 for b in m if z < len(b) and b[z] >= c)) / (n + 1)

    everything = tsmovl.tesmira(six_trains, "c", 0.004, 2, zmin=2)
    by_size = {}
    for items, c in everything:
        by_size[len(items)] = min(by_size.get(len(items), 1.0), p(len(items), c))
    levels = sg.thresholds(by_size, 0.05, "holm")
    assert tested.thresholds == levels and levels
    passing = {(frozenset(i), c) for i, c in everything
               if len(i) in levels and p(len(i), c) <= levels[len(i)]}
    got = {(frozenset(i), c) for i, c in zip(tested.significant["items"],
                                            tested.significant["support"])}
    assert got == passing
    for items, c, pv in zip(tested.significant["items"], tested.significant["support"],
                            tested.significant["pvalue"]):
        assert pv == p(len(items), c)


def test_result_with_pvalues_round_trips_through_json(tested):
    back = tesm.Analysis.from_json(tested.to_json())
    assert back == tested
    pd.testing.assert_frame_equal(back.significant, tested.significant)
    assert back.maxima.tobytes() == tested.maxima.tobytes()
    assert back.thresholds == tested.thresholds and "alpha 0.05" in back.summary()


@pytest.mark.parametrize("pz, correction, expected", [
    ({2: 0.01, 3: 0.02, 4: 0.2}, None, {2: 0.05, 3: 0.05}),
    ({2: 0.01, 3: 0.02, 4: 0.2}, "bonferroni", {2: 0.05 / 3}),
    # Holm: 0.01 <= 0.05/3, 0.02 <= 0.05/2, 0.2 > 0.05.
    ({2: 0.01, 3: 0.02, 4: 0.2}, "holm", {2: 0.05 / 3, 3: 0.025}),
    # Holm stops at the first failure even if a later one would pass its level.
    ({2: 0.02, 3: 0.03, 4: 0.04}, "holm", {}),
    # Ties share the strictest level of their ranks, then the steps go on.
    ({2: 0.01, 3: 0.01, 4: 0.03}, "holm", {2: 0.05 / 3, 3: 0.05 / 3, 4: 0.05}),
    # BH: the largest k with p_(k) <= k alpha / S; all rejected get k alpha / S.
    ({2: 0.02, 3: 0.03, 4: 0.04}, "fdr_bh", {2: 0.05, 3: 0.05, 4: 0.05}),
    ({2: 0.001, 3: 0.04, 4: 0.3, 5: 0.02}, "fdr_bh", {2: 0.025, 5: 0.025}),
    ({}, "holm", {}),
    ({}, "fdr_bh", {}),
])
def test_thresholds(pz, correction, expected):
    got = sg.thresholds(pz, 0.05, correction)
    assert got.keys() == expected.keys()
    assert all(math.isclose(got[z], expected[z], rel_tol=1e-12) for z in expected)


@pytest.mark.parametrize("t, column, expected", [
    # 9 surrogates: p = (1 + count) / 10.
    (0.05, [1, 2, 3, 4, 5, 6, 7, 8, 9.0], math.inf),     # even count 0 gives 0.1
    (0.1, [1, 2, 3, 4, 5, 6, 7, 8, 9.0], np.nextafter(9.0, math.inf)),
    (0.3, [1, 2, 3, 4, 5, 6, 7, 8, 9.0], np.nextafter(7.0, math.inf)),
    (0.3, [5, 5, 5, 5, 5, 5, 5, 5, 5.0], np.nextafter(5.0, math.inf)),
    (1.0, [1, 2, 3, 4, 5, 6, 7, 8, 9.0], 0.0),
])
def test_alpha_border_is_the_smallest_passing_support(t, column, expected):
    maxima = np.array(column)[:, None]
    border = sg.alpha_border(maxima, 3, {3: t}, 5)
    # Size 2, below zmin, takes the entry of zmin; sizes 0 and 1 never pass.
    assert border[:2] == [math.inf] * 2 and border[4] == math.inf
    assert border[2] == border[3] == expected
    if math.isfinite(expected):
        p = sg.pvalues(maxima, 3, [3, 3], [expected, np.nextafter(expected, -math.inf)])
        assert p[0] <= t < p[1] or expected == 0.0


def test_a_pvalue_equal_to_its_threshold_passes():
    # p-values are (1 + count) / (n + 1); 2/40 is exactly 0.15/3 and 3/40
    # exactly 0.15/2, but floating point puts 0.15/3 a hair below 2/40.
    assert 0.15 / 3 < 2 / 40
    tied = {2: 2 / 40, 3: 3 / 40, 4: 0.9}
    assert sg.thresholds({2: 2 / 40, 3: 0.9, 4: 0.9}, 0.15, "bonferroni").keys() == {2}
    assert sg.thresholds(tied, 0.15, "holm").keys() == {2, 3}
    # BH over six sizes: the fourth smallest, 3/30, is exactly 4 * 0.15 / 6.
    bh = {2: 1 / 30, 3: 1 / 30, 4: 2 / 30, 5: 3 / 30, 6: 0.9, 7: 0.9}
    assert sg.thresholds(bh, 0.15, "fdr_bh").keys() == {2, 3, 4, 5}
    # The border admits the support whose p-value is the tie: with 39
    # surrogates and t = 0.15/3, one surrogate may reach it.
    column = np.arange(1.0, 40.0)[:, None]
    assert sg.alpha_border(column, 2, {2: 0.15 / 3}, 3)[2] == np.nextafter(38.0, math.inf)


def test_sizes_no_surrogate_reaches_have_the_smallest_pvalue():
    maxima = np.array([[4.0, 0.0], [5.0, 3.0]])
    np.testing.assert_array_equal(sg.pvalues(maxima, 2, [2, 3, 4, 9], [4.5, 3.0, 1.0, 1.0]),
                                  [2 / 3, 2 / 3, 1 / 3, 1 / 3])


@pytest.mark.parametrize("sizes, supports, match", [
    # Column 0 is m_k(zmin): a smaller size's maxima may be larger.
    ([2], [4.0], "below zmin"),
    ([3, 3, 4], [4.0], "differ in length"),
])
def test_pvalues_refuse_what_the_maxima_do_not_give(sizes, supports, match):
    with pytest.raises(ValueError, match=match):
        sg.pvalues(np.array([[5.0], [6.0], [7.0]]), 3, sizes, supports)


def test_a_script_without_a_main_guard_is_told_why_the_pool_broke(tmp_path, six_trains):
    # Every process of the pool imports the main script, which then starts
    # a pool of its own while the process is still starting.
    np.savez(tmp_path / "six.npz", **{str(u): t for u, t in six_trains.items()})
    script = tmp_path / "plain.py"
    script.write_text("import numpy as np, tesm\n"
                      "trains = dict(np.load('six.npz'))\n"
                      "tesm.spectrum(trains, width=0.004, surrogates=8, seed=3, cpus=2,\n"
                      "              progress=False)\n")
    r = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                       timeout=300, stdin=subprocess.DEVNULL, cwd=tmp_path)
    # The pool's processes print their own tracebacks on the same stream,
    # and the interpreter may add warnings after the error.
    assert r.returncode == 1
    assert "\nRuntimeError: the worker processes of tesm.spectrum ended" in r.stderr, r.stderr
    assert "'if __name__ == \"__main__\":'" in r.stderr


@pytest.mark.parametrize("kwargs, match", [
    (dict(supp=math.nan), "supp must be a finite number"),
    (dict(cpus=2.5), "cpus must be a whole number"),
    (dict(cpus=True), "cpus must be a whole number"),
    (dict(cpus=-1), "cpus must be a whole number"),
    (dict(chunk=0), "chunk must be a whole number"),
])
def test_spectrum_refuses_bad_arguments_before_any_work(six_trains, kwargs, match):
    steps = []
    with pytest.raises(ValueError, match=match):
        tesm.spectrum(six_trains, **{**dict(surrogates=2, seed=1, cpus=1,
                                            progress=steps.append), **kwargs})
    assert steps == []


@pytest.mark.parametrize("pats, border, kept", [
    # {a,b,c} and {c,d,e}: own parts of size 2; only the second's support
    # reaches the border of size 2, so the first is explained.
    ([("abc", 5.0), ("cde", 8.0)], [math.inf] * 2 + [6.0, 9.0], ["cde"]),
    # Both own parts significant: both stay.
    ([("abc", 7.0), ("cde", 8.0)], [math.inf] * 2 + [6.0, 9.0], ["abc", "cde"]),
    # Neither: the larger (z - 1) c stays: 2*5 < 3*4.
    ([("abc", 5.0), ("cdef", 4.0)], [math.inf] * 2 + [9.0, 9.0, 9.0], ["cdef"]),
    # Disjoint and nested pairs are not compared.
    ([("ab", 3.0), ("cd", 9.0), ("abe", 2.0)], [math.inf] * 2 + [8.0, 8.0], ["ab", "cd", "abe"]),
    # An own part of one item is never significant.
    ([("ab", 9.0), ("bc", 3.0)], [math.inf] * 2 + [1.0], ["ab"]),
    # Ties stay.
    ([("ab", 4.0), ("bc", 4.0)], [math.inf] * 2 + [1.0], ["ab", "bc"]),
])
def test_overlap_reduction(pats, border, kept):
    out = sg.reduce_overlap([(tuple(i), c) for i, c in pats], border)
    assert ["".join(i) for i, _c in out] == kept


def overlapping_assemblies():
    """14 Poisson neurons at 8 Hz over 10 s, and assemblies (0, 1, 2, 3)
    and (2, 3, 4, 5), sharing two neurons, firing 14 times each."""
    rng = np.random.default_rng(1)
    trains = {u: list(rng.uniform(0, 10, rng.poisson(80))) for u in range(14)}
    for members in ((0, 1, 2, 3), (2, 3, 4, 5)):
        times = rng.uniform(0.1, 9.9, 14)
        for u in members:
            trains[u] += list(times + rng.uniform(-5e-4, 5e-4, 14))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}


def test_overlapping_assemblies_both_stay_whatever_zmin():
    # The part of one that the other lacks has two neurons: with zmin 3
    # that size is not tested, and is judged by the entry of zmin, as the
    # surrogate-maximum border does, instead of never passing.  Dithered
    # permutation surrogates: dithering keeps about half of the joint spikes
    # of the shared pair, and its border at size 2 (13.7) is then above the
    # support of the other part (10.9) with zmin 2.
    trains = overlapping_assemblies()
    for zmin in (2, 3):
        for alpha in (None, 0.05):
            r = tesm.analyze(trains, surrogates=199, seed=5, cpus=2, zmin=zmin, alpha=alpha,
                             reduce="overlap", surr="p")
            assert set(r.patterns["items"]) == {(0, 1, 2, 3), (2, 3, 4, 5)}, (zmin, alpha)


def test_single_units_are_never_tested(six_trains):
    # zmin 1 mines single units too; they are no patterns, join no family
    # of tests and never pass, so the real sizes keep their thresholds.
    kw = dict(width=0.004, surrogates=9, seed=5, cpus=2, alpha=0.5)
    one, two = (tesm.analyze(six_trains, zmin=z, **kw) for z in (1, 2))
    assert one.thresholds == two.thresholds and two.thresholds
    assert one.border[:2] == [math.inf] * 2
    assert (one.significant["size"] >= 2).all()
    assert list(one.patterns["items"]) == list(two.patterns["items"])


def test_overlap_option_of_analyze(six_trains):
    plain = tesm.analyze(six_trains, width=0.004, surrogates=100, seed=3, cpus=2, alpha=0.05)
    more = tesm.analyze(six_trains, width=0.004, surrogates=100, seed=3, cpus=2, alpha=0.05,
                        reduce="overlap")
    expected = sg.reduce_overlap(list(zip(plain.patterns["items"], plain.patterns["support"])),
                                 plain.border)
    assert [tuple(i) for i, _ in expected] == list(more.patterns["items"])
    assert {frozenset(i) for i in more.patterns["items"]} == {
        frozenset(("u0", "u2", "u4")), frozenset(("u1", "u3", "u5"))}


@pytest.mark.parametrize("pats, border, kept", [
    # ab's support beyond abc (3) does not reach 6, while abc's 7 passes
    # at size 3: ab is explained by abc.  cd is no subset of anything.
    ([("ab", 10.0), ("abc", 7.0), ("cd", 9.0)], [math.inf] * 2 + [6.0, 3.0],
     ["abc", "cd"]),
    # ab's excess (8) passes at size 2: it stays.
    ([("ab", 15.0), ("abc", 7.0)], [math.inf] * 2 + [6.0, 3.0], ["ab", "abc"]),
    # abcd (2) is explained by ab itself (2 < 5 at size 4 - 2 + 2): no one goes.
    ([("ab", 10.0), ("abcd", 2.0)], [math.inf] * 2 + [9.0, 3.0, 5.0], ["ab", "abcd"]),
    # A size never passed (inf) explains every excess; a size past the
    # border's end passes every support.
    ([("ab", 10.0), ("abc", 0.5)], [math.inf] * 3, ["abc"]),
    # Nothing nested: all stay, in their order.
    ([("bc", 3.0), ("ab", 9.0), ("cd", 1.0)], [math.inf] * 2 + [8.0], ["bc", "ab", "cd"]),
])
def test_subset_reduction(pats, border, kept):
    out = sg.reduce_subsets([(tuple(i), c) for i, c in pats], border)
    assert ["".join(i) for i, _c in out] == kept


def test_assembly_outlives_its_significant_pair(assembly_of_three):
    trains, members, seed = assembly_of_three
    kw = dict(width=0.003, surrogates=200, seed=seed, cpus=2, alpha=0.05, correction="holm")
    held = tesm.analyze(trains, **kw)
    significant = list(zip(held.significant["items"], held.significant["support"]))
    assert any(len(i) == 2 and set(i) < set(members) for i, _ in significant)
    assert members in set(held.patterns["items"])
    expected = tsmovl.patred(sg.reduce_subsets(significant, held.border), "S", held.border)
    assert list(held.patterns["items"]) == [tuple(i) for i, _ in expected]
    # Without the subset step the default relation keeps the pair instead.
    assert members not in {tuple(i) for i, _ in tsmovl.patred(significant, "S", held.border)}
    raw = tesm.analyze(trains, reduce="x", **kw)
    assert list(raw.patterns["items"]) == list(raw.significant["items"])


@pytest.mark.parametrize("progress, shown", [(True, True), (False, False)])
def test_progress_bar(six_trains, seeds, capsys, progress, shown):
    runs.surrogate_maxima(six_trains, seeds[:5], PARAMS, chunk=2, progress=progress)
    err = capsys.readouterr().err
    assert ("5/5" in err) == shown and (err == "") != shown


def test_spectrum_with_a_progress_callable_shows_no_bar(six_trains, capsys):
    steps = []
    tesm.spectrum(six_trains, width=0.004, surrogates=4, seed=1, cpus=1, progress=steps.append)
    assert steps == ["spectrum"] and capsys.readouterr().err == ""


def test_bad_places_to_run(six_trains, seeds, cluster):
    import asyncio
    from distributed import Client
    closed = Client(cluster)
    closed.close()
    for client, exc, match in [(np.array([1, 2]), TypeError, "client must be"),
                               (closed, ValueError, "client is closed")]:
        with pytest.raises(exc, match=match):
            runs.surrogate_maxima(six_trains, seeds[:2], PARAMS, client=client)

    async def from_async_code():
        async with Client(cluster.scheduler_address, asynchronous=True) as client:
            with pytest.raises(TypeError, match="synchronous"):
                runs.surrogate_maxima(six_trains, seeds[:2], PARAMS, client=client)
    asyncio.run(from_async_code())
    for chunk in (2.5, 3.0, "3", True, 0):
        with pytest.raises(ValueError, match="chunk must be a whole number"):
            runs.surrogate_spectrum(six_trains, seeds[:2], PARAMS, chunk=chunk)
    for workers in (-1, "2", 2.5):
        with pytest.raises(ValueError, match="workers must be a whole number"):
            tesm.local_cluster(workers)


@pytest.mark.parametrize("kwargs, match, at", [
    (dict(alpha=0.05, correction="sidak"), "correction", []),
    (dict(alpha=0.0), "alpha", []),
    (dict(alpha=1.5), "alpha", []),
    (dict(alpha="high"), "alpha", []),
    (dict(surrogates=0), "surrogates", []),
    (dict(surrogates=-1), "surrogates", []),
    (dict(surrogates=2.5), "surrogates", []),
    (dict(surrogates=True), "surrogates", []),
    (dict(reduce="SS"), "reduce.*'SS'", []),
    (dict(reduce="overlap+x"), "reduce", []),
    # Where the surrogates run is checked as they start.
    (dict(client=42), "client", ["spectrum"]),
    (dict(chunk=0), "chunk", []),
    (dict(chunk="3"), "chunk", []),
    (dict(supp=math.nan), "supp", []),
    (dict(supp=math.inf), "supp", []),
])
def test_bad_arguments(small_trains, kwargs, match, at):
    steps = []
    kw = dict(surrogates=3, seed=1, cpus=1, progress=steps.append)
    with pytest.raises((ValueError, TypeError), match=match):
        tesm.analyze(small_trains, **{**kw, **kwargs})
    assert steps == at
