#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark: marrowvex matches at full speed set
# against a raw-socket floor, memory, waiting and start-up; the computer player's cost per pick
# and its memory over long games; the arena, its strength against a field of opponents; then the
# load section, many games at once against a marrowvex-bot host (once one is built) and against
# the load floor, a host that does the least.
# It reports; it never fails on a figure. --quick runs every part with small numbers, and fails
# only when a part does not work.
# Usage: scripts/bench.sh [--quick] [--rounds N,N,...] [--marrowvex PATH]
# MARROWVEX_BUILD_DIR=DIR builds into DIR with cmake alone instead of build/ through setup.sh.
# MARROWVEX_BOT=PATH measures that marrowvex-bot instead of the one in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${MARROWVEX_BUILD_DIR:-build}
if [[ $build_dir == build ]]; then
  scripts/setup.sh >&2
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build_dir" --target marrowvex_bench marrowvex_bot_bench marrowvex_arena \
    marrowvex_load marrowvex_load_floor >&2
fi

quick=0
for argument in "$@"; do
  if [[ $argument == --quick ]]; then
    quick=1
  fi
done

# The benchmarks bound every step themselves; these outer bounds only catch a bug in them.
timeout --signal=TERM 2400 "$build_dir/bench/marrowvex_bench" "$@"
bot_options=()
if ((quick)); then
  bot_options=(--quick)
fi
timeout --signal=TERM 600 "$build_dir/bench/marrowvex_bot_bench" "${bot_options[@]}"
timeout --signal=TERM 600 "$build_dir/bench/marrowvex_arena" "${bot_options[@]}"
echo

load_tool=$build_dir/bench/marrowvex_load
load_floor=$build_dir/bench/marrowvex_load_floor
# marrowvex-bot built beside marrowvex, wherever its CMake puts it.
bot_binary=${MARROWVEX_BOT:-}
if [[ -z $bot_binary ]]; then
  for candidate in "$build_dir/marrowvex-bot" "$build_dir/bot/marrowvex-bot"; do
    if [[ -x $candidate ]]; then
      bot_binary=$candidate
      break
    fi
  done
fi

# The three loads: many games at a human pace, a few at full speed, many that say nothing.
if ((quick)); then
  paced_clients=50 paced_rounds=5 paced_pace_ms=20 floor_paced_rounds=5
  fast_clients=50 fast_rounds=200
  idle_clients=50 idle_seconds=1
else
  paced_clients=10000 paced_rounds=60 paced_pace_ms=1000 floor_paced_rounds=10
  fast_clients=100 fast_rounds=5000
  idle_clients=10000 idle_seconds=3
fi
# The hosts must not refuse the load itself: every client comes from 127.0.0.1.
host_limits=(--games 0 --max-games 20000 --max-per-address 20000)
start_limit=10   # seconds a host may take to listen
stop_limit=10    # seconds a host may take to end after SIGTERM
rss_limit_kib=$((150 * 1024))
p99_limit_us=5000
rate_floor=100000

