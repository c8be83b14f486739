#!/usr/bin/env bash
# Runs the fuzz targets, each for FUZZ_SECONDS, under AddressSanitizer and UBSan with no recovery:
#   validate structural scan float utf8 number writers tape
#                              libFuzzer targets of the Python-free cores (clang, coverage feedback)
#   text values                the whole module on CPython, driven by atheris: text through loads,
#                              Fragment and dumps, and generated values through dumps
#                              (tests/fuzz/fuzz_text.py, tests/fuzz/fuzz_values.py), against a
#                              module built with clang for coverage feedback and the sanitizers
# Prints the executions, the wall and CPU time per target and ends with one "fuzz:" total line;
# exits non-zero when a build fails or any target finds something (a crash, a sanitizer report, a
# failed check, a timeout or running out of memory).
#
# Usage: tools/fuzz.sh [target ...]   (default: FUZZ_TARGETS, else all)
#   FUZZ_TARGETS  the targets to run, separated by blanks or commas, when none are given
#   FUZZ_SECONDS  wall time per target in seconds (default 600; 0: no limit)
#   FUZZ_CPU_SECONDS  CPU time per target in seconds: the target stops gracefully once it has used
#                 that much (on a shared machine wall time says little); with it, FUZZ_SECONDS
#                 defaults to no limit
#   FUZZ_TIMEOUT  wall seconds one input may take (default 30; 120 for text and values)
#   FUZZ_JOBS     parallel worker processes per native target, through libFuzzer's fork mode
#                 (default 1)
#   FUZZ_DATA     the shared test data that the seeds are made from (default ../shared/data)
#
# tests/fuzz/regressions/<target>/ holds the inputs of past findings: each run starts with them.
# Under build/fuzz/: corpus/<target> keeps what the fuzzer found interesting between runs,
# artifacts/<target> keeps the inputs of findings, logs/<target>.log the fuzzer's output. The seeds
# are made afresh from the data in a directory of the run's own, so that runs at the same time (a
# long one and the smoke run of the tests) do not disturb each other. A finding replays with
#   build/fuzz/replay.sh <target> <input file>
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
# shellcheck source=tools/env.sh
source tools/env.sh

FUZZ_CPU_SECONDS="${FUZZ_CPU_SECONDS:-}"
if [ -n "$FUZZ_CPU_SECONDS" ]; then FUZZ_SECONDS="${FUZZ_SECONDS:-0}"; else FUZZ_SECONDS="${FUZZ_SECONDS:-600}"; fi
FUZZ_JOBS="${FUZZ_JOBS:-1}"
FUZZ_DATA="${FUZZ_DATA:-../shared/data}"
OUT="$BUILD/fuzz"
BIN="$BUILD/fuzz-build"

