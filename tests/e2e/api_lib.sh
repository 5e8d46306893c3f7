#!/bin/bash
# Sourced by the local-API end-to-end scripts: lib.sh's report and polling, a private home, the
# vault's place and password, `send` over the command process's pipe (fd 3, answers in $work/out)
# and edits of the stored settings. The sourcing script may name, before sourcing, more to stop at
# exit (`stop_also`, a command) and a shorter poll (`poll_seconds`, read by until_true).
#
# The same scripts judge both hosts of the API. API_HOST=devhost (the default) starts the desktop
# host through `nuvrel-devhost call --stdin`; API_HOST=serve starts `nuvrel serve run` (NUVREL_BIN)
# with a key file made by `serve init-key` and $serve_policy, which allows every request unless
# the script wrote its own before `start_api_host`. Checks of desktop commands run only
# `on_devhost`.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
api_host=${API_HOST:-devhost}
host_mode=desktop
[[ $api_host == serve ]] && host_mode=headless
work_dir
# The host's input closed first, and the host waited for, before its folder goes.
at_exit='exec 3>&- 2>/dev/null; [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=; eval "${stop_also:-}"'
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
vault="$work/vault"
pw='pass phrase for tests'
answers=0
reply=
send() {
    echo "$1 $2" >&3
    answers=$((answers + 1))
    reply="no answer to $1"
    until_true '[[ $(wc -l <"$work/out") -ge $answers ]]' || return 1
    reply=$(sed -n "${answers}p" "$work/out")
}
# Edits the stored settings: set_config KEY JSON-VALUE
set_config() {
    "$py" - "$vault/.securenotes/config.json" "$1" "$2" <<'PY'
import json, sys
path, key, value = sys.argv[1:]
cfg = json.load(open(path))
cfg[key] = json.loads(value)
json.dump(cfg, open(path, "w"), indent=2)
PY
}
on_devhost() { [[ $api_host == devhost ]]; }
# Writes the client registry, tokens as their SHA-256: write_clients 'ID|NAME|SCOPE|TOKEN|NS,NS[|KIND]' ...
write_clients() {
    "$py" - "$vault/.securenotes/clients.json" "$@" <<'PY'
import hashlib, json, sys
clients = []
for spec in sys.argv[2:]:
    cid, name, scope, tok, ns, *kind = spec.split("|")
    c = {"id": cid, "name": name, "scope": scope, "token_hash": hashlib.sha256(tok.encode()).hexdigest(),
         "hint": tok[-4:], "created_at": "2026-01-01T00:00:00Z", "namespaces": [n for n in ns.split(",") if n]}
    if kind and kind[0]:
        c["kind"] = kind[0]
    clients.append(c)
json.dump({"version": 1, "clients": clients}, open(sys.argv[1], "w"), indent=2)
PY
}
# The master key in hex, unwrapped from vault.key by the outside libraries.
master_key_hex() {
    "$py" - "$vault/.securenotes/vault.key" "$pw" <<'PY'
import sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[1], "rb").read()
kek = hash_secret_raw(sys.argv[2].encode(), data[1:17], time_cost=3, memory_cost=65536, parallelism=4,
                      hash_len=32, type=Type.ID)
print(AESGCM(kek).decrypt(data[17:29], data[29:], None).hex())
PY
}
# Requests once the host runs ($base): as TOKEN CURL-ARGS... leaves the status in $code, the body in
# $work/body and the headers in $work/headers.
code=
body() { cat "$work/body"; }
as() {
    local tok=$1
    shift
    code=$(curl -s -m 60 -o "$work/body" -D "$work/headers" -w '%{http_code}' -H "Authorization: Bearer $tok" "$@")
}
post_page() { as "$1" -X POST -H 'Content-Type: application/json' --data-binary "$2" "$base/api/pages"; }
enc() { jq -rn --arg p "$1" '$p|@uri'; }
subjects() { git -C "$vault" log --format=%s 2>/dev/null; }
serve_key="$work/serve.key"
serve_pass=' serve pass phrase '
serve_policy="$work/policy.toml"
# start_api_host [more devhost options]: the host's API port in $port, its stderr in $work/err.
port=
start_api_host() {
    if on_devhost; then
        mkfifo "$work/in"
        "$host" call --vault "$vault" --password "$pw" "$@" --stdin <"$work/in" >"$work/out" 2>"$work/err" &
        pid=$!
        exec 3>"$work/in"
        send local_api_status '{}'
        port=$(jq -r .port <<<"$reply")
        return
    fi
    printf '%s\n' "$pw" | NUVREL_SERVE_PASSPHRASE="$serve_pass" "$NUVREL_BIN" serve init-key --vault "$vault" \
        --out "$serve_key" 2>"$work/err" || return 1
    [[ -e "$serve_policy" ]] || printf '[[rule]]\nclient = "*"\nactions = ["*"]\ntargets = ["*"]\n' >"$serve_policy"
    NUVREL_SERVE_PASSPHRASE="$serve_pass" "$NUVREL_BIN" serve run --vault "$vault" --key-file "$serve_key" \
        --policy "$serve_policy" --port 0 2>"$work/err" &
    pid=$!
    until_true 'grep -q "Ctrl-C to stop" "$work/err" || ! kill -0 "$pid" 2>/dev/null'
    port=$(sed -n 's/^nuvrel serve: vault .* on http:\/\/127\.0\.0\.1:\([0-9]*\) (policy .*/\1/p' "$work/err")
}
# Ends the host the way its user would (end of input; a signal for serve, which commits what is
# pending); its exit status in $host_status.
host_status=
stop_api_host() {
    if on_devhost; then
        exec 3>&-
        until_true '! kill -0 "$pid" 2>/dev/null'
        host_status=0
    else
        kill -INT "$pid"
        wait "$pid"
        host_status=$?
    fi
    pid=
}
