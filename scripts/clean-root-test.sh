#!/usr/bin/env bash
# The packages on a clean Debian 12, where nothing of the build machine is:
# a minimal bookworm root made by debootstrap from this machine's own Debian
# mirror (cached between runs), the amd64 packages installed there by apt
# with what their Depends name and nothing else, and then, inside it,
# `bme680 --version`, a simulated read, `bme680 serve` answering /metrics,
# `import bme680` in its Python, and C and C++ consumers built against the
# -dev package there (with find_package and with pkg-config).
# Usage: clean-root-test.sh DEB_FOLDER (needs root, for chroot)
set -euo pipefail
cd "$(dirname "$0")/.."
debs=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
    echo "clean root: skipped (chroot needs root)"
    exit 0
fi

# The first Debian mirror apt uses here: deb822 sources, else sources.list.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || { echo "clean root: no Debian mirror in this machine's apt sources"; exit 1; }

cache=${BME680_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bme680}
base="$cache/bookworm-amd64-minbase.tar"
mkdir -p "$cache"
if [ ! -s "$base" ]; then
    made=$(mktemp -d)
    echo "clean root: debootstrap bookworm (minbase), cached in $base"
    timeout 900 debootstrap --variant=minbase bookworm "$made/root" "$mirror" >"$made/log" 2>&1 ||
        { tail -20 "$made/log"; echo "clean root: debootstrap failed"; exit 1; }
    tar -C "$made/root" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$made"
fi

work=$(mktemp -d)
root="$work/root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
service_pid=""
cleanup() {
    [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
    umount "$root/proc" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs" "$root/tmp/consumer"
cp "$debs"/*.deb "$root/tmp/debs/"
cp tests/consumer/CMakeLists.txt tests/consumer/*.c tests/consumer/*.cpp "$root/tmp/consumer/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# The packages, with what they depend on; then the tools to build consumers.
in_root apt-get -q update >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends /tmp/debs/*.deb \
    >"$work/install.log" 2>&1 || { tail -30 "$work/install.log"; echo "clean root: the packages do not install"; exit 1; }
echo "clean root: installed $(cd "$debs" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"

in_root bme680 --version
in_root bme680 read --simulate --count 1 --format json | grep -q '"pressure_hpa":1011.79' ||
    { echo "clean root: bme680 read does not read the simulated sensor"; exit 1; }
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
chroot "$root" env -i PATH=/usr/bin:/bin bme680 serve --simulate --interval 0.5 --listen "127.0.0.1:$port" \
    >"$work/serve.log" 2>&1 &
service_pid=$!
metrics=""
for _ in $(seq 1 50); do
    metrics=$(in_root python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/metrics', timeout=2).read().decode())" 2>/dev/null) && break
    sleep 0.2
done
grep -q '^bme680_temperature_celsius{sensor="default"} 26.67$' <<<"$metrics" ||
    { cat "$work/serve.log"; echo "clean root: bme680 serve does not answer /metrics"; exit 1; }
kill "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""
in_root python3 -c 'import bme680
with bme680.Sensor.simulated() as s:
    m = s.measure()
assert m.pressure_pa == 101179, m
print("clean root: import bme680:", m.as_dict()["temperature_c"], "degC")'

in_root env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends gcc g++ make cmake pkgconf \
    >"$work/tools.log" 2>&1 || { tail -30 "$work/tools.log"; echo "clean root: no compiler"; exit 1; }
in_root sh -ec 'cd /tmp/consumer
cmake -S . -B build >/dev/null
cmake --build build >/dev/null
build/c_consumer >/dev/null && build/cxx_consumer >/dev/null && build/c_sim_consumer >/dev/null
cc -std=c99 -Wall -Werror main.c -o pc-c $(pkg-config --cflags --libs bme680)
c++ -std=c++20 -Wall -Werror main.cpp -o pc-cxx $(pkg-config --cflags --libs bme680-cxx bme680-sim bme680-air-quality)
./pc-c >/dev/null && ./pc-cxx >/dev/null'
echo "clean root: C and C++ consumers built against libbme680-dev there (find_package and pkg-config)"
echo "clean root: amd64 ok"
