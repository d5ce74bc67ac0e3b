#!/usr/bin/env bash
# Fails when a lower layer of the library includes a higher one. Layers, from
# the bottom: platform (platform/src, platform/include) <- Core <- Socket <-
# Tool, Debug, R3 (side by side: none of these three includes another).
# Internal headers are named by their folder ("Core/X.h", "Zurt/X.h"), so the
# folder tells the layer. The public headers (<Quorix/...>) are the
# library's one API and are not checked here; platform code must not use
# them either.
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

status=0
check_tree() { # folder-of-sources layer-name
    local dir=$1 layer=$2 own file line inc target trank
    own=$(rank "$layer")
    while IFS=: read -r file line inc; do
        target=${inc%%/*}
        trank=$(rank "$target")
        [ -n "$trank" ] || continue
        if [ "$trank" = public ]; then
            [ "$own" -eq 0 ] || continue
            echo "$file:$line: platform code includes the public header <$inc>"
            status=1
            continue
        fi
        if [ "$trank" -gt "$own" ] || { [ "$trank" -eq "$own" ] && [ "$own" -eq 3 ] && [ "$target" != "$layer" ]; }; then
            echo "$file:$line: layer $layer includes \"$inc\" of layer $target"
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
