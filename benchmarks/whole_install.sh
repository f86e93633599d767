#!/usr/bin/env bash
# The whole install, from manifest to launched application: a 512 MiB release of about 10,000
# files installed by the installer binary and by the shell pipeline a careful person would write
# (curl for the manifest and the archive, openssl dgst -sha512, bsdtar -x, cp -a, launch),
# alternately, RUNS times each in one run, after one warm-up of each. Both run in a network
# namespace whose release host is nginx in a second namespace, over a veth pair; nothing leaves
# the two namespaces the script makes.
#
# The installer is built here, in BUILD_DIR (default build/bench), as the end-to-end suite builds
# it (benchmarks/bench_build.sh), with KELPA_STALL_PROBE=ON, which adds a 10 ms timer on the main
# thread and reports at quit the time spent in each state of the flow and the longest event-loop
# delay in each.
#
# Each time is measured from the start of the first command to the launch of the sample
# application (its executable records the time it starts): the installer's fixed one-second wait
# before it quits is outside the figure. Reports the median wall times and their ratio, the peak
# resident memory (GNU time's maximum over the installer and the children it waited for, and the
# installer's own high-water mark), and the longest main-thread delay of each installer run.
#
#   benchmarks/whole_install.sh [runs] [size-mib] [files]
#   benchmarks/whole_install.sh 3 512 10000     the default release: a large bundle
#   PEER=direct benchmarks/whole_install.sh 3 64 100000
#                                               the many-files release, against the shortest
#                                               pipeline: curl | tee FILE | sha512sum, then bsdtar -x
#                                               straight into the applications folder (no copy)
# With PEER=direct the wall target is at most 1.0x that pipeline's.
# Targets: wall at most 0.65x the pipeline's, peak memory at most 48 MiB, no main-thread delay over
# 16 ms in any state, first frame at most 1.7x a minimal program's (benchmarks/first_frame.sh, run
# at the end of the same run). The last four lines say for each whether it was met.
# KELPA_BENCH_WRAP, for a diagnosis only, is put before the installer's command (e.g. "strace -f -o F").
# Needs root, ip, nginx, curl, openssl, bsdtar, Xvfb, GNU time, python3, cmake and the build tools.
set -euo pipefail

runs=${1:-3}
size_mib=${2:-512}
files=${3:-10000}
peer=${PEER:-copy}
case "$peer" in copy) wall_target=0.65 ;; direct) wall_target=1.0 ;; *) echo "whole_install: PEER is copy or direct" >&2; exit 2 ;; esac
here=$(dirname "$(realpath "$0")")
source_dir=$(dirname "$here")
for tool in ip nginx curl openssl bsdtar Xvfb /usr/bin/time python3 cmake; do
    command -v "$tool" >/dev/null || { echo "whole_install: needs $tool" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "whole_install: needs root (network namespaces)" >&2; exit 2; }

echo "== build (${BUILD_DIR:-$source_dir/build/bench})"
source "$here/bench_build.sh" kelpa-publish kelpa-collector
source "$here/targets.sh"
publish=$build/tools/publish/kelpa-publish
collector=$build/tools/collector/kelpa-collector
for f in "$installer" "$publish" "$collector"; do
    [ -x "$f" ] || { echo "whole_install: missing $f after the build" >&2; exit 2; }
done
apps=$world/Applications

