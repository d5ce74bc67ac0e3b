#!/usr/bin/env bash
# Echo benchmark: runs each echo server in turn against the same load (one
# fresh server process per case) and prints requests/s, latency, server CPU
# and peak memory, with every server's ratio to the baseline (ours).
#
#   bench/echo/run.sh [options]
#     --servers LIST     comma-separated, in run order (default
#                        quorix,asio,ace,libevent,libuv); NAME=PATH adds a
#                        server binary of your own under NAME
#     --baseline NAME    server the ratios are taken against (default quorix)
#     --conns LIST       connection counts (default 1,10,100,1000)
#     --sizes LIST       message sizes in bytes (default 64,16384)
#     --threads LIST     server worker threads (default 2,4)
#     --depth D          messages in flight per connection (default 1)
#     --reps R           runs of every server per case, taken in turns; the
#                        table shows the run with the median req/s (default 1)
#     --duration S       measured seconds per case (default 2)
#     --warmup S         unmeasured seconds before (default 0.5)
#     --loader-threads T load generator threads (default 8, at most one per connection)
#     --build-dir DIR    bench build directory (default build-bench)
#     --no-build         use the binaries as they are
#     --port P           first port; each run takes the next one (default 20000, below the ephemeral range)
#
# Every server is started as SERVER --port P --threads N and must echo raw
# bytes back on 127.0.0.1:P (set TCP_NODELAY). A server whose binary is
# missing is skipped. The results also go to BUILD_DIR/echo-results.tsv.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../common/run_common.sh
. "$ROOT/bench/common/run_common.sh"
BUILD=$ROOT/build-bench
SERVERS=quorix,asio,ace,libevent,libuv
BASELINE=quorix
CONNS=1,10,100,1000
SIZES=64,16384
THREADS=2,4
DEPTH=1
REPS=1
DURATION=2
WARMUP=0.5
LOADER_THREADS=8
DO_BUILD=1
PORT=20000

usage() { sed -n '2,27s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
note() { echo "echo/run.sh: $*" >&2; }

while [ $# -gt 0 ]; do
    case $1 in
        --servers) SERVERS=$2; shift ;;
        --baseline) BASELINE=$2; shift ;;
        --conns) CONNS=$2; shift ;;
        --sizes) SIZES=$2; shift ;;
        --threads) THREADS=$2; shift ;;
        --depth) DEPTH=$2; shift ;;
        --reps) REPS=$2; shift ;;
        --duration) DURATION=$2; shift ;;
        --warmup) WARMUP=$2; shift ;;
        --loader-threads) LOADER_THREADS=$2; shift ;;
        --build-dir) BUILD=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
        --no-build) DO_BUILD=0 ;;
        --port) PORT=$2; shift ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done

ECHO_DIR=$BUILD/bench/echo
LOADER=$ECHO_DIR/echo_load

# Binary of a server name (NAME=PATH entries give their own).
server_bin() {
    case $1 in
        *=*) echo "${1#*=}" ;;
        quorix)
            # The optimised bench build when it has the example, else the normal build.
            if [ -x "$BUILD/examples/echo_server/echo_server" ]; then
                echo "$BUILD/examples/echo_server/echo_server"
            else
                echo "$ROOT/build/examples/echo_server/echo_server"
            fi
            ;;
        asio | ace | libevent | libuv) echo "$ECHO_DIR/echo_$1" ;;
        *) echo "" ;;
    esac
}
server_name() { echo "${1%%=*}"; }
# Event loop threads a server really runs with N requested.
server_loops() {
    case $1 in
        libevent | libuv) echo "1*" ;;
        quorix) if [ "$2" -lt 2 ]; then echo "2+"; else echo "$2"; fi ;;
        *) echo "$2" ;;
    esac
}

IFS=, read -r -a server_list <<<"$SERVERS"
IFS=, read -r -a conns_list <<<"$CONNS"
IFS=, read -r -a sizes_list <<<"$SIZES"
IFS=, read -r -a threads_list <<<"$THREADS"

if [ "$DO_BUILD" = 1 ]; then
    configure_bench_build "$BUILD"
    cmake --build "$BUILD" --target echo_load
    for s in "${server_list[@]}"; do
        t=$(echo_server_target "$s")
        [ -n "$t" ] || continue
        cmake --build "$BUILD" --target "$t" >/dev/null 2>&1 || note "could not build target $t (server $(server_name "$s"))"
    done
