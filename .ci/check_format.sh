#!/usr/bin/env bash
# Checks that the lines a branch changes follow .clang-format; lines nobody
# touched are left as they are. The base is QUORIX_FORMAT_BASE when set, else
# where the branch left main; on main itself (or without a main) there is
# nothing to check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

base=${QUORIX_FORMAT_BASE:-}
if [ -z "$base" ]; then
    for ref in main origin/main; do
        if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
            base=$(git merge-base HEAD "$ref" || true)
            break
        fi
    done
fi
if [ -z "$base" ]; then
    echo "check_format: no main to compare with; nothing to check"
    exit 0
fi
if [ "$(git rev-parse "$base")" = "$(git rev-parse HEAD)" ] && git diff --quiet HEAD; then
    echo "check_format: no changed lines to check"
    exit 0
fi
command -v git-clang-format >/dev/null || { echo "check_format: git-clang-format is not installed (apt-get install clang-format)" >&2; exit 1; }

# A file the branch moved counts as changed only where its lines changed: the
# comparison is made with a base that has the moves applied.
moves=$(git diff -M --name-status --diff-filter=R "$base" | cut -f2,3)
if [ -n "$moves" ]; then
    index=$(mktemp)
    while IFS=$'\t' read -r from to; do
        read -r mode _ blob _ < <(git ls-tree "$base" -- "$from")
        printf '0 %s\t%s\n%s %s\t%s\n' "$(git hash-object -t blob /dev/null | sed 's/./0/g')" "$from" "$mode" "$blob" "$to"
    done <<<"$moves" >"$index.list"
    GIT_INDEX_FILE=$index git read-tree "$base"
    GIT_INDEX_FILE=$index git update-index --index-info <"$index.list"
    base=$(git commit-tree "$(GIT_INDEX_FILE=$index git write-tree)" -p "$base" -m "moves of this branch")
    rm -f "$index" "$index.list"
fi

out=$(git clang-format --quiet --diff --extensions c,cc,cpp,h,hpp "$base" -- . 2>&1 || true)
if printf '%s\n' "$out" | grep -q '^diff --git\|^@@'; then
    printf '%s\n' "$out"
    echo "check_format: changed lines do not follow .clang-format (fix with: git clang-format $base)" >&2
    exit 1
fi
echo "check_format: changed lines follow .clang-format"
