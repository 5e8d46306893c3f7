#!/bin/bash
# 500 memory_read calls through `nuvrel --mcp` and through the MCP SDK's own McpServer, both
# driven by the SDK client against the recording stand-in of the local API, in one run.
# Usage: bench/mcp_roundtrip.sh [PATH-TO-nuvrel]   (default build/nuvrel)
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:-$here/../build/nuvrel}"
work=$(mktemp -d)
standin=
trap '[[ -n $standin ]] && kill "$standin" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME"
jq -n '{"GET /api/status": {status: 200, body: ({unlocked: true} | tojson)},
        "GET /api/memory/bench/a%2Fb": {status: 200, body: ({content: "remembered",
            meta: {title: "a/b", updated_at: "2026-01-02T03:04:05Z"}, stale: false, reviewed: true} | tojson)}}' \
    >"$work/routes.json"
/usr/bin/python3 "$here/../tests/standins/routed_api.py" "$work/port" /dev/null "$work/routes.json" &
standin=$!
until [[ -s $work/port ]]; do sleep 0.02; done
node "$here/mcp_roundtrip.cjs" "$bin" "$(cat "$work/port")"
