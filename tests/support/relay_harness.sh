# Shell helpers for tests that run the live relay: sourced, not run.
#   relay_start ARGS...   starts the relay (events shown: --log-level info,
#                         unless ARGS set one) with standard input on a pipe
#                         the test writes to (relay_say), waits for its ports
#                         (relay_http, relay_tcp, relay_ingest; empty when off)
#   relay_say LINE        types a command into the relay
#   relay_stat NAME       the number after NAME in a fresh "stats" line
#   relay_fds             descriptors the relay holds
#   relay_stop            SIGTERM; fails unless the relay stops cleanly
#   wait_until SECONDS CMD...  polls CMD every 0.1 s until it succeeds
#   check WHAT CMD...     runs CMD, prints ok/FAILED, remembers a failure
#   relay_spawn NAME RELAY ARGS...  another relay beside the first (an origin,
#                         an edge): output in $work/NAME.out and .err, stopped at
#                         exit or by spawned_stop NAME; spawned_port NAME PREFIX
#                         is a port it printed after PREFIX
#   relay_push SECONDS URL [FFMPEG OPTIONS]  an H.264 publisher (320x240, 25 fps,
#                         2 s GOP) for SECONDS to URL, in the background; its PID
#                         is added to $pushers, which are killed at exit
#   relay_figure NAME [PORT]  a figure of /metrics (the first relay's HTTP port)
# Everything lives in $work, removed at exit.
set -uo pipefail

work=$(mktemp -d)
relay_pid=
fail=0
relay_out=$work/relay.out

declare -A spawned=()
pushers=()

relay_cleanup() {
    local p
    for p in "${pushers[@]}" "${spawned[@]}"; do kill "$p" 2>/dev/null; done
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null
    exec 7>&- 2>/dev/null
    rm -rf "$work"
}
trap relay_cleanup EXIT

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        fail=1
    fi
}

wait_until() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

relay_port() { grep -o "$1[0-9]*" "$relay_out" | head -1 | grep -o '[0-9]*$'; }
relay_ready() { grep -q '^relay: commands:' "$relay_out"; }

relay_start() {
    local relay=$1
    shift
    : >"$relay_out"
    rm -f "$work/stdin"
    mkfifo "$work/stdin"
    local level=(--log-level info)
    [[ " $* " != *" --log-level "* ]] || level=()
    "$relay" "${level[@]}" "$@" <"$work/stdin" >"$relay_out" 2>"$work/relay.err" &
    relay_pid=$!
    exec 7>"$work/stdin"
    if ! wait_until 30 relay_ready; then
        echo "FAILED: the relay did not start"
        cat "$relay_out" "$work/relay.err"
        exit 1
    fi
    relay_http=$(relay_port 'serving http://127.0.0.1:')
    relay_tcp=$(relay_port 'serving raw TCP on 127.0.0.1:')
    relay_ingest=$(relay_port 'pushed to TCP port ')
}

relay_say() { echo "$1" >&7; }

relay_stat() {
    local before
    before=$(grep -c '^relay: stats:' "$relay_out")
    relay_say stats
    wait_until 10 bash -c "[ \$(grep -c '^relay: stats:' '$relay_out') -gt $before ]" || return 1
    grep '^relay: stats:' "$relay_out" | tail -1 | grep -o "$1 [0-9]*" | head -1 | grep -o '[0-9]*$'
}

relay_spawn() {
    local name=$1 relay=$2
    shift 2
    "$relay" --log-level info "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
    spawned[$name]=$!
    if ! wait_until 30 grep -q '^relay: commands:' "$work/$name.out"; then
        echo "FAILED: the relay $name did not start"
        cat "$work/$name.out" "$work/$name.err"
        exit 1
    fi
}

spawned_port() { grep -o "$2[0-9]*" "$work/$1.out" | head -1 | grep -o '[0-9]*$'; }

spawned_stop() {
    kill -TERM "${spawned[$1]}"
    wait "${spawned[$1]}"
    local status=$?
    unset "spawned[$1]"
    check "SIGTERM stops the relay $1 cleanly" test "$status" -eq 0
}

relay_push() {
    local seconds=$1 url=$2
    shift 2
    ffmpeg -nostdin -v error -re -f lavfi -i "testsrc=size=320x240:rate=25:duration=$seconds" -c:v libx264 \
        -preset ultrafast -tune zerolatency -g 50 -bf 0 "$@" -f mpegts "$url" >>"$work/push.log" 2>&1 &
    pushers+=($!)
}

relay_figure() {
    curl -s "http://127.0.0.1:${2:-$relay_http}/metrics" | awk -v n="$1" '$1 == n { print $2 }'
}

relay_fds() { ls "/proc/$relay_pid/fd" | wc -l; }

relay_stop() {
    kill -TERM "$relay_pid"
    wait "$relay_pid"
    local status=$?
    relay_pid=
    exec 7>&-
    check "SIGTERM stops the relay cleanly" test "$status" -eq 0
}

relay_finish() {
    if [ $fail -ne 0 ]; then
        echo "--- relay output (last 60 lines):"
        tail -60 "$relay_out"
        echo "--- relay errors:"
        tail -60 "$work/relay.err"
        exit 1
    fi
    echo "$1: all checks passed"
}
