#!/usr/bin/env bash
# TLS benchmark: our TLS echo server (CSslAsyncAcceptor and CSslAsyncStream
# under the reactor) beside a Boost.Asio ssl::stream server, against the same
# load (tls_load), with the same certificate and the same worker threads. A
# fresh server process per run; the runs of one case are taken in turns
# (ours, asio, ours, asio, ...) and the table shows the median of each side.
#
#   bench/tls/run.sh [options]
#     --servers LIST     comma-separated, in run order (default quorix,asio);
#                        NAME=PATH adds a server binary of your own
#     --baseline NAME    server the ratios are taken against (default asio)
#     --certs LIST       p256,rsa2048 (default both)
#     --threads LIST     server worker threads (default 1,4)
#     --rows LIST        handshake,resume,echo (default all three)
#     --conns LIST       echo connection counts (default 100,1000)
#     --sizes LIST       echo message sizes in bytes (default 64,16384)
#     --hs-conns N       connections at a time in the handshake rows (default 64)
#     --reps R           runs of every server per case (default 3)
#     --duration S       measured seconds per run (default 2)
#     --warmup S         unmeasured seconds before (default 0.5)
#     --loader-threads T load generator threads (default 8)
#     --build-dir DIR    bench build directory (default build-bench)
#     --no-build         use the binaries as they are
#     --port P           first port; each run takes the next one (default 27100)
#
# Every server is started as SERVER --port P --threads N --cert PEM --key PEM
# and must echo the plaintext back over TLS on 127.0.0.1:P. The certificates
# are made with the openssl command into BUILD_DIR/tls-certs. Results also go
# to BUILD_DIR/tls-results.tsv, server output to BUILD_DIR/tls-logs/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../common/run_common.sh
. "$ROOT/bench/common/run_common.sh"
BUILD=$ROOT/build-bench
SERVERS=quorix,asio
BASELINE=asio
CERTS=p256,rsa2048
THREADS=1,4
ROWS=handshake,resume,echo
CONNS=100,1000
SIZES=64,16384
HS_CONNS=64
REPS=3
DURATION=2
WARMUP=0.5
LOADER_THREADS=8
DO_BUILD=1
PORT=27100

usage() { sed -n '2,28s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
note() { echo "tls/run.sh: $*" >&2; }

while [ $# -gt 0 ]; do
    case $1 in
        --servers) SERVERS=$2; shift ;;
        --baseline) BASELINE=$2; shift ;;
        --certs) CERTS=$2; shift ;;
        --threads) THREADS=$2; shift ;;
        --rows) ROWS=$2; shift ;;
        --conns) CONNS=$2; shift ;;
        --sizes) SIZES=$2; shift ;;
        --hs-conns) HS_CONNS=$2; shift ;;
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

TLS_DIR=$BUILD/bench/tls
LOADER=$TLS_DIR/tls_load

server_bin() {
    case $1 in
        *=*) echo "${1#*=}" ;;
        quorix | asio) echo "$TLS_DIR/tls_echo_$1" ;;
        *) echo "" ;;
    esac
}
server_name() { echo "${1%%=*}"; }

IFS=, read -r -a server_list <<<"$SERVERS"
IFS=, read -r -a cert_list <<<"$CERTS"
IFS=, read -r -a threads_list <<<"$THREADS"
IFS=, read -r -a row_list <<<"$ROWS"
IFS=, read -r -a conns_list <<<"$CONNS"
IFS=, read -r -a sizes_list <<<"$SIZES"

if [ "$DO_BUILD" = 1 ]; then
    configure_bench_build "$BUILD"
    cmake --build "$BUILD" --target tls_load
    for s in "${server_list[@]}"; do
        case $s in *=*) continue ;; esac
        cmake --build "$BUILD" --target "tls_echo_$s" >/dev/null 2>&1 || note "could not build target tls_echo_$s"
    done
