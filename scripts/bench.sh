#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark, bench/benchmark.py: one game against
# the floor program, the computer player and its arena, many games and pairs at once against the
# servers and the floors (with their system calls, metrics scraped, a balancer in front, a restart
# in place and a flash crowd). It judges every figure against its target from one table, prints the
# report, and writes it with its data as CSV, its plots and an HTML page to BUILD/bench-report/. It
# never fails on a figure; --quick (what CI runs) runs every part with small numbers and fails only
# when a part does not work. doc/performance.md says what each part measures.
# Usage: scripts/bench.sh [--quick] [--dry-run] [--only PART,...] [--rounds N,N,...]
#                         [--marrowvex PATH] [--report DIR]   (--help says more)
# MARROWVEX_BUILD_DIR=DIR builds into DIR with cmake alone instead of build/ through setup.sh.
# MARROWVEX_BOT=PATH measures that marrowvex-bot instead of the one in the build directory, and
# MARROWVEX_SERVER=PATH that marrowvex-server.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${MARROWVEX_BUILD_DIR:-build}
# Debian's own python3, which has Debian's matplotlib, whatever else comes first on PATH.
driver=(/usr/bin/python3 bench/benchmark.py --build "$build_dir")
if [[ " $* " == *" --help "* ]]; then
  exec "${driver[@]}" --help
fi

# perf counts the servers' system calls; without it those figures read n/a.
scripts/setup.sh --no-build linux-perf >&2 ||
  echo "bench: linux-perf could not be installed; what it measures reads n/a" >&2
if [[ $build_dir == build ]]; then
  scripts/setup.sh >&2
else
  scripts/setup.sh --no-build >&2
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build_dir" --target marrowvex_bench marrowvex_bot_bench marrowvex_arena \
    marrowvex_load marrowvex_load_floor marrowvex_scraper marrowvex-bot marrowvex-server >&2
fi

# The driver bounds every step itself; this outer bound only catches a bug in it.
exec timeout --signal=TERM 7200 "${driver[@]}" "$@"
