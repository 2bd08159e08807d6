#!/usr/bin/env bash
# Runs a Windows test program under Wine with the build tree's own prefix:
#   wine-run.sh PROGRAM ARGS...         PROGRAM under $WINE_LOADER
#   wine-run.sh --host COMMAND ARGS...  a host command that starts Windows
#                                       programs itself (the end-to-end tests)
# Exits 77 (ctest's skip code) when Wine cannot start here at all (a kernel
# without 32-bit support cannot run the 32-bit loader); WINE_REQUIRED=1
# turns that into a failure.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/wine-env.sh"
if ! wine_usable; then
    echo "wine-run: Wine cannot start ($WINE_LOADER) on this machine; skipped" >&2
    [[ "${WINE_REQUIRED:-0}" == 1 ]] && exit 1
    exit 77
fi
if [[ "${1:-}" == --host ]]; then
    shift
    exec "$@"
fi
exec "$WINE_LOADER" "$@"
