#!/usr/bin/env bash
# The main job: packs the sample tree in examples/sample into a Linux and a
# Windows installer with arcpack, runs them and shows what they did.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh >/dev/null

jobs="$(nproc)"
cmake --preset dev >/dev/null && cmake --build --preset dev -j "$jobs" >/dev/null
cmake --preset win32 >/dev/null && cmake --build --preset win32 -j "$jobs" >/dev/null
arcpack="$root/build/dev/tools/arcpack/arcpack"
out="$root/build/demo"
rm -rf "$out" && mkdir -p "$out"

echo "== Linux installer: extract, run setup.sh, wait for it, delete the tree"
"$arcpack" --command "sh setup.sh" --type 3 examples/sample -o "$out/sample-setup"
"$out/sample-setup" "/Dest=$out/linux"
echo "(exit code $?; what is left in $out/linux:)"
find "$out/linux" | sed "s#^$out/##"

echo
echo "== Linux installer of type 2: extract, start setup.sh, keep the tree"
"$arcpack" --command "sh setup.sh" --type 2 examples/sample -o "$out/sample-keep"
"$out/sample-keep" "/Dest=$out/linux-kept"
sleep 0.5
echo "(the extracted tree:)"
find "$out/linux-kept" -printf '%M %TY-%Tm-%Td %TH:%TM  %P\n' | sort -k3

echo
echo "== Windows installer: the payload is resource RT_RCDATA 1 of the PE"
"$arcpack" --command "cmd /c setup.bat" --type 3 examples/sample -o "$out/sample-setup.exe"
wrestool -l "$out/sample-setup.exe"
source cmake/wine-env.sh
WINE_BUILD_DIR="$root/build/win32"
export WINEPREFIX="$WINE_BUILD_DIR/wineprefix"
if wine_usable; then
    "${wine_route[@]}" wine "$out/sample-setup.exe" "/Dest=Z:${out//\//\\}\\windows"
    echo "(exit code $?)"
    wineserver -k >/dev/null 2>&1 || true
else
    # This kernel starts no 32-bit program: show the same Windows code as a
    # 64-bit installer under 64-bit Wine instead.
    echo "(this machine's kernel cannot run 32-bit programs; running the 64-bit Windows build instead)"
    cmake --preset win64 >/dev/null && cmake --build --preset win64 -j "$jobs" >/dev/null
    "$arcpack" --stub build/win64/tools/libs/arcexe/arcexe.exe --command "cmd /c setup.bat" --type 2 \
        examples/sample -o "$out/sample-setup64.exe"
    export WINEPREFIX="$root/build/win64/wineprefix" WINE_LOADER=/usr/lib/wine/wine64
    source cmake/wine-env.sh
    if wine_usable; then
        "$WINE_LOADER" "$out/sample-setup64.exe" "/Dest=Z:${out//\//\\}\\windows"
        echo "(exit code $?; the extracted tree:)"
        find "$out/windows" | sed "s#^$out/##"
        WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
    else
        echo "(64-bit Wine cannot start here either)"
    fi
fi
