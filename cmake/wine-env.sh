# Sourced by the Wine wrappers: a private prefix per build tree, quiet Wine,
# a warm server, the route for 32-bit programs, and one cached probe of
# whether Wine runs here.
#
# WINE_LOADER picks the loader: "wine" for 32-bit programs (the default),
# /usr/lib/wine/wine64 for 64-bit ones.  The 64-bit build sets it.
: "${WINE_BUILD_DIR:=${ARCEXE_BUILD_DIR:-$PWD}}"
export WINEPREFIX="${WINEPREFIX:-$WINE_BUILD_DIR/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
: "${WINE_LOADER:=wine}"
export WINE_LOADER
wine_env_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# wine_route: what runs a Wine command.  With ARCEXE_WINE32_ROUTE=1, 32-bit
# Wine on a kernel that starts no 32-bit program goes through qemu-i386
# (wine32-route.sh).
wine_route=()
if [[ "${ARCEXE_WINE32_ROUTE:-0}" == 1 && "$WINE_LOADER" != *wine64 ]] &&
    ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    wine_route=("$wine_env_dir/wine32-route.sh")
fi

# One Wine server for the prefix, kept up for good and started here, outside
# any namespace of the route: a server that a client started inside its own
# namespace could not read the memory of clients in the others (Wine reads a
# process's memory through the server), and would end when idle.  Debian's
# wineserver script asks for no persistence, so the binary is called.
wine_server() {
    local server=/usr/lib/wine/wineserver64
    [[ -x $server ]] || server=/usr/lib/wine/wineserver32
    [[ -x $server ]] || server=wineserver
    # The server needs the prefix folder; Wine fills it on first use.
    mkdir -p "$WINEPREFIX"
    # Exits non-zero when the server is up already.
    "$server" -p </dev/null >/dev/null 2>&1 || return 0
    # A fresh server: Wine's own services start with the first program and
    # inherit its standard handles, which the server then holds open; a
    # caller reading that program's output through a pipe would wait for
    # its end as long as the server lives.  They start here instead, on
    # null handles.  (Under the 32-bit route they would start inside one
    # test's namespace: there the first program starts them.)
    if ((${#wine_route[@]} == 0)) && command -v "$WINE_LOADER" >/dev/null; then
        "$WINE_LOADER" cmd /c exit </dev/null >/dev/null 2>&1 || true
    fi
}

wine_usable() {
    local probe="$WINEPREFIX.usable"
    ((${#wine_route[@]})) && probe+="-route"
    if [[ -f "$probe" ]]; then
        [[ "$(cat "$probe")" == yes ]]
        return
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Tests start in parallel: one of them makes the prefix, the others
    # wait for its verdict.
    exec {wine_lock}>"$WINEPREFIX.lock"
    flock "$wine_lock"
    if [[ ! -f "$probe" ]]; then
        # The loader must start at all; on kernels without 32-bit support
        # and without the route the 32-bit loader fails with "Exec format
        # error".  Making the prefix under emulation takes minutes.
        if command -v "$WINE_LOADER" >/dev/null && wine_server &&
            timeout 900 "${wine_route[@]}" "$WINE_LOADER" cmd /c exit </dev/null >/dev/null 2>&1; then
            echo yes >"$probe"
        else
            echo no >"$probe"
        fi
    fi
    flock -u "$wine_lock"
    exec {wine_lock}>&-
    [[ "$(cat "$probe")" == yes ]]
}
