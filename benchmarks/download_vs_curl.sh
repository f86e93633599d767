#!/usr/bin/env bash
# Downloads a 1 GiB file over HTTPS on loopback with DownloadManager (kelpa-download-bench), which
# writes the file and takes its SHA-512 as the bytes arrive, and with the shell pipeline that does
# the same work (curl | tee FILE | openssl dgst -sha512), five times each in the same run,
# alternating, and reports for each side the median wall time, the median CPU time (user + system,
# over every process of the pipeline), their ratios and the peak resident memory (of the largest
# process). The file is served by nginx with its own temporary configuration and a certificate made
# for the run; nothing outside a temporary folder is touched. Needs: nginx, curl, openssl,
# /usr/bin/time (GNU time), and a built kelpa-download-bench.
#
#   benchmarks/download_vs_curl.sh [path/to/kelpa-download-bench] [runs]
# Targets: wall time at most 1.0x the pipeline's, CPU time at most 1.1x the pipeline's, peak memory
# at most 20 MiB. The last three lines say for each whether it was met.
set -euo pipefail

bench=${1:-build/ci/benchmarks/kelpa-download-bench}
runs=${2:-5}
size_mib=1024

for tool in nginx curl openssl /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "download_vs_curl: needs $tool" >&2; exit 2; }
done
[ -x "$bench" ] || { echo "download_vs_curl: no benchmark binary at $bench (build kelpa-download-bench)" >&2; exit 2; }
bench=$(realpath "$bench")
source "$(dirname "$(realpath "$0")")/../tools/lib/world.sh"  # the test CA, server certificate and nginx configuration
source "$(dirname "$(realpath "$0")")/targets.sh"

work=$(mktemp -d /tmp/kelpa-bench.XXXXXX)
nginx_pid_file="$work/nginx/nginx.pid"
cleanup() {
    if [ -s "$nginx_pid_file" ]; then kill "$(cat "$nginx_pid_file")" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx's workers may run as another user
mkdir -p "$work/www" "$work/nginx" "$work/dl-temp" "$work/dl-caches"
chmod 700 "$work/dl-temp"  # the download manager works only in a private folder

echo "== certificates"
kelpa_make_ca "$work" "kelpa bench CA" 1
kelpa_make_server_certificate "$work" 1 127.0.0.1 "IP:127.0.0.1,DNS:localhost"

echo "== ${size_mib} MiB test file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/archive.bin"
chmod 644 "$work/www/archive.bin"

# A free port on 127.0.0.1: let the kernel pick one, then hand it to nginx.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo $((20000 + RANDOM % 20000)))

kelpa_write_nginx_conf "$work/nginx/nginx.conf" PREFIX="$work/nginx" ERROR_LOG="$work/nginx/error.log warn" \
    HTTP="sendfile on; tcp_nopush on; types { application/octet-stream bin; }" LISTEN="127.0.0.1:$port" \
    SERVER_NAME=localhost CERTIFICATE="$work/server.pem" KEY="$work/server.key" ROOT="$work/www" \
    SERVER="ssl_protocols TLSv1.2 TLSv1.3;"
echo "== nginx on 127.0.0.1:$port"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log"
for _ in $(seq 50); do
    curl -sf --cacert "$work/ca.pem" -o /dev/null -r 0-0 "https://127.0.0.1:$port/archive.bin" && break
    sleep 0.1
done
url="https://127.0.0.1:$port/archive.bin"

# measure NAME COMMAND...: runs it under GNU time, appends "wall_seconds peak_kib cpu_seconds" to
# $work/NAME.times (CPU time is user plus system).
measure() {
    local name=$1; shift
    /usr/bin/time -f '%e %M %U %S' -o "$work/time.out" "$@" > "$work/cmd.out"
    awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/time.out" >> "$work/$name.times"
}

expected_size=$(stat -c %s "$work/www/archive.bin")
expected_digest=$(openssl dgst -sha512 -r "$work/www/archive.bin" | cut -d' ' -f1)
export url work
for i in $(seq "$runs"); do
    measure kelpa "$bench" "$url" --ca "$work/ca.pem" --temp "$work/dl-temp" --caches "$work/dl-caches"
    read -r path bytes _ < "$work/cmd.out"
    [ "$bytes" = "$expected_size" ] && cmp -s "$path" "$work/www/archive.bin" ||
        { echo "download_vs_curl: DownloadManager's file differs (run $i)" >&2; exit 1; }
    rm -f "$path"

    measure curl bash -c 'set -o pipefail; curl -s --http1.1 --cacert "$work/ca.pem" "$url" | tee "$work/curl.out" | openssl dgst -sha512 -r'
    [ "$(stat -c %s "$work/curl.out")" = "$expected_size" ] || { echo "download_vs_curl: curl's file is short" >&2; exit 1; }
    [ "$(cut -d' ' -f1 "$work/cmd.out")" = "$expected_digest" ] || { echo "download_vs_curl: the pipeline's digest differs" >&2; exit 1; }
    rm -f "$work/curl.out"
    echo "   run $i: DownloadManager wall $(tail -1 "$work/kelpa.times" | cut -d' ' -f1) s cpu $(tail -1 "$work/kelpa.times" | cut -d' ' -f3) s," \
         "pipeline wall $(tail -1 "$work/curl.times" | cut -d' ' -f1) s cpu $(tail -1 "$work/curl.times" | cut -d' ' -f3) s"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak_mib() { awk '{ if ($2 > m) m = $2 } END { printf "%.1f", m / 1024 }'; }

kelpa_wall=$(cut -d' ' -f1 "$work/kelpa.times" | median)
curl_wall=$(cut -d' ' -f1 "$work/curl.times" | median)
kelpa_cpu=$(cut -d' ' -f3 "$work/kelpa.times" | median)
curl_cpu=$(cut -d' ' -f3 "$work/curl.times" | median)
kelpa_peak=$(peak_mib < "$work/kelpa.times")
curl_peak=$(peak_mib < "$work/curl.times")
echo "== results (${size_mib} MiB over HTTPS on loopback, median of $runs)"
echo "DownloadManager: wall ${kelpa_wall} s, cpu ${kelpa_cpu} s, peak RSS ${kelpa_peak} MiB"
echo "curl | tee | openssl dgst: wall ${curl_wall} s, cpu ${curl_cpu} s, peak RSS ${curl_peak} MiB (largest process)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "peak RSS ratio DownloadManager/pipeline: $(ratio "$kelpa_peak" "$curl_peak")"
kelpa_target "wall time DownloadManager/pipeline" "$(ratio "$kelpa_wall" "$curl_wall")" "<=" 1.0 x
kelpa_target "CPU time DownloadManager/pipeline" "$(ratio "$kelpa_cpu" "$curl_cpu")" "<=" 1.1 x
kelpa_target "DownloadManager peak RSS" "$kelpa_peak" "<=" 20 " MiB"
