#!/usr/bin/env bash
# The project's test command: installs what it needs, (once enabled) checks the layout of the C++
# sources, then builds and runs the whole suite twice (an optimised build and one with
# AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors in both), then runs the parser
# fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
jobs=$(nproc)

# The layout check (.clang-format) is off until the tree has been laid out once with
# `bash tools/format-check.sh --fix`; then this becomes true.
format_check=false
if $format_check; then
  echo "== format"
  bash tools/format-check.sh
fi

for preset in ci asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done

if [ -x tools/fuzz.sh ]; then
  echo "== fuzz"
  bash tools/fuzz.sh
fi
