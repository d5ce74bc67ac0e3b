#!/usr/bin/env bash
# Hostile clients against the live relay (relay_probe does the talking):
# 2 000 connections trickling a request head that never ends, over 20
# source addresses, beside a good HTTP and a good raw TCP client; 404
# answers to paths that must not come back; hundreds of clients leaving
# while no stream comes in.
#   live_relay_hostile_test.sh <path to live_relay> <path to relay_probe>
relay=$1
probe=$2
. "$(dirname "$0")/../support/relay_harness.sh"

timeout_ms=3000
max_pending=1024
relay_start "$relay" --http-port 0 --tcp-port 0 --bitrate 2M --send-timeout-ms 1000 \
    --request-timeout-ms $timeout_ms --max-pending $max_pending --max-pending-per-addr 64
check "slow connections do not keep good clients out" \
    "$probe" slow "$relay_http" "$relay_tcp" 2000 20 $timeout_ms $max_pending
shed=$(relay_stat 'requests shed')
timed_out=$(relay_stat 'timed out')
check "the relay shed the oldest and timed out the rest (shed $shed, timed out $timed_out)" \
    test "$shed" -gt 0 -a "$timed_out" -gt 0 -a $((shed + timed_out)) -ge 2000

check "paths are not sent back in 404 answers" "$probe" notfound "$relay_http"
longest_404_line() { grep -a '404 for' "$relay_out" | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }'; }
check "the relay logs requested paths escaped and cut short" bash -c "
    ! grep -aq \$'\\x1b' '$relay_out' && ! grep -aq \$'\\x01' '$relay_out' &&
    grep -q '404 for /<script>alert(1)</script>\\\\x1b' '$relay_out' && grep -q '404 for /a\\\\x00b' '$relay_out'"
check "... at most about 100 characters of a path" test "$(longest_404_line)" -lt 160
relay_stop

# No stream comes in (a TCP publisher that sends nothing, kept by a long
# timeout): clients leave all the same, and the relay must notice.
relay_start "$relay" --http-port 0 --tcp-port 0 --ingest-tcp 0 --publisher-timeout-ms 600000
exec 8<>"/dev/tcp/127.0.0.1/$relay_ingest"
wait_until 10 grep -q 'publisher .* connected' "$relay_out"
baseline=$(relay_fds)
clients=400
"$probe" leave "$relay_http" "$relay_tcp" $clients "$work/go" >"$work/leave.out" 2>&1 &
leaver=$!
wait_until 60 grep -q "^joined $clients" "$work/leave.out"
joined=$(relay_stat clients)
check "$clients clients joined while no stream comes in, and the relay counts them ($joined)" \
    test "$joined" = $clients
touch "$work/go"
wait $leaver
check "... and they left" grep -q "^left $clients" "$work/leave.out"
left_ok() {
    [ "$(relay_stat clients)" = 0 ] && [ "$(relay_fds)" -le $((baseline + 2)) ]
}
check "the relay notices every client that left: none counted, descriptors back to $baseline" \
    wait_until 30 left_ok
echo "relay: $(relay_stat clients) clients, $(relay_fds) descriptors (baseline $baseline)"
exec 8>&-
relay_stop
relay_finish "live relay hostile clients"
