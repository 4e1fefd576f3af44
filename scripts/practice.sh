#!/usr/bin/env bash
# Practise against the computer: builds the two programs alone, starts marrowvex-bot as a host
# on a free local port in the background and marrowvex in this terminal. In marrowvex choose 2
# (Client), then type 127.0.0.1 and the port shown. After the game it shows the bot's line on the
# game and its coach's line on the habit it read in you (--no-coach: not that one). Other
# arguments go to the bot, e.g. scripts/practice.sh --strategy random.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target marrowvex --target marrowvex-bot >&2

scratch=$(mktemp -d)
bot=
cleanup() {
  if [[ -n $bot ]]; then
    kill "$bot" 2>/dev/null || true
    wait "$bot" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

coach=(--coach)
bot_arguments=()
for argument in "$@"; do
  if [[ $argument == --no-coach ]]; then
    coach=()
  else
    bot_arguments+=("$argument")
  fi
done

# Port 0: the bot takes a free port and names it on its first line.
build/marrowvex-bot host 0 --games 1 "${coach[@]}" "${bot_arguments[@]}" >"$scratch/bot.out" 2>&1 &
bot=$!
port=
for ((tries = 0; tries < 100; ++tries)); do
  port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$scratch/bot.out")
  [[ -n $port ]] && break
  kill -0 "$bot" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "The bot did not start:" >&2
  cat "$scratch/bot.out" >&2
  exit 1
fi

echo "The computer waits for you on this machine, port $port."
echo "Choose 2 (Client), then type 127.0.0.1 and $port. Pick 0 to leave the game."
echo
status=0
build/marrowvex || status=$?
# The bot's own line about the game, once it has seen the game end.
for ((tries = 0; tries < 20; ++tries)); do
  grep -q '^game 1: ' "$scratch/bot.out" && break
  sleep 0.1
done
echo
grep '^game 1: ' "$scratch/bot.out" | sed 's/^/The bot saw: /' || true
# Logged with the line above, so it is there once that one is.
grep '^game 1 coach: ' "$scratch/bot.out" | sed 's/^game 1 coach: /The coach says: /' || true
exit "$status"
