# Shell helpers of the side-by-side runners (bench/echo/run.sh,
# bench/tls/run.sh); sourced. The runner defines server_bin NAME and
# server_name ENTRY before calling pick_available.

# User+system CPU ticks and peak RSS (KiB) of a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
# Value of KEY=VALUE in a RESULT line.
field() { sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# True once PORT listens (5 s at most); false when process PID ended first.
wait_listening() {
    local port=$1 pid=$2
    for _ in $(seq 100); do
        listening "$port" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    listening "$port"
}

# Fills `available` with the entries of the given list whose binary exists,
# with a skip line for each of the others.
pick_available() {
    local s bin
    available=()
    for s; do
        bin=$(server_bin "$s")
        if [ -z "$bin" ]; then
            echo "skip: server $(server_name "$s"): unknown name (use NAME=PATH)"
        elif [ ! -x "$bin" ]; then
            echo "skip: server $(server_name "$s"): binary $bin is missing"
        else
            available+=("$s")
        fi
    done
}
