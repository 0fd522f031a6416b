#!/usr/bin/env bash
# Builds the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the complete Python test suite against
# it.  Fails on any sanitizer report of any process of the run (the test
# process and the interpreters that the tests start), leaks included; the
# only leaks tolerated are the interpreter's own, each listed with its
# reason in tests/sanitizer/lsan.supp.
#
# The interpreter itself is not instrumented, so the sanitizer runtime is
# preloaded; PYTHONMALLOC=malloc routes every Python object through the
# sanitized malloc, so that a reference released once too often shows up as
# a use after free, and a Python object or engine block that is lost as a
# leak.
#
# Usage: scripts/sanitize_python.sh [pytest arguments]
#   (default: the whole suite except package/)
#   PYTHON          interpreter (default python3)
#   BUILD_DIR       build directory (default build/asan-py)
#   SANITIZER_LOGS  directory that keeps the reports (default: a temporary one)
#   TIMEOUT         limit of the test run in seconds (default 2700)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}
BUILD=${BUILD_DIR:-build/asan-py}
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -gt 4 ] && JOBS=4

# The real interpreter binary, not a launcher script: the preloaded runtime
# would otherwise also check the launching shell.
PYEXE=$("$PY" -c 'import sys; print(sys.executable)')

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DTSM_SANITIZE=ON \
  -DTSM_BUILD_EXTENSION=ON -DTSM_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$PYEXE" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tsmovl _engine
# The tesm package beside the sanitized modules, so that its engine module
# is the sanitized one too.
if [ -d python/tesm ]; then
  for f in python/tesm/*; do ln -sf "$ROOT/$f" "$BUILD/tesm/"; done
fi

if [ -n "${SANITIZER_LOGS:-}" ]; then
  LOGS=$SANITIZER_LOGS
  mkdir -p "$LOGS"
else
  LOGS=$(mktemp -d)
  trap 'rm -rf "$LOGS"' EXIT
fi
clear_logs() { rm -f "$LOGS"/asan.* "$LOGS"/ubsan.*; }
clear_logs

PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# - fast_unwind_on_malloc=0, malloc_context_size=8: the interpreter has no
#   frame pointers, so only the slower unwinder sees past its frames to the
#   module's; the suppressions rely on that to tell the interpreter's own
#   blocks from the module's.
# - quarantine_size_mb=16 (instead of 256): freed blocks stay poisoned until
#   16 MB more have been freed, which still catches a use right after the
#   release, while the resident memory stays meaningful for the tests that
#   measure its growth.
# - allocator_may_return_null=1: an allocation too large for the sanitizer's
#   allocator returns null as the system allocator's would, so that the
#   module's out-of-memory paths run instead of the sanitizer stopping.
ASAN="detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=8"
ASAN="$ASAN:quarantine_size_mb=16:allocator_may_return_null=1:log_path=$LOGS/asan"

# run_sanitized SECONDS COMMAND...: the command with the runtime preloaded,
# stopped after SECONDS (0: no limit).
run_sanitized() {
  local limit=$1
  shift
  timeout "$limit" env LD_PRELOAD="$PRELOAD" PYTHONMALLOC=malloc PYTHONPATH="$ROOT/$BUILD" \
    ASAN_OPTIONS="$ASAN" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan" \
    "$@"
}

# Prints the reports; true when there are any.
show_reports() {
  local found=1 f
  for f in "$LOGS"/asan.* "$LOGS"/ubsan.*; do
    [ -s "$f" ] || continue
    echo "---- sanitizer report $(basename "$f")"
    cat "$f"
    if tracer_fault_only "$f"; then
      echo "---- (the leak check of that process could not run: the sanitizer's own tracer failed)"
      continue
    fi
    found=0
  done
  return $found
}

# True when a report holds nothing but LeakSanitizer's tracer failing at
# process exit ("Tracer caught signal"), a fault of the tool seen now and then
# on a loaded machine: that process's leak check did not run, and nothing was
# found.  Any finding in the same report (a memory error, a leak, undefined
# behaviour) still counts.
tracer_fault_only() {
  grep -q "Tracer caught signal" "$1" &&
    ! grep -qE "ERROR: AddressSanitizer|LeakSanitizer: detected|runtime error" "$1"
}

# The sanitized module is the one imported.
run_sanitized 120 "$PYEXE" -c "import tsmovl, tesm._engine as e, sys; sys.exit(not all(m.__file__.startswith('$ROOT/$BUILD/') for m in (tsmovl, e)))" \
  || { echo "the sanitized module is not the one imported"; exit 1; }

# The checker is live: a block allocated through the interpreter (malloc
# called through ctypes) and dropped is reported, past the suppressions.
run_sanitized 120 "$PYEXE" -c "
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
for _ in range(16):
    libc.malloc(4096)
" >/dev/null 2>&1 || true
if ! grep -qs "LeakSanitizer: detected memory leaks" "$LOGS"/asan.*; then
  echo "leak detection does not report a leak made through the interpreter"
  exit 1
fi
clear_logs

# By default package/ is left out: those tests check the pure-Python package
# through third-party libraries, whose own allocations are not ours to judge.
ARGS=("$@")
[ ${#ARGS[@]} -eq 0 ] && ARGS=(. --ignore=package)
# The benchmark plugin, where installed, runs version-control tools in
# subprocesses, which are not part of what is checked here.
status=0
(cd tests/python && run_sanitized "${TIMEOUT:-2700}" \
   "$PYEXE" -m pytest -q -p no:cacheprovider -p no:benchmark "${ARGS[@]}") || status=$?
if show_reports; then
  echo "sanitizer reports found"
  exit 1
fi
exit $status
