#!/usr/bin/env bash
# Runs the live relay on its built-in source and checks it with real
# clients: ffprobe and ffmpeg over HTTP, curl, a raw TCP reader, and a
# client that stops reading (it must be dropped, the others not disturbed).
# Also types "stats" and a "qrx" command, and checks that the end of
# standard input does not stop the relay while SIGTERM does, cleanly.
#   live_relay_test.sh <path to live_relay>
# Exit 77 (skipped) when ffmpeg, ffprobe or curl is not installed.
set -uo pipefail
relay=$1
for tool in ffmpeg ffprobe curl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

work=$(mktemp -d)
relay_pid=
cleanup() {
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null
    exec 3<&- 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail=0
check() { # description, then a command that must succeed
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        fail=1
    fi
}

# 20 Mbit/s fills a stalled client's socket buffers within seconds. The
# commands come while the relay runs; then standard input ends.
{
    sleep 3
    echo "stats"
    echo "qrx -thd"
} | "$relay" --http-port 0 --tcp-port 0 --bitrate 20M --send-timeout-ms 1000 --duration 90 \
    >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!

port_of() { grep -o "$1[0-9]*" "$work/relay.out" | head -1 | grep -o '[0-9]*$'; }
for _ in $(seq 1 100); do
    http=$(port_of 'serving http://127.0.0.1:')
    tcp=$(port_of 'serving raw TCP on 127.0.0.1:')
    [ -n "$http" ] && [ -n "$tcp" ] && break
    sleep 0.1
done
if [ -z "$http" ] || [ -z "$tcp" ]; then
    echo "FAILED: the relay did not report its ports"
    cat "$work/relay.out" "$work/relay.err"
    exit 1
fi
url=http://127.0.0.1:$http/live.ts

# A client that never reads.
exec 3<>"/dev/tcp/127.0.0.1/$tcp"

# The real clients, side by side.
timeout 30 ffprobe -v error -show_entries format=format_name:stream=codec_type,codec_name,width,height \
    -of default=nw=1 "$url" >"$work/ffprobe.out" 2>&1 &
probe=$!
timeout 40 ffmpeg -nostdin -v error -y -i "$url" -t 5 -c copy "$work/out.ts" >"$work/ffmpeg.out" 2>&1 &
record=$!
timeout 20 curl -s -D "$work/head.txt" --max-time 6 -o "$work/curl.ts" "$url" &
fetch=$!
timeout 3 cat <"/dev/tcp/127.0.0.1/$tcp" >"$work/raw.ts" &
raw=$!
curl -s -o "$work/404.txt" -w '%{http_code}' "http://127.0.0.1:$http/nothing" >"$work/404.code"

wait $probe
check "ffprobe sees MPEG-TS with H.264 video" \
    grep -qx 'format_name=mpegts' "$work/ffprobe.out"
check "ffprobe reports the 256x144 H.264 stream" \
    bash -c "grep -qx 'codec_name=h264' '$work/ffprobe.out' && grep -qx 'width=256' '$work/ffprobe.out' && grep -qx 'codec_type=video' '$work/ffprobe.out'"

wait $record
check "ffmpeg records 5 s over HTTP" test -s "$work/out.ts"
check "the recording is MPEG-TS of about 5 s" bash -c "
    d=\$(ffprobe -v error -show_entries format=format_name,duration -of default=nw=1 '$work/out.ts')
    grep -qx 'format_name=mpegts' <<<\"\$d\" &&
    awk -F= '/^duration=/ { exit !(\$2 >= 4 && \$2 <= 6) }' <<<\"\$d\""
check "the recording decodes without errors" bash -c "
    [ -z \"\$(ffmpeg -nostdin -v error -i '$work/out.ts' -f null - 2>&1)\" ]"

wait $fetch
check "curl gets 200 with Content-Type video/mp2t and no Content-Length" bash -c "
    grep -q '^HTTP/1.1 200 OK' '$work/head.txt' && grep -qi '^Content-Type: video/mp2t' '$work/head.txt' &&
    ! grep -qi '^Content-Length' '$work/head.txt'"
# Joined within a second (key frames), then the stream at 20 Mbit/s: 6 s
# of it must bring well over 2 s worth, stalled neighbour or not.
check "curl receives the stream while another client stalls" bash -c "
    [ \$(stat -c %s '$work/curl.ts') -gt 5000000 ]"
first_packets() { # PIDs of the first three TS packets of a file
    for i in 0 1 2; do
        od -An -tu1 -j $((i * 188)) -N 3 "$1" | awk '{ printf "%d%s", ($2 % 32) * 256 + $3, " " }'
    done
}
check "an HTTP client's stream starts on a packet boundary" bash -c "[ \"\$(od -An -tu1 -N1 '$work/curl.ts' | tr -d ' ')\" = 71 ]"
check "... with PAT, PMT, then the video PID" test "$(first_packets "$work/curl.ts")" = "0 4096 256 "
check "the first video packet is a key frame" bash -c "
    ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '$work/curl.ts' | head -1 | grep -q '^K'"

wait $raw
check "a raw TCP client receives the stream from a key frame" bash -c "
    [ \$(stat -c %s '$work/raw.ts') -gt 1000000 ] && [ \"$(first_packets "$work/raw.ts")\" = '0 4096 256 ' ]"
check "another path gets a clear 404" bash -c "
    [ \"\$(cat '$work/404.code')\" = 404 ] && grep -q 'live.ts' '$work/404.txt'"

# The stalled client goes, the relay says so.
for _ in $(seq 1 200); do
    grep -q 'dropped: stalled past the send timeout' "$work/relay.out" && break
    sleep 0.1
done
check "the client that stopped reading is dropped and logged" \
    grep -q '(tcp) dropped: stalled past the send timeout' "$work/relay.out"
check "the stats command reports clients, bytes out, frames and drops" \
    grep -q 'stats: clients [0-9]* (http [0-9]*, https [0-9]*, tcp [0-9]*.*bytes out [0-9]*.*drops [0-9]*.*; stream live: input connected.*buffer: frames' "$work/relay.out"
check "the qrx command answers" grep -q 'Display all thread info' "$work/relay.out" "$work/relay.err"
check "the end of standard input did not stop the relay" kill -0 "$relay_pid"

kill -TERM "$relay_pid"
wait "$relay_pid"
status=$?
relay_pid=
check "SIGTERM stops the relay cleanly" test "$status" -eq 0
check "... saying so" bash -c "grep -q 'signal 15: stopping' '$work/relay.out' && grep -q 'relay: stopped' '$work/relay.out'"

if [ $fail -ne 0 ]; then
    for f in relay.out relay.err ffprobe.out ffmpeg.out head.txt; do
        echo "--- $f:"
        cat "$work/$f"
    done
    exit 1
fi
echo "live relay: all checks passed"
