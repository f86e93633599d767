#!/usr/bin/env bash
# The project's test command: installs what it needs, checks the layout of the C++ sources,
# then builds and runs the whole suite twice (an optimised build and one with
# AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors in both), then runs the parser
# fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
jobs=$(nproc)

# The C++ sources are laid out as .clang-format says (bash tools/format-check.sh --fix mends them).
echo "== format"
bash tools/format-check.sh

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