fi
[ -x "$LOADER" ] || { note "load generator $LOADER missing; run without --no-build"; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

pick_available "${server_list[@]}"
[ ${#available[@]} -gt 0 ] || { note "no server to run"; exit 1; }

# One self-signed certificate per key type, shared by every server.
CERT_DIR=$BUILD/tls-certs
mkdir -p "$CERT_DIR"
make_cert() {
    local name=$1 pem=$CERT_DIR/$1.pem key=$CERT_DIR/$1.key
    [ -s "$pem" ] && [ -s "$key" ] && return
    case $name in
        p256) openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$key" -out "$pem" \
            -days 365 -subj /CN=localhost >/dev/null 2>&1 ;;
        rsa2048) openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$pem" -days 365 \
            -subj /CN=localhost >/dev/null 2>&1 ;;
        *) note "unknown certificate $name (p256 or rsa2048)"; exit 2 ;;
    esac
}
for c in "${cert_list[@]}"; do make_cert "$c"; done


TICKS=$(getconf CLK_TCK)
RESULTS=$BUILD/tls-results.tsv
LOGDIR=$BUILD/tls-logs
mkdir -p "$LOGDIR"
printf 'cert\tthreads\trow\tconns\tsize\tserver\trate\tp50_us\tp99_us\tcpu_us_op\tstatus\n' >"$RESULTS"

# One run: fresh server, one load, the server's CPU per operation.
run_one() {
    local entry=$1 cert=$2 t=$3 mode=$4 c=$5 size=$6
    local name bin port log out pid cpu0 cpu1 status=ok result rate p50 p99 total errors
    name=$(server_name "$entry")
    bin=$(server_bin "$entry")
    PORT=$((PORT + 1))
    port=$PORT
    log=$LOGDIR/$name-$cert-t$t-$mode-c$c-s$size.log
    "$bin" --port "$port" --threads "$t" --cert "$CERT_DIR/$cert.pem" --key "$CERT_DIR/$cert.key" >>"$log" 2>&1 &
    pid=$!
    if ! wait_listening "$port" "$pid"; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        printf '%s\t%s\t%s\t%s\t%s\t%s\t\t\t\t\t%s\n' "$cert" "$t" "$mode" "$c" "$size" "$name" no-listen >>"$RESULTS"
        echo "  $name: did not listen on port $port (see $log)"
        return
    fi
    cpu0=$(cpu_ticks "$pid")
    out=$(timeout $((${DURATION%.*} + ${WARMUP%.*} + 40)) "$LOADER" --port "$port" --mode "$mode" --conns "$c" \
        --size "$size" --duration "$DURATION" --warmup "$WARMUP" --threads "$LOADER_THREADS" 2>>"$log") ||
        status=error
    cpu1=$(cpu_ticks "$pid")
    kill -0 "$pid" 2>/dev/null || status=crashed
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    result=$(grep '^RESULT' <<<"$out" || true)
    rate=$(field rate "$result")
    p50=$(field p50_us "$result")
    p99=$(field p99_us "$result")
    total=$(field total "$result")
    errors=$(field errors "$result")
    [ -n "$result" ] || status=error
    [ "${errors:-0}" = 0 ] || status="errors:$errors"
    awk -v cert="$cert" -v t="$t" -v m="$mode" -v c="$c" -v s="$size" -v n="$name" -v rate="$rate" -v p50="$p50" \
        -v p99="$p99" -v ticks="$((cpu1 - cpu0))" -v hz="$TICKS" -v total="${total:-0}" -v st="$status" 'BEGIN {
            printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", cert, t, m, c, s, n, rate, p50, p99,
                (total > 0 ? sprintf("%.1f", ticks / hz * 1e6 / total) : ""), st }' >>"$RESULTS"
    printf '  %-8s %9s /s  p50 %9s us  p99 %9s us  %s\n' "$name" "${rate:--}" "${p50:--}" "${p99:--}" "$status"
}

