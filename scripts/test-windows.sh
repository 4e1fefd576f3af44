#!/usr/bin/env bash
# Builds the Windows exe and zip (scripts/build-windows.sh) and tests them under Wine: the
# cross-built unit tests through ctest, then the Linux test executable's program suites (whole
# games, host and client against scripted peers, entry errors, hostile peers, end of input,
# hosting again, games between the Windows and the Linux build) against marrowvex.exe, and the
# computer player's suite against marrowvex-bot.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build-windows.sh
[[ -x build/marrowvex_tests ]] || scripts/setup.sh

# A Wine prefix of the build's own, so that nothing depends on the state of $HOME.
export WINEPREFIX=$PWD/build-windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "== Wine prefix"
  wineboot --init >/dev/null 2>&1
fi
# One persistent Wine server for every run, ended on the way out. Without it each program would
# start a server, whose background services hold the program's output pipe open until that
# server ends, seconds after the program. A server that is already running (wineboot leaves one)
# cannot be made persistent, so it goes first.
wineserver --kill 2>/dev/null || true
wineserver --wait
wineserver --persistent
trap 'wineserver --kill || true' EXIT
# The first program of a server starts Wine's background services, which inherit its standard
# output and would hold a test's pipe open until the server ends: start them here, on /dev/null.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

echo "== Windows unit tests under Wine"
ctest --test-dir build-windows --output-on-failure --timeout 120 | tee build-windows/ctest.log

echo "== program suites against the Windows build"
MARROWVEX_WINDOWS_EXE=$PWD/build-windows/marrowvex.exe \
  ctest --test-dir build -R '^(ProgramTest|HostileTest|ClientTest|HostTest)\.' \
  --output-on-failure --timeout 180 | tee build-windows/ctest-program.log

echo "== the computer player's suite against the Windows build of marrowvex-bot"
MARROWVEX_WINDOWS_BOT_EXE=$PWD/build-windows/marrowvex-bot.exe \
  ctest --test-dir build -R '^BotProgramTest\.' \
  --output-on-failure --timeout 180 | tee build-windows/ctest-bot.log
