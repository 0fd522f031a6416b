"""Helpers shared by the robustness, conversion and leak tests: the
process's resident memory, and objects that raise from their Python
protocols or do not keep the promises those protocols make."""
import ctypes
import ctypes.util
import os
import signal

try:  # glibc only; elsewhere the figures are taken as they are
    _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
    _trim = _libc.malloc_trim
except (OSError, AttributeError):
    _libc = _trim = None


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


try:
    _mallinfo2 = _libc.mallinfo2
    _mallinfo2.restype = _MallInfo2
except AttributeError:  # not glibc, or older than 2.33
    _mallinfo2 = None


def malloc_live():
    """Bytes that malloc has handed out and not got back (all arenas and
    mapped blocks), or None where the C library cannot tell.  Unlike the
    resident memory, it does not grow when a thread gets an arena of its
    own."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def held_memory():
    """What malloc holds for the process (`malloc_live`), or its resident
    memory (`rss`) where the C library cannot tell."""
    live = malloc_live()
    return rss() if live is None else live


def rss():
    """Resident set size of this process in bytes, after handing the
    allocator's free pages back to the system.

    Without the trim, a worker thread that happens to get a fresh malloc
    arena (more likely when every core is busy) leaves megabytes of freed
    but still mapped pages behind, which would read as a leak.
    """
    if _trim is not None:
        _trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Boom(Exception):
    """The error raised by the objects below."""


class RaisingHash:
    def __hash__(self):
        raise Boom("hash")


class RaisingEq:
    """Equal hashes, so that two of them get compared; the comparison raises
    `error` (a Boom when none is given)."""
    def __init__(self, error=None):
        self.error = error

    def __hash__(self):
        return 7

    def __eq__(self, other):
        raise Boom("eq") if self.error is None else self.error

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
    """A sequence of n elements whose element access raises `error` (a Boom
    when none is given)."""
    def __init__(self, n=4, error=None):
        self.n, self.error = n, error

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        raise Boom("getitem") if self.error is None else self.error


class RaisingLen:
    """Two elements reachable by index; asking for the length raises."""
    def __len__(self):
        raise Boom("len")

    def __getitem__(self, i):
        if i < 2:
            return 1.0
        raise IndexError(i)


class BadBool:
    def __bool__(self):
        raise Boom("bool")


class WeirdEq:
    """Comparison returns an object whose truth value raises."""
    def __hash__(self):
        return 7

    def __eq__(self, other):
        return BadBool()

    __ne__ = __eq__


class Interrupter:
    """An identifier whose hashing sends SIGINT to the process: the signal
    arrives while the module's handler is installed, so the call must end
    with a user abort."""
    def __hash__(self):
        os.kill(os.getpid(), signal.SIGINT)
        return 11


class Short(IndexError):
    """The end of a sequence that claimed more elements."""


class LyingSeq:
    """Claims n elements, delivers `real` of them (value, value + 1, ...)."""
    def __init__(self, n, real, value=1.0):
        self.n, self.real, self.value = n, real, value

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if 0 <= i < self.real:
            return self.value + i
        raise Short(i)


class Huge:
    """Claims more elements than any engine array can hold (2**31), and
    delivers every one of them (0.0)."""
    def __init__(self, n=2 ** 31):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if 0 <= i < self.n:
            return 0.0
        raise IndexError(i)


class HugeShort(LyingSeq):
    """Claims 2**31 elements but has only 3."""
    def __init__(self):
        super().__init__(2 ** 31, 3)


class NoIter:
    """A sized sequence of the given items that refuses iteration."""
    __iter__ = None

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if 0 <= i < len(self.items):
            return self.items[i]
        raise Short(i)


class Label:
    """An item identifier with identity hash and equality, computed without
    Python code, so that its reference count moves only through the calls
    under test."""
    __slots__ = ("name", "__weakref__")

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Label({self.name!r})"
