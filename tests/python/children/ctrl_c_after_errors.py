"""Ctrl-C still raises KeyboardInterrupt after failed conversions.
argv: the calls, each expected to fail with TypeError, ValueError or
OverflowError."""
import sys
import tsmovl
from selfsig import interrupted
for call in sys.argv[1:]:
    try:
        eval(call)
    except (TypeError, ValueError, OverflowError):
        pass
    else:
        raise SystemExit("no error: " + call)
    if not interrupted():
        raise SystemExit("Ctrl-C ignored after " + call)
print("ok")
