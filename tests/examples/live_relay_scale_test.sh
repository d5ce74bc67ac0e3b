#!/usr/bin/env bash
# The live relay past one machine, with the engines people run:
#   - nginx as a caching reverse proxy in front of the relay (the
#     configuration of the README's layout, on ephemeral ports in a temp
#     directory): 200 HLS viewers through it for 30 s each get every segment,
#     and the relay serves each segment to nginx only a few times;
#   - an edge relay pulling one named stream from the origin over SRT
#     (read:NAME) and another over HTTP (/NAME.ts): its viewers decode both
#     without an error, and it takes both up again after the origin restarts.
#   live_relay_scale_test.sh <path to live_relay>
# Exit 77 (skipped) when a peer is not installed.
relay=$1
for tool in ffmpeg ffprobe curl nginx python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
here=$(dirname "$0")
. "$here/../support/relay_harness.sh"
nginx_pid=
trap '[ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null; relay_cleanup' EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# A viewer's copy of NAME's HLS from HOST:PORT for S seconds decodes without
# an error.
decodes() {
    local url=$1 seconds=$2 log=$work/decode.$RANDOM
    ffmpeg -nostdin -v error -i "$url" -t "$seconds" -f null - >"$log" 2>&1 &&
        [ ! -s "$log" ] || { head -3 "$log"; return 1; }
}

# ---- origin, with nginx in front ------------------------------------------
# Every request comes from the cache's address: the bound per address is
# raised to the total's.
relay_start "$relay" --http-port 0 --tcp-port off --ingest-srt 0 --srt-port 0 --max-pending-per-addr 1024
ingest=$(relay_port 'to UDP port ')
srt=$(relay_port 'serving srt://127.0.0.1:')
relay_push 200 "srt://127.0.0.1:$ingest?streamid=publish:cam1"
relay_push 200 "srt://127.0.0.1:$ingest?streamid=publish:cam2"

mkdir -p "$work/nginx/logs"
cache_port=$(free_port)
sed -e "s/@LISTEN@/127.0.0.1:$cache_port/" -e "s/@RELAY@/127.0.0.1:$relay_http/" -e "s|@CACHE@|$work/nginx/cache|" \
    "$here/live_relay_nginx.conf" >"$work/nginx/nginx.conf"
# Workers as root need the user named; otherwise nginx runs as who starts it.
[ "$(id -u)" != 0 ] || sed -i '1i user root;' "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off; pid $work/nginx/nginx.pid;" \
    >"$work/nginx/out" 2>&1 &
nginx_pid=$!
cache=http://127.0.0.1:$cache_port
check "nginx serves the relay's playlist within 20 s" wait_until 20 bash -c "
    [ \$(curl -s '$cache/cam1/index.m3u8' | grep -c '\.ts$') -ge 3 ]"
before=$(relay_figure 'live_relay_stream_hls_segment_requests_total{stream="cam1"}')
python3 "$here/../support/hls_viewers.py" "$cache/cam1/index.m3u8" --viewers 200 --seconds 30 >"$work/viewers.json"
viewers=$?
after=$(relay_figure 'live_relay_stream_hls_segment_requests_total{stream="cam1"}')
check "200 viewers through nginx each got every segment" test $viewers -eq 0
check "the relay served each segment to nginx at most a few times" python3 - "$work/viewers.json" \
    "$((after - before))" <<'PY'
import json, sys
v = json.load(open(sys.argv[1]))
served, segments = int(sys.argv[2]), len(v["segments"])
print("  %d viewers, %d segments (each viewer at least %d), %d segment requests reached the relay; errors %s" % (
    v["viewers"], segments, v["fewest"], served, v["errors"][:3]))
sys.exit(0 if v["viewers"] == 200 and segments >= 12 and v["fewest"] >= 12 and served <= 3 * segments else 1)
PY
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null
nginx_pid=

# ---- an edge relay pulling cam1 over SRT and cam2 over HTTP ---------------
relay_spawn edge "$relay" --http-port 0 --tcp-port off --ingest-srt "127.0.0.1:$srt" \
    --ingest-srt-stream-id read:cam1 --ingest-http "http://127.0.0.1:$relay_http/cam2.ts"
edge=$(spawned_port edge 'serving http://127.0.0.1:')
edge_has() { [ "$(relay_figure "live_relay_input_connected{stream=\"$1\"}" "$edge")" = 1 ]; }
check "the edge publishes cam1 (SRT) and cam2 (HTTP)" wait_until 20 bash -c "
    $(declare -f relay_figure edge_has); edge=$edge; edge_has cam1 && edge_has cam2"
check "the edge's HLS of both is there" wait_until 20 bash -c "
    [ \$(curl -s http://127.0.0.1:$edge/cam1/index.m3u8 | grep -c '\.ts$') -ge 3 ] &&
    [ \$(curl -s http://127.0.0.1:$edge/cam2/index.m3u8 | grep -c '\.ts$') -ge 3 ]"
check "viewers of the edge decode cam1 and cam2 without an error" bash -c "
    $(declare -f decodes); work=$work
    decodes http://127.0.0.1:$edge/cam1/index.m3u8 8 & a=\$!
    decodes http://127.0.0.1:$edge/cam2.ts 8 & b=\$!
    wait \$a && wait \$b"

# The origin restarts on the same ports; its publishers come back.
for p in "${pushers[@]}"; do kill "$p" 2>/dev/null; done
pushers=()
relay_stop
check "the edge sees the origin go" wait_until 20 bash -c "
    $(declare -f relay_figure edge_has); edge=$edge; ! edge_has cam1 && ! edge_has cam2"
relay_start "$relay" --http-port "$relay_http" --tcp-port off --ingest-srt "$ingest" --srt-port "$srt" \
    --max-pending-per-addr 1024
relay_push 200 "srt://127.0.0.1:$ingest?streamid=publish:cam1"
relay_push 200 "srt://127.0.0.1:$ingest?streamid=publish:cam2"
check "the edge takes both streams up again after the origin restarted" wait_until 40 bash -c "
    $(declare -f relay_figure edge_has); edge=$edge; edge_has cam1 && edge_has cam2"
check "viewers of the edge decode both again" bash -c "
    $(declare -f decodes); work=$work
    decodes http://127.0.0.1:$edge/cam1.ts 6 & a=\$!
    decodes http://127.0.0.1:$edge/cam2.ts 6 & b=\$!
    wait \$a && wait \$b"
spawned_stop edge
for p in "${pushers[@]}"; do kill "$p" 2>/dev/null; done
pushers=()
relay_stop
relay_finish "live relay behind a cache and at the edge"
