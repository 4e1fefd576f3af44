#!/usr/bin/env bash
# Lints the sources: clang-format on every .h/.cc, clang-tidy (.clang-tidy) and cppcheck
# (.cppcheck-suppressions) on the programs' code, pyflakes and pycodestyle on the Python, groff on
# the manual pages, that marrowvex(6) and marrowvex-server(6) state what a user meets, and that
# the documentation shows what its example commands print. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --no-build clang-format clang-tidy cppcheck groff-base python3-pyflakes \
  python3-pycodestyle >&2

program_dirs=(app bot console connect game serve server)
failed=()

echo "== clang-format"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.h' '*.cc')
else
  mapfile -t sources < <(find . -path './build*' -prune -o -type f \( -name '*.h' -o -name '*.cc' \) -print)
fi
clang-format --dry-run -Werror "${sources[@]}" || failed+=(clang-format)

echo "== clang-tidy"
# A build tree of its own for compile_commands.json, so the lint never touches build/.
cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >/dev/null
# The Windows files build only in the cross build, whose headers clang-tidy here does not have.
mapfile -t program_sources < <(find "${program_dirs[@]}" -name '*.cc' ! -name '*_windows.cc' | sort)
# One file per call keeps each report whole; headers come along through HeaderFilterRegex. The
# count of warnings clang found and tidy then dropped (system headers) is only noise.
printf '%s\0' "${program_sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p build-lint --quiet \
    2> >(grep -Ev '^[0-9]+ warnings? generated\.$' >&2) || failed+=(clang-tidy)

echo "== cppcheck"
cppcheck --std=c++17 --language=c++ --library=posix -I . -q \
  --enable=warning,style,performance,portability,information \
  --suppressions-list=.cppcheck-suppressions --inline-suppr --error-exitcode=1 \
  "${program_dirs[@]}" || failed+=(cppcheck)

