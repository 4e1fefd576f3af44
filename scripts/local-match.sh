#!/usr/bin/env bash
# Opens a host and a client side by side in one terminal (tmux), on a free port, so that one person
# can try both sides of a game. The roles, the address and the port are typed in for you; you press
# Enter to listen, Enter to connect, and then play both panes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target marrowvex tmux >&2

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

# Each pane shows its banner, runs one instance and stays until Enter, so that its last lines can
# be read after the game. The banner and the program come in through the pane's environment.
# shellcheck disable=SC2016  # expanded by the pane's shell, not here
pane_command='printf "%s\n\n" "$MATCH_BANNER"; "$MATCH_GAME"; status=$?
printf "\n[ended with status %s; press Enter to close]" "$status"; read -r answer'

# Waits until a line of the pane starts with `text`; false after about ten seconds.
wait_for() {
  local pane=$1 text=$2 tries
  for ((tries = 0; tries < 100; ++tries)); do
    if tmux capture-pane -p -t "$pane" | grep -q -- "^$text"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

host=$(tmux new-session -d -s "$session" -x 200 -y 50 -P -F '#{pane_id}' \
  -e "MATCH_BANNER=$host_banner" -e "MATCH_GAME=$game" "$pane_command")
client=$(tmux split-window -h -t "$host" -P -F '#{pane_id}' \
  -e "MATCH_BANNER=$client_banner" -e "MATCH_GAME=$game" "$pane_command")
tmux set-option -t "$session" mouse on >/dev/null
tmux set-option -t "$session" pane-border-status top >/dev/null
tmux select-pane -t "$host" -T "host, port $port"
tmux select-pane -t "$client" -T "client of 127.0.0.1:$port"

# Each entry is typed only once its prompt shows: before every question but the first the program
# drops what was typed ahead, and the port is left for the user to confirm.
prefilled=1
{ wait_for "$host" 'Choice:' && tmux send-keys -t "$host" 1 Enter &&
  wait_for "$host" 'TCP Port:' && tmux send-keys -t "$host" -l "$port"; } || prefilled=0
{ wait_for "$client" 'Choice:' && tmux send-keys -t "$client" 2 Enter &&
  wait_for "$client" 'IP:' && tmux send-keys -t "$client" -l 127.0.0.1 &&
  tmux send-keys -t "$client" Enter &&
  wait_for "$client" 'Port:' && tmux send-keys -t "$client" -l "$port"; } || prefilled=0
((prefilled)) || echo "Could not type the entries in; answer the prompts in each pane yourself." >&2
tmux select-pane -t "$host"

if [[ -t 0 && -t 1 ]]; then
  if [[ -n ${TMUX:-} ]]; then
    tmux switch-client -t "$session"
  else
    exec tmux attach-session -t "$session"
  fi
else
  echo "The match waits in tmux session $session: tmux attach-session -t $session"
fi
