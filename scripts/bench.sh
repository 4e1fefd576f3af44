#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark: marrowvex matches at full speed set
# against a raw-socket floor, memory, waiting and start-up; then the computer player's cost per
# pick and its memory over long games. It reports; it never fails on a figure.
# Usage: scripts/bench.sh [--quick] [--rounds N,N,...] [--marrowvex PATH]
# MARROWVEX_BUILD_DIR=DIR builds into DIR with cmake alone instead of build/ through setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${MARROWVEX_BUILD_DIR:-build}
if [[ $build_dir == build ]]; then
  scripts/setup.sh >&2
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build_dir" --target marrowvex_bench marrowvex_bot_bench >&2
fi

# The benchmarks bound every step themselves; these outer bounds only catch a bug in them.
timeout --signal=TERM 2400 "$build_dir/bench/marrowvex_bench" "$@"
bot_options=()
for argument in "$@"; do
  if [[ $argument == --quick ]]; then
    bot_options=(--quick)
  fi
done
exec timeout --signal=TERM 600 "$build_dir/bench/marrowvex_bot_bench" "${bot_options[@]}"
