#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted as .clang-format
# says (clang-format --dry-run --Werror; Debian 12's clang-format 14).
# Names each file that is not and exits 1; scripts/format.sh formats them.
set -euo pipefail
cd "$(dirname "$0")/.."
count="$(git ls-files -- '*.c' '*.cpp' '*.h' '*.inc' | wc -l)"
status=0
report="$(git ls-files -z -- '*.c' '*.cpp' '*.h' '*.inc' |
    xargs -0 -r -P "$(nproc)" -n 16 clang-format --dry-run --Werror 2>&1)" || status=$?
if ((status)); then
    bad="$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)"
    if [[ -z "$bad" ]]; then
        echo "$report" >&2   # clang-format itself failed
    else
        sed 's/^/check_format: not formatted: /' <<<"$bad" >&2
    fi
    echo "check_format: $(grep -c . <<<"$bad") of $count files differ from .clang-format (bash scripts/format.sh formats them)" >&2
    exit 1
fi
echo "check_format: $count files formatted"
