#!/usr/bin/env bash
# Draws the benchmark tables as SVG charts with gnuplot.
#
#   bench/plots/plot.sh [DATA_DIR [OUT_DIR]]
#     DATA_DIR  tab-separated figures with a header line (default: the
#               recorded ones in bench/plots/data): echo.tsv (the columns of
#               echo/run.sh's echo-results.tsv, of which threads, conns, size,
#               server, rps and p99_us are used), fanout.tsv, timers.tsv,
#               transport.tsv; a missing file is skipped
#     OUT_DIR   where the .svg files go (default: bench/plots)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
data=${1:-$here/data}
out=${2:-$here}
command -v gnuplot >/dev/null 2>&1 || {
    echo "plot.sh: gnuplot is not installed (Debian package gnuplot-nox); no charts"
    exit 0
}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Rows of a TSV whose named columns match, as "x y" lines sorted by x:
#   series FILE XCOL YCOL COL=VALUE...
series() {
    local file=$1 x=$2 y=$3
    shift 3
    awk -F'\t' -v x="$x" -v y="$y" -v conds="$*" '
        NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; n = split(conds, c, " "); next }
        {
            for (i = 1; i <= n; i++) { split(c[i], kv, "="); if ($(col[kv[1]]) != kv[2]) next }
            if ($(col[y]) != "") print $(col[x]), $(col[y])
        }' "$file" | sort -n
}

# Distinct values of one column, in order of appearance.
values() { awk -F'\t' -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i; next } !seen[$c]++ { print $c }' "$1"; }

style='set terminal svg size 960,640 dynamic font "sans,11" background "white"
set grid
set key outside right top
set style data linespoints'

# One panel: a line per server of FILE, y column Y by x column X, over the
# rows matching the conditions. Prints the panel's gnuplot commands, nothing
# when no row matches.
#   panel TITLE FILE X Y COL=VALUE...
panel() {
    local title=$1 file=$2 x=$3 y=$4 f s lines=""
    shift 4
    for s in $(values "$file" server); do
        f=$tmp/$(printf '%s_' "$file" "$y" "$@" "$s" | tr -c 'A-Za-z0-9' _)
        series "$file" "$x" "$y" "$@" server="$s" >"$f"
        [ -s "$f" ] || continue
        lines+="${lines:+, }\"$f\" title \"$s\""
    done
    [ -z "$lines" ] || printf 'set title "%s"\nplot %s\n' "$title" "$lines"
}

# Panels side by side, log x.
#   draw FILE LAYOUT TITLE XLABEL YLABEL EXTRA PANELS
draw() {
    gnuplot <<GP
$style
set output "$out/$1"
set multiplot layout $2 title "$3"
set logscale x
set autoscale xfix
set offsets graph 0.05, graph 0.05, 0, 0
set xlabel "$4"
set ylabel "$5"
$6
$7
unset multiplot
GP
}

# Echo: one panel per threads and message size.
echo_chart() { # column, y label, file name, extra settings
    local panels="" t size
    for t in 1 4; do
        for size in 64 16384; do
            panels+=$(panel "$t server thread(s), $([ $size = 64 ] && echo 64 B || echo 16 KiB) messages" \
                "$data/echo.tsv" conns "$1" threads=$t size=$size)$'\n'
        done
    done
    draw "$3" 2,2 "Echo: $2 by connections" connections "$2" "$4" "$panels"
}

if [ -s "$data/echo.tsv" ]; then
    echo_chart rps "requests per second" echo_rps.svg ""
    echo_chart p99_us "p99 latency (us)" echo_p99.svg "set logscale y"
fi

# Fan-out: one panel per bitrate.
fanout_chart() { # column, y label, file name, extra settings
    local panels="" mbit
    for mbit in $(values "$data/fanout.tsv" mbit); do
        panels+=$(panel "$mbit Mbit/s source" "$data/fanout.tsv" clients "$1" mbit=$mbit)$'\n'
    done
    draw "$3" 1,2 "Fan-out: $2 by clients" clients "$2" "$4" "$panels"
}

if [ -s "$data/fanout.tsv" ]; then
    fanout_chart cpu_s_gb "CPU seconds per GB out" fanout_cpu.svg "set yrange [0:*]"
    fanout_chart delivered_pct "delivered share of the wanted rate (%)" fanout_delivered.svg "set yrange [0:110]"
fi

# Bars: one per row, labelled by the first column(s).
bars() { # file, label columns (awk expression), value column, title, y label, output
    awk -F'\t' -v v="$3" 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
        { label = '"$2"'; printf "\"%s\" %s\n", label, $(col[v]) }' "$1" >"$tmp/bars"
    gnuplot <<GP
$style
set output "$out/$6"
set title "$4"
set style data histograms
set style fill solid 0.7 border -1
set boxwidth 0.7
set key off
set yrange [0:*]
set ylabel "$5"
set xtics rotate by -20
plot "$tmp/bars" using 2:xtic(1)
GP
}

[ ! -s "$data/timers.tsv" ] || bars "$data/timers.tsv" '$1 ", " $2 " ms period"' cpu_us_fire \
    "Timers: CPU per expiry (100 000 periodic timers)" "CPU microseconds per expiry" timers_cpu.svg
[ ! -s "$data/transport.tsv" ] || bars "$data/transport.tsv" '$1' mb_s \
    "Reliable-UDP transport: one-way bulk, 256 MiB on loopback" "MB/s" transport_bulk.svg
echo "plot.sh: charts in $out"
