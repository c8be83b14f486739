#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite:
#   cpp       the native unit tests through CTest (ASan+UBSan)
#   cpython   pytest on CPython
#   pypy      pytest on PyPy
#   asan      pytest on CPython against the module built with ASan+UBSan
#   refcount  the leak checks on Debian's debug interpreter, which counts every reference
#   fuzz      every fuzz target (the native cores' and the module's) for FUZZ_SMOKE_SECONDS (default 30)
# Ends with one summary line per suite; exits non-zero when any suite failed.
# Usage: tools/test.sh [suite ...]   (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh

suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(cpp cpython pypy asan refcount fuzz)

declare -a summary=()
status=0
record() {  # suite, exit code, detail
  if [ "$2" -eq 0 ]; then summary+=("PASS  $1  $3"); else summary+=("FAIL  $1  $3"); status=1; fi
}

ensure_system_packages || { echo "could not install system packages" >&2; exit 2; }

for suite in "${suites[@]}"; do
  case "$suite" in
    cpp)
      log="$BUILD/logs/cpp.log"
      step "native unit tests (CTest, ASan+UBSan)"
      { cmake --preset dev >"$log" 2>&1 && cmake --build --preset dev -j "$JOBS" >>"$log" 2>&1; } \
        || { tail -n 40 "$log"; record "C++ unit tests" 1 "(build failed, see $log)"; continue; }
      ctest --preset dev -j "$JOBS" 2>&1 | tee -a "$log" | grep -E 'tests passed|tests failed|\*\*\*|Failed|FAILED'
      rc=${PIPESTATUS[0]}
      record "C++ unit tests" "$rc" "($(grep -Eo '[0-9]+% tests passed.*' "$log" | tail -n1))"
      ;;
    cpython|pypy)
      step "pytest on $suite"
      if ! ensure_venv "$suite" || ! install_module "$suite"; then
        record "pytest $suite" 1 "(setup or build failed, see $BUILD/logs/)"; continue
      fi
      log="$BUILD/logs/pytest-$suite.log"
      "$(venv_python "$suite")" -m pytest tests/python -q -p no:cacheprovider 2>&1 | tee "$log" | tail -n 25
      rc=${PIPESTATUS[0]}
      record "pytest $suite" "$rc" "($(grep -E '^(=+ )?[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -n1 | tr -d '=' | xargs))"
      ;;
    asan)
      step "pytest on cpython with the module built with ASan+UBSan"
      if ! ensure_venv asan-cpython || ! install_module asan-cpython -C cmake.define.TARNIX_SANITIZE=ON \
          -C cmake.build-type=RelWithDebInfo -C install.strip=false; then
        record "pytest cpython ASan+UBSan" 1 "(setup or build failed, see $BUILD/logs/)"; continue
      fi
      log="$BUILD/logs/pytest-asan.log"
      # The interpreter is not instrumented: the runtime is preloaded, and PYTHONMALLOC=malloc lets
      # ASan see every block. Leak detection is off: the interpreter keeps memory until exit.
      TARNIX_SANITIZED=1 PYTHONMALLOC=malloc LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$(venv_python asan-cpython)" -m pytest tests/python -q -p no:cacheprovider 2>&1 | tee "$log" | tail -n 25
      rc=${PIPESTATUS[0]}
      record "pytest cpython ASan+UBSan" "$rc" "($(grep -E '^(=+ )?[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -n1 | tr -d '=' | xargs))"
      ;;
    fuzz)
      log="$BUILD/logs/fuzz.log"
      step "fuzz smoke (libFuzzer, ${FUZZ_SMOKE_SECONDS:-30} s per target)"
      FUZZ_SECONDS="${FUZZ_SMOKE_SECONDS:-30}" tools/fuzz.sh >"$log" 2>&1
      rc=$?
      [ "$rc" -ne 0 ] && grep -aE -A3 '== expectation failed|Uncaught Python exception|ERROR: |runtime error|failed' "$log" | head -n 40
      sed -n '/^== fuzz summary ==$/,$p' "$log" | grep -a '^fuzz_'
      record "fuzz smoke" "$rc" "($(grep -aE '^fuzz: ' "$log" | tail -n1 | cut -d' ' -f2-), see $log)"
      ;;
    refcount)
      step "leak checks on the debug interpreter (total reference count)"
      # Debian's debug headers reach pyconfig.h only through symlinks that -isystem does not
      # follow, so the debug switch is given explicitly.
      if ! ensure_system_packages python3.11-dbg || ! PYTHON=/usr/bin/python3.11-dbg ensure_venv dbg-cpython \
          || ! install_module dbg-cpython -C cmake.build-type=Debug -C cmake.define.CMAKE_CXX_FLAGS=-DPy_DEBUG; then
        record "leak checks python3.11-dbg" 1 "(setup or build failed, see $BUILD/logs/)"; continue
      fi
      log="$BUILD/logs/pytest-refcount.log"
      "$(venv_python dbg-cpython)" -m pytest tests/python/test_leaks.py -q -p no:cacheprovider 2>&1 | tee "$log" | tail -n 25
      rc=${PIPESTATUS[0]}
      record "leak checks python3.11-dbg" "$rc" "($(grep -E '^(=+ )?[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -n1 | tr -d '=' | xargs))"
      ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
done

echo
echo "== summary =="
printf '%s\n' "${summary[@]}"
exit $status
