#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build and test both
# targets: native gcc/clang, mingw-w64 (posix threads) with zlib for mingw,
# GoogleTest sources, Google Benchmark, Capstone, Wine with the i386
# architecture, icoutils (wrestool) and the benchmark peers.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    updated=0
fi

pkgs=(build-essential cmake ninja-build pkg-config clang
      zlib1g-dev libgtest-dev googletest libbenchmark-dev libcapstone-dev
      g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix libz-mingw-w64-dev
      wine wine32:i386 icoutils makeself 7zip hyperfine xxd python3)
for p in "${pkgs[@]}"; do have "$p" || need+=("$p"); done

if ((${#need[@]})); then
    echo "setup: installing ${need[*]}"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
echo "setup: all dependencies present"
