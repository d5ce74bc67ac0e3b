#!/usr/bin/env bash
# Builds the guide's programs and runs each one as docs/guide.md shows it,
# against real peers where one fits (nc, openssl s_client, ffmpeg, ffprobe,
# curl).
#
#   examples/guide/check.sh --installed    build against the installed Quorix
#                                          (libquorix-dev), then run
#   examples/guide/check.sh --programs DIR run the guide_* programs in DIR
#                                          (e.g. build/examples/guide)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-guide.XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0

case ${1:-} in
    --installed)
        cmake -S "$here" -B "$work/build" -G Ninja >"$work/cmake.log" 2>&1 &&
            cmake --build "$work/build" >>"$work/cmake.log" 2>&1 ||
            { cat "$work/cmake.log"; echo "guide: the programs do not build against the installed Quorix"; exit 1; }
        bin=$work/build
        ;;
    --programs) bin=$(cd "${2:?--programs needs a directory}" && pwd) ;;
    *)
        echo "usage: $0 --installed | --programs DIR" >&2
        exit 2
        ;;
esac
version=$(sed -nE 's/^project\(Quorix VERSION ([0-9.]+).*/\1/p' "$here/../../CMakeLists.txt")

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        failed=$((failed + 1))
    fi
}
has() { grep -q -- "$2" "$work/$1"; }

# Starts a server in the background; waits for the line that names its port.
#   start NAME PATTERN PROGRAM ARGS...  sets $port
start() {
    local name=$1 pattern=$2 i
    shift 2
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pids+=($!)
    port=
    for ((i = 0; i < 300; i++)); do
        port=$(grep -o "$pattern[0-9]*" "$work/$name.out" | head -1 | grep -o '[0-9]*$')
        [ -n "$port" ] && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/$name.out" "$work/$name.err" | tail -20
    return 1
}
# Stops the last server started with SIGTERM; true when it exits with 0.
stop() {
    local pid=${pids[-1]}
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
}

echo "--- 1 pool"
check "the pool starts and stops" bash -c "timeout 60 '$bin/guide_pool' >'$work/pool.out' 2>/dev/null"
check "two pools with workers" has pool.out 'pool: 2 pools'

echo "--- 2 handler"
check "messages and timers" bash -c "timeout 60 '$bin/guide_handler' >'$work/handler.out' 2>/dev/null"
check "five ticks reached the listener" has handler.out 'listener: 5 ticks'

echo "--- 3 TCP echo"
if start tcp 'listening on port ' "$bin/guide_tcp_echo" server 0; then
    check "nc gets its line back" bash -c "(echo 'hello from nc'; sleep 1) | timeout 10 nc -q 2 127.0.0.1 $port | grep -qx 'hello from nc'"
    check "the guide's client gets its text back" bash -c "timeout 30 '$bin/guide_tcp_echo' client 127.0.0.1 $port 'hello from the client' 2>/dev/null | grep -qx 'hello from the client'"
    check "the server stops cleanly on SIGTERM" stop
else
    check "the TCP server starts" false
fi

echo "--- 4 TLS echo"
(
    cd "$work" &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=guide-ca &&
        openssl req -newkey rsa:2048 -nodes -keyout key.pem -out server.csr -subj /CN=localhost &&
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext &&
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 -extfile san.ext
) >"$work/certs.log" 2>&1 || cat "$work/certs.log"
if start tls 'listening on port ' "$bin/guide_tls_echo" server 0 "$work/cert.pem" "$work/key.pem"; then
    s_client() { timeout 20 openssl s_client -connect "127.0.0.1:$port" -CAfile "$work/ca.pem" "$@" 2>&1; }
    check "the guide's client verifies, echoes, and connects again" bash -c "timeout 30 '$bin/guide_tls_echo' client localhost $port '$work/ca.pem' 'over TLS' 2>/dev/null | grep -c '^over TLS$' | grep -qx 2"
    # 127.0.0.2 reaches the same server, but the certificate does not name it.
    check "a client that finds another name in the certificate refuses it" bash -c "! timeout 30 '$bin/guide_tls_echo' client 127.0.0.2 $port '$work/ca.pem' x >/dev/null 2>&1"
    s_client -tls1_3 -verify_return_error </dev/null >"$work/tls13.out"
    check "openssl s_client: TLS 1.3, verified" bash -c "grep -q 'New, TLSv1.3' '$work/tls13.out' && grep -q 'Verify return code: 0 (ok)' '$work/tls13.out'"
    s_client -tls1_2 -verify_return_error </dev/null >"$work/tls12.out"
    check "openssl s_client: TLS 1.2 with an ECDHE AEAD suite" grep -qE 'New, TLSv1.2, Cipher is ECDHE-[A-Z]+-(AES(128|256)-GCM|CHACHA20)' "$work/tls12.out"
    s_client -tls1_2 -cipher AES128-SHA </dev/null >"$work/cbc.out"
    check "openssl s_client: a suite without forward secrecy is refused" grep -q 'Cipher is (NONE)' "$work/cbc.out"
    s_client -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' </dev/null >"$work/tls11.out"
    check "openssl s_client: TLS 1.1 is refused" grep -q 'Cipher is (NONE)' "$work/tls11.out"
    s_client -tls1_2 -reconnect </dev/null >"$work/reuse.out"
    check "openssl s_client: the session is resumed" grep -q '^Reused, TLSv1.2' "$work/reuse.out"
    check "the TLS server stops cleanly on SIGTERM" stop
else
    check "the TLS server starts" false
fi

