#!/usr/bin/env bash
# Scale run: as many concurrent connections to an echo server as the
# descriptor limit allows (both sides run with the soft limit raised to the
# hard one), each echoing, then churned and closed (bench/scale/scale_load.cpp
# tells the phases). Not part of CI.
#
#   bench/scale/run.sh [options] [-- scale_load options]
#     --servers LIST   comma-separated (default quorix; asio, libevent, libuv,
#                      ace are the peer servers of bench/echo)
#     --threads N      server worker threads (default 4)
#     --build-dir DIR  bench build directory (default build-bench)
#     --no-build       use the binaries as they are
#     --port P         first port (default 21500)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../common/run_common.sh
. "$ROOT/bench/common/run_common.sh"
BUILD=$ROOT/build-bench
SERVERS=quorix
THREADS=4
DO_BUILD=1
PORT=21500
LOAD_ARGS=()

usage() { sed -n '2,14s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
    case $1 in
        --servers) SERVERS=$2; shift ;;
        --threads) THREADS=$2; shift ;;
        --build-dir) BUILD=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
        --no-build) DO_BUILD=0 ;;
        --port) PORT=$2; shift ;;
        --) shift; LOAD_ARGS=("$@"); break ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done

server_bin() {
    case $1 in
        quorix) echo "$BUILD/examples/echo_server/echo_server" ;;
        *) echo "$BUILD/bench/echo/echo_$1" ;;
    esac
}
IFS=, read -r -a server_list <<<"$SERVERS"
[ "$DO_BUILD" = 0 ] || build_with_echo_servers "$BUILD" scale_load "${server_list[@]}"
raise_descriptor_limit
echo "descriptor limit $(ulimit -n); local ports $(tr '\t' - </proc/sys/net/ipv4/ip_local_port_range)"

status=0
for s in "${server_list[@]}"; do
    bin=$(server_bin "$s")
    if [ ! -x "$bin" ]; then
        echo "skip: $s (no binary $bin)"
        continue
    fi
    PORT=$((PORT + 1))
    "$bin" --port "$PORT" --threads "$THREADS" >"$BUILD/scale-$s.log" 2>&1 </dev/null &
    pid=$!
    wait_listening "$PORT" || true
    echo "=== $s ($THREADS threads)"
    "$BUILD/bench/scale_load" --port "$PORT" --server-pid "$pid" "${LOAD_ARGS[@]}" || status=1
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
exit $status
