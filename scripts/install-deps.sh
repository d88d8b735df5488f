#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev clang-format clang-tidy lld
    googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
    g++-arm-linux-gnueabihf qemu-user qemu-system-arm
    gcc-arm-none-eabi libnewlib-arm-none-eabi
    valgrind groff-base man-db pkgconf dpkg-dev python3
    libboost-dev libyaml-dev libyaml-dev:armhf zlib1g-dev zlib1g-dev:armhf libcrypt-dev libcrypt-dev:armhf
    libssl-dev libssl-dev:armhf libcpp-httplib-dev nlohmann-json3-dev libsystemd-dev
    libcpp-httplib-dev:armhf libsystemd-dev:armhf
    prometheus chromium systemd lintian debootstrap openssl curl
    libmosquitto-dev libmosquitto-dev:armhf mosquitto mosquitto-clients influxdb
    pybind11-dev python3-dev python3-pytest libpython3-dev:armhf python3-venv python3-mypy python3-pandas
    libsnappy1v5 libsnappy1v5:armhf
    prometheus-alertmanager devscripts
    wrk python3-prometheus-client
)

# The live page's chart library comes from the npm registry: Debian's npm
# where the machine has no npm of its own.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# armhf libraries come through multiarch.
if ! dpkg --print-foreign-architectures | grep -x armhf >/dev/null; then
    $sudo dpkg --add-architecture armhf
fi
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
