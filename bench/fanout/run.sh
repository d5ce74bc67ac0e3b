#!/usr/bin/env bash
# Fan-out benchmark: one live MPEG-TS source at a fixed bitrate served to N
# TCP clients on loopback by three servers in turn:
#   quorix  the live relay example (build-bench/examples/live_relay), fed
#           over its TCP ingest
#   gst     GStreamer's tcpserversink (gst-launch-1.0 fdsrc ! tcpserversink),
#           fed through a pipe; left out when GStreamer is not installed
#   writev  a minimal epoll + writev loop (fanout_writev), fed through a
#           pipe: the limit of this machine
# The clients (fanout_load, one process) verify every byte and its order
# and measure throughput and lag; the server's CPU time in the measuring
# window comes from /proc/PID/stat, its peak RSS from VmHWM.
#
#   bench/fanout/run.sh [--clients "100 1000 2000"] [--bitrates "4000000 20000000"]
#                       [--servers "quorix gst writev"] [--duration S] [--warmup S]
#
# Builds build-bench/ (Release) first. Prints one line per case and a table.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
clients_list="100 1000 2000"
bitrates="4000000 20000000"
servers="quorix gst writev"
duration=4
warmup=1
while [ $# -gt 0 ]; do
    case $1 in
        --clients) clients_list=$2 ;;
        --bitrates) bitrates=$2 ;;
        --servers) servers=$2 ;;
        --duration) duration=$2 ;;
        --warmup) warmup=$2 ;;
        *)
            sed -n '2,17s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
            exit 2
            ;;
    esac
    shift 2
done

build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_BENCH=ON \
    -DQUORIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target live_relay fanout_source fanout_load fanout_writev >/dev/null
relay=$build/examples/live_relay/live_relay
bin=$build/bench # bench/CMakeLists.txt puts every benchmark program here

if [[ " $servers " == *" gst "* ]] && ! gst-inspect-1.0 tcpserversink >/dev/null 2>&1; then
    echo "GStreamer's tcpserversink is not installed (gstreamer1.0-tools, gstreamer1.0-plugins-base): gst left out"
    servers=${servers//gst/}
fi

# Each side holds one descriptor per client.
max_clients=0
for n in $clients_list; do [ "$n" -gt "$max_clients" ] && max_clients=$n; done
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((max_clients + 256)) ]; then
    echo "the descriptor limit $(ulimit -n) is too low for $max_clients clients" >&2
    exit 1
fi

work=$(mktemp -d)
server_pid=
source_pid=
stop_case() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    [ -z "$source_pid" ] || kill "$source_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    server_pid=
    source_pid=
}
trap 'stop_case; rm -rf "$work"' EXIT

listening() { # port: true once something listens on it
    ss -Hltn "sport = :$1" 2>/dev/null | grep -q LISTEN
}
wait_listening() {
    for _ in $(seq 1 100); do
        listening "$1" && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# Starts one server with its source; sets server_pid and port.
port=
start_server() { # server bitrate
    local ingest
    port=$("$bin/fanout_load" --free-port)
    case $1 in
        quorix)
            ingest=$("$bin/fanout_load" --free-port)
            "$relay" --http-port off --tcp-port "$port" --ingest-tcp "$ingest" --bind 127.0.0.1 --threads 4 \
                --log-level info </dev/null >"$work/server.log" 2>&1 &
            server_pid=$!
            wait_listening "$ingest"
            "$bin/fanout_source" --bitrate "$2" --connect "127.0.0.1:$ingest" &
            source_pid=$!
            # The clients take the stream "live", which exists once its
            # publisher is in.
            for _ in $(seq 1 100); do
                grep -q 'publisher .* connected' "$work/server.log" && break
                sleep 0.1
            done
            ;;
        gst)
            # The last command of a pipeline is $!; the source ends when the
            # pipe's reader does.
            "$bin/fanout_source" --bitrate "$2" |
                gst-launch-1.0 -q fdsrc fd=0 blocksize=65536 ! \
                    tcpserversink host=127.0.0.1 port="$port" sync=false >"$work/server.log" 2>&1 &
            server_pid=$!
            ;;
        writev)
            "$bin/fanout_source" --bitrate "$2" | "$bin/fanout_writev" --port "$port" >"$work/server.log" 2>&1 &
            server_pid=$!
            ;;
    esac
    wait_listening "$port"
}

