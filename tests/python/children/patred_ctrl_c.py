"""Ctrl-C during a long reduction ends it with RuntimeError "user abort" and
a pending KeyboardInterrupt, and reinstates the interpreter's handler;
errors before and after installing the handler leave Ctrl-C working.
Reports "inside" from the input generator, before the reduction."""
import os, random, signal, sys, time, tsmovl
from selfsig import interrupted

for bad in (lambda: tsmovl.patred({}, "Q"), lambda: tsmovl.patred(5),
            lambda: tsmovl.patred({(1, 2): 1}, border=5), lambda: tsmovl.patred([5])):
    try:
        bad()
    except (ValueError, TypeError):
        pass
    assert interrupted()

rnd = random.Random(1)
pats = [(tuple(rnd.sample(range(40), rnd.randint(2, 6))), rnd.randint(1, 20))
        for _ in range(5000)]

def inside():            # reports from inside the call, before the reduction
    yield from pats
    print("inside", flush=True)

err, kbi = None, False
try:
    try:
        tsmovl.patred(inside())
    except RuntimeError as e:
        err = e
    for _ in range(10 ** 7):
        pass
except KeyboardInterrupt:
    kbi = True
print(repr(str(err)), kbi, interrupted(), flush=True)
