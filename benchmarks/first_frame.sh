#!/usr/bin/env bash
# Time from the start of the program to the first frame of its window: the installer (built with
# the stall probe, which writes the wall-clock time of the first paint) against a minimal Qt Widgets
# program showing a 540 x 90 window, alternately, RUNS times each after one warm-up of each, on an
# Xvfb display of its own. Each time is measured from just before the program is started. The
# installer runs in a network namespace with no link and in folders of its own, and is stopped once
# its window is painted; nothing it would write stays.
#
#   benchmarks/first_frame.sh [runs]
# With FIRST_FRAME_DISPLAY set (a display number), that display is used instead of a new one.
# Target: at most 1.7x the minimal program (docs/benchmarks.md says why); the last line says whether it was met. Needs root (the namespace), ip, Xvfb, cmake, the build tools.
set -euo pipefail

runs=${1:-7}
here=$(dirname "$(realpath "$0")")
source_dir=$(dirname "$here")
for tool in ip Xvfb cmake openssl; do
    command -v "$tool" >/dev/null || { echo "first_frame: needs $tool" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "first_frame: needs root (network namespace)" >&2; exit 2; }

source "$here/bench_build.sh" kelpa-minimal-window
source "$here/targets.sh"
minimal=$build/benchmarks/kelpa-minimal-window

work=$(mktemp -d /tmp/kelpa-frame.XXXXXX)
namespace=kelpa-frame-$$
cleanup() {
    [ -n "${display_pid:-}" ] && kill "$display_pid" 2>/dev/null || true
    ip netns delete "$namespace" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$namespace"
ip -n "$namespace" link set lo up

display=${FIRST_FRAME_DISPLAY:-}
if [ -z "$display" ]; then
    exec 9<> <(:)
    Xvfb -displayfd 9 -nolisten tcp -ac >/dev/null 2>&1 &
    display_pid=$!
    read -r -t 20 display <&9 || { echo "first_frame: the display did not start" >&2; exit 1; }
    exec 9<&-
fi

# Starts the program, waits (bounded) for its first-frame line and gives the time to it in ms.
first_frame() {
    local log=$work/run.log pid start at
    rm -rf "$work/home" "$work/tmp"; mkdir -p "$work/home" "$work/tmp"; chmod 700 "$work/tmp"
    : > "$log"
    start=$(date +%s.%N)
    ip netns exec "$namespace" env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" \
        XDG_RUNTIME_DIR="$work/tmp" DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 "$@" 2>"$log" >/dev/null &
    pid=$!
    for _ in $(seq 2000); do
        grep -q '^stall probe: first frame at' "$log" && break
        sleep 0.005
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    at=$(sed -n 's/^stall probe: first frame at //p' "$log" | head -1)
    [ -n "$at" ] || { echo "first_frame: no frame from $1" >&2; cat "$log" >&2; exit 1; }
    awk -v a="$at" -v b="$start" 'BEGIN { printf "%.1f\n", (a - b) * 1000 }'
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

first_frame "$minimal" >/dev/null; first_frame "$installer" >/dev/null
: > "$work/minimal.times"; : > "$work/installer.times"
for i in $(seq 1 "$runs"); do
    m=$(first_frame "$minimal"); k=$(first_frame "$installer")
    echo "run $i: first frame installer ${k} ms, minimal program ${m} ms"
    echo "$m" >> "$work/minimal.times"; echo "$k" >> "$work/installer.times"
done
mm=$(median < "$work/minimal.times"); km=$(median < "$work/installer.times")
echo "first frame (median of $runs): installer ${km} ms, minimal program ${mm} ms"
kelpa_target "first frame installer/minimal program" "$(awk -v a="$km" -v b="$mm" 'BEGIN { printf "%.3f", a / b }')" "<=" 1.7 x
