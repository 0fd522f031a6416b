"""Helpers shared by the robustness and leak tests: the process's resident
memory, and objects whose Python protocols raise."""
import os


def rss():
    """Resident set size of this process in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Boom(Exception):
    """The error raised by the objects below."""


class RaisingHash:
    def __hash__(self):
        raise Boom("hash")


class RaisingEq:
    """Equal hashes, so that two of them get compared."""
    def __hash__(self):
        return 7

    def __eq__(self, other):
        raise Boom("eq")

    __ne__ = __eq__


class RaisingIter:
    """Iterable whose iteration raises after its first element."""
    def __init__(self, first=1.0):
        self.first = first

    def __iter__(self):
        yield self.first
        raise Boom("next")


class RefusingIter:
    """An object whose __iter__ raises: it counts as not iterable."""
    def __iter__(self):
        raise Boom("iter")


class RaisingItem:
    """A sequence of a few numbers whose element access raises."""
    def __len__(self):
        return 4

    def __getitem__(self, i):
        raise Boom("getitem")
