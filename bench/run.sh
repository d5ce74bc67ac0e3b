#!/usr/bin/env bash
# Runs every benchmark program of a build directory: bench/run.sh BUILD_DIR [benchmark args...]
set -euo pipefail
dir=$1
shift
for prog in "$dir"/bench/bench_*; do
    [ -x "$prog" ] || continue
    echo "=== $(basename "$prog")"
    "$prog" "$@"
done
