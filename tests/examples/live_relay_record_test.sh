#!/usr/bin/env bash
# Runs the live relay with --record on its built-in source while a raw TCP
# client takes the stream, then stops the relay and checks that the
# recording is MPEG-TS starting at a key frame and holds, byte for byte,
# what the client received (the client joined later, so its copy is a part
# of the recording that starts at one of its key frames).
#   live_relay_record_test.sh <path to live_relay>
# Exit 77 (skipped) when python3 is not installed.
set -uo pipefail
relay=$1
if ! command -v python3 >/dev/null 2>&1; then
    echo "SKIP: python3 is not installed"
    exit 77
fi

. "$(dirname "${BASH_SOURCE[0]}")/test_kit.sh"

"$relay" --http-port off --tcp-port 0 --bitrate 8M --duration 60 --record "$work/rec.ts" \
    </dev/null >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!

relay_tcp_port
check "the relay says it records" grep -q "recording into $work/rec.ts" "$work/relay.out"

# A client for about 3 s, joining a moment after the recording began.
sleep 0.5
timeout 3 cat <"/dev/tcp/127.0.0.1/$tcp" >"$work/client.ts"
kill -TERM "$relay_pid"
for _ in $(seq 1 300); do
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$relay_pid" 2>/dev/null; then
    echo "FAILED: the relay did not stop on SIGTERM"
    fail=1
else
    wait "$relay_pid"
    status=$?
    relay_pid=
    check "the relay stops cleanly" test "$status" -eq 0
fi

check "the relay reports the recording with nothing lost" grep -q 'recorded [0-9]* bytes, lost 0$' "$work/relay.out"
check "the client received the stream" bash -c "[ \$(stat -c %s '$work/client.ts') -gt 500000 ]"
check "the recording starts with PAT, PMT and the video PID" python3 - "$work/rec.ts" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
pids = [((d[i * 188 + 1] & 31) << 8) | d[i * 188 + 2] for i in range(3)]
sys.exit(0 if len(d) >= 3 * 188 and all(d[i * 188] == 0x47 for i in range(3)) and pids == [0, 4096, 256] else 1)
PY
check "the client's copy is part of the recording, byte for byte" python3 - "$work/rec.ts" "$work/client.ts" <<'PY'
import sys
rec = open(sys.argv[1], 'rb').read()
client = open(sys.argv[2], 'rb').read()
at = rec.find(client[:188 * 16])
if at < 0 or at % 188 != 0:
    print("the client's first packets are not in the recording")
    sys.exit(1)
if rec[at:at + len(client)] != client:
    print("the copies differ after offset", at)
    sys.exit(1)
print("client bytes", len(client), "found at", at, "of", len(rec))
PY

if [ $fail -ne 0 ]; then
    echo "--- relay output"
    cat "$work/relay.out" "$work/relay.err"
fi
exit $fail