client=kelpa-bench-c$$
server=kelpa-bench-s$$
work=$(mktemp -d /tmp/kelpa-whole.XXXXXX)
chmod 755 "$work"
cleanup() {
    [ -s "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
    [ -n "${collector_pid:-}" ] && kill "$collector_pid" 2>/dev/null || true
    [ -n "${display_pid:-}" ] && kill "$display_pid" 2>/dev/null || true
    ip netns delete "$client" 2>/dev/null || true
    ip netns delete "$server" 2>/dev/null || true
    rm -rf "/etc/netns/$client" "$work" "$apps/kelpa.app"
}
trap cleanup EXIT

echo "== network: $client <-> $server"
ip netns add "$client"
ip netns add "$server"
link=kb$$
ip link add "${link}c" netns "$client" type veth peer name "${link}s" netns "$server"
ip -n "$client" addr add 10.251.0.1/30 dev "${link}c"
ip -n "$server" addr add 10.251.0.2/30 dev "${link}s"
ip -n "$server" addr add 10.251.1.2/32 dev "${link}s"
for ns in "$client" "$server"; do ip -n "$ns" link set lo up; done
ip -n "$client" link set "${link}c" up
ip -n "$server" link set "${link}s" up
ip -n "$client" route add default via 10.251.0.2
mkdir -p "/etc/netns/$client"
printf '127.0.0.1 localhost\n10.251.0.2 releases.kelpa.test\n10.251.1.2 collect.kelpa.test\n' > "/etc/netns/$client/hosts"
in_client() { ip netns exec "$client" "$@"; }

echo "== certificates"
source "$source_dir/tools/lib/world.sh"  # the test CA, server certificate and nginx configuration
cp "$world/ca.pem" "$world/ca.key" "$work/"  # the CA the installer built above has compiled in
kelpa_make_server_certificate "$work" 1 releases.kelpa.test "DNS:releases.kelpa.test,DNS:collect.kelpa.test"
mkdir -p "$apps"

echo "== release: $size_mib MiB in about $files files"
python3 "$here/make_release.py" "$work/source" "$size_mib" "$files"
mkdir -p "$work/www/download"
"$publish" --version 9.0.0 --output "$work/www/download" --app "$work/source/kelpa.app" >/dev/null
archive_bytes=$(stat -c %s "$work/www/download/kelpa-9.0.0-mac.zip")
echo "archive: $archive_bytes bytes ($((archive_bytes / 1048576)) MiB), $(find "$work/source/kelpa.app" -type f | wc -l) files, $(find "$work/source/kelpa.app" -type l | wc -l) links"

echo "== servers"
mkdir -p "$work/nginx"
kelpa_write_nginx_conf "$work/nginx/nginx.conf" PREFIX="$work/nginx" MAIN="daemon on;" HTTP="sendfile on;" \
    LISTEN=10.251.0.2:443 CERTIFICATE="$work/server.pem" KEY="$work/server.key" ROOT="$work/www"
ip netns exec "$server" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
ip netns exec "$server" "$collector" --address 10.251.1.2 --port 443 --certificate "$work/server.pem" \
    --private-key "$work/server.key" --signing-key-file "$world/signing.key" --sqlite "$work/events.sqlite" \
    >"$work/collector.log" 2>&1 &
collector_pid=$!
exec 9<> <(:)
# Started directly, not through in_client: $! must be the server itself for the clean-up to stop it.
ip netns exec "$client" Xvfb -displayfd 9 -nolisten tcp -ac >/dev/null 2>&1 &
display_pid=$!
read -r -t 20 display <&9 || { echo "whole_install: the display did not start" >&2; exit 1; }
exec 9<&-
# Wait until both servers answer (bounded); nothing is measured yet.
for url in https://releases.kelpa.test/download/latest-mac.yml https://collect.kelpa.test/; do
    for n in $(seq 100); do
        in_client curl -s -o /dev/null --cacert "$work/ca.pem" "$url" && break
        [ "$n" = 100 ] && { echo "whole_install: $url does not answer" >&2; exit 1; }
        sleep 0.1
    done
done

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a - b }'; }

pipeline() {
    local dir=$work/pipeline
    rm -rf "$dir" "$apps/kelpa.app"
    mkdir -p "$dir"
    : > "$dir/launched"
    local start
    start=$(now)
    in_client env KELPA_SAMPLE_LAUNCH_RECORD="$dir/launched" CA="$work/ca.pem" D="$dir" APPS="$apps" PEER="$peer" bash -c '
        set -e
        step() { echo "$1 $(date +%s.%N)" >> "$D/steps"; }
        curl -sSf --cacert "$CA" -o "$D/latest-mac.yml" https://releases.kelpa.test/download/latest-mac.yml
        path=$(sed -n "s/^path: //p" "$D/latest-mac.yml")
        want=$(sed -n "s/^sha512: //p" "$D/latest-mac.yml")
        if [ "$PEER" = direct ]; then
            got=$(curl -sSf --cacert "$CA" "https://releases.kelpa.test/download/$path" | tee "$D/archive.zip" \
                | sha512sum | cut -d" " -f1)
            step download+digest
            [ "$got" = "$(echo "$want" | base64 -d | od -An -v -tx1 | tr -d " \n")" ]
            bsdtar -x -f "$D/archive.zip" -C "$APPS"
            step extract
            rm -f "$D/archive.zip"
            step clean-up
        else
            curl -sSf --cacert "$CA" -o "$D/archive.zip" "https://releases.kelpa.test/download/$path"
            step download
            [ "$(openssl dgst -sha512 -binary "$D/archive.zip" | base64 -w0)" = "$want" ]
            step digest
            mkdir "$D/extract"
            bsdtar -x -f "$D/archive.zip" -C "$D/extract"
            step extract
            cp -a "$D/extract/kelpa.app" "$APPS/"
            step copy
            rm -rf "$D/extract" "$D/archive.zip"
            step clean-up
        fi
        "$APPS/kelpa.app/Contents/MacOS/kelpa"'
    [ -s "$dir/launched" ] || { echo "whole_install: the pipeline did not launch the application" >&2; exit 1; }
    awk -v t="$start" '{ printf "%s %.2fs, ", $1, $2 - t; t = $2 }' "$dir/steps" > "$work/pipeline.steps"
    since "$(head -1 "$dir/launched")" "$start"
}

