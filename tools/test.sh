#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test suite:
#   shell        shellcheck on the project's shell scripts
#   format       clang-format's check of the C++ sources under src/ and tests/ (.clang-format)
#   cpp          the native unit tests through CTest (ASan+UBSan)
#   cpython      pytest on the primary CPython (python3)
#   pypy         pytest on PyPy
#   pypy8        pytest on PyPy 8 (Python 3.11), from the Debian sid chroot, without the slow tests
#   matrix       pytest on every other CPython from 3.9 to 3.15 (without the slow tests, which
#                the CPython run above covers); one of them alone: cpython3.12. 3.13, 3.14 and
#                3.15 come from the Debian sid chroot (tools/sid.sh) unless the system has them.
#   asan         pytest on CPython against the module built with ASan+UBSan
#   refcount     the leak checks on Debian's debug interpreter, which counts every reference
#   fuzz         every fuzz target (the native cores' and the module's) for FUZZ_SMOKE_SECONDS
#                (default 30)
# Each suite's progress is shown as it runs and its full output kept in build/logs/. Ends with one
# summary line per suite; exits non-zero when any suite failed. Under CI=true an interpreter that
# cannot be found (or a sid chroot that cannot be made) fails the run; elsewhere it is reported and
# skipped.
# Usage: tools/test.sh [suite ...]   (default: all)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
# shellcheck source=tools/env.sh
source tools/env.sh
# Progress as it happens, not when a pipe's buffer fills.
export PYTHONUNBUFFERED=1

suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(shell format cpp cpython pypy pypy8 matrix asan refcount fuzz)

declare -a summary=()
status=0
record() {  # suite, exit code, detail
  if [ "$2" -eq 0 ]; then summary+=("PASS  $1  $3"); else summary+=("FAIL  $1  $3"); status=1; fi
}

# Runs pytest with its progress on the terminal and the whole output in build/logs/LOG.log, and
# records the result under LABEL with pytest's own closing line.
# Usage: run_pytest LABEL LOG [NAME=VALUE ...] PYTHON [pytest arguments ...]
run_pytest() {
  local label="$1" log="$BUILD/logs/$2.log" python rc
  local -a vars=()
  shift 2
  while [[ "$1" == *=* ]]; do vars+=("$1"); shift; done
  python="$1"; shift
  env "${vars[@]}" "$python" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  record "$label" "$rc" "($(grep -E '^(=+ )?[0-9]+ (passed|failed)|^=+ .*(passed|failed|error)' "$log" \
    | tail -n1 | tr -d '=' | xargs))"
}

# An interpreter that is not there: a failure under CI, which tests them all; else a skip.
missing() {  # label, why
  if [ "${CI:-}" = true ]; then
    record "$1" 1 "($2; CI tests every interpreter)"
  else
    summary+=("SKIP  $1  ($2)")
  fi
  echo "$2"
}

# One suite run by tools/test.sh inside the sid chroot, which is made first when missing; its
# summary lines join this run's.
sid_suite() {  # suite, label
  local log="$BUILD/logs/sid-$1.log" rc lines
  step "$2: in the Debian sid chroot (tools/sid.sh)"
  tools/sid.sh run tools/test.sh "$1" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  lines="$(sed -n '/^== summary (sid chroot) ==$/,$p' "$log" | grep -E '^(PASS|FAIL|SKIP)  ')"
  if [ -z "$lines" ]; then
    missing "$2" "the sid chroot could not be made or entered, see $log"
    return
  fi
  mapfile -t -O "${#summary[@]}" summary <<<"$lines"
  [ "$rc" -eq 0 ] || status=1
}

# pytest with every test on one of the primary interpreters (PyPy 8 only inside the sid chroot).
primary_suite() {  # kind, display name, [pytest arguments ...]
  local kind="$1" name="$2" py label
  shift 2
  py="$(interpreter "$kind")"
  [ -n "$py" ] || { missing "pytest $name" "no interpreter for $kind"; return; }
  label="pytest $name $(python_version "$py" 2>/dev/null) ($py)"
  [[ " $* " == *" not slow "* ]] && label="$label (not slow)"
  step "$label"
  echo "building tarnix (log: $BUILD/logs/build-$kind.log)"
  if ! ensure_venv "$kind" || ! install_module "$kind"; then
    record "$label" 1 "(setup or build failed, see $BUILD/logs/)"; return
  fi
  run_pytest "$label" "pytest-$kind" "$(venv_python "$kind")" tests/python "$@"
}

# pytest on one CPython of the matrix, found by its version.
matrix_suite() {  # version
  local v="$1" kind="cpython$1" label="pytest CPython $1 (not slow)"
  if from_sid "$v"; then sid_suite "$kind" "$label"; return; fi
  step "pytest on CPython $v (without the slow tests)"
  if ! interpreter "$kind" >/dev/null; then
    missing "$label" "not found: no python$v on PATH or in pyenv; pyenv install $v gives it"
    return
  fi
  echo "interpreter: $(interpreter "$kind"); building tarnix (log: $BUILD/logs/build-$kind.log)"
  if ! ensure_venv "$kind" || ! install_module "$kind"; then
    record "$label" 1 "(setup or build failed, see $BUILD/logs/)"; return
  fi
  run_pytest "$label" "pytest-$kind" "$(venv_python "$kind")" tests/python -m "not slow"
}

ensure_system_packages || { echo "could not install system packages" >&2; exit 2; }

