#!/usr/bin/env bash
# The live relay as a server of named streams, with real peers (ffmpeg,
# ffprobe, curl, srt-live-transmit):
#   - two named SRT publishers, read over HTTP and SRT, also over [::1];
#     a name nobody publishes gets 404 at once, a bad name 400;
#   - joins at random moments with a 2 s GOP start at once, at a key frame;
#   - publishers of the stream live replaced and reconnecting under both
#     policies (a clock hours ahead, one back at zero) while two viewers stay:
#     each copy decodes without an error, its video DTS never steps back
#     nor jumps ahead by more than 1 s, with no continuity error; the
#     recording is checked while the relay runs on;
#   - the log level and the start-up error messages.
#   live_relay_streams_test.sh <path to live_relay>
# Exit 77 (skipped) when a peer is not installed.
relay=$1
for tool in ffmpeg ffprobe curl python3 srt-live-transmit; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
. "$(dirname "$0")/../support/relay_harness.sh"
pushers=()
trap 'for p in "${pushers[@]}"; do kill "$p" 2>/dev/null; done; relay_cleanup' EXIT

# An H.264 publisher, 2 s GOP, 25 fps, for $1 s to URL $2; more ffmpeg
# options after.
push() {
    local seconds=$1 url=$2
    shift 2
    ffmpeg -nostdin -v error -re -f lavfi -i "testsrc=size=320x240:rate=25:duration=$seconds" -c:v libx264 \
        -preset ultrafast -tune zerolatency -g 50 -bf 0 "$@" -f mpegts "$url" >>"$work/push.log" 2>&1 &
    pushers+=($!)
}
figure() { curl -s "http://127.0.0.1:$relay_http/metrics" | awk -v n="$1" '$1 == n { print $2 }'; }
published() { [ "$(figure "live_relay_input_connected{stream=\"$1\"}")" = 1 ]; }
first_video_is_key() { # the first video PES of a copy starts a key frame (random access)
    python3 - "$1" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
for i in range(0, len(d) - 187, 188):
    p = d[i:i + 188]
    if p[0] == 0x47 and ((p[1] & 31) << 8 | p[2]) == 256 and p[1] & 0x40:
        sys.exit(0 if p[3] & 0x20 and p[4] > 0 and p[5] & 0x40 else 1)
sys.exit(1)
PY
}
# A viewer's copy: decodes without errors or continuity warnings, and its
# video DTS never steps back nor jumps ahead more than 1 s.
clean_copy() {
    local copy=$1
    ffmpeg -nostdin -v warning -i "$copy" -f null - >"$copy.decode" 2>&1
    if [ -s "$copy.decode" ]; then
        echo "  $copy: $(sort "$copy.decode" | uniq -c | sort -rn | head -3)"
        return 1
    fi
    ffprobe -v error -select_streams v:0 -show_entries packet=dts_time -of csv=p=0 "$copy" | python3 -c '
import sys
t = [float(x.strip(",")) for x in sys.stdin.read().split() if x.strip(",") not in ("", "N/A")]
bad = [(a, b) for a, b in zip(t, t[1:]) if b <= a or b - a > 1.0]
print("  %d packets over %.1f s, %d bad steps %s" % (len(t), t[-1] - t[0] if t else 0, len(bad), bad[:3]))
sys.exit(0 if len(t) > 100 and not bad else 1)'
}

# ---- named streams over SRT, read over HTTP and SRT, IPv4 and IPv6 -------
relay_start "$relay" --http-port 0 --tcp-port off --srt-port 0 --ingest-srt 0 --publisher-grace-ms 1000
ingest=$(relay_port 'to UDP port ')
srt=$(relay_port 'serving srt://127.0.0.1:')
push 120 "srt://127.0.0.1:$ingest?streamid=publish:cam1"
push 120 "srt://[::1]:$ingest?streamid=#!::r=cam.2,m=publish" -vf scale=160:120
check "two named SRT publishers, over IPv4 and IPv6" wait_until 20 bash -c "$(declare -f figure published); relay_http=$relay_http; published cam1 && published cam.2"
timeout 4 curl -s "http://127.0.0.1:$relay_http/cam1.ts" -o "$work/cam1.http.ts"
timeout 4 curl -s -g "http://[::1]:$relay_http/cam.2.ts" -o "$work/cam2.http6.ts"
timeout 4 srt-live-transmit -q "srt://[::1]:$srt?streamid=read:cam1" file://con >"$work/cam1.srt6.ts" 2>/dev/null
timeout 4 srt-live-transmit -q "srt://127.0.0.1:$srt?streamid=#!::r=cam.2,m=request" file://con >"$work/cam2.srt.ts" 2>/dev/null
width() { ffprobe -v error -select_streams v:0 -show_entries stream=width -of default=nw=1:nk=1 "$1" | head -1; }
check "HTTP gets cam1 (320 wide)" test "$(width "$work/cam1.http.ts")" = 320
check "HTTP over [::1] gets cam.2 (160 wide)" test "$(width "$work/cam2.http6.ts")" = 160
check "SRT over [::1] gets cam1 with read:NAME" test "$(width "$work/cam1.srt6.ts")" = 320
check "SRT gets cam.2 with #!::r=NAME,m=request" test "$(width "$work/cam2.srt.ts")" = 160
for f in cam1.http.ts cam2.srt.ts; do
    check "$f starts with a key frame" first_video_is_key "$work/$f"
done
code_time() { curl -s -g -o /dev/null -w '%{http_code} %{time_total}' --max-time 5 "$1"; }
read -r code took <<<"$(code_time "http://127.0.0.1:$relay_http/nobody.ts")"
check "an unpublished name gets 404 at once ($code in $took s)" awk -v c="$code" -v t="$took" 'BEGIN { exit !(c == 404 && t < 1) }'
check "a bad name gets 400" test "$(code_time "http://127.0.0.1:$relay_http/a%20b.ts" | cut -d' ' -f1)" = 400
check "an SRT reader of an unpublished name is closed" bash -c "
    ! timeout 5 srt-live-transmit -q 'srt://127.0.0.1:$srt?streamid=read:nobody' file://con 2>/dev/null | head -c 1 | grep -q ."
check "per-stream figures: clients, input and uptime" bash -c "
    curl -s http://127.0.0.1:$relay_http/metrics | grep -q '^live_relay_stream_uptime_seconds{stream=\"cam.2\"} ' &&
    curl -s http://127.0.0.1:$relay_http/stats.json | python3 -c 'import json,sys; s=json.load(sys.stdin); sys.exit(0 if set(s[\"streams\"]) == {\"cam1\", \"cam.2\"} else 1)'"

# ---- instant start: joins at random moments, 2 s GOP ----------------------
check "viewers joining at random moments start at once, at a key frame" python3 - "$relay_http" <<'PY'
import random, socket, statistics, sys, time
port = int(sys.argv[1])
delays = []
for i in range(12):
    time.sleep(random.uniform(0.05, 0.5))
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    s.sendall(b"GET /cam1.ts HTTP/1.1\r\nHost: relay\r\n\r\n")
    data, first = b"", None
    while len(data) < 64 * 1024:
        b = s.recv(65536)
        if not b:
            break
        data += b
        body = data.find(b"\r\n\r\n")
        if first is None and body >= 0 and len(data) > body + 4:
            first = time.monotonic() - t0
    s.close()
    body = data[data.find(b"\r\n\r\n") + 4:]
    key = False
    for at in range(0, len(body) - 187, 188):
        p = body[at:at + 188]
        if ((p[1] & 31) << 8 | p[2]) == 256 and p[1] & 0x40:
            key = bool(p[3] & 0x20 and p[4] > 0 and p[5] & 0x40)
            break
    if first is None or not key:
        print("join %d: first byte %s, key frame first %s" % (i, first, key))
        sys.exit(1)
    delays.append(first)
print("median time to the first byte of a key frame %.4f s, largest %.4f s" % (statistics.median(delays), max(delays)))
sys.exit(0 if statistics.median(delays) <= 0.1 else 1)
PY
for p in "${pushers[@]}"; do kill "$p" 2>/dev/null; done
pushers=()
check "a stream whose publisher left closes after the grace period" wait_until 20 bash -c "
    [ \"\$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:$relay_http/cam1.ts)\" = 404 ]"
relay_stop

# ---- publishers of live come and go, two viewers stay ---------------------
for policy in first-wins last-wins; do
    relay_start "$relay" --http-port 0 --tcp-port 0 --ingest-tcp 0 --publisher-policy $policy \
        --publisher-grace-ms 3000 --record "$work/rec-$policy.ts"
    url=tcp://127.0.0.1:$relay_ingest
    push 6 "$url"
    wait_until 20 published live
    timeout 40 curl -s "http://127.0.0.1:$relay_http/live.ts" -o "$work/v1-$policy.ts" &
    v1=$!
    timeout 40 cat <"/dev/tcp/127.0.0.1/$relay_tcp" >"$work/v2-$policy.ts" &
    v2=$!
    if [ $policy = last-wins ]; then
        sleep 2
        push 6 "$url" -output_ts_offset 7200 # takes over at once, its clock two hours ahead
        wait_until 20 grep -q 'replaced by' "$relay_out"
    fi
    wait "${pushers[@]}"
    pushers=()
    push 6 "$url" -output_ts_offset 36000 # reconnects ten hours ahead
    wait "${pushers[@]}"
    pushers=()
    sleep 1
    # While the relay runs on, with no publisher: whole packets, and every
    # frame decodable.
    check "$policy: the recording holds whole packets while the relay runs" bash -c "
        s=\$(stat -c %s '$work/rec-$policy.ts'); [ \$s -gt 100000 ] && [ \$((s % 188)) -eq 0 ] &&
        [ -z \"\$(ffmpeg -nostdin -v error -i '$work/rec-$policy.ts' -f null - 2>&1)\" ]"
    push 6 "$url" # back at zero
    wait "${pushers[@]}"
    pushers=()
    splices=$(figure 'live_relay_input_splices_total{stream="live"}')
    # The stream ends after the grace period: the relay closes both viewers,
    # between frames.
    wait "$v1" "$v2"
    check "$policy: the viewers were kept until the grace period ended" \
        test "$(grep -c 'closed: its stream ended' "$relay_out")" -eq 2
    check "$policy: the publishers were joined on ($splices splices)" test "${splices:-0}" -ge 2
    check "$policy: the HTTP viewer's copy is one clean stream" clean_copy "$work/v1-$policy.ts"
    check "$policy: the raw TCP viewer's copy is one clean stream" clean_copy "$work/v2-$policy.ts"
    relay_stop
    check "$policy: the recording is one clean stream" clean_copy "$work/rec-$policy.ts"
done

# ---- log level and start-up errors -----------------------------------------
relay_start "$relay" --http-port 0 --tcp-port off --log-level warn
curl -s -o /dev/null "http://127.0.0.1:$relay_http/live.ts" --max-time 1
check "warn: no routine lines (clients, registrations, console)" bash -c "
    ! grep -q 'joined\|left' '$relay_out' && ! grep -q 'RegisterSock\|run happy\|\\[Info\\]' '$work/relay.err'"
relay_say "qrx -log"
check "warn: qrx still answers" wait_until 10 grep -q 'The current log level is' "$work/relay.err"
relay_say "help"
check "help lists every command" wait_until 10 bash -c "grep -q '^  quit' '$relay_out' && grep -q '^  stats' '$relay_out' && grep -q '^  qrx' '$relay_out'"
busy=$relay_http
relay_stop
relay_start "$relay" --http-port 0 --tcp-port off --log-level debug
check "debug: the library's routine lines show" wait_until 10 grep -q 'RegisterSock' "$work/relay.err"
relay_stop
"$relay" --http-port "$busy" --tcp-port off --duration 5 </dev/null >"$work/inuse.out" 2>"$work/inuse.err" &
inuse=$!
sleep 0.5
"$relay" --http-port "$busy" --tcp-port off --duration 5 </dev/null >"$work/busy.out" 2>"$work/busy.err"
status=$?
kill "$inuse" 2>/dev/null
wait "$inuse" 2>/dev/null
check "a port in use: exit 1, the address and the reason on standard error" bash -c "
    [ $status -eq 1 ] && grep -q 'cannot listen for HTTP on \\[::\\]:$busy: Address already in use' '$work/busy.err'"
while read -r what options; do
    # shellcheck disable=SC2086
    "$relay" $options </dev/null >"$work/usage.out" 2>&1
    check "refused with a usage line and exit 2: $what" bash -c "[ $? -eq 2 ] && grep -q '^usage: ' '$work/usage.out'"
done <<LIST
a-port-that-is-no-number --http-port abc
a-port-out-of-range --http-port 99999
an-unknown-option --colour blue
a-bad-log-level --log-level loud
a-bind-that-is-no-address --bind localhost
LIST
relay_finish "live relay streams"
