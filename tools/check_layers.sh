#!/usr/bin/env bash
# Fails when a lower layer of the library includes a higher one. Layers, from
# the bottom: platform (platform/src, platform/include) <- Core <- Socket <-
# Tool, Debug, R3 (side by side: none of these three includes another).
# Internal headers are named by their folder ("Core/X.h", "Zurt/X.h"), so the
# folder tells the layer; a public header (<Quorix/X.h>) belongs to the layer
# cmake/public_headers.txt gives it (the one that implements its class), and
# platform code uses none. The build enforces the same (each layer compiles
# with its own headers and those below only); this check names every
# offending line at once.
#
#   tools/check_layers.sh [root]     (default: the root of this clone)
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"

# Layer rank of an include folder or a source folder; empty when unknown.
rank() {
    case $1 in
        Component | Net | Ostra | Zurt | platform) echo 0 ;;
        Core) echo 1 ;;
        Socket) echo 2 ;;
        Tool | Debug | R3) echo 3 ;;
        Quorix) echo public ;;
        *) echo "" ;;
    esac
}

# Layer of every public header, from cmake/public_headers.txt.
declare -A public_layer
while IFS= read -r line; do
    [[ $line =~ ^([A-Za-z0-9]+):(.*)$ ]] || continue
    for header in ${BASH_REMATCH[2]}; do
        public_layer[$header]=${BASH_REMATCH[1]}
    done
done <cmake/public_headers.txt

status=0
check_tree() { # folder-of-sources layer-name
    local dir=$1 layer=$2 own file line inc target trank shown
    own=$(rank "$layer")
    while IFS=: read -r file line inc; do
        target=${inc%%/*}
        trank=$(rank "$target")
        shown="\"$inc\""
        [ -n "$trank" ] || continue
        if [ "$trank" = public ]; then
            if [ "$own" -eq 0 ]; then
                echo "$file:$line: platform code includes the public header <$inc>"
                status=1
                continue
            fi
            target=${public_layer[${inc#Quorix/}]:-}
            if [ -z "$target" ]; then
                echo "$file:$line: <$inc> has no layer in cmake/public_headers.txt"
                status=1
                continue
            fi
            if [ "$target" = All ]; then
                echo "$file:$line: layer $layer includes <$inc>, which is for users of the library only"
                status=1
                continue
            fi
            trank=$(rank "$target")
            shown="<$inc>"
        fi
        if [ "$trank" -gt "$own" ] || { [ "$trank" -eq "$own" ] && [ "$own" -eq 3 ] && [ "$target" != "$layer" ]; }; then
            echo "$file:$line: layer $layer includes $shown of layer $target"
            status=1
        fi
    done < <(grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' "$dir" --include='*.h' --include='*.cpp' |
        sed -E 's/^([^:]+):([0-9]+):.*include[[:space:]]*["<]([^">]+)[">]$/\1:\2:\3/')
}

check_tree platform platform
for layer in Core Socket Tool Debug R3; do
    [ ! -d "Src/$layer" ] || check_tree "Src/$layer" "$layer"
done

if [ "$status" -ne 0 ]; then
    echo "check_layers: a lower layer includes a higher one (order: platform <- Core <- Socket <- Tool, Debug, R3)" >&2
else
    echo "check_layers: layers point one way"
fi
exit "$status"
