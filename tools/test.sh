#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite: the native unit tests through CTest
# and pytest on CPython and on PyPy. Ends with one summary line per suite; exits non-zero when any
# suite failed. Usage: tools/test.sh [cpp] [cpython] [pypy]   (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/env.sh

suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(cpp cpython pypy)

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
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
done

echo
echo "== summary =="
printf '%s\n' "${summary[@]}"
exit $status
