#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the installer need.
# Quick when they are all present already; needs root (apt-get).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools qcoro-qt6-dev
  libssl-dev openssl libsystemd-dev systemd libcurl4-openssl-dev
  libfontconfig-dev  # the system's font configuration is read on a worker thread at start
  libarchive-dev  # the archive's catalog is read with the library before extraction
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  clang-format-14  # tools/format-check.sh
  libarchive-tools iproute2 nginx curl xvfb xauth ca-certificates locales time
  vde-switch vde-wirefilter nftables aria2  # benchmarks/real_links.sh: delay, loss, the segmented peer
  pkexec  # the elevated copy of the installed bundle
  python3  # the installer tests write their ZIP archives with its zipfile module
  openbox x11-utils xdotool  # the demo: window manager, window lookup for its screenshots
  fonts-wqy-microhei  # the Chinese texts on screen: the alert layout tests and the screenshots
  mount util-linux e2fsprogs coreutils  # disk images on loop devices (tests and the end-to-end suite)
  libqt6sql6-sqlite libqt6sql6-psql  # the collector's events database (Qt SQL's drivers)
  postgresql  # the collector's tests and its load benchmark run a server of their own
  fonts-dejavu-core  # the collector's report chart
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
