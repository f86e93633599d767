#!/usr/bin/env bash
# The whole install, from manifest to launched application: a 512 MiB release of about 10,000 files
# installed by the installer binary and by the shell pipeline a careful person would write (curl,
# openssl dgst -sha512, bsdtar -x, cp -a), alternately, RUNS times each in one run. Both run in a
# network namespace whose release host is nginx in a second namespace, over a veth pair; the
# installer is the one the end-to-end suite builds with the test hosts (build/ci, KELPA_E2E=ON).
# Reports the median wall times and their ratio, the installer's peak resident memory, and the
# longest stall of its main thread's event loop outside hashing and campaign detection (measured by
# the preloaded kelpa-event-loop-probe). Needs root, ip, nginx, curl, openssl, bsdtar, Xvfb, GNU time.
#
#   benchmarks/whole_install.sh [build-dir] [runs] [size-mib] [files]
# Targets: wall at most 1.15x the pipeline's, peak memory at most 64 MiB, no stall over 50 ms.
set -euo pipefail

build=$(realpath "${1:-build/ci}")
runs=${2:-3}
size_mib=${3:-512}
files=${4:-10000}
here=$(dirname "$(realpath "$0")")

installer=${KELPA_BENCH_INSTALLER:-"$build/e2e-installer/Kelpa Installer.app/Contents/MacOS/kelpa-installer"}
publish=$build/tools/publish/kelpa-publish
collector=$build/tools/collector/kelpa-collector
probe=$build/benchmarks/libkelpa-event-loop-probe.so
signing_key=$build/e2e/signing.key
[ -f "$build/e2e/deployment.env" ] || { echo "whole_install: no $build/e2e/deployment.env (configure with the ci preset)" >&2; exit 2; }
. "$build/e2e/deployment.env"  # the applications folder and CA file the installer was built with
ca_file=$KELPA_E2E_CA_FILE
apps=$KELPA_E2E_APPLICATIONS_DIR
for f in "$installer" "$publish" "$collector" "$probe" "$signing_key"; do
    [ -e "$f" ] || { echo "whole_install: missing $f (configure with the ci preset and build)" >&2; exit 2; }
done
for tool in ip nginx curl openssl bsdtar Xvfb /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "whole_install: needs $tool" >&2; exit 2; }
done

