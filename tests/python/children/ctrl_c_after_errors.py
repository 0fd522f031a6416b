"""Ctrl-C still raises KeyboardInterrupt after failed conversions.
argv: the calls, each expected to fail with TypeError, ValueError or
OverflowError."""
import os, signal, sys, time
import tsmovl
for call in sys.argv[1:]:
    try:
        eval(call)
    except (TypeError, ValueError, OverflowError):
        pass
    else:
        raise SystemExit("no error: " + call)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(200):
            time.sleep(0.01)
    except KeyboardInterrupt:
        continue
    raise SystemExit("Ctrl-C ignored after " + call)
print("ok")
