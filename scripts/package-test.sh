#!/usr/bin/env bash
# Installs the host and armhf builds into scratch prefixes, builds the
# consumer programs against each (with find_package and with pkg-config),
# runs them (armhf under qemu-arm), and builds and inspects the Debian
# packages. Expects the host and armhf presets to be built.
set -euo pipefail
# A step that fails says which: most of them run with their output hidden.
trap 'echo "package test: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
root=$(pwd)
work=build/package-test
jobs=${JOBS:-4}  # for the builds this script makes itself
# The packages take their dates from packaging/changelog, not from the caller.
unset SOURCE_DATE_EPOCH
rm -rf "$work"
mkdir -p "$work"

run_armhf() { qemu-arm -L /usr/arm-linux-gnueabihf "$@"; }

# The multiarch folder a build installs its libraries in (lib/TRIPLET).
libdir_of() { sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "build/$1/CMakeCache.txt"; }

for arch in host armhf; do
    stage="$root/$work/stage-$arch"
    libdir=$(libdir_of "$arch")
    cmake --install "build/$arch" --prefix "$stage" >/dev/null
    toolchain=()
    cc=cc
    cxx=c++
    runner=()
    if [ "$arch" = armhf ]; then
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm-linux-gnueabihf.cmake")
        cc=arm-linux-gnueabihf-gcc
        cxx=arm-linux-gnueabihf-g++
        runner=(run_armhf)
    fi

    # find_package
    cmake -S tests/consumer -B "$work/consumer-$arch" -G Ninja "${toolchain[@]}" \
        -Dbme680_DIR="$stage/$libdir/cmake/bme680" >/dev/null
    cmake --build "$work/consumer-$arch" >/dev/null
    "${runner[@]}" "$work/consumer-$arch/c_consumer"
    "${runner[@]}" "$work/consumer-$arch/cxx_consumer"
    "${runner[@]}" "$work/consumer-$arch/c_sim_consumer"

    # pkg-config, only the prefix's own .pc files in view; C++ with the
    # compiler's default standard (the .pc files name C++20)
    export PKG_CONFIG_LIBDIR="$stage/$libdir/pkgconfig"
    # shellcheck disable=SC2046
    $cc -std=c99 -Wall -Werror tests/consumer/main.c -o "$work/pc-c-$arch" $(pkg-config --cflags --libs bme680)
    # shellcheck disable=SC2046
    $cxx -Wall -Werror tests/consumer/main.cpp -o "$work/pc-cxx-$arch" \
        $(pkg-config --cflags --libs bme680-cxx bme680-sim bme680-air-quality)
    # shellcheck disable=SC2046
    $cc -std=c99 -Wall -Werror tests/consumer/sim.c -o "$work/pc-c-sim-$arch" $(pkg-config --cflags --libs bme680-sim)
    for pc in bme680 bme680-bus bme680-cxx bme680-linux bme680-sim bme680-air-quality; do
        pkg-config --exists --print-errors "$pc"
    done
    unset PKG_CONFIG_LIBDIR
    "${runner[@]}" "$work/pc-c-$arch"
    "${runner[@]}" "$work/pc-cxx-$arch"
    "${runner[@]}" "$work/pc-c-sim-$arch"
    echo "consumers: $arch ok (find_package and pkg-config)"

    # Debian packages
    (cd "build/$arch" && cpack -G DEB -B "$root/$work/deb-$arch" >/dev/null)
done

check_deb() {  # file, architecture, then paths the package must hold
    local deb=$1 want=$2
    shift 2
    local got
    got=$(dpkg-deb --field "$deb" Architecture)
    [ "$got" = "$want" ] || { echo "$deb: architecture $got, not $want"; exit 1; }
    local contents
    contents=$(dpkg-deb --contents "$deb")
    for path in "$@"; do
        grep -q " \./$path\$" <<<"$contents" || grep -q " \./$path -> " <<<"$contents" ||
            { echo "$deb lacks $path"; echo "$contents"; exit 1; }
    done
    echo "package: $(basename "$deb") ($want) ok"
}

