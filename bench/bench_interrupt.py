"""How surrogate runs end when they are interrupted or killed, for the code
of this checkout and for that of an older revision, side by side in one
run.

    python bench/bench_interrupt.py [--old REV] [--rounds N] [--only NAME ...]

Cases (each child process runs in a session of its own):

local     a run on ``client="local"`` (4 workers) gets a terminal's Ctrl-C
          (SIGINT to the whole group) once its first chunk is in: seconds
          from the signal to the end of the call, whether the nanny had to
          wait for a worker ("still alive"), and whether the next call works.
early     the same, with the Ctrl-C 0.1-0.7 s after the call starts (inside
          the first import of distributed): does the next call work, or hang?
executor  200,000 surrogates on the user's own ProcessPoolExecutor, SIGINT at
          a random moment 0.2-2 s into each of several runs in one process:
          interrupts lost (the run went on to its end) and seconds to stop.
kill      ``tesm.spectrum(cpus=4)`` killed with SIGTERM or SIGKILL while its
          pool runs: processes of its session and trains files left 10 s
          later.

The older revision runs with this checkout's compiled modules and its own
Python files (runs.py, _worker.py, analysis.py from git).
"""
import argparse
import glob
import os
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

COMMON = textwrap.dedent("""
    import os, signal, sys, time
    import numpy as np
    import tesm
    from tesm import runs
    signal.signal(signal.SIGINT, signal.default_int_handler)
    runs._cores = lambda: 4
    rng = np.random.default_rng(1)
    PARAMS = dict(width=0.004, supp=2.0, zmin=2, zmax=None, target='c', surr='p',
                  rand='u', sigma=0.005, delta=0.03)
    def say(*w):
        print(*w, flush=True)
""")

LOCAL = COMMON + textwrap.dedent("""
    # One surrogate takes about 4 s: a nanny that is asked to close waits
    # for the chunk its worker holds.
    trains = {'n%d' % k: np.sort(rng.uniform(0, 100.0, 3000)) for k in range(80)}
    small = {'n%d' % k: np.sort(rng.uniform(0, 5.0, 50)) for k in range(6)}
    def first(i, res):
        say('running')
    if __name__ == '__main__':
        say('start')
        t = None
        try:
            runs.surrogate_maxima(trains, tesm.surrogate_seeds(1, 400), PARAMS, chunk=1,
                                  client='local', on_chunk=first)
            say('finished')
        except KeyboardInterrupt:
            say('interrupted')
        try:
            got = runs.surrogate_maxima(small, tesm.surrogate_seeds(2, 8), PARAMS, chunk=2,
                                        client='local')
            ok = got.tobytes() == runs.surrogate_maxima(small, tesm.surrogate_seeds(2, 8),
                                                        PARAMS).tobytes()
            say('again', 'ok' if ok else 'wrong')
        except BaseException as e:
            say('again', 'failed', repr(e).replace(chr(10), ' ')[:200])
""")

EXECUTOR = COMMON + textwrap.dedent("""
    import concurrent.futures
    trains = {'n%d' % k: np.sort(rng.uniform(0, 2.0, 20)) for k in range(4)}
    rounds = int(sys.argv[1])
    if __name__ == '__main__':
        with concurrent.futures.ProcessPoolExecutor(4) as pool:
            runs.surrogate_maxima(trains, tesm.surrogate_seeds(1, 40), PARAMS, chunk=10,
                                  client=pool)
            for k in range(rounds):
                say('go', k)
                t0 = time.monotonic()
                try:
                    runs.surrogate_maxima(trains, tesm.surrogate_seeds(k, 200000), PARAMS,
                                          chunk=50, client=pool)
                    say('res', k, 'finished', time.monotonic() - t0)
                except KeyboardInterrupt:
                    say('res', k, 'interrupted', time.monotonic() - t0)
                try:
                    sys.stdin.readline()    # the parent's stop time is taken
                except KeyboardInterrupt:   # an interrupt that came late
                    pass
""")

KILL = COMMON + textwrap.dedent("""
    trains = {'n%d' % k: np.sort(rng.uniform(0, 100.0, 1000)) for k in range(20)}
    if __name__ == '__main__':
        say('start', os.getpid())
        tesm.spectrum(trains, surrogates=100000, cpus=4, seed=1, progress=False)
""")


class Child:
    def __init__(self, code, args=(), env=None, stdin=False):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code, *map(str, args)], env=env,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.out, self.err = b"", b""

    def line(self, timeout):
        """The next line of standard output (None at a deadline or EOF)."""
        end = time.monotonic() + timeout
        while b"\n" not in self.out:
            left = end - time.monotonic()
            if left <= 0:
                return None
            fds = [self.proc.stdout.fileno(), self.proc.stderr.fileno()]
            for fd in select.select(fds, [], [], left)[0]:
                data = os.read(fd, 65536)
                if not data and fd == fds[0]:
                    return None
                if fd == fds[0]:
                    self.out += data
                else:
                    self.err += data
        head, self.out = self.out.split(b"\n", 1)
        return head.decode()

    def drain_err(self):
        while select.select([self.proc.stderr], [], [], 0)[0]:
            data = os.read(self.proc.stderr.fileno(), 65536)
            if not data:
                break
            self.err += data

    def close(self):
        with_group(self.proc.pid, signal.SIGKILL)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.drain_err()
        for p in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if p is not None:
                p.close()


