#!/usr/bin/env bash
# Checks the documentation against the tree: every relative link in
# README.md and docs/ resolves, the README stays short, and the stub sizes
# that docs/arcpack.md gives are within 5 % of the stubs built beside the
# dev build's arcpack (skipped for a stub that is not built).
set -uo pipefail
cd "$(dirname "$0")/.."
status=0

fail() {
    echo "check_docs: $*" >&2
    status=1
}

lines=$(wc -l <README.md)
((lines <= 300)) || fail "README.md has $lines lines (at most 300)"

for doc in README.md docs/*.md; do
    dir=$(dirname "$doc")
    # Markdown links [text](target), less web links and anchors.
    while IFS= read -r target; do
        target="${target%%#*}"
        [[ -z "$target" || "$target" == *://* || "$target" == mailto:* ]] && continue
        [[ -e "$dir/$target" ]] || fail "$doc: link to $target does not resolve"
    done < <(grep -o '\](\([^)]*\))' "$doc" | sed 's/^](\(.*\))$/\1/')
done

# The documented size of a stub: the byte count in "(N bytes)" on its row
# of the stub table.
documented_size() {
    grep -m1 "^| $1 " docs/arcpack.md | grep -o '([0-9,]* bytes)' | tr -dc 0-9
}

stubs="${ARCEXE_STUB_DIR:-build/dev/tools/arcpack}"
for row in "Linux x86-64:arcexe" "Windows (32-bit):arcexe.exe"; do
    label="${row%%:*}" file="$stubs/${row##*:}"
    [[ -f "$file" ]] || { echo "check_docs: $file not built, its size not checked"; continue; }
    documented=$(documented_size "$label")
    [[ -n "$documented" ]] || { fail "docs/arcpack.md gives no size for the $label stub"; continue; }
    built=$(stat -c %s "$file")
    # Within 5 %: 20 * |built - documented| <= documented.
    diff=$((built > documented ? built - documented : documented - built))
    if ((20 * diff > documented)); then
        fail "docs/arcpack.md gives the $label stub as $documented bytes; $file is $built"
    else
        echo "check_docs: $label stub $built bytes (documented $documented)"
    fi
done
exit $status
