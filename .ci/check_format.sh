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

out=$(git clang-format --quiet --diff --extensions c,cc,cpp,h,hpp "$base" -- . 2>&1 || true)
if printf '%s\n' "$out" | grep -q '^diff --git\|^@@'; then
    printf '%s\n' "$out"
    echo "check_format: changed lines do not follow .clang-format (fix with: git clang-format $base)" >&2
    exit 1
fi
echo "check_format: changed lines follow .clang-format"
