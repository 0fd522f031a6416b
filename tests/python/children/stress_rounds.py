"""Rounds of one long call of a kind, each interrupted by the parent at a
random moment; the protocol is described in test_interrupt_stress.py.
argv: kind, rounds, token file."""
import os, random, signal, sys, time
import tsmovl

def database(n_items, n_events=300, groups=60, seed=1):
    # random events plus 60 events shared (within 1 ms) by all items,
    # so that every subset of items is frequent
    rng = random.Random(seed)
    shared = [rng.uniform(0, 10) for _ in range(groups)]
    return {f"n{i}": [rng.uniform(0, 10) for _ in range(n_events)]
                     + [s + rng.uniform(0, 0.001) for s in shared]
            for i in range(n_items)}

def patterns(n, seed=2):
    rng = random.Random(seed)
    items = list(range(60))
    return {tuple(sorted(rng.sample(items, rng.randint(2, 8)))):
            float(rng.randint(2, 50)) for _ in range(n)}

kind, rounds, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind in "bfri":
    db = database({"b": 12, "f": 14, "r": 14, "i": 18}[kind])
    call = lambda: tsmovl.tesmira(db, "a", 0.003, 3, algo=kind, report="#")
elif kind == "wox":
    db = database(14)
    call = lambda: tsmovl.tesmwox(db, "c", 0.003, 3, report="=")
elif kind in ("genpsp", "genpsp-stderr"):
    db = database(16)
    call = lambda: tsmovl.genpsp(db, "c", 0.003, 3, cnt=100, cpus=2, seed=1)
elif kind == "patred":
    pats = patterns(1000)
    call = lambda: tsmovl.patred(pats, "S", addis=False)
else:
    pats = patterns(400)
    call = lambda: tsmovl.patred(pats, "S")

def out(*words):
    sys.stdout.write(" ".join(map(str, words)) + "\n")
    sys.stdout.flush()

def settle():
    # bytecode and a short sleep: a pending interrupt is raised here
    for _ in range(20000):
        pass
    time.sleep(0.005)

t = time.perf_counter()
reference = call()
out("cal", time.perf_counter() - t)
if kind == "genpsp-stderr":
    os.set_blocking(2, False)
    try:
        while True:
            os.write(2, b"x")
    except BlockingIOError:
        pass
    os.set_blocking(2, True)

# During the rounds a counting handler stands in for the interpreter's:
# the pending interrupt of an abort, and every signal that arrives
# outside the module's handler, call it instead of raising
# KeyboardInterrupt at an unpredictable place of this loop.
hits = [0]
def counter(signum, frame):
    hits[0] += 1
signal.signal(signal.SIGINT, counter)
for k in range(rounds):
    before = hits[0]
    out("go", k)
    try:
        result = call()
        outcome = "done" if result == reference else "wrong"
    except RuntimeError as e:
        outcome = "abort" if str(e) == "user abort" else "bad-runtime"
    except BaseException as e:
        outcome = "bad-" + type(e).__name__
    restored = signal.getsignal(signal.SIGINT) is counter
    while True:                 # until the parent has sent its signals
        with open(token) as f:
            if f.read() == str(k):
                break
        time.sleep(0.001)
    settle()
    out("res", k, outcome, hits[0] - before, restored)

# With the interpreter's own handler: a call without signal completes
# (no interrupt is left over), the handler is in place afterwards and a
# further SIGINT raises KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)
if kind == "genpsp-stderr":
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
try:
    last = "done" if call() == reference else "wrong"
except RuntimeError as e:
    last = str(e).replace(" ", "-")
handler_ok = signal.getsignal(signal.SIGINT) is signal.default_int_handler
try:
    os.kill(os.getpid(), signal.SIGINT)
    settle()
    time.sleep(1)
    further = False
except KeyboardInterrupt:
    further = True
out("final", handler_ok, further, last)
