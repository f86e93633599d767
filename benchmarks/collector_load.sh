#!/usr/bin/env bash
# Load on one collector: SENDERS concurrent senders (default 64), each on a kept-alive TLS
# connection of its own, send signed events one after the other for MEASURE_SECONDS seconds (after a
# warm-up second) to one kelpa-collector recording into SQLite, then into PostgreSQL, alternately,
# RUNS times each. Reports the median events answered 200 per second and the median 99th
# percentile answer time of each database, their ratio, the collector's CPU time of each run, and
# one line per target.
#
#   benchmarks/collector_load.sh [runs]
# Knobs (environment): SENDERS (64), MEASURE_SECONDS (10), THREADS (4, the sender's threads), JOBS (the
# build's parallel jobs), BUILD_DIR (build/bench, see bench_build.sh).
# The PostgreSQL server is a cluster made here with Debian's postgresql (initdb, default settings:
# fsync and synchronous commit on) in a scratch folder on a free loopback port, run as the user
# postgres; the SQLite file is in the same scratch folder, on the same disk. Every event is answered
# only after its commit, as in a deployment.
# Target: at least 2,000 signed events a second into PostgreSQL from one collector.
# Needs root (the server runs as postgres), postgresql, openssl, python3, cmake and the build tools.
set -euo pipefail

runs=${1:-3}
senders=${SENDERS:-64}
seconds=${MEASURE_SECONDS:-10}
threads=${THREADS:-4}
here=$(dirname "$(realpath "$0")")
source_dir=$(dirname "$here")
[ "$(id -u)" = 0 ] || { echo "collector_load: needs root (the database server runs as postgres)" >&2; exit 2; }
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pg_bin/initdb" ] || { echo "collector_load: needs postgresql (tools/install-deps.sh)" >&2; exit 2; }

echo "== build (${BUILD_DIR:-$source_dir/build/bench})"
source "$here/bench_build.sh" kelpa-collector kelpa-collector-load
collector=$build/tools/collector/kelpa-collector
load=$build/benchmarks/kelpa-collector-load
source "$source_dir/tools/lib/world.sh"

work=$(mktemp -d /var/tmp/kelpa-collector-load.XXXXXX)
chmod 755 "$work"
cleanup() {
    [ -n "${collector_pid:-}" ] && kill "$collector_pid" 2>/dev/null || true
    [ -d "$work/pg/data" ] && runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

echo "== certificates, signing key, PostgreSQL cluster"
kelpa_make_ca "$work" "kelpa load CA" 2
kelpa_make_server_certificate "$work" 2 127.0.0.1 "IP:127.0.0.1"
openssl rand -hex 16 > "$work/signing.key"
mkdir "$work/pg" && chown postgres: "$work/pg"
runuser -u postgres -- "$pg_bin/initdb" -D "$work/pg/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 >/dev/null
pg_port=$(free_port)
runuser -u postgres -- "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
    -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1" start >/dev/null
pg_url="postgresql://postgres@127.0.0.1:$pg_port/postgres"

# run_once DATABASE: one collector, one load; prints the load tool's line.
run_once() {
    local db=$1 args
    if [ "$db" = sqlite ]; then
        rm -f "$work"/events.sqlite*
        args=(--sqlite "$work/events.sqlite")
    else
        PGOPTIONS='-c client_min_messages=warning' runuser -u postgres -- "$pg_bin/psql" -q -h "$work/pg" -p "$pg_port" -U postgres -c 'DROP TABLE IF EXISTS events' >/dev/null
        args=(--postgresql "$pg_url")
    fi
    "$collector" --certificate "$work/server.pem" --private-key "$work/server.key" \
        --signing-key-file "$work/signing.key" "${args[@]}" --address 127.0.0.1 --port 0 \
        > "$work/collector.out" 2> "$work/collector.err" &
    collector_pid=$!
    for _ in $(seq 100); do grep -q "^listening on" "$work/collector.out" && break; sleep 0.1; done
    local port
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/collector.out")
    [ -n "$port" ] || { echo "collector_load: the collector did not start: $(cat "$work/collector.err")" >&2; exit 1; }
    local line ticks
    line=$("$load" --port "$port" --ca "$work/ca.pem" --signing-key-file "$work/signing.key" \
        --senders "$senders" --seconds "$seconds" --threads "$threads")
    # The collector's CPU time (user + system) over the whole run, warm-up included, in seconds.
    ticks=$(awk '{ print $14 + $15 }' "/proc/$collector_pid/stat")
    echo "$line collector_cpu_s $(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }')"
    kill "$collector_pid"; wait "$collector_pid" 2>/dev/null || true
    collector_pid=
}

field() { sed -n "s|.*$1 \([0-9.]*\).*|\1|p" <<<"$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A rate p99
echo "== $runs runs each, $senders senders, $seconds s measured"
for round in $(seq "$runs"); do
    for db in sqlite postgresql; do
        line=$(run_once "$db")
        echo "  $db run $round: $line"
        rate[$db]+="$(field events/s "$line") "
        p99[$db]+="$(field p99_ms "$line") "
    done
done

echo "== medians"
for db in sqlite postgresql; do
    r=$(tr ' ' '\n' <<<"${rate[$db]}" | grep . | median)
    p=$(tr ' ' '\n' <<<"${p99[$db]}" | grep . | median)
    printf '  %-10s %8.0f events/s   p99 answer %7.2f ms\n' "$db" "$r" "$p"
    declare "median_rate_$db=$r" "median_p99_$db=$p"
done
ratio=$(awk -v a="$median_rate_postgresql" -v b="$median_rate_sqlite" 'BEGIN { printf "%.2f", a / b }')
echo "  PostgreSQL / SQLite events/s: $ratio"

echo "== targets"
met=$(awk -v r="$median_rate_postgresql" 'BEGIN { print (r >= 2000) ? "met" : "NOT met" }')
printf 'events/s into PostgreSQL: %.0f, target >= 2000: %s\n' "$median_rate_postgresql" "$met"
