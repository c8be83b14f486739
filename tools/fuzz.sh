#!/usr/bin/env bash
# Builds the libFuzzer targets of the Python-free cores with clang (coverage, ASan and UBSan, no
# recovery) and runs each one for FUZZ_SECONDS. Prints the executions and the time per target and
# ends with one "fuzz:" total line; exits non-zero when the build fails or any target finds
# something (a crash, a failed expectation, a leak, a timeout or running out of memory).
#
# Usage: tools/fuzz.sh [validate] [scan] [float] [utf8] [number]   (default: all)
#   FUZZ_SECONDS  time per target in seconds (default 600)
#   FUZZ_JOBS     parallel worker processes per target, through libFuzzer's fork mode (default 1)
#   FUZZ_DATA     the shared test data that the seeds are made from (default ../shared/data)
#
# Under build/fuzz/: corpus/<target> keeps what the fuzzer found interesting between runs,
# artifacts/<target> keeps the inputs of findings, logs/<target>.log the fuzzer's output. The seeds
# are made afresh from the data in a directory of the run's own, so that runs at the same time (a
# long one and the smoke run of the tests) do not disturb each other.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
# shellcheck source=tools/env.sh
source tools/env.sh

FUZZ_SECONDS="${FUZZ_SECONDS:-600}"
FUZZ_JOBS="${FUZZ_JOBS:-1}"
FUZZ_DATA="${FUZZ_DATA:-../shared/data}"
OUT="$BUILD/fuzz"
BIN="$BUILD/fuzz-build"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(validate scan float utf8 number)
for t in "${targets[@]}"; do
  case "$t" in validate|scan|float|utf8|number) ;; *) echo "unknown fuzz target: $t" >&2; exit 2 ;; esac
done

ensure_system_packages clang libclang-rt-14-dev || { echo "could not install clang" >&2; exit 2; }

mkdir -p "$OUT/logs"
RUN="$(mktemp -d "$OUT/run.XXXXXX")"
trap 'rm -rf "$RUN"' EXIT

step "building the fuzz targets (clang, libFuzzer, ASan+UBSan)"
log="$OUT/logs/build.log"
# One build at a time in the shared build tree.
{ flock 9 && cmake -S . -B "$BIN" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNIX_MODULE=OFF -DTARNIX_FUZZ=ON >"$log" 2>&1 &&
  cmake --build "$BIN" -j "$JOBS" >>"$log" 2>&1; } 9>"$OUT/.build.lock" ||
  { tail -n 40 "$log"; echo "fuzz: build failed"; exit 1; }

step "seeds"
python3 tools/fuzz_seeds.py "$RUN/seeds" "$FUZZ_DATA" || { echo "fuzz: could not write the seeds"; exit 1; }

declare -a lines=()
total_runs=0
total_findings=0
for t in "${targets[@]}"; do
  step "fuzz_$t: $FUZZ_SECONDS s"
  corpus="$OUT/corpus/$t"
  artifacts="$OUT/artifacts/$t"
  tlog="$RUN/$t.log"
  mkdir -p "$corpus" "$artifacts"
  opts=(-max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096
        -artifact_prefix="$artifacts/")
  case "$t" in
    float) opts+=(-max_len=64) ;;  # eight doubles
    number) opts+=(-max_len=512 -dict=tests/fuzz/number.dict) ;;
    *) opts+=(-max_len=4096 -dict=tests/fuzz/json.dict) ;;
  esac
  [ "$FUZZ_JOBS" -gt 1 ] && opts+=(-fork="$FUZZ_JOBS")
  stamp="$RUN/$t.start"
  touch "$stamp"
  start=$(date +%s)
  "$BIN/tests/fuzz/fuzz_$t" "${opts[@]}" "$corpus" "$RUN/seeds/$t" >"$tlog" 2>&1
  rc=$?
  seconds=$(( $(date +%s) - start ))
  # Every finding leaves its input behind; a non-zero exit without one is a finding too.
  findings=$(find "$artifacts" -type f -newer "$stamp" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ] && findings=1
  runs=$(grep -aEo '^stat::number_of_executed_units: *[0-9]+' "$tlog" | grep -Eo '[0-9]+$' | tail -n1)
  # Fork mode reports no final stats; its status lines start with the total count.
  [ -z "$runs" ] && runs=$(grep -aEo '^#[0-9]+' "$tlog" | tail -n1 | tr -d '#')
  runs=${runs:-0}
  cov=$(grep -aEo 'cov: [0-9]+' "$tlog" | tail -n1 | grep -Eo '[0-9]+')
  line="fuzz_$t  ${seconds} s  ${runs} runs  $(( runs / (seconds > 0 ? seconds : 1) ))/s  cov ${cov:-?}  corpus $(find "$corpus" -type f | wc -l)  findings ${findings}"
  echo "$line"
  mv -f "$tlog" "$OUT/logs/$t.log"
  tlog="$OUT/logs/$t.log"
  if [ "$findings" -gt 0 ]; then
    grep -aE -A3 '== expectation failed|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$tlog" | head -n 20
    echo "  inputs in $artifacts/, output in $tlog"
  fi
  lines+=("$line")
  total_runs=$(( total_runs + runs ))
  total_findings=$(( total_findings + findings ))
done

echo
echo "== fuzz summary =="
printf '%s\n' "${lines[@]}"
echo "fuzz: ${#targets[@]} targets x ${FUZZ_SECONDS} s, ${total_runs} runs, ${total_findings} findings"
[ "$total_findings" -eq 0 ]
