#!/usr/bin/env bash
# Hashes the same 1 GiB file with the installer's file hasher (kelpa-hash-bench), with
# `openssl dgst -sha512` and with `sha512sum`, several times each in the same run, alternating, from
# the page cache, and reports the median wall and CPU time of each and the ratios against openssl.
# Checks that the three digests agree. Nothing outside a temporary folder is touched.
# Needs: openssl, sha512sum, base64, /usr/bin/time (GNU time), and a built kelpa-hash-bench.
#
#   benchmarks/hash_vs_openssl.sh [path/to/kelpa-hash-bench] [runs]
# Target: wall time at most 1.0x that of openssl dgst -sha512; the last line says whether it was met.
set -euo pipefail

bench=${1:-build/ci/benchmarks/kelpa-hash-bench}
runs=${2:-7}
size_mib=1024

for tool in openssl sha512sum base64 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "hash_vs_openssl: needs $tool" >&2; exit 2; }
done
[ -x "$bench" ] || { echo "hash_vs_openssl: no benchmark binary at $bench (build kelpa-hash-bench)" >&2; exit 2; }
bench=$(realpath "$bench")
source "$(dirname "$(realpath "$0")")/targets.sh"

work=$(mktemp -d /tmp/kelpa-hash-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
file="$work/archive.bin"

echo "== ${size_mib} MiB test file"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache, so every tool reads from memory

echo "== digests agree"
kelpa_digest=$("$bench" "$file")
openssl_digest=$(openssl dgst -sha512 -binary "$file" | base64 -w0)
kelpa_hex=$(printf '%s' "$kelpa_digest" | base64 -d | od -An -v -tx1 | tr -d ' \n')
sha512sum_hex=$(sha512sum "$file" | cut -d' ' -f1)
[ "$kelpa_digest" = "$openssl_digest" ] || { echo "hash_vs_openssl: digest differs from openssl's" >&2; exit 1; }
[ "$kelpa_hex" = "$sha512sum_hex" ] || { echo "hash_vs_openssl: digest differs from sha512sum's" >&2; exit 1; }

# measure NAME COMMAND...: runs it under GNU time, appends "wall user+sys peak_kib" to $work/NAME.times.
measure() {
    local name=$1; shift
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.out" "$@" > /dev/null
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.out" >> "$work/$name.times"
}

for i in $(seq "$runs"); do
    measure kelpa "$bench" "$file"
    measure openssl openssl dgst -sha512 "$file"
    measure sha512sum sha512sum "$file"
    echo "   run $i: FileHasher $(tail -1 "$work/kelpa.times" | cut -d' ' -f1) s," \
         "openssl $(tail -1 "$work/openssl.times" | cut -d' ' -f1) s," \
         "sha512sum $(tail -1 "$work/sha512sum.times" | cut -d' ' -f1) s"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_median() { cut -d' ' -f"$2" "$work/$1.times" | median; }
peak_mib() { awk '{ if ($3 > m) m = $3 } END { printf "%.1f", m / 1024 }' "$work/$1.times"; }

echo "== results (${size_mib} MiB from the page cache, median of $runs)"
for name in kelpa openssl sha512sum; do
    printf '%-10s wall %s s, cpu %s s, peak RSS %s MiB\n' "$name" "$(column_median "$name" 1)" \
        "$(column_median "$name" 2)" "$(peak_mib "$name")"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "wall time ratio sha512sum/openssl: $(ratio "$(column_median sha512sum 1)" "$(column_median openssl 1)")"
kelpa_target "wall time FileHasher/openssl" "$(ratio "$(column_median kelpa 1)" "$(column_median openssl 1)")" "<=" 1.0 x
