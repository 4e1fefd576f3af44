#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark: marrowvex matches at full speed set
# against a raw-socket floor, memory, waiting and start-up; the computer player's cost per pick
# and its memory over long games; the arena, its strength against a field of opponents; then the
# load section, many games at once against a marrowvex-bot host (once one is built) and against
# the load floor, a host that does the least; then the pairs section, pairs of clients playing
# each other through marrowvex-server (once it is built) and through the load floor's relay.
# It reports; it never fails on a figure. --quick runs every part with small numbers, and fails
# only when a part does not work.
# Usage: scripts/bench.sh [--quick] [--rounds N,N,...] [--marrowvex PATH]
# MARROWVEX_BUILD_DIR=DIR builds into DIR with cmake alone instead of build/ through setup.sh.
# MARROWVEX_BOT=PATH measures that marrowvex-bot instead of the one in the build directory, and
# MARROWVEX_SERVER=PATH that marrowvex-server.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${MARROWVEX_BUILD_DIR:-build}
if [[ $build_dir == build ]]; then
  scripts/setup.sh >&2
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build_dir" --target marrowvex_bench marrowvex_bot_bench marrowvex_arena \
    marrowvex_load marrowvex_load_floor marrowvex-server >&2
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
# Program $1 built beside marrowvex, wherever its CMake puts it; $2, when set, instead. Prints
# nothing when there is none.
FindProgram() {
  local candidate
  if [[ -n $2 ]]; then
    echo "$2"
    return
  fi
  for candidate in "$build_dir/$1" "$build_dir/${1#marrowvex-}/$1"; do
    if [[ -x $candidate ]]; then
      echo "$candidate"
      return
    fi
  done
}
bot_binary=$(FindProgram marrowvex-bot "${MARROWVEX_BOT:-}")
server_binary=$(FindProgram marrowvex-server "${MARROWVEX_SERVER:-}")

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
# The pairs' loads: many pairs at a human pace, a few at full speed with the same number of
# messages set against the bot's, many that say nothing. The floor relay plays as many paced
# rounds as the server: the last round, when pairs leave, weighs more in a p99 of fewer.
if ((quick)); then
  pairs_paced=50 pairs_rounds=5 pairs_pace_ms=20
  pairs_fast=50 pairs_fast_rounds=100 bot_fast_rounds=200 cpu_runs=1
  pairs_idle=50
else
  pairs_paced=9000 pairs_rounds=60 pairs_pace_ms=1000
  pairs_fast=100 pairs_fast_rounds=1000 bot_fast_rounds=2000 cpu_runs=3
  pairs_idle=9000
fi
# Thousands of connections to one port from one address make the kernel search long for a
# free port at each connect; from 16 addresses each has a few hundred.
source_addresses=16
# The hosts must not refuse the load itself: every client comes from 127.0.0.1 (the pairs' from
# 127.0.0.1 to 127.0.0.16), and a relay's game is a pair; each load has a relay of its own, so no
# game of an earlier one holds a place.
host_limits=(--games 0 --max-games 20000 --max-per-address 20000)
server_limits=(--max-games 9000 --max-per-address 18000)
cpu_ratio_limit=1.1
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

