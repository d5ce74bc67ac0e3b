#!/usr/bin/env bash
# The code in docs/guide.md is quoted from the programs under examples/guide,
# which CI builds and runs: each block follows a marker
#   <!-- snippet: examples/guide/FILE.cpp REGION -->
# and must equal the lines between the two "// [REGION]" lines of that file
# (less the first marker's indentation). Fails, showing the difference, when
# a block has drifted.
#
#   tools/check_guide.sh            check
#   tools/check_guide.sh --update   rewrite the blocks from the programs
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
guide=$root/docs/guide.md
fresh=$(mktemp)
trap 'rm -f "$fresh"' EXIT

awk -v root="$root" '
function region(file, name,    path, line, inside, indent, found, out) {
    path = root "/" file
    inside = 0; found = 0; out = ""
    while ((getline line < path) > 0) {
        if (line ~ ("^[ \t]*// \\[" name "\\][ \t]*$")) {
            if (inside) { inside = 0; break }
            inside = 1; found = 1
            match(line, /^[ \t]*/); indent = RLENGTH
            continue
        }
        if (inside) out = out substr(line, indent + 1) "\n"
    }
    close(path)
    if (!found) { printf "check_guide: no region [%s] in %s\n", name, file > "/dev/stderr"; bad = 1 }
    return out
}
/^<!-- snippet: [^ ]+ [^ ]+ -->$/ {
    print
    split($0, f, " ")
    code = region(f[3], f[4])
    # the fenced block that follows is replaced
    if ((getline line) <= 0 || line !~ /^```/) { printf "check_guide: no code block after %s\n", $0 > "/dev/stderr"; bad = 1; print line; next }
    while ((getline line) > 0 && line != "```") ;
    printf "```cpp\n%s```\n", code
    next
}
{ print }
END { exit bad }
' "$guide" >"$fresh"

if [ "${1:-}" = --update ]; then
    cp "$fresh" "$guide"
    echo "check_guide: docs/guide.md rewritten from examples/guide"
elif ! diff -u "$guide" "$fresh"; then
    echo "check_guide: docs/guide.md differs from the programs in examples/guide (tools/check_guide.sh --update)" >&2
    exit 1
else
    echo "check_guide: every block of docs/guide.md matches its program"
fi
