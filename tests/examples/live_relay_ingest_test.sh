#!/usr/bin/env bash
# Plays recorded MPEG-TS files through the live relay (--ingest-file) and
# checks, with a raw TCP client that notes when each byte arrives and
# ffprobe on what it received, that every frame reaches the client at its
# media time on the wall clock:
#   - an 11 s file at rate 1 and at rate 2 (which must take half the time);
#   - a 2 s file with --loop for about 5 s: the timestamps and continuity
#     counters run on across the restarts;
#   - a file that cannot be opened, one without video, and options that do
#     not go together.
# Timing bounds (a loaded 2-core machine, sanitizer builds): taking each
# frame's arrival minus its media time (divided by the rate), the median
# distance from the median must stay within 5 ms, the median over the last
# 2 s of media must be within 5 ms of the one over the first 2 s (no drift),
# and 90% of the frames must be within 20 ms of the median (one receiver
# tick: a stalled tick delays a frame by one).
#   live_relay_ingest_test.sh <path to live_relay>
# Exit 77 (skipped) when ffmpeg, ffprobe or python3 is not installed.
set -uo pipefail
relay=$1
for tool in ffmpeg ffprobe python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done

. "$(dirname "${BASH_SOURCE[0]}")/test_kit.sh"

# 25 fps without B-frames, so that presentation order is arrival order; a
# key frame every second, where a client joins.
make_ts() { # seconds, file
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=160x120:rate=25:duration=$1" \
        -c:v mpeg2video -bf 0 -g 25 -q:v 5 -f mpegts "$2"
}
make_ts 11 "$work/long.ts" && make_ts 2 "$work/short.ts" || { echo "FAILED: ffmpeg made no test file"; exit 1; }

# Reads the raw TCP stream until the relay closes it (or a deadline) and
# writes the bytes and, per read, "offset monotonic-seconds".
cat >"$work/capture.py" <<'PY'
import socket, sys, time
port, out, arrivals = int(sys.argv[1]), sys.argv[2], sys.argv[3]
end = time.monotonic() + float(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(0.5)
total = 0
with open(out, "wb") as data, open(arrivals, "w") as log:
    while time.monotonic() < end:
        try:
            b = s.recv(1 << 16)
        except socket.timeout:
            continue
        if not b:
            break
        log.write("%d %.6f\n" % (total, time.monotonic()))
        data.write(b)
        total += len(b)
PY

# Frames of the capture (ffprobe) against their arrival; the bounds above.
cat >"$work/timing.py" <<'PY'
import bisect, statistics, subprocess, sys
capture, arrivals, rate, min_span = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
offsets, times = [], []
for line in open(arrivals):
    o, t = line.split()
    offsets.append(int(o))
    times.append(float(t))
probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "frame=best_effort_timestamp_time,pkt_pos", "-of", "csv=p=0", capture],
                       capture_output=True, text=True, check=True).stdout
frames = []
for line in probe.split():
    f = line.split(",")
    if len(f) >= 2 and f[0] not in ("", "N/A") and f[1] not in ("", "N/A"):
        frames.append((float(f[0]), times[bisect.bisect_right(offsets, int(f[1])) - 1]))
if len(frames) < 50:
    sys.exit("only %d frames received" % len(frames))