targets=("$@")
FUZZ_TARGETS="${FUZZ_TARGETS:-}"
[ ${#targets[@]} -eq 0 ] && read -r -a targets <<<"${FUZZ_TARGETS//,/ }"
[ ${#targets[@]} -eq 0 ] && targets=(validate structural scan float utf8 number writers tape text values)
native=0 module=0
for t in "${targets[@]}"; do
  case "$t" in
    validate|structural|scan|float|utf8|number|writers|tape) native=1 ;;
    text|values) module=1 ;;
    *) echo "unknown fuzz target: $t" >&2; exit 2 ;;
  esac
done

ensure_system_packages clang libclang-rt-14-dev || { echo "could not install clang" >&2; exit 2; }

mkdir -p "$OUT/logs"
RUN="$(mktemp -d "$OUT/run.XXXXXX")"
trap 'rm -rf "$RUN"' EXIT

if [ "$native" -eq 1 ]; then
  step "building the native fuzz targets (clang, libFuzzer, ASan+UBSan)"
  log="$OUT/logs/build.log"
  # One build at a time in the shared build tree.
  { flock 9 && cmake -S . -B "$BIN" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARNIX_MODULE=OFF -DTARNIX_FUZZ=ON >"$log" 2>&1 &&
    cmake --build "$BIN" -j "$JOBS" >>"$log" 2>&1; } 9>"$OUT/.build.lock" ||
    { tail -n 40 "$log"; echo "fuzz: build failed"; exit 1; }
fi

if [ "$module" -eq 1 ]; then
  step "building the module for fuzzing (clang, coverage feedback, ASan+UBSan) with atheris"
  # atheris ships libFuzzer and the sanitizer runtime the instrumented module links against; where
  # it has no wheel it builds from source with clang. The build backend gives `cmake --version` a
  # few seconds, which a wrapper on PATH (such as pyenv's shim) can exceed on a loaded machine:
  # the binary itself is named.
  if [ -z "${CMAKE_EXECUTABLE:-}" ]; then
    # cmake names its own binary from a script in a real file: some versions cannot read a pipe.
    probe="$(mktemp "$OUT/cmake-path.XXXXXX")"
    # shellcheck disable=SC2016  # cmake expands it, not the shell
    printf '%s\n' 'message("${CMAKE_COMMAND}")' >"$probe"
    CMAKE_EXECUTABLE="$(cmake -P "$probe" 2>&1)"
    rm -f "$probe"
    [ -x "$CMAKE_EXECUTABLE" ] ||
      { echo "fuzz: cannot find cmake's own path (cmake -P said: $CMAKE_EXECUTABLE)"; exit 1; }
    export CMAKE_EXECUTABLE
  fi
  { flock 9 && CC=clang CXX=clang++ CLANG_BIN="$(command -v clang)" \
      ensure_venv fuzz-cpython tests/fuzz/requirements.txt &&
    CC=clang CXX=clang++ install_module fuzz-cpython -C cmake.define.TARNIX_FUZZ=ON \
      -C cmake.define.CMAKE_CXX_COMPILER=clang++ -C cmake.build-type=RelWithDebInfo \
      -C install.strip=false; } 9>"$OUT/.build-module.lock" ||
    { echo "fuzz: module build failed (see $BUILD/logs/)"; exit 1; }
  PY="$(venv_python fuzz-cpython)"
  RUNTIME="$("$PY" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')" ||
    { echo "fuzz: atheris unusable"; exit 1; }
fi

# How each target runs. The interpreter is not instrumented: the driver's runtime is preloaded, and
# PYTHONMALLOC=malloc lets ASan see every block. Leak detection is off, as the interpreter keeps
# memory until it exits; the targets count references instead.
command_of() {
  case "$1" in
    text|values)
      echo env LD_PRELOAD="$RUNTIME" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$PY" "tests/fuzz/fuzz_$1.py" ;;
    *) echo "$BIN/tests/fuzz/fuzz_$1" ;;
  esac
}
# shellcheck disable=SC2016  # the replay script's own expansions
{
  echo '#!/usr/bin/env bash'
  echo '# Replays one input on one target: replay.sh <target> <input file>'
  echo "cd '$PWD' || exit 2"
  echo 'case "$1" in'
  [ "$module" -eq 1 ] && for t in text values; do echo "  $t) exec $(command_of "$t") \"\$2\" ;;"; done
  [ "$native" -eq 1 ] && for t in validate structural scan float utf8 number writers tape; do echo "  $t) exec $(command_of "$t") \"\$2\" ;;"; done
  echo '  *) echo "no such target built: $1" >&2; exit 2 ;;'
  echo 'esac'
} >"$OUT/replay.sh"
chmod +x "$OUT/replay.sh"

