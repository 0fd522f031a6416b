"""A genpsp run whose data sets take long: n identical trains, target all,
no perfect extension pruning, dithering by zero (the data stay as they
are), so every one of the 2^n - 1 sets is mined in every data set.
Reports "inside" from the input generator, then one JSON line: the error,
the pending interrupt, the handler, the thread counts before and after, the
result's sizes, and whether the next call works.  argv: cpus, cnt, n."""
import json, os, signal, sys, time
import tsmovl
cpus, cnt, n = (int(a) for a in sys.argv[1:4])
base = [k * 0.25 + 0.125 for k in range(0, 400, 3)]

def db():                # reports from inside the call, before the mining
    yield from ((i, base) for i in range(n))
    print("inside", flush=True)

def settled_tasks():
    # A joined thread leaves /proc/self/task a moment after the join
    # returns; a thread left running keeps the count up to the deadline.
    deadline = time.monotonic() + 10
    while True:
        tasks = len(os.listdir("/proc/self/task"))
        if tasks == 1 or time.monotonic() > deadline:
            return tasks
        time.sleep(0.001)

out = {"tasks_before": len(os.listdir("/proc/self/task"))}
err = ki = res = None
try:
    try:
        res = tsmovl.genpsp(db(), "a", 1.0, 2, zmin=1, mode="x", cnt=cnt, surr="d",
                            sigma=0, seed=1, cpus=cpus)
    except RuntimeError as e:
        err = e
        for _ in range(300):
            time.sleep(0.01)
except KeyboardInterrupt as e:
    ki = e
    if err is None and isinstance(e.__context__, RuntimeError):
        err = e.__context__
out["error"] = None if err is None else str(err)
out["keyboard_interrupt"] = ki is not None
out["handler_restored"] = signal.getsignal(signal.SIGINT) is signal.default_int_handler
out["tasks_after"] = settled_tasks()
out["sizes"] = None if res is None else sorted(res)
small = {"a": [1.0, 2.0], "b": [1.0, 2.0]}
out["next_call_ok"] = (tsmovl.genpsp(small, "a", 1.0, 1, zmin=1, surr="i", report="=")
                       == tsmovl.tesmira(small, "a", 1.0, 1, zmin=1, report="="))
print(json.dumps(out), flush=True)
