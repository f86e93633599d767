#!/usr/bin/env bash
# Downloads over emulated internet links: the download manager (kelpa-download-bench) against curl and
# against 4 and 8 ranges of a segmented downloader (aria2c), alternating, in one run, and reports
# medians and ratios against curl's time. Then, on every link, every packet is dropped for 5 s with
# the interface up, and the time from the path's return to the first new byte on disk is measured.
#
# The link runs between three network namespaces made for the run: the client, a middle one that
# carries the delay (vde_switch + wirefilter between two tap devices, both directions), and the
# server, nginx over TLS, whose sending rate a token bucket (tbf) limits. Loss is an nftables rule on
# the client's ingress; the congestion control of the server's route is set per link. Traffic goes
# only to those namespaces. Nothing outside a temporary folder and the namespaces is touched.
#
#   benchmarks/real_links.sh [path/to/kelpa-download-bench] [runs]
#
# Sizes (MiB) can be changed through SIZE_A, SIZE_B_BBR, SIZE_B_CUBIC, SIZE_C, SIZE_D; LINKS picks
# links ("A B-bbr B-cubic C D"). The defaults are a release's size (256 MiB) where one connection is
# quick, and on the lossy cubic links, where one connection moves only some hundred KiB/s, the
# smallest files on which the download manager's rules for ranges (at least 4 MiB for each new range)
# let it reach eight connections: 64 and 48 MiB. A run of three takes about 70 minutes, most of it
# curl's on the cubic links. Smaller files there show where those rules stop: 16 MiB allows two
# connections, 8 MiB one. Needs root, nginx, curl, aria2c, openssl, vde_switch, wirefilter, nft, tc,
# python3, GNU time (tools/install-deps.sh installs them).
# Targets (ratios against curl in the same run): D <= 0.30x; B-cubic and C <= 0.25x; A and B-bbr
# <= 1.03x; first new byte after a 5 s drop within 1.5 s of the path's return on every link; CPU
# <= 1.2x curl | tee | openssl dgst (link A); peak memory <= 24 MiB; under a second of the digest left
# to take after the last byte (the ranges fill from the start, so it follows them).
set -euo pipefail

bench=${1:-build/ci/benchmarks/kelpa-download-bench}
runs=${2:-3}
links=${LINKS:-A B-bbr B-cubic C D}

for tool in nginx curl aria2c openssl vde_switch wirefilter nft tc ip python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "real_links: needs $tool (tools/install-deps.sh)" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "real_links: needs root (network namespaces)" >&2; exit 2; }
[ -x "$bench" ] || { echo "real_links: no benchmark binary at $bench (build kelpa-download-bench)" >&2; exit 2; }
bench=$(realpath "$bench")
here=$(dirname "$(realpath "$0")")
source "$here/../tools/lib/world.sh"  # the test CA, server certificate and nginx configuration

# name rate(mbit) one-way-delay(ms) loss(per mille) congestion-control size(MiB) per-connection-cap
declare -A link_spec=(
    [A]="100 10 0 bbr ${SIZE_A:-256} -"
    [B-bbr]="100 50 5 bbr ${SIZE_B_BBR:-256} -"
    [B-cubic]="100 50 5 cubic ${SIZE_B_CUBIC:-64} -"
    [C]="50 100 10 cubic ${SIZE_C:-48} -"
    [D]="200 20 0 bbr ${SIZE_D:-256} 5m"
)

