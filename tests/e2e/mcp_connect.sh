#!/bin/bash
# `connect_ai_tool` through the dev host: the registered client judged by python's hashlib
# against the snippet's token, the settings file by json, the snippet's port by jq.
# Usage: mcp_connect.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
py=/usr/bin/python3
work_dir
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
vault="$work/vault"
pw='pass phrase for tests'

# api_off VAULT PORT: the local API switched off in the settings, set to listen on PORT.
api_off() {
    "$py" - "$1/.securenotes/config.json" "$2" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["local_api_enabled"] = False
cfg["local_api_port"] = int(sys.argv[2])
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY
}
# The snippet is a member of an object; wrapped in braces it must be JSON.
entry_of() { jq -c '.nuvrel' <<<"{$(jq -r .snippet <<<"$1")}"; }

new_vault "$vault"
api_off "$vault" 39100

out=$("$host" call --vault "$vault" --password "$pw" connect_ai_tool '{"scope":"notes"}' 2>"$work/err")
snippet=$(jq -r '.snippet' <<<"$out")
entry=$(entry_of "$out")
[[ $(jq -c '{port, scope}' <<<"$out") == '{"port":39100,"scope":"notes"}' ]] && ok reply || bad reply "$out" "$(cat "$work/err")"
[[ $(jq -c '[.args, (.env | keys_unsorted), .env.NUVREL_API_PORT]' <<<"$entry") == '[["--mcp"],["NUVREL_API_TOKEN","NUVREL_API_PORT"],"39100"]' ]] \
    && ok snippet-port || bad snippet-port "$snippet"
[[ $(jq -r '.command' <<<"$entry") == "$(readlink -f "$host")" ]] && ok snippet-command || bad snippet-command "$snippet"
[[ $snippet == '"nuvrel": {'$'\n''    "command": '* && $snippet == *$'\n''  }' ]] && ok snippet-layout || bad snippet-layout "$snippet"
token=$(jq -r '.env.NUVREL_API_TOKEN' <<<"$entry")
verdict=$("$py" - "$vault/.securenotes/clients.json" "$vault/.securenotes/config.json" "$token" <<'PY'
import hashlib, json, sys
clients = json.load(open(sys.argv[1]))["clients"]
cfg = json.load(open(sys.argv[2]))
want = hashlib.sha256(sys.argv[3].encode()).hexdigest()
ai = [c for c in clients if c["name"] == "AI tool"]
print(len(ai) == 1 and ai[0]["token_hash"] == want and ai[0]["scope"] in ("notes", "Notes"),
      cfg["local_api_enabled"] is True)
PY
)
[[ $verdict == "True True" ]] && ok client-and-settings || bad client-and-settings "$verdict" "$(cat "$vault/.securenotes/clients.json")"

# With the port set to 0 the system picks one: the reply and the snippet hand out the port the
# server listens on, and the snippet's token reaches the API there.
vault0="$work/vault0"
new_vault "$vault0"
api_off "$vault0" 0
mkfifo "$work/in"
: >"$work/out"  # there before the host opens it, for the wait below
"$host" call --vault "$vault0" --password "$pw" --stdin <"$work/in" >"$work/out" 2>"$work/err0" &
pid=$!
exec 3>"$work/in"
echo 'connect_ai_tool {"scope":"notes"}' >&3
echo 'local_api_status {}' >&3
until_true '[[ $(wc -l <"$work/out") -ge 2 ]]' 60
out=$(sed -n 1p "$work/out")
bound=$(sed -n 2p "$work/out" | jq -r .port)
entry=$(entry_of "$out")
token=$(jq -r '.env.NUVREL_API_TOKEN' <<<"$entry")
status=$(curl -s -m 60 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://127.0.0.1:$bound/api/pages")
[[ $bound =~ ^[1-9][0-9]*$ && $(jq .port <<<"$out") == "$bound" && $(jq -r .env.NUVREL_API_PORT <<<"$entry") == "$bound" &&
    $status == 200 ]] && ok port-0-bound || bad port-0-bound "$out" "status: $(sed -n 2p "$work/out") -> $status" "$(cat "$work/err0")"
exec 3>&-
until_true '! kill -0 "$pid" 2>/dev/null' 60
pid=

# A refused scope registers nothing.
count() { "$py" -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["clients"]))' "$vault/.securenotes/clients.json"; }
before=$(count)
out=$("$host" call --vault "$vault" --password "$pw" connect_ai_tool '{"scope":"Secrets"}' 2>&1)
n=$(count)
[[ $out == *"unknown scope 'Secrets'"* && $n == "$before" ]] && ok scope-refused || bad scope-refused "$out" "$before -> $n"
finish
