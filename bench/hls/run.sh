#!/usr/bin/env bash
# HLS against the HTTP-TS fan-out of the live relay, in one run: the relay
# with its built-in stream serves
#   ts   N viewers of GET /live.ts (each its own media stream sender), and
#   hls  C kept connections asking for the newest segments again and again
#        (what a cache or many players ask), as fast as they are answered;
# for each, the relay's CPU time (/proc/PID/stat) per GB it sent (its
# live_relay_sent_bytes_total) and, for HLS, requests per second. The load
# runs in P Python processes beside the relay, so the figures of a machine
# with few cores are bounded by the load as much as by the relay.
#
#   bench/hls/run.sh [--viewers N] [--connections C] [--processes P] [--seconds S] [--bitrate B]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
viewers=200 connections=32 processes=4 seconds=10 bitrate=4M
while [ $# -gt 0 ]; do
    case $1 in
        --viewers) viewers=$2 ;;
        --connections) connections=$2 ;;
        --processes) processes=$2 ;;
        --seconds) seconds=$2 ;;
        --bitrate) bitrate=$2 ;;
        *) sed -n '2,14s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
    esac
    shift 2
done
build=$root/build-bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target live_relay >/dev/null
work=$(mktemp -d)
relay_pid=
trap '[ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null; rm -rf "$work"' EXIT
"$build/examples/live_relay/live_relay" --http-port 0 --tcp-port off --bitrate "$bitrate" </dev/null >"$work/out" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do grep -q 'serving http://127.0.0.1:' "$work/out" && break; sleep 0.1; done
port=$(grep -o 'serving http://127.0.0.1:[0-9]*' "$work/out" | grep -o '[0-9]*$')
for _ in $(seq 200); do [ "$(curl -s "http://127.0.0.1:$port/live/index.m3u8" | grep -c '\.ts$')" -ge 3 ] && break; sleep 0.1; done

cpu() { awk '{ print $14 + $15 }' "/proc/$relay_pid/stat"; }
sent() { curl -s "http://127.0.0.1:$port/metrics" | awk '$1 == "live_relay_sent_bytes_total" { print $2 }'; }
load() { # kind: one load process
    python3 - "$1" "$port" "$2" "$seconds" <<'PY'
import asyncio, sys, time
kind, port, n, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
requests = 0
async def ts():
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(b"GET /live.ts HTTP/1.1\r\nHost: b\r\n\r\n")
    end = time.monotonic() + seconds
    while time.monotonic() < end and await r.read(1 << 16):
        pass
    w.close()
async def hls():
    global requests
    r, w = await asyncio.open_connection("127.0.0.1", port)
    async def get(path):
        w.write(("GET %s HTTP/1.1\r\nHost: b\r\n\r\n" % path).encode())
        head = (await r.readuntil(b"\r\n\r\n")).decode()
        length = int(head.lower().split("content-length:")[1].split("\r\n")[0])
        return await r.readexactly(length)
    end, uris = time.monotonic() + seconds, []
    while time.monotonic() < end:
        if not uris:
            uris = [l for l in (await get("/live/index.m3u8")).decode().split("\n") if l.endswith(".ts")][-3:]
        body = await get("/live/" + uris.pop())
        requests += 1
        if not body or body[0] != 0x47:
            sys.exit("bad segment")
    w.close()
async def main():
    await asyncio.gather(*((ts() if kind == "ts" else hls()) for _ in range(n)))
asyncio.run(main())
print(requests)
PY
}
measure() { # kind, clients per process
    local c0 s0 t0 c1 s1 t1 reqs=0 out
    c0=$(cpu); s0=$(sent); t0=$(date +%s.%N)
    for _ in $(seq "$processes"); do load "$1" "$2" >"$work/load.$_" & done
    wait $(jobs -p | grep -v "^$relay_pid$") 2>/dev/null || true
    c1=$(cpu); s1=$(sent); t1=$(date +%s.%N)
    for f in "$work"/load.*; do reqs=$((reqs + $(cat "$f"))); done
    rm -f "$work"/load.*
    awk -v k="$1" -v c=$((c1 - c0)) -v b=$((s1 - s0)) -v t0="$t0" -v t1="$t1" -v r="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN {
        t = t1 - t0; gb = b / 1e9
        printf "%-4s %8.2f GB/s  %9.0f req/s  relay cpu %6.2f s per GB  (%.2f GB in %.1f s, cpu %.2f s)\n",
            k, gb / t, r / t, (c / hz) / gb, gb, t, c / hz
        print k, (c / hz) / gb > "/dev/stderr" }' 2>>"$work/ratio"
}
echo "relay on port $port, built-in stream at $bitrate; $processes load processes, $seconds s each case"
measure ts $((viewers / processes))
measure hls $((connections / processes))
awk '{ v[$1] = $2 } END { printf "relay cpu per GB served, hls / ts: %.2f\n", v["hls"] / v["ts"] }' "$work/ratio"