tag=$$
ns_client=kl-c$tag ns_middle=kl-m$tag ns_server=kl-s$tag
client_ip=10.78.0.1 server_ip=10.78.0.2
work=$(mktemp -d /tmp/kelpa-links.XXXXXX)
cleanup() {
    for ns in "$ns_server" "$ns_middle" "$ns_client"; do
        if ip netns list | grep -qw "$ns"; then
            ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
    umount "$work/dl" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"  # nginx's workers may run as another user
mkdir -p "$work/www" "$work/nginx" "$work/vde" "$work/dl"
# Downloads land on a memory file system: the disk of a shared machine takes no part, and the bytes
# a tool has written can be counted at any moment (st_blocks) whatever order it writes them in.
mount -t tmpfs -o size=1200m,mode=755 kelpa-links "$work/dl"

in_client() { ip netns exec "$ns_client" env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy "$@"; }

echo "== namespaces and link"
for ns in "$ns_client" "$ns_middle" "$ns_server"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add kc0 netns "$ns_client" type veth peer name kc1 netns "$ns_middle"
ip link add ks0 netns "$ns_server" type veth peer name ks1 netns "$ns_middle"
ip -n "$ns_middle" tuntap add kta mode tap
ip -n "$ns_middle" tuntap add ktb mode tap
ip -n "$ns_middle" link add kbc type bridge
ip -n "$ns_middle" link add kbs type bridge
ip -n "$ns_middle" link set kc1 master kbc
ip -n "$ns_middle" link set kta master kbc
ip -n "$ns_middle" link set ks1 master kbs
ip -n "$ns_middle" link set ktb master kbs
for l in kc1 ks1 kta ktb kbc kbs; do ip -n "$ns_middle" link set "$l" up; done
ip -n "$ns_client" addr add "$client_ip/24" dev kc0
ip -n "$ns_client" link set kc0 up
ip -n "$ns_server" addr add "$server_ip/24" dev ks0
ip -n "$ns_server" link set ks0 up

# set_delay MS: restarts the wire with MS of delay in each direction.
wire_pid=""
set_delay() {
    ip netns pids "$ns_middle" | xargs -r kill 2>/dev/null || true
    for _ in $(seq 50); do [ -z "$(ip netns pids "$ns_middle")" ] && break; sleep 0.1; done
    rm -rf "$work/vde/sw"
    ip netns exec "$ns_middle" vde_switch --daemon --hub --tap kta --sock "$work/vde/sw" </dev/null >"$work/vde/switch.log" 2>&1
    for _ in $(seq 50); do [ -S "$work/vde/sw/ctl" ] && break; sleep 0.1; done
    ip netns exec "$ns_middle" setsid -f sh -c "sleep infinity | wirefilter -v $work/vde/sw:tap://ktb -d $1" \
        </dev/null >"$work/vde/wire.log" 2>&1
    for _ in $(seq 100); do
        # Refused (not timed out) once packets pass the wire.
        local rc=0
        in_client curl -s -o /dev/null --max-time 1 "http://$server_ip:9/" 2>/dev/null || rc=$?
        [ "$rc" -ne 28 ] && break
        sleep 0.1
    done
}

# set_link RATE_MBIT LOSS_PER_MILLE CONGESTION: the server's rate and congestion control, the loss.
set_link() {
    local rate=$1 loss=$2 cc=$3
    ip netns exec "$ns_server" tc qdisc replace dev ks0 root tbf rate "${rate}mbit" burst 64kb latency 100ms
    ip -n "$ns_server" route replace 10.78.0.0/24 dev ks0 congctl "$cc"
    ip netns exec "$ns_client" nft delete table netdev kelpa_loss 2>/dev/null || true
    if [ "$loss" -gt 0 ]; then
        ip netns exec "$ns_client" nft -f - <<NFT
table netdev kelpa_loss {
  chain ingress {
    type filter hook ingress device kc0 priority 0;
    numgen random mod 1000 < $loss drop
  }
}
NFT
    fi
}

# Every packet dropped in both directions, the interfaces staying up.
drop_all() {
    local ns dev
    for pair in "$ns_client:kc0" "$ns_server:ks0"; do
        ns=${pair%%:*} dev=${pair#*:}
        ip netns exec "$ns" nft -f - <<NFT
table netdev kelpa_drop {
  chain ingress {
    type filter hook ingress device $dev priority -10;
    drop
  }
}
NFT
    done
}
restore_all() {
    ip netns exec "$ns_client" nft delete table netdev kelpa_drop
    ip netns exec "$ns_server" nft delete table netdev kelpa_drop
}

echo "== certificates and nginx on $server_ip"
kelpa_make_ca "$work" "kelpa links CA" 1
kelpa_make_server_certificate "$work" 1 "$server_ip" "IP:$server_ip"
kelpa_write_nginx_conf "$work/nginx/nginx.conf" PREFIX="$work/nginx" ERROR_LOG="$work/nginx/error.log warn" \
    HTTP="sendfile on; tcp_nopush on; types { application/octet-stream bin; }" LISTEN="$server_ip:443" \
    SERVER_NAME=_ CERTIFICATE="$work/server.pem" KEY="$work/server.key" ROOT="$work/www" \
    SERVER="ssl_protocols TLSv1.2 TLSv1.3; location /capped/ { limit_rate 5m; }"
mkdir -p "$work/www/capped"
ip netns exec "$ns_server" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/error.log"
set_delay 1
set_link 1000 0 bbr
for _ in $(seq 50); do
    in_client curl -s --cacert "$work/ca.pem" -o /dev/null "https://$server_ip/" && break
    sleep 0.1
done

# bytes_in DIR: bytes written into the files below DIR so far (blocks in use, so sparse writes count).
bytes_in() { find "$1" -type f -printf '%b\n' 2>/dev/null | awk '{ s += $1 * 512 } END { print s + 0 }'; }

# wait_bytes DIR BYTES LIMIT [READY]: waits, polling every 5 ms, until the files below DIR hold more
# than BYTES; prints the seconds that took, or ">LIMIT" when they did not within LIMIT seconds. The
# clock starts when the file READY, if named, has been made.
wait_bytes() {
    python3 - "$@" <<'PY'
import os, sys, time
def held(d):
    total = 0
    for root, _, files in os.walk(d):
        for f in files:
            try: total += os.lstat(os.path.join(root, f)).st_blocks * 512
            except OSError: pass
    return total
d, threshold, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
if len(sys.argv) > 4: open(sys.argv[4], "w").close()
start = time.monotonic()
while time.monotonic() - start < limit:
    if held(d) > threshold:
        print("%.2f" % (time.monotonic() - start)); sys.exit(0)
    time.sleep(0.005)
print(">%g" % limit)
PY
}

# fetch TOOL URL OUT_DIR: downloads URL into OUT_DIR with TOOL (kelpa, curl, aria4, aria8), in the
# client's namespace, prints the path of the file.
fetch() {
    local tool=$1 url=$2 dir=$3
    case "$tool" in
    kelpa)
        mkdir -p "$dir/temp" "$dir/caches"
        chmod 700 "$dir/temp"  # the download manager works only in a private folder
        # The size the manifest would give, as the installer passes it on.
        local served="$work/www/${url#https://*/}"
        in_client "$bench" "$url" --ca "$work/ca.pem" --temp "$dir/temp" --caches "$dir/caches" \
            --size "$(stat -c %s "$served")" > "$dir/out"
        cut -d' ' -f1 "$dir/out" ;;
    curl)
        in_client curl -s --http1.1 --cacert "$work/ca.pem" -o "$dir/file" "$url"
        echo "$dir/file" ;;
    aria4 | aria8)
        local n=${tool#aria}
        in_client aria2c -q -x "$n" -s "$n" -k 1M --min-split-size=1M --file-allocation=none \
            --allow-overwrite=true --auto-file-renaming=false --ca-certificate="$work/ca.pem" \
            -d "$dir" -o file "$url"
        echo "$dir/file" ;;
    esac
}

