#!/usr/bin/env bash
# Extraction speed and memory of a Linux installer beside its peers.
#
#   bash bench/peers.sh
#
# Knobs: REPS (extractions per tool and tree, default 5), BUILD_REPS
# (timed builds, default 3), SEVENZIP_LEVEL (default 3), BENCH_DIR, KEEP=1.
# About two and a half minutes on an 8-core machine.
#
# Builds the release preset's arcpack, makes two deterministic trees (many
# small files; a few large files, half compressible text and half seeded
# random bytes) and times, for each tree, the median wall time and peak
# resident memory (GNU time's %M: the largest single process of the run) of:
#   ours      ./setup /Dest=DIR           (arcpack's Linux installer)
#   tar       tar -xzf tree.tar.gz -C DIR
#   makeself  ./tree.run --noexec --target DIR   (its CRC and MD5 checks on)
#   7-Zip     7zz x tree.7z -oDIR  -- Debian's 7zip ships no console SFX
#             module (no 7zCon.sfx), so this is the plain extraction of a .7z;
#             built at -mx=3, because the default -mx=5 needs over three
#             minutes for the large tree's text on this kind of machine
# plus the time to build the installer against tar -czf.  A peer that is
# not installed is left out.  This is a measurement, not a test: nothing
# here passes or fails on a number.
#
# The installer maps its own file and reads the payload in place, so the
# payload pages it touches count in its resident set (file-backed and
# reclaimable, unlike a heap).  Scratch data goes to BENCH_DIR (default
# build/peers-bench, about 1.3 GB while it runs; removed at the end unless
# KEEP=1, which also keeps every sample in BENCH_DIR/results).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh >/dev/null  # the peers (tar, makeself, 7zip) and GNU time
reps="${REPS:-5}"
sevenzip_level="${SEVENZIP_LEVEL:-3}"
build_reps="${BUILD_REPS:-3}"
scratch="${BENCH_DIR:-$root/build/peers-bench}"
TIME=/usr/bin/time

[[ -x $TIME ]] || { echo "peers: GNU time is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== [${SECONDS}s] build: release preset (arcpack and its Linux stub)"
cmake --preset release >/dev/null
cmake --build --preset release --target arcpack -j "$(nproc)" >/dev/null
arcpack="$root/build/release/tools/arcpack/arcpack"

have_makeself=0; command -v makeself >/dev/null && have_makeself=1
have_7z=0; command -v 7zz >/dev/null && have_7z=1

rm -rf "$scratch"
mkdir -p "$scratch"
trap '[[ ${KEEP:-0} == 1 ]] || rm -rf "$scratch"' EXIT

echo "== [${SECONDS}s] trees: 5000 small files; 4 x 64 MiB (2 text, 2 random)"
python3 - "$scratch" <<'EOF'
import os, random, sys

root = sys.argv[1]

def words(rng, vocab, size):
    # Text that deflate shrinks about threefold and that never repeats.
    out, have = [], 0
    while have < size:
        line = " ".join(rng.choices(vocab, k=12)) + "\n"
        out.append(line)
        have += len(line)
    return "".join(out).encode()[:size]

rng = random.Random(6810)
vocab = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(2, 9))) for _ in range(4000)]

