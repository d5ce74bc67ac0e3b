#!/usr/bin/env bash
# Installs a built Quorix tree into a scratch prefix, then builds the consumer
# program against that copy twice, through find_package(Quorix) and through
# pkg-config, and runs both. With --installed it checks the copy the packages
# put in /usr (libquorix-dev) instead of installing one.
#
#   tests/consumer/check.sh <quorix build dir>
#   tests/consumer/check.sh --installed
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: $0 <quorix build dir> | --installed}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
[ "$build" != --installed ] || prefix=/usr
version=$(sed -nE 's/^project\(Quorix VERSION ([0-9]+)\.([0-9]+)\.([0-9]+).*/\1.\2.\3/p' "$here/../../CMakeLists.txt")
major=${version%%.*}
[ -n "$version" ] || { echo "consumer check: no version in CMakeLists.txt" >&2; exit 1; }

fail() { echo "consumer check: $*" >&2; exit 1; }

# Runs a consumer and checks it loaded the installed library, not a build tree.
run_consumer() {
    local exe=$1
    local loaded
    loaded=$(ldd "$exe" | awk -v lib="libquorix.so.$major" '$1 == lib { print $3 }')
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libquorix.so.$major")" ] ||
        fail "$exe does not load libquorix.so.$major from $libdir"
    timeout 60 "$exe"
}

if [ "$build" = --installed ]; then
    libdir=$(dirname "$(pkg-config --variable=pcfiledir quorix)")
    headers=/usr/include
else
    cmake --install "$build" --prefix "$prefix"
    libdir=$(dirname "$(find "$prefix" -name 'libquorix.so' -print -quit)")
    headers=$prefix/include
    if find "$prefix" \( -name '*internal*' -o -name '*.a' -o -name '*objects*' \) | grep -q .; then
        fail "internal build products were installed"
    fi
fi
[ -e "$libdir/libquorix.so" ] || fail "libquorix.so was not installed"
for f in libquorix.so "libquorix.so.$major" "libquorix.so.$version"; do
    [ -e "$libdir/$f" ] || fail "$libdir/$f is missing"
done
soname=$(objdump -p "$libdir/libquorix.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libquorix.so.$major" ] || fail "soname is '$soname', not libquorix.so.$major"

# Only the exported interface is visible: every exported symbol belongs to a
# name the installed headers declare (a class, or a free function of the
# C interface), so an internal class marked for export by mistake fails here
# without a list to keep. Instantiations of the standard library's templates
# are left aside.
declared=$work/declared
grep -rhoE '[A-Za-z_][A-Za-z_0-9]*' "$headers/Quorix" "$headers/Darazad" | sort -u >"$declared"
nm -D --defined-only "$libdir/libquorix.so" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt |
    sed -E 's/^((typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable) for |(non-)?virtual thunk to )+//' |
    grep -vE '^(std|__gnu_cxx)::|^(void|bool|int|unsigned|char|long) (std|__gnu_cxx)::|^_(init|fini|edata|end|_bss_start)$' >"$work/exported"
[ -s "$work/exported" ] || fail "no exported symbols found"
undeclared=$(sed -E 's/^Darazad::[A-Za-z]+:://; s/[^A-Za-z_0-9].*$//' "$work/exported" | sort -u | comm -23 - "$declared")
if [ -n "$undeclared" ]; then
    echo "$undeclared" | while read -r name; do grep -E "(^|::)$name(::|\(|$)" "$work/exported" | head -3; done
    fail "exported names that no public header declares: $(echo $undeclared)"
fi

echo "--- find_package(Quorix $major.0), then a version it cannot meet"
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DQUORIX_WANTED="$major.0"
cmake --build "$work/cmake"
run_consumer "$work/cmake/consumer"
minor=$(echo "$version" | cut -d. -f2)
for wanted in "$((major + 1)).0" "$major.$((minor + 1))"; do
    if cmake -S "$here" -B "$work/cmake-$wanted" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DQUORIX_WANTED="$wanted" >"$work/cmake-$wanted.log" 2>&1; then
        fail "find_package(Quorix $wanted) accepted version $version"
    fi
    grep -q "$version" "$work/cmake-$wanted.log" || fail "find_package(Quorix $wanted) failed without naming $version"
done

echo "--- pkg-config quorix"
[ "$prefix" = /usr ] || export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion quorix)" = "$version" ] || fail "pkg-config reports $(pkg-config --modversion quorix), not $version"
pkg-config --exists "quorix >= $major.0" || fail "pkg-config refuses quorix >= $major.0"
! pkg-config --exists "quorix >= $((major + 1)).0" || fail "pkg-config accepts quorix >= $((major + 1)).0"
pc_flags=$(pkg-config --cflags --libs quorix)
echo "pkg-config --cflags --libs quorix: $pc_flags"
# shellcheck disable=SC2086 # the flags are a word list
rpath=()
[ "$prefix" = /usr ] || rpath=(-Wl,-rpath,"$(pkg-config --variable=libdir quorix)")
g++ -o "$work/consumer-pc" "$here/consumer.cpp" $pc_flags "${rpath[@]}"
run_consumer "$work/consumer-pc"

echo "consumer check: passed"