# CPU seconds (user + system) of a running process and the children it has waited for, and of
# this script's own finished children.
process_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($14 + $15 + $16 + $17) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}
children_cpu() {  # sets $children: `times` must run in this shell, not in a subshell
  times >"$RUN/times"
  children=$(awk 'function s(x, a) { split(x, a, "m"); sub("s", "", a[2]); return a[1] * 60 + a[2] }
                  NR == 2 { printf "%d", s($1) + s($2) }' "$RUN/times")
}

step "seeds"
python3 tools/fuzz_seeds.py "$RUN/seeds" "$FUZZ_DATA" || { echo "fuzz: could not write the seeds"; exit 1; }

declare -a lines=()
total_runs=0
total_cpu=0
total_findings=0
for t in "${targets[@]}"; do
  step "fuzz_$t: ${FUZZ_CPU_SECONDS:+$FUZZ_CPU_SECONDS CPU s, }$FUZZ_SECONDS s"
  corpus="$OUT/corpus/$t"
  artifacts="$OUT/artifacts/$t"
  tlog="$RUN/$t.log"
  mkdir -p "$corpus" "$artifacts"
  # An input that runs longer than the timeout (wall seconds) is a finding: the interpreter's
  # targets get more, as on a loaded machine a slow input of theirs nears 30 s.
  timeout=30
  case "$t" in text|values) timeout=120 ;; esac
  opts=(-max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -timeout="${FUZZ_TIMEOUT:-$timeout}"
        -rss_limit_mb=4096 -artifact_prefix="$artifacts/")
  case "$t" in
    float) opts+=(-max_len=64) ;;  # eight doubles
    number) opts+=(-max_len=512 -dict=tests/fuzz/number.dict) ;;
    values) opts+=(-max_len=4096) ;;  # choices of the value generator, not text
    *) opts+=(-max_len=4096 -dict=tests/fuzz/json.dict) ;;
  esac
  case "$t" in text|values) ;; *) [ "$FUZZ_JOBS" -gt 1 ] && opts+=(-fork="$FUZZ_JOBS") ;; esac
  stamp="$RUN/$t.start"
  touch "$stamp"
  start=$(date +%s)
  read -r -a cmd <<<"$(command_of "$t")"
  children_cpu
  cpu_before=$children
  # The inputs of earlier findings (tests/fuzz/regressions/<target>) run first, every time.
  regressions=()
  [ -d "tests/fuzz/regressions/$t" ] && regressions=("tests/fuzz/regressions/$t")
  "${cmd[@]}" "${opts[@]}" "$corpus" "$RUN/seeds/$t" "${regressions[@]}" >"$tlog" 2>&1 &
  pid=$!
  if [ -n "$FUZZ_CPU_SECONDS" ]; then
    # libFuzzer ends a run gracefully, with its final statistics, on SIGUSR1.
    while kill -0 "$pid" 2>/dev/null; do
      sleep 2
      if [ "$(process_cpu "$pid")" -ge "$FUZZ_CPU_SECONDS" ]; then kill -USR1 "$pid" 2>/dev/null; break; fi
    done
  fi
  wait "$pid"
  rc=$?
  seconds=$(( $(date +%s) - start ))
  children_cpu
  cpu=$(( children - cpu_before ))
  # Every finding leaves its input behind; a non-zero exit without one is a finding too.
  findings=$(find "$artifacts" -type f -newer "$stamp" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ] && findings=1
  runs=$(grep -aEo '^stat::number_of_executed_units: *[0-9]+' "$tlog" | grep -Eo '[0-9]+$' | tail -n1)
  # Fork mode reports no final stats; its status lines start with the total count.
  [ -z "$runs" ] && runs=$(grep -aEo '^#[0-9]+' "$tlog" | tail -n1 | tr -d '#')
  runs=${runs:-0}
  cov=$(grep -aEo 'cov: [0-9]+' "$tlog" | tail -n1 | grep -Eo '[0-9]+')
  line="fuzz_$t  ${seconds} s  cpu ${cpu} s  ${runs} runs  $(( runs / (cpu > 0 ? cpu : 1) ))/cpu-s  cov ${cov:-?}  corpus $(find "$corpus" -type f | wc -l)  findings ${findings}"
  echo "$line"
  mv -f "$tlog" "$OUT/logs/$t.log"
  tlog="$OUT/logs/$t.log"
  if [ "$findings" -gt 0 ]; then
    grep -aE -A3 '== expectation failed|Uncaught Python exception|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$tlog" | head -n 20
    echo "  inputs in $artifacts/, output in $tlog"
  fi
  lines+=("$line")
  total_runs=$(( total_runs + runs ))
  total_cpu=$(( total_cpu + cpu ))
  total_findings=$(( total_findings + findings ))
done

echo
echo "== fuzz summary =="
printf '%s\n' "${lines[@]}"
echo "fuzz: ${#targets[@]} targets, ${total_runs} runs, cpu ${total_cpu} s, ${total_findings} findings"
[ "$total_findings" -eq 0 ]