small = os.path.join(root, "small")
for i in range(5000):
    folder = os.path.join(small, "d%02d" % (i % 25), "e%d" % (i // 25 % 8))
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(0, 8192)
    data = words(rng, vocab, size) if i % 3 else rng.randbytes(size)
    with open(os.path.join(folder, "f%04d.%s" % (i, "txt" if i % 3 else "bin")), "wb") as f:
        f.write(data)

large = os.path.join(root, "large")
os.makedirs(large, exist_ok=True)
chunk = 1 << 20
for n in range(2):
    with open(os.path.join(large, "text%d.txt" % n), "wb") as f:
        for _ in range(64):
            f.write(words(rng, vocab, chunk))
    with open(os.path.join(large, "random%d.bin" % n), "wb") as f:
        for _ in range(64):
            f.write(rng.randbytes(chunk))
EOF

# run LABEL OUTFILE COMMAND...: one timed run; appends "wall kb" to OUTFILE.
run() {
    local out="$1"; shift
    local sample="$scratch/sample"
    sync  # the previous run's dirty pages are not this run's work
    "$TIME" -f '%e %M' -o "$sample" "$@" >/dev/null 2>&1 || {
        echo "peers: failed: $*" >&2; cat "$sample" >&2; exit 1; }
    tail -n 1 "$sample" >>"$out"
}

# median FILE COLUMN
median() {
    awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{a[NR]=$1} END {
        if (NR % 2) print a[(NR + 1) / 2]; else printf "%.3f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# Same tree back: names, sizes and bytes.
same_tree() {
    diff -r -q "$1" "$2" >/dev/null || { echo "peers: $3 did not extract the same tree" >&2; exit 1; }
}

results="$scratch/results"
mkdir -p "$results"
declare -A size_of

for tree in small large; do
    src="$scratch/$tree"
    arc="$scratch/arc-$tree"
    mkdir -p "$arc"
    echo "== [${SECONDS}s] $tree: building archives ($build_reps timed builds each for arcpack and tar -czf)"
    for ((i = 0; i < build_reps; i++)); do
        rm -f "$arc/setup" "$arc/tree.tar.gz"
        run "$results/$tree-build-ours" "$arcpack" "$src" -o "$arc/setup"
        run "$results/$tree-build-tar" tar -czf "$arc/tree.tar.gz" -C "$src" .
    done
    size_of[$tree-ours]=$(stat -c %s "$arc/setup")
    size_of[$tree-tar]=$(stat -c %s "$arc/tree.tar.gz")
    echo "== [${SECONDS}s] $tree: peer archives"
    if ((have_makeself)); then
        makeself --nox11 --quiet "$src" "$arc/tree.run" "$tree" true >/dev/null 2>&1
        size_of[$tree-makeself]=$(stat -c %s "$arc/tree.run")
    fi
    if ((have_7z)); then
        (cd "$src" && 7zz a -bd -bso0 "-mx=$sevenzip_level" "$arc/tree.7z" . >/dev/null)
        size_of[$tree-7z]=$(stat -c %s "$arc/tree.7z")
    fi

    echo "== [${SECONDS}s] $tree: extracting, $reps runs per tool, in turn"
    dest="$scratch/dest"
    for ((i = 0; i < reps; i++)); do
        rm -rf "$dest"; run "$results/$tree-ours" "$arc/setup" "/Dest=$dest"
        ((i)) || same_tree "$src" "$dest" ours
        rm -rf "$dest"; mkdir -p "$dest"; run "$results/$tree-tar" tar -xzf "$arc/tree.tar.gz" -C "$dest"
        ((i)) || same_tree "$src" "$dest" tar
        if ((have_makeself)); then
            rm -rf "$dest"; run "$results/$tree-makeself" "$arc/tree.run" --quiet --noexec --nox11 --target "$dest"
            ((i)) || same_tree "$src" "$dest" makeself
        fi
        if ((have_7z)); then
            rm -rf "$dest"; run "$results/$tree-7z" 7zz x -bd -bso0 -y "$arc/tree.7z" "-o$dest"
            ((i)) || same_tree "$src" "$dest" 7-Zip
        fi
    done
    rm -rf "$dest" "$src"
    rm -f "$arc"/tree.*
done

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'),"\
     "$(awk '/MemTotal/ {printf "%.0f GiB RAM", $2 / 1048576}' /proc/meminfo), $(uname -sr);"\
     "load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "Medians of $reps extractions: wall s and peak RSS MiB; ratio = ours / peer"
echo "(below 1: ours is faster or smaller).  7-Zip archives built at -mx=$sevenzip_level."
echo
printf '| %-5s | %-32s | %9s | %8s | %10s | %11s | %10s |\n' tree tool size_MiB wall_s peak_MiB time_ratio mem_ratio
printf '|%s|\n' "-------|----------------------------------|-----------|----------|------------|-------------|------------"
for tree in small large; do
    ours_t=$(median "$results/$tree-ours" 1)
    ours_m=$(median "$results/$tree-ours" 2)
    for tool in ours tar makeself 7z; do
        [[ -f $results/$tree-$tool ]] || continue
        case $tool in
            ours) name="ours (./setup /Dest=DIR)" ;;
            tar) name="tar -xzf" ;;
            makeself) name="makeself --noexec --target" ;;
            7z) name="7zz x (.7z; no SFX module)" ;;
        esac
        t=$(median "$results/$tree-$tool" 1)
        m=$(median "$results/$tree-$tool" 2)
        awk -v tree="$tree" -v name="$name" -v size="${size_of[$tree-$tool]}" -v t="$t" -v m="$m" \
            -v ot="$ours_t" -v om="$ours_m" -v ours="$([[ $tool == ours ]] && echo 1 || echo 0)" 'BEGIN {
            tr = ours ? "-" : (t > 0 ? sprintf("%.2f", ot / t) : "n/a")
            mr = ours ? "-" : sprintf("%.2f", om / m)
            printf "| %-5s | %-32s | %9.1f | %8.2f | %10.1f | %11s | %10s |\n", tree, name, size / 1048576, t, m / 1024, tr, mr }'
    done
done
echo
echo "Build medians of $build_reps runs (wall s, peak RSS MiB); arcpack uses every core, tar -czf one gzip."
printf '| %-5s | %-24s | %8s | %10s | %11s |\n' tree tool wall_s peak_MiB time_ratio
printf '|%s|\n' "-------|--------------------------|----------|------------|------------"
for tree in small large; do
    ot=$(median "$results/$tree-build-ours" 1)
    om=$(median "$results/$tree-build-ours" 2)
    tt=$(median "$results/$tree-build-tar" 1)
    tm=$(median "$results/$tree-build-tar" 2)
    awk -v tree="$tree" -v ot="$ot" -v om="$om" -v tt="$tt" -v tm="$tm" 'BEGIN {
        printf "| %-5s | %-24s | %8.2f | %10.1f | %11s |\n", tree, "arcpack FOLDER -o setup", ot, om / 1024, "-"
        printf "| %-5s | %-24s | %8.2f | %10.1f | %11s |\n", tree, "tar -czf", tt, tm / 1024, (tt > 0 ? sprintf("%.2f", ot / tt) : "n/a") }'
done
