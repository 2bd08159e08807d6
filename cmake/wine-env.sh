# Sourced by the Wine wrappers: a private prefix per build tree, quiet Wine,
# a warm server, and one cached probe of whether 32-bit programs run here.
: "${WINE_BUILD_DIR:=${ARCEXE_BUILD_DIR:-$PWD}}"
export WINEPREFIX="${WINEPREFIX:-$WINE_BUILD_DIR/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

wine_usable() {
    local probe="$WINEPREFIX.usable"
    if [[ -f "$probe" ]]; then
        [[ "$(cat "$probe")" == yes ]]
        return
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    # A 32-bit ELF loader must start at all; on kernels without 32-bit
    # support /usr/lib/wine/wine fails with "Exec format error".
    if command -v wine >/dev/null && timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1; then
        wineserver -p </dev/null >/dev/null 2>&1
        echo yes >"$probe"
        return 0
    fi
    echo no >"$probe"
    return 1
}
