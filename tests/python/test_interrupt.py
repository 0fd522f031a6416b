"""Ctrl-C during a long search: every mining algorithm and tesmwox end with
RuntimeError "user abort", a pending KeyboardInterrupt, and the previous
SIGINT handler back in place.  Each case runs in a child process; the
parent sends SIGINT once the child has entered the search (the child holds
the interpreter lock throughout, so it cannot signal itself)."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent(r"""
    import signal, sys, os, time
    import tsmovl
    # Forty identical trains without perfect extension pruning: 2**40 sets,
    # counted into a spectrum, so the search runs for hours and grows nothing.
    db = {k: [i * 0.5 for i in range(50)] for k in range(40)}
    call = sys.argv[1]
    before = signal.getsignal(signal.SIGINT)
    print("start", flush=True)
    t0 = time.monotonic()
    def search():
        if call == "tesmwox":
            tsmovl.tesmwox(db, "a", 1.0, 1, "j", sim=0, zmin=1, report="#", mode="x")
        else:
            tsmovl.tesmira(db, "a", 1.0, 1, zmin=1, report="#", algo=call, mode="x")
    # The pending KeyboardInterrupt may arrive at any point of the handler;
    # its context is the exception that was being handled.
    try:
        try:
            search()
            print("completed")
        except RuntimeError:
            time.sleep(1)
            print("no keyboard interrupt")
    except KeyboardInterrupt as ki:
        print("%s:%s" % (type(ki.__context__).__name__, ki.__context__))
        print("keyboard interrupt")
    print("handler restored" if signal.getsignal(signal.SIGINT) is before else "handler lost")
    print("elapsed %.1f" % (time.monotonic() - t0))
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
        print("ctrl-c ignored")
    except KeyboardInterrupt:
        print("ctrl-c works")
""")


@pytest.mark.parametrize("call", ["b", "f", "r", "i", "tesmwox"])
def test_ctrl_c_ends_search_with_user_abort(call):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "start\n"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    lines = out.split("\n")
    assert proc.returncode == 0, err
    assert lines[0] == "RuntimeError:user abort", out
    assert lines[1] == "keyboard interrupt"
    assert lines[2] == "handler restored"
    assert float(lines[3].split()[1]) < 10      # the search stopped, it did not finish
    assert lines[4] == "ctrl-c works"
