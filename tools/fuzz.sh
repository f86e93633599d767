#!/usr/bin/env bash
# Builds the fuzz preset and runs the release manifest parser fuzzer for about a minute on a scratch
# copy of the seed corpus (the repository stays clean), with the manifest dictionary. Prints the
# executions per second; exits non-zero on any finding, whose input is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
fuzzer=build/fuzz/fuzz/kelpa_release_parser_fuzzer
findings=build/fuzz/findings

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target kelpa_release_parser_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/kelpa-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R fuzz/corpus "$work/corpus"
mkdir -p "$findings"

status=0
# libFuzzer stops itself after max_total_time; the outer limit only guards against a hang.
timeout --kill-after=10 $((seconds + 60)) "$fuzzer" "$work/corpus" \
  -dict=fuzz/manifest.dict -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$findings/" >"$work/log" 2>&1 || status=$?

grep -E '^Done [0-9]+ runs' "$work/log" || true
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
peak=$(sed -n "s/^stat::peak_rss_mb: *//p" "$work/log")
echo "fuzz: ${rate:-unknown} executions per second, peak RSS ${peak:-unknown} MB"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "fuzz: finding (exit status $status); inputs in $findings/" >&2
  exit 1
fi
echo "fuzz: no findings"
