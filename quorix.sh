#!/usr/bin/env bash
# Builds Quorix and runs its demo or its unit tests. Missing build tools are
# installed first (Debian/Ubuntu, apt-get). Build directories are kept, so a
# second run rebuilds only what changed.
#
#   ./quorix.sh demo [args...]
#       build build/ and run the live relay demo with args (--help lists
#       them); standard input stays connected, so commands can be typed
#   ./quorix.sh test [--sanitize=address,undefined | --sanitize=thread]
#       build and run the unit tests in build/, build-asan/ or build-tsan/
#   ./quorix.sh bench [--quick] [--no-echo] [--no-tls] [--benchmark_...]
#       build build-bench/ (optimised) and run every benchmark (bench/README.md)
#   ./quorix.sh fuzz [--quick | --runs N] [target...]
#       build the fuzz targets in build-fuzz/ (clang, libFuzzer) and run each
#       (all by default; names as in fuzz/, e.g. Address) for 60 s, 10 s
#       with --quick, or N executions; found inputs go to build-fuzz/crashes/
#   ./quorix.sh docs
#       build the API reference and guide into build/docs/html (doxygen);
#       any doxygen warning fails it
#   ./quorix.sh package
#       build build/ and its reference, then the Debian packages (libquorix0,
#       libquorix-dev, libquorix-doc, quorix-relay) into build/package/,
#       checked by lintian
set -euo pipefail

QUORIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Debian packages needed to configure and build the whole tree.
QUORIX_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev openssl
    libsrt-openssl-dev srt-tools ffmpeg curl clang-format)
# Peer libraries the benchmarks compare against (Asio, libevent, libuv, ACE);
# only `bench` needs them.
QUORIX_BENCH_PACKAGES=(libboost-dev libevent-dev libuv1-dev libace-dev)
# promtool (prometheus) checks the live relay's metrics page in the tests;
# gnuplot draws the benchmark charts.
QUORIX_PACKAGES+=(prometheus)
# The live relay's pages are tested in headless Chromium driven over its
# DevTools protocol, its HLS behind nginx as a cache.
QUORIX_PACKAGES+=(chromium python3-websocket nginx)
QUORIX_BENCH_PACKAGES+=(gnuplot-nox)
# The compiler and runtime of the fuzz targets; only `fuzz` needs them.
QUORIX_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The API reference; the Debian packages need it and the packaging tools.
QUORIX_DOCS_PACKAGES=(doxygen graphviz)
QUORIX_PACKAGE_PACKAGES=(debhelper dpkg-dev fakeroot help2man lintian)
# The guide's programs are run against these peers (examples/guide/check.sh).
QUORIX_PACKAGE_PACKAGES+=(netcat-openbsd iproute2)

# Command prefix for the build and the tests (see prepare_tsan).
RUNNER=()

usage() {
    sed -n '2,23s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
}

note() { echo "quorix.sh: $*"; }
die() {
    echo "quorix.sh: $*" >&2
    exit 1
}

main() {
    local command=${1:-}
    [ $# -eq 0 ] || shift
    case $command in
        demo) cmd_demo "$@" ;;
        test) cmd_test "$@" ;;
        bench) cmd_bench "$@" ;;
        fuzz) cmd_fuzz "$@" ;;
        docs) cmd_docs "$@" ;;
        package) cmd_package "$@" ;;
        -h | --help | help) usage ;;
        *)
            usage >&2
            exit 2
            ;;
    esac
}

cmd_demo() {
    ensure_packages
    # The relay and the library only: the tests are built by `test`.
    build_tree "$QUORIX_ROOT/build" --target live_relay
    exec "$QUORIX_ROOT/build/examples/live_relay/live_relay" "$@"
}

