#!/usr/bin/env bash
# Builds everything with gcov counters (gcc --coverage, no optimisation), runs the native unit
# tests and pytest on CPython and on PyPy against those builds, and prints the line and branch
# coverage of every file under src/, with the lines that no test reached. A test that fails is
# reported and the report is still made; the exit status says whether every suite passed.
#
# Usage: tools/coverage.sh
#   The report in full (per-line HTML) goes to build/coverage/index.html, the tables to
#   build/coverage/lines.txt and build/coverage/branches.txt.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
# shellcheck source=tools/env.sh
source tools/env.sh

COV="$BUILD/cov"
REPORT="$BUILD/coverage"
mkdir -p "$COV" "$REPORT"
status=0
declare -a summary=()

# shellcheck disable=SC2119  # no packages beyond the common ones
ensure_system_packages || { echo "could not install system packages" >&2; exit 2; }

# Counters from an earlier run would add up with this one's.
find "$COV" "$BUILD/py" -name '*.gcda' -delete 2>/dev/null

step "native unit tests (gcov)"
log="$BUILD/logs/coverage-cpp.log"
if cmake -S . -B "$COV/cpp" -DCMAKE_BUILD_TYPE=Debug -DTARNIX_MODULE=OFF -DTARNIX_UNIT_TESTS=ON \
    -DTARNIX_COVERAGE=ON -DTARNIX_WERROR=ON >"$log" 2>&1 && cmake --build "$COV/cpp" -j "$JOBS" >>"$log" 2>&1; then
  (cd "$COV/cpp" && ctest -j "$JOBS") >>"$log" 2>&1
  rc=$?
  summary+=("C++ unit tests: $(grep -Eo '[0-9]+% tests passed.*' "$log" | tail -n1)")
  [ "$rc" -ne 0 ] && status=1
else
  tail -n 40 "$log"; summary+=("C++ unit tests: build failed, see $log"); status=1
fi

for kind in cpython pypy; do
  step "pytest on $kind (gcov)"
  venv="cov-$kind"
  req=tests/requirements.txt
  [ "$kind" = cpython ] && req=tests/coverage-requirements.txt
  if ! ensure_venv "$venv" "$req" || ! install_module "$venv" -C cmake.define.TARNIX_COVERAGE=ON \
      -C cmake.build-type=Debug -C install.strip=false; then
    summary+=("pytest $kind: setup or build failed, see $BUILD/logs/"); status=1; continue
  fi
  log="$BUILD/logs/coverage-pytest-$kind.log"
  "$(venv_python "$venv")" -m pytest tests/python -q -p no:cacheprovider >"$log" 2>&1
  rc=$?
  summary+=("pytest $kind: $(grep -E '^(=+ )?[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" | tail -n1 | tr -d '=' | xargs)")
  [ "$rc" -ne 0 ] && { tail -n 15 "$log"; status=1; }
done

step "coverage of src/"
GCOVR=("$(venv_python cov-cpython)" -m gcovr --root . --filter 'src/' --exclude-unreachable-branches
       --exclude-throw-branches --merge-mode-functions=separate --gcov-ignore-parse-errors=suspicious_hits.warn_once_per_file
       "$COV/cpp" "$BUILD/py/cov-cpython" "$BUILD/py/cov-pypy")
if ! "${GCOVR[@]}" --txt "$REPORT/lines.txt" --txt-metric line --html-details "$REPORT/index.html" \
    --print-summary >"$REPORT/summary.txt" 2>"$BUILD/logs/gcovr.log" ||
   ! "${GCOVR[@]}" --txt "$REPORT/branches.txt" --txt-metric branch 2>>"$BUILD/logs/gcovr.log"; then
  tail -n 20 "$BUILD/logs/gcovr.log"; echo "coverage: report failed"; exit 1
fi
echo "-- lines (Missing: the line numbers no test reached) --"
cat "$REPORT/lines.txt"
echo "-- branches --"
cat "$REPORT/branches.txt"
echo
printf '%s\n' "${summary[@]}"
echo "coverage: $(grep -E '^(lines|branches):' "$REPORT/summary.txt" | tr '\n' ' ')"
exit $status
