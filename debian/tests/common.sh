# Sourced by the tests of the installed package: the installed programs, the console's texts as
# a player sees them (written out here, not taken from the program), children stopped by pid when
# the test ends, and waiting for a line of output with a deadline.
# shellcheck shell=bash

games=/usr/games
work=${AUTOPKGTEST_TMP:-}
own_work=0
if [[ -z $work ]]; then
  work=$(mktemp -d)
  own_work=1
fi
pids=()
end_children() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  ((own_work == 0)) || rm -rf "$work"
}
trap end_children EXIT

menu=$'Choose: \n1 Love (beats Zombies)\n2 Death (beats Love)\n3 Zombies (beat Death)\n0 Exit\n'
menu+='Your choice: '

# What a client of 127.0.0.1:PORT shows up to its first choice menu.
client_start() {
  local text=$'Welcome to Marrowvex 0.9!\nDo you want to be client or server?\n1 Server\n'
  text+=$'2 Client\nChoice: What server would you like to connect to?\nIP: What Port to use?\n'
  text+="Port: Trying to connect to 127.0.0.1:$1..."$'\nsuccess!\n'
  text+="Let's see if the server has the right version. May freeze, ctrl+c = stop program then."
  text+=$'\n'"The server has the right version. Please wait while he chooses whether he'd like"
  text+=$' to play with you.\n'"$menu"
  printf '%s' "$text"
}

# One round as the player sees it, up to the next menu: round PICK CLASH VERDICT OWN ENEMY.
round() {
  printf 'You chose %s!\nWaiting for enemy to choose...\n%s\n%s!\nYour points: %s\n' "$1" "$2" \
    "$3" "$4"
  printf "Enemy's points: %s\n%s" "$5" "$menu"
}

# wait_for_line FILE PATTERN PID: true once a line of FILE matches the extended regular
# expression, within 20 seconds and before PID ends with no such line. FILE may not exist yet:
# the child that writes it opens it itself, and a word on stderr fails the test.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 tries
  for ((tries = 0; tries < 200; ++tries)); do
    grep -Eqs -- "$pattern" "$file" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -Eqs -- "$pattern" "$file"
}

# expect NAME STATUS WANT FILE: true when NAME exited 0 and FILE holds exactly WANT; shows the
# difference otherwise.
expect() {
  local name=$1 status=$2 want=$3 file=$4 good=1
  if [[ $status -ne 0 ]]; then
    echo "$name exited with status $status"
    good=0
  fi
  if ! diff -u --label "$name, wanted" --label "$name, shown" <(printf '%s' "$want") "$file"; then
    good=0
  fi
  ((good))
}
