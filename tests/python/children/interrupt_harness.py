"""One long call that the parent interrupts: "inside" from the end of the
input generator (the entry iterates it after it has installed its handler),
then what became of the call, of the pending interrupt, of the handler and
of Ctrl-C.  argv: the call (search KIND, block-walk, reduction N ADDIS,
blocked-stderr)."""
import os
import signal
import sys
import time

import tsmovl


def inside(pairs):
    yield from pairs
    print("inside", flush=True)


case = sys.argv[1]
if case == "search":
    # Forty identical trains without perfect extension pruning: 2**40 sets,
    # counted into a spectrum, so the search runs for hours and grows
    # nothing.
    kind = sys.argv[2]
    db = [(k, [i * 0.5 for i in range(50)]) for k in range(40)]

    def call():
        if kind == "tesmwox":
            tsmovl.tesmwox(inside(db), "a", 1.0, 1, "j", sim=0, zmin=1, report="#", mode="x")
        else:
            tsmovl.tesmira(inside(db), "a", 1.0, 1, zmin=1, report="#", algo=kind, mode="x")
elif case == "block-walk":
    # Events one second apart with blocks of a microsecond: every gap is
    # walked block by block (fewer blocks than the skip needs), about 1e11
    # blocks in all.
    db = [("a", [float(k) for k in range(100000)])]

    def call():
        tsmovl.genpsp(inside(db), "a", 0.001, 1, zmin=1, cnt=1, cpus=1, surr="b", delta=1e-6,
                      sigma=0, seed=1)
elif case == "reduction":
    # Random patterns over 40 items; with addis the overlapping pairs add
    # the intersection step (roughly cubic), without it the pair loop alone
    # is long.
    import random
    n, addis = int(sys.argv[2]), sys.argv[3] == "True"
    rnd = random.Random(1)
    pats = [(tuple(rnd.sample(range(40), rnd.randint(2, 6))), rnd.randint(1, 20))
            for _ in range(n)]

    def call():
        tsmovl.patred(inside(pats), "S", addis=addis)
elif case == "blocked-stderr":
    # A threaded genpsp with quick data sets whose standard error is a full
    # pipe: the progress count after 20 data sets can never be written.
    os.set_blocking(2, False)
    try:
        while True:
            os.write(2, b"x")
    except BlockingIOError:
        pass
    os.set_blocking(2, True)
    db = [(k, [0.25 * i for i in range(8)]) for k in range(3)]

    def call():
        tsmovl.genpsp(inside(db), "c", 0.003, 2, cnt=2000, cpus=2, surr="p", seed=1)
else:
    raise SystemExit("unknown call " + case)

before = signal.getsignal(signal.SIGINT)
# The pending KeyboardInterrupt may arrive at any point of the handler;
# its context is the exception that was being handled.
try:
    try:
        call()
        print("completed")
    except RuntimeError:
        for _ in range(10 ** 7):    # bytecode: the pending interrupt comes here
            pass
        print("no keyboard interrupt")
except KeyboardInterrupt as ki:
    print("%s:%s" % (type(ki.__context__).__name__, ki.__context__), flush=True)
    print("keyboard interrupt")
print("handler restored" if signal.getsignal(signal.SIGINT) is before else "handler lost")
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(1)
    print("ctrl-c ignored")
except KeyboardInterrupt:
    print("ctrl-c works")
print("next call", len(tsmovl.tesmira({"a": [1.0], "b": [1.0]}, "a", 0.1, 1)))
