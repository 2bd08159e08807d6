#!/usr/bin/env bash
# Extraction and build speed of our installers beside their peers, on three
# trees, natively and under Wine.
#
#   bash bench/peers.sh
#
# Knobs: REPS (runs per tool and tree, default 5), BUILD_REPS (timed builds,
# default 3), TREES (default "small large real"), WINE_ROWS=0 (leave out the
# Wine rows), STRACE=0 (leave out the system-call counts), BUILD_ONLY=1 (only
# the building rows: arcpack against tar -czf, no extraction),
# ARCPACK_BASELINE=PATH (another arcpack, e.g. an earlier build, timed beside
# it on the same trees with the same stub), BENCH_DIR, KEEP=1.
# About ten minutes on an 8-core machine.
#
# Trees (deterministic): small (5000 files of 0-8 KB in 200 folders), large
# (4 x 64 MiB: two of text, two of seeded random bytes) and real (a copy of
# /usr/include).  For each tree, in turn, REPS times each:
#   ours        ./setup /Dest=DIR            (arcpack's Linux installer)
#   tar         tar -xzf tree.tar.gz -C DIR
#   tar pigz    tar -I pigz -xf tree.tar.gz -C DIR
#   makeself    ./tree.run --noexec --target DIR   (its CRC and MD5 checks on)
#   7-Zip SFX   ./tree.sfx -oDIR -y  (7z a -sfx/usr/lib/p7zip/7zCon.sfx, p7zip-full's
#               console module; -mx=3, as -mx=5 takes minutes on the large tree)
# and the machine's limits on the same tree:
#   cp -a       cp -a tree DIR               (the files written, nothing inflated)
#   inflate     gzip -dc tree.tar.gz >/dev/null  (one core inflating, nothing written)
# Under 64-bit Wine (the same Windows code as the shipped 32-bit stub, built
# as x86-64 because this kernel starts no 32-bit program): our Windows
# installer against treecopy.exe, a plain Win32 tree copy built with mingw
# (bench/treecopy.c: FindFirstFile, CreateDirectory, CopyFile), both reading
# the tree through Wine's Z: drive, the Wine server kept warm.
# Building: arcpack against tar -czf, with the sizes.
#
# Reported: medians of wall time, of peak resident memory (GNU time's %M,
# the largest single process; the installer maps its own file, so the
# payload pages it reads count there) and of peak anonymous memory (heap and
# stacks, without file-backed pages, sampled every millisecond from
# /proc/PID/status by bench/measure.py), and once per tool the system calls
# per file (strace -f -c).  A measurement, not a test: nothing passes or
# fails on a number.  Scratch data goes to BENCH_DIR (default
# build/peers-bench, about 2 GB while it runs; removed at the end unless
# KEEP=1, which also keeps every sample in BENCH_DIR/results).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh >/dev/null  # the peers, GNU time, strace, mingw and Wine
reps="${REPS:-5}"
build_reps="${BUILD_REPS:-3}"
trees="${TREES:-small large real}"
wine_rows="${WINE_ROWS:-1}"
count_calls="${STRACE:-1}"
build_only="${BUILD_ONLY:-0}"
baseline="${ARCPACK_BASELINE:-}"
if [[ $build_only == 1 ]]; then
    wine_rows=0
    count_calls=0
fi
scratch="${BENCH_DIR:-$root/build/peers-bench}"
sfx_module=/usr/lib/p7zip/7zCon.sfx
jobs="$(nproc)"
build_jobs="${BUILD_JOBS:-3}"  # the machine is shared: builds stay frugal
measure=(python3 "$root/bench/measure.py")

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== [${SECONDS}s] build: release preset (arcpack and its Linux stub)"
cmake --preset release >/dev/null
cmake --build --preset release --target arcpack -j "$build_jobs" >/dev/null
arcpack="$root/build/release/tools/arcpack/arcpack"

have_makeself=0; command -v makeself >/dev/null && have_makeself=1
have_sfx=0; [[ -f $sfx_module ]] && command -v 7z >/dev/null && have_sfx=1
have_pigz=0; command -v pigz >/dev/null && have_pigz=1
if [[ $build_only == 1 ]]; then
    have_makeself=0; have_sfx=0; have_pigz=0
fi

rm -rf "$scratch"
mkdir -p "$scratch"
trap '[[ ${KEEP:-0} == 1 ]] || rm -rf "$scratch"' EXIT

