"""psp2bdr never replaces or reinstates the SIGINT disposition: Ctrl-C keeps
raising KeyboardInterrupt after it ran (and failed) as the first call of
the module in a fresh process, and a Python-level handler stays in place."""
import os, signal, time, tsmovl
from selfsig import interrupted

try:
    tsmovl.psp2bdr(5)
except TypeError:
    pass
assert interrupted()
tsmovl.psp2bdr([(2, 0, 1)])
assert interrupted()
hits = []
signal.signal(signal.SIGINT, lambda *a: hits.append(1))
tsmovl.psp2bdr([(2, 0, 1)])
os.kill(os.getpid(), signal.SIGINT)
time.sleep(0.05)
assert hits == [1]
print("ok")
