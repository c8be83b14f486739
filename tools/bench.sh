#!/usr/bin/env bash
# Sets up what is missing and benchmarks tarnix against its peers and the floor, on CPython and
# PyPy: its own environments (build/venv/bench-<interpreter>) with tarnix built in Release, the
# peers from PyPI and the floor extension of bench/floor. Ends with the tables; results, tables
# and the chart go to build/bench/.
#
# Knobs (environment or make variables):
#   INTERP=cpython|pypy|both   interpreters to run (default both); or one other interpreter:
#                              cpython3.X or pypy8, those Debian stable lacks (CPython 3.14 and
#                              3.15, PyPy 8) run in the sid chroot (tools/sid.sh), results in
#                              build/sid/bench/INTERP/
#   RUNS=N                     timed calls per library, operation and document (default 20)
#   QUICK=1                    short warm-up and tiny-input loops, 5 runs unless RUNS is given
#   CORPUS=dir                 folder with twitter.json, citm_catalog.json and canada.json
#                              (default ../shared/data/corpus)
#   DOCS=auto|corpus|varied|generated|all
#                              documents to time: auto (default) takes the corpus where it
#                              exists, else its generated look-alikes, and the varied generated
#                              kinds (bench/gen_docs.py: API records, short strings, escaped text,
#                              numbers, line-delimited records, a hundred small documents, 50 MB
#                              of small dicts); generated takes the look-alikes and the varied
#                              kinds; all takes everything
#   ONLY=name,name             only these documents (e.g. gen-canada,twitter; deep: the deep chains)
#   STAT=min|median            statistic of the runs for the table and ratios (default min)
#   REUSE=1                    time every call on the same input object (default: a new copy)
#   PUBLISH=1                  also copy the tables and the chart to bench/results/ for the README
#   CALLGRIND=0                skip the instruction counts (default: counted on CPython, for
#                              tarnix and msgspec, loads and dumps of each corpus document)
#   CALLGRIND_CALLS=N          calls per count (default 3)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
# shellcheck source=tools/env.sh
source tools/env.sh

OUT="$BUILD/bench"
INTERP="${INTERP:-both}"
QUICK="${QUICK:-}"
RUNS="${RUNS:-$([ -n "$QUICK" ] && echo 5 || echo 20)}"
CORPUS="${CORPUS:-../shared/data/corpus}"
case "$INTERP" in
  both) interps=(cpython pypy) ;;
  cpython|pypy) interps=("$INTERP") ;;
  cpython3.*|pypy8)
    if [ -z "${TARNIX_SID:-}" ] && { [ "$INTERP" = pypy8 ] || from_sid "${INTERP#cpython}"; }; then
      knobs=()
      for k in INTERP RUNS QUICK CORPUS DOCS ONLY STAT REUSE CALLGRIND CALLGRIND_CALLS; do
        [ -n "${!k:-}" ] && knobs+=("$k=${!k}")
      done
      exec tools/sid.sh run env "${knobs[@]}" tools/bench.sh
    fi
    interps=("$INTERP")
    OUT="$OUT/$INTERP"
    ;;
  *) echo "INTERP must be cpython, pypy, both, cpython3.X or pypy8" >&2; exit 2 ;;
esac
mkdir -p "$OUT"
started=$SECONDS

