# Sourced by the Wine wrappers: a private prefix per build tree, quiet Wine,
# a warm server, and one cached probe of whether Wine runs here.
#
# WINE_LOADER picks the loader: "wine" for 32-bit programs (the default),
# /usr/lib/wine/wine64 for 64-bit ones.  The 64-bit build sets it.
: "${WINE_BUILD_DIR:=${ARCEXE_BUILD_DIR:-$PWD}}"
export WINEPREFIX="${WINEPREFIX:-$WINE_BUILD_DIR/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
: "${WINE_LOADER:=wine}"
export WINE_LOADER

wine_usable() {
    local probe="$WINEPREFIX.usable"
    if [[ -f "$probe" ]]; then
        [[ "$(cat "$probe")" == yes ]]
        return
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    # The loader must start at all; on kernels without 32-bit support the
    # 32-bit loader fails with "Exec format error".
    if command -v "$WINE_LOADER" >/dev/null && timeout 180 "$WINE_LOADER" cmd /c exit </dev/null >/dev/null 2>&1; then
        wineserver -p </dev/null >/dev/null 2>&1
        echo yes >"$probe"
        return 0
    fi
    echo no >"$probe"
    return 1
}
