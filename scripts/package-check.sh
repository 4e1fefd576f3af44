#!/usr/bin/env bash
# Builds the .deb in build-pkg/ (scripts/package.sh), has lintian judge it, unpacks it into a
# scratch root and plays one short game over 127.0.0.1 between the unpacked program as host and a
# second instance of it as client; checks every program's manual page and the systemd units of
# marrowvex-bot and marrowvex-server (systemd-analyze verify, and an exposure of 1.5 or less
# offline). Fails on a lintian error, a missing file, a non-zero exit or an unexpected transcript.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --no-build lintian groff-base man-db systemd >&2
deb=$(scripts/package.sh build-pkg)

echo "== dpkg-deb --info $deb"
dpkg-deb --info "$deb"
version=$(dpkg-deb --field "$deb" Version)
depends=$(dpkg-deb --field "$deb" Depends)
[[ $version == 0.9 ]] || { echo "package version $version, want 0.9" >&2; exit 1; }
# dpkg-shlibdeps fills Depends from the libraries the program was linked against.
[[ $depends == *libsfml-network* ]] || { echo "Depends lacks SFML: $depends" >&2; exit 1; }

echo "== lintian"
# Everything is shown, and any tag fails the check: the package is kept free of them.
lintian --info --display-info --pedantic --fail-on error,warning,info,pedantic "$deb"

pids=()
scratch=$(mktemp -d)
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

root=$scratch/root
dpkg-deb -x "$deb" "$root"
game=$root/usr/games/marrowvex
# Each program, with the words its manual page's NAME line shows.
declare -A page_names=(
  [marrowvex]="marrowvex - Love, Death or Zombies"
  [marrowvex-bot]="marrowvex-bot - computer player for marrowvex"
  [marrowvex-server]="marrowvex-server - pairs marrowvex players and relays their rounds"
)
mkdir -p "$scratch/man/man6"
for program in marrowvex marrowvex-bot marrowvex-server; do
  page=$root/usr/share/man/man6/$program.6.gz
  [[ -x $root/usr/games/$program ]] || { echo "missing: usr/games/$program" >&2; exit 1; }
  [[ -f $page ]] || { echo "missing: usr/share/man/man6/$program.6.gz" >&2; exit 1; }
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1)
  [[ -z $warnings ]] || { echo "groff on $page: $warnings" >&2; exit 1; }
  shown=$(MANWIDTH=80 man -l "$page" 2>&1)
  [[ $shown == *"${page_names[$program]}"* ]] ||
    { echo "man -l does not show the page of $program:" >&2; echo "$shown" >&2; exit 1; }
  # For systemd-analyze verify, which looks for the units' Documentation= pages.
  zcat "$page" >"$scratch/man/man6/$program.6"
done
for program in marrowvex-bot marrowvex-server; do
  [[ $("$root/usr/games/$program" --version) == "$program 0.9" ]] ||
    { echo "the packaged $program does not run" >&2; exit 1; }
done

echo "== the servers' systemd units"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
want_conffiles=$'/etc/default/marrowvex-bot\n/etc/default/marrowvex-server'
[[ $conffiles == "$want_conffiles" ]] ||
  { echo "conffiles: '$conffiles', want '$want_conffiles'" >&2; exit 1; }
# Nothing may enable or start a unit on install: the package has no maintainer scripts.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
if [[ $control == *post* || $control == *pre* ]]; then
  echo "the package has maintainer scripts; the units must stay disabled on install" >&2
  exit 1
fi
# verify needs the targets a unit names and finds the program and the manual page in the root.
unit_root=$scratch/unit-root
cp -r "$root" "$unit_root"
cp -rn /lib/systemd/system/. "$unit_root/lib/systemd/system/"

