# Sourced by the benchmark scripts: builds the installer and the given further targets in $build
# (BUILD_DIR, default build/bench) with JOBS parallel jobs (default 6) as the end-to-end suite
# builds it (the test hosts, an applications folder inside $build/world, and a CA and signing key
# made there once; the CA is compiled in, and its key signs the benchmark servers' certificate), with
# KELPA_STALL_PROBE=ON. Sets build, world and installer.
build=${BUILD_DIR:-$source_dir/build/bench}
mkdir -p "$build/world"
build=$(realpath "$build"); world=$build/world
[ -s "$world/signing.key" ] || openssl rand -hex 16 > "$world/signing.key"
if [ ! -s "$world/ca.pem" ] || [ ! -s "$world/ca.key" ]; then
    source "$source_dir/tools/lib/world.sh"
    kelpa_make_ca "$world" "kelpa benchmark CA" 3650
fi
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPA_BUILD_TESTS=OFF \
    -DKELPA_STALL_PROBE=ON -DKELPA_RELEASE_HOST=releases.kelpa.test -DKELPA_ANALYTICS_HOST=collect.kelpa.test \
    -DKELPA_APPLICATIONS_DIR="$world/Applications" -DKELPA_EXTRA_CA_FILE="$world/ca.pem" \
    -DKELPA_SIGNING_KEY_FILE="$world/signing.key" >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target kelpa-installer "$@" >/dev/null
installer="$build/Kelpa Installer.app/Contents/MacOS/kelpa-installer"
[ -x "$installer" ] || { echo "missing $installer after the build" >&2; exit 2; }
