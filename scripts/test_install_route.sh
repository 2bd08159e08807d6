#!/usr/bin/env bash
# The route from source that the README gives: an optimised build of just
# arcpack and the stubs (the Windows stub too, from its own mingw build),
# installed into a scratch prefix; the installed arcpack then packs the
# sample for both targets from another folder, the Linux installer runs and
# the Windows one is verified.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target arcpack stubs
work="$(mktemp -d)"
trap 'cd /; rm -rf "$work"' EXIT
cmake --install build/release --prefix "$work/prefix" >/dev/null
for path in bin/arcpack lib/arcexe/arcexe lib/arcexe/arcexe.exe; do
    [[ -f "$work/prefix/$path" ]] || { echo "install route: $path is missing" >&2; exit 1; }
done
cp -a examples/sample "$work/sample"
cd "$work"
prefix/bin/arcpack -q --command "" sample -o setup
./setup /Dest="$work/out" >/dev/null 2>&1
diff -r sample out
prefix/bin/arcpack -q --command "cmd /c setup.bat" sample -o setup.exe
prefix/bin/arcpack verify setup.exe >/dev/null
echo "install route: installed arcpack packed for Linux and Windows, the Linux installer ran"