wine_stub=""
if [[ $wine_rows == 1 ]]; then
    echo "== [${SECONDS}s] build: the 64-bit Windows stub (win64 preset) and treecopy.exe"
    cmake --preset win64 >/dev/null
    cmake --build --preset win64 --target arcexe -j "$build_jobs" >/dev/null
    wine_stub="$root/build/win64/tools/libs/arcexe/arcexe.exe"
    x86_64-w64-mingw32-gcc -O2 -s -o "$scratch/treecopy.exe" bench/treecopy.c
    export WINEPREFIX="$root/build/win64/wineprefix" WINE_LOADER=/usr/lib/wine/wine64
    source cmake/wine-env.sh
    if wine_usable; then
        wineserver -p 2>/dev/null || true  # warm; a running server answers 2
    else
        echo "peers: 64-bit Wine cannot start here; no Wine rows" >&2
        wine_rows=0
    fi
fi

echo "== [${SECONDS}s] trees: $trees"
python3 - "$scratch" "$trees" <<'EOF'
import os, random, shutil, sys

root, wanted = sys.argv[1], sys.argv[2].split()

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

if "small" in wanted:
    small = os.path.join(root, "small")
    for i in range(5000):
        folder = os.path.join(small, "d%02d" % (i % 25), "e%d" % (i // 25 % 8))
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(0, 8192)
        data = words(rng, vocab, size) if i % 3 else rng.randbytes(size)
        with open(os.path.join(folder, "f%04d.%s" % (i, "txt" if i % 3 else "bin")), "wb") as f:
            f.write(data)

if "large" in wanted:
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

if "real" in wanted:
    # Regular files and folders only: links would be packed differently by
    # each tool.  Names that differ only in case (xt_MARK.h, xt_mark.h) keep
    # the first one: under Wine they would be one file.
    real = os.path.join(root, "real")
    seen = set()
    for folder, dirs, files in os.walk("/usr/include"):
        dirs.sort()
        relative = os.path.relpath(folder, "/usr/include")
        target = os.path.join(real, relative)
        os.makedirs(target, exist_ok=True)
        for name in sorted(files):
            source = os.path.join(folder, name)
            key = os.path.join(relative, name).lower()
            if os.path.isfile(source) and not os.path.islink(source) and key not in seen:
                seen.add(key)
                shutil.copy2(source, os.path.join(target, name))
EOF

# run OUTFILE COMMAND...: one measured run (after writing back the previous
# run's dirty pages); appends "wall rss anon file".
run() {
    local out="$1"; shift
    sync
    "${measure[@]}" "$out" "$@"
}

# calls OUTFILE COMMAND...: system calls of one run, all processes (strace -f -c).
calls() {
    local out="$1"; shift
    strace -f -c -o "$scratch/strace" "$@" >/dev/null 2>&1 || { echo "peers: failed under strace: $*" >&2; exit 1; }
    awk '$NF == "total" {print $(NF-2) + 0}' "$scratch/strace" >"$out"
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

winpath() { echo "Z:${1//\//\\}"; }

results="$scratch/results"
mkdir -p "$results"
declare -A size_of files_of

for tree in $trees; do
    src="$scratch/$tree"
    arc="$scratch/arc-$tree"
    mkdir -p "$arc"
    files_of[$tree]=$(find "$src" -type f | wc -l)
    echo "== [${SECONDS}s] $tree (${files_of[$tree]} files): building ($build_reps timed builds of arcpack and tar -czf)"
    for ((i = 0; i < build_reps; i++)); do
        rm -f "$arc/setup" "$arc/tree.tar.gz"
        run "$results/$tree-build-ours" "$arcpack" -q "$src" -o "$arc/setup"
        run "$results/$tree-build-tar" tar -czf "$arc/tree.tar.gz" -C "$src" .
        if [[ -n $baseline ]]; then
            rm -f "$arc/setup-baseline"
            run "$results/$tree-build-baseline" "$baseline" -q --stub "$(dirname "$arcpack")/arcexe" "$src" \
                -o "$arc/setup-baseline"
        fi
    done
    [[ -z $baseline ]] || size_of[$tree-baseline]=$(stat -c %s "$arc/setup-baseline")
    size_of[$tree-ours]=$(stat -c %s "$arc/setup")
    size_of[$tree-tar]=$(stat -c %s "$arc/tree.tar.gz")
    size_of[$tree-pigz]=${size_of[$tree-tar]}
    size_of[$tree-inflate]=${size_of[$tree-tar]}
    size_of[$tree-cp]=$(du -sb "$src" | cut -f1)
    if [[ $build_only == 1 ]]; then
        rm -rf "$src" "$arc"
        continue
    fi
    echo "== [${SECONDS}s] $tree: peer archives"
    if ((have_makeself)); then
        makeself --nox11 --quiet "$src" "$arc/tree.run" "$tree" true >/dev/null 2>&1
        size_of[$tree-makeself]=$(stat -c %s "$arc/tree.run")
    fi
    if ((have_sfx)); then
        (cd "$src" && 7z a -bd -bso0 -mx=3 "-sfx$sfx_module" "$arc/tree.sfx" . >/dev/null)
        chmod +x "$arc/tree.sfx"
        size_of[$tree-sfx]=$(stat -c %s "$arc/tree.sfx")
    fi
    if [[ $wine_rows == 1 ]]; then
        "$arcpack" -q --target windows --stub "$wine_stub" --command "" "$src" -o "$arc/setup.exe"
        size_of[$tree-wine]=$(stat -c %s "$arc/setup.exe")
        size_of[$tree-treecopy]=${size_of[$tree-cp]}
    fi

    echo "== [${SECONDS}s] $tree: $reps runs per tool, in turn"
    dest="$scratch/dest"
    for ((i = 0; i < reps; i++)); do
        rm -rf "$dest"; run "$results/$tree-ours" "$arc/setup" "/Dest=$dest"
        ((i)) || same_tree "$src" "$dest" ours
        rm -rf "$dest"; mkdir -p "$dest"; run "$results/$tree-tar" tar -xzf "$arc/tree.tar.gz" -C "$dest"
        ((i)) || same_tree "$src" "$dest" tar
        if ((have_pigz)); then
            rm -rf "$dest"; mkdir -p "$dest"; run "$results/$tree-pigz" tar -I pigz -xf "$arc/tree.tar.gz" -C "$dest"
            ((i)) || same_tree "$src" "$dest" "tar -I pigz"
        fi
        if ((have_makeself)); then
            rm -rf "$dest"; run "$results/$tree-makeself" "$arc/tree.run" --quiet --noexec --nox11 --target "$dest"
            ((i)) || same_tree "$src" "$dest" makeself
        fi
        if ((have_sfx)); then
            rm -rf "$dest"; run "$results/$tree-sfx" "$arc/tree.sfx" -y "-o$dest"
            ((i)) || same_tree "$src" "$dest" "7-Zip SFX"
        fi
        rm -rf "$dest"; run "$results/$tree-cp" cp -a "$src" "$dest"
        run "$results/$tree-inflate" sh -c 'gzip -dc "$1" >/dev/null' inflate "$arc/tree.tar.gz"
        if [[ $wine_rows == 1 ]]; then
            rm -rf "$dest"; run "$results/$tree-wine" "$WINE_LOADER" "$arc/setup.exe" "/Dest=$(winpath "$dest")"
            ((i)) || same_tree "$src" "$dest" "ours under Wine"
            rm -rf "$dest"; run "$results/$tree-treecopy" "$WINE_LOADER" "$scratch/treecopy.exe" "$(winpath "$src")" "$(winpath "$dest")"
            ((i)) || same_tree "$src" "$dest" treecopy.exe
        fi
    done
    if [[ $count_calls == 1 ]]; then
        echo "== [${SECONDS}s] $tree: system calls (strace -f -c, one run each)"
        rm -rf "$dest"; calls "$results/$tree-ours.calls" "$arc/setup" "/Dest=$dest"
        rm -rf "$dest"; mkdir -p "$dest"; calls "$results/$tree-tar.calls" tar -xzf "$arc/tree.tar.gz" -C "$dest"
        if ((have_pigz)); then
            rm -rf "$dest"; mkdir -p "$dest"; calls "$results/$tree-pigz.calls" tar -I pigz -xf "$arc/tree.tar.gz" -C "$dest"
        fi
        if ((have_makeself)); then
            rm -rf "$dest"; calls "$results/$tree-makeself.calls" "$arc/tree.run" --quiet --noexec --nox11 --target "$dest"
        fi
        if ((have_sfx)); then
            rm -rf "$dest"; calls "$results/$tree-sfx.calls" "$arc/tree.sfx" -y "-o$dest"
        fi
        rm -rf "$dest"; calls "$results/$tree-cp.calls" cp -a "$src" "$dest"
    fi
    rm -rf "$dest" "$src"
    rm -f "$arc"/tree.* "$arc"/setup*
done
[[ $wine_rows == 1 ]] && wineserver -k >/dev/null 2>&1 || true

name_of() {
    case $1 in
        ours) echo "ours (./setup /Dest=DIR)" ;;
        tar) echo "tar -xzf" ;;
        pigz) echo "tar -I pigz -xf" ;;
        makeself) echo "makeself --noexec --target" ;;
        sfx) echo "7-Zip console SFX (7zCon.sfx)" ;;
        cp) echo "limit: cp -a (copy only)" ;;
        inflate) echo "limit: gzip -dc >/dev/null (inflate only)" ;;
        wine) echo "Wine: ours (64-bit stub)" ;;
        treecopy) echo "Wine: treecopy.exe (Win32 copy)" ;;
    esac
}

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'),"\
     "$(awk '/MemTotal/ {printf "%.0f GiB RAM", $2 / 1048576}' /proc/meminfo), $(uname -sr);"\
     "load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
