#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one for a while on a scratch copy of its seed
# corpus, so that runs never grow fuzz/corpus/. Fails on any finding; crash inputs and logs are
# kept in fuzz-out/<target>/.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

targets=(check_greeting proxy_header read_host_answer read_round_message split_messages terminal_safe)

scripts/setup.sh --no-build clang libclang-rt-14-dev
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DMARROWVEX_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

summary=()
failed=0
for target in "${targets[@]}"; do
  out=fuzz-out/$target
  rm -rf "$out"
  mkdir -p "$out" "$scratch/$target"
  cp fuzz/corpus/"$target"/* "$scratch/$target"/
  echo "== fuzz_$target for ${seconds}s"
  status=0
  # libFuzzer stops itself after max_total_time; the outer timeout only guards against a hang
  # that its own per-input timeout would miss.
  UBSAN_OPTIONS=print_stacktrace=1 timeout --kill-after=10 $((seconds + 60)) \
    "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$out/" "$scratch/$target" >"$out/log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -n 1)
  if ((status != 0)) || [[ -z $executions ]]; then
    failed=1
    tail -n 40 "$out/log"
    summary+=("$(printf '%-20s FAILED (exit %d, %s executions), see %s/' \
      "$target" "$status" "${executions:-no}" "$out")")
  else
    summary+=("$(printf '%-20s ok, %s executions' "$target" "$executions")")
  fi
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
