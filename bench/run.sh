#!/usr/bin/env bash
# Runs the benchmarks of a bench build directory in one go: every
# BUILD_DIR/bench/bench_* program, then the echo comparison (bench/echo/run.sh)
# and the TLS comparison (bench/tls/run.sh), then draws the charts
# (bench/plots/plot.sh) into BUILD_DIR/plots: this run's echo figures, the
# recorded ones (bench/plots/data) for the other tables.
#
#   bench/run.sh BUILD_DIR [--quick] [--no-echo] [--no-tls] [--benchmark_...]
#     --quick           shorter runs of every program (for a first look)
#     --no-echo         leave the echo comparison out
#     --no-tls          leave the TLS comparison (bench/tls/run.sh) out
#     --benchmark_...   passed to the Google Benchmark programs (bench_spine)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$(cd "$1" && pwd)
shift

quick=() echo=1 tls=1 gbench=()
for arg; do
    case $arg in
        --quick) quick=(--quick) ;;
        --no-echo) echo=0 ;;
        --no-tls) tls=0 ;;
        --benchmark_*) gbench+=("$arg") ;;
        *)
            sed -n '2,12s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
            exit 2
            ;;
    esac
done

status=0
for prog in "$dir"/bench/bench_*; do
    [ -x "$prog" ] || continue
    name=$(basename "$prog")
    echo "=== $name"
    case $name in
        # The transport's bulk comparison prints a table of its own.
        bench_zurt_bulk) "$prog" "${quick[@]}" || status=1 ;;
        # Side-by-side runners with their own tables.
        bench_notify | bench_timers | bench_fileio | bench_user_timers) "$prog" "${quick[@]}" || status=1 ;;
        *) "$prog" "${gbench[@]}" || status=1 ;;
    esac
    echo
done

if [ "$echo" = 1 ]; then
    echo "=== echo"
    echo_args=(--no-build --build-dir "$dir")
    [ ${#quick[@]} -eq 0 ] || echo_args+=(--conns 1,100 --sizes 64 --duration 1 --warmup 0.2)
    "$here/echo/run.sh" "${echo_args[@]}" || status=1
fi

if [ "$tls" = 1 ]; then
    echo "=== tls"
    tls_args=(--no-build --build-dir "$dir")
    # One certificate, one thread count, a few short runs: a smoke test.
    [ ${#quick[@]} -eq 0 ] || tls_args+=(--certs p256 --threads 1 --rows handshake,resume,echo --conns 100
        --sizes 64 --reps 1 --duration 1 --warmup 0.2)
    "$here/tls/run.sh" "${tls_args[@]}" || status=1
fi

echo "=== charts"
mkdir -p "$dir/plots/data"
cp "$here"/plots/data/*.tsv "$dir/plots/data/"
[ ! -s "$dir/echo-results.tsv" ] || cp "$dir/echo-results.tsv" "$dir/plots/data/echo.tsv"
"$here/plots/plot.sh" "$dir/plots/data" "$dir/plots" || status=1
exit $status
