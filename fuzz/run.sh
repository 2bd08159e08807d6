#!/usr/bin/env bash
# Builds the payload fuzz target with clang, builds its seed corpus from
# real installers and hand-made payloads, and fuzzes for SECONDS (default
# 60).  Exits non-zero on any crash, hang (over 10 s), out-of-memory or
# leak; the input that caused it is left in build/fuzz/artifacts/.
#
#   bash fuzz/run.sh [SECONDS]
#   FUZZ_FORK=8 bash fuzz/run.sh 600    # several fuzzing processes at once
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="$(nproc)"

echo "== fuzz: native arcpack for the seeds (build/fuzz-host)"
cmake -S . -B build/fuzz-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DARCEXE_TESTS=OFF >/dev/null
cmake --build build/fuzz-host --target arcpack -j "$jobs" >/dev/null

echo "== fuzz: payload_fuzz with clang (build/fuzz)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DARCEXE_FUZZ=ON -DARCEXE_TESTS=OFF >/dev/null
cmake --build build/fuzz --target payload_fuzz -j "$jobs" >/dev/null

seeds=build/fuzz/seeds
corpus=build/fuzz/corpus       # grows across local runs; a clean clone starts empty
artifacts=build/fuzz/artifacts
log=build/fuzz/fuzz.log
rm -rf "$seeds" "$artifacts"
mkdir -p "$corpus" "$artifacts"
python3 fuzz/make_seeds.py build/fuzz-host/tools/arcpack/arcpack "$seeds"

extra=()
if [[ -n "${FUZZ_FORK:-}" ]]; then
    extra+=("-fork=$FUZZ_FORK")
fi

echo "== fuzz: ${seconds} s"
status=0
build/fuzz/fuzz/payload_fuzz "$corpus" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
    -dict=fuzz/payload.dict -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "${extra[@]}" >"$log" 2>&1 || status=$?

found=$(find "$artifacts" -type f | wc -l)
if ((status != 0 || found != 0)); then
    tail -n 60 "$log"
    echo "fuzz: FAILED (exit $status); inputs in $artifacts:"
    ls -l "$artifacts"
    exit 1
fi
grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 5 "$log"
echo "fuzz: no crash, hang or leak in ${seconds} s"