for suite in "${suites[@]}"; do
  case "$suite" in
    shell)
      step "shellcheck"
      if ensure_system_packages shellcheck; then
        shellcheck -x tools/*.sh .ci/run 2>&1 | tee "$BUILD/logs/shellcheck.log"
        rc=${PIPESTATUS[0]}
      else rc=1; fi
      record "shellcheck" "$rc" "(tools/*.sh, .ci/run)"
      ;;
    format)
      step "clang-format (src/ and tests/)"
      if ensure_system_packages clang-format; then
        # Every file that differs from its formatted form is listed with the lines concerned.
        git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
          | xargs -0 clang-format --dry-run --Werror 2>&1 | tee "$BUILD/logs/format.log"
        rc=${PIPESTATUS[1]}
      else rc=1; fi
      record "clang-format" "$rc" "(src/ and tests/; clang-format -i FILE fixes one)"
      step "ruff (the Python source the module embeds)"
      if ensure_venv lint-cpython tests/lint-requirements.txt; then
        "$(venv_dir lint-cpython)/bin/ruff" check --no-cache --select E,F,W,B,UP --line-length 100 \
          src/pypy/*.py 2>&1 | tee "$BUILD/logs/ruff.log"
        rc=${PIPESTATUS[0]}
      else rc=1; fi
      record "ruff" "$rc" "(the module's embedded Python)"
      ;;
    cpp)
      log="$BUILD/logs/cpp.log"
      step "native unit tests (CTest, ASan+UBSan)"
      rc=1
      if cmake --preset dev >"$log" 2>&1; then
        # The build's progress lines only; everything else goes to the log.
        cmake --build --preset dev -j "$JOBS" 2>&1 | tee -a "$log" | grep --line-buffered -E '^\[ *[0-9]+%\]'
        rc=${PIPESTATUS[0]}
      fi
      [ "$rc" -eq 0 ] || { tail -n 40 "$log"; record "C++ unit tests" 1 "(build failed, see $log)"; continue; }
      ctest --preset dev -j "$JOBS" 2>&1 | tee -a "$log"
      rc=${PIPESTATUS[0]}
      record "C++ unit tests" "$rc" "($(grep -Eo '[0-9]+% tests passed.*' "$log" | tail -n1))"
      ;;
    cpython) primary_suite cpython CPython ;;
    pypy) primary_suite pypy PyPy ;;
    pypy8)
      # The slow tests (a wheel built, mypy) are PyPy 7.3's run's: CI's time is short.
      if [ -z "${TARNIX_SID:-}" ]; then sid_suite pypy8 "pytest PyPy 8 (not slow)"
      else primary_suite pypy8 "PyPy $(pypy3 -c 'import sys; print("%d.%d.%d" % sys.pypy_version_info[:3])')" -m "not slow"; fi
      ;;
    matrix)
      primary="$(python_version "$(interpreter cpython)")"
      for v in "${CPYTHON_VERSIONS[@]}"; do
        [ "$v" = "$primary" ] || matrix_suite "$v"
      done
      ;;
    cpython3.*)
      matrix_suite "${suite#cpython}"
      ;;
    asan)
      label="pytest CPython ASan+UBSan"
      step "pytest on CPython with the module built with ASan+UBSan"
      echo "building tarnix (log: $BUILD/logs/build-asan-cpython.log)"
      if ! ensure_venv asan-cpython || ! install_module asan-cpython -C cmake.define.TARNIX_SANITIZE=ON \
          -C cmake.build-type=RelWithDebInfo -C install.strip=false; then
        record "$label" 1 "(setup or build failed, see $BUILD/logs/)"; continue
      fi
      # The interpreter is not instrumented: the runtime is preloaded, and PYTHONMALLOC=malloc lets
      # ASan see every block. Leak detection is off: the interpreter keeps memory until exit.
      run_pytest "$label" pytest-asan TARNIX_SANITIZED=1 PYTHONMALLOC=malloc \
        LD_PRELOAD="$(g++ -print-file-name=libasan.so)" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$(venv_python asan-cpython)" tests/python
      ;;
    fuzz)
      log="$BUILD/logs/fuzz.log"
      step "fuzz smoke (libFuzzer, ${FUZZ_SMOKE_SECONDS:-30} s per target)"
      # One line per target as it finishes (its own summary repeats them: left to the log).
      FUZZ_SECONDS="${FUZZ_SMOKE_SECONDS:-30}" tools/fuzz.sh 2>&1 | tee "$log" \
        | sed -un '/^== fuzz summary ==$/,$d; /^fuzz_\|^fuzz: \|^  inputs in /p'
      rc=${PIPESTATUS[0]}
      [ "$rc" -ne 0 ] && grep -aE -A3 '== expectation failed|Uncaught Python exception|ERROR: |runtime error|failed' "$log" | head -n 40
      record "fuzz smoke" "$rc" "($(grep -aE '^fuzz: ' "$log" | tail -n1 | cut -d' ' -f2-), see $log)"
      ;;
    refcount)
      label="leak checks python3.11-dbg"
      step "leak checks on the debug interpreter (total reference count)"
      echo "building tarnix (log: $BUILD/logs/build-dbg-cpython.log)"
      # Debian's debug headers reach pyconfig.h only through symlinks that -isystem does not
      # follow, so the debug switch is given explicitly.
      if ! ensure_system_packages python3.11-dbg || ! PYTHON=/usr/bin/python3.11-dbg ensure_venv dbg-cpython \
          || ! install_module dbg-cpython -C cmake.build-type=Debug -C cmake.define.CMAKE_CXX_FLAGS=-DPy_DEBUG; then
        record "$label" 1 "(setup or build failed, see $BUILD/logs/)"; continue
      fi
      run_pytest "$label" pytest-refcount "$(venv_python dbg-cpython)" tests/python/test_leaks.py
      ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
done

echo
# A run inside the chroot is one part of the host's run: its summary is not the end.
if [ -n "${TARNIX_SID:-}" ]; then echo "== summary (sid chroot) =="; else echo "== summary =="; fi
printf '%s\n' "${summary[@]}"
exit $status
