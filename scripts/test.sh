#!/usr/bin/env bash
# Runs every check and every test on both targets, then prints one summary
# of all stages (passed, failed, or skipped with the reason, and the time
# each took); exits non-zero when any stage failed.
#
# - checks: commit subjects (scripts/check_commits.sh) and the format of the
#   C/C++ sources (scripts/check_format.sh);
# - builds, every one with warnings as errors (ARCEXE_WERROR): the native
#   Linux build under AddressSanitizer and UndefinedBehaviorSanitizer (dev),
#   the shipped 32-bit Windows build (win32), the same code as a 64-bit
#   Windows build (win64), and the 32-bit x86 Linux build (i386), which
#   tests the 32-bit data model under qemu-i386 where no 32-bit program can
#   start;
# - tests: the native ones, the Debian package built, listed and, as root,
#   installed and used (scripts/test_deb.sh), the payload reader fuzzed for
#   60 s, the Windows tests under Wine (the 32-bit ones are reported as
#   skipped on a machine whose kernel cannot run 32-bit programs;
#   WINE_REQUIRED=1 makes that a failure) and the i386 tests under qemu.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || { echo "test: setup failed" >&2; exit 1; }

jobs="$(nproc)"
# Every build below, also those that scripts configure themselves.
export ARCEXE_WERROR=ON

names=()
results=()
times=()
declare -A state

# stage NAME NEEDS COMMAND...: runs COMMAND unless a stage it needs (a
# comma-separated list, "-" for none) did not pass.
stage() {
    local name="$1" needs="$2"
    shift 2
    local need list=()
    [[ "$needs" != - ]] && IFS=, read -ra list <<<"$needs"
    for need in "${list[@]}"; do
        if [[ "${state[$need]:-}" != passed ]]; then
            skip "$name" "not run: $need did not pass"
            return
        fi
    done
    echo
    echo "== $name"
    local start=$SECONDS status=0
    "$@" || status=$?
    if ((status == 0)); then
        record "$name" passed $((SECONDS - start)) ""
    else
        record "$name" failed $((SECONDS - start)) "exit status $status"
    fi
}

record() {
    names+=("$1")
    results+=("$2${4:+: $4}")
    times+=("$3")
    state[$1]="$2"
}

skip() {
    record "$1" skipped 0 "$2"
    echo
    echo "== $1: $2"
}

build() {
    cmake --preset "$1" -DARCEXE_WERROR=ON >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

# Whether this kernel starts 32-bit x86 programs (Wine's 32-bit loader is
# one; some kernels refuse them with "Exec format error").
runs_32_bit() {
    [[ -x /usr/lib/wine/wine ]] && /usr/lib/wine/wine --version >/dev/null 2>&1
}

stage "commit subjects" - bash scripts/check_commits.sh
stage "format" - bash scripts/check_format.sh

# The Windows builds use the native arcpack and put their stub beside it,
# so the native tests build and read Windows installers too.
stage "dev build" - build dev
stage "win32 build" "dev build" build win32
stage "win64 build" "dev build" build win64
stage "i386 build" - build i386

stage "dev tests" "dev build,win32 build" ctest --preset dev
stage "Debian package" "win32 build" bash scripts/test_deb.sh
stage "fuzzing (60 s)" - bash fuzz/run.sh 60

if runs_32_bit || [[ "${WINE_REQUIRED:-0}" == 1 ]]; then
    stage "win32 tests (Wine)" "win32 build" ctest --preset win32
else
    skip "win32 tests (Wine)" "not run: this kernel cannot start 32-bit programs (WINE_REQUIRED=1 makes this a failure)"
fi
stage "win64 tests (64-bit Wine)" "win64 build" ctest --preset win64
stage "i386 tests (qemu-i386)" "i386 build" ctest --preset i386

for prefix in build/win32/wineprefix build/win64/wineprefix; do
    [[ -d "$prefix" ]] && WINEPREFIX="$PWD/$prefix" wineserver -k >/dev/null 2>&1 || true
done

passed=0 failed=0 skipped=0
echo
echo "== summary"
for i in "${!names[@]}"; do
    case "${state[${names[$i]}]}" in
        passed) passed=$((passed + 1)) ;;
        failed) failed=$((failed + 1)) ;;
        skipped) skipped=$((skipped + 1)) ;;
    esac
    if [[ "${state[${names[$i]}]}" == skipped ]]; then
        printf '  %-27s %s\n' "${names[$i]}" "${results[$i]}"
    else
        printf '  %-27s %s (%d:%02d)\n' "${names[$i]}" "${results[$i]}" $((times[i] / 60)) $((times[i] % 60))
    fi
done
echo "stages: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
