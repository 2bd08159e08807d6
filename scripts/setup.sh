#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test both
# targets: gcc/clang, CMake and Ninja, zlib for Linux and for mingw,
# mingw-w64 with the posix thread model (i686 for the shipped program,
# x86-64 for the Windows test build), GoogleTest sources, Google Benchmark,
# Capstone, Wine for 32- and 64-bit programs, icoutils (wrestool),
# Python, pandoc (the man page), osslsigncode and openssl (signed Windows
# installers and their tests), dpkg-dev and file (the Debian package) and
# the benchmark peers.  Does nothing when all is present.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev python3 xxd time
      zlib1g-dev libgtest-dev googletest libbenchmark-dev libcapstone-dev
      g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix libz-mingw-w64-dev
      g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
      wine wine32:i386 wine64 icoutils makeself 7zip hyperfine
      pandoc osslsigncode openssl dpkg-dev file p7zip-full pigz strace)
# Build hygiene: clang-format (scripts/check_format.sh); the i386 Linux
# build: cross compiler, i386 zlib and Capstone, qemu-i386 for its tests.
pkgs+=(clang-format g++-i686-linux-gnu qemu-user zlib1g-dev:i386 libcapstone-dev:i386)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
need=()
for p in "${pkgs[@]}"; do installed "$p" || need+=("$p"); done
if ((${#need[@]})); then
    echo "setup: installing ${need[*]}"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
echo "setup: all dependencies present"
