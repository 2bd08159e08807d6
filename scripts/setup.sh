#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test both
# targets: gcc/clang, CMake and Ninja, zlib for Linux and for mingw,
# mingw-w64 with the posix thread model (i686 for the shipped program,
# x86-64 for the Windows test build), GoogleTest sources, Google Benchmark,
# Capstone, Wine for 32- and 64-bit programs, icoutils (wrestool),
# Python, pandoc (the man page), osslsigncode and openssl (signed Windows
# installers and their tests), dpkg-dev and file (the Debian package) and
# the benchmark peers; and Debian's Capstone sources, which the Windows
# builds cross-compile (unpacked into /usr/local/src/arcexe/capstone, with
# a deb-src entry for bookworm added when the machine has none); and a
# newer qemu-i386 for 32-bit Wine (below).  Does nothing when all is
# present.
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

# Capstone for the Windows builds: Debian's source package, built by
# cmake/capstone.cmake with the mingw compiler.
capstone_src=/usr/local/src/arcexe/capstone
if [[ ! -f $capstone_src/CMakeLists.txt ]]; then
    lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
    if ! grep -hsqE '^(deb-src[[:space:]].*[[:space:]]bookworm[[:space:]]|Types:.*deb-src)' "${lists[@]}"; then
        # The mirror of the existing bookworm entry (one-line or deb822 form).
        mirror=$(grep -hsE '^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[a-z]+://[^[:space:]]+[[:space:]]+bookworm[[:space:]]' \
                     "${lists[@]}" | head -n1 | sed -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/' || true)
        if [[ -z $mirror ]]; then
            mirror=$(awk 'BEGIN { RS = "" } /(^|\n)Suites:([^\n]*[[:space:]])?bookworm([[:space:]]|$)/ {
                              if (match($0, /URIs:[[:space:]]*[^[:space:]]+/)) {
                                  uri = substr($0, RSTART, RLENGTH); sub(/URIs:[[:space:]]*/, "", uri); print uri; exit } }' \
                         /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
        fi
        mirror=${mirror:-http://deb.debian.org/debian}
        keyring=/usr/share/keyrings/debian-archive-keyring.gpg
        options=""
        [[ -f $keyring ]] && options="[signed-by=$keyring] "
        echo "setup: adding deb-src $mirror bookworm main"
        echo "deb-src ${options}$mirror bookworm main" >/etc/apt/sources.list.d/arcexe-deb-src.list
    fi
    echo "setup: fetching the Capstone sources into $capstone_src"
    apt-get update -qq -o DPkg::Lock::Timeout=600
    work=$(mktemp -d)
    (cd "$work" && apt-get source -qq -o APT::Sandbox::User=root capstone >/dev/null)
    mkdir -p "$(dirname "$capstone_src")"
    rm -rf "$capstone_src"
    mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'capstone-*' | head -n1)" "$capstone_src"
    rm -rf "$work"
fi
# 32-bit Wine under user emulation: bookworm's qemu-i386 (7.2) mis-runs
# Wine's threads (random exits, segfaults, breakpoints, hangs), the one from
# bookworm-backports does not.  Only its qemu-i386 is taken, unpacked from
# the package into a folder of its own, so the system's qemu-user (the i386
# Linux tests) stays as it is.  The backports entry has the archive's low
# default priority: nothing else is installed from it.
qemu_dir=/usr/local/lib/arcexe/qemu
fetch_qemu() {
    if ! grep -hsqE '(^deb[[:space:]].*[[:space:]]bookworm-backports[[:space:]]|^Suites:.*bookworm-backports)' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
        local keyring=/usr/share/keyrings/debian-archive-keyring.gpg options=""
        [[ -f $keyring ]] && options="[signed-by=$keyring] "
        echo "setup: adding deb ${options}http://deb.debian.org/debian bookworm-backports main"
        echo "deb ${options}http://deb.debian.org/debian bookworm-backports main" \
            >/etc/apt/sources.list.d/arcexe-backports.list
    fi
    echo "setup: fetching qemu-i386 from bookworm-backports into $qemu_dir"
    apt-get update -qq -o DPkg::Lock::Timeout=600 || return 1
    local work deb
    work=$(mktemp -d)
    chmod 755 "$work"
    (cd "$work" && apt-get download -qq qemu-user/bookworm-backports 2>&1 | grep -v unsandboxed || true)
    deb=$(find "$work" -maxdepth 1 -name 'qemu-user_*.deb' | head -n1)
    if [[ -z $deb ]] || ! dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" ./usr/bin/qemu-i386; then
        rm -rf "$work"
        return 1
    fi
    mkdir -p "$qemu_dir"
    install -m 755 "$work/usr/bin/qemu-i386" "$qemu_dir/qemu-i386"
    rm -rf "$work"
    "$qemu_dir/qemu-i386" --version | head -n1
}
# Only the 32-bit Wine route needs it: a failed fetch leaves that route
# unavailable and is no reason to stop.
if [[ ! -x $qemu_dir/qemu-i386 ]] && ! fetch_qemu; then
    echo "setup: qemu-i386 from bookworm-backports could not be fetched; 32-bit Wine has no route here" >&2
fi
echo "setup: all dependencies present"
