#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once plainly, once with ASan and UBSan,
# and for the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== tests (plain build)"
ctest --test-dir build --output-on-failure --timeout 120 | tee build/ctest.log

echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWVEX_SANITIZE=ON
cmake --build build-asan
# The slow tests wait on the system's own timers and add nothing under the sanitizers: the plain
# run above covers them.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 180 -LE slow | tee build-asan/ctest.log

echo "== fuzzing (libFuzzer, ASan + UBSan)"
bash scripts/fuzz.sh 30

echo "== soak: back-to-back games on one port"
bash scripts/soak.sh 20

echo "== two players meet through marrowvex-server (tmux panes, scripted)"
bash scripts/server-match.sh --check

echo "== two marrowvex-server instances behind HAProxy, scraped by Prometheus"
bash scripts/balancer-check.sh

echo "== benchmark, quick (reports only)"
bash scripts/bench.sh --quick

echo "== lint (clang-format, clang-tidy, cppcheck, manual page)"
bash scripts/lint.sh

echo "== Debian package: source and binary packages, lintian, autopkgtest on the installed package"
bash scripts/package-check.sh

echo "== reproducible build: the package built twice and compared"
bash scripts/repro-check.sh

echo "== Windows: cross build and zip, tests under Wine"
windows_start=$SECONDS
bash scripts/test-windows.sh
echo "Windows part: $((SECONDS - windows_start)) s"

# A failure anywhere above has already stopped this script.
passed=0
for log in build/ctest.log build-asan/ctest.log build-windows/ctest.log build-windows/ctest-program.log \
  build-windows/ctest-bot.log; do
  passed=$((passed + $(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")))
done
echo "== all checks passed"
echo "tests: $passed passed, 0 failed"
