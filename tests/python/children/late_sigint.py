"""A SIGINT that lands after the entry's last look at the abort flag: sent
by the __del__ of a pattern that the reduction removed, which runs when the
entry drops its copy of the input."""
import os
import signal
import time

import tsmovl
from selfsig import print_next_call


class Pattern(tuple):
    def __del__(self):
        os.kill(os.getpid(), signal.SIGINT)


try:
    res = tsmovl.patred(Pattern(p) for p in [((1, 2), 3.0), ((1, 2, 3), 3.0)])
    time.sleep(1)
    print("no interrupt")
except KeyboardInterrupt:
    print("interrupt passed on")
print_next_call()
print("handler restored", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
