#!/usr/bin/env bash
# Runs the Windows build's program suites under Wine again and again, each run in a fresh Wine
# prefix and server as CI makes them, to catch a rare failure: a run's ctest logs, the Wine traces
# of any Windows child that showed no output at all, and the log of starts that Wine failed and
# the test support made again, stay in build-windows/loop-TESTS/run-N; the prefixes go. Prints a
# line per run (how it ended, silent children, Wine start retries) and the totals. Needs
# build-windows/ (scripts/build-windows.sh) and the Linux build TESTS whose test executable runs
# the suites (build/, from scripts/setup.sh, unless another is named).
# Usage: scripts/wine-loop.sh [runs] [seconds-per-run] [TESTS]   (defaults 50, 900 and build)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-50}
run_limit=${2:-900}
tests=${3:-build}
if ! [[ $runs =~ ^[0-9]+$ && $run_limit =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/wine-loop.sh [runs] [seconds-per-run] [TESTS]" >&2
  exit 2
fi
for built in build-windows/marrowvex{,-bot}.exe "$tests/marrowvex_tests"; do
  [[ -f $built ]] || { echo "wine-loop: $built is missing" >&2; exit 2; }
done

source scripts/wine-session.sh
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
loop=$PWD/build-windows/loop-$(basename "$tests")
rm -rf "$loop"
trap '[[ -z ${WINEPREFIX:-} ]] || stop_wine_session' EXIT

failed=0
silent=0
retries=0
for ((run = 1; run <= runs; run++)); do
  folder=$loop/run-$run
  mkdir -p "$folder"
  export WINEPREFIX=$folder/prefix MARROWVEX_WINE_LOG_DIR=$folder
  started=$SECONDS
  outcome=passed
  # The run's own limit, so that a stall ends the run and not the loop.
  suites='set -euo pipefail; source scripts/wine-session.sh; start_wine_session
    run_windows_program_suites "$1" "$2"'
  if ! timeout -k 10 "$run_limit" bash -c "$suites" run "$folder" "$tests" \
    >"$folder/output.log" 2>&1; then
    outcome=failed
    failed=$((failed + 1))
  fi
  stop_wine_session
  rm -rf "$WINEPREFIX"
  silences=$(grep -c 'showed no output at all' "$folder/output.log" || true)
  silent=$((silent + silences))
  restarts=0
  [[ ! -f $folder/wine-start-retries.log ]] || restarts=$(wc -l <"$folder/wine-start-retries.log")
  retries=$((retries + restarts))
  failures=$(sed -nE '/\(Skipped\)$/d; s/^[[:space:]]+[0-9]+ - ([^ ]+) \(.*/\1/p' \
    "$folder"/ctest-*.log 2>/dev/null | tr '\n' ' ')
  echo "run $run: $outcome in $((SECONDS - started)) s; silent Windows children: $silences;" \
    "Wine start retries: $restarts${failures:+; failed: $failures}"
done
echo "wine-loop: $runs runs, $failed failed, $silent silent Windows children," \
  "$retries Wine start retries; logs in $loop"
((failed == 0))
