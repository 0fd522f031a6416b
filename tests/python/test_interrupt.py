"""Ctrl-C during a long computation: every mining algorithm, tesmwox, the
blocked permutation's walk, patred's reduction and a threaded genpsp whose
standard error nobody reads end within a second with RuntimeError "user
abort", a pending KeyboardInterrupt, and the previous SIGINT handler back in
place.  Entries called from inside an entry, and a SIGINT that lands after
an entry's last look at the abort flag, leave Ctrl-C working for the calls
that follow.

Each case runs in a child process (children/interrupt_harness.py).  The signal is sent only to a call that
is known to be still running: the child reports "inside" from the end of
its input generator, which the entry iterates after it has installed its
handler, and every call here runs for minutes or cannot finish at all."""
import pytest

from children import interrupted, run, wait_for_cpu, wait_until_blocked

ABORT_LIMIT = 1.0  # seconds from SIGINT to the call's end


def check_abort(lines, took):
    assert lines[:2] == ["RuntimeError:user abort", "keyboard interrupt"], lines
    assert lines[2:5] == ["handler restored", "ctrl-c works",
                          "next call 1"], lines
    assert took < ABORT_LIMIT, f"the call ended {took:.2f} s after SIGINT"


@pytest.mark.parametrize("kind", ["b", "f", "r", "i", "tesmwox"])
def test_ctrl_c_ends_search_with_user_abort(kind):
    check_abort(*interrupted("interrupt_harness", "search", kind))


def test_ctrl_c_ends_blocked_permutation_walk():
    check_abort(*interrupted("interrupt_harness", "block-walk"))


@pytest.mark.parametrize("n, addis", [(100000, False), (10000, True)])
def test_ctrl_c_ends_pattern_reduction(n, addis):
    # A second of computing after the input was read: the conversion of the
    # patterns is over, the reduction (minutes) is running.
    check_abort(*interrupted("interrupt_harness", "reduction", n, addis,
                             ready=lambda child: wait_for_cpu(child.proc.pid, 1.0)))


def test_ctrl_c_ends_threaded_genpsp_with_blocked_stderr():
    check_abort(*interrupted("interrupt_harness", "blocked-stderr",
                             ready=lambda child: wait_until_blocked(child.proc.pid)))


# An entry called from inside another one (here from the input generator)
# must neither take the outer entry's handler for the previous one nor leave
# the module's handler behind.
@pytest.mark.parametrize("call, pairs", [
    ("tesmira(gen())", [("a", [1.0]), ("b", [1.0])]),
    ("tesmwox(gen())", [("a", [1.0]), ("b", [1.0])]),
    ("genpsp(gen(), cnt=3, cpus=2)", [("a", [1.0]), ("b", [1.0])]),
    ("patred(gen())", [((1, 2), 3), ((1, 2, 3), 2)]),
])
def test_nested_entries_keep_ctrl_c(call, pairs):
    out = run("nested_entry", call, repr(pairs))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["ctrl-c works", "next call 1"]


# A SIGINT that lands after the entry's last look at the abort flag: here
# sent by the __del__ of a pattern that the reduction removed, which runs
# when the entry drops its copy of the input.  It becomes the pending
# interrupt of this call instead of aborting the next one.
def test_late_sigint_is_passed_on_not_left_for_the_next_call():
    out = run("late_sigint")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupt passed on", "next call 1",
                                       "handler restored True"]