# Every shared library a package's binaries need is provided by a package
# that its Depends names (a library missing there fails only on a clean
# system, never here).
check_depends() {  # the .deb, its architecture
    local deb=$1 debarch=$2 tree
    tree=$(mktemp -d)
    dpkg-deb -x "$deb" "$tree"
    local depends objdump=objdump
    depends=$(dpkg-deb --field "$deb" Depends)
    [ "$debarch" = armhf ] && objdump=arm-linux-gnueabihf-objdump
    while IFS= read -r binary; do
        for lib in $($objdump -p "$binary" 2>/dev/null | awk '$1 == "NEEDED" {print $2}'); do
            local owner
            owner=$(dpkg -S "*/$lib" 2>/dev/null | grep -E "^[^:]+:$debarch: " | sed -n 1p | cut -d: -f1)
            [ -n "$owner" ] || { echo "$deb: no $debarch package holds $lib"; exit 1; }
            tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -xF "$owner" >/dev/null ||
                { echo "$deb: ${binary#"$tree"} needs $lib from $owner, which Depends ($depends) lacks"; exit 1; }
        done
    done < <(find "$tree" -type f \( -perm -u+x -o -name '*.so*' \))
    rm -rf "$tree"
    echo "package: $(basename "$deb") names every library its binaries need"
}

host_arch=$(dpkg --print-architecture)
for arch in host armhf; do
    debarch=$([ "$arch" = armhf ] && echo armhf || echo "$host_arch")
    runtime=$(ls "$work/deb-$arch"/bme680_*_"$debarch".deb)
    dev=$(ls "$work/deb-$arch"/libbme680-dev_*_"$debarch".deb)
    dpkg-deb --info "$runtime" | grep -E "Package|Version|Architecture|Depends"
    triplet=$([ "$arch" = armhf ] && echo arm-linux-gnueabihf || dpkg-architecture -qDEB_HOST_MULTIARCH)
    check_deb "$runtime" "$debarch" usr/bin/bme680 usr/share/man/man1/bme680.1.gz \
        usr/lib/systemd/system/bme680.service etc/bme680/serve.toml usr/lib/udev/rules.d/60-bme680.rules \
        usr/share/bash-completion/completions/bme680 usr/share/doc/bme680/copyright \
        usr/share/bme680/prometheus/bme680.rules.yml usr/share/bme680/grafana/bme680.json
    dpkg-deb --info "$runtime" conffiles | grep -x /etc/bme680/serve.toml >/dev/null ||
        { echo "$runtime: the configuration is no conffile"; exit 1; }
    check_depends "$runtime" "$debarch"
    lib="usr/lib/$triplet"
    check_deb "$dev" "$debarch" usr/include/bme680/bme680.h usr/include/bme680/sim/simulated_sensor.hpp \
        "$lib/libbme680.a" "$lib/libbme680_sim.a" "$lib/cmake/bme680/bme680Config.cmake" \
        "$lib/pkgconfig/bme680.pc" "$lib/pkgconfig/bme680-cxx.pc" "$lib/pkgconfig/bme680-linux.pc" \
        "$lib/pkgconfig/bme680-sim.pc" usr/include/bme680/sim/simulated_sensor.h \
        usr/include/bme680/air_quality.hpp "$lib/libbme680_air_quality.a" "$lib/pkgconfig/bme680-air-quality.pc"
    [ "$(dpkg-deb --field "$dev" Multi-Arch)" = same ] || { echo "$dev: not Multi-Arch: same"; exit 1; }
    for script in postinst prerm postrm; do
        dpkg-deb --info "$runtime" "$script" | grep deb-systemd >/dev/null || { echo "$runtime: no $script for the unit"; exit 1; }
    done
done