# Installs each package of a list on its own: one that fails is reported and left out.
install_each() {  # kind, list file
  local kind="$1" list="$2" py log line pkg
  py="$(venv_python "$kind")"
  log="$BUILD/logs/peers-$kind.log"
  while IFS= read -r line || [ -n "$line" ]; do
    pkg="$(echo "${line%%#*}" | xargs)"
    [ -z "$pkg" ] && continue
    [ -f "$(venv_dir "$kind")/.installed-$pkg" ] && continue
    printf '  installing %s ... ' "$pkg"
    if "$py" -m pip install -q --disable-pip-version-check "$pkg" >>"$log" 2>&1; then
      touch "$(venv_dir "$kind")/.installed-$pkg"
      echo ok
    else
      echo "FAILED (see $log); going on without it"
    fi
  done <"$list"
}

# The floor extension, built for this interpreter and installed into the benchmark venv only.
install_floor() {  # kind
  local kind="$1" dir="$BUILD/py/$1-floor"
  # A relative build-dir would be taken as relative to bench/floor.
  case "$dir" in /*) ;; *) dir="$PWD/$dir" ;; esac
  "$(venv_python "$kind")" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir="$dir" ./bench/floor >"$BUILD/logs/floor-$kind.log" 2>&1 \
    || { tail -n 30 "$BUILD/logs/floor-$kind.log"; return 1; }
}

# Instructions per call under callgrind (bench/callgrind.py): deterministic, unlike the timings
# on a shared machine. Table and results to $OUT/callgrind-cpython.{md,json}.
callgrind_counts() {  # kind
  local kind="$1" args
  [ "${CALLGRIND:-1}" = 0 ] && return 0
  step "${kind#bench-}: instruction counts (callgrind)"
  rm -f "$OUT"/callgrind-"${kind#bench-}".*
  # The table is printed at the end, with the timing tables.
  args=(--out "$OUT" --corpus "$CORPUS" --calls "${CALLGRIND_CALLS:-3}" --no-table)
  [ -n "${ONLY:-}" ] && args+=(--only "$ONLY")
  "$(venv_python "$kind")" bench/callgrind.py "${args[@]}" </dev/null 2>&1 \
    | tee "$BUILD/logs/callgrind-${kind#bench-}.log" \
    || echo "  the instruction counts failed (see $BUILD/logs/callgrind-${kind#bench-}.log)"
}

extra_packages=()
case "$INTERP" in cpython*|both) [ "${CALLGRIND:-1}" = 0 ] || extra_packages+=(valgrind) ;; esac
ensure_system_packages "${extra_packages[@]}" || { echo "could not install system packages" >&2; exit 2; }

step "documents"
"$(interpreter cpython)" bench/gen_docs.py "$OUT/data" || exit 1
[ -d "$CORPUS" ] && echo "  corpus: $CORPUS" || echo "  no corpus folder at $CORPUS"

ran=()
for interp in "${interps[@]}"; do
  kind="bench-$interp"
  step "$interp: environment, tarnix (Release), peers, floor"
  if ! ensure_venv "$kind" bench/requirements.txt; then
    echo "  could not set up $(venv_dir "$kind") (see $BUILD/logs/venv-$kind.log); skipping $interp"
    continue
  fi
  echo "  building tarnix"
  install_module "$kind" || { echo "  tarnix did not build; skipping $interp"; continue; }
  install_each "$kind" "bench/peers-${interp%%[0-9]*}.txt"
  echo "  building the floor"
  install_floor "$kind" || echo "  the floor did not build; going on without it"

  step "$interp: timing (runs=$RUNS${QUICK:+, quick}${REUSE:+, same input object})"
  args=(--out "$OUT" --data "$OUT/data" --corpus "$CORPUS" --runs "$RUNS")
  [ -n "$QUICK" ] && args+=(--quick)
  [ -n "${REUSE:-}" ] && args+=(--reuse)
  [ -n "${ONLY:-}" ] && args+=(--only "$ONLY")
  [ -n "${DOCS:-}" ] && args+=(--docs "$DOCS")
  [ -n "${STAT:-}" ] && args+=(--stat "$STAT")
  # The tables are printed at the end, together.
  "$(venv_python "$kind")" bench/run.py "${args[@]}" --no-table </dev/null 2>&1 \
    | tee "$BUILD/logs/bench-$interp.log"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    ran+=("$interp")
  else
    echo "  the $interp run failed (see $BUILD/logs/bench-$interp.log)"
  fi
  [[ "$interp" == cpython* ]] && callgrind_counts "$kind"
  step "$interp: web-sized calls"
  "$(venv_python "$kind")" bench/web.py --out "$OUT" --rounds 5 </dev/null >"$BUILD/logs/web-$interp.log" 2>&1 \
    || echo "  the web-sized calls failed (see $BUILD/logs/web-$interp.log)"
done

# The chart compares the two primary interpreters.
[ "$INTERP" = both ] || [ "$INTERP" = cpython ] || CHART=0
[ "${CHART:-1}" = 0 ] || step "chart"
chart_py="$(venv_python bench-cpython)"
if [ "${CHART:-1}" = 0 ]; then
  :
elif ensure_venv bench-cpython bench/requirements.txt && install_each bench-cpython bench/requirements-chart.txt \
    && "$chart_py" bench/chart.py "$OUT"; then
  :
else
  echo "  no chart (matplotlib missing on CPython?)"
fi

if [ -n "${PUBLISH:-}" ]; then
  mkdir -p bench/results
  cp "$OUT"/ratios.png bench/results/ 2>/dev/null
  # run.py names its files by family (cpython, pypy); the version goes into the copy's name.
  for interp in "${ran[@]}"; do
    cp "$OUT/table-${interp%%[0-9]*}.md" "bench/results/table-$interp.md"
    cp "$OUT/results-${interp%%[0-9]*}.json" "bench/results/results-$interp.json"
    cp "$OUT/web-${interp%%[0-9]*}.md" "bench/results/web-$interp.md" 2>/dev/null
  done
  echo "  copied to bench/results/"
fi

for interp in "${ran[@]}"; do
  echo
  cat "$OUT/table-${interp%%[0-9]*}.md"
  [ -f "$OUT/web-${interp%%[0-9]*}.md" ] && { echo; cat "$OUT/web-${interp%%[0-9]*}.md"; }
  if [[ "$interp" == cpython* ]] && [ "${CALLGRIND:-1}" != 0 ] && [ -f "$OUT/callgrind-cpython.md" ]; then
    echo
    cat "$OUT/callgrind-cpython.md"
  fi
done
echo
echo "results: $OUT/results-*.json, tables: $OUT/table-*.md, chart: $OUT/ratios.png"
echo "took $(( (SECONDS - started) / 60 ))m $(( (SECONDS - started) % 60 ))s"
[ ${#ran[@]} -eq ${#interps[@]} ]
