#!/usr/bin/env bash
# Types operator commands into the demo and checks what it prints.
#   demo_console_test.sh <path to quorix_demo>
set -euo pipefail
demo=$1
status=0
out=$(printf '%s\n' "qrx -man mask 3" "qrx -sock -fd 7 9" "qrx -sock dump" "qrx -log 9" "qrx -thd" "stats" "quit" |
    timeout 60 "$demo" 2>&1) || status=$?
fail=0
if [ $status -ne 0 ]; then
    echo "demo exited with status $status"
    fail=1
fi
expect() {
    if ! grep -qF -- "$1" <<<"$out"; then
        echo "missing: $1"
        fail=1
    fi
}
expect "event mask type[3] = 3|Read|Write|"
expect "Display socket event flow, fd: 7 9"
expect "<Quorix Debug> sm_sock_fd    = 7 9  ."
expect "<Quorix Debug> sm_sock_on    = false ."
expect "command error: qrx -log 1|2|3|4|5|6, The current log level is 4"
expect "Display all thread info"
expect "name[Quorix0], module[NULL]"
expect "[stats] pings answered"
expect "[demo] bye"
if [ $fail -ne 0 ]; then
    echo "--- demo output:"
    echo "$out"
    exit 1
fi
echo "demo console: all expected lines seen"
