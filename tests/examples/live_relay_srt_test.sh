#!/usr/bin/env bash
# Runs the live relay with an SRT ingest and SRT clients: ffmpeg pushes over
# SRT (live mode, its default settings), ffprobe reads the stream back over
# HTTP, raw TCP and SRT at once; /metrics passes promtool and its figures
# move, /stats.json carries the same figures. Then the same with a
# passphrase: the right one plays, a wrong one is refused.
#   live_relay_srt_test.sh <path to live_relay>
# Exit 77 (skipped) when ffmpeg, ffprobe, curl, promtool, python3 or
# srt-live-transmit is not installed.
set -uo pipefail
relay=$1
for tool in ffmpeg ffprobe curl promtool python3 srt-live-transmit; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

# shellcheck source=SCRIPTDIR/test_kit.sh
. "$(dirname "${BASH_SOURCE[0]}")/test_kit.sh"
# ffmpeg's push ($push_pid) goes down first, then the kit's relay and work
# directory.
push_pid=
trap '[ -z "$push_pid" ] || kill "$push_pid" 2>/dev/null; kit_cleanup' EXIT

# Starts the relay with the given extra options (an SRT listener ingest
# unless they name another); sets the ports.
start_relay() {
    local out=$1
    shift
    ingest=
    "$relay" --http-port 0 --tcp-port 0 --srt-port 0 --duration 120 --log-level info "$@" \
        </dev/null >"$work/$out" 2>"$work/$out.err" &
    relay_pid=$!
    port_of() { grep -o "$1[0-9]*" "$work/$out" | head -1 | grep -o '[0-9]*$'; }
    for _ in $(seq 1 100); do
        http=$(port_of 'serving http://127.0.0.1:')
        tcp=$(port_of 'serving raw TCP on 127.0.0.1:')
        srt=$(port_of 'serving srt://127.0.0.1:')
        ingest=$(port_of 'over SRT (live mode) to UDP port ')
        [ -n "$http" ] && [ -n "$tcp" ] && [ -n "$srt" ] && { [ -n "$ingest" ] || ! grep -q 'UDP port' "$work/$out"; } &&
            return 0
        sleep 0.1
    done
    echo "FAILED: the relay did not report its ports"
    cat "$work/$out" "$work/$out.err"
    exit 1
}

stop_relay() {
    [ -z "$push_pid" ] || kill "$push_pid" 2>/dev/null
    wait "$push_pid" 2>/dev/null
    push_pid=
    kill -TERM "$relay_pid"
    wait "$relay_pid"
    local status=$?
    relay_pid=
    return $status
}

# ffmpeg's own SRT output, a key frame every second, to the relay's ingest
# port. `query` adds URL options.
push() {
    local query=${1:-}
    push_to "127.0.0.1:$ingest$query"
}
push_to() {
    ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -t 60 \
        -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -f mpegts \
        "srt://$1" >"$work/push.out" 2>&1 &
    push_pid=$!
}

figure() { # value of one sample of /metrics, labels and all
    curl -s "http://127.0.0.1:$http/metrics" | awk -v n="$1" '$1 == n { print $2 }'
}

