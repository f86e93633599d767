#!/usr/bin/env bash
# Pictures of the installer window for docs/: the first screen, a download with its time left, a
# second download, a download of unknown size, the network wait, and the alerts (no network at
# launch, the server, the archive's server error, an unverified release, a damaged download, the
# disk), in each language the text tables come in (the list in resources/CMakeLists.txt), taken
# from the real window on an Xvfb display with a window manager (openbox), as a user's desktop
# would draw them.
#
#   bash tools/ui-screenshots.sh [BUILD_DIR] [OUTPUT_DIR]     (defaults: build/dev, docs)
#
# Needs the build's kelpa-ui-screenshot and bundle, Xvfb, openbox and xprop (tools/install-deps.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/lib/world.sh"
build=${1:-"$root/build/dev"}
output=${2:-"$root/docs"}
tool="$build/tools/screenshots/kelpa-ui-screenshot"
bundle="$build/Kelpa Installer.app"
[ -x "$tool" ] || { echo "ui-screenshots: no $tool (build the target kelpa-ui-screenshot)" >&2; exit 1; }
mkdir -p "$output"

work=$(mktemp -d)
pids=()
finish() {
  for (( i=${#pids[@]}-1; i>=0; i-- )); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

number=91
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
display=":$number"
Xvfb "$display" -screen 0 900x420x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do DISPLAY="$display" xprop -root >/dev/null 2>&1 && break; sleep 0.1; done

kelpa_write_openbox_rc "$work/rc.xml"
mkdir -p "$work/home"
DISPLAY="$display" HOME="$work/home" openbox --sm-disable --config-file "$work/rc.xml" > "$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done

mkdir -p -m 0700 "$work/runtime"
languages=$(QT_QPA_PLATFORM=offscreen "$tool" --languages)
for language in $languages; do
  for state in first downloading again nosize network offline server archive-server unverified damaged system disk; do
    file="$output/installer-$state-$language.png"
    DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" \
      "$tool" --state "$state" --language "$language" --bundle "$bundle" --output "$file"
    echo "$file"
  done
done
