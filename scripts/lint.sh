#!/usr/bin/env bash
# Lints the sources: clang-format on every .h/.cc, clang-tidy (.clang-tidy) and cppcheck
# (.cppcheck-suppressions) on the programs' code, groff on the manual pages. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --no-build clang-format clang-tidy cppcheck groff-base >&2

program_dirs=(app bot console connect game)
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

echo "== groff (manual pages)"
groff_report=$(for page in doc/*.6; do groff -man -ww -z "$page" 2>&1; done)
if [[ -n $groff_report ]]; then
  echo "$groff_report"
  failed+=(groff)
fi

if ((${#failed[@]} > 0)); then
  echo "lint: findings from ${failed[*]}" >&2
  exit 1
fi
echo "lint: clean"
