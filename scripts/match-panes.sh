# shellcheck shell=bash
# Sourced by scripts/local-match.sh and scripts/server-match.sh: a tmux session of panes, each
# running one program under a banner, and the waits and entries that drive them.

# Each pane shows its banner, runs one program and stays until Enter, so that its last lines can
# be read after the game. The banner, the program and its arguments come in through the pane's
# environment; MATCH_ARGUMENTS is split into words.
# shellcheck disable=SC2016  # expanded by the pane's shell, not here
match_pane_command='printf "%s\n\n" "$MATCH_BANNER"; "$MATCH_PROGRAM" $MATCH_ARGUMENTS; status=$?
printf "\n[ended with status %s; press Enter to close]" "$status"; read -r answer'

# Starts tmux session `session` with one pane and prints the pane's id.
# Usage: match_new_session SESSION TITLE BANNER PROGRAM [ARGUMENTS]
match_new_session() {
  local pane
  pane=$(tmux new-session -d -s "$1" -x 200 -y 50 -P -F '#{pane_id}' \
    -e "MATCH_BANNER=$3" -e "MATCH_PROGRAM=$4" -e "MATCH_ARGUMENTS=${5:-}" "$match_pane_command")
  tmux set-option -t "$1" mouse on >/dev/null
  tmux set-option -t "$1" pane-border-status top >/dev/null
  tmux select-pane -t "$pane" -T "$2"
  echo "$pane"
}

# Splits a pane off `target` (tmux split-window options in SPLIT, e.g. "-h") and prints its id.
# Usage: match_split TARGET SPLIT TITLE BANNER PROGRAM [ARGUMENTS]
match_split() {
  local pane split
  read -r -a split <<<"$2"
  pane=$(tmux split-window "${split[@]}" -t "$1" -P -F '#{pane_id}' \
    -e "MATCH_BANNER=$4" -e "MATCH_PROGRAM=$5" -e "MATCH_ARGUMENTS=${6:-}" "$match_pane_command")
  tmux select-pane -t "$pane" -T "$3"
  echo "$pane"
}

# Waits until a line of the pane starts with `text`; false after about twenty seconds.
wait_for() {
  local pane=$1 text=$2 tries
  for ((tries = 0; tries < 200; ++tries)); do
    if tmux capture-pane -p -t "$pane" | grep -q -- "^$text"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Answers the client's questions in `pane` up to its port, which is typed but left for the user to
# confirm. Each entry is typed only once its prompt shows: before every question but the first the
# program drops what was typed ahead.
type_client_entries() {
  local pane=$1 port=$2
  wait_for "$pane" 'Choice:' && tmux send-keys -t "$pane" 2 Enter &&
    wait_for "$pane" 'IP:' && tmux send-keys -t "$pane" -l 127.0.0.1 &&
    tmux send-keys -t "$pane" Enter &&
    wait_for "$pane" 'Port:' && tmux send-keys -t "$pane" -l "$port"
}

# Brings the session to this terminal, or says how to reach it when there is no terminal.
show_session() {
  local session=$1
  if [[ -t 0 && -t 1 ]]; then
    if [[ -n ${TMUX:-} ]]; then
      tmux switch-client -t "$session"
    else
      exec tmux attach-session -t "$session"
    fi
  else
    echo "The match waits in tmux session $session: tmux attach-session -t $session"
  fi
}
