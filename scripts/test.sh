#!/usr/bin/env bash
# Runs every test of the project from a clean clone: installs what is
# missing, builds and runs the C++ unit tests (optimised and under
# AddressSanitizer/UndefinedBehaviorSanitizer), installs the extension and
# runs the Python tests (those of the extension and of the tesm package).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
JOBS=$(nproc 2>/dev/null || echo 2)

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
"$PY" -c 'import sysconfig,os,sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"],"Python.h")))' \
  || missing+=(python3-dev)
# Headless browser for the test that opens the HTML report.
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi
PIP=("$PY" -m pip install -q --disable-pip-version-check -c tests/constraints.txt)
"${PIP[@]}" scikit-build-core cmake ninja pytest numpy hypothesis

echo "== Repository: no symbolic link points outside it"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  bad=0
  while read -r link; do
    target=$(readlink "$link")
    case "$target" in /*) bad=1; echo "absolute link: $link -> $target";; esac
    resolved=$(realpath -m "$(dirname "$link")/$target")
    case "$resolved/" in "$PWD"/*) ;; *) bad=1; echo "link outside: $link -> $target";; esac
  done < <(git ls-files -s | awk '$1 == "120000" {print $4}')
  [ "$bad" = 0 ]
fi

echo "== C++ unit tests (Release)"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTSM_BUILD_TESTS=ON -DTSM_BUILD_EXTENSION=OFF >/dev/null
cmake --build build/cpp -j "$JOBS"
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"

echo "== C++ unit tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTSM_SANITIZE=ON \
  -DTSM_BUILD_TESTS=ON -DTSM_BUILD_EXTENSION=OFF >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== Python tests"
"${PIP[@]}" --no-build-isolation '.[all,test]'
(cd tests/python && "$PY" -m pytest -q -p no:cacheprovider .)

echo "== Threaded surrogate generation, surrogate maxima, the worker crew and the scratch store under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTSM_TSAN=ON \
  -DTSM_BUILD_TESTS=ON -DTSM_BUILD_EXTENSION=OFF >/dev/null
cmake --build build/tsan -j "$JOBS" --target tsmpsp_test maxima_test crew_test scratch_test
# Without address randomisation where the system allows it: the sanitizer's
# fixed memory layout can clash with randomised mappings on some kernels.
NORAND=()
setarch "$(uname -m)" -R true 2>/dev/null && NORAND=(setarch "$(uname -m)" -R)
for t in tsmpsp_test maxima_test crew_test scratch_test; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    timeout 900 "${NORAND[@]}" "build/tsan/$t"
done

echo "== Python tests against the module built with AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/sanitize_python.sh
