#!/usr/bin/env bash
# End to end on a real 32-bit ARM Linux kernel: boots Debian's armhf kernel
# under qemu-system-arm with an initramfs holding busybox, i2c-dev, an
# i2c-stub module built here and a static armhf bme680, and checks what the
# tool reads from the stub through i2c-dev. The packages, kernel and module
# are cached between runs in $BME680_KERNEL_CACHE.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$(pwd)
cache=${BME680_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/bme680-kernel-test}
timeout_s=${BME680_KERNEL_TIMEOUT:-300}

die() {
    echo "kernel test: $*" >&2
    exit 1
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! command -v qemu-system-arm >/dev/null || ! command -v cpio >/dev/null; then
    $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends qemu-system-arm cpio ||
        die "cannot install qemu-system-arm and cpio"
fi
if ! dpkg --print-foreign-architectures | grep -x armhf >/dev/null; then
    $sudo dpkg --add-architecture armhf
    $sudo apt-get update -q || die "apt-get update failed"
fi
abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | sed -n 's/.*Depends: linux-image-\(.*\)-armmp:armhf/\1/p' | sed -n 1p)
if [ -z "$abi" ]; then
    $sudo apt-get update -q || true
    abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | sed -n 's/.*Depends: linux-image-\(.*\)-armmp:armhf/\1/p' | sed -n 1p)
fi
[ -n "$abi" ] || die "no armhf kernel package can be had (linux-image-armmp:armhf); the test cannot run here"
release="$abi-armmp"
kver=$(echo "$abi" | cut -d. -f1,2)  # 6.1.0-59 -> 6.1
work="$cache/$release"
mkdir -p "$work/debs"

# Packages, unpacked once per kernel release.
if [ ! -f "$work/unpacked" ]; then
    (cd "$work/debs" && apt-get download "linux-image-$release:armhf" "linux-headers-$release:armhf" \
        "linux-headers-$abi-common" "linux-kbuild-$kver" "linux-source-$kver" busybox-static:armhf) ||
        die "cannot download the kernel packages for $release"
    rm -rf "$work/root"
    for deb in "$work"/debs/*.deb; do
        case "$deb" in *linux-source*) continue ;; esac
        dpkg-deb -x "$deb" "$work/root"
    done
    touch "$work/unpacked"
fi
root="$work/root"
headers="$root/usr/src/linux-headers-$release"

# i2c-stub, built out of tree against the unpacked headers.
if [ ! -f "$work/stub/i2c-stub.ko" ]; then
    mkdir -p "$work/stub"
    dpkg-deb --fsys-tarfile "$work"/debs/linux-source-"$kver"_*.deb |
        tar -xf - -O "./usr/src/linux-source-$kver.tar.xz" |
        tar -xJf - -O "linux-source-$kver/drivers/i2c/i2c-stub.c" >"$work/stub/i2c-stub.c"
    echo 'obj-m := i2c-stub.o' >"$work/stub/Kbuild"
    sed -i "s|^include /usr/src/|include $root/usr/src/|" "$headers/Makefile"
    make -s -C "$headers" M="$work/stub" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- modules ||
        die "building i2c-stub failed"
fi

# The armhf bme680, linked against Debian's armhf libraries (multiarch).
build="$root_dir/build/kernel-armhf"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root_dir/cmake/toolchains/arm-linux-gnueabihf.cmake" \
    -DCMAKE_EXE_LINKER_FLAGS= -DBME680_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bme680-cli >"$cache/build.log" 2>&1 || { tail -20 "$cache/build.log"; die "building the armhf tool failed"; }

# The initramfs.
initrd="$build/initramfs"
rm -rf "$initrd"
mkdir -p "$initrd"/{bin,lib,proc,sys,dev,tmp}
cp "$root/bin/busybox" "$initrd/bin/busybox"
for applet in sh mount insmod rmmod i2cset i2cdump grep poweroff printf sed tr cmp sleep kill cat wc wget ip; do
    ln -s busybox "$initrd/bin/$applet"
done
cp "$root/lib/modules/$release/kernel/drivers/i2c/i2c-dev.ko" "$initrd/lib/"
cp "$work/stub/i2c-stub.ko" "$initrd/lib/"
cp "$build/app/bme680" "$initrd/bin/bme680"
# Its loader and every library it needs, from this machine's armhf packages.
mkdir -p "$initrd/lib/arm-linux-gnueabihf"
cp -L /lib/ld-linux-armhf.so.3 "$initrd/lib/" || die "no armhf loader (libc6:armhf)"
queue=("$build/app/bme680")
while [ ${#queue[@]} -gt 0 ]; do
    elf=${queue[0]}
    queue=("${queue[@]:1}")
    for lib in $(arm-linux-gnueabihf-readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -e "$initrd/lib/arm-linux-gnueabihf/$lib" ] && continue
        found=""
        for dir in /lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf; do
            [ -e "$dir/$lib" ] && found="$dir/$lib" && break
        done
        [ -n "$found" ] || die "$lib, which $elf needs, is not installed for armhf"
        cp -L "$found" "$initrd/lib/arm-linux-gnueabihf/$lib"
        queue+=("$initrd/lib/arm-linux-gnueabihf/$lib")
    done
done
cp tests/kernel/init.sh "$initrd/init"
chmod +x "$initrd/init"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -9) >"$build/initramfs.cpio.gz"

# Boot; qemu exits 0 even after a panic, so the marker line decides.
log="$build/console.log"
set +e
timeout "$timeout_s" qemu-system-arm -M virt -cpu cortex-a15 -m 256M -nographic -no-reboot -nic none \
    -kernel "$root/boot/vmlinuz-$release" -initrd "$build/initramfs.cpio.gz" \
    -append "console=ttyAMA0 panic=-1 quiet" </dev/null >"$log" 2>&1
qemu_status=$?
set -e
tr -d '\r' <"$log" >"$log.txt"
sed -n '/^--- /,/BME680-KERNEL-TEST-STATUS/p' "$log.txt"
grep '^KERNEL-TEST FAIL' "$log.txt" || true
[ "$qemu_status" -ne 124 ] || die "the VM timed out after ${timeout_s}s (console: $log.txt)"
status=$(sed -n 's/^BME680-KERNEL-TEST-STATUS=\([0-9]*\)$/\1/p' "$log.txt" | tail -1)
[ -n "$status" ] || die "no marker line on the console (qemu exit $qemu_status; console: $log.txt)"
[ "$status" -eq 0 ] || die "$status checks failed inside the VM"
echo "kernel test: passed on $release"
