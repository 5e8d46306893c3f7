#!/bin/bash
# tools/check-node against stand-in `node` programs of several versions and none at all, with the
# project's own lock file: the Node.js range the locked Vite declares decides.
# Usage: check_node.sh SOURCE-DIR
set -u
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
src="$1"
work_dir
lock="$src/frontend/package-lock.json"
need=$(jq -r '.packages["node_modules/vite"].engines.node' "$lock")
vite=$(jq -r '.packages["node_modules/vite"].version' "$lock")
check_true lock-names-a-range '[[ -n $need && $need != null ]]' "$need"
# Only what the check needs on PATH, so "no node" is really none.
mkdir -p "$work/bin"
for tool in jq dirname; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
run() { out=$(PATH="$work/bin" /bin/bash "$src/tools/check-node" "$lock" 2>&1); rc=$?; }
for case in v18.20.4:1 v20.18.3:1 v20.19.0:0 v20.20.2:0 v21.7.3:1 v22.11.0:1 v22.12.0:0 v24.1.0:0; do
    v=${case%:*}
    printf '#!/bin/sh\necho %s\n' "$v" >"$work/bin/node"
    chmod +x "$work/bin/node"
    run
    if [[ ${case#*:} == 0 ]]; then
        check_true "node-$v-fits" '[[ $rc == 0 && -z $out ]]' "$rc $out"
    else
        check "node-$v-refused" "$rc $out" "1 tools/check-node: the front-end build needs Node.js $need (vite $vite); this machine has $v"
    fi
done
rm "$work/bin/node"
run
check no-node "$rc $out" "1 tools/check-node: the front-end build needs Node.js $need (vite $vite); no node was found on PATH"
finish
