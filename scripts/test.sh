#!/usr/bin/env bash
# Runs every test on both targets: the native Linux build under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the 32-bit Windows
# build with its tests under Wine (reported as skipped on a machine whose
# kernel cannot run 32-bit programs; WINE_REQUIRED=1 makes that a failure).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs="$(nproc)"
# Both builds first: the Windows build puts its stub beside the native
# arcpack, so the native tests build and read Windows installers too.
echo "== building: native Linux x86-64 (dev: Debug, ASan+UBSan) and 32-bit Windows (win32)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"

echo "== native Linux tests"
ctest --preset dev

echo "== fuzzing the payload reader (60 s)"
bash fuzz/run.sh 60

echo "== 32-bit Windows tests under Wine"
status=0
ctest --preset win32 || status=$?
wineserver -k >/dev/null 2>&1 || true
exit $status
