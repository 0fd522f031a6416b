"""Ctrl-C during the lagged searches: the surrogate maxima print "start" at
their first progress report, the mining right before its call (the parent
then sends SIGINT); each prints how the call ended and how long it ran, and
at the end whether the SIGINT handler is the one from before and the result
of a next, small call."""
import datetime  # noqa: F401  (see maxima_ctrl_c)
import signal
import sys
import time

import numpy as np

from tesm import _engine

rng = np.random.default_rng(1)
# Dense units over many lags: either search runs for minutes uninterrupted.
db = {u: np.sort(rng.uniform(0, 20, 800)) for u in range(60)}
lags = dict(lag_steps=20, lag_step=0.0015)
before = signal.getsignal(signal.SIGINT)
started = []


def progress(done, total):
    if not started:
        started.append(1)
        print("start", flush=True)


t0 = time.monotonic()
try:
    if sys.argv[1] == "maxima":
        _engine.surrogate_maxima(db, width=0.003, seeds=list(range(1, 10 ** 5)), cpus=2,
                                 progress=progress, **lags)
    else:
        print("start", flush=True)
        _engine.lagged_mine(db, 0.003, 2, 2, target="a", report="=", **lags)
    print("completed")
except KeyboardInterrupt:
    print("keyboard interrupt")
print("elapsed %.1f" % (time.monotonic() - t0))
print("handler kept" if signal.getsignal(signal.SIGINT) is before else "handler changed")
small = {u: db[u][:40] for u in range(4)}
print("next call", len(_engine.lagged_mine(small, 0.003, 1, 2, target="c", **lags)) >= 0)
