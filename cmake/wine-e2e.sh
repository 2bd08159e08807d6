#!/usr/bin/env bash
# Runs the Windows end-to-end tests with the build tree's Wine prefix; 77
# (skip) when this machine cannot run 32-bit Windows programs.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/wine-env.sh"
if ! wine_usable; then
    echo "wine-e2e: Wine cannot start ($WINE_LOADER) on this machine; skipped" >&2
    [[ "${WINE_REQUIRED:-0}" == 1 ]] && exit 1
    exit 77
fi
exec "$@"