# The unit of `service` and its settings are there, verify finds nothing, and the exposure that
# security rates it offline is 1.5 or less.
check_unit() {
  local service=$1 unit verified exposure
  unit=$root/lib/systemd/system/$service.service
  [[ -f $unit ]] || { echo "missing: lib/systemd/system/$service.service" >&2; return 1; }
  [[ -f $root/etc/default/$service ]] || { echo "missing: etc/default/$service" >&2; return 1; }
  verified=$(MANPATH=$scratch/man \
    systemd-analyze verify --root="$unit_root" "$service.service" 2>&1) ||
    { echo "systemd-analyze verify $service.service failed:" >&2; echo "$verified" >&2; return 1; }
  [[ -z $verified ]] || { echo "systemd-analyze verify $service.service: $verified" >&2; return 1; }
  exposure=$(systemd-analyze security --offline=yes --root="$unit_root" "$service.service" 2>&1 |
    sed -n "s/.*Overall exposure level for $service.service: \([0-9.]*\).*/\1/p")
  echo "exposure of $service.service: ${exposure:-unknown}"
  awk -v score="${exposure:-99}" 'BEGIN { exit !(score <= 1.5) }' ||
    { echo "exposure of $service.service, ${exposure:-unknown}, is above 1.5" >&2; return 1; }
}
for service in marrowvex-bot marrowvex-server; do
  check_unit "$service" || exit 1
done

port=$(scripts/free-port.sh)

listening() {
  local hex
  printf -v hex ':%04X 00000000:0000 0A' "$port"
  grep -q "$hex" /proc/net/tcp
}

echo "== game on 127.0.0.1:$port"
# Host: accept, pick Death, then leave. All of it can wait in the pipe: the program drops only
# what is left of a line it has read.
printf '1\n%s\n1\n2\n0\n' "$port" >"$scratch/host.in"
timeout 20 "$game" <"$scratch/host.in" >"$scratch/host.out" &
host=$!
pids+=("$host")

# The client's picks are fed one at a time, so that it leaves only once the host has gone: a
# pick sent while the host closes would race with its close.
mkfifo "$scratch/client.in"
timeout 20 "$game" <"$scratch/client.in" >"$scratch/client.out" &
client=$!
pids+=("$client")
exec {feed}>"$scratch/client.in"

for ((tries = 0; tries < 100; ++tries)); do
  listening && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.1
done
listening || { echo "the host never listened on $port" >&2; cat "$scratch/host.out" >&2; exit 1; }

printf '2\n127.0.0.1\n%s\n1\n' "$port" >&"$feed"
host_status=0
wait "$host" || host_status=$?
pids=("$client")
printf '0\n' >&"$feed"
exec {feed}>&-
client_status=0
wait "$client" || client_status=$?
pids=()

menu=$'Choose: \n1 Love (beats Zombies)\n2 Death (beats Love)\n3 Zombies (beat Death)\n0 Exit'
host_want=$'Your choice: You chose DEATH!\nWaiting for enemy to choose...\n'
host_want+=$'Your DEATH makes your enemy\'s LOVE obsolete!\nVictory!\nYour points: 1\n'
host_want+=$'Enemy\'s points: 0\n'"$menu"$'\nYour choice: Bye!'
client_want=$'Your choice: You chose LOVE!\nWaiting for enemy to choose...\n'
client_want+=$'Your enemy overcomes your LOVE with the power of DEATH!\nDefeat!\nYour points: 0\n'
client_want+=$'Enemy\'s points: 1\n'"$menu"$'\nYour choice: Bye!'

# True when the side exited 0 and its transcript ends with the wanted lines; shows it otherwise.
check() {
  local side=$1 status=$2 out=$3 want=$4 good=1
  if [[ $status -ne 0 ]]; then
    echo "$side exited with status $status" >&2
    good=0
  fi
  if [[ $(tail -n "$(wc -l <<<"$want")" "$out") != "$want" ]]; then
    printf '%s transcript should end with:\n%s\n' "$side" "$want" >&2
    good=0
  fi
  if ((!good)); then
    printf -- '--- %s transcript:\n' "$side" >&2
    cat "$out" >&2
  fi
  ((good))
}
failed=0
check host "$host_status" "$scratch/host.out" "$host_want" || failed=1
check client "$client_status" "$scratch/client.out" "$client_want" || failed=1
((failed == 0)) || exit 1
echo "package check: the packaged program installed and played a game"
