#!/bin/bash
# `mcp clients`, `mcp install` and `mcp doctor` under an isolated home: the written JSON judged by
# jq, codex's TOML by python's tomllib, the registry by python's hashlib; doctor against nothing on
# the port and against a loopback stand-in that refuses every token.
# Usage: mcp_install.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost STANDIN
set -u
bin="$1"
host="$2"
standin="$3"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
unset NUVREL_VAULT_DIR NUVREL_API_TOKEN NUVREL_API_PORT DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$work/project"
cd "$work/project" || exit 1
vault="$work/vault"
registry="$vault/.securenotes/clients.json"
"$host" call --vault "$vault" --password 'pass phrase for tests' touch_activity '{}' >/dev/null 2>"$work/create.err" ||
    abort create "$(cat "$work/create.err")"
set_port() {
    "$py" - "$vault/.securenotes/config.json" "$1" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["local_api_port"] = int(sys.argv[2])
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY
}
free_port=$("$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
set_port "$free_port"
claude="$HOME/.claude.json" cursor="$HOME/.cursor/mcp.json" codex="$HOME/.codex/config.toml"

# --- clients: six lines, the Linux places, "-" for clients without a project file.
want=$(printf '%s\n' \
    "claude-code     user: $HOME/.claude.json  project: $work/project/.mcp.json" \
    "claude-desktop  user: $XDG_CONFIG_HOME/Claude/claude_desktop_config.json  project: -" \
    "cursor          user: $HOME/.cursor/mcp.json  project: $work/project/.cursor/mcp.json" \
    "windsurf        user: $HOME/.codeium/windsurf/mcp_config.json  project: -" \
    "gemini-cli      user: $HOME/.gemini/settings.json  project: -" \
    "codex           user: $HOME/.codex/config.toml  project: -")
out=$("$bin" mcp clients 2>&1)
[[ $? == 0 && $out == "$want" ]] && ok clients || bad clients "$out"
[[ -z $(ls -A "$HOME") ]] && ok clients-touch-nothing || bad clients-touch-nothing "$(ls -A "$HOME")"

# --- refusals register nothing.
reg_sum() { sha256sum "$registry" 2>/dev/null; }
before=$(reg_sum)
out=$("$bin" mcp install foo --vault "$vault" 2>&1)
rc=$?
[[ $rc == 1 && $out == "Error: Unknown client 'foo'. Supported: claude-code, claude-desktop, cursor, windsurf, gemini-cli, codex" &&
    $(reg_sum) == "$before" ]] && ok unknown-client || bad unknown-client "$rc $out"
out=$("$bin" mcp install --print cursor 2>&1)
[[ $? == 0 && $(jq -r '.mcpServers.nuvrel.env.NUVREL_API_TOKEN' <<<"${out%%$'\n\n'*}") == "<NUVREL_API_TOKEN>" &&
    $out == *"Replace <NUVREL_API_TOKEN> with a Notes token from Nuvrel > Settings > API. File: $cursor" &&
    $(reg_sum) == "$before" && ! -e $cursor ]] && ok print-registers-nothing || bad print-registers-nothing "$out"
out=$("$bin" mcp install --vault "$work/nowhere" cursor 2>&1)
[[ $out == "Error: No vault at $work/nowhere. Open the vault in Nuvrel once, or pass --vault <dir>." ]] &&
    ok no-vault || bad no-vault "$out"

# --- a shared install over an existing ~/.claude.json with other members and servers.
cat >"$claude" <<'EOF'
{"numStartups": 12, "theme": "dark",
 "mcpServers": {"before": {"command": "a", "args": ["x"]},
                "nuvrel": {"command": "/old", "args": [], "env": {"NUVREL_API_TOKEN": "stale"}, "cwd": "/tmp"},
                "after": {"url": "http://x", "n": 1.5}},
 "projects": {"/w": {"allowedTools": ["Bash"]}},
 "tipsHistory": {"a": 1}}
EOF
chmod 644 "$claude"
jq -c 'del(.mcpServers.nuvrel)' "$claude" >"$work/others.before"
jq -c '.mcpServers | keys_unsorted' "$claude" >"$work/servers.before"
out=$("$bin" mcp install claude-code cursor codex --vault "$vault" 2>&1)
rc=$?
[[ $rc == 0 && $out == "One shared Notes token, client \"AI tools on "*"Written to:"*"  cursor ($cursor)"*"  codex ($codex)"*"  claude-code ($claude)"* &&
    $out != *Retired* ]] && ok install-shared || bad install-shared "$rc $out"
[[ $(jq -c 'del(.mcpServers.nuvrel)' "$claude") == "$(cat "$work/others.before")" &&
    $(jq -c '.mcpServers | keys_unsorted' "$claude") == "$(cat "$work/servers.before")" &&
    $(jq -c 'keys_unsorted' "$claude") == '["numStartups","theme","mcpServers","projects","tipsHistory"]' ]] &&
    ok claude-others-kept || bad claude-others-kept "$(cat "$claude")"
[[ $(jq -c '.mcpServers.nuvrel | [keys_unsorted, .type, .command, .args]' "$claude") == \
    "[[\"type\",\"command\",\"args\",\"env\"],\"stdio\",\"$(readlink -f "$bin")\",[\"--mcp\"]]" ]] &&
    ok claude-entry || bad claude-entry "$(jq -c .mcpServers.nuvrel "$claude")"
[[ $(jq -c '.mcpServers.nuvrel | keys_unsorted' "$cursor") == '["command","args","env"]' ]] &&
    ok cursor-no-type || bad cursor-no-type "$(cat "$cursor")"
tokens() {
    local a b c
    a=$(jq -r '.mcpServers.nuvrel.env.NUVREL_API_TOKEN' "$claude")
    b=$(jq -r '.mcpServers.nuvrel.env.NUVREL_API_TOKEN' "$cursor")
    c=$("$py" -c 'import sys, tomllib; e = tomllib.load(open(sys.argv[1], "rb"))["mcp_servers"]["nuvrel"]
print(e["env"]["NUVREL_API_TOKEN"] if e["args"] == ["--mcp"] and "type" not in e else "bad")' "$codex")
    [[ $a == "$b" && $b == "$c" ]] && echo "$a" || echo "differ: $a $b $c"
}
shared_check() {
    "$py" - "$registry" "$1" <<'PY'
import hashlib, json, sys
clients = json.load(open(sys.argv[1]))["clients"]
want = hashlib.sha256(sys.argv[2].encode()).hexdigest()
shared = [c for c in clients if c.get("kind") == "shared"]
print(len(shared) == 1 and shared[0]["token_hash"] == want)
PY
}
token=$(tokens)
[[ $token =~ ^nvrn_[0-9a-f]{64}$ && $(shared_check "$token") == True ]] && ok one-shared-token ||
    bad one-shared-token "$token" "$(cat "$registry")"
[[ $(stat -c %a "$claude" "$cursor" "$codex" | sort -u) == 600 ]] && ok files-private ||
    bad files-private "$(stat -c '%a %n' "$claude" "$cursor" "$codex")"
[[ $(jq -r '.mcpServers.nuvrel.env.NUVREL_API_PORT // "none"' "$cursor") == "$free_port" ]] &&
    ok port-written || bad port-written "$(cat "$cursor")"

# --- a second install retires the first shared client and every file carries the new token.
out=$("$bin" mcp install claude-code --vault "$vault" 2>&1)
new=$(tokens)
[[ $out == *"Retired 1 previous shared token(s)."* && $new != "$token" && $new =~ ^nvrn_ &&
    $(shared_check "$new") == True ]] && ok second-install-retires || bad second-install-retires "$out" "$new"

# --- the vault's port is written beside the token, in JSON and in TOML.
set_port 9400
"$bin" mcp install cursor codex --vault "$vault" >/dev/null 2>&1
port_toml=$("$py" -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["mcp_servers"]["nuvrel"]["env"]["NUVREL_API_PORT"])' "$codex")
[[ $(jq -r '.mcpServers.nuvrel.env.NUVREL_API_PORT' "$cursor" "$claude" | sort -u) == 9400 && $port_toml == 9400 ]] &&
    ok port-9400 || bad port-9400 "$(cat "$cursor")" "$port_toml"
[[ -f $codex.bak && $(stat -c %a "$codex.bak") == 600 ]] && ok codex-backup || bad codex-backup "$(ls -la "$HOME/.codex")"

# --- a project-scoped install for a client without one: the client stays registered.
before=$(jq '.clients | length' "$registry")
out=$("$bin" mcp install codex --project --vault "$vault" 2>&1)
[[ $? == 1 && $out == "Error: codex has no project-scoped config; omit --project" &&
    $(jq '.clients | length' "$registry") == $((before + 1)) ]] && ok project-refused || bad project-refused "$out"
out=$("$bin" mcp install cursor --project --vault "$vault" 2>&1)
[[ $out == "Added Nuvrel to $work/project/.cursor/mcp.json as client \"cursor on "*"\" (Notes scope, its own token). Restart cursor to pick it up." &&
    $(jq -r '.clients[-1].namespaces | join(",")' "$registry") == "project,global" ]] &&
    ok project-install || bad project-install "$out" "$(jq -c '.clients[-1]' "$registry")"

# --- doctor with nothing on the port.
set_port "$free_port"
out=$("$bin" mcp doctor --vault "$vault" 2>&1)
rc=$?
entries=$(grep -c '  shared token  .*app not answering ' <<<"$out")
[[ $rc == 0 && $entries == 3 && $out == *"Local API: port $free_port, "* &&
    $out == *"Nuvrel did not answer on port $free_port: open the app and unlock the vault, then run this again."$'\n'"Every config file holds a token this vault knows." ]] &&
    ok doctor-closed-app || bad doctor-closed-app "$rc" "$out"

# --- a port held by another user's program: no token goes out, and it counts as no answer.
if [[ $(id -u) == 0 ]]; then
    other="$work/other"
    mkdir -m 777 "$other" && echo '{}' >"$other/routes.json" && chmod 755 "$work" && chmod 644 "$other/routes.json"
    start_standin "$other/port" "foreign stand-in did not start" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$py" "$standin" "$other/port" "$other/log" "$other/routes.json"
    set_port "$standin_port"
    out=$("$bin" mcp doctor --vault "$vault" 2>&1)
    [[ $(grep -c ' app not answering ' <<<"$out") == 3 && $out == *"did not answer on port"* &&
        $(cat "$other/log" 2>/dev/null) != *Bearer* ]] && ok doctor-foreign-listener ||
        bad doctor-foreign-listener "$out" "$(cat "$other/log" 2>/dev/null)"
else
    ok "doctor-foreign-listener (skipped: needs root to listen as another user)"
fi

# --- doctor against a stand-in that refuses every token, after the shared client was revoked.
log="$work/requests.jsonl"
echo '{"GET /api/status": {"status": 401, "body": "{\"error\": \"unauthorized\"}"}}' >"$work/routes.json"
start_standin "$work/port" "stand-in did not start" "$py" "$standin" "$work/port" "$log" "$work/routes.json"
set_port "$standin_port"
shared_id=$(jq -r '.clients[] | select(.kind == "shared") | .id' "$registry")
NUVREL_VAULT_DIR="$vault" "$bin" tokens revoke "$shared_id" >/dev/null 2>&1
current=$(tokens)
out=$("$bin" mcp doctor --vault "$vault" 2>&1)
broken=$(grep -c '  NOT KNOWN to this vault     app refuses it      ' <<<"$out")
[[ $broken == 3 && $out != *"did not answer"* &&
    $out == *"3 config file(s) hold a token this vault does not know. Fix them in one go:"$'\n'"  nuvrel mcp install claude-code claude-desktop --secrets"* ]] &&
    ok doctor-broken-entries || bad doctor-broken-entries "$out"
[[ $(jq -r '.path + " " + .auth' "$log" | sort -u) == "/api/status Bearer $current" ]] && ok doctor-sent-tokens ||
    bad doctor-sent-tokens "$(cat "$log")"
[[ $out == *"Tokens no config file here carries"*"cursor on "* ]] && ok doctor-loose-tokens || bad doctor-loose-tokens "$out"
[[ $out != *"$current"* ]] && ok doctor-shows-hints-only || bad doctor-shows-hints-only "$out"

# --- a broken file holds no entry; a repair install brings every file back to one known token.
mkdir -p "$HOME/.gemini"
echo '{"mcpServers": ' >"$HOME/.gemini/settings.json"
out=$("$bin" mcp install gemini-cli --vault "$vault" 2>&1)
[[ $? == 1 && $out == "Error: existing config is not valid JSON: "*" at line "* ]] && ok refuses-broken-file ||
    bad refuses-broken-file "$out"
rm "$HOME/.gemini/settings.json"
"$bin" mcp install claude-code --vault "$vault" >/dev/null 2>&1
echo '{}' >"$work/routes.json"
out=$("$bin" mcp doctor --vault "$vault" 2>&1)
[[ $(grep -c '  shared token  .*app accepts it ' <<<"$out") == 3 && $out == *"Every config file holds a token this vault knows." ]] &&
    ok doctor-after-repair || bad doctor-after-repair "$out"
# --- a port of 0: the entries name the port the running API is bound to, which the command line
# reaches through NUVREL_API_PORT; with none running there the install says so and keeps nothing,
# also with --separate. The stand-in, which accepts every token but cannot name the client, is
# passed over.
echo '{"GET /api/status": {"status": 200, "body": "{\"status\": \"ok\", \"client\": {\"id\": \"another\"}}"}}' >"$work/routes.json"
set_port 0
clients_now() { jq '.clients | length' "$registry"; }
before=$(clients_now)
cp "$cursor" "$work/cursor.before"
not_running="Error: The local API is not running, and with local_api_port 0 its port is known only once it runs: start the local API (open Nuvrel and unlock the vault), then try again"
out=$(NUVREL_API_PORT=$standin_port "$bin" mcp install cursor --vault "$vault" 2>&1)
rc=$?
out2=$("$bin" mcp install cursor --separate --vault "$vault" 2>&1)
rc2=$?
[[ $rc == 1 && $out == "$not_running" && $rc2 == 1 && $out2 == "$not_running" && $(clients_now) == "$before" ]] &&
    cmp -s "$cursor" "$work/cursor.before" && ok port-0-not-running ||
    bad port-0-not-running "$rc $out" "$rc2 $out2" "$(clients_now) $before"
"$py" - "$vault/.securenotes/config.json" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["local_api_enabled"] = True
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY
mkfifo "$work/in"
"$host" call --vault "$vault" --password 'pass phrase for tests' --stdin <"$work/in" >"$work/out" 2>"$work/host.err" &
host_pid=$!
exec 3>"$work/in"
echo 'local_api_status {}' >&3
until_true '[[ -s $work/out ]]'
bound=$(jq -r .port "$work/out")
out=$(NUVREL_API_PORT=$bound "$bin" mcp install cursor --vault "$vault" 2>&1)
rc=$?
out2=$(NUVREL_API_PORT=$bound "$bin" mcp install codex --separate --vault "$vault" 2>&1)
port_toml=$("$py" -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["mcp_servers"]["nuvrel"]["env"]["NUVREL_API_PORT"])' "$codex")
[[ $rc == 0 && $bound =~ ^[0-9]+$ && $bound != 0 && $(jq -r '.mcpServers.nuvrel.env.NUVREL_API_PORT' "$cursor") == "$bound" &&
    $out2 == "Added Nuvrel to $codex as client"* && $port_toml == "$bound" ]] && ok port-0-names-the-bound-port ||
    bad port-0-names-the-bound-port "$bound $rc $out" "$out2" "$(cat "$cursor")" "$port_toml"
exec 3>&-
wait "$host_pid"
finish