if [[ $build_only != 1 ]]; then
    echo "Medians of $reps runs: wall s, peak RSS MiB (largest process), peak anonymous MiB (process tree);"
    echo "ratio = ours / tool (below 1: ours is faster or smaller); Wine rows: ours under Wine / treecopy.exe."
    echo "calls/file: system calls of one run (strace -f -c) per file of the tree."
    echo
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' tree tool "size MiB" "wall s" "peak MiB" "anon MiB" \
        "time ratio" "anon ratio" "calls/file"
    echo "|---|---|---|---|---|---|---|---|---|"
    for tree in $trees; do
        for tool in ours tar pigz makeself sfx cp inflate wine treecopy; do
            [[ -f $results/$tree-$tool ]] || continue
            base=ours
            [[ $tool == wine || $tool == treecopy ]] && base=wine
            t=$(median "$results/$tree-$tool" 1); m=$(median "$results/$tree-$tool" 2); a=$(median "$results/$tree-$tool" 3)
            bt=$(median "$results/$tree-$base" 1); ba=$(median "$results/$tree-$base" 3)
            c="-"
            [[ -f $results/$tree-$tool.calls ]] && c=$(awk -v n="$(cat "$results/$tree-$tool.calls")" -v f="${files_of[$tree]}" \
                'BEGIN {printf "%.1f", n / f}')
            awk -v tree="$tree" -v name="$(name_of "$tool")" -v size="${size_of[$tree-$tool]:-0}" -v t="$t" -v m="$m" \
                -v a="$a" -v bt="$bt" -v ba="$ba" -v self="$([[ $tool == "$base" ]] && echo 1 || echo 0)" -v c="$c" 'BEGIN {
                tr = self ? "" : (t > 0 ? sprintf("%.2f", bt / t) : "n/a")
                ar = self ? "" : (a > 0 ? sprintf("%.2f", ba / a) : "n/a")
                printf "| %s | %s | %.1f | %.2f | %.1f | %.1f | %s | %s | %s |\n", tree, name, size / 1048576, t,
                    m / 1024, a / 1024, tr, ar, c }'
        done
    done
