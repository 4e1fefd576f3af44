#!/usr/bin/env bash
# Plays complete scripted games between two real processes of build/marrowvex, back to back on one
# port, to shake out races in connecting, leaving and reusing the port. In every game the host
# plays the given number of rounds and then leaves; the client picks once more and so sees the
# host leave. Logs of failed games are kept and their directory is printed.
# Usage: scripts/soak.sh [games] [rounds-per-game]   (defaults 20 and 5)
set -euo pipefail
cd "$(dirname "$0")/.."

games=${1:-20}
rounds=${2:-5}
if ! [[ $games =~ ^[0-9]+$ && $rounds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/soak.sh [games] [rounds-per-game]" >&2
  exit 2
fi
binary=build/marrowvex
if [[ ! -x $binary ]]; then
  echo "soak: $binary is missing; run scripts/setup.sh first" >&2
  exit 2
fi

processLimit=20 # seconds any one game process may take
listenLimit=10  # seconds the host may take to listen

# One port for all games, so each host must be able to listen again right after the last one
# left (the old connection still lingers in TIME_WAIT on it).
port=$(scripts/free-port.sh)
printf -v portHex ':%04X' "$port"

work=$(mktemp -d "${TMPDIR:-/tmp}/marrowvex-soak.XXXXXX")
keepWork=0 # set once a game failed, so that its logs stay
Cleanup() {
  ((keepWork)) || rm -rf "$work"
}
trap Cleanup EXIT

# Starting a process is what a game mostly costs, so the waiting and the checks below use only
# shell builtins. Reading from this never-written FIFO is a sleep without a process.
mkfifo "$work/idle"
exec {idleFd}<>"$work/idle"
Nap() {
  read -r -t 0.005 -u "$idleFd" _ || true
}

IsListening() {
  local localAddress state
  while read -r _ localAddress _ state _; do
    if [[ $state == 0A && $localAddress == *"$portHex" ]]; then
      return 0
    fi
  done </proc/net/tcp
  return 1
}

# Reads file $2 whole, line ends included, into the variable named $1.
Slurp() {
  IFS= read -r -d '' "$1" <"$2" || true
}

# From a player's output in $1, sets scoredRounds and the last ownPoints and enemyPoints.
ReadScores() {
  local line
  scoredRounds=0
  ownPoints=0
  enemyPoints=0
  while IFS= read -r line; do
    case $line in
      "Your points: "*)
        scoredRounds=$((scoredRounds + 1))
        ownPoints=${line#"Your points: "}
        ;;
      "Enemy's points: "*) enemyPoints=${line#"Enemy's points: "} ;;
    esac
  done <<<"$1"
}

# Plays one game in directory $1; succeeds when it went as expected, otherwise sets `problem` to
# why. Runs in this shell, not a subshell, so that every game draws fresh picks from RANDOM.
PlayGame() {
  local dir=$1 round
  {
    printf '1\n%d\n1\n' "$port"
    for ((round = 0; round < rounds; ++round)); do
      echo $((RANDOM % 3 + 1))
    done
    echo 0
  } >"$dir/host.in"
  {
    printf '2\n127.0.0.1\n%d\n' "$port"
    for ((round = 0; round <= rounds; ++round)); do
      echo $((RANDOM % 3 + 1))
    done
  } >"$dir/client.in"

  timeout "$processLimit" "$binary" <"$dir/host.in" >"$dir/host.out" 2>"$dir/host.err" &
  local hostPid=$! deadline=$((SECONDS + listenLimit))
  until IsListening; do
    if ! kill -0 "$hostPid" 2>/dev/null || ((SECONDS >= deadline)); then
      kill "$hostPid" 2>/dev/null || true
      wait "$hostPid" || true
      problem="host never listened on port $port"
      return 1
    fi
    Nap
  done
  timeout "$processLimit" "$binary" <"$dir/client.in" >"$dir/client.out" 2>"$dir/client.err" &
  local clientPid=$! hostStatus=0 clientStatus=0
  wait "$hostPid" || hostStatus=$?
  wait "$clientPid" || clientStatus=$?

  local problems=() hostOut clientOut hostErr clientErr
  Slurp hostOut "$dir/host.out"
  Slurp clientOut "$dir/client.out"
  Slurp hostErr "$dir/host.err"
  Slurp clientErr "$dir/client.err"
  ((hostStatus == 0)) || problems+=("host exit $hostStatus")
  ((clientStatus == 0)) || problems+=("client exit $clientStatus")
  [[ -z $hostErr ]] || problems+=("host wrote to stderr")
  [[ -z $clientErr ]] || problems+=("client wrote to stderr")
  # The host's last words follow its own exit at the menu, never a message from the client.
  [[ $hostOut == *$'Your choice: Bye!\n' ]] || problems+=("host output does not end in its own exit")
  [[ $clientOut == *$'Your enemy left!\nBye!\n' ]] ||
    problems+=("client output does not end in the host leaving")
  local scoredRounds ownPoints enemyPoints hostScore clientScore
  ReadScores "$hostOut"
  hostScore="$scoredRounds rounds, $ownPoints:$enemyPoints"
  ReadScores "$clientOut"
  clientScore="$scoredRounds rounds, $enemyPoints:$ownPoints" # mirrored to the host's view
  [[ $hostScore == "$rounds rounds, "* ]] ||
    problems+=("host scored $hostScore, expected $rounds rounds")
  [[ $clientScore == "$hostScore" ]] ||
    problems+=("scores not mirrored: host $hostScore, client (host's view) $clientScore")

  if ((${#problems[@]} > 0)); then
    local IFS=';'
    problem="${problems[*]}"
    return 1
  fi
}

passed=0
failed=0
mkdir "$work/game"
for ((game = 1; game <= games; ++game)); do
  if PlayGame "$work/game"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    keepWork=1
    mv "$work/game" "$work/game-$game"
    mkdir "$work/game"
    echo "soak: game $game failed: $problem (logs: $work/game-$game)"
  fi
  if ((game % 1000 == 0 && game < games)); then
    echo "soak: $game of $games games played, $failed failed so far"
  fi
done

echo "soak: $games games, $passed as expected, $failed failed"
((failed == 0))