field() { # key, RESULT line
    grep -o "\b$1=[^ ]*" <<<"$2" | cut -d= -f2
}

results=()
for bitrate in $bitrates; do
    for n in $clients_list; do
        for server in $servers; do
            start_server "$server" "$bitrate"
            # The stream reaches the server before the clients come.
            sleep 0.5
            # tcpserversink listens with a backlog of 5 and accepts on its
            # sending thread: clients come to it a few at a time, within
            # the load tool's connect limit (30 s).
            gentle=()
            [ "$server" != gst ] || gentle=(--max-unserved 4)
            line=$("$bin/fanout_load" --port "$port" --clients "$n" --threads 8 --warmup "$warmup" \
                --duration "$duration" --server-pid "$server_pid" --bitrate "$bitrate" "${gentle[@]}" |
                grep '^RESULT')
            hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")
            stop_case
            echo "$server $bitrate $n $line rss_kb=$hwm"
            results+=("$server $bitrate $n $line rss_kb=$hwm")
        done
    done
done

# CPU seconds per delivered gigabyte (10^9 bytes).
cpu_per_gb() { # RESULT line
    awk -v cpu="$(field cpu_s "$1")" -v bytes="$(field bytes "$1")" \
        'BEGIN { if (bytes > 0) printf "%.3f", cpu / (bytes / 1e9); else print "-" }'
}

echo
printf '%-7s %6s %6s %9s %11s %8s %8s %8s %8s %8s %12s\n' server Mbit/s clients receiving "Gbit/s out" "of want" \
    "cpu s/GB" "RSS MB" "lag p50" "lag p99" "lost/damaged"
for r in "${results[@]}"; do
    read -r server bitrate n line <<<"$r"
    printf '%-7s %6s %6s %9s %11.2f %7.1f%% %8s %8.1f %8s %8s %12s\n' "$server" $((bitrate / 1000000)) "$n" \
        "$(field receiving "$line")" "$(awk -v m="$(field mbit_s "$line")" 'BEGIN { print m / 1000 }')" \
        "$(awk -v m="$(field mbit_s "$line")" -v e="$(field expected_mbit_s "$line")" 'BEGIN { print 100 * m / e }')" \
        "$(cpu_per_gb "$line")" "$(awk -v k="$(field rss_kb "$line")" 'BEGIN { print k / 1024 }')" \
        "$(field lag_p50_ms "$line")" "$(field lag_p99_ms "$line")" \
        "$(field lost "$line")/$(field damaged "$line")"
done

# Our CPU per gigabyte and peak RSS against each peer, case by case.
echo
printf '%-6s %6s %-7s %14s %10s\n' Mbit/s clients peer "cpu/GB ratio" "RSS ratio"
for r in "${results[@]}"; do
    read -r server bitrate n line <<<"$r"
    [ "$server" = quorix ] || continue
    ours_cpu=$(cpu_per_gb "$line")
    ours_rss=$(field rss_kb "$line")
    for p in "${results[@]}"; do
        read -r peer pbitrate pn pline <<<"$p"
        [ "$peer" != quorix ] && [ "$pbitrate" = "$bitrate" ] && [ "$pn" = "$n" ] || continue
        awk -v a="$ours_cpu" -v b="$(cpu_per_gb "$pline")" -v ra="$ours_rss" -v rb="$(field rss_kb "$pline")" \
            -v br=$((bitrate / 1000000)) -v n="$n" -v peer="$peer" \
            'BEGIN { printf "%-6s %6s %-7s %14s %10.2f\n", br, n, peer, (b > 0 && a != "-" ? sprintf("%.2f", a / b) : "-"), ra / rb }'
    done
done