# The cases of one certificate and thread count: mode, connections, size.
cases=()
for r in "${row_list[@]}"; do
    case $r in
        handshake | resume) cases+=("$r $HS_CONNS 64") ;;
        echo) for c in "${conns_list[@]}"; do for s in "${sizes_list[@]}"; do cases+=("echo $c $s"); done; done ;;
        *) note "unknown row $r"; exit 2 ;;
    esac
done

echo "TLS benchmark: ${#available[@]} server(s) x $((${#cert_list[@]} * ${#threads_list[@]} * ${#cases[@]})) cases" \
    "x $REPS run(s) in turns, ${DURATION}s + ${WARMUP}s warm-up each"
for cert in "${cert_list[@]}"; do
    for t in "${threads_list[@]}"; do
        for k in "${cases[@]}"; do
            read -r mode c size <<<"$k"
            echo "case: $cert, $t threads, $mode, $c conns, $size B"
            for _ in $(seq "$REPS"); do
                for s in "${available[@]}"; do
                    run_one "$s" "$cert" "$t" "$mode" "$c" "$size"
                done
            done
        done
    done
done

# The table: one line per case, the median run of every server, ratios to
# the baseline.
echo
echo "TLS results (loopback, medians of $REPS interleaved runs, ${DURATION}s measured each, $LOADER_THREADS loader threads)"
echo "rate: handshake/resume = connections/s (connect, handshake, one 64 B echo, close), echo = requests/s."
echo "ratio = server / $BASELINE (rate > 1 is faster; p99 and cpu/op > 1 mean more)."
awk -F'\t' -v base="$BASELINE" '
    function med(list,    a, n, i, j, t) {
        n = split(list, a, " ")
        if (n == 0) return ""
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
        return a[int((n + 1) / 2)]
    }
    function r(a, b) { return (a != "" && b != "" && a + 0 > 0 && b + 0 > 0) ? sprintf("%.2f", a / b) : "-" }
    NR == 1 { next }
    {
        key = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4 SUBSEP $5
        if (!(key in seen)) { seen[key] = 1; order[++n] = key }
        sk = key SUBSEP $6
        if (!((key, $6) in hasname)) { hasname[key, $6] = 1; names[key] = names[key] $6 " " }
        runs[sk]++
        if ($11 == "ok") { rate[sk] = rate[sk] " " $7; p99[sk] = p99[sk] " " $9; cpu[sk] = cpu[sk] " " $10 }
        else bad[sk] = bad[sk] " " $11
    }
    END {
        printf "%-8s %3s %-9s %5s %6s %-8s %10s %10s %9s | %6s %6s %6s  %s\n", "cert", "thr", "row", "conns", "size",
            "server", "rate/s", "p99 us", "cpu us/op", "rate", "p99", "cpu", "failed runs"
        for (i = 1; i <= n; i++) {
            key = order[i]
            split(key, k, SUBSEP)
            bk = key SUBSEP base
            br = med(rate[bk]); bp = med(p99[bk]); bc = med(cpu[bk])
            ns = split(names[key], nm, " ")
            for (j = 1; j <= ns; j++) {
                sk = key SUBSEP nm[j]
                mr = med(rate[sk]); mp = med(p99[sk]); mc = med(cpu[sk])
                printf "%-8s %3s %-9s %5s %6s %-8s %10s %10s %9s | %6s %6s %6s  %s\n", k[1], k[2], k[3], k[4], k[5],
                    nm[j], mr == "" ? "-" : mr, mp == "" ? "-" : mp, mc == "" ? "-" : mc, r(mr, br), r(mp, bp),
                    r(mc, bc), bad[sk] == "" ? "" : bad[sk]
            }
        }
        print "cpu us/op: server user+system CPU over the whole run (set-up, warm-up, measure, drain) per operation."
    }' "$RESULTS"
echo "(raw results: $RESULTS, server logs: $LOGDIR)"
