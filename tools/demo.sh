#!/usr/bin/env bash
# The installer end to end on this machine, with one command (as root, Debian 12):
#
#   bash tools/demo.sh
#
# It installs what it needs, builds a demo configuration of the installer (release and analytics
# hosts that resolve to loopback inside a network namespace of its own, a demo certificate authority
# as the extra trusted CA, the applications folder inside a sandbox folder, the public half of a demo
# release key), makes a sample release of a small kelpa.app signed with that key, serves it with nginx over TLS at a limited rate, runs the analytics collector,
# runs the installer in a real window (its own Xvfb display when there is none) and reports what
# happened, with two screenshots. Every server it starts is stopped when it ends, also on failure.
set -euo pipefail
umask 022

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"        # the demo configuration's build
state="$root/build/demo-state"  # the CA, server certificate, signing key and release key, kept between runs
run="$root/build/demo-run"      # this run: sandbox, served files, logs, screenshots; made anew
netns=kelpa-demo
release_host=releases.kelpa.demo
analytics_host=collect.kelpa.demo
release_address=127.0.0.2
analytics_address=127.0.0.3
release_version=2.0.0
rate=1m  # bytes per second for the archive, so the download takes a few seconds

say() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# The test certificate authority, the server certificate and the release server's nginx configuration.
source "$root/tools/lib/world.sh"
# Runs a command inside the demo's network namespace.
in_ns() { ip netns exec "$netns" "$@"; }
poll() {  # poll SECONDS COMMAND...: runs the command until it succeeds; fails when time is up
  local end=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.1
  done
}
wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2; shift 2
  poll "$limit" "$@" || fail "timed out waiting for $what"
}
# The installer did not get where it should: show what it shows and what it said.
installer_stuck() {
  screenshot stuck || true
  echo "installer output:"; sed 's/^/  /' "$run/logs/installer.log" | tail -20
  fail "$1"
}
# screenshot NAME: the installer window with its frame, saved as $run/screenshots/NAME.png
screenshot() {
  local path="$run/screenshots/$1.png" geometry reply
  geometry=$(window_frame) || geometry=""
  echo "$path $geometry" >&"${SHOT[1]}"
  read -r -t 10 reply <&"${SHOT[0]}" || reply="failed (no answer)"
  [ "$reply" = "saved $path" ] || fail "screenshot $1: $reply"
  echo "screenshot: $path"
}
# The installer window's frame on screen as "X Y WIDTH HEIGHT".
window_frame() {
  local id info x y w h extents left right top bottom
  id=$(env DISPLAY="$display" xdotool search --name '^kelpa Installer$' 2>/dev/null | head -1)
  [ -n "$id" ] || return 1
  info=$(env DISPLAY="$display" xwininfo -id "$id")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  extents=$(env DISPLAY="$display" xprop -id "$id" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= //p' | tr -d ' ')
  IFS=, read -r left right top bottom <<<"${extents:-0,0,0,0}"
  echo "$((x - left)) $((y - top)) $((w + left + right)) $((h + top + bottom))"
}

[ "$(id -u)" -eq 0 ] || fail "run as root (it installs packages and makes a network namespace)"

# ---------------------------------------------------------------------------------------------
say "Packages"
bash "$root/tools/install-deps.sh"

# ---------------------------------------------------------------------------------------------
say "Certificates and signing key ($state)"
mkdir -p "$state"
if [ ! -s "$state/ca.pem" ] || [ ! -s "$state/server.pem" ]; then
  kelpa_make_ca "$state" "kelpa demo CA" 3650
  kelpa_make_server_certificate "$state" 825 "$release_host" "DNS:$release_host,DNS:$analytics_host"
fi
if [ ! -s "$state/signing.key" ]; then
  (umask 077; openssl rand -hex 16 > "$state/signing.key")
fi
# The publisher's release key: the installer is built with its public half and checks that the
# manifest is signed with it.
if [ ! -s "$state/release.key" ]; then
  (umask 077; openssl genpkey -algorithm ed25519 -out "$state/release.key")
fi
echo "demo CA: $state/ca.pem"

# ---------------------------------------------------------------------------------------------
say "Build (demo configuration in $build)"
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
configure() {  # configure RELEASE_PUBLIC_KEYS
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPA_BUILD_TESTS=OFF \
    -DKELPA_RELEASE_HOST="$release_host" -DKELPA_ANALYTICS_HOST="$analytics_host" \
    -DKELPA_APPLICATIONS_DIR="$run/sandbox/Applications" -DKELPA_EXTRA_CA_FILE="$state/ca.pem" \
    -DKELPA_SIGNING_KEY_FILE="$state/signing.key" -DKELPA_RELEASE_PUBLIC_KEYS="$1" >/dev/null
}
# The publish tool first, to print the release key's public half in the form the build takes.
configure ""
cmake --build "$build" -j "$jobs" --target kelpa-publish
release_public_key=$("$build/tools/publish/kelpa-publish" --public-key "$state/release.key")
echo "release public key: $release_public_key"
configure "$release_public_key"
cmake --build "$build" -j "$jobs" --target kelpa-installer kelpa_bundle_resources \
  kelpa-publish kelpa-collector kelpa-demo-screenshot
installer_bundle="$build/Kelpa Installer.app"
installer="$installer_bundle/Contents/MacOS/kelpa-installer"
[ -x "$installer" ] || fail "no installer at $installer"

# ---------------------------------------------------------------------------------------------
# Everything of an earlier run goes; a run left half-way (killed) may have left its namespace.
cleanup_namespace() {
  if ip netns list 2>/dev/null | grep -qw "$netns"; then
    for pid in $(ip netns pids "$netns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    sleep 0.5
    for pid in $(ip netns pids "$netns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns delete "$netns" 2>/dev/null || true
  fi
  rm -rf "/etc/netns/$netns"
}
cleanup_namespace
rm -rf "$run"
mkdir -p "$run"/{sandbox/Applications,sandbox/home,sandbox/tmp,www/download,sample,nginx/tmp,logs,screenshots}

say "Sample release $release_version"
sample="$run/sample/kelpa.app"
cp -R "$root/tools/demo/sample-app" "$sample"
sed "s/@VERSION@/$release_version/" "$root/tools/demo/sample-app/Contents/Info.plist.in" > "$sample/Contents/Info.plist"
rm "$sample/Contents/Info.plist.in"
mkdir -p "$sample/Contents/Resources"
# Content that does not compress, so the rate limit makes the download last a few seconds.
head -c 5000000 /dev/urandom > "$sample/Contents/Resources/kelpa-data.bin"
"$build/tools/publish/kelpa-publish" --version "$release_version" --output "$run/www/download" --app "$sample" \
  --signing-key "$state/release.key"
archive=$(ls "$run/www/download/"*.zip)
manifest="$run/www/download/latest-mac.yml"
cat "$manifest"
echo "signature (latest-mac.yml.sig): $(cat "$manifest.sig")"

# ---------------------------------------------------------------------------------------------
say "Network namespace '$netns': $release_host → $release_address, $analytics_host → $analytics_address"
pids=()
screenshot_in=""
stop_all() {
  set +e
  [ -n "$screenshot_in" ] && exec {screenshot_in}>&- 2>/dev/null
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  cleanup_namespace
}
trap stop_all EXIT

ip netns add "$netns"
ip -n "$netns" link set lo up
# A default route through a link that is up, so the installer sees a network; it leads nowhere: both
# ends of the pair stay in the namespace, which has no way out, and only its loopback addresses serve.
ip -n "$netns" link add demo0 type veth peer name demo1
ip -n "$netns" addr add 192.0.2.1/24 dev demo0
ip -n "$netns" link set demo1 up
ip -n "$netns" link set demo0 up
ip -n "$netns" route add default dev demo0
mkdir -p "/etc/netns/$netns"
printf '127.0.0.1 localhost\n%s %s\n%s %s\n' "$release_address" "$release_host" "$analytics_address" \
  "$analytics_host" > "/etc/netns/$netns/hosts"
printf 'hosts: files\n' > "/etc/netns/$netns/nsswitch.conf"

# ---------------------------------------------------------------------------------------------
say "nginx on https://$release_host (archive at $rate/s)"
# Demo release server: runs in the foreground under the demo script and serves only its folder.
kelpa_write_nginx_conf "$run/nginx/nginx.conf" PREFIX="$run/nginx/tmp" MAIN="daemon off; user root;" \
  ERROR_LOG="$run/logs/nginx-error.log warn" ACCESS_LOG="$run/logs/nginx-access.log" \
  HTTP="types { application/zip zip; text/yaml yml; }" LISTEN="$release_address:443" SERVER_NAME="$release_host" \
  CERTIFICATE="$state/server.pem" KEY="$state/server.key" ROOT="$run/www" SERVER='location ~ \.zip$ { limit_rate '"$rate"'; }'
in_ns nginx -c "$run/nginx/nginx.conf" -e "$run/logs/nginx-error.log" &
pids+=($!)

say "Analytics collector on https://$analytics_host"
in_ns "$build/tools/collector/kelpa-collector" --certificate "$state/server.pem" --private-key "$state/server.key" \
  --signing-key-file "$state/signing.key" --sqlite "$run/logs/events.sqlite" --requests "$run/logs/requests.jsonl" \
  --address "$analytics_address" --port 443 > "$run/logs/collector.log" 2>&1 &
pids+=($!)

wait_for 20 "nginx" in_ns curl -sf --cacert "$state/ca.pem" "https://$release_host/download/latest-mac.yml" -o /dev/null
wait_for 20 "the collector" grep -q "listening on" "$run/logs/collector.log"

# ---------------------------------------------------------------------------------------------
if [ -n "${DISPLAY:-}" ] && in_ns xdpyinfo >/dev/null 2>&1; then
  display=$DISPLAY
  say "Display $display"
else
  display_number=71
  while [ -e "/tmp/.X11-unix/X$display_number" ] || [ -e "/tmp/.X$display_number-lock" ]; do
    display_number=$((display_number + 1))
  done
  display=":$display_number"
  say "Xvfb display $display (no display here)"
  in_ns Xvfb "$display" -screen 0 640x200x24 -nolisten tcp > "$run/logs/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 20 "Xvfb" in_ns env DISPLAY="$display" xdpyinfo
  # A window manager draws the title bar with the window's title (the installer's Motif hints allow
  # moving only; the result prints them).
  mkdir -p "$run/openbox"
  kelpa_write_openbox_rc "$run/openbox/rc.xml"
  in_ns env DISPLAY="$display" HOME="$run/sandbox/home" openbox --sm-disable --config-file "$run/openbox/rc.xml" \
    > "$run/logs/openbox.log" 2>&1 &
  pids+=($!)
  wait_for 20 "the window manager" env DISPLAY="$display" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
fi

mkdir -p -m 0700 "$run/sandbox/runtime"
coproc SHOT { exec ip netns exec "$netns" env DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$run/sandbox/runtime" \
  "$build/tools/demo/kelpa-demo-screenshot"; }
pids+=($SHOT_PID)
screenshot_in=${SHOT[1]}

# ---------------------------------------------------------------------------------------------
say "Installer: $installer"
sandbox="$run/sandbox"
in_ns env -i PATH="$PATH" HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime" \
  DISPLAY="$display" QT_QPA_PLATFORM=xcb \
  LANG=C.UTF-8 "$installer" > "$run/logs/installer.log" 2>&1 &
installer_pid=$!
pids+=($installer_pid)

archive_size=$(stat -c %s "$archive")
partial_at_least() {  # the partial download holds at least the share (per cent) of the archive
  local f size
  for f in "$sandbox/tmp"/kelpa-installer-*/kelpa-partial-*; do
    [ -f "$f" ] || continue
    size=$(stat -c %s "$f")
    [ $((size * 100)) -ge $((archive_size * $1)) ] && return 0
  done
  return 1
}
poll 60 partial_at_least 40 || installer_stuck "the download did not reach 40 %"
screenshot mid-download
window_id=$(env DISPLAY="$display" xdotool search --name '^kelpa Installer$' 2>/dev/null | head -1)
window_hints=$(env DISPLAY="$display" xprop -id "$window_id" _MOTIF_WM_HINTS WM_NORMAL_HINTS 2>/dev/null || true)

marker="$sandbox/home/kelpa-launched.txt"
poll 60 test -s "$marker" || installer_stuck "the installed application was not launched"
sleep 0.4  # the bar's last growth (0.3 s) ends; the installer quits one second after the launch
screenshot final

wait_for 30 "the installer to quit" sh -c "! kill -0 $installer_pid"
wait "$installer_pid" && installer_status=0 || installer_status=$?

# ---------------------------------------------------------------------------------------------
say "Result"
installed="$sandbox/Applications/kelpa.app"
echo "installer exit status: $installer_status"
if [ -d "$installed" ]; then
  echo "installed: $installed"
  manifest_digest=$(sed -n 's/^sha512: //p' "$manifest")
  served_digest=$(openssl dgst -sha512 -binary "$archive" | base64 -w0)
  [ "$manifest_digest" = "$served_digest" ] && echo "archive digest: SHA-512 matches the manifest ($manifest_digest)" \
    || echo "archive digest: MISMATCH (manifest $manifest_digest, archive $served_digest)"
  openssl pkey -in "$state/release.key" -pubout -out "$run/logs/release.pub"
  base64 -d "$manifest.sig" > "$run/logs/manifest.sig.bin"
  openssl pkeyutl -verify -pubin -inkey "$run/logs/release.pub" -rawin -in "$manifest" \
    -sigfile "$run/logs/manifest.sig.bin" >/dev/null 2>&1 \
    && echo "manifest signature: made with the release key the installer was built with ($release_public_key)" \
    || echo "manifest signature: does NOT verify with the release key"
  grep -q "signature check failed" "$run/logs/installer.log" \
    && echo "installer: a signature check FAILED (see its log)" || echo "installer: accepted the signed manifest"
  diff -r "$sample" "$installed" >/dev/null && echo "installed bundle: identical to the published kelpa.app" \
    || echo "installed bundle: DIFFERS from the published kelpa.app"
else
  echo "installed: NOTHING at $installed"
fi
if [ -s "$marker" ]; then
  echo "sample application launched:"
  sed 's/^/  /' "$marker"
else
  echo "sample application: NOT launched"
fi
echo "analytics events received with a valid signature (the collector checks RequestID and Signature):"
"$build/tools/collector/kelpa-collector" events --sqlite "$run/logs/events.sqlite" > "$run/logs/events.jsonl" || true
if [ -s "$run/logs/events.jsonl" ]; then
  while IFS= read -r line; do
    field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$line"; }
    printf '  %s  %s %-20s campaign %-8s request %s\n' "$(field received_at)" "$(field name)" "$(field action)" \
      "$(field campaign_id)" "$(field request_id)"
  done < "$run/logs/events.jsonl"
else
  echo "  none"
fi
rejected=$(grep -vc '"status":200' "$run/logs/requests.jsonl" 2>/dev/null || true)
echo "requests the collector refused: ${rejected:-0}"
"$build/tools/collector/kelpa-collector" report --sqlite "$run/logs/events.sqlite" \
  --chart "$run/screenshots/funnel.png" --table "$run/logs/funnel.txt" || true
echo "installer window as the window system sees it (Motif functions 0x6: move and resize only, no close,"
echo "minimise or zoom; equal minimum and maximum size):"
sed 's/^/  /' <<<"$window_hints"
echo "screenshots:"
echo "  mid-download: $run/screenshots/mid-download.png"
echo "  final:        $run/screenshots/final.png"
echo "  funnel:       $run/screenshots/funnel.png (the collector's report; table in $run/logs/funnel.txt)"
echo "logs: $run/logs"
