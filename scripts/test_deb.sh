#!/usr/bin/env bash
# Builds the Debian package of arcpack (package preset: the optimised build,
# with the win32 build's Windows stub, so build win32 first), lists it, and,
# when run as root (CI), installs it with apt, packs a tree for both targets
# with the installed /usr/bin/arcpack from another folder, runs the Linux
# installer and verifies the Windows one, then removes the package again.
# ARCEXE_DEB_INSTALL=0 stops after the listing.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${JOBS:-$(nproc)}"

cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
rm -f build/package/arcpack_*.deb
cpack --preset package >/dev/null
deb="$(ls build/package/arcpack_*.deb)"
echo "== $deb"
dpkg-deb --field "$deb"
contents="$(dpkg-deb --contents "$deb")"
echo "$contents"
for path in usr/bin/arcpack usr/lib/arcexe/arcexe usr/lib/arcexe/arcexe.exe usr/share/man/man1/arcpack.1.gz; do
    grep -q " \./$path\$" <<<"$contents" || { echo "deb: $path is missing" >&2; exit 1; }
done

if [[ "${ARCEXE_DEB_INSTALL:-1}" != 1 || $(id -u) != 0 ]]; then
    echo "deb: not installed (needs root; ARCEXE_DEB_INSTALL=${ARCEXE_DEB_INSTALL:-1})"
    exit 0
fi
if dpkg-query -W -f='${Status}' arcpack 2>/dev/null | grep -q 'install ok installed'; then
    echo "deb: arcpack is already installed on this machine; left as it is" >&2
    exit 1
fi
echo "== installing $deb"
apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$root/$deb" >/dev/null
work="$(mktemp -d)"
trap 'cd /; rm -rf "$work"; apt-get remove -y -qq -o DPkg::Lock::Timeout=600 arcpack >/dev/null' EXIT
cp -a examples/sample "$work/sample"
cd "$work"
/usr/bin/arcpack --version
/usr/bin/arcpack -q --command "" sample -o setup
./setup /Dest="$work/out" >/dev/null 2>&1
diff -r sample out
/usr/bin/arcpack -q --command "cmd /c setup.bat" sample -o setup.exe
/usr/bin/arcpack verify setup.exe
echo "deb: installed, packed a tree for Linux and Windows, the Linux installer ran"
