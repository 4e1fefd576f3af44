#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark: marrowvex matches at full speed set
# against a raw-socket floor, memory, waiting and start-up; the computer player's cost per pick
# and its memory over long games; the arena, its strength against a field of opponents; then the
# load section, many games at once against a marrowvex-bot host (once one is built) and against
# the load floor, a host that does the least; then the pairs section, pairs of clients playing
# each other through marrowvex-server (once it is built) and through the load floor's relay,
# with the system calls each host makes per message, by kind, counted with perf; the server with
# its metrics scraped (once it serves them) and behind HAProxy (once it takes PROXY headers);
# last a flash crowd, thousands connecting and greeting at once, against each server and the
# floor. It reports; it never fails on a figure. --quick runs every part with small numbers, and
# fails only when a part does not work.
# Usage: scripts/bench.sh [--quick] [--rounds N,N,...] [--marrowvex PATH]
# MARROWVEX_BUILD_DIR=DIR builds into DIR with cmake alone instead of build/ through setup.sh.
# MARROWVEX_BOT=PATH measures that marrowvex-bot instead of the one in the build directory, and
# MARROWVEX_SERVER=PATH that marrowvex-server.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${MARROWVEX_BUILD_DIR:-build}
# perf counts the servers' system calls; without it those figures read n/a.
scripts/setup.sh --no-build linux-perf >&2 ||
  echo "bench: linux-perf could not be installed; what it measures reads n/a" >&2
if [[ $build_dir == build ]]; then
  scripts/setup.sh >&2
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$build_dir" --target marrowvex_bench marrowvex_bot_bench marrowvex_arena \
    marrowvex_load marrowvex_load_floor marrowvex_scraper marrowvex-server >&2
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
scraper=$build_dir/bench/marrowvex_scraper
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
  pairs_fast=50 pairs_fast_rounds=100 bot_fast_rounds=200 cpu_runs=1 paced_runs=1
  pairs_idle=50
