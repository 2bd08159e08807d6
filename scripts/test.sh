#!/usr/bin/env bash
# Runs every check and every test on both targets, then prints one summary
# of all stages (passed, failed, or skipped with the reason, and the time
# each took); exits non-zero when any stage failed.
#
# - checks: commit subjects (scripts/check_commits.sh), the format of the
#   C/C++ sources (scripts/check_format.sh) and, after the builds, the docs
#   (scripts/check_docs.sh: links, README length, documented stub sizes);
# - builds, every one with warnings as errors (ARCEXE_WERROR): the native
#   Linux build under AddressSanitizer and UndefinedBehaviorSanitizer (dev),
#   the shipped 32-bit Windows build (win32), the same code as a 64-bit
#   Windows build (win64), and the 32-bit x86 Linux build (i386), which
#   tests the 32-bit data model under qemu-i386 where no 32-bit program can
#   start;
# - tests: the native ones, the Debian package built, listed and, as root,
#   installed and used (scripts/test_deb.sh), the payload reader fuzzed for
#   60 s, the Windows tests under Wine (the 32-bit ones are reported as
#   skipped on a machine whose kernel cannot run 32-bit programs, unless
#   ARCEXE_WINE32_ROUTE=1 runs them through qemu-i386, see
#   cmake/wine32-route.sh; WINE_REQUIRED=1 makes a skip a failure) and the
#   i386 tests under qemu, and the thread, lock, watchdog and registry
#   tests under ThreadSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || { echo "test: setup failed" >&2; exit 1; }

# JOBS=N runs N jobs at a time instead of one per processor (a shared
# machine); scripts/test_deb.sh takes it too.
jobs="${JOBS:-$(nproc)}"
export JOBS="$jobs"
# Every build below, also those that scripts configure themselves.
export ARCEXE_WERROR=ON
# ARCEXE_WINE32_ROUTE=1 runs the shipped program's tests through 32-bit
# Wine under qemu-i386 where the kernel starts no 32-bit program.
export ARCEXE_WINE32_ROUTE="${ARCEXE_WINE32_ROUTE:-0}"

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

# The thread, lock, watchdog and registry tests under ThreadSanitizer: a
# build of those programs only.
tsan_tests() {
    build tsan && ctest --preset tsan
}

# Whether 32-bit Wine starts here: natively, or through qemu-i386 where
# this kernel refuses 32-bit programs ("Exec format error").
runs_32_bit() {
    [[ -x /usr/lib/wine/wine ]] &&
        { /usr/lib/wine/wine --version >/dev/null 2>&1 ||
            { [[ $ARCEXE_WINE32_ROUTE == 1 ]] && cmake/wine32-route.sh --check >/dev/null 2>&1; }; }
}

# The Windows tests of a build: one Wine server for the whole stage (every
# program starts faster), programs in parallel, the server ended after.
wine_tests() {
    local preset="$1" loader="$2" status=0
    (
        export WINEPREFIX="$PWD/build/$preset/wineprefix" WINE_LOADER="$loader"
        source cmake/wine-env.sh
        wine_server
    )
    ctest --preset "$preset" -j "$jobs" || status=$?
    WINEPREFIX="$PWD/build/$preset/wineprefix" wineserver -k >/dev/null 2>&1 || true
    return $status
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
stage "docs" "dev build,win32 build" bash scripts/check_docs.sh
stage "Debian package" "win32 build" bash scripts/test_deb.sh
stage "install route (stubs)" - bash scripts/test_install_route.sh
stage "fuzzing (60 s)" - bash fuzz/run.sh 60

if runs_32_bit || [[ "${WINE_REQUIRED:-0}" == 1 ]]; then
    stage "win32 tests (Wine)" "win32 build" wine_tests win32 wine
else
    skip "win32 tests (Wine)" "not run: 32-bit Wine cannot start here (WINE_REQUIRED=1 makes this a failure)"
fi
stage "win64 tests (64-bit Wine)" "win64 build" wine_tests win64 /usr/lib/wine/wine64
stage "i386 tests (qemu-i386)" "i386 build" ctest --preset i386
stage "tsan tests" - tsan_tests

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
