# Sourced by the example tests: a work directory, removed at exit together
# with the relay if it still runs ($relay_pid), and `check WHAT COMMAND...`,
# which prints ok or FAILED and sets fail=1 on failure.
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