work=$(mktemp -d "${TMPDIR:-/tmp}/marrowvex-load.XXXXXX")
host_pid=
Cleanup() {
  if [[ -n $host_pid ]]; then
    kill -KILL "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap Cleanup EXIT

IsListening() {
  local port_hex local_address state
  printf -v port_hex ':%04X' "$1"
  while read -r _ local_address _ state _; do
    if [[ $state == 0A && $local_address == *"$port_hex" ]]; then
      return 0
    fi
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  return 1
}

# Starts host program $2 (named $1 in messages) on a free port; sets host_pid and host_port.
StartHost() {
  local options=("${host_limits[@]}") help
  # A bot from before the limits serves without them: its defaults are its only limits then.
  help=$("$2" --help 2>&1 || true)
  if [[ $help != *--max-games* ]]; then
    echo "load: $1 takes no --max-games yet; started with --games 0 alone"
    options=(--games 0)
  fi
  host_port=$(scripts/free-port.sh)
  "$2" host "$host_port" "${options[@]}" >"$work/$1.log" 2>&1 &
  host_pid=$!
  local waited=0
  until IsListening "$host_port"; do
    if ! kill -0 "$host_pid" 2>/dev/null || ((waited >= start_limit * 20)); then
      echo "load: $1 did not listen on port $host_port; its output:"
      tail -n 5 "$work/$1.log"
      StopHost "$1"
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
}

StopHost() {
  local waited=0 status=0
  kill -TERM "$host_pid" 2>/dev/null || true
  while kill -0 "$host_pid" 2>/dev/null && ((waited < stop_limit * 20)); do
    sleep 0.05
    waited=$((waited + 1))
  done
  kill -KILL "$host_pid" 2>/dev/null || true
  wait "$host_pid" || status=$?
  host_pid=
  echo "load: $1 ended with status $status"
}

# Runs the load tool against the running host with arguments "$@" (the deadline first), prints
# its report and keeps its summary in the array `figures`.
declare -A figures
RunLoad() {
  local deadline=$1 line pair
  shift
  figures=()
  "$load_tool" --port "$host_port" --host-pid "$host_pid" --deadline-seconds "$deadline" "$@" \
    >"$work/load.out" || {
    echo "load: the load tool failed"
    return 1
  }
  cat "$work/load.out"
  line=$(grep '^result: ' "$work/load.out")
  for pair in ${line#result: }; do
    figures[${pair%%=*}]=${pair#*=}
  done
}

problems=0 # hosts that lost games or could not be measured
# Prints one target row: text, measured figure, and whether it was met. Quick runs only check
# that every game was played: their figures come from too few games to judge.
Target() {
  local verdict
  if ((quick)); then
    verdict="(quick)"
  elif (($3)); then
    verdict=met
  else
    verdict=MISSED
  fi
  printf '%-62s %12s  %s\n' "$1" "$2" "$verdict"
}

# Runs the three loads against host program $2 named $1, the paced one for $3 rounds, and prints
# the targets.
MeasureHost() {
  local name=$1 paced_rounds=$3
  StartHost "$name" "$2" || return 1
  echo "== load: $name, $paced_clients games, one pick a client every $paced_pace_ms ms"
  RunLoad 300 --clients "$paced_clients" --rounds "$paced_rounds" --pace-ms "$paced_pace_ms" ||
    { StopHost "$name"; return 1; }
  local paced_failed=${figures[failed]} p99=${figures[p99_us]} rss=${figures[host_peak_rss_kib]}
  echo "== load: $name, $fast_clients games at full speed"
  RunLoad 300 --clients "$fast_clients" --rounds "$fast_rounds" || { StopHost "$name"; return 1; }
  local fast_failed=${figures[failed]} rate=${figures[rounds_per_second]}
  echo "== load: $name, $idle_clients clients silent for $idle_seconds s after their greeting"
  RunLoad 120 --clients "$idle_clients" --idle-seconds "$idle_seconds" ||
    { StopHost "$name"; return 1; }
  local idle_failed=${figures[failed]} idle_ticks=${figures[host_idle_ticks]}
  StopHost "$name"
  if ((paced_failed + fast_failed + idle_failed > 0)); then
    problems=$((problems + 1))
  fi

  echo
  printf '%-62s %12s\n' "Load targets: $name" "measured"
  Target "$paced_clients games, a pick every $paced_pace_ms ms, $paced_rounds rounds: 0 failed" \
    "$paced_failed" $((paced_failed == 0))
  Target "  pick to host's pick p99 <= 5 ms" "$(awk "BEGIN {printf \"%.3f ms\", $p99 / 1000}")" \
    $((p99 >= 0 && p99 <= p99_limit_us))
  Target "  host peak RSS <= 150 MiB" "$(awk "BEGIN {printf \"%.1f MiB\", $rss / 1024}")" \
    $((rss >= 0 && rss <= rss_limit_kib))
  Target "$fast_clients games at full speed: >= 100 000 rounds/s ($fast_failed failed)" \
    "$rate" $((fast_failed == 0 && rate >= rate_floor))
  Target "$idle_clients silent clients: 0 host CPU ticks in $idle_seconds s ($idle_failed failed)" \
    "$idle_ticks" $((idle_failed == 0 && idle_ticks == 0))
  echo
}

echo "Load: many games at once over 127.0.0.1, each client its own connection, all of them in"
echo "one process (marrowvex_load); the host's CPU, memory and descriptors come from /proc."
if ((quick)); then
  echo "Quick: small numbers; they only show that the load section works."
fi
echo
if [[ -n $bot_binary ]]; then
  MeasureHost marrowvex-bot "$bot_binary" "$paced_rounds" || problems=$((problems + 1))
else
  echo "load: marrowvex-bot not built yet"
  echo
fi
bot_problems=$problems
# The floor's figures hardly change with the rounds, so a short paced run does.
MeasureHost "load floor" "$load_floor" "$floor_paced_rounds" || problems=$((problems + 1))

if ((bot_problems > 0)); then
  echo "load: marrowvex-bot lost games or could not be measured in full (see above)"
fi
# The floor does nothing that can lose a game: a loss there is a fault of the load tool.
if ((problems > bot_problems)); then
  echo "load: the load floor lost games or could not be measured: the load tool does not work"
fi
# The quick run exists to catch either: a bot that loses a game of many at once, or a broken
# load tool.
if ((quick && problems > 0)); then
  exit 1
fi
