#!/usr/bin/env bash
# Shows two players meeting through marrowvex-server on one machine: the server on a free port in
# the bottom pane of a tmux session, with its log, and two marrowvex clients above it side by side,
# both joining 127.0.0.1 on that port. The role, the address and the port are typed in for you;
# press Enter in the left pane, then in the right one, and play both panes. Options after the
# script's name go to the server, e.g. scripts/server-match.sh --bot-after 10 --verbose.
#
# --check (first) plays one round and an exit through the panes by itself, checks what both
# players and the server's log show, and closes the session: no terminal needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target marrowvex --target marrowvex-server tmux >&2
source scripts/match-panes.sh

check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi

game=$PWD/build/marrowvex
server_program=$PWD/build/marrowvex-server
port=$(scripts/free-port.sh)
session=marrowvex-server-$port

first_banner="FIRST PLAYER: joins the server, 127.0.0.1 port $port.
  1. Press Enter here: the port is already typed. You wait for a partner.
  2. Press Enter in the right pane: the server pairs the two of you.
  Each round: 1 Love, 2 Death, 3 Zombies, 0 Exit; pick here and on the right.
  Ctrl+b then an arrow key, or a mouse click, moves between the panes."
second_banner="SECOND PLAYER: joins the server, 127.0.0.1 port $port.
  Press Enter here once the left pane waits, then pick here each round.
  Neither side sees the other's pick before picking its own."
server_arguments="$port${*:+ $*}"
server_banner="SERVER: marrowvex-server $server_arguments; its log below. Ctrl+C here stops it."

first=$(match_new_session "$session" "first player" "$first_banner" "$game")
second=$(match_split "$first" -h "second player" "$second_banner" "$game")
server=$(match_split "$first" "-v -f -l 12" "marrowvex-server, room $port" "$server_banner" \
  "$server_program" "$server_arguments")

entered=1
wait_for "$server" "listening on port $port" || entered=0
type_client_entries "$first" "$port" || entered=0
type_client_entries "$second" "$port" || entered=0

if ((!check)); then
  ((entered)) || echo "Could not type the entries in; answer the prompts in each pane yourself." >&2
  tmux select-pane -t "$first"
  show_session "$session"
  exit 0
fi

# The check: the session is this script's own, so it goes when the script ends.
trap 'tmux kill-session -t "$session" 2>/dev/null || true' EXIT
# Shows the three panes and fails with `why`.
fail() {
  local pane
  echo "server-match: $1" >&2
  for pane in "$first" "$second" "$server"; do
    echo "--- pane $pane:" >&2
    tmux capture-pane -p -t "$pane" | sed '/^$/d' >&2
  done
  exit 1
}
# Waits until the pane's last line is the choice menu's prompt: marrowvex drops what was typed
# before it, so a pick goes in only then.
wait_for_menu() {
  local tries
  for ((tries = 0; tries < 200; ++tries)); do
    if tmux capture-pane -p -t "$1" | sed '/^$/d' | tail -n 1 | grep -q '^Your choice: *$'; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
((entered)) || fail "the server did not listen, or a client did not ask for its entries"
# The first greets alone and waits; only then the second comes, so the log's order is known.
tmux send-keys -t "$first" Enter
wait_for "$first" 'The server has the right version' || fail "the first player was not greeted"
tmux send-keys -t "$second" Enter
wait_for_menu "$first" || fail "the first player was not paired"
wait_for_menu "$second" || fail "the second player was not paired"
tmux send-keys -t "$first" 1 Enter
tmux send-keys -t "$second" 2 Enter
wait_for "$first" 'Your enemy overcomes your LOVE with the power of DEATH!' ||
  fail "the first player did not see the round"
wait_for "$second" "Your DEATH makes your enemy's LOVE obsolete!" ||
  fail "the second player did not see the round"
wait_for_menu "$first" || fail "the first player was not asked again"
tmux send-keys -t "$first" 0 Enter
wait_for "$first" '\[ended with status 0;' || fail "the first player did not end with status 0"
# marrowvex reads the server's goodbye once its player has picked, as with a human host.
wait_for_menu "$second" || fail "the second player was not asked again"
tmux send-keys -t "$second" 3 Enter
wait_for "$second" 'Your enemy left!' || fail "the second player was not told the first left"
wait_for "$second" '\[ended with status 0;' || fail "the second player did not end with status 0"
game_line="game 1 room $port: 127.0.0.1 vs 127.0.0.1 rounds 1 score 0:1 ended: first left"
wait_for "$server" "$game_line" ||
  fail "the server's log has no line for the game"
echo "server-match: two players met on port $port, played a round and parted; the server saw:"
tmux capture-pane -p -t "$server" | grep '^game 1 '
