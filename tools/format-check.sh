#!/usr/bin/env bash
# Checks that the C++ sources are laid out as .clang-format says, with Debian's clang-format 14
# (tools/install-deps.sh installs it): lists each file that differs and fails if there is one.
# With --fix, rewrites those files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-14
command -v "$format" >/dev/null || { echo "format-check: $format is missing (tools/install-deps.sh)" >&2; exit 1; }

fix=false
[ "${1:-}" = --fix ] && fix=true

mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
if $fix; then
  "$format" --style=file -i "${files[@]}"
  exit 0
fi
differing=()
for file in "${files[@]}"; do
  "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1 || differing+=("$file")
done
if [ ${#differing[@]} -gt 0 ]; then
  printf 'format-check: not laid out as .clang-format says: %s\n' "${differing[@]}" >&2
  echo "format-check: bash tools/format-check.sh --fix rewrites them" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files laid out as .clang-format says"
