#!/usr/bin/env bash
# Formats every tracked C and C++ source in place as .clang-format says
# (Debian 12's clang-format 14, which scripts/setup.sh installs).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.c' '*.cpp' '*.h' '*.inc' | xargs -0 -r -P "$(nproc)" -n 16 clang-format -i
