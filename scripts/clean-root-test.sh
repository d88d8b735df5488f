#!/usr/bin/env bash
# The packages on a clean Debian 12, where nothing of the build machine is:
# a minimal bookworm root made by debootstrap from this machine's own Debian
# mirror (cached between runs), the amd64 packages installed there by apt
# with what their Depends name and nothing else, and then, inside it,
# `bme680 --version`, a simulated read, `bme680 serve` answering /metrics,
# `import bme680` in its Python, and C and C++ consumers built against the
# -dev package there (with find_package and with pkg-config). Before that,
# python3-bme680 alone in a root of its own: installed without the service,
# purged leaving nothing.
# For armhf, whose root cannot run its maintainer scripts here (no binfmt):
# a root of the armhf essential packages (debootstrap's first stage), the
# armhf packages and what their Depends resolve to unpacked into it, and the
# same programs run from it under qemu-arm; the consumers are built with the
# cross compiler against the -dev package in that root.
# Usage: clean-root-test.sh AMD64_DEB_FOLDER [ARMHF_DEB_FOLDER] (needs root, for chroot)
set -euo pipefail
cd "$(dirname "$0")/.."
debs=$(realpath "$1")
armhf_debs=${2:+$(realpath "$2")}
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
    umount "$work/python-root/proc" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs" "$root/tmp/consumer"