echo "== Python (pyflakes, pycodestyle)"
mapfile -t python_sources < <(git ls-files --cached --others --exclude-standard -- '*.py')
if ((${#python_sources[@]} > 0)); then
  { /usr/bin/python3 -m pyflakes "${python_sources[@]}" &&
    /usr/bin/python3 -m pycodestyle --max-line-length=100 "${python_sources[@]}"; } ||
    failed+=(python)
fi

echo "== groff (manual pages)"
groff_report=$(for page in doc/*.6; do groff -man -ww -z "$page" 2>&1; done)
if [[ -n $groff_report ]]; then
  echo "$groff_report"
  failed+=(groff)
fi

echo "== the manual pages state what a user meets"
# Each fact is words the rendered page must contain (whitespace squeezed); the numbers come from
# the code, so a changed limit fails here until the page says it too.
# Usage: page_states PAGE FACT...
page_states() {
  local page=$1 fact page_text unstated=0
  shift
  page_text=$(groff -man -Tutf8 -rLL=10000n -P-cbou "$page" | tr -s ' \n' '  ')
  for fact in "$@"; do
    if [[ $page_text != *"$fact"* ]]; then
      echo "$page does not say: $fact"
      unstated=1
    fi
  done
  ((unstated == 0))
}
# The number in `file` that `pattern` (a sed expression with one group) finds.
code_number() { sed -n "s/.*$2.*/\1/p" "$1"; }

linger=$(code_number connect/sockets.h 'LingerLimit{\([0-9]*\)};')
connect_wait=$(code_number connect/sockets.h 'ConnectTimeout = sf::seconds(\([0-9]*\));')
# Every fixed reason the engine logs for a drop is shown in a manual page.
drop_reasons=$(grep -ho 'EndText(GameEnd::[A-Za-z]*)\|Reason = *"[^"]*"\|drop = {DropReason::[A-Za-z]*, "[^"]*"\|DropAllSilent([^;"]*"[^"]*"' serve/*.cc serve/*.h)
[[ -n $drop_reasons ]] || { echo "no drop reasons found in serve/"; failed+=(drop-reasons); }
while IFS= read -r found; do
  reason=$(sed -n 's/.*"\(.*\)".*/\1/p' <<<"$found")
  if [[ $found == *GameEnd::* ]]; then
    # The words game/ending.cc gives that end.
    end=$(sed -n 's/.*GameEnd::\([A-Za-z]*\).*/\1/p' <<<"$found")
    reason=$(grep -A1 "case GameEnd::$end:" game/ending.cc | sed -n 's/.*return "\(.*\)";/\1/p')
  fi
  [[ -n $reason ]] || continue
  if ! grep -qF -- "$reason" doc/marrowvex-bot.6 doc/marrowvex-server.6; then
    echo "no manual page shows the drop reason: $reason"
    failed+=(drop-reasons)
  fi
done <<<"$drop_reasons"

page_states doc/marrowvex.6 \
  "connects, waiting at most ${connect_wait:?ConnectTimeout not found in connect/sockets.h} seconds" \
  "to close the connection too, at most ${linger:?LingerLimit not found in connect/sockets.h} second" \
  'every other byte is shown as \xHH' \
  'arrive together, such as a pick followed at once by the other side' \
  'are taken one by one, in the order they were sent' \
  'Port 0 is passed to the system as it is' || failed+=(manual-page)

server_default() {
  local found
  found=$(code_number server/options.h "$1 = \\([0-9]*\\);")
  echo "${found:?$1 not found in server/options.h}"
}
drain=$(code_number serve/server.h 'DefaultDrainSeconds = \([0-9]*\);')
listen_wait=$(code_number serve/restart.h 'ListenWait{\([0-9]*\)};')
for page in doc/marrowvex-server.6 doc/marrowvex-bot.6; do
  page_states "$page" \
    "goodbye this long after the hand-over (default ${drain:?DefaultDrainSeconds not found in serve/server.h}, ten minutes)" \
    "or ends or stays silent for ${listen_wait:?ListenWait not found in serve/restart.h} seconds before it listens" \
    'On Windows there is no restart in place' || failed+=(manual-page)
done
page_states doc/marrowvex-server.6 \
  "at most $(server_default MaxRooms) rooms in all, each port once" \
  "Refuse a client that has waited this long in its room without a partner (default $(server_default DefaultPartnerWaitSeconds))" \
  "refuse clients beyond them (default $(server_default DefaultServerMaxGames))" \
  "refuse more from it (default $(server_default DefaultServerMaxPerAddress))" \
  "(default $(server_default DefaultServerIdleSeconds), ten minutes)" \
  "clients that have connected and not greeted yet (default: half the open-files" \
  'Clients that greet on the same port are paired in the order they greet' \
  'nothing is sent to a player that has not picked yet' || failed+=(manual-page)

echo "== the documentation shows what its examples print"
# doc/scaling.md shows the configurations as scripts/balancer-config.sh prints them: each block
# whose first line is "$ scripts/balancer-config.sh ..." holds that command's output.
examples_shown() {
  local line command="" text="" words in_block=0 first_line=0 shown=0 wrong=0
  while IFS= read -r line; do
    if ((!in_block)); then
      [[ $line != '```'* ]] || { in_block=1; command=""; text=""; first_line=1; }
      continue
    fi
    if [[ $line == '```' ]]; then
      in_block=0
      if [[ -n $command ]]; then
        read -ra words <<<"$command"
        if [[ $("${words[@]}") != "${text%$'\n'}" ]]; then
          echo "doc/scaling.md does not show what '$command' prints"
          wrong=1
        fi
        shown=$((shown + 1))
      fi
    elif ((first_line)) && [[ $line == '$ scripts/balancer-config.sh '* ]]; then
      command=${line#\$ }
    else
      text+=$line$'\n'
    fi
    first_line=0
  done <doc/scaling.md
  if ((shown != 3)); then
    echo "doc/scaling.md shows $shown configurations of scripts/balancer-config.sh, not 3"
    return 1
  fi
  ((wrong == 0))
}
examples_shown || failed+=(documentation-examples)

if ((${#failed[@]} > 0)); then
  echo "lint: findings from ${failed[*]}" >&2
  exit 1
fi
echo "lint: clean"
