#!/usr/bin/env bash
# Opens a host and a client side by side in one terminal (tmux), on a free port, so that one person
# can try both sides of a game. The roles, the address and the port are typed in for you; you press
# Enter to listen, Enter to connect, and then play both panes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target marrowvex tmux >&2
source scripts/match-panes.sh

game=$PWD/build/marrowvex
port=$(scripts/free-port.sh)
session=marrowvex-$port

host_banner="HOST: this side will listen on TCP port $port.
  1. Press Enter here: the port is already typed after 'TCP Port:'.
  2. Press Enter in the right pane to connect the client.
  3. When this side shows the client's address, answer 1 to play (0 refuses).
  Each round: 1 Love, 2 Death, 3 Zombies, 0 Exit; pick here and on the right.
  Ctrl+b then an arrow key, or a mouse click, moves between the panes."
client_banner="CLIENT: this side joins 127.0.0.1 on port $port.
  Once the host listens (its Enter), press Enter here: the port is already typed.
  Then wait for the host to accept, and pick here each round."

host=$(match_new_session "$session" "host, port $port" "$host_banner" "$game")
client=$(match_split "$host" -h "client of 127.0.0.1:$port" "$client_banner" "$game")

# The port is left for the user to confirm.
prefilled=1
{ wait_for "$host" 'Choice:' && tmux send-keys -t "$host" 1 Enter &&
  wait_for "$host" 'TCP Port:' && tmux send-keys -t "$host" -l "$port"; } || prefilled=0
type_client_entries "$client" "$port" || prefilled=0
((prefilled)) || echo "Could not type the entries in; answer the prompts in each pane yourself." >&2
tmux select-pane -t "$host"
show_session "$session"
