# shellcheck shell=bash
# Shell pieces of the bench/*/run.sh scripts, sourced by them once ROOT (the
# source tree) is set.

# Configures the optimised bench build in directory $1 (without the tests).
configure_bench_build() {
    cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_BENCH=ON \
        -DQUORIX_BUILD_TESTS=OFF >/dev/null
}

# Build target of an echo server name of bench/echo; none for NAME=PATH.
echo_server_target() {
    case $1 in
        *=*) echo "" ;;
        quorix) echo echo_server ;;
        *) echo "echo_$1" ;;
    esac
}

# Configures the bench build in directory $1 and builds target $2 with the
# echo servers named by the rest.
build_with_echo_servers() {
    local dir=$1 targets=("$2") s t
    shift 2
    configure_bench_build "$dir"
    for s in "$@"; do
        t=$(echo_server_target "$s")
        [ -z "$t" ] || targets+=("$t")
    done
    cmake --build "$dir" --target "${targets[@]}" >/dev/null
}

# Many connections need more descriptors than the usual soft limit.
raise_descriptor_limit() { ulimit -n "$(ulimit -Hn)" 2>/dev/null || true; }

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

# True once something listens on port $1, within 5 s; false at once when the
# process $2 (if given) has ended.
wait_listening() {
    for _ in $(seq 100); do
        listening "$1" && return 0
        [ -z "${2:-}" ] || kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    listening "$1"
}

# Value of key $1 in a "RESULT k=v ..." line $2.
field() { sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# User plus system CPU ticks of process $1 so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Peak resident set size (KiB) of process $1.
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# Fills `available` with the entries of the given list whose binary exists,
# with a skip line for each of the others. The runner defines server_bin NAME
# and server_name ENTRY first.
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