# lintian: no error and no warning on any package (the information tags
# that remain are named in docs/packaging.md), and no hardening tag at all.
for deb in "$work"/deb-host/*.deb "$work"/deb-armhf/*.deb; do
    report=$(lintian --display-info --tag-display-limit 0 "$deb" 2>&1 | grep -E '^[EW]: |hardening' || true)
    [ -z "$report" ] || { echo "$report"; echo "lintian: $deb has errors, warnings or hardening tags"; exit 1; }
done
echo "lintian: no errors, warnings or hardening tags"

# Debian's hardening in every binary of the packages: PIE, the stack
# protector, _FORTIFY_SOURCE, RELRO and BIND_NOW (dpkg-buildflags'; control
# flow protection is not among Debian 12's flags).
for arch in host armhf; do
    tree=$(mktemp -d)
    for deb in "$work/deb-$arch"/bme680_*.deb "$work/deb-$arch"/python3-bme680_*.deb; do
        dpkg-deb -x "$deb" "$tree"
    done
    mapfile -t elves < <(find "$tree" -type f -exec sh -c 'head -c 4 "$1" | grep ELF >/dev/null' _ {} \; -print | sort)
    [ "${#elves[@]}" -ge 3 ] || { echo "hardening: only ${#elves[@]} binaries in the $arch packages"; exit 1; }
    report=$(hardening-check --nocfprotection "${elves[@]}" 2>&1) ||
        { echo "$report"; echo "hardening-check: $arch binaries lack Debian's hardening"; exit 1; }
    echo "hardening-check: $arch ok (${elves[*]#"$tree"/})"
    rm -rf "$tree"
done

# Each package's own summary line (the Description's first line).
summaries=$(for deb in "$work"/deb-host/*.deb; do dpkg-deb --field "$deb" Description | sed -n 1p; done)
echo "$summaries"
[ "$(sort -u <<<"$summaries" | wc -l)" -eq "$(wc -l <<<"$summaries")" ] ||
    { echo "packages: two packages share a summary line"; exit 1; }
grep -i "built using CMake" <<<"$summaries" >/dev/null && { echo "packages: CPack's placeholder summary"; exit 1; }

# The Python module from its package: python3-bme680 for both
# architectures, and the host's imported from the package's contents alone.
for arch in host armhf; do
    debarch=$([ "$arch" = armhf ] && echo armhf || echo "$host_arch")
    triplet=$([ "$arch" = armhf ] && echo arm-linux-gnueabihf || dpkg-architecture -qDEB_HOST_MULTIARCH)
    py=$(ls "$work/deb-$arch"/python3-bme680_*_"$debarch".deb)
    dpkg-deb --info "$py" | grep -E "Package|Depends"
    # Alone: nothing of the service's package comes with the module.
    tr ',' '\n' <<<"$(dpkg-deb --field "$py" Depends)" | awk '{print $1}' | grep -x bme680 >/dev/null &&
        { echo "$py depends on bme680, whose install starts the service"; exit 1; }
    for script in postinst prerm; do
        dpkg-deb --info "$py" "$script" | grep -E "py3(compile|clean) -p python3-bme680" >/dev/null ||
            { echo "$py: its $script does not byte-compile or clean"; exit 1; }
    done
    check_depends "$py" "$debarch"
    check_deb "$py" "$debarch" usr/lib/python3/dist-packages/bme680/__init__.py \
        usr/lib/python3/dist-packages/bme680/_bme680.pyi usr/lib/python3/dist-packages/bme680/py.typed \
        usr/lib/python3/dist-packages/bme680-1.0.0.dist-info/METADATA \
        "usr/lib/python3/dist-packages/bme680/_bme680.cpython-$(/usr/bin/python3 -c 'import sys; print("%d%d" % sys.version_info[:2])')-$triplet.so"
done
py_root="$root/$work/python-root"
rm -rf "$py_root"
dpkg-deb -x "$(ls "$work/deb-host"/python3-bme680_*_"$host_arch".deb)" "$py_root"
(cd / && PYTHONPATH="$py_root/usr/lib/python3/dist-packages" /usr/bin/python3 -I -c '
import sys
sys.path.insert(0, sys.argv[1])
import bme680
assert bme680.__file__.startswith(sys.argv[1]), bme680.__file__
with bme680.Sensor.simulated() as s:
    m = s.measure()
assert (m.temperature_c, m.pressure_pa, m.humidity_pct, m.gas_ohm) == (26.67, 101179, 49.637, 24527), m.as_dict()
import importlib.metadata as md
assert (md.version("bme680"), md.metadata("bme680")["License"]) == ("1.0.0", "MIT"), md.metadata("bme680")
print("python3-bme680: imported from the package:", m.as_dict())
' "$py_root/usr/lib/python3/dist-packages")

# The unit as the package installs it: systemd-analyze verify in a root made
# of the package, with the units and commands the unit refers to from this
# machine. Any complaint fails.
unit_root="$root/$work/unit-root"
rm -rf "$unit_root"
dpkg-deb -x "$(ls "$work/deb-host"/bme680_*_"$host_arch".deb)" "$unit_root"
mkdir -p "$unit_root/bin"
cp /bin/kill "$unit_root/bin/kill"
for unit in /lib/systemd/system/*.target /lib/systemd/system/*.slice /lib/systemd/system/*.socket; do
    [ -e "$unit_root/usr/lib/systemd/system/$(basename "$unit")" ] || cp "$unit" "$unit_root/usr/lib/systemd/system/"
done
verify=$(systemd-analyze verify --root="$unit_root" --man=no "$unit_root/usr/lib/systemd/system/bme680.service" 2>&1) ||
    { echo "$verify"; echo "systemd-analyze verify fails on the unit"; exit 1; }
[ -z "$verify" ] || { echo "$verify"; echo "systemd-analyze verify complains about the unit"; exit 1; }
echo "systemd unit: verified"
# Configuration errors stop the unit instead of a restart loop; it starts
# after the clock is synchronised where that can be waited for, without
# failing when the wait does.
unit="$unit_root/usr/lib/systemd/system/bme680.service"
for line in "RestartPreventExitStatus=64 65 66 69 77" "After=network.target time-sync.target" "Wants=time-sync.target"; do
    grep -qxF "$line" "$unit" || { echo "systemd unit: no '$line'"; exit 1; }
done
grep -E "^(Requires|Requisite|BindsTo)=.*time-sync" "$unit" && { echo "systemd unit: requires the clock's synchronisation"; exit 1; }
# Its exposure as systemd-analyze scores it (0 to 10, lower is better): under 2.
exposure=$(systemd-analyze security --offline=true --root="$unit_root" \
    "$unit_root/usr/lib/systemd/system/bme680.service" 2>&1 | sed -n 's/.*Overall exposure level for bme680.service: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e < 2.0) }' ||
    { echo "systemd unit: exposure ${exposure:-unknown}, not under 2.0"; exit 1; }
echo "systemd unit: exposure $exposure"

# Shared libraries: SOVERSION'd, and a consumer that loads them.
shared="$root/$work/shared"
cmake -S . -B "$work/build-shared" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DBME680_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build-shared" -j "$jobs" >/dev/null
cmake --install "$work/build-shared" --prefix "$shared" >/dev/null
shared_lib="$shared/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/build-shared/CMakeCache.txt")"
for lib in libbme680.so.1 libbme680_sim.so.1; do
    [ -L "$shared_lib/${lib%.1}" ] && [ -e "$shared_lib/$lib" ] || { echo "missing $lib"; exit 1; }
done
cmake -S tests/consumer -B "$work/consumer-shared" -G Ninja -Dbme680_DIR="$shared_lib/cmake/bme680" >/dev/null
cmake --build "$work/consumer-shared" >/dev/null
ldd "$work/consumer-shared/cxx_consumer" | grep "libbme680_sim.so.1" >/dev/null || { echo "not linked shared"; exit 1; }
LD_LIBRARY_PATH="$shared_lib" "$work/consumer-shared/cxx_consumer"
"$shared/bin/bme680" read --simulate --count 1 >/dev/null
echo "shared libraries: ok"

# Reproducible without the caller's SOURCE_DATE_EPOCH: a second build of the
# host's packages, in another folder and later, gives the same bytes.
(
    cmake -S . -B "$work/build-again" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBME680_BUILD_TESTS=OFF >/dev/null
    cmake --build "$work/build-again" -j "$jobs" >/dev/null
    cd "$work/build-again" && cpack -G DEB -B "$root/$work/deb-again" >/dev/null
)
for deb in "$work"/deb-host/*.deb; do
    again="$work/deb-again/$(basename "$deb")"
    if ! cmp -s "$deb" "$again"; then
        diff <(dpkg-deb --contents "$deb") <(dpkg-deb --contents "$again") || true
        a=$(mktemp -d) && b=$(mktemp -d) && dpkg-deb -x "$deb" "$a" && dpkg-deb -x "$again" "$b"
        diff -rq "$a" "$b" || true
        rm -rf "$a" "$b"
        echo "packages: $(basename "$deb") differs between two builds"
        exit 1
    fi
done
echo "packages: the same bytes from two builds ($(for deb in "$work"/deb-host/*.deb; do printf '%s ' "${deb##*/}"; done))"

# The packages on a clean Debian 12 root, amd64 and armhf.
scripts/clean-root-test.sh "$work/deb-host" "$work/deb-armhf"