# Waits until the relay has cut `n` input frames of the stream live.
wait_frames() {
    for _ in $(seq 1 300); do
        [ "$(figure 'live_relay_input_frames_total{stream="live"}')" -ge "$1" ] 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

probe() { # URL, output file
    timeout 30 ffprobe -v error -show_entries format=format_name:stream=codec_name,width,height \
        -of default=nw=1 "$1" >"$2" 2>&1
}
is_pushed_stream() { # an ffprobe output of the pushed stream
    grep -qx 'format_name=mpegts' "$1" && grep -qx 'codec_name=h264' "$1" && grep -qx 'width=320' "$1"
}
first_packets() { # PIDs of the first three TS packets of a file
    for i in 0 1 2; do
        od -An -tu1 -j $((i * 188)) -N 3 "$1" | awk '{ printf "%d%s", ($2 % 32) * 256 + $3, " " }'
    done
}

start_relay relay.out --ingest-srt 0
push
check "the relay takes ffmpeg's SRT push" wait_frames 30

probe "http://127.0.0.1:$http/live.ts" "$work/http.probe" &
p_http=$!
probe "srt://127.0.0.1:$srt" "$work/srt.probe" &
p_srt=$!
timeout 3 cat <"/dev/tcp/127.0.0.1/$tcp" >"$work/raw.ts" &
p_raw=$!
# The SRT client's bytes as they come, through libsrt's own tool.
timeout 3 srt-live-transmit -q "srt://127.0.0.1:$srt" file://con >"$work/srt.ts" 2>/dev/null &
p_srt_raw=$!
frames_before=$(figure 'live_relay_input_frames_total{stream="live"}')
wait $p_http $p_srt $p_raw $p_srt_raw

check "ffprobe over HTTP sees the pushed H.264 stream" is_pushed_stream "$work/http.probe"
check "ffprobe over SRT sees the pushed H.264 stream" is_pushed_stream "$work/srt.probe"
probe "$work/raw.ts" "$work/raw.probe"
check "a raw TCP client gets the pushed H.264 stream" is_pushed_stream "$work/raw.probe"
check "... from a key frame, PAT and PMT first" test "$(first_packets "$work/raw.ts")" = "0 4096 256 "
check "an SRT client also starts at a key frame, PAT and PMT first" bash -c "
    [ \$(stat -c %s '$work/srt.ts') -gt 10000 ] && [ \"$(first_packets "$work/srt.ts")\" = '0 4096 256 ' ]"

curl -s -D "$work/metrics.head" -o "$work/metrics.txt" "http://127.0.0.1:$http/metrics"
check "/metrics is Prometheus text" grep -qi '^Content-Type: text/plain; version=0.0.4' "$work/metrics.head"
check "promtool check metrics passes" bash -c "promtool check metrics <'$work/metrics.txt'"
check "/metrics has SRT clients, drops, input, buffer and reactor figures" bash -c "
    grep -q '^live_relay_clients{protocol=\"srt\"} ' '$work/metrics.txt' &&
    grep -q '^live_relay_clients_dropped_total ' '$work/metrics.txt' &&
    grep -q '^live_relay_input_continuity_errors_total{stream=\"live\"} ' '$work/metrics.txt' &&
    grep -q '^live_relay_buffer_bytes{stream=\"live\"} ' '$work/metrics.txt' &&
    grep -q '^live_relay_input_connected{stream=\"live\"} 1' '$work/metrics.txt' &&
    grep -q '^live_relay_uptime_seconds ' '$work/metrics.txt' &&
    grep -q '^quorix_reactor_workers [1-9]' '$work/metrics.txt'"
check "served clients and sent bytes count the readers" bash -c "
    [ \$(awk '\$1 == \"live_relay_clients_served_total\" { print \$2 }' '$work/metrics.txt') -ge 3 ] &&
    [ \$(awk '\$1 == \"live_relay_sent_bytes_total\" { print \$2 }' '$work/metrics.txt') -gt 100000 ]"
check "input frames move while ffmpeg pushes" wait_frames $((frames_before + 25))

curl -s -o "$work/stats.json" "http://127.0.0.1:$http/stats.json"
check "/stats.json is JSON with the figures of /metrics" python3 - "$work/stats.json" "$work/metrics.txt" <<'EOF'
import json, sys
stats = json.load(open(sys.argv[1]))
lines = open(sys.argv[2]).read().splitlines()
names = {l.split()[2] for l in lines if l.startswith("# TYPE ")}
per_stream = {l.split("{")[0] for l in lines if 'stream="' in l}
# A stream's object tells its codec as well, a text /metrics has no figure for.
ok = (set(stats) == (names - per_stream) | {"streams"} and set(stats["streams"]["live"]) == per_stream | {"codec"} and
      set(stats["live_relay_clients"]) == {"http", "https", "tcp", "srt"})
sys.exit(0 if ok else 1)
EOF

check "SIGTERM stops the relay cleanly" stop_relay

# Encrypted: the passphrase comes from a file, and never shows in the output.
secret="relay-test-passphrase"
printf '%s\n' "$secret" >"$work/secret"
start_relay secret.out --ingest-srt 0 --srt-passphrase-file "$work/secret"
push "?passphrase=$secret"
check "an encrypted SRT push is taken" wait_frames 30
probe "srt://127.0.0.1:$srt?passphrase=$secret" "$work/secret.probe"
check "an SRT client with the passphrase gets the stream" is_pushed_stream "$work/secret.probe"
timeout 30 ffprobe -v error "srt://127.0.0.1:$srt?passphrase=another-passphrase" >"$work/wrong.probe" 2>&1
check "an SRT client with a wrong passphrase is refused" test $? -ne 0
check "the relay never shows the passphrase" bash -c "! grep -q '$secret' '$work/secret.out' '$work/secret.out.err'"
check "SIGTERM stops the encrypted relay cleanly" stop_relay

# The relay as the caller, ffmpeg listening: the relay calls until it is up.
listen_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_relay caller.out --ingest-srt "127.0.0.1:$listen_port"
push_to "127.0.0.1:$listen_port?mode=listener"
check "the relay calls an SRT encoder that listens" wait_frames 30
check "... and says so" grep -q "connected to the SRT encoder at 127.0.0.1:$listen_port" "$work/caller.out"
check "SIGTERM stops the calling relay cleanly" stop_relay

if [ $fail -ne 0 ]; then
    for f in relay.out relay.out.err secret.out secret.out.err caller.out caller.out.err push.out http.probe srt.probe raw.probe wrong.probe; do
        echo "--- $f:"
        cat "$work/$f" 2>/dev/null
    done
    exit 1
fi
echo "live relay over SRT: all checks passed"