def session_members(sid):
    """Live processes (not zombies) of session `sid`, from /proc."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if fields[0] != b"Z" and int(fields[3]) == sid:
            out.append(int(d))
    return out


def with_group(pid, sig):
    for p in session_members(pid):
        try:
            os.kill(p, sig)
        except OSError:
            pass


def env_for(path):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    return env


def case_local(env, rounds, early, rng):
    stops, alive, again, hangs = [], 0, [], 0
    for _ in range(rounds):
        c = Child(LOCAL, env=env)
        try:
            assert c.line(120) == "start"
            if early:
                time.sleep(rng.uniform(0.1, 0.7))
            else:
                assert c.line(300) == "running", c.err[-2000:]
            t0 = time.monotonic()
            os.killpg(c.proc.pid, signal.SIGINT)
            first = c.line(120)
            stops.append(time.monotonic() - t0)
            second = first if first and first.startswith("again") else c.line(120)
            if second is None:
                hangs += 1
                again.append("hang")
            else:
                again.append(second.split()[1])
        finally:
            c.close()
        alive += b"still alive" in c.err
    return dict(stop_median=statistics.median(stops), stop_max=max(stops),
                nanny_waited=alive, next_ok=again.count("ok"), rounds=rounds, hangs=hangs,
                other=[a for a in again if a != "ok"])


def case_executor(env, rounds, rng):
    c = Child(EXECUTOR, [rounds], env=env, stdin=True)
    lost, stops, died = 0, [], False
    try:
        for k in range(rounds):
            line = c.line(300)
            if line is None:        # an interrupt escaped the run's handling
                died = True
                break
            assert line == f"go {k}", (line, c.err[-2000:])
            time.sleep(rng.uniform(0.2, 2.0))
            t0 = time.monotonic()
            os.kill(c.proc.pid, signal.SIGINT)
            res = c.line(600)
            if res is None:
                died = True
                break
            stops.append(time.monotonic() - t0)
            lost += res.split()[2] == "finished"
            try:
                c.proc.stdin.write(b"\n")
                c.proc.stdin.flush()
            except BrokenPipeError:
                died = True
                break
    finally:
        try:
            c.close()
        except BrokenPipeError:
            pass
    return dict(lost=lost, runs=len(stops), child_died=died,
                stop_median=statistics.median(stops) if stops else None,
                stop_max=max(stops, default=None))


def case_kill(env, sig, rounds):
    left_procs, left_files = [], []
    for _ in range(rounds):
        tmp = tempfile.mkdtemp(prefix="bench-kill-")
        e = dict(env, TMPDIR=tmp)
        c = Child(KILL, env=e)
        try:
            assert c.line(120).startswith("start")
            end = time.monotonic() + 120
            while len(session_members(c.proc.pid)) < 6 and time.monotonic() < end:
                time.sleep(0.05)
            time.sleep(1.0)     # the workers have their chunks (a measurement, not a test)
            os.kill(c.proc.pid, sig)
            c.proc.wait(60)
            time.sleep(10.0)
            left_procs.append(len(session_members(c.proc.pid)))
            left_files.append(len(glob.glob(os.path.join(tmp, "tesm-trains-*"))))
        finally:
            c.close()
            shutil.rmtree(tmp, ignore_errors=True)
    return dict(processes_left=left_procs, files_left=left_files)


def old_tree(rev):
    """A copy of the installed package with the Python files of `rev`."""
    import tesm
    src = os.path.dirname(os.path.realpath(tesm.__file__))
    top = tempfile.mkdtemp(prefix="bench-old-")
    dst = os.path.join(top, "tesm")
    shutil.copytree(src, dst, symlinks=False,
                    ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("runs.py", "_worker.py", "analysis.py"):
        text = subprocess.run(["git", "-C", ROOT, "show", f"{rev}:python/tesm/{name}"],
                              check=True, capture_output=True).stdout
        with open(os.path.join(dst, name), "wb") as f:
            f.write(text)
    return top


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old", default="aa45bd2", help="the older revision")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--only", nargs="*", default=["local", "early", "executor", "kill"])
    args = ap.parse_args()
    old = old_tree(args.old)
    try:
        for name in args.only:
            for label, env in (("old", env_for(old)), ("new", env_for(None))):
                rng = random.Random(5)
                if name == "local":
                    res = case_local(env, args.rounds, False, rng)
                elif name == "early":
                    res = case_local(env, 2 * args.rounds, True, rng)
                elif name == "executor":
                    res = case_executor(env, 3 * args.rounds, rng)
                else:
                    res = {s.name: case_kill(env, s, max(1, args.rounds // 4))
                           for s in (signal.SIGTERM, signal.SIGKILL)}
                print(f"{name:9s} {label}: {res}", flush=True)
    finally:
        shutil.rmtree(old, ignore_errors=True)


if __name__ == "__main__":
    main()