fi
echo
echo "Building, medians of $build_reps runs: arcpack (all $jobs cores) against tar -czf (one gzip)."
echo "| tree | arcpack s | tar -czf s | speed-up | installer MiB | tar.gz MiB | peak anon MiB (arcpack) |"
echo "|---|---|---|---|---|---|---|"
for tree in $trees; do
    ot=$(median "$results/$tree-build-ours" 1); oa=$(median "$results/$tree-build-ours" 3)
    tt=$(median "$results/$tree-build-tar" 1)
    awk -v tree="$tree" -v ot="$ot" -v tt="$tt" -v oa="$oa" -v os="${size_of[$tree-ours]}" -v ts="${size_of[$tree-tar]}" 'BEGIN {
        printf "| %s | %.2f | %.2f | %s | %.1f | %.1f | %.1f |\n", tree, ot, tt, (ot > 0 ? sprintf("%.1fx", tt / ot) : "n/a"),
            os / 1048576, ts / 1048576, oa / 1024 }'
    if [[ -n $baseline ]]; then
        bt=$(median "$results/$tree-build-baseline" 1); ba=$(median "$results/$tree-build-baseline" 3)
        awk -v tree="$tree" -v ot="$bt" -v tt="$tt" -v oa="$ba" -v os="${size_of[$tree-baseline]}" -v ts="${size_of[$tree-tar]}" 'BEGIN {
            printf "| %s (baseline) | %.2f | %.2f | %s | %.1f | %.1f | %.1f |\n", tree, ot, tt, (ot > 0 ? sprintf("%.1fx", tt / ot) : "n/a"),
                os / 1048576, ts / 1048576, oa / 1024 }'
    fi
done
