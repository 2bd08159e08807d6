#!/usr/bin/env bash
# Runs every test on both targets: the native Linux build under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the 32-bit Windows
# build with its tests under Wine (reported as skipped on a machine whose
# kernel cannot run 32-bit programs; WINE_REQUIRED=1 makes that a failure).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs="$(nproc)"
echo "== native Linux x86-64 (dev: Debug, ASan+UBSan)"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev

echo "== 32-bit Windows (win32: i686-w64-mingw32, tests under Wine)"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
status=0
ctest --preset win32 || status=$?
wineserver -k >/dev/null 2>&1 || true
exit $status
