#!/usr/bin/env bash
# Installs the Debian packages made by build-debs.sh on this machine, checks
# them as a user would, and removes them again:
#   - apt-get install ./*.deb
#   - a consumer program built against libquorix-dev (CMake and pkg-config)
#   - every guide program (examples/guide) built against it and run
#   - the relay as its service runs it: under systemd when the machine runs
#     it, otherwise the unit's own command line as the unit's user; its
#     stream played with ffprobe
#   - apt-get purge, then no file of the packages, no conffile and no user is
#     left
#
#   packaging/check-packages.sh <directory of the .debs>
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
debs=$(cd "${1:?usage: $0 <directory of the .debs>}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-packages.XXXXXX")
unit=/lib/systemd/system/quorix-relay.service
relay_pid=
under_systemd=false
[ -d /run/systemd/system ] && under_systemd=true

note() { echo "check-packages: $*"; }
fail() { echo "check-packages: FAILED: $*" >&2; exit 1; }

mapfile -t packages < <(for f in "$debs"/*.deb; do dpkg-deb -f "$f" Package; done)
[ ${#packages[@]} -eq 4 ] || fail "expected 4 packages in $debs, found ${#packages[@]}"

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null | grep -v '^un' || true; }

apt() {
    local i
    for i in 1 2 3 4 5 6; do
        DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=120 "$@" && return 0
        note "apt-get $1 failed, retrying"
        sleep 10
    done
    return 1
}

stop_relay() {
    if [ -n "$relay_pid" ]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
        relay_pid=
    fi
    if $under_systemd; then systemctl stop quorix-relay 2>/dev/null || true; fi
}
cleanup() {
    stop_relay
    [ -z "$(installed)" ] || apt purge "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$(installed)" ]; then
    note "removing Quorix packages left installed before: $(installed | awk '{ print $2 }' | xargs)"
    apt purge "${packages[@]}"
fi

note "apt-get install ./*.deb"
(cd "$debs" && apt install ./*.deb)
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" | grep -q 'install ok installed' || fail "$p is not installed"
    dpkg -L "$p" >>"$work/files"
done

note "consumer built against libquorix-dev"
"$root/tests/consumer/check.sh" --installed

note "guide programs built against libquorix-dev and run"
"$root/examples/guide/check.sh" --installed

note "the relay as its service runs it"
getent passwd quorix-relay >/dev/null || fail "no user quorix-relay"
[ "$(getent passwd quorix-relay | cut -d: -f7)" != /bin/bash ] || fail "quorix-relay has a login shell"
man -w quorix-relay >/dev/null || fail "no man page quorix-relay(1)"
# Free ports for this run, given where an operator would give them.
sed -i 's/^QUORIX_RELAY_OPTS=.*/QUORIX_RELAY_OPTS="--http-port 0 --tcp-port 0 --bitrate 2M"/' /etc/default/quorix-relay
if $under_systemd; then
    systemctl daemon-reload
    systemctl restart quorix-relay
    log() { journalctl -u quorix-relay -o cat --no-pager; }
    pid_of_relay() { systemctl show -p MainPID --value quorix-relay; }
else
    user=$(sed -n 's/^User=//p' "$unit")
    command=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -n "$user" ] && [ -n "$command" ] || fail "$unit has no User= or ExecStart="
    note "no systemd here: running ExecStart ($command) as $user"
    (
        set -a
        # shellcheck disable=SC1091 # the packaged file
        . /etc/default/quorix-relay
        set +a
        cd /
        exec setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs -- sh -c "exec $command" \
            </dev/null >"$work/relay.log" 2>&1
    ) &
    relay_pid=$!
    log() { cat "$work/relay.log"; }
    pid_of_relay() { echo "$relay_pid"; }
fi
port=
for _ in $(seq 1 300); do
    port=$(log | grep -o 'serving http://127.0.0.1:[0-9]*' | head -1 | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { log; fail "the relay did not report its HTTP port"; }
[ "$(ps -o user= -p "$(pid_of_relay)")" = quorix-relay ] || fail "the relay does not run as quorix-relay"
timeout 60 ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 \
    "http://127.0.0.1:$port/live.ts" >"$work/ffprobe.out" 2>&1 || true
grep -qx 'h264,256,144' "$work/ffprobe.out" || { cat "$work/ffprobe.out"; log; fail "ffprobe did not play the relay's stream"; }
note "ffprobe played http://127.0.0.1:$port/live.ts: $(cat "$work/ffprobe.out")"
stop_relay

note "apt-get purge"
apt purge "${packages[@]}"
[ -z "$(installed)" ] || fail "still installed: $(installed)"
left=$(sort -u "$work/files" | while read -r f; do
    if { [ -L "$f" ] || [ -f "$f" ]; } && [ ! -d "$f" ]; then echo "$f"; fi
    # A directory only the packages made, e.g. /usr/include/Quorix.
    if [ -d "$f" ] && [[ $f == *[Qq]uorix* || $f == */Darazad* ]]; then echo "$f/"; fi
done)
[ -z "$left" ] || fail "left after purge: $left"
for f in /etc/default/quorix-relay /var/lib/quorix-relay "$unit"; do
    [ ! -e "$f" ] || fail "$f is left after purge"
done
! getent passwd quorix-relay >/dev/null || fail "the user quorix-relay is left after purge"
! getent group quorix-relay >/dev/null || fail "the group quorix-relay is left after purge"
note "passed: installed, built against, ran the relay ($($under_systemd && echo systemd || echo "the unit's command line")), removed without a trace"
