#!/usr/bin/env bash
# Connection-rate benchmark: a burst of connects (echo_burst) against each
# echo server in turn, a fresh server process per run, and a table of the
# median run per server with its ratios to ours.
#
#   bench/connrate/run.sh [options]
#     --servers LIST      comma-separated, in run order (default quorix,asio,libevent);
#                         NAME=PATH adds an echo server binary of your own
#     --conns N           connects per burst (default 10000)
#     --threads LIST      server worker threads (default 1,4)
#     --reps R            runs per server and thread count, taken in turns (default 5)
#     --peer-backlog B    listen queue of the peer servers (default: their own, 4096;
#                         ours listens with 1024)
#     --loader-threads T  echo_burst threads (default 4)
#     --sources K         loopback source addresses 127.0.0.1.. (default 4)
#     --build-dir DIR     bench build directory (default build-bench)
#     --no-build          use the binaries as they are
#     --port P            first port; each run takes the next one (default 21000)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../common/run_common.sh
. "$ROOT/bench/common/run_common.sh"
BUILD=$ROOT/build-bench
SERVERS=quorix,asio,libevent
CONNS=10000
THREADS=1,4
REPS=5
PEER_BACKLOG=""
LOADER_THREADS=4
SOURCES=4
DO_BUILD=1
PORT=21000

usage() { sed -n '2,18s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
    case $1 in
        --servers) SERVERS=$2; shift ;;
        --conns) CONNS=$2; shift ;;
        --threads) THREADS=$2; shift ;;
        --reps) REPS=$2; shift ;;
        --peer-backlog) PEER_BACKLOG=$2; shift ;;
        --loader-threads) LOADER_THREADS=$2; shift ;;
        --sources) SOURCES=$2; shift ;;
        --build-dir) BUILD=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
        --no-build) DO_BUILD=0 ;;
        --port) PORT=$2; shift ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done

ECHO_DIR=$BUILD/bench/echo
server_bin() {
    case $1 in
        *=*) echo "${1#*=}" ;;
        quorix) echo "$BUILD/examples/echo_server/echo_server" ;;
        *) echo "$ECHO_DIR/echo_$1" ;;
    esac
}
IFS=, read -r -a server_list <<<"$SERVERS"
IFS=, read -r -a threads_list <<<"$THREADS"

[ "$DO_BUILD" = 0 ] || build_with_echo_servers "$BUILD" echo_burst "${server_list[@]}"
raise_descriptor_limit
[ "$(ulimit -n)" -gt $((CONNS + 100)) ] || { echo "connrate: $CONNS connections need a descriptor limit above $((CONNS + 100))" >&2; exit 1; }

RESULTS=$BUILD/connrate-results.tsv
TICKS=$(getconf CLK_TCK)
printf 'threads\tserver\tconn_per_s\tall_ms\techo_p50_ms\techo_p99_ms\tlate\terrors\tcpu_us_conn\n' >"$RESULTS"

run_one() {
    local name=${1%%=*} t=$2 bin pid out result cpu0 cpu1 extra=()
    bin=$(server_bin "$1")
    [ "$name" = quorix ] || [ -z "$PEER_BACKLOG" ] || extra=(--backlog "$PEER_BACKLOG")
    PORT=$((PORT + 1))
    "$bin" --port "$PORT" --threads "$t" "${extra[@]}" >/dev/null 2>&1 </dev/null &
    pid=$!
    wait_listening "$PORT" || true
    cpu0=$(cpu_ticks "$pid")
    out=$("$ECHO_DIR/echo_burst" --port "$PORT" --conns "$CONNS" --threads "$LOADER_THREADS" \
        --sources "$SOURCES" 2>/dev/null) || true
    # Until the server has seen every connection go (echo_burst resets them).
    sleep 0.5
    cpu1=$(cpu_ticks "$pid")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    result=$(grep '^RESULT' <<<"$out" || true)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$name" "$(field conn_per_s "$result")" \
        "$(field all_ms "$result")" "$(field echo_p50_ms "$result")" "$(field echo_p99_ms "$result")" \
        "$(field late "$result")" "$(field errors "$result")" \
        "$(awk -v d=$((cpu1 - cpu0)) -v hz="$TICKS" -v n="$CONNS" 'BEGIN { printf "%.1f", d * 1e6 / hz / n }')" >>"$RESULTS"
    printf '  %-9s %2s threads: %s\n' "$name" "$t" "${result:-no result}"
}

for t in "${threads_list[@]}"; do
    for _ in $(seq "$REPS"); do
        for s in "${server_list[@]}"; do
            if [ -x "$(server_bin "$s")" ]; then run_one "$s" "$t"; else echo "skip: $s (no binary)"; fi
        done
    done
done

echo
echo "Connection burst: $CONNS connects from $LOADER_THREADS threads and $SOURCES source addresses;" \
    "median of $REPS runs (by time until all echoed)"
echo "cpu us: server CPU per connection (accept, echo and close); clean: runs without a late connection"
echo "ratio = server / quorix: conn/s > 1 means faster, all ms and cpu > 1 mean slower / more"
awk -F'\t' '
    NR == 1 { next }
    { k = $1 SUBSEP $2; n[k]++; ms[k, n[k]] = $4 + 0; row[k, n[k]] = $0; if ($7 == "0" && $8 == "0") clean[k]++
      if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
    function median(k,   i, j, t, c) {
        c = n[k]
        for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++)
            if (ms[k, j] < ms[k, i]) { t = ms[k, i]; ms[k, i] = ms[k, j]; ms[k, j] = t
                t = row[k, i]; row[k, i] = row[k, j]; row[k, j] = t }
        return row[k, int((c + 1) / 2)]
    }
    function r(a, b) { return (a + 0 > 0 && b + 0 > 0) ? sprintf("%.2f", a / b) : "-" }
    END {
        for (i = 1; i <= m; i++) { split(order[i], kk, SUBSEP); pick[order[i]] = median(order[i]) }
        last = ""
        for (i = 1; i <= m; i++) {
            split(order[i], kk, SUBSEP)
            if (kk[1] != last) {
                last = kk[1]
                printf "\n%s server threads\n%-14s %8s %8s %7s %7s %6s %6s %7s %6s | %6s %6s %6s\n", kk[1], "server",
                    "conn/s", "all ms", "p50 ms", "p99 ms", "late", "errors", "cpu us", "clean", "conn/s", "all ms",
                    "cpu"
                split(pick[kk[1] SUBSEP "quorix"], b, "\t")
            }
            split(pick[order[i]], f, "\t")
            printf "%-14s %8s %8s %7s %7s %6s %6s %7s %6s | %6s %6s %6s\n", f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                f[9], (clean[order[i]] + 0) "/" n[order[i]], r(f[3], b[3]), r(f[4], b[4]), r(f[9], b[9])
        }
    }' "$RESULTS"
echo "(raw results: $RESULTS)"
