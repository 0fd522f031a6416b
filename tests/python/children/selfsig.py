"""What the child scripts do around their calls: send themselves SIGINT and
see whether it arrives, and report whether a next call runs."""
import os
import signal
import time

import tsmovl


def interrupted():
    """Sends this process SIGINT; whether KeyboardInterrupt arrives within
    2 s."""
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(200):
            time.sleep(0.01)
    except KeyboardInterrupt:
        return True
    return False


def print_next_call():
    """Prints "next call" and what a small mining returns, or its error."""
    try:
        print("next call", len(tsmovl.tesmira({"a": [1.0], "b": [1.0]}, "a", 0.1, 1)))
    except RuntimeError as e:
        print("next call", e)