cp "$debs"/*.deb "$root/tmp/debs/"
cp tests/consumer/CMakeLists.txt tests/consumer/*.c tests/consumer/*.cpp "$root/tmp/consumer/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# python3-bme680 alone, in a root of its own with Python 3: it installs
# nothing else (no service package, no systemd), imports, is byte-compiled,
# and a purge leaves the root as it was, without a dpkg warning.
proot="$work/python-root"
mkdir -p "$proot/tmp/debs"
tar -C "$proot" -xf "$base"
mount -t proc proc "$proot/proc"
cp /etc/resolv.conf "$proot/etc/resolv.conf"
py_deb=$(cd "$debs" && ls python3-bme680_*.deb)
cp "$debs/$py_deb" "$proot/tmp/debs/"
in_proot() { chroot "$proot" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
in_proot apt-get -q update >/dev/null
in_proot apt-get -q install -y --no-install-recommends python3 >"$work/py-install.log" 2>&1 ||
    { tail -30 "$work/py-install.log"; echo "clean root: no python3"; exit 1; }
# What the root holds, less apt's and dpkg's own books and logs.
files_of_root() {
    in_proot find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /var/lib/dpkg -o -path /var/lib/apt \
        -o -path /var/cache -o -path /var/log \) -prune -o -print | sort
}
# shellcheck disable=SC2016 # dpkg-query's own ${...}
installed() { in_proot dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" {print $2}' | sort; }
files_before=$(files_of_root)
packages_before=$(installed)
in_proot apt-get -q install -y --no-install-recommends "/tmp/debs/$py_deb" >"$work/py-install.log" 2>&1 ||
    { tail -30 "$work/py-install.log"; echo "clean root: python3-bme680 does not install alone"; exit 1; }
added=$(comm -13 <(echo "$packages_before") <(installed) | tr '\n' ' ')
[ "$added" = "python3-bme680 " ] || { echo "clean root: python3-bme680 brought $added"; exit 1; }
in_proot python3 -c 'import bme680
with bme680.Sensor.simulated() as s:
    assert s.measure().pressure_pa == 101179' || { echo "clean root: python3-bme680 alone does not import"; exit 1; }
ls "$proot"/usr/lib/python3/dist-packages/bme680/__pycache__/*.pyc >/dev/null 2>&1 ||
    { echo "clean root: python3-bme680 not byte-compiled on install"; exit 1; }
[ ! -e "$proot/usr/bin/bme680" ] && [ ! -e "$proot/usr/lib/systemd/system/bme680.service" ] ||
    { echo "clean root: python3-bme680 brought the service"; exit 1; }
in_proot apt-get -q purge -y python3-bme680 >"$work/py-purge.log" 2>&1 ||
    { tail -30 "$work/py-purge.log"; echo "clean root: python3-bme680 does not purge"; exit 1; }
if grep -i "warning" "$work/py-purge.log"; then
    echo "clean root: the purge of python3-bme680 warns"
    exit 1
fi
left=$(diff <(echo "$files_before") <(files_of_root) || true)
[ -z "$left" ] || { echo "$left"; echo "clean root: the purge of python3-bme680 leaves files"; exit 1; }
ls "$proot"/var/lib/dpkg/info/python3-bme680.* >/dev/null 2>&1 && { echo "clean root: dpkg still knows python3-bme680"; exit 1; }
umount "$proot/proc"
echo "clean root: python3-bme680 alone: installed without the service, imported, byte-compiled, purged leaving nothing"

# The packages, with what they depend on; then the tools to build consumers.
in_root apt-get -q update >/dev/null
# The packages by their paths inside the root (a glob here would be this
# machine's /tmp).
inside=()
for deb in "$debs"/*.deb; do
    inside+=("/tmp/debs/$(basename "$deb")")
done
in_root env DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends "${inside[@]}" \
    >"$work/install.log" 2>&1 || { tail -30 "$work/install.log"; echo "clean root: the packages do not install"; exit 1; }
echo "clean root: installed $(cd "$debs" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"

in_root bme680 --version
in_root bme680 read --simulate --count 1 --format json | grep '"pressure_hpa":1011.79' >/dev/null ||
    { echo "clean root: bme680 read does not read the simulated sensor"; exit 1; }
# `bme680 serve --simulate` as the given command runs it answers /metrics.
check_serve() {  # what, then the command that runs bme680
    local what=$1 port metrics=""
    shift
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$@" serve --simulate --interval 0.5 --listen "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
    service_pid=$!
    for _ in $(seq 1 100); do
        metrics=$(/usr/bin/python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/metrics', timeout=2).read().decode())" 2>/dev/null) && break
        sleep 0.3
    done
    grep -q '^bme680_temperature_celsius{sensor="default"} 26.67$' <<<"$metrics" ||
        { cat "$work/serve.log"; echo "clean root: $what bme680 serve does not answer /metrics"; exit 1; }
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
}
check_serve amd64 chroot "$root" env -i PATH=/usr/bin:/bin bme680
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
c++ -Wall -Werror main.cpp -o pc-cxx $(pkg-config --cflags --libs bme680-cxx bme680-sim bme680-air-quality)
./pc-c >/dev/null && ./pc-cxx >/dev/null'
echo "clean root: C and C++ consumers built against libbme680-dev there (find_package and pkg-config)"
echo "clean root: amd64 ok"

[ -n "$armhf_debs" ] || exit 0
armhf_base="$cache/bookworm-armhf-foreign.tar"
if [ ! -s "$armhf_base" ]; then
    made=$(mktemp -d)
    echo "clean root: debootstrap --foreign bookworm armhf (minbase), cached in $armhf_base"
    timeout 900 debootstrap --foreign --arch=armhf --variant=minbase bookworm "$made/root" "$mirror" >"$made/log" 2>&1 ||
        { tail -20 "$made/log"; echo "clean root: debootstrap armhf failed"; exit 1; }
    rm -rf "$made/root/var/cache/apt/archives"/*.deb
    tar -C "$made/root" -cf "$armhf_base.part" . && mv "$armhf_base.part" "$armhf_base"
    rm -rf "$made"
fi
aroot="$work/armhf-root"
mkdir -p "$aroot" "$work/armhf-pool"
tar -C "$aroot" -xf "$armhf_base"
# What the armhf packages depend on, resolved by this machine's apt for
# armhf (multiarch), less what the essential root has: downloaded and unpacked.
wanted=$(for deb in "$armhf_debs"/*.deb; do dpkg-deb --field "$deb" Depends; done | tr ',' '\n' |
    sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g' | grep -v -e '^$' -e '^bme680$' | sort -u)
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances $(sed 's/$/:armhf/' <<<"$wanted") 2>/dev/null | grep -v -e '^ ' -e '^<' | sed 's/:armhf$//' | sort -u)
fetched=0
for pkg in $closure; do
    [ -e "$aroot/usr/share/doc/$pkg" ] && continue
    (cd "$work/armhf-pool" && { apt-get -q download "$pkg:armhf" >/dev/null 2>&1 || apt-get -q download "$pkg" >/dev/null 2>&1; }) ||
        { echo "clean root: cannot download $pkg for armhf"; exit 1; }
    fetched=$((fetched + 1))
done
for deb in "$work/armhf-pool"/*.deb "$armhf_debs"/*.deb; do
    dpkg-deb -x "$deb" "$aroot"
done
echo "clean root: armhf root with its packages and $fetched packages their Depends resolve to"
in_armhf() { env -i PATH=/usr/bin:/bin LANG=C.UTF-8 qemu-arm -L "$aroot" "$@"; }
in_armhf "$aroot/usr/bin/bme680" --version
in_armhf "$aroot/usr/bin/bme680" read --simulate --count 1 --format json | grep '"pressure_hpa":1011.79' >/dev/null ||
    { echo "clean root: armhf bme680 read does not read the simulated sensor"; exit 1; }
# The command itself, not the function: the background process is then
# qemu-arm, which the kill reaches.
check_serve armhf env -i PATH=/usr/bin:/bin LANG=C.UTF-8 qemu-arm -L "$aroot" "$aroot/usr/bin/bme680"
python=$(cd "$aroot/usr/bin" && ls python3.* | grep -E '^python3\.[0-9]+$' | sed -n 1p)
in_armhf "$aroot/usr/bin/$python" -I -c 'import bme680
with bme680.Sensor.simulated() as s:
    m = s.measure()
assert m.pressure_pa == 101179, m
print("clean root: armhf import bme680:", m.as_dict()["temperature_c"], "degC")'
# The consumers, by the cross compiler, against the -dev package in the root.
cmake -S tests/consumer -B "$work/consumer-armhf" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" \
    -Dbme680_DIR="$aroot/usr/lib/arm-linux-gnueabihf/cmake/bme680" >/dev/null
cmake --build "$work/consumer-armhf" >/dev/null
for program in c_consumer cxx_consumer c_sim_consumer; do
    in_armhf "$work/consumer-armhf/$program" >/dev/null
done
pcdir="$aroot/usr/lib/arm-linux-gnueabihf/pkgconfig"
# shellcheck disable=SC2046
arm-linux-gnueabihf-gcc -std=c99 -Wall -Werror tests/consumer/main.c -o "$work/pc-c-armhf" \
    $(PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs bme680)
# shellcheck disable=SC2046
arm-linux-gnueabihf-g++ -Wall -Werror tests/consumer/main.cpp -o "$work/pc-cxx-armhf" \
    $(PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs bme680-cxx bme680-sim bme680-air-quality)
in_armhf "$work/pc-c-armhf" >/dev/null
in_armhf "$work/pc-cxx-armhf" >/dev/null
echo "clean root: armhf consumers built against libbme680-dev in the root (find_package and pkg-config)"
echo "clean root: armhf ok"
