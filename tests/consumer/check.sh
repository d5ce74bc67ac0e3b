#!/usr/bin/env bash
# Installs a built Quorix tree into a scratch prefix, then builds the consumer
# program against that copy twice, through find_package(Quorix) and through
# pkg-config, and runs both.
#
#   tests/consumer/check.sh <quorix build dir>
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: $0 <quorix build dir>}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "consumer check: $*" >&2; exit 1; }

# Runs a consumer and checks it loaded the installed library, not a build tree.
run_consumer() {
    local exe=$1
    ldd "$exe" | grep -q "=> $prefix/.*/libquorix\.so" || fail "$exe does not load libquorix.so from $prefix"
    timeout 60 "$exe"
}

cmake --install "$build" --prefix "$prefix"

libdir=$(dirname "$(find "$prefix" -name 'libquorix.so' -print -quit)")
[ "$libdir" != . ] || fail "libquorix.so was not installed"
for f in libquorix.so libquorix.so.0.1 libquorix.so.0.1.0; do
    [ -e "$libdir/$f" ] || fail "$libdir/$f is missing"
done
if find "$prefix" \( -name '*internal*' -o -name '*.a' -o -name '*objects*' \) | grep -q .; then
    fail "internal build products were installed"
fi

# Only the exported interface is visible: every exported symbol belongs to a
# name the installed headers declare (a class, or a free function of the
# C interface), so an internal class marked for export by mistake fails here
# without a list to keep. Instantiations of the standard library's templates
# are left aside.
declared=$work/declared
grep -rhoE '[A-Za-z_][A-Za-z_0-9]*' "$prefix/include" | sort -u >"$declared"
nm -D --defined-only "$libdir/libquorix.so" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | c++filt |
    sed -E 's/^((typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable) for |(non-)?virtual thunk to )+//' |
    grep -vE '^(std|__gnu_cxx)::|^(void|bool|int|unsigned|char|long) (std|__gnu_cxx)::|^_(init|fini|edata|end|_bss_start)$' >"$work/exported"
[ -s "$work/exported" ] || fail "no exported symbols found"
undeclared=$(sed -E 's/^Darazad::[A-Za-z]+:://; s/[^A-Za-z_0-9].*$//' "$work/exported" | sort -u | comm -23 - "$declared")
if [ -n "$undeclared" ]; then
    echo "$undeclared" | while read -r name; do grep -E "(^|::)$name(::|\(|$)" "$work/exported" | head -3; done
    fail "exported names that no public header declares: $(echo $undeclared)"
fi

echo "--- find_package(Quorix)"
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/cmake"
run_consumer "$work/cmake/consumer"

echo "--- pkg-config quorix"
export PKG_CONFIG_PATH=$libdir/pkgconfig
pc_flags=$(pkg-config --cflags --libs quorix)
echo "pkg-config --cflags --libs quorix: $pc_flags"
# shellcheck disable=SC2086 # the flags are a word list
g++ -o "$work/consumer-pc" "$here/consumer.cpp" $pc_flags -Wl,-rpath,"$(pkg-config --variable=libdir quorix)"
run_consumer "$work/consumer-pc"

echo "consumer check: passed"
