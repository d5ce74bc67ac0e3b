#!/usr/bin/env bash
# Runs the live relay with HTTPS beside HTTP on its built-in source and
# reads the stream over https:// with curl (verifying the relay's
# certificate with --cacert) and ffprobe (-tls_verify 1 -ca_file), while an
# HTTP client takes the same stream; both copies must come from the same
# buffer. A client that speaks plain HTTP to the TLS port, and one that
# does not trust the certificate, must not disturb the others. Also checks
# the command-line errors of the TLS options and a clean stop on SIGTERM.
#   live_relay_https_test.sh <path to live_relay>
# Exit 77 (skipped) when ffprobe, curl, openssl or python3 is not installed.
set -uo pipefail
relay=$1
for tool in ffprobe curl openssl python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

. "$(dirname "${BASH_SOURCE[0]}")/test_kit.sh"

# A self-signed certificate for 127.0.0.1, the clients' only trust anchor.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=relay-test \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -keyout "$work/key.pem" -out "$work/cert.pem" \
    >/dev/null 2>&1 || { echo "FAILED: openssl could not make the certificate"; exit 1; }

# Wrong command lines: each must fail with its message and serve nothing.
bad_usage() { # expected message, then the options
    local want=$1
    shift
    "$relay" "$@" </dev/null >"$work/usage.out" 2>&1 && return 1
    grep -q -- "$want" "$work/usage.out" && ! grep -q 'Sanitizer' "$work/usage.out"
}
check "--tls-cert without --tls-key is refused" bad_usage "needs both --tls-cert and --tls-key" \
    --http-port 0 --tcp-port off --tls-cert "$work/cert.pem"
check "--tls-key without --tls-cert is refused" bad_usage "needs both --tls-cert and --tls-key" \
    --http-port 0 --tcp-port off --tls-key "$work/key.pem"
check "--tls-port without a certificate is refused" bad_usage "needs --tls-cert and --tls-key" \
    --http-port 0 --tcp-port off --tls-port 0
check "a certificate file that does not exist is reported" bad_usage "cannot load the TLS certificate" \
    --http-port 0 --tcp-port off --tls-port 0 --tls-cert "$work/none.pem" --tls-key "$work/key.pem" --duration 5

"$relay" --http-port 0 --tcp-port off --tls-port 0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
    --bitrate 4M --duration 90 --log-level info </dev/null >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!

port_of() { grep -o "$1[0-9]*" "$work/relay.out" | head -1 | grep -o '[0-9]*$'; }
http= https=
for _ in $(seq 1 200); do
    http=$(port_of 'serving http://127.0.0.1:')
    https=$(port_of 'serving https://127.0.0.1:')
    [ -n "$http" ] && [ -n "$https" ] && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$http" ] || [ -z "$https" ]; then
    echo "FAILED: the relay did not report its HTTP and HTTPS ports"
    cat "$work/relay.out" "$work/relay.err"
    exit 1
fi
url=https://127.0.0.1:$https/live.ts

# A client that speaks plain HTTP to the TLS port, and one that does not
# trust the certificate: both fail, and the relay goes on serving.
printf 'GET /live.ts HTTP/1.0\r\n\r\n' | timeout 20 curl -s --max-time 10 -o /dev/null \
    "telnet://127.0.0.1:$https" 2>/dev/null
curl -s --max-time 10 -o /dev/null "$url"
untrusted=$?

# The real clients, side by side: HTTPS and HTTP copies of the same stream.
timeout 40 ffprobe -v error -tls_verify 1 -ca_file "$work/cert.pem" \
    -show_entries format=format_name:stream=codec_type,codec_name,width,height -of default=nw=1 "$url" \
    >"$work/ffprobe.out" 2>&1 &
probe=$!
timeout 30 curl -s --cacert "$work/cert.pem" -D "$work/head.txt" --max-time 4 -o "$work/https.ts" "$url" &
fetch=$!
timeout 30 curl -s --max-time 6 -o "$work/http.ts" "http://127.0.0.1:$http/live.ts" &
plain=$!

check "a client that does not trust the certificate is refused (curl exit 60)" test "$untrusted" = 60
wait $probe
check "ffprobe over https sees MPEG-TS with the 256x144 H.264 stream" bash -c "
    grep -qx 'format_name=mpegts' '$work/ffprobe.out' && grep -qx 'codec_name=h264' '$work/ffprobe.out' &&
    grep -qx 'width=256' '$work/ffprobe.out' && grep -qx 'codec_type=video' '$work/ffprobe.out'"
wait $fetch
wait $plain
check "curl over https gets 200 with Content-Type video/mp2t" bash -c "
    grep -q '^HTTP/1.[01] 200' '$work/head.txt' && grep -qi '^Content-Type: video/mp2t' '$work/head.txt'"
check "the https copy is whole TS packets from a key frame: PAT, PMT, then video" python3 - "$work/https.ts" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
n = len(d) // 188
pids = [((d[i * 188 + 1] & 31) << 8) | d[i * 188 + 2] for i in range(min(n, 3))]
ok = n > 1000 and all(d[i * 188] == 0x47 for i in range(n)) and pids == [0, 4096, 256]
print("https bytes", len(d))
sys.exit(0 if ok else 1)
PY
check "https and http carry the same stream, byte for byte" python3 - "$work/https.ts" "$work/http.ts" <<'PY'
import sys
a = open(sys.argv[1], 'rb').read()
b = open(sys.argv[2], 'rb').read()
# The later client joined at the same or a later key frame than the other.
for x, y in ((a, b), (b, a)):
    at = y.find(x[:188 * 16])
    if at >= 0 and at % 188 == 0:
        n = min(len(x), len(y) - at) // 188 * 188
        sys.exit(0 if n > 188 * 100 and y[at:at + n] == x[:n] else 1)
print("neither copy's start is in the other")
sys.exit(1)
PY
# Each HTTPS client's hang-up is seen, with the TLS session left alone.
https_left() {
    for _ in $(seq 1 200); do
        [ "$(cat "$work/relay.out" "$work/relay.err" | grep -c '(https) left')" -ge 2 ] && return 0
        sleep 0.1
    done
    return 1
}
check "the https clients that hung up are taken out" https_left
pages_json() { curl -s --cacert "$work/cert.pem" --max-time 10 "https://127.0.0.1:$https/stats.json" |
    python3 -c 'import json, sys; json.load(sys.stdin)'; }
check "the pages are served over https as well" pages_json

kill -TERM "$relay_pid"
status=
for _ in $(seq 1 300); do
    if ! kill -0 "$relay_pid" 2>/dev/null; then
        wait "$relay_pid"
        status=$?
        break
    fi
    sleep 0.1
done
relay_pid=
check "SIGTERM stops the relay cleanly" test "$status" = 0

if [ $fail -ne 0 ]; then
    echo "--- relay output"
    cat "$work/relay.out" "$work/relay.err"
    for f in ffprobe.out head.txt; do
        [ -f "$work/$f" ] && { echo "--- $f"; cat "$work/$f"; }
    done
fi
exit $fail
