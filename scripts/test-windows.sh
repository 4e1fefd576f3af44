#!/usr/bin/env bash
# Builds the Windows exe and zip (scripts/build-windows.sh) and tests them under Wine: the
# cross-built unit tests through ctest, then the Linux test executable's program suites (whole
# games, host and client against scripted peers, entry errors, hostile peers, end of input,
# hosting again, games between the Windows and the Linux build, directly and through the Linux
# marrowvex-server) against marrowvex.exe, and the computer player's suite against
# marrowvex-bot.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-windows.sh
[[ -x build/marrowvex_tests ]] || scripts/setup.sh

source scripts/wine-session.sh
# A Wine prefix of the build's own, so that nothing depends on the state of $HOME.
export WINEPREFIX=$PWD/build-windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
start_wine_session
trap stop_wine_session EXIT

echo "== Windows unit tests under Wine"
ctest --test-dir build-windows --output-on-failure --timeout 120 | tee build-windows/ctest.log

run_windows_program_suites build-windows