else
  pairs_paced=9000 pairs_rounds=60 pairs_pace_ms=1000
  pairs_fast=100 pairs_fast_rounds=1000 bot_fast_rounds=2000 cpu_runs=3 paced_runs=3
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
scraper_pid=
balancer_pid=
Cleanup() {
  local pid
  for pid in "$host_pid" "$scraper_pid" "$balancer_pid"; do
    if [[ -n $pid ]]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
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

# Where StartProcess runs the host and RunLoad the load tool: anywhere, unless a caller pins them.
host_cpu=() load_cpu=()
# At full speed a host's CPU per message depends on whether the system runs it on the load tool's
# CPU or on another: the floor host took 5.6 us a message sharing one, 10.6 us on its own, and
# either from run to run when the system placed it. The full-speed runs pin the two to CPUs of
# their own, so that every host is measured in the same placement. Paced runs are not pinned:
# pinned, the rounds' p99 of 9 000 pairs rose to about 4 ms through the floor relay and past 5 ms
# through the server, from about half a millisecond.
pinned_host=() pinned_load=()
if command -v taskset >/dev/null && (($(nproc) >= 2)); then
  pinned_host=(taskset -c 0) pinned_load=(taskset -c 1)
fi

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
  "${host_cpu[@]}" "${command[@]}" >"$work/$name.log" 2>&1 &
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

# The host's system calls by kind, counted by perf on its process over a measured run. Each column
# sums the calls named after it; "all" is every system call. Kinds the kernel has no tracepoint
# for are left out, and without perf or tracepoints every column reads n/a.
syscall_columns=(recvfrom recvmsg read sendto sendmsg write epoll_wait epoll_ctl all)
declare -A syscall_calls=([recvfrom]=recvfrom [recvmsg]=recvmsg [read]="read readv"
  [sendto]=sendto [sendmsg]=sendmsg [write]="write writev"
  [epoll_wait]="epoll_wait epoll_pwait epoll_pwait2" [epoll_ctl]=epoll_ctl)
perf_events=
if command -v perf >/dev/null; then
  for column in "${syscall_columns[@]}"; do
    for call in ${syscall_calls[$column]:-}; do
      if [[ -d /sys/kernel/tracing/events/syscalls/sys_enter_$call ]]; then
        perf_events+=${perf_events:+,}syscalls:sys_enter_$call
      fi
    done
  done
  if [[ -d /sys/kernel/tracing/events/raw_syscalls/sys_enter ]]; then
    perf_events+=${perf_events:+,}raw_syscalls:sys_enter
  fi
fi
counter_pid=

# Starts counting the system calls of process $1; does nothing where they cannot be counted.
StartCounting() {
  counter_pid=
  [[ -n $perf_events ]] || return 0
  rm -f "$work/perf.out"
  perf stat -x, -o "$work/perf.out" -e "$perf_events" -p "$1" 2>"$work/perf.err" &
  counter_pid=$!
  # perf attaches in a moment; a run it missed the start of would read low.
  sleep 0.3
  if ! kill -0 "$counter_pid" 2>/dev/null; then
    wait "$counter_pid" || true
    counter_pid=
  fi
}

# Stops the count and keeps the calls per message, $2 messages, in `calls` ("$1,COLUMN": two
# decimals, or n/a).
declare -A calls
StopCounting() {
  local name=$1 messages=$2 column call value event total
  for column in "${syscall_columns[@]}"; do
    calls[$name,$column]=n/a
  done
  [[ -n $counter_pid ]] || return 0
  kill -INT "$counter_pid" 2>/dev/null || true
  wait "$counter_pid" || true
  counter_pid=
  ((messages > 0)) && [[ -s $work/perf.out ]] || return 0
  declare -A counted=()
  while IFS=, read -r value _ event _; do
    [[ $event == *sys_enter* ]] || continue
    # A process that never ran reads "<not counted>": no calls.
    [[ $value =~ ^[0-9]+$ ]] || value=0
    counted[${event##*sys_enter_}]=$value
    if [[ $event == raw_syscalls:sys_enter ]]; then
      counted[all]=$value
    fi
  done <"$work/perf.out"
  for column in "${syscall_columns[@]}"; do
    total=
    for call in ${syscall_calls[$column]:-all}; do
      if [[ -n ${counted[$call]:-} ]]; then
        total=$((${total:-0} + counted[$call]))
      fi
    done
    if [[ -n $total ]]; then
      calls[$name,$column]=$(awk "BEGIN {printf \"%.2f\", $total / $messages}")
    fi
  done
}

# Prints the header of the system calls table, then PrintCalls a row per program.
PrintCallsHeader() {
  local column
  printf '   %-20s' "per message"
  for column in "${syscall_columns[@]}"; do
    printf ' %10s' "$column"
  done
  echo
}
PrintCalls() {
  local column
  printf '   %-20s' "$1"
  for column in "${syscall_columns[@]}"; do
    printf ' %10s' "${calls[$1,$column]:-n/a}"
  done
  echo
}

# With `scrape_port` set, a scraper fetches http://127.0.0.1:PORT/metrics once a second while a
# load runs, as Prometheus would, a line per scrape in $work/scrapes: the HTTP status and the
# seconds it took, or "failed". It is one process that stays up, as Prometheus is: a program
# started for each scrape would cost the machine more than the scrape.
scrape_port=
# One scrape of port $1: prints the status and the seconds it took.
Scrape() {
  timeout --signal=TERM 6 "$scraper" --port "$1" --count 1
}
StartScraping() {
  [[ -n $scrape_port ]] || return 0
  "$scraper" --port "$scrape_port" >>"$work/scrapes" &
  scraper_pid=$!
}
StopScraping() {
  if [[ -n $scraper_pid ]]; then
    kill "$scraper_pid" 2>/dev/null || true
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=
  fi
}

# Runs the load tool against the running host with arguments "$@" (the deadline first), prints
# its report and keeps its summary in the array `figures`.
declare -A figures
RunLoad() {
  local deadline=$1 line pair
  shift
  figures=()
  "${load_cpu[@]}" "$load_tool" --port "$host_port" --host-pid "$host_pid" \
    --deadline-seconds "$deadline" "$@" >"$work/load.out" || {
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
# A fourth argument "judge" gives a verdict in quick runs too: a count that does not depend on the
# numbers being large; a third argument "n/a" says the figure could not be measured.
Target() {
  local verdict
  if [[ $3 == n/a ]]; then
    verdict=n/a
  elif ((quick)) && [[ ${4:-} != judge ]]; then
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
# in `pair_figures` as "$1,FIELD"; round_ns is the relay's CPU per paced round.
# With `paced_only` set, only the paced pairs.
declare -A pair_figures
paced_only=0
MeasurePairs() {
  local name=$1 rounds=$2 field
  shift 2
  # -1 for whatever a failed start leaves unmeasured
  for field in paced_failed p99 best_p99 rss idle_failed idle_ticks round_ns middle_ns; do
    pair_figures[$name,$field]=-1
  done
  StartProcess "$name" "$@" || return 1
  echo "== pairs: $name, $pairs_paced pairs, one pick a player every $pairs_pace_ms ms," \
    "$rounds rounds"
  StartScraping
  RunLoad 600 --pairs "$pairs_paced" --rounds "$rounds" --pace-ms "$pairs_pace_ms" \
    --source-addresses "$source_addresses" || { StopScraping; StopHost "$name"; return 1; }
  StopScraping
  pair_figures[$name,paced_failed]=${figures[failed]}
  pair_figures[$name,p99]=${figures[p99_us]}
  pair_figures[$name,best_p99]=${figures[p99_us]}
  pair_figures[$name,rss]=${figures[host_peak_rss_kib]}
  if ((figures[host_run_ns] >= 0 && figures[rounds] > 0)); then
    pair_figures[$name,round_ns]=$((figures[host_run_ns] / figures[rounds]))
  fi
  if ((figures[host_middle_ns] >= 0 && figures[middle_rounds] > 0)); then
    pair_figures[$name,middle_ns]=$((figures[host_middle_ns] / figures[middle_rounds]))
  fi
  StopHost "$name"
  ((!paced_only)) || return 0
  StartProcess "$name" "$@" || return 1
  echo "== pairs: $name, $pairs_idle pairs silent for $idle_seconds s after their acceptance"
  RunLoad 300 --pairs "$pairs_idle" --idle-seconds "$idle_seconds" \
    --source-addresses "$source_addresses" || { StopHost "$name"; return 1; }
  pair_figures[$name,idle_failed]=${figures[failed]}
  pair_figures[$name,idle_ticks]=${figures[host_idle_ticks]}
  StopHost "$name"
}

# One full-speed run against "${@:2}" (named $1) with load options $load_options; prints and
# sets `per_message_ns`, the host's CPU (scheduler time) per message, and `fast_failed`. With
# `counting` set, perf counts the host's system calls over the run into `calls`.
counting=0
FullSpeed() {
  local name=$1 note=
  local -a host_cpu=("${pinned_host[@]}") load_cpu=("${pinned_load[@]}")
  shift
  StartProcess "$name" "$@" || return 1
  if ((counting)); then
    StartCounting "$host_pid"
    note="  (system calls counted)"
  fi
  StartScraping
  RunLoad 300 "${load_options[@]}" >"$work/fast.out" || {
    cat "$work/fast.out"
    StopScraping
    ((counting)) && StopCounting "$name" 0
    StopHost "$name"
    return 1
  }
  StopScraping
  if ((counting)); then
    StopCounting "$name" "${figures[messages]}"
  fi
  StopHost "$name" >/dev/null
  fast_failed=${figures[failed]}
  per_message_ns=-1
  if ((figures[host_run_ns] >= 0 && figures[messages] > 0)); then
    per_message_ns=$((figures[host_run_ns] / figures[messages]))
  fi
  printf '   %-20s %8s messages  %8s ns/message  %s failed%s\n' "$name" "${figures[messages]}" \
    "$per_message_ns" "$fast_failed" "$note"
}

# The full-speed comparison: marrowvex-bot and the load floor's host, the server and the floor's
# relay in turn, $cpu_runs times, the least CPU per message of each kept (a shared machine only
# ever adds); then once more with perf counting their system calls, a run whose CPU is not kept,
# as counting adds to it. Sets best_ns[name], fast_failures[name] and calls[name,column].
declare -A best_ns fast_failures
fast_names=()
CompareCpu() {
  local run name
  local -a load_options
  echo "== pairs: at full speed, the host's CPU (scheduler time) per message, best of $cpu_runs."
  echo "   A message is a pick a client sends, which the host reads and answers with one pick:"
  echo "   marrowvex-bot and the floor host with its own ($pairs_fast games x $bot_fast_rounds"
  echo "   rounds, one a round), a relay with the partner's ($pairs_fast pairs x"
  echo "   $pairs_fast_rounds rounds, two a round)."
  for ((run = 1; run <= cpu_runs + 1; run++)); do
    counting=$((run > cpu_runs))
    for name in marrowvex-bot "floor host" marrowvex-server "floor relay"; do
      case $name in
        marrowvex-bot)
          [[ -n $bot_binary ]] || continue
          load_options=(--clients "$pairs_fast" --rounds "$bot_fast_rounds")
          FullSpeed "$name" "$bot_binary" host PORT "${host_limits[@]}" || return 1
          ;;
        "floor host")
          load_options=(--clients "$pairs_fast" --rounds "$bot_fast_rounds")
          FullSpeed "$name" "$load_floor" host PORT || return 1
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
      if ((run == 1)); then
        fast_names+=("$name")
      fi
      if ((!counting && per_message_ns >= 0)) &&
        { [[ -z ${best_ns[$name]:-} ]] || ((per_message_ns < ${best_ns[$name]})); }; then
        best_ns[$name]=$per_message_ns
      fi
    done
  done
  counting=0
  echo "== system calls per message, by kind, at full speed (perf on the host's process; read"
  echo "   counts readv, write writev, epoll_wait epoll_pwait; all is every system call)"
  PrintCallsHeader
  for name in "${fast_names[@]}"; do
    PrintCalls "$name"
  done
}

# $1 / $2 to two decimals, or n/a when either is unmeasured (negative or empty).
Ratio() {
  if [[ -z $1 || -z $2 || $1 == -* || $2 == -* || $2 == 0 ]]; then
    echo n/a
  else
    awk "BEGIN {printf \"%.2f\", $1 / $2}"
  fi
}

# 1 when ratio $1 is at most $2, n/a when it is n/a, else 0: Target's third argument.
Within() {
  if [[ $1 == n/a ]]; then
    echo n/a
  else
    awk "BEGIN {print ($1 <= $2) ? 1 : 0}"
  fi
}

# Receive calls per message of $1 (recvfrom, recvmsg and read), or n/a.
ReceiveCalls() {
  local column total="" value
  for column in recvfrom recvmsg read; do
    value=${calls[$1,$column]:-n/a}
    if [[ $value != n/a ]]; then
      total=$(awk "BEGIN {printf \"%.2f\", ${total:-0} + $value}")
    fi
  done
  echo "${total:-n/a}"
}

# Prints the targets of relay $1 from `pair_figures`, and set against the floor relay's when $1
# is not the floor.
PairTargets() {
  local name=$1 rounds=$2 p99=${pair_figures[$1,p99]} rss=${pair_figures[$1,rss]}
  local ratio fast=${fast_failures[$1]:-0} bot=${best_ns[marrowvex-bot]:-} floor="floor relay"
  ratio=$(Ratio "${best_ns[$name]:-}" "$bot")
  echo
  printf '%-62s %12s\n' "Pair targets: $name" "measured"
  Target "$pairs_paced pairs, a pick every $pairs_pace_ms ms, $rounds rounds: 0 failed" \
    "${pair_figures[$name,paced_failed]}" $((pair_figures[$name,paced_failed] == 0))
  Target "  2nd pick to both answers p99 <= 5 ms" \
    "$(awk "BEGIN {printf \"%.3f ms\", $p99 / 1000}")" $((p99 >= 0 && p99 <= p99_limit_us))
  Target "  relay peak RSS <= 150 MiB" "$(awk "BEGIN {printf \"%.1f MiB\", $rss / 1024}")" \
    $((rss >= 0 && rss <= rss_limit_kib))
  Target "$pairs_fast pairs at full speed: CPU/message <= $cpu_ratio_limit x bot's ($fast failed)" \
    "$ratio" "$(Within "$ratio" "$cpu_ratio_limit")"
  Target "$pairs_idle silent pairs: 0 relay CPU ticks in $idle_seconds s" \
    "${pair_figures[$name,idle_ticks]} (${pair_figures[$name,idle_failed]} failed)" \
    $((pair_figures[$name,idle_failed] == 0 && pair_figures[$name,idle_ticks] == 0))
  if [[ $name != "$floor" ]]; then
    local own floor_calls
    own=$(ReceiveCalls "$name")
    floor_calls=$(ReceiveCalls "$floor")
    echo "Against the floor relay, in the same run:"
    if [[ $own == n/a || $floor_calls == n/a ]]; then
      Target "  receive calls/message <= floor relay's + 0.05" n/a n/a
    else
      Target "  receive calls/message <= floor relay's + 0.05" \
        "$own vs $floor_calls" "$(awk "BEGIN {print ($own <= $floor_calls + 0.05) ? 1 : 0}")"
    fi
    ratio=$(Ratio "${best_ns[$name]:-}" "${best_ns[$floor]:-}")
    Target "  CPU/message at full speed <= $cpu_ratio_limit x floor relay's" "$ratio" \
      "$(Within "$ratio" "$cpu_ratio_limit")"
    ratio=$(Ratio "${pair_figures[$name,round_ns]}" "${pair_figures[$floor,round_ns]}")
    Target "  CPU/round paced, best of $paced_runs, <= $cpu_ratio_limit x floor relay's" "$ratio" \
      "$(Within "$ratio" "$cpu_ratio_limit")"
    # Not a target: the same over the middle half of the rounds, where only play runs, shows how
    # much of the row above the games' ends make (its window opens once all are greeted).
    local own_middle=${pair_figures[$name,middle_ns]} floor_middle=${pair_figures[$floor,middle_ns]}
    ratio=$(Ratio "$own_middle" "$floor_middle")
    printf '%-62s %12s\n' "    the middle half of the rounds alone ($(
      awk "BEGIN {printf \"%.2f vs %.2f us\", $own_middle / 1000, $floor_middle / 1000}"))" \
      "$ratio"
    local own_p99=${pair_figures[$name,best_p99]} floor_p99=${pair_figures[$floor,best_p99]}
    ratio=$(Ratio "$own_p99" "$floor_p99")
    Target "  paced p99, best of $paced_runs, <= 1.5 x floor's ($(
      awk "BEGIN {printf \"%.3f vs %.3f ms\", $own_p99 / 1000, $floor_p99 / 1000}"))" \
      "$ratio" "$(Within "$ratio" 1.5)"
  fi
  echo
}