# Starts "${@:2}", named $1 in messages, the word PORT in its arguments standing for a free port;
# sets host_pid and host_port.
StartProcess() {
  local name=$1 command=() argument
  host_port=$(scripts/free-port.sh)
  for argument in "${@:2}"; do
    if [[ $argument == PORT ]]; then
      argument=$host_port
    fi
    command+=("$argument")
  done
  "${command[@]}" >"$work/$name.log" 2>&1 &
  host_pid=$!
  local waited=0
  until IsListening "$host_port"; do
    if ! kill -0 "$host_pid" 2>/dev/null || ((waited >= start_limit * 20)); then
      echo "load: $name did not listen on port $host_port; its output:"
      tail -n 5 "$work/$name.log"
      StopHost "$name"
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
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
  StartProcess "$1" "$2" host PORT "${options[@]}"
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

# Runs the paced and the idle pairs against relay "${@:2}" (named $1, PORT for its port),
# restarted for each so that the second meets no connection of the first, and keeps the figures
# in `pair_figures`.
declare -A pair_figures
MeasurePairs() {
  local name=$1 rounds=$2
  shift 2
  # -1 for whatever a failed start leaves unmeasured
  pair_figures=([paced_failed]=-1 [p99]=-1 [rss]=-1 [idle_failed]=-1 [idle_ticks]=-1)
  StartProcess "$name" "$@" || return 1
  echo "== pairs: $name, $pairs_paced pairs, one pick a player every $pairs_pace_ms ms," \
    "$rounds rounds"
  RunLoad 600 --pairs "$pairs_paced" --rounds "$rounds" --pace-ms "$pairs_pace_ms" \
    --source-addresses "$source_addresses" || { StopHost "$name"; return 1; }
  pair_figures[paced_failed]=${figures[failed]}
  pair_figures[p99]=${figures[p99_us]}
  pair_figures[rss]=${figures[host_peak_rss_kib]}
  StopHost "$name"
  StartProcess "$name" "$@" || return 1
  echo "== pairs: $name, $pairs_idle pairs silent for $idle_seconds s after their acceptance"
  RunLoad 300 --pairs "$pairs_idle" --idle-seconds "$idle_seconds" \
    --source-addresses "$source_addresses" || { StopHost "$name"; return 1; }
  pair_figures[idle_failed]=${figures[failed]}
  pair_figures[idle_ticks]=${figures[host_idle_ticks]}
  StopHost "$name"
}

# One full-speed run against "${@:2}" (named $1) with load options $load_options; prints and
# sets `per_message_ns`, the host's CPU (scheduler time) per message, and `fast_failed`.
FullSpeed() {
  local name=$1
  shift
  StartProcess "$name" "$@" || return 1
  RunLoad 300 "${load_options[@]}" >"$work/fast.out" || {
    cat "$work/fast.out"
    StopHost "$name"
    return 1
  }
  StopHost "$name" >/dev/null
  fast_failed=${figures[failed]}
  per_message_ns=-1
  if ((figures[host_run_ns] >= 0 && figures[messages] > 0)); then
    per_message_ns=$((figures[host_run_ns] / figures[messages]))
  fi
  printf '   %-20s %8s messages  %8s ns/message  %s failed\n' "$name" "${figures[messages]}" \
    "$per_message_ns" "$fast_failed"
}

# The full-speed comparison: marrowvex-bot, the server and the load floor's relay in turn,
# $cpu_runs times, the least CPU per message of each kept (a shared machine only ever adds).
# Sets best_ns[name] and fast_failures[name].
declare -A best_ns fast_failures
CompareCpu() {
  local run name
  local -a load_options
  echo "== pairs: at full speed, the host's CPU (scheduler time) per message, best of $cpu_runs."
  echo "   A message is a pick a client sends, which the host reads and answers with one pick:"
  echo "   marrowvex-bot with its own ($pairs_fast games x $bot_fast_rounds rounds, one a round),"
  echo "   a relay with the partner's ($pairs_fast pairs x $pairs_fast_rounds rounds, two a round)."
  for ((run = 1; run <= cpu_runs; run++)); do
    for name in marrowvex-bot marrowvex-server "floor relay"; do
      case $name in
        marrowvex-bot)
          [[ -n $bot_binary ]] || continue
          load_options=(--clients "$pairs_fast" --rounds "$bot_fast_rounds")
          FullSpeed "$name" "$bot_binary" host PORT "${host_limits[@]}" || return 1
          ;;
        marrowvex-server)
          ((server_works)) || continue
          load_options=(--pairs "$pairs_fast" --rounds "$pairs_fast_rounds")
          FullSpeed "$name" "$server_binary" "${server_limits[@]}" PORT || return 1
          ;;
        *)
          load_options=(--pairs "$pairs_fast" --rounds "$pairs_fast_rounds")
          FullSpeed "$name" "$load_floor" relay PORT || return 1
          ;;
      esac
      fast_failures[$name]=$((${fast_failures[$name]:-0} + fast_failed))
      if ((per_message_ns >= 0)) &&
        { [[ -z ${best_ns[$name]:-} ]] || ((per_message_ns < ${best_ns[$name]})); }; then
        best_ns[$name]=$per_message_ns
      fi
    done
  done
}

