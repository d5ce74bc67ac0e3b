#!/usr/bin/env bash
# Makes the Debian packages from a built and documented tree, without
# building it again: libquorix<soname> (the shared library), libquorix-dev,
# libquorix-doc and quorix-relay, into <build dir>/package/, then runs lintian
# on them and fails on an error-level tag (its output: lintian.txt there).
#
#   packaging/build-debs.sh <build dir>
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/.." && pwd)
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
out=$build/package

fail() { echo "build-debs: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "$build is not a configured Quorix build"
soversion=${version%%.*}
[ -f "$build/docs/html/index.html" ] || fail "no API reference in $build/docs/html (build the docs target first)"

# A scratch source package holding only debian/, so that the .debs land in
# $out and the tree itself stays clean.
rm -rf "$out"
pkg=$out/quorix-$version
mkdir -p "$pkg"
cp -r "$here/debian" "$pkg/debian"
sed "s/@SOVERSION@/$soversion/g" "$here/debian/control.in" >"$pkg/debian/control"
rm "$pkg/debian/control.in"
# The packages' dates are the commit's, so the same commit packs the same.
epoch=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)
cat >"$pkg/debian/changelog" <<EOT
quorix ($version) unstable; urgency=medium

  * Quorix $version: see changelog.gz (CHANGELOG.md) for what it adds.

 -- Quorix developers <quorix-dev@quorix.invalid>  $(date -u -R -d "@$epoch")
EOT

(
    cd "$pkg"
    export QUORIX_BUILD_DIR=$build QUORIX_SOURCE_DIR=$source_dir QUORIX_SOVERSION=$soversion
    export SOURCE_DATE_EPOCH=$epoch DEB_BUILD_OPTIONS="noddebs nocheck"
    dpkg-buildpackage --build=binary --no-pre-clean --no-sign -d >"$out/dpkg-buildpackage.log" 2>&1 ||
        { tail -n 40 "$out/dpkg-buildpackage.log" >&2; fail "dpkg-buildpackage failed (log: $out/dpkg-buildpackage.log)"; }
)
rm -rf "$pkg"
ls "$out"/*.deb

# Error-level tags fail; warnings and the rest are kept in the log.
lintian --fail-on error --display-level '>=warning' --suppress-tags-from-file /dev/null "$out"/*.deb \
    >"$out/lintian.txt" 2>&1 || { cat "$out/lintian.txt" >&2; fail "lintian reports errors"; }
echo "lintian (warnings and above, errors fail):"
sed 's/^/  /' "$out/lintian.txt"