echo "--- 5 UDP and multicast"
if start udp 'echoing on port ' "$bin/guide_udp" echo 0; then
    check "nc -u gets its datagram back" bash -c "(echo 'datagram from nc'; sleep 1) | timeout 10 nc -u -w 2 127.0.0.1 $port | grep -qx 'datagram from nc'"
    check "the UDP server stops cleanly on SIGTERM" stop
else
    check "the UDP server starts" false
fi
timeout 30 "$bin/guide_udp" multicast >"$work/multicast.out" 2>/dev/null
rc=$?
if [ $rc -eq 77 ]; then
    echo "skipped: multicast (this host has no multicast route)"
else
    check "three datagrams through the group" bash -c "[ $rc -eq 0 ] && [ \$(grep -c '^udp: datagram' '$work/multicast.out') -eq 3 ]"
fi

echo "--- 6 reliable UDP, live mode"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p -g 25 \
    -f mpegts -y "$work/test.ts" || echo "ffmpeg could not make a test stream"
if start srt 'listening on UDP port ' "$bin/guide_srt_live" receive 0; then
    timeout 60 ffmpeg -nostdin -v error -re -i "$work/test.ts" -c copy -f mpegts "srt://127.0.0.1:$port?mode=caller" ||
        echo "ffmpeg could not push over SRT"
    wait "${pids[-1]}"
    check "the receiver counts ffmpeg's TS packets, all in sync" grep -qE ', [1-9][0-9]* TS packets, 0 without' "$work/srt.out"
fi
if start srt2 'listening on UDP port ' "$bin/guide_srt_live" receive 0; then
    check "the guide's sender delivers 200 messages" bash -c "timeout 60 '$bin/guide_srt_live' send 127.0.0.1 $port 200 2>/dev/null"
    wait "${pids[-1]}"
    check "the receiver got all 1400 TS packets" grep -q '200 messages, 1400 TS packets, 0 without' "$work/srt2.out"
fi

echo "--- 7 fan-out"
if start fanout 'serving tcp://127.0.0.1:' "$bin/guide_fanout" "$work/test.ts" 0 1000000; then
    probes=()
    for i in 1 2 3; do
        timeout 60 ffprobe -v quiet -show_entries stream=codec_name,width,height -of csv=p=0 "tcp://127.0.0.1:$port" \
            >"$work/probe$i.out" &
        probes+=($!)
    done
    wait "${probes[@]}"
    check "three ffprobe clients at once see the 320x240 H.264 stream" \
        bash -c "for i in 1 2 3; do grep -qx 'h264,320,240' '$work/probe'\$i.out || exit 1; done"
    check "the fan-out stops cleanly on SIGTERM" stop
else
    check "the fan-out starts" false
fi

echo "--- 8 files"
head -c 3000000 /dev/urandom >"$work/src.bin"
check "CNFile copies 3 MB" bash -c "timeout 60 '$bin/guide_files' '$work/src.bin' '$work/dst.bin' >/dev/null 2>&1"
check "the copy is the same" cmp -s "$work/src.bin" "$work/dst.bin"
check "a file that is not there fails" bash -c "! timeout 60 '$bin/guide_files' '$work/none' '$work/x' >/dev/null 2>&1"

echo "--- 9 paced receiver"
check "25 items at their own pace" bash -c "timeout 60 '$bin/guide_paced' 1 2>/dev/null | tee '$work/paced1.out' | grep -q 'paced: 25 items'"
check "25 items twice as fast" bash -c "timeout 60 '$bin/guide_paced' 2 2>/dev/null | tee '$work/paced2.out' | grep -q 'paced: 25 items'"
cat "$work/paced1.out" "$work/paced2.out" 2>/dev/null

echo "--- 10 parser"
# curl's own request head, taken by nc.
nc -l 127.0.0.1 0 >"$work/request.txt" 2>/dev/null &
nc_pid=$!
for ((i = 0; i < 50; i++)); do
    nc_port=$(ss -Hltnp 2>/dev/null | grep "pid=$nc_pid," | grep -o '127.0.0.1:[0-9]*' | cut -d: -f2)
    [ -n "$nc_port" ] && break
    sleep 0.1
done
if [ -n "${nc_port:-}" ]; then
    curl -s -m 2 -H 'X-Guide: 1' "http://127.0.0.1:$nc_port/live.ts?from=guide" >/dev/null 2>&1
fi
kill "$nc_pid" 2>/dev/null
wait "$nc_pid" 2>/dev/null
"$bin/guide_parser" <"$work/request.txt" >"$work/parser.out"
check "curl's request head is read" bash -c "grep -qx 'method=GET target=/live.ts?from=guide version=HTTP/1.1' '$work/parser.out' &&
    grep -qx 'header X-Guide = 1' '$work/parser.out' && grep -q '^header Host = 127.0.0.1:' '$work/parser.out'"
printf 'GET / HTTP/1.1\r\nno colon here\r\n\r\n' | "$bin/guide_parser" >"$work/bad.out"
check "a header line without a colon is refused" grep -q 'bad header line' "$work/bad.out"

echo "--- 11 diagnostics"
check "qrx answers" bash -c "timeout 60 '$bin/guide_diagnostics' >'$work/qrx.out' 2>/dev/null"
check "qrx -v shows version $version and the build" grep -qE "Quorix Build:[^,]+, Version:$version " "$work/qrx.out"
check "qrx -dump -obj shows the handler" grep -q 'obj_type: (anonymous namespace)::Listener' "$work/qrx.out"
check "qrx -man mask decodes 3" grep -q '3|Read|Write|' "$work/qrx.out"

echo "guide: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