steps = sorted(set(round(b[0] - a[0], 3) for a, b in zip(frames, frames[1:])))
span = frames[-1][0] - frames[0][0]
late = [(arrival - media / rate) * 1000 for media, arrival in frames]
mid = statistics.median(late)
dev = sorted(abs(x - mid) for x in late)
edge = 50  # frames of 2 s of media
drift = statistics.median(late[-edge:]) - statistics.median(late[:edge])
within = sum(1 for x in dev if x <= 20) / len(dev)
print("frames %d over %.2f s of media, %.2f s of wall clock; steps %s; median deviation %.2f ms, "
      "largest %.2f ms, drift %.2f ms, %.1f%% within 20 ms"
      % (len(frames), span, frames[-1][1] - frames[0][1], steps, dev[len(dev) // 2], dev[-1], drift, within * 100))
ok = steps == [0.04] and span >= min_span and dev[len(dev) // 2] <= 5 and abs(drift) <= 5 and within >= 0.9
sys.exit(0 if ok else 1)
PY

# Starts the relay with the given options and a client on its raw TCP port
# that reads for at most $1 s. Sets $client_pid.
start_played() {
    local reading=$1
    shift
    : >"$work/relay.out"
    "$relay" --http-port off --tcp-port 0 --duration 60 --log-level info "$@" </dev/null >"$work/relay.out" \
        2>"$work/relay.err" &
    relay_pid=$!
    relay_tcp_port
    python3 "$work/capture.py" "$tcp" "$work/client.ts" "$work/arrivals" "$reading" &
    client_pid=$!
}

# Waits up to $1 s for a line of the relay matching $2.
wait_for_line() {
    local deadline=$((SECONDS + $1))
    while [ $SECONDS -lt "$deadline" ]; do
        grep -q "$2" "$work/relay.out" && return 0
        sleep 0.1
    done
    return 1
}

# SIGTERM, then the relay must end by itself and cleanly (the client then
# sees the end of the stream).
stop_relay() {
    kill -TERM "$relay_pid"
    local status=1
    if wait_for_line 30 '^relay: stopped'; then
        wait "$relay_pid"
        status=$?
    else
        kill -KILL "$relay_pid"
    fi
    relay_pid=
    [ -z "$client_pid" ] || wait "$client_pid"
    check "$1: the relay stops cleanly" test "$status" -eq 0
}

for rate in 1 2; do
    start_played 40 --ingest-file "$work/long.ts" --ingest-rate "$rate"
    started=$SECONDS
    check "rate $rate: the file plays to its end" wait_for_line 40 "end of $work/long.ts: 275 frames played"
    took=$((SECONDS - started))
    check "rate $rate: playing took about $((11 / rate)) s (took $took)" \
        test "$took" -ge $((11 / rate - 2)) -a "$took" -le $((11 / rate + 2))
    stop_relay "rate $rate"
    check "rate $rate: the client's frames arrive at their media times" \
        python3 "$work/timing.py" "$work/client.ts" "$work/arrivals" "$rate" 9
done

# The client reads for 6 s, then the relay is stopped.
start_played 6 --ingest-file "$work/short.ts" --loop
wait "$client_pid"
client_pid=
stop_relay "loop"
check "loop: timestamps run on over two restarts, arriving at their times" \
    python3 "$work/timing.py" "$work/client.ts" "$work/arrivals" 1 4.5
check "loop: the relay's input saw no continuity error" grep -q 'continuity errors 0,' "$work/relay.out"

# Errors: a file that cannot be played fails the start, with exit 1 and a
# line on standard error naming the file and the reason.
seq 1 5000 >"$work/noise.ts"
mkdir "$work/dir.ts"
while read -r what file reason; do
    "$relay" --http-port off --tcp-port 0 --duration 60 --ingest-file "$file" </dev/null >"$work/relay.out" \
        2>"$work/relay.err"
    check "$what is refused at start" test $? -eq 1
    check "... on standard error, with the reason" grep -q "^relay: error: cannot play $file: $reason" "$work/relay.err"
done <<EOF
a-missing-file $work/missing.ts No such file or directory
a-file-that-is-no-TS $work/noise.ts no MPEG-TS video frames
a-directory $work/dir.ts it is a directory
EOF
while read -r what options; do
    # shellcheck disable=SC2086
    "$relay" --http-port off --tcp-port 0 $options </dev/null >"$work/relay.out" 2>&1
    check "refused: $what" test $? -eq 2
done <<EOF
--loop-without-a-file --loop
--rate-without-a-file --ingest-rate 2
--two-inputs --ingest-file $work/long.ts --ingest-tcp 0
--rate-out-of-range --ingest-file $work/long.ts --ingest-rate 0
--head-start-at-rate-2 --ingest-file $work/long.ts --ingest-rate 2 --ingest-head-start-ms 500
EOF

if [ $fail -ne 0 ]; then
    echo "--- relay output"
    cat "$work/relay.out" "$work/relay.err"
fi
exit $fail
