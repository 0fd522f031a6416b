#!/usr/bin/env bash
# Builds the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the complete Python test suite against
# it.  Fails on any sanitizer report of any Python process of the run (the
# test processes and the subprocesses that the tests start), leaks included;
# the only leaks tolerated are the interpreter's own, listed with their
# reasons in tests/sanitizer/lsan.supp.
#
# The interpreter itself is not instrumented, so the sanitizer runtime is
# preloaded; PYTHONMALLOC=malloc routes every Python object through the
# sanitized malloc, so that a reference released once too often shows up as
# a use after free and an engine block never freed as a leak.
#
# Usage: scripts/sanitize_python.sh [pytest arguments]
#   PYTHON       interpreter to use (default python3)
#   BUILD_DIR    build directory (default build/asan-py)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=${PYTHON:-python3}
BUILD=${BUILD_DIR:-build/asan-py}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$JOBS" -gt 4 ] && JOBS=4

# The real interpreter binary, not a launcher script (a preloaded sanitizer
# would otherwise also watch the launching shell).
PYEXE=$("$PY" -c 'import sys; print(sys.executable)')

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DTSM_SANITIZE=ON \
  -DTSM_BUILD_EXTENSION=ON -DTSM_BUILD_TESTS=OFF \
  -DPython_EXECUTABLE="$PYEXE" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tsmovl

# SANITIZER_LOGS keeps the reports in a directory of one's choice.
if [ -n "${SANITIZER_LOGS:-}" ]; then
  LOGS=$SANITIZER_LOGS
  mkdir -p "$LOGS"
  rm -f "$LOGS"/asan.* "$LOGS"/ubsan.*
else
  LOGS=$(mktemp -d)
  trap 'rm -rf "$LOGS"' EXIT
fi
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
SUPP="$ROOT/tests/sanitizer/lsan.supp"

# allocator_may_return_null: an allocation too large for the sanitizer's
# allocator returns null as the system allocator's would, so that the
# module's out-of-memory paths run instead of the sanitizer stopping.
run_sanitized() {
  env LD_PRELOAD="$PRELOAD" PYTHONMALLOC=malloc PYTHONPATH="$ROOT/$BUILD" \
    ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=8:quarantine_size_mb=16:halt_on_error=1:allocator_may_return_null=1:log_path=$LOGS/asan" \
    LSAN_OPTIONS="suppressions=$SUPP:print_suppressions=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan" \
    "$@"
}

report_logs() {
  local found=0 f
  for f in "$LOGS"/asan.* "$LOGS"/ubsan.*; do
    [ -s "$f" ] || continue
    found=1
    echo "---- sanitizer report $(basename "$f")"
    cat "$f"
  done
  return $found
}

# The sanitized module is the one imported.
run_sanitized "$PYEXE" -c "import tsmovl, sys; sys.exit(not tsmovl.__file__.startswith('$ROOT/$BUILD/'))" \
  || { echo "the sanitized module was not imported"; exit 1; }

# The suppressions must not hide a leak made through the interpreter: a
# block allocated with malloc through ctypes and dropped must be reported.
run_sanitized "$PYEXE" -c "
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
for _ in range(16):
    libc.malloc(4096)
" >/dev/null 2>&1 || true
if ! grep -qs "LeakSanitizer: detected memory leaks" "$LOGS"/asan.*; then
  echo "leak detection does not see a leak made through the interpreter"
  exit 1
fi
rm -f "$LOGS"/asan.* "$LOGS"/ubsan.*

# The benchmark plugin, where installed, runs version-control tools as
# subprocesses; they are not part of what is checked here.
status=0
(cd tests/python && run_sanitized "$PYEXE" -m pytest -q -p no:cacheprovider -p no:benchmark "${@:-.}") \
  || status=$?
if ! report_logs; then
  echo "sanitizer reports found"
  exit 1
fi
exit $status