fi
[ -x "$LOADER" ] || { note "load generator $LOADER missing; run without --no-build"; exit 1; }

# 1000 connections need more descriptors than the usual soft limit, on both ends.
raise_descriptor_limit

pick_available "${server_list[@]}"
[ ${#available[@]} -gt 0 ] || { note "no server to run"; exit 1; }


TICKS=$(getconf CLK_TCK)
RESULTS=$BUILD/echo-results.tsv
LOGDIR=$BUILD/echo-logs
mkdir -p "$LOGDIR"
printf 'threads\tconns\tsize\tserver\tloops\trps\tp50_us\tp99_us\tcpu_s\tcpu_us_req\trss_mib\tconn_min\tstatus\n' >"$RESULTS"

ncases=$((${#threads_list[@]} * ${#conns_list[@]} * ${#sizes_list[@]}))
echo "echo benchmark: ${#available[@]} server(s) x $ncases cases x $REPS run(s), ${DURATION}s + ${WARMUP}s warm-up each, depth $DEPTH"

# One run: fresh server, load, CPU and peak RSS of the server process.
run_one() {
    local entry=$1 t=$2 c=$3 size=$4
    local name bin port log out pid cpu0 cpu1 hwm status=ok rps p50 p99 total cmin errors
    name=$(server_name "$entry")
    bin=$(server_bin "$entry")
    PORT=$((PORT + 1))
    port=$PORT
    log=$LOGDIR/$name-t$t-c$c-s$size.log
    "$bin" --port "$port" --threads "$t" >"$log" 2>&1 &
    pid=$!
    if ! wait_listening "$port" "$pid"; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        printf '%s\t%s\t%s\t%s\t%s\t\t\t\t\t\t\t\t%s\n' "$t" "$c" "$size" "$name" "$(server_loops "$name" "$t")" \
            "no-listen" >>"$RESULTS"
        echo "  $name: did not listen on port $port (see $log)"
        return
    fi
    cpu0=$(cpu_ticks "$pid")
    out=$(timeout $((${DURATION%.*} + ${WARMUP%.*} + 20)) "$LOADER" --port "$port" --conns "$c" --size "$size" \
        --depth "$DEPTH" --duration "$DURATION" --warmup "$WARMUP" --threads "$LOADER_THREADS" 2>>"$log") ||
        status=error
    cpu1=$(cpu_ticks "$pid")
    hwm=$(hwm_kib "$pid")
    kill -0 "$pid" 2>/dev/null || status=crashed
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true

    local result
    result=$(grep '^RESULT' <<<"$out" || true)
    rps=$(field rps "$result")
    p50=$(field p50_us "$result")
    p99=$(field p99_us "$result")
    total=$(field total "$result")
    cmin=$(field conn_min "$result")
    errors=$(field errors "$result")
    [ -n "$result" ] || status=error
    [ "${errors:-0}" = 0 ] || status="errors:$errors"
    awk -v t="$t" -v c="$c" -v s="$size" -v n="$name" -v l="$(server_loops "$name" "$t")" -v rps="$rps" \
        -v p50="$p50" -v p99="$p99" -v ticks="$((cpu1 - cpu0))" -v hz="$TICKS" -v total="${total:-0}" \
        -v hwm="$hwm" -v cmin="$cmin" -v st="$status" 'BEGIN {
            cpu = ticks / hz
            printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%s\t%.1f\t%s\t%s\n", t, c, s, n, l, rps, p50, p99, cpu,
                (total > 0 ? sprintf("%.2f", cpu * 1e6 / total) : ""), hwm / 1024, cmin, st }' >>"$RESULTS"
    printf '  %-10s %8s req/s  p50 %8s us  p99 %8s us  cpu %5.2f s  rss %6.1f MiB  %s\n' "$name" "${rps:--}" \
        "${p50:--}" "${p99:--}" "$(awk -v x="$((cpu1 - cpu0))" -v hz="$TICKS" 'BEGIN { print x / hz }')" \
        "$(awk -v x="$hwm" 'BEGIN { print x / 1024 }')" "$status"
}

for t in "${threads_list[@]}"; do
    for c in "${conns_list[@]}"; do
        for size in "${sizes_list[@]}"; do
            echo "case: $c conns, $size B, $t threads"
            for _ in $(seq "$REPS"); do
                for s in "${available[@]}"; do
                    run_one "$s" "$t" "$c" "$size"
                done
            done
        done
    done
done

# The table: one block per case, ratios of each server to the baseline.
echo
echo "Echo results (loopback, depth $DEPTH, ${DURATION}s measured per case, $LOADER_THREADS loader threads at most)"
echo "ratio columns = server / $BASELINE: req/s > 1 means faster than $BASELINE; p50, p99, cpu/req and rss > 1 mean more."
awk -F'\t' -v base="$BASELINE" -v reps="$REPS" '
    function r(a, b) { return (a != "" && b != "" && b + 0 > 0 && a + 0 > 0) ? sprintf("%.2f", a / b) : "-" }
    NR == 1 { next }
    {
        key = $1 SUBSEP $2 SUBSEP $3
        if (!(key in seen)) { seen[key] = 1; order[++n] = key }
        sk = key SUBSEP $4
        if (!(sk in nrun)) { servers[key] = servers[key] $4 "\n" }
        nrun[sk]++
        run[sk, nrun[sk]] = $0
        if ($13 == "ok") { nok[sk]++; okrps[sk, nok[sk]] = $6 + 0; okrow[sk, nok[sk]] = $0 }
    }
    # The ok run with the median req/s, else the first run.
    function pick(sk,    i, j, m, t, tr) {
        m = nok[sk] + 0
        if (m == 0) return run[sk, 1]
        for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
            if (okrps[sk, j] < okrps[sk, i]) {
                t = okrps[sk, i]; okrps[sk, i] = okrps[sk, j]; okrps[sk, j] = t
                tr = okrow[sk, i]; okrow[sk, i] = okrow[sk, j]; okrow[sk, j] = tr
            }
        return okrow[sk, int((m + 1) / 2)]
    }
    END {
        hdr = sprintf("%-10s %6s %10s %9s %9s %7s %9s %8s %8s | %6s %6s %6s %7s %6s  %s", "server", "loops", "req/s",
            "p50 us", "p99 us", "cpu s", "cpu us/rq", "rss MiB", "minconn", "req/s", "p50", "p99", "cpu/rq", "rss", "status")
        for (i = 1; i <= n; i++) {
            key = order[i]
            split(key, k, SUBSEP)
            ns = split(servers[key], names, "\n")
            delete chosen
            has_base = 0
            for (j = 1; j < ns; j++) {
                chosen[j] = pick(key SUBSEP names[j])
                split(chosen[j], f, "\t")
                if (f[4] == base && f[13] == "ok") { has_base = 1; brps = f[6]; bp50 = f[7]; bp99 = f[8]; bcpu = f[10]; brss = f[11] }
            }
            printf "\n%s conns x %s B, %s server threads%s\n", k[2], k[3], k[1], has_base ? "" : "  (no " base " result: ratios -)"
            print hdr
            for (j = 1; j < ns; j++) {
                split(chosen[j], f, "\t")
                if (!has_base) { brps = bp50 = bp99 = bcpu = brss = "" }
                printf "%-10s %6s %10s %9s %9s %7s %9s %8s %8s | %6s %6s %6s %7s %6s  %s\n", f[4], f[5], f[6], f[7], f[8],
                    f[9], f[10], f[11], f[12], r(f[6], brps), r(f[7], bp50), r(f[8], bp99), r(f[10], bcpu),
                    r(f[11], brss), f[13]
            }
        }
        print ""
        print "loops: event loop threads the server ran; 1* = single-threaded by design (one loop whatever --threads says);"
        print "2+ = quorix asked for 1: a pool has at least 2 workers. In a quorix pool every idle worker waits in epoll"
        print "and the one a ready socket wakes runs its callback."
        print "cpu s: server user+system CPU over the whole load run (connect, warm-up, measure, drain); cpu us/rq divides"
        print "it by all requests of the run. rss: server peak resident set (VmHWM). minconn: fewest requests one"
        print "connection completed in the measured window (0 = some connections were starved)."
        if (reps > 1) print "Each row is the run with the median req/s of " reps " runs."
    }' "$RESULTS"
echo "(raw results: $RESULTS, server logs: $LOGDIR)"