cmd_test() {
    local dir=$QUORIX_ROOT/build sanitize="" arg
    for arg; do
        case $arg in
            --sanitize=address,undefined | --sanitize=undefined,address)
                sanitize=address,undefined
                dir=$QUORIX_ROOT/build-asan
                ;;
            --sanitize=thread)
                sanitize=thread
                dir=$QUORIX_ROOT/build-tsan
                ;;
            *)
                usage >&2
                exit 2
                ;;
        esac
    done

    ensure_packages
    local config=()
    if [ -n "$sanitize" ]; then
        # -O1 keeps sanitizer builds and runs fast while stacks stay readable.
        config=(-DQUORIX_SANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g")
        set_sanitizer_options
        [ "$sanitize" != thread ] || prepare_tsan "$dir"
    fi
    build_tree "$dir" "${config[@]}"
    "${RUNNER[@]}" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

cmd_bench() {
    QUORIX_PACKAGES+=("${QUORIX_BENCH_PACKAGES[@]}")
    ensure_packages
    local dir=$QUORIX_ROOT/build-bench
    build_tree "$dir" -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_BENCH=ON -DQUORIX_BUILD_TESTS=OFF
    "$QUORIX_ROOT/bench/run.sh" "$dir" "$@"
}

cmd_fuzz() {
    local limit=(-max_total_time=60) targets=() name
    while [ $# -gt 0 ]; do
        case $1 in
            --quick) limit=(-max_total_time=10) ;;
            --runs)
                [[ ${2:-} =~ ^[0-9]+$ ]] || die "--runs wants a number of executions"
                limit=("-runs=$2")
                shift
                ;;
            -*)
                usage >&2
                exit 2
                ;;
            *) targets+=("$1") ;;
        esac
        shift
    done

    QUORIX_PACKAGES+=("${QUORIX_FUZZ_PACKAGES[@]}")
    ensure_packages
    local dir=$QUORIX_ROOT/build-fuzz
    CC=clang CXX=clang++ build_tree "$dir" -DQUORIX_BUILD_FUZZ=ON -DQUORIX_BUILD_TESTS=OFF \
        -DQUORIX_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
    if [ ${#targets[@]} -eq 0 ]; then
        local source
        for source in "$QUORIX_ROOT"/fuzz/*_fuzz.cpp; do
            name=${source##*/}
            targets+=("${name%_fuzz.cpp}")
        done
    fi

    local failed=()
    for name in "${targets[@]}"; do
        local program=$dir/fuzz/${name}_fuzz
        [ -x "$program" ] || die "no fuzz target $name (fuzz/${name}_fuzz.cpp)"
        # The corpus grown by earlier runs is kept beside the seeds.
        local corpus=$dir/corpus/$name crashes=$dir/crashes/$name/ seeds=()
        mkdir -p "$corpus" "$crashes"
        [ ! -d "$QUORIX_ROOT/fuzz/corpus/$name" ] || seeds=("$QUORIX_ROOT/fuzz/corpus/$name")
        note "fuzzing $name (${limit[*]})"
        if ! "$program" "${limit[@]}" -print_final_stats=1 -artifact_prefix="$crashes" "$corpus" "${seeds[@]}" \
            2>"$dir/$name.log"; then
            tail -n 60 "$dir/$name.log" >&2
            failed+=("$name")
        fi
        grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units' "$dir/$name.log" | sed "s/^/$name: /" || true
    done
    [ ${#failed[@]} -eq 0 ] || die "fuzz targets failed: ${failed[*]} (inputs in $dir/crashes/)"
}

cmd_docs() {
    QUORIX_PACKAGES+=("${QUORIX_DOCS_PACKAGES[@]}")
    ensure_packages
    "${RUNNER[@]}" cmake -S "$QUORIX_ROOT" -B "$QUORIX_ROOT/build" -G Ninja
    cmake --build "$QUORIX_ROOT/build" --target docs
    note "API reference: $QUORIX_ROOT/build/docs/html/index.html"
}

cmd_package() {
    QUORIX_PACKAGES+=("${QUORIX_DOCS_PACKAGES[@]}" "${QUORIX_PACKAGE_PACKAGES[@]}")
    ensure_packages
    build_tree "$QUORIX_ROOT/build"
    cmake --build "$QUORIX_ROOT/build" --target docs
    "$QUORIX_ROOT/packaging/build-debs.sh" "$QUORIX_ROOT/build"
}

# Installs the missing packages of QUORIX_PACKAGES, as root or through sudo.
ensure_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        note "no dpkg here; assuming the build tools (${QUORIX_PACKAGES[*]}) are installed"
        return 0
    fi
    local missing=() pkg
    for pkg in "${QUORIX_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -gt 0 ] || return 0

    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || die "missing packages: ${missing[*]}; run as root or install sudo"
        as_root=(sudo)
    fi
    note "installing missing packages: ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# Configures (quick when nothing changed) and builds one build directory:
# every target, or the one given as `--target NAME` before the options.
build_tree() {
    local dir=$1 target=()
    shift
    if [ "${1:-}" = --target ]; then
        target=(--target "$2")
        shift 2
    fi
    "${RUNNER[@]}" cmake -S "$QUORIX_ROOT" -B "$dir" -G Ninja "$@"
    "${RUNNER[@]}" cmake --build "$dir" "${target[@]}"
}

# Any sanitizer report stops the program with a failure, so the test fails.
set_sanitizer_options() {
    export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1
    export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
}

# This compiler's ThreadSanitizer cannot place its shadow memory when the
# kernel randomises mmap addresses with more bits than it expects (high
# vm.mmap_rnd_bits); its programs then die at start with "unexpected memory
# mapping". A probe program finds out; then the build (test discovery runs the
# programs) and the tests run without address randomisation, or, failing that,
# the randomisation is lowered when we are root.
prepare_tsan() {
    local dir=$1 probe=$1/tsan-probe arch
    arch=$(uname -m)
    mkdir -p "$dir"
    if [ ! -x "$probe" ]; then
        printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' |
            "${CXX:-g++}" -fsanitize=thread -x c++ - -o "$probe"
    fi
    "$probe" 2>/dev/null && return 0

    local bits
    bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo unknown)
    if setarch "$arch" -R "$probe" 2>/dev/null; then
        note "ThreadSanitizer cannot start with vm.mmap_rnd_bits=$bits; running without address randomisation (setarch -R)"
        RUNNER=(setarch "$arch" -R)
        return 0
    fi
    if [ "$(id -u)" -eq 0 ] && sysctl -qw vm.mmap_rnd_bits=28 2>/dev/null && "$probe" 2>/dev/null; then
        note "ThreadSanitizer cannot start with vm.mmap_rnd_bits=$bits; lowered it to 28 until the next boot"
        return 0
    fi
    die "ThreadSanitizer programs cannot start here (vm.mmap_rnd_bits=$bits); run 'sudo sysctl vm.mmap_rnd_bits=28' and retry"
}

main "$@"