client=kelpa-bench-c$$
server=kelpa-bench-s$$
work=$(mktemp -d /tmp/kelpa-whole.XXXXXX)
chmod 755 "$work"
cleanup() {
    [ -s "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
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
ip link add kb-client netns "$client" type veth peer name kb-server netns "$server"
ip -n "$client" addr add 10.251.0.1/30 dev kb-client
ip -n "$server" addr add 10.251.0.2/30 dev kb-server
ip -n "$server" addr add 10.251.1.2/32 dev kb-server
for ns in "$client" "$server"; do ip -n "$ns" link set lo up; done
ip -n "$client" link set kb-client up
ip -n "$server" link set kb-server up
ip -n "$client" route add default via 10.251.0.2
mkdir -p "/etc/netns/$client"
printf '127.0.0.1 localhost\n10.251.0.2 releases.kelpa.test\n10.251.1.2 collect.kelpa.test\n' > "/etc/netns/$client/hosts"
in_client() { ip netns exec "$client" "$@"; }

echo "== certificates"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=kelpa whole-install CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=releases.kelpa.test" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:releases.kelpa.test,DNS:collect.kelpa.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
    -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
mkdir -p "$(dirname "$ca_file")" "$apps"
cp "$work/ca.pem" "$ca_file"  # the installer under test trusts this path

echo "== release: $size_mib MiB in about $files files"
python3 "$here/make_release.py" "$work/source" "$size_mib" "$files"
mkdir -p "$work/www/download"
"$publish" --version 9.0.0 --output "$work/www/download" --app "$work/source/kelpa.app" >/dev/null
archive_bytes=$(stat -c %s "$work/www/download/kelpa-9.0.0-mac.zip")
echo "archive: $archive_bytes bytes, $(find "$work/source/kelpa.app" | wc -l) entries"

echo "== servers"
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  sendfile on;
  server {
    listen 10.251.0.2:443 ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
CONF
ip netns exec "$server" nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
ip netns exec "$server" "$collector" --address 10.251.1.2 --port 443 --certificate "$work/server.pem" \
    --private-key "$work/server.key" --signing-key-file "$signing_key" --events "$work/events.jsonl" >/dev/null &
collector_pid=$!
in_client Xvfb :77 -nolisten tcp -ac >/dev/null 2>&1 &
display_pid=$!
sleep 1  # the servers and the display come up; nothing is measured yet

now() { date +%s.%N; }

pipeline() {
    local dir=$work/pipeline
    rm -rf "$dir" "$apps/kelpa.app"
    mkdir -p "$dir/x"
    : > "$dir/launched"
    local start
    start=$(now)
    in_client env KELPA_SAMPLE_LAUNCH_RECORD="$dir/launched" CA="$work/ca.pem" D="$dir" APPS="$apps" bash -c '
        set -e
        curl -sS --cacert "$CA" -o "$D/latest-mac.yml" https://releases.kelpa.test/download/latest-mac.yml
        path=$(sed -n "s/^path: //p" "$D/latest-mac.yml")
        want=$(sed -n "s/^sha512: //p" "$D/latest-mac.yml")
        curl -sS --cacert "$CA" -o "$D/a.zip" "https://releases.kelpa.test/download/$path"
        [ "$(openssl dgst -sha512 -binary "$D/a.zip" | base64 -w0)" = "$want" ]
        bsdtar -x -f "$D/a.zip" -C "$D/x"
        cp -a "$D/x/kelpa.app" "$APPS/"
        rm -rf "$D/x" "$D/a.zip"
        "$APPS/kelpa.app/Contents/MacOS/kelpa"'
    awk -v a="$(head -1 "$dir/launched")" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }'
}

installer_run() {
    local dir=$work/installer
    rm -rf "$dir" "$apps/kelpa.app"
    mkdir -p "$dir/tmp" "$dir/home/.cache" "$dir/home/.local/share"
    : > "$dir/launched"
    local start
    start=$(now)
    in_client /usr/bin/time -f "%M" -o "$dir/peak_kib" env -i PATH=/usr/bin:/bin HOME="$dir/home" TMPDIR="$dir/tmp" \
        XDG_CACHE_HOME="$dir/home/.cache" XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir/tmp" \
        DISPLAY=:77 QT_QPA_PLATFORM=xcb LANG=C.UTF-8 KELPA_SAMPLE_LAUNCH_RECORD="$dir/launched" \
        LD_PRELOAD="$probe" KELPA_PROBE_REPORT="$dir/probe.txt" "$installer" >"$dir/output.log" 2>&1
    [ -s "$dir/launched" ] || { echo "whole_install: the installer did not launch the application" >&2; cat "$dir/output.log" >&2; exit 1; }
    awk -v a="$(head -1 "$dir/launched")" -v b="$start" 'BEGIN { printf "%.3f\n", a - b }'
    cp "$dir/peak_kib" "$work/peak_kib.$1"
    cp "$dir/probe.txt" "$work/probe.$1" 2>/dev/null || true
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo "== $runs runs each, alternating (warm-up first)"
pipeline >/dev/null
: > "$work/pipeline.times"; : > "$work/installer.times"
for i in $(seq 1 "$runs"); do
    p=$(pipeline); k=$(installer_run "$i")
    echo "run $i: pipeline ${p}s, installer ${k}s, installer peak $(( $(cat "$work/peak_kib.$i") / 1024 )) MiB, longest other stall $(sed -n 's/^longest_other //p' "$work/probe.$i")"
    echo "$p" >> "$work/pipeline.times"; echo "$k" >> "$work/installer.times"
done
pm=$(median < "$work/pipeline.times"); km=$(median < "$work/installer.times")
peak=$(cat "$work"/peak_kib.* | sort -n | tail -1)
echo "== result"
echo "median wall: installer ${km}s, pipeline ${pm}s, ratio $(awk -v a="$km" -v b="$pm" 'BEGIN { printf "%.3f", a / b }')x (target <= 1.15x)"
echo "installer peak resident memory: $(( peak / 1024 )) MiB (target <= 64 MiB)"
echo "main-thread stalls of the last run (20 ms or more; sha512 and campaign marked):"
cat "$work/probe.$runs" 2>/dev/null || echo "(no probe report)"