# The installer's own high-water mark of resident memory, read until it ends (VmHWM only grows).
watch_memory() {
    local parent=$1 out=$2 child="" hwm
    while kill -0 "$parent" 2>/dev/null; do
        [ -n "$child" ] || child=$(cat "/proc/$parent/task/$parent/children" 2>/dev/null | awk '{print $1}')
        if [ -n "$child" ]; then
            hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$child/status" 2>/dev/null) && [ -n "$hwm" ] && echo "$hwm" > "$out"
        fi
        sleep 0.05
    done
}

tree_listing() {
    (cd "$1" && find kelpa.app \( -type f -printf '%p f %m %s\n' \) -o \( -type l -printf '%p l %l\n' \) \
        -o -printf '%p %y %m\n' | sort)
}

installer_run() {
    local dir=$work/installer
    rm -rf "$dir" "$apps/kelpa.app"
    mkdir -p "$dir/tmp" "$dir/home/.cache" "$dir/home/.local/share"
    chmod 700 "$dir/tmp"
    : > "$dir/launched"
    echo 0 > "$dir/hwm_kib"
    local start pid
    start=$(now)
    ip netns exec "$client" /usr/bin/time -f "%M %e" -o "$dir/time" env -i PATH=/usr/bin:/bin HOME="$dir/home" TMPDIR="$dir/tmp" \
        XDG_CACHE_HOME="$dir/home/.cache" XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/tmp" \
        DISPLAY=":$display" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 KELPA_SAMPLE_LAUNCH_RECORD="$dir/launched" \
        ${KELPA_BENCH_WRAP:-} "$installer" >"$dir/output.log" 2>&1 &
    pid=$!
    watch_memory "$pid" "$dir/hwm_kib"
    wait "$pid" || { echo "whole_install: the installer failed" >&2; cat "$dir/output.log" >&2; exit 1; }
    [ -s "$dir/launched" ] || { echo "whole_install: the installer did not launch the application" >&2; cat "$dir/output.log" >&2; exit 1; }
    # The bundle arrived whole: the same files, links and modes as the source.
    diff <(tree_listing "$work/source") <(tree_listing "$apps") >/dev/null \
        || { echo "whole_install: the installed bundle differs from the release" >&2; exit 1; }
    local tag=$1
    cp "$dir/time" "$work/time.$tag"; cp "$dir/hwm_kib" "$work/hwm.$tag"
    grep '^stall probe: \(phases\|longest\)' "$dir/output.log" > "$work/probe.$tag" || echo "stall probe: (no report)" > "$work/probe.$tag"
    since "$(head -1 "$dir/launched")" "$start"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "== warm-up: one of each"
pipeline >/dev/null
installer_run warm >/dev/null
echo "== $runs runs each, alternating"
: > "$work/pipeline.times"; : > "$work/installer.times"
for i in $(seq 1 "$runs"); do
    p=$(pipeline); k=$(installer_run "$i")
    read -r maxrss exit_s < "$work/time.$i"
    echo "run $i: pipeline ${p}s, installer ${k}s to launch (${exit_s}s to exit), installer max RSS $(mib "$maxrss") MiB" \
         "(own high-water $(mib "$(cat "$work/hwm.$i")") MiB)"
    echo "  pipeline steps: $(cat "$work/pipeline.steps")launch"
    sed 's/^/  /' "$work/probe.$i"
    echo "$p" >> "$work/pipeline.times"; echo "$k" >> "$work/installer.times"
done
pm=$(median < "$work/pipeline.times"); km=$(median < "$work/installer.times")
peak=$(for i in $(seq 1 "$runs"); do awk '{print $1}' "$work/time.$i"; done | sort -n | tail -1)
own=$(for i in $(seq 1 "$runs"); do cat "$work/hwm.$i"; done | sort -n | tail -1)
longest=$(for i in $(seq 1 "$runs"); do sed -n 's/^stall probe: longest event-loop delay \([0-9]*\) ms.*/\1/p' "$work/probe.$i"; done | sort -n | tail -1)
echo "== result ($runs runs each, medians; $archive_bytes-byte archive)"
echo "median wall to launch: installer ${km}s, pipeline ${pm}s"
echo "installer peak resident memory: $(mib "$peak") MiB max RSS with waited children, $(mib "$own") MiB its own"
echo "longest main-thread event-loop delay: ${longest:-?} ms over all runs and states"
# A start takes a twentieth of a second and varies by a few milliseconds: the median of at least
# fifteen runs, however few installs were asked for.
echo "== first frame"
first_frame=$(bash "$here/first_frame.sh" "$(( runs > 15 ? runs : 15 ))" | tail -2)
echo "$first_frame" | head -1
echo "== targets"
kelpa_target "wall to launch installer/pipeline ($peer)" "$(awk -v a="$km" -v b="$pm" 'BEGIN { printf "%.3f", a / b }')" "<=" "$wall_target" x
kelpa_target "installer peak RSS with waited children" "$(mib "$peak")" "<=" 48 " MiB"
kelpa_target "longest main-thread delay in any state" "${longest:-?}" "<=" 16 " ms"
echo "$first_frame" | tail -1
