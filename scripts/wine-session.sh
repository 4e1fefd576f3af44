# Sourced by scripts/test-windows.sh and scripts/wine-loop.sh: the Wine prefix and server that the
# Windows tests run in, and the program suites against the Windows build.

# Makes $WINEPREFIX when it is missing, then starts one persistent Wine server for it. Without it
# each program would start a server, whose background services hold the program's output pipe
# open until that server ends, seconds after the program. A server that is already running
# (wineboot leaves one) cannot be made persistent, so it goes first. Only the server of
# $WINEPREFIX is touched.
start_wine_session() {
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "== Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
  fi
  wineserver --kill 2>/dev/null || true
  wineserver --wait
  wineserver --persistent
  # The first program of a server starts Wine's background services, which inherit its standard
  # output and would hold a test's pipe open until the server ends: start them here, on /dev/null.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1
}

# Ends the server of $WINEPREFIX and every Wine process it still has.
stop_wine_session() {
  wineserver --kill 2>/dev/null || true
  wineserver --wait 2>/dev/null || true
}

# The Linux test executable's program suites against marrowvex.exe (a game through the Linux
# marrowvex-server among them), then the computer player's suite against marrowvex-bot.exe;
# ctest's output also goes to ctest-program.log and ctest-bot.log in the folder $1. $2: the Linux
# build whose tests run (default build). A Windows child that shows no output at all leaves its
# Wine trace in $MARROWVEX_WINE_LOG_DIR (by default build-windows/wine-traces, emptied first), and
# the test's output says so; starts that Wine failed and the test support made again are listed
# at the end.
run_windows_program_suites() {
  local logs=$1 tests=${2:-build} windows=$PWD/build-windows
  if [[ -z ${MARROWVEX_WINE_LOG_DIR:-} ]]; then
    export MARROWVEX_WINE_LOG_DIR=$windows/wine-traces
    rm -rf "$MARROWVEX_WINE_LOG_DIR"
  fi
  mkdir -p "$MARROWVEX_WINE_LOG_DIR"
  echo "== program suites against the Windows build"
  local suites='ProgramTest|HostileTest|ClientTest|HostTest|ServerWindowsTest'
  MARROWVEX_WINDOWS_EXE=$windows/marrowvex.exe \
    ctest --test-dir "$tests" -R "^($suites)\\." \
    --output-on-failure --timeout 180 | tee "$logs/ctest-program.log"
  echo "== the computer player's suite against the Windows build of marrowvex-bot"
  MARROWVEX_WINDOWS_BOT_EXE=$windows/marrowvex-bot.exe \
    ctest --test-dir "$tests" -R '^BotProgramTest\.' \
    --output-on-failure --timeout 180 | tee "$logs/ctest-bot.log"
  local retries=$MARROWVEX_WINE_LOG_DIR/wine-start-retries.log
  if [[ -s $retries ]]; then
    echo "== Wine failed $(wc -l <"$retries") start(s) of a Windows child, each made again:"
    cat "$retries"
  fi
}
