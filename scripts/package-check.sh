#!/usr/bin/env bash
# Builds the source and binary packages in build-pkg/ (scripts/package.sh), has lintian --pedantic
# judge them, checks the .deb's manual pages, its settings and the systemd units of marrowvex-bot
# and marrowvex-server (systemd-analyze verify, and an exposure of 1.5 or less offline), then runs
# the package's own tests (debian/tests) with autopkgtest on the package installed on this
# machine. Fails on any lintian tag that no override explains, a missing file, a failed test or
# an unexpected transcript.
#
# autopkgtest runs on this machine (the null virtualisation server): it installs the package and
# whatever it depends on that is missing. Everything it installed is purged afterwards, also when
# a test fails, so the machine holds the same packages as before.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --no-build lintian autopkgtest groff-base man-db systemd >&2
mapfile -t debs < <(scripts/package.sh build-pkg)
deb=${debs[0]}
version=$(dpkg-deb --field "$deb" Version)
changes=build-pkg/marrowvex_${version}_$(dpkg --print-architecture).changes
[[ -f $changes ]] || { echo "missing: $changes" >&2; exit 1; }

echo "== dpkg-deb --info $deb"
dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
[[ $version == "$(dpkg-parsechangelog -S Version)" ]] ||
  { echo "package version $version is not the changelog's" >&2; exit 1; }
# dpkg-shlibdeps fills Depends from the libraries the program was linked against.
[[ $depends == *libsfml-network* ]] || { echo "Depends lacks SFML: $depends" >&2; exit 1; }

echo "== lintian $changes"
# The source package, the .deb and its debugging symbols: everything is shown, and any tag that
# no override explains (debian/source/lintian-overrides, debian/marrowvex.lintian-overrides)
# fails the check. Shown overrides (O:) would count for --fail-on, so the tags are judged here.
lint_log=build-pkg/lintian.log
lintian --info --display-info --pedantic --show-overrides --fail-on none "$changes" \
  >"$lint_log" 2>&1 || { cat "$lint_log" >&2; echo "lintian failed" >&2; exit 1; }
grep -v '^running with root privileges is not recommended!$' "$lint_log" || true
if grep -Eq '^[EWIPX]: ' "$lint_log"; then
  echo "lintian found tags that no override explains" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg-deb -x "$deb" "$root"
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

echo "== the servers' systemd units"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
want_conffiles=$'/etc/default/marrowvex-bot\n/etc/default/marrowvex-server'
[[ $conffiles == "$want_conffiles" ]] ||
  { echo "conffiles: '$conffiles', want '$want_conffiles'" >&2; exit 1; }
# dh_installsystemd's own scripts enable a unit only where the admin had enabled it before, and
# start none; a start or an enable beyond that would be ours. An upgrade neither stops nor
# restarts a running server: the postinst reloads it (a restart in place), and only if it runs.
for script in postinst preinst prerm; do
  text=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" 2>/dev/null || true)
  if grep -E 'deb-systemd-invoke (start|restart|stop)|systemctl (enable|start|restart)' <<<"$text"; then
    echo "$script starts, stops or enables a unit; an install or upgrade must do none" >&2
    exit 1
  fi
  if [[ $script == postinst ]] &&
    ! grep -q 'deb-systemd-invoke try-reload-or-restart marrowvex-bot.service marrowvex-server.service' \
      <<<"$text"; then
    echo "postinst does not reload the running servers on an upgrade" >&2
    exit 1
  fi
done
units=lib/systemd/system
[[ -d $root/$units ]] || units=usr/lib/systemd/system
# verify needs the targets a unit names and finds the program and the manual page in the root.
unit_root=$scratch/unit-root
cp -r "$root" "$unit_root"
mkdir -p "$unit_root/$units"
cp -rn /lib/systemd/system/. "$unit_root/$units/"
# ExecReload's command, from procps rather than the package.
install -D /bin/kill "$unit_root/bin/kill"

# The unit of `service` and its settings are there, verify finds nothing, and the exposure that
# security rates it offline is 1.5 or less.
check_unit() {
  local service=$1 verified exposure
  [[ -f $root/$units/$service.service ]] ||
    { echo "missing: $units/$service.service" >&2; return 1; }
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

echo "== autopkgtest on the installed package"
# The packages on this machine, one `name:arch` a line, sorted; also those removed but not purged.
present_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 != "un" { print $2 }' |
    sort
}
installed=$(dpkg-query -W -f='${db:Status-Abbrev}' marrowvex 2>/dev/null || true)
if [[ -n $installed && $installed != un* ]]; then
  echo "marrowvex is installed here; the check would replace and then purge it." \
    "Remove it first: apt-get purge marrowvex" >&2
  exit 1
fi
before=$(present_packages)
# Purges what the run installed, whatever became of the tests.
restore_machine() {
  local added
  added=$(comm -13 <(printf '%s\n' "$before") <(present_packages))
  if [[ -n $added ]]; then
    echo "== purging what autopkgtest installed: $(tr '\n' ' ' <<<"$added")"
    # shellcheck disable=SC2086  # one package a word
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $added >/dev/null
  fi
  rm -rf "$scratch"
}
trap restore_machine EXIT
results=build-pkg/autopkgtest
autopkgtest --output-dir "$results" "$changes" -- null || status=$?
if [[ ${status:-0} -ne 0 ]]; then
  echo "autopkgtest failed with status $status (log: $results/log)" >&2
  exit 1
fi
echo "== autopkgtest summary"
cat "$results/summary"
echo "package check: source and binary packages built, lintian silent but for explained" \
  "overrides, the installed package passed its tests"
