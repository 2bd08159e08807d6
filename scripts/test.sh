#!/usr/bin/env bash
# Runs every test on both targets: the native Linux build under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows builds
# with their tests under Wine: the shipped 32-bit build (reported as skipped
# on a machine whose kernel cannot run 32-bit programs; WINE_REQUIRED=1
# makes that a failure) and the same code as a 64-bit build under 64-bit
# Wine, which runs on every x86-64 machine.  Between them the Debian package
# is built and listed and, as root, installed and used (scripts/test_deb.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs="$(nproc)"
# Both builds first: the Windows build puts its stub beside the native
# arcpack, so the native tests build and read Windows installers too.
echo "== building: native Linux x86-64 (dev: Debug, ASan+UBSan), 32-bit Windows (win32), 64-bit Windows (win64)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs"

echo "== native Linux tests"
ctest --preset dev

echo "== the Debian package: built, listed, installed and used"
bash scripts/test_deb.sh

echo "== fuzzing the payload reader (60 s)"
bash fuzz/run.sh 60

echo "== 32-bit Windows tests under Wine"
status=0
ctest --preset win32 || status=$?
echo "== 64-bit Windows tests under 64-bit Wine"
ctest --preset win64 || status=$?
for prefix in build/win32/wineprefix build/win64/wineprefix; do
    [[ -d "$prefix" ]] && WINEPREFIX="$PWD/$prefix" wineserver -k >/dev/null 2>&1 || true
done
exit $status
