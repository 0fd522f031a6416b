import os
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))

# A shell starts a background job (`cmd &` without job control) with SIGINT
# ignored, and the interpreter then keeps it ignored instead of installing its
# own handler.  The suite checks that the module leaves the interpreter's
# handler in place, so it runs with that handler as it does from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
