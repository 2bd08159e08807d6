#!/usr/bin/env bash
# Checks that the subject of every commit is at most 72 characters; names
# each one that is longer and exits 1.  The history up to and including
# before_rule came before the rule and keeps its longer subjects (published
# history is not rewritten); everything after it is checked, as is the
# whole history of a clone that lacks that commit.
#   bash scripts/check_commits.sh [--all]   --all: from the first commit
set -euo pipefail
cd "$(dirname "$0")/.."
limit=72
# The last commit before subjects were held to the limit.
before_rule=b0b4682afdee4fde10a97fd613967697dd35fa3f
range=(HEAD)
if [[ "${1:-}" != --all ]] && git rev-parse -q --verify "$before_rule^{commit}" >/dev/null; then
    range=("$before_rule..HEAD")
fi
git log --format='%h %s' "${range[@]}" | LIMIT=$limit python3 -c '
import os, sys
limit = int(os.environ["LIMIT"])
lines = sys.stdin.buffer.read().decode("utf-8", "replace").splitlines()
long_ones = [(c, s) for c, _, s in (l.partition(" ") for l in lines) if len(s) > limit]
for commit, subject in long_ones:
    print(f"check_commits: {commit}: subject of {len(subject)} characters (at most {limit}): {subject}", file=sys.stderr)
if long_ones:
    print(f"check_commits: {len(long_ones)} of {len(lines)} subjects too long", file=sys.stderr)
    sys.exit(1)
print(f"check_commits: {len(lines)} subjects of at most {limit} characters")
'