# measure NAME TOOL URL EXPECTED: one timed download; appends "wall peak_kib cpu" to NAME.times.
measure() {
    local name=$1 tool=$2 url=$3 expected=$4 dir="$work/dl/run"
    rm -rf "$dir"
    mkdir -p "$dir"
    /usr/bin/time -f '%e %M %U %S' -o "$work/time.out" bash -c "$(declare -f fetch in_client); bench='$bench' \
        work='$work' ns_client='$ns_client' fetch $tool '$url' '$dir'" > "$work/path.out"
    local path
    path=$(cat "$work/path.out")
    cmp -s "$path" "$expected" || { echo "real_links: $tool's file differs from the served one ($name)" >&2; exit 1; }
    awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/time.out" >> "$work/$name.times"
    # The download manager's own account: seconds from the report of the last byte to the archive.
    [ "$tool" = kelpa ] && cut -d' ' -f4 "$dir/out" >> "$work/$name.tail"
    rm -rf "$dir"
}

# drop_case TOOL URL: starts the download, drops every packet for 5 s once 1 MiB has arrived, and
# prints the seconds from the path's return to the first new byte (or ">20" when none came).
drop_case() {
    local tool=$1 url=$2 dir="$work/dl/drop"
    rm -rf "$dir"
    mkdir -p "$dir"
    bash -c "$(declare -f fetch in_client); bench='$bench' work='$work' ns_client='$ns_client' \
        fetch $tool '$url' '$dir'" > /dev/null 2>&1 &
    local pid=$!
    wait_bytes "$dir" $((1 << 20)) 60 > /dev/null || true
    drop_all
    sleep 5
    rm -f "$work/watching"
    wait_bytes "$dir" "$(bytes_in "$dir")" 20 "$work/watching" > "$work/drop.out" &
    local watcher=$!
    while [ ! -e "$work/watching" ]; do sleep 0.01; done
    restore_all
    wait "$watcher"
    kill -- "$pid" 2>/dev/null || true
    ip netns pids "$ns_client" | xargs -r kill 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$dir"
    cat "$work/drop.out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
results=()
# target LABEL FIGURE OP LIMIT: one result line, met or not.
target() {
    local met
    met=$(awk -v f="$2" -v l="$4" -v op="$3" 'BEGIN { f += 0; print ((op == "<=" ? f <= l : f < l) ? "met" : "NOT met") }')
    results+=("$(printf '%-42s %8s   target %s %s   %s' "$1" "$2" "$3" "$4" "$met")")
}

tools=(kelpa curl aria4 aria8)
for name in $links; do
    read -r rate delay loss cc size cap <<< "${link_spec[$name]}"
    echo "== link $name: ${rate} Mbit/s, $((2 * delay)) ms round trip, loss ${loss}/1000, $cc server, ${size} MiB" \
         "$([ "$cap" = - ] || echo ", $cap/s per connection")"
    set_delay "$delay"
    set_link "$rate" "$loss" "$cc"
    file="$name.bin"
    dirpart=""
    [ "$cap" = - ] || dirpart="capped/"
    head -c "$((size * 1024 * 1024))" /dev/urandom > "$work/www/$dirpart$file"
    chmod 644 "$work/www/$dirpart$file"
    url="https://$server_ip/$dirpart$file"
    for i in $(seq "$runs"); do
        line="   run $i:"
        for tool in "${tools[@]}"; do
            measure "$name-$tool" "$tool" "$url" "$work/www/$dirpart$file"
            line+=" $tool $(tail -1 "$work/$name-$tool.times" | cut -d' ' -f1) s"
        done
        echo "$line"
    done
    for tool in "${tools[@]}"; do
        eval "wall_${tool}=\$(cut -d' ' -f1 \"\$work/\$name-\$tool.times\" | median)"
    done
    echo "   median: kelpa ${wall_kelpa} s, curl ${wall_curl} s, 4 ranges ${wall_aria4} s, 8 ranges ${wall_aria8} s"
    case "$name" in
    A | B-bbr) target "$name: time / curl's" "$(ratio "$wall_kelpa" "$wall_curl")" "<=" 1.03 ;;
    B-cubic | C) target "$name: time / curl's" "$(ratio "$wall_kelpa" "$wall_curl")" "<=" 0.25 ;;
    D) target "$name: time / curl's" "$(ratio "$wall_kelpa" "$wall_curl")" "<=" 0.30 ;;
    esac
    target "$name: digest left after the last byte (s)" "$(median < "$work/$name-kelpa.tail")" "<" 1
    results+=("$(printf '%-42s %8s   (4 ranges %s, 8 ranges %s)' "$name: peer's time / curl's" \
        "" "$(ratio "$wall_aria4" "$wall_curl")" "$(ratio "$wall_aria8" "$wall_curl")")")

    for tool in kelpa curl; do
        seconds=$(drop_case "$tool" "$url")
        echo "   5 s drop, $tool: first new byte ${seconds} s after the path's return"
        if [ "$tool" = kelpa ]; then
            target "$name: first byte after a 5 s drop (s)" "${seconds#>}" "<=" 1.5
        else
            results+=("$(printf '%-42s %8s   (curl, no target)' "$name: curl's first byte after the drop (s)" "$seconds")")
        fi
    done
done

# CPU against curl | tee | openssl dgst, and the peak memory: on link A, the fastest.
if [[ " $links " == *" A "* ]]; then
    read -r rate delay loss cc size cap <<< "${link_spec[A]}"
    set_delay "$delay"
    set_link "$rate" "$loss" "$cc"
    url="https://$server_ip/A.bin"
    mkdir -p "$work/dl/pipe"
    for i in $(seq "$runs"); do
        /usr/bin/time -f '%e %M %U %S' -o "$work/time.out" bash -c "$(declare -f in_client); ns_client='$ns_client'; \
            in_client curl -s --http1.1 --cacert '$work/ca.pem' '$url' | tee '$work/dl/pipe/file' | openssl dgst -sha512 >/dev/null"
        awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/time.out" >> "$work/pipe.times"
        rm -f "$work/dl/pipe/file"
    done
    kelpa_cpu=$(cut -d' ' -f3 "$work/A-kelpa.times" | median)
    pipe_cpu=$(cut -d' ' -f3 "$work/pipe.times" | median)
    echo "== CPU on link A: kelpa ${kelpa_cpu} s, curl | tee | openssl dgst ${pipe_cpu} s"
    target "CPU / curl|tee|openssl dgst's (link A)" "$(ratio "$kelpa_cpu" "$pipe_cpu")" "<=" 1.2
fi
peak=$(cat "$work"/*-kelpa.times | awk '{ if ($2 > m) m = $2 } END { printf "%.1f", m / 1024 }')
target "peak memory of kelpa (MiB)" "$peak" "<=" 24

echo "== targets"
printf '%s\n' "${results[@]}"
