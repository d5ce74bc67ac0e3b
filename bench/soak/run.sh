#!/usr/bin/env bash
# Builds the live relay and the soak program in build-bench/ (Release) and
# runs the soak: bench/soak/run.sh [--minutes 60] [--clients 200] ...
# (options of the soak program, see the head of soak.cpp).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$root/build-bench
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_BENCH=ON -DQUORIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target live_relay relay_soak
exec "$dir/bench/relay_soak" --relay "$dir/examples/live_relay/live_relay" --tsv "$dir/soak.tsv" "$@"
