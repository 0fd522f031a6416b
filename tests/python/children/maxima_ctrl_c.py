"""Ctrl-C during a long surrogate_maxima: prints "start" from the first
progress report (the parent then sends SIGINT), how the call ended, how long
it ran, whether the SIGINT handler is the one from before, and the rows of
a next call."""
import datetime  # noqa: F401  (see below)
import signal
import time

# NumPy's first import loads datetime through its capsule when nobody has
# imported it yet, and the interpreter then keeps one float of that module
# for good, which the sanitized run would report as a leak of this child.
import numpy as np

from tesm import _engine

rng = np.random.default_rng(1)
db = {u: np.sort(rng.uniform(0, 20, 400)) for u in range(60)}
before = signal.getsignal(signal.SIGINT)
started = []


def progress(done, total):
    if not started:
        started.append(1)
        print("start", flush=True)


t0 = time.monotonic()
try:
    _engine.surrogate_maxima(db, width=0.005, seeds=list(range(1, 10 ** 6)), cpus=2,
                             progress=progress)
    print("completed")
except KeyboardInterrupt as ki:
    print("keyboard interrupt", type(ki.__context__).__name__)
print("elapsed %.1f" % (time.monotonic() - t0))
print("handler kept" if signal.getsignal(signal.SIGINT) is before else "handler changed")
again = _engine.surrogate_maxima(db, width=0.005, seeds=[1, 2], cpus=2)
print("next call", again.shape[0])
