#!/usr/bin/env bash
# Runs a Windows test program under Wine with the build tree's own prefix:
#   wine-run.sh PROGRAM ARGS...         PROGRAM under $WINE_LOADER
#   wine-run.sh --host COMMAND ARGS...  a host command that starts Windows
#                                       programs itself (the end-to-end tests)
# 32-bit Wine runs through qemu-i386 where the kernel starts no 32-bit
# program (wine-env.sh).  Exits 77 (ctest's skip code) when Wine cannot
# start here at all; WINE_REQUIRED=1 turns that into a failure.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/wine-env.sh"
if ! wine_usable; then
    echo "wine-run: Wine cannot start ($WINE_LOADER) on this machine; skipped" >&2
    [[ "${WINE_REQUIRED:-0}" == 1 ]] && exit 1
    exit 77
fi
wine_server
if [[ "${1:-}" == --host ]]; then
    shift
    exec "${wine_route[@]}" "$@"
fi
exec "${wine_route[@]}" "$WINE_LOADER" "$@"
