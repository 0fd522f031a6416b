"""An entry called from inside another one (from the input generator):
afterwards Ctrl-C still raises KeyboardInterrupt and the next call runs.
argv: the outer call (e.g. "tesmira(gen())"), the pairs of its input."""
import ast
import os
import signal
import sys
import time

import tsmovl
from selfsig import print_next_call


def gen():
    tsmovl.tesmira({"x": [1.0]})
    yield from PAIRS


PAIRS = ast.literal_eval(sys.argv[2])
eval("tsmovl." + sys.argv[1])
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(1)
    print("ctrl-c ignored")
except KeyboardInterrupt:
    print("ctrl-c works")
print_next_call()
