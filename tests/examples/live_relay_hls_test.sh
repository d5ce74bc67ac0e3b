#!/usr/bin/env bash
# The live relay's HLS, pages and access keys, with real peers (ffmpeg,
# ffprobe, curl, srt-live-transmit, headless Chromium):
#   - HLS of a stream pushed over SRT: headers (type, length, cache, ETag),
#     HEAD and conditional requests, kept connections, HTTPS, 404s;
#   - ffmpeg and ffprobe read the playlist for 30 s through a publisher
#     change, without a decode error, while Chromium plays /live/ natively
#     and with hls.js (currentTime on by 4 s after 12 s, a picture that is
#     not blank) and / lists the stream;
#   - access keys as a table: right, wrong, missing and another stream's key
#     on SRT publish and read, HTTP, the HLS playlist and its segments; the
#     key files reread on SIGHUP; no key in any log line.
#   live_relay_hls_test.sh <path to live_relay>
# Exit 77 (skipped) when a peer is not installed.
relay=$1
for tool in ffmpeg ffprobe curl openssl srt-live-transmit chromium /usr/bin/python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
if ! /usr/bin/python3 -c 'import websocket' 2>/dev/null; then
    echo "SKIP: python3-websocket is not installed"
    exit 77
fi
here=$(dirname "$0")
. "$here/../support/relay_harness.sh"
page() { timeout 60 "$here/../support/chromium_page.py" "$@"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=relay-test \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

# ---- HLS of a stream pushed over SRT -------------------------------------
relay_start "$relay" --http-port 0 --tcp-port off --ingest-srt 0 --publisher-policy last-wins \
    --tls-port 0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
ingest=$(relay_port 'to UDP port ')
https=$(relay_port 'serving https://127.0.0.1:')
base=http://127.0.0.1:$relay_http
relay_push 60 "srt://127.0.0.1:$ingest?streamid=publish:live"
check "a playlist, of three segments, within 20 s of the first publisher" wait_until 20 \
    bash -c "[ \$(curl -sf '$base/live/index.m3u8' | grep -c '\.ts$') -ge 3 ]"

# Readers through a publisher change: the newest publisher takes over after
# 12 s, its clock an hour ahead; the viewers must not notice.
ffmpeg -nostdin -v error -i "$base/live/index.m3u8" -t 30 -f null - >"$work/hls.ffmpeg" 2>&1 &
reader=$!
ffprobe -v error -read_intervals %+30 -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 \
    "$base/live/index.m3u8" >"$work/hls.packets" 2>"$work/hls.ffprobe" &
probe=$!
(sleep 12 && exec ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=320x240:rate=25:duration=40 -c:v libx264 \
    -preset ultrafast -tune zerolatency -g 50 -bf 0 -output_ts_offset 3600 -f mpegts \
    "srt://127.0.0.1:$ingest?streamid=publish:live" >>"$work/push.log" 2>&1) &
pushers+=($!)

curl -s -D "$work/pl.head" -o "$work/pl.m3u8" "$base/live/index.m3u8"
playlist=$(cat "$work/pl.m3u8")
header() { grep -i "^$2:" "$1" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
check "the playlist: its type, at most half a segment of cache, its length" bash -c "
    [ '$(header "$work/pl.head" Content-Type)' = application/vnd.apple.mpegurl ] &&
    [ '$(header "$work/pl.head" Cache-Control)' = 'public, max-age=1' ] &&
    [ '$(header "$work/pl.head" Content-Length)' = $(stat -c %s "$work/pl.m3u8") ]"
check "the playlist: target duration 2, a media sequence, at least three segments" bash -c "
    grep -qx '#EXT-X-TARGETDURATION:2' '$work/pl.m3u8' && grep -q '^#EXT-X-MEDIA-SEQUENCE:[0-9]' '$work/pl.m3u8' &&
    [ \$(grep -c '\.ts\$' '$work/pl.m3u8') -ge 3 ]"
etag=$(header "$work/pl.head" ETag)
check "the playlist unchanged: 304 for its ETag" test \
    "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$base/live/index.m3u8")" = 304
segment=$(grep '\.ts$' <<<"$playlist" | tail -1)
curl -s -D "$work/seg.head" -o "$work/seg.ts" "$base/live/$segment"
check "a segment: video/mp2t, its length, cached a day, an ETag" bash -c "
    [ '$(header "$work/seg.head" Content-Type)' = video/mp2t ] &&
    [ '$(header "$work/seg.head" Content-Length)' = $(stat -c %s "$work/seg.ts") ] &&
    [ '$(header "$work/seg.head" Cache-Control)' = 'public, max-age=86400, immutable' ] &&
    [ -n '$(header "$work/seg.head" ETag)' ]"
check "a segment starts with a key frame and plays on its own" bash -c "
    [ -z \"\$(ffmpeg -nostdin -v error -i '$work/seg.ts' -f null - 2>&1)\" ] &&
    ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '$work/seg.ts' | head -1 | grep -q K"
check "HEAD of a segment: the same length, no body" bash -c "
    curl -s -I '$base/live/$segment' | tr -d '\r' | grep -qx 'Content-Length: $(stat -c %s "$work/seg.ts")' &&
    [ \$(curl -s -I '$base/live/$segment' -o /dev/null -w '%{size_download}') = 0 ]"
check "a segment: 304 for its ETag" test "$(curl -s -o /dev/null -w '%{http_code}' \
    -H "If-None-Match: $(header "$work/seg.head" ETag)" "$base/live/$segment")" = 304
check "over HTTPS: the same segment" bash -c "
    curl -s --cacert '$work/cert.pem' 'https://127.0.0.1:$https/live/$segment' | cmp -s - '$work/seg.ts'"
check "one connection for several requests" bash -c "
    [ \$(curl -sv -o /dev/null -o /dev/null -o /dev/null '$base/live/index.m3u8' '$base/live/$segment' \
        '$base/live/index.m3u8' 2>&1 | grep -c 'Re-using existing connection') -eq 2 ]"
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
first=$(grep -m1 '\.ts$' <<<"$playlist")
gone=${first%-*}-$((${first##*-} - 1)); gone=${gone%.ts}.ts
[ "${first##*-}" != 0.ts ] || gone=${first%-*}-999999.ts
check "404: a segment out of the window, a stream nobody publishes, its playlist" bash -c "
    [ $(code "$base/live/$gone") = 404 ] && [ $(code "$base/nobody/index.m3u8") = 404 ] &&
    [ $(code "$base/nobody/1-0.ts") = 404 ]"

# The browser while the readers run.
page "$base/live/" --at 0 'document.getElementById("video").currentTime' \
    --at 12 'JSON.stringify({t: document.getElementById("video").currentTime, mode: relayPlayer.mode, errors: relayPlayer.errors})' \
    --screenshot "$work/native.png" >"$work/native.json" 2>&1
page "$base/live/?player=hls.js" --at 0 'document.getElementById("video").currentTime' \
    --at 12 'JSON.stringify({t: document.getElementById("video").currentTime, mode: relayPlayer.mode, errors: relayPlayer.errors})' \
    --screenshot "$work/hlsjs.png" >"$work/hlsjs.json" 2>&1
played() { # currentTime on by 4 s in 12 s, the player named, no error, a picture with colours in it
    /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
out = json.load(open(sys.argv[1]))
late = json.loads(out["at"][1])
shot = out["screenshot"]
print("  %s: currentTime %.1f -> %.1f s, %s, errors %s; screenshot %d colours, spread %.0f" % (
    sys.argv[1].split("/")[-1], out["at"][0], late["t"], late["mode"], late["errors"], shot["colours"],
    shot["brightness_spread"]))
sys.exit(0 if late["t"] - out["at"][0] >= 4 and late["mode"] == sys.argv[2] and not late["errors"]
         and shot["colours"] >= 20 and shot["brightness_spread"] >= 20 else 1)
PY
}
check "Chromium plays /live/ natively" played "$work/native.json" native
check "Chromium plays /live/ with hls.js" played "$work/hlsjs.json" hls.js
page "$base/" --at 3 'document.querySelector("#streams tbody").innerText' >"$work/list.json" 2>&1
check "/ lists the stream: name, codec, resolution, bitrate, viewers" \
    grep -qP '"live\\th264\\t320x240\\t[0-9.]+ [kM]bit/s\\t[1-9][0-9]*\\tconnected"' "$work/list.json"

wait "$reader" "$probe"
check "ffmpeg read 30 s of the playlist through a publisher change without an error" bash -c "
    [ ! -s '$work/hls.ffmpeg' ] && grep -q 'replaced by' '$relay_out'"
check "ffprobe read it too: no error, 25 frames a second, time running on" /usr/bin/python3 - \
    "$work/hls.packets" "$work/hls.ffprobe" <<'PY'
import sys
errors = open(sys.argv[2]).read().strip()
t = [float(l.split(",")[0]) for l in open(sys.argv[1]) if l.strip() and l.split(",")[0] not in ("", "N/A")]
bad = [(a, b) for a, b in zip(t, t[1:]) if b <= a or b - a > 1.0]
print("  %d packets over %.1f s, %d bad steps %s, errors: %s" % (len(t), t[-1] - t[0] if t else 0, len(bad), bad[:3],
                                                              errors[:200] or "none"))
sys.exit(0 if not errors and len(t) >= 25 * 28 and not bad else 1)
PY
check "the discontinuity was announced" grep -q 'discontinuit\|replaced by' "$relay_out"
for p in "${pushers[@]}"; do kill "$p" 2>/dev/null; done
pushers=()
relay_stop

# ---- access keys -----------------------------------------------------------
printf '# publishers\npub-all\npub-cam1 cam1\n' >"$work/publish.keys"
printf 'read-cam1 cam1\nread-all\n' >"$work/read.keys"
relay_start "$relay" --http-port 0 --tcp-port 0 --ingest-srt 0 --srt-port 0 \
    --publish-key-file "$work/publish.keys" --read-key-file "$work/read.keys"
ingest=$(relay_port 'to UDP port ')
srt=$(relay_port 'serving srt://127.0.0.1:')
base=http://127.0.0.1:$relay_http
# Publishers: each case a stream of its own, so that one cannot hide another.
while read -r name id logged expect; do
    relay_push 60 "srt://127.0.0.1:$ingest?streamid=$id"
    published=$([ "$expect" = ok ] && echo 1 || echo)
    if [ "$expect" = ok ]; then
        check "SRT publish $id: published" wait_until 15 bash -c "
            [ \"\$(curl -s $base/metrics | awk '\$1 == \"live_relay_input_connected{stream=\\\"$name\\\"}\" { print \$2 }')\" = 1 ]"
    else
        check "SRT publish $id: refused" wait_until 15 grep -q "SRT publisher .* refused (reason 1401): stream id $logged" "$relay_out"
    fi
done <<LIST
cam1 publish:cam1:pub-cam1 - ok
cam2 #!::r=cam2,m=publish,s=pub-all - ok
cam3 publish:cam3:pub-cam1 publish:cam3:KEY: refused
cam4 publish:cam4:wrong publish:cam4:KEY: refused
cam5 publish:cam5 publish:cam5: refused
LIST
sleep 2
check "refused publishers have no stream" bash -c "! curl -s $base/stats.json | grep -q '\"cam[345]\"'"
check "a playlist for cam1 within 20 s" wait_until 20 bash -c "curl -sf '$base/cam1/index.m3u8?key=read-cam1' >/dev/null"
seg=$(curl -s "$base/cam1/index.m3u8?key=read-cam1" | grep '\.ts' | tail -1)
check "the playlist carries the key into its segment URIs" bash -c "[[ '$seg' == *'.ts?key=read-cam1' ]]"
seg=${seg%%\?*}
while read -r what url expect; do
    check "HTTP $what: $expect" test "$(code --max-time 3 "$base/$url")" = "$expect"
done <<LIST
stream-right-key cam1.ts?key=read-cam1 200
stream-key-for-all cam1.ts?key=read-all 200
stream-wrong-key cam1.ts?key=read-cam2 401
stream-no-key cam1.ts 401
stream-other-stream's-key cam2.ts?key=read-cam1 401
playlist-right-key cam1/index.m3u8?key=read-cam1 200
playlist-wrong-key cam1/index.m3u8?key=nope 401
playlist-no-key cam1/index.m3u8 401
playlist-other-stream's-key cam2/index.m3u8?key=read-cam1 401
segment-right-key cam1/$seg?key=read-cam1 200
segment-wrong-key cam1/$seg?key=x 401
segment-no-key cam1/$seg 401
unknown-stream-with-a-key nobody/index.m3u8?key=read-all 404
unknown-stream-without-one nobody/index.m3u8 401
page-needs-no-key cam1/ 200
LIST
srt_read() { timeout 4 srt-live-transmit -q "srt://127.0.0.1:$srt?streamid=$1" file://con 2>/dev/null | head -c 100000 | wc -c; }
while read -r id expect; do
    got=$(srt_read "$id")
    want=0
    [ "$expect" = refused ] || want=100000
    check "SRT read $id: $expect ($got bytes)" test "$got" -eq "$want"
done <<LIST
read:cam1:read-cam1 ok
#!::r=cam2,m=request,s=read-all ok
read:cam2:read-cam1 refused
read:cam1:wrong refused
read:cam1 refused
LIST
check "a raw TCP viewer, who cannot give a key, is closed" bash -c "
    [ \$(timeout 3 cat </dev/tcp/127.0.0.1/$relay_tcp | wc -c) -eq 0 ]"
printf 'read-new cam1\n' >"$work/read.keys"
kill -HUP "$relay_pid"
check "SIGHUP rereads the key files" wait_until 10 grep -q 'key files read again' "$relay_out"
check "after SIGHUP the new key opens, the old one no longer" bash -c "
    [ $(code "$base/cam1/index.m3u8?key=read-new") = 200 ] && [ \$(curl -s -o /dev/null -w '%{http_code}' '$base/cam1/index.m3u8?key=read-cam1') = 401 ]"
printf 'bad,key\n' >"$work/read.keys"
kill -HUP "$relay_pid"
check "a key file that cannot be taken keeps the keys held" bash -c "
    wait_until() { for i in \$(seq 100); do \"\$@\" && return 0; sleep 0.1; done; return 1; }
    wait_until grep -q 'the keys stay as they were' '$work/relay.err' &&
    [ \$(curl -s -o /dev/null -w '%{http_code}' '$base/cam1/index.m3u8?key=read-new') = 200 ]"
check "refusals are logged with the peer's address" grep -q 'client 127.0.0.1:[0-9]* (http): 401 for /cam1/index.m3u8: a wrong access key' "$relay_out"
for p in "${pushers[@]}"; do kill "$p" 2>/dev/null; done
pushers=()
relay_stop
check "no key in any log line" bash -c "
    ! grep -h 'pub-all\|pub-cam1\|read-cam1\|read-all\|read-new\|wrong\b' '$relay_out' '$work/relay.err' | grep -v 'a wrong access key'"
relay_finish "live relay HLS, pages and keys"
