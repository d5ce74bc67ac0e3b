# Sourced by the example tests: a work directory, removed at exit together
# with the relay if it still runs ($relay_pid), `check WHAT COMMAND...`,
# which prints ok or FAILED and sets fail=1 on failure, and relay_tcp_port.
work=$(mktemp -d)
relay_pid=
fail=0
kit_cleanup() {
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null
    rm -rf "$work"
}
trap kit_cleanup EXIT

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

# Sets $tcp to the raw TCP port the relay reports in $work/relay.out, within
# 10 s; otherwise prints the relay's output and exits 1.
relay_tcp_port() {
    tcp=
    for _ in $(seq 1 100); do
        tcp=$(grep -o 'serving raw TCP on 127.0.0.1:[0-9]*' "$work/relay.out" | grep -o '[0-9]*$')
        [ -n "$tcp" ] && return 0
        sleep 0.1
    done
    echo "FAILED: the relay did not report its port"
    cat "$work/relay.out" "$work/relay.err"
    exit 1
}