# Adds to `problems` when relay $1 lost a game.
CountPairProblems() {
  if ((pair_figures[$1,paced_failed] > 0 || pair_figures[$1,idle_failed] > 0 ||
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
ratio=$(Ratio "${best_ns[marrowvex-bot]:-}" "${best_ns[floor host]:-}")
echo
Target "marrowvex-bot host at full speed: CPU/message <= $cpu_ratio_limit x floor host's" \
  "$ratio" "$(Within "$ratio" "$cpu_ratio_limit")"
# MeasurePairs through relay $2 (marrowvex-server or "floor relay"), its figures kept as $1's.
PairsThrough() {
  if [[ $2 == marrowvex-server ]]; then
    MeasurePairs "$1" "$pairs_rounds" "$server_binary" "${server_limits[@]}" PORT
  else
    MeasurePairs "$1" "$pairs_rounds" "$load_floor" relay PORT
  fi
}

# Both relays are measured before either is judged: the server's targets are set against the
# floor relay's figures of the same run.
if ((server_works)); then
  server_problems=$problems
  PairsThrough marrowvex-server marrowvex-server || problems=$((problems + 1))
  CountPairProblems marrowvex-server
fi
floor_problems=$problems
PairsThrough "floor relay" "floor relay" || problems=$((problems + 1))
CountPairProblems "floor relay"
# The CPU per paced round of one program moved by a third between runs here, more than the gap
# measured, and its p99 by several times: for the rows set against each other, each relay keeps
# the least of $paced_runs paced runs, taken in turn (the machine only adds). The rows of each
# relay on its own stay the first run's; a game lost in any run counts.
for ((run = 2; run <= paced_runs; run++)); do
  paced_only=1
  for name in marrowvex-server "floor relay"; do
    [[ $name != marrowvex-server ]] || ((server_works)) || continue
    again="$name, run $run"
    PairsThrough "$again" "$name" || problems=$((problems + 1))
    pair_figures[$name,paced_failed]=$((pair_figures[$name,paced_failed] +
      ${pair_figures[$again,paced_failed]#-}))
    for field in round_ns middle_ns best_p99; do
      if ((pair_figures[$again,$field] >= 0 && (pair_figures[$name,$field] < 0 ||
        pair_figures[$again,$field] < pair_figures[$name,$field]))); then
        pair_figures[$name,$field]=${pair_figures[$again,$field]}
      fi
    done
  done
  paced_only=0
done
if ((server_works)); then
  PairTargets marrowvex-server "$pairs_rounds"
  if ((floor_problems > server_problems)); then
    echo "pairs: marrowvex-server lost games or could not be measured in full (see above)"
  fi
fi
PairTargets "floor relay" "$pairs_rounds"
if ((problems > floor_problems)); then
  echo "pairs: the floor relay lost games or could not be measured: the load tool does not work"
fi

# Metrics: the server with --metrics on and scraped every second, set against itself without. At
# full speed best of $cpu_runs each, taken in turn; paced, with the pairs held, the time each
# scrape took, and the rounds' p99 against the same server with --metrics on but not scraped.
MetricsRows() {
  local with="server + metrics" without="server, no metrics" unscraped="server, metrics unscraped"
  local run ratio failed=0
  local -a load_options=(--pairs "$pairs_fast" --rounds "$pairs_fast_rounds")
  echo "== metrics: marrowvex-server with --metrics scraped once a second, and without"
  for ((run = 1; run <= cpu_runs; run++)); do
    scrape_port=
    FullSpeed "$without" "$server_binary" "${server_limits[@]}" PORT || return 1
    if [[ -z ${best_ns[$without]:-} ]] || ((per_message_ns < ${best_ns[$without]})); then
      best_ns[$without]=$per_message_ns
    fi
    scrape_port=$(scripts/free-port.sh)
    FullSpeed "$with" "$server_binary" "${server_limits[@]}" --metrics "127.0.0.1:$scrape_port" \
      PORT || { scrape_port=; return 1; }
    failed=$((failed + fast_failed))
    if [[ -z ${best_ns[$with]:-} ]] || ((per_message_ns < ${best_ns[$with]})); then
      best_ns[$with]=$per_message_ns
    fi
  done
  # Paced, scraped and not, in turn: the p99 of two runs of 9 000 pairs moves by more than a
  # scrape could move it, so each side keeps the lower of $paced_runs (the machine only adds).
  : >"$work/scrapes"
  local metrics_port best_scraped=-1 best_unscraped=-1 paced_failed=0
  paced_only=1
  for ((run = 1; run <= paced_runs; run++)); do
    metrics_port=$(scripts/free-port.sh)
    scrape_port=
    MeasurePairs "$unscraped" "$pairs_rounds" "$server_binary" "${server_limits[@]}" \
      --metrics "127.0.0.1:$metrics_port" PORT || { paced_only=0; return 1; }
    paced_failed=$((paced_failed + pair_figures[$unscraped,paced_failed]))
    if ((best_unscraped < 0 || pair_figures[$unscraped,p99] < best_unscraped)); then
      best_unscraped=${pair_figures[$unscraped,p99]}
    fi
    scrape_port=$(scripts/free-port.sh)
    MeasurePairs "$with" "$pairs_rounds" "$server_binary" "${server_limits[@]}" \
      --metrics "127.0.0.1:$scrape_port" PORT || { paced_only=0 scrape_port=; return 1; }
    paced_failed=$((paced_failed + pair_figures[$with,paced_failed]))
    if ((best_scraped < 0 || pair_figures[$with,p99] < best_scraped)); then
      best_scraped=${pair_figures[$with,p99]}
    fi
  done
  paced_only=0 scrape_port=
  local scrapes answered slowest median over
  scrapes=$(wc -l <"$work/scrapes")
  answered=$(grep -c '^200 ' "$work/scrapes" || true)
  # The answered scrapes' times in ms, fastest first: the slowest, the median, those over 10 ms.
  read -r slowest median over < <(awk '$1 == 200 {print $2 * 1000}' "$work/scrapes" | sort -n |
    awk '{ms[NR] = $1; over += $1 > 10}
      END {printf "%.2f %.2f %d\n", ms[NR] + 0, ms[int((NR + 1) / 2)] + 0, over}')
  echo
  printf '%-62s %12s\n' "Metrics targets: marrowvex-server" "measured"
  ratio=$(Ratio "${best_ns[$with]:-}" "${best_ns[$without]:-}")
  Target "$pairs_fast pairs at full speed, scraped: CPU/message <= 1.05 x without" "$ratio" \
    "$(Within "$ratio" 1.05)"
  if ((scrapes == 0)); then
    Target "$pairs_paced pairs held: slowest scrape <= 10 ms (no scrape ran)" n/a n/a
  else
    Target "$pairs_paced pairs held: slowest of $scrapes scrapes <= 10 ms ($answered answered)" \
      "$slowest ms" "$(awk "BEGIN {print ($slowest <= 10 && $answered == $scrapes) ? 1 : 0}")"
    printf '%-62s %12s\n' "  median scrape ($over of $answered over 10 ms)" "$median ms"
  fi
  ratio=$(Ratio "$best_scraped" "$best_unscraped")
  Target "  paced p99 while scraped <= 1.1 x not ($(
    awk "BEGIN {printf \"%.3f vs %.3f ms\", $best_scraped / 1000, $best_unscraped / 1000}"))" \
    "$ratio" "$(Within "$ratio" 1.1)"
  echo
  if ((paced_failed != 0 || failed > 0)); then
    return 1
  fi
}

# Whether the server answers a scrape with --metrics on: an engine may take the option before it
# serves anything there.
ServesMetrics() {
  local answer
  ((server_works)) && [[ $("$server_binary" --help 2>&1 || true) == *--metrics* ]] ||
    return 1
  scrape_port=$(scripts/free-port.sh)
  StartProcess "metrics probe" "$server_binary" --metrics "127.0.0.1:$scrape_port" PORT ||
    { scrape_port=; return 1; }
  sleep 0.2
  answer=$(Scrape "$scrape_port" || true)
  StopHost "metrics probe" >/dev/null
  scrape_port=
  [[ $answer == "200 "* ]]
}

if ServesMetrics; then
  MetricsRows || {
    problems=$((problems + 1))
    echo "metrics: marrowvex-server lost games or could not be measured in full (see above)"
  }
else
  echo "metrics: marrowvex-server serves no metrics (--metrics) yet"
  echo
fi

# Through a balancer: HAProxy in front of the server, telling it each player's address in a PROXY
# header (v2), against the server reached directly, the same pairs at the same pace.
if ((quick)); then
  balanced_pairs=50
else
  balanced_pairs=1000
fi

# Whether the server takes a PROXY header from a trusted balancer: one sent by hand, then a
# greeting, must get the server's greeting back.
HonoursProxy() {
  local answer
  ((server_works)) && [[ $("$server_binary" --help 2>&1 || true) == *--proxy-from* ]] ||
    return 1
  StartProcess "proxy probe" "$server_binary" --proxy-from 127.0.0.1 PORT || return 1
  # shellcheck disable=SC2016 # $1 is the inner shell's: the port
  answer=$(timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
    printf "PROXY TCP4 127.0.0.9 127.0.0.1 40000 %s\r\nMVX 0.9" "$1" >&3 && head -c 7 <&3' \
    _ "$host_port" 2>/dev/null || true)
  StopHost "proxy probe" >/dev/null
  [[ $answer == "MVX 0.9" ]]
}

# The paced pairs through HAProxy into a server started with --proxy-from 127.0.0.1; keeps the
# figures as MeasurePairs does, under $1.
MeasureBalanced() {
  local name=$1 server_port front waited=0
  pair_figures[$name,paced_failed]=-1
  pair_figures[$name,p99]=-1
  StartProcess "$name" "$server_binary" "${server_limits[@]}" --proxy-from 127.0.0.1 PORT ||
    return 1
  server_port=$host_port
  front=$(scripts/free-port.sh)
  # Twice the players: room to spare, and still within the open-files limit at two descriptors a
  # connection.
  cat >"$work/haproxy.cfg" <<CONFIG
global
  maxconn $((4 * balanced_pairs + 100))
defaults
  mode tcp
  timeout connect 5s
  timeout client 600s
  timeout server 600s
frontend players
  bind 127.0.0.1:$front
  default_backend marrowvex
backend marrowvex
  server a1 127.0.0.1:$server_port send-proxy-v2
CONFIG
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  balancer_pid=$!
  until IsListening "$front"; do
    if ! kill -0 "$balancer_pid" 2>/dev/null || ((waited >= start_limit * 20)); then
      echo "balancer: HAProxy did not listen on port $front; its output:"
      tail -n 5 "$work/haproxy.log"
      StopBalancer
      StopHost "$name"
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  echo "== balancer: $name, $balanced_pairs pairs through HAProxy, one pick a player every" \
    "$pairs_pace_ms ms, $pairs_rounds rounds"
  host_port=$front
  RunLoad 600 --pairs "$balanced_pairs" --rounds "$pairs_rounds" --pace-ms "$pairs_pace_ms" \
    --source-addresses "$source_addresses" || { StopBalancer; StopHost "$name"; return 1; }
  pair_figures[$name,paced_failed]=${figures[failed]}
  pair_figures[$name,p99]=${figures[p99_us]}
  StopBalancer
  StopHost "$name"
}

StopBalancer() {
  if [[ -n $balancer_pid ]]; then
    kill -TERM "$balancer_pid" 2>/dev/null || true
    wait "$balancer_pid" 2>/dev/null || true
    balancer_pid=
  fi
}

BalancerRows() {
  local direct="server, direct" balanced="server via HAProxy" added
  paced_only=1 pairs_paced=$balanced_pairs MeasurePairs "$direct" "$pairs_rounds" \
    "$server_binary" "${server_limits[@]}" PORT || return 1
  MeasureBalanced "$balanced" || return 1
  echo
  printf '%-62s %12s\n' "Balancer targets: marrowvex-server behind HAProxy" "measured"
  Target "$balanced_pairs pairs, a pick every $pairs_pace_ms ms through HAProxy: 0 failed" \
    "${pair_figures[$balanced,paced_failed]}" $((pair_figures[$balanced,paced_failed] == 0)) judge
  added=$(awk "BEGIN {printf \"%.3f ms\", \
    (${pair_figures[$balanced,p99]} - ${pair_figures[$direct,p99]}) / 1000}")
  printf '%-62s %12s\n' "  p99 added over direct ($(awk "BEGIN {printf \"%.3f vs %.3f ms\", \
    ${pair_figures[$balanced,p99]} / 1000, ${pair_figures[$direct,p99]} / 1000}"))" "$added"
  echo
  ((pair_figures[$balanced,paced_failed] == 0 && pair_figures[$direct,paced_failed] == 0))
}

if ! command -v haproxy >/dev/null; then
  echo "balancer: HAProxy is not installed"
  echo
elif HonoursProxy; then
  BalancerRows || {
    problems=$((problems + 1))
    echo "balancer: marrowvex-server lost games behind HAProxy or could not be measured (above)"
  }
else
  echo "balancer: marrowvex-server takes no PROXY header (--proxy-from) yet"
  echo
fi

# A flash crowd: players come in bursts, so every client connects and greets at once, from many
# addresses, with the limits on games wide and --max-silent at its default, which the servers
# must meet by pacing what they accept, never by dropping a greeting client.
if ((quick)); then
  crowd_clients=300 crowd_addresses=30
else
  crowd_clients=5000 crowd_addresses=500
fi
crowd_limits=(--max-games 20000 --max-per-address 20000)

# Runs the crowd against "${@:2}" (named $1, PORT for its port) and prints its rows; returns 1
# when not every client was served.
FlashCrowd() {
  local name=$1 served dropped
  shift
  StartProcess "$name" "$@" || return 1
  echo "== crowd: $name, $crowd_clients clients from $crowd_addresses addresses at once"
  RunLoad 120 --clients "$crowd_clients" --crowd --source-addresses "$crowd_addresses" ||
    { StopHost "$name"; return 1; }
  StopHost "$name"
  # The servers' own count of connections closed without an answer, from their summary line.
  dropped=$(sed -n 's/^[a-z]* ended: .*, dropped \([0-9]*\).*/\1/p' "$work/$name.log" | tail -n 1)
  served=${figures[completed]}
  echo
  printf '%-62s %12s\n' "Crowd targets: $name" "measured"
  Target "$crowd_clients at once: all served (${figures[failed]} failed)" "$served" \
    $((served == crowd_clients)) judge
  Target "  closed unanswered: 0 (its log: dropped ${dropped:-n/a})" "${figures[unanswered]}" \
    $((figures[unanswered] == 0)) judge
  printf '%-62s %12s\n' "  time to serve them all" \
    "$(awk "BEGIN {printf \"%.3f s\", ${figures[served_ms]} / 1000}")"
  echo
  ((served == crowd_clients))
}

echo "Crowd: $crowd_clients clients from $crowd_addresses addresses of 127.0.0.0/8 connect and greet"
echo "at once; each leaves once all are answered. Served: accepted (a relay pairs them as they come)."
echo
crowd_problems=$problems
if [[ -n $bot_binary ]]; then
  FlashCrowd marrowvex-bot "$bot_binary" host PORT --games 0 "${crowd_limits[@]}" ||
    problems=$((problems + 1))
fi
if ((server_works)); then
  FlashCrowd marrowvex-server "$server_binary" "${crowd_limits[@]}" PORT ||
    problems=$((problems + 1))
fi
if ((problems > crowd_problems)); then
  echo "crowd: a server did not serve the whole crowd (see above)"
fi
crowd_problems=$problems
FlashCrowd "floor host" "$load_floor" host PORT || problems=$((problems + 1))
FlashCrowd "floor relay" "$load_floor" relay PORT || problems=$((problems + 1))
if ((problems > crowd_problems)); then
  echo "crowd: the floor did not serve the whole crowd: the load tool does not work"
fi

# The quick run exists to catch either: a bot or a server that loses a game of many at once, or a
# broken load tool.
if ((quick && problems > 0)); then
  exit 1
fi