# Prints the targets of relay $1 from `pair_figures` and the comparison.
PairTargets() {
  local name=$1 rounds=$2 p99=${pair_figures[p99]} rss=${pair_figures[rss]}
  local ratio=-1 ratio_met=0 fast=${fast_failures[$1]:-0} bot=${best_ns[marrowvex-bot]:-}
  if [[ -n $bot && -n ${best_ns[$name]:-} ]] && ((bot > 0)); then
    ratio=$(awk "BEGIN {printf \"%.2f\", ${best_ns[$name]} / $bot}")
    ratio_met=$(awk "BEGIN {print ($ratio <= $cpu_ratio_limit && $fast == 0) ? 1 : 0}")
  fi
  echo
  printf '%-62s %12s\n' "Pair targets: $name" "measured"
  Target "$pairs_paced pairs, a pick every $pairs_pace_ms ms, $rounds rounds: 0 failed" \
    "${pair_figures[paced_failed]}" $((pair_figures[paced_failed] == 0))
  Target "  2nd pick to both answers p99 <= 5 ms" \
    "$(awk "BEGIN {printf \"%.3f ms\", $p99 / 1000}")" $((p99 >= 0 && p99 <= p99_limit_us))
  Target "  relay peak RSS <= 150 MiB" "$(awk "BEGIN {printf \"%.1f MiB\", $rss / 1024}")" \
    $((rss >= 0 && rss <= rss_limit_kib))
  Target "$pairs_fast pairs at full speed: CPU/message <= $cpu_ratio_limit x bot's ($fast failed)" \
    "$ratio" "$ratio_met"
  Target "$pairs_idle silent pairs: 0 relay CPU ticks in $idle_seconds s" \
    "${pair_figures[idle_ticks]} (${pair_figures[idle_failed]} failed)" \
    $((pair_figures[idle_failed] == 0 && pair_figures[idle_ticks] == 0))
  echo
}

# Adds to `problems` when relay $1 lost a game.
CountPairProblems() {
  if ((pair_figures[paced_failed] > 0 || pair_figures[idle_failed] > 0 ||
    ${fast_failures[$1]:-0} > 0)); then
    problems=$((problems + 1))
  fi
}

echo "Pairs: two clients a game playing each other through a relay that pairs them in the order"
echo "they greet; each checks every pick passed on against its partner's, and the end: one says"
echo "\"Bye!\", the other must receive it. The time runs from a round's second pick leaving to the"
echo "second of its two answers arriving, as the clients see it."
echo
server_works=0
if [[ -z $server_binary ]]; then
  echo "pairs: marrowvex-server not built yet"
elif [[ $("$server_binary" --version 2>/dev/null || true) != marrowvex-server* ]]; then
  echo "pairs: $server_binary is a stand-in that does not serve yet"
else
  server_works=1
fi
CompareCpu || problems=$((problems + 1))
if ((server_works)); then
  server_problems=$problems
  MeasurePairs marrowvex-server "$pairs_rounds" "$server_binary" "${server_limits[@]}" PORT ||
    problems=$((problems + 1))
  CountPairProblems marrowvex-server
  PairTargets marrowvex-server "$pairs_rounds"
  if ((problems > server_problems)); then
    echo "pairs: marrowvex-server lost games or could not be measured in full (see above)"
  fi
fi
floor_problems=$problems
MeasurePairs "floor relay" "$pairs_rounds" "$load_floor" relay PORT ||
  problems=$((problems + 1))
CountPairProblems "floor relay"
PairTargets "floor relay" "$pairs_rounds"
if ((problems > floor_problems)); then
  echo "pairs: the floor relay lost games or could not be measured: the load tool does not work"
fi
# The quick run exists to catch either: a bot or a server that loses a game of many at once, or a
# broken load tool.
if ((quick && problems > 0)); then
  exit 1
fi
