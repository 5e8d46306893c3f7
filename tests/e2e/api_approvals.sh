#!/bin/bash
# API clients, secret-access approvals, standing grants and extension pairing through one
# `nuvrel-devhost call --stdin --events FILE` process, or what the policy of `nuvrel serve run`
# answers in their place (API_HOST, see api_lib.sh); judged with curl, jq and python3.
# Usage: api_approvals.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
py=/usr/bin/python3
# Less than the 30 s an unanswered request waits.
poll_seconds=20
stop_also='wait 2>/dev/null'
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"
events="$work/events"
requests=()
# Starts a request in the background: start NAME TOKEN [CURL ARGS...] URL-PATH
start() {
    local name=$1 tok=$2
    shift 2
    local path="${!#}"
    curl -s -o "$work/$name.body" -w '%{http_code}' -H "Authorization: Bearer $tok" "${@:1:$#-1}" "$base$path" \
        >"$work/$name.code.tmp" && mv "$work/$name.code.tmp" "$work/$name.code" &
}
finished() { [[ -s "$work/$1.code" ]]; }
result() { echo "$(cat "$work/$1.code") $(cat "$work/$1.body")"; }
event_count() {
    local n
    n=$(grep -c '"secret-access-request"' "$events" 2>/dev/null)
    echo "${n:-0}"
}
last_event() { grep '"secret-access-request"' "$events" | tail -1 | jq -c .payload; }
# Waits for the n-th approval event and puts its request id in $rid.
rid=
want=0
wait_event() {
    want=$1
    until_true '[[ $(event_count) -ge $want ]]' || return 1
    rid=$(last_event | jq -r .request_id)
}
answer() { send approve_secret_access "{\"requestId\":\"$1\",\"approved\":$2,\"remember\":\"$3\"}"; }

new_vault "$vault"
set_config local_api_enabled true
set_config local_api_port 0
set_config secret_access_mode '"approve"'

if ! on_devhost; then
    # The headless host asks nobody: its policy answers in the user's place, at once, whatever
    # secret_access_mode says. Its clients come from the registry file (the client commands are
    # the desktop's), a client removed from it is refused at once, and no pairing window opens.
    tok_a=nvrs_$(printf 'a%.0s' {1..64})
    tok_b=nvrs_$(printf 'b%.0s' {1..64})
    write_clients "c-a|Agent A|Secrets|$tok_a|" "c-b|Agent B|Secrets|$tok_b|"
    cat >"$serve_policy" <<'TOML'
[[rule]]
client = "Agent A"
actions = ["page.read", "secret.read"]
targets = ["credentials/*"]

[[rule]]
client = "c-b"
actions = ["page.create"]
targets = ["*"]
TOML
    start_api_host
    base="http://127.0.0.1:$port"
    check_true server-runs '[[ $port -gt 0 ]]' "$(cat "$work/err")"
    req() { code=$(curl -s -o "$work/body" -w '%{http_code}' "$@"); }
    req -H "Authorization: Bearer $tok_b" -H 'Content-Type: application/json' \
        -d '{"title":"Vpn","folder":"credentials","content":":::secret[vpn]\nuser: me\npassword: pw1\n:::\n"}' "$base/api/pages"
    vpn=$(jq -r .path "$work/body")
    check_true policy-allows-create '[[ $code == 201 && $vpn == credentials/* ]]' "$code $(cat "$work/body")"
    secret_url="$base/api/pages/$(jq -rn --arg p "$vpn" '$p|@uri')/secret"
    # Under the desktop host this read waits for an answer and is refused when none comes.
    req -H "Authorization: Bearer $tok_a" "$secret_url"
    check_true allowed-secret-read-200 '[[ $code == 200 && $(jq -c ".items[0] | [.label, .fields]" "$work/body") == "[\"vpn\",{\"user\":\"me\",\"password\":\"pw1\"}]" ]]' "$code $(cat "$work/body")"
    req -H "Authorization: Bearer $tok_a" -X DELETE -H 'Content-Type: application/json' -d '{"label":"vpn"}' "$secret_url"
    a="$code $(cat "$work/body")"
    req -H "Authorization: Bearer $tok_b" "$secret_url"
    check_true policy-refuses-403 '[[ $a == "403 policy does not allow secret.delete on $vpn for client '"'"'Agent A'"'"'" && "$code $(cat "$work/body")" == "403 policy does not allow secret.read on $vpn for client '"'"'Agent B'"'"'" ]]' "$a" "$code $(cat "$work/body")"
    "$py" - "$vault/.securenotes/clients.json" <<'PY'
import json, sys
reg = json.load(open(sys.argv[1])); reg["clients"] = [c for c in reg["clients"] if c["id"] != "c-a"]
json.dump(reg, open(sys.argv[1], "w"))
PY
    req -H "Authorization: Bearer $tok_a" "$secret_url"
    check_true removed-client-401 '[[ $code == 401 && $(cat "$work/body") == "Invalid token" ]]' "$code $(cat "$work/body")"
    req -X POST -H 'Origin: chrome-extension://x' "$base/api/pair"
    check_true pair-never-open '[[ $code == 403 && $(jq -r .error.code "$work/body") == PAIRING_CLOSED ]]' "$code $(cat "$work/body")"
    stop_api_host
    check_true stops-with-0 '[[ $host_status == 0 ]]' "$host_status $(cat "$work/err")"
    finish
fi

start_api_host --events "$events"
base="http://127.0.0.1:$port"
check_true server-runs '[[ $port -gt 0 ]]' "$reply" "$(cat "$work/err")"

send list_api_clients '{}'
# The settings' first tokens were moved into named clients by the unlock.
check_true list-clients '[[ $(jq -c "map(keys_unsorted) | unique" <<<"$reply") == "[[\"id\",\"name\",\"scope\",\"token_hash\",\"hint\",\"created_at\",\"namespaces\"]]" ]]' "$reply"
send create_api_client '{"name":"  Agent A  ","scope":"secrets","namespaces":[" team-a ","team-a",""]}'
created=$reply
tok_a=$(jq -r .token <<<"$created")
id_a=$(jq -r .client.id <<<"$created")
check_true create-reply '[[ $(jq -c "[keys_unsorted, (.client | keys_unsorted), .client.name, .client.namespaces, .client.scope]" <<<"$created") == "[[\"token\",\"client\"],[\"id\",\"name\",\"scope\",\"token_hash\",\"hint\",\"created_at\",\"namespaces\"],\"Agent A\",[\"team-a\"],\"Secrets\"]" && $tok_a =~ ^nvrs_[0-9a-f]{64}$ ]]' "$created"
check_true registry-holds-hash '"$py" - "$vault/.securenotes/clients.json" "$tok_a" "$id_a" <<"PY"
import hashlib, json, sys
path, tok, cid = sys.argv[1:]
text = open(path).read()
c = [c for c in json.loads(text)["clients"] if c["id"] == cid][0]
sys.exit(0 if c["token_hash"] == hashlib.sha256(tok.encode()).hexdigest() and tok not in text and "kind" not in c else 1)
PY' "$(cat "$vault/.securenotes/clients.json")"
send create_api_client '{"name":"x","scope":"Secrets","namespaces":[]}'
check_true scope-refused '[[ $reply == "\"unknown scope '"'"'Secrets'"'"' — expected notes or secrets\"" ]]' "$reply"
send create_api_client '{"name":"x","scope":"secrets","namespaces":["team a"]}'
check_true namespace-refused '[[ $reply == "\"Could not create API client: invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores\"" ]]' "$reply"
send create_api_client '{"name":"Agent B","scope":"secrets","namespaces":[]}'
tok_b=$(jq -r .token <<<"$reply")
id_b=$(jq -r .client.id <<<"$reply")

# Once: this request passes, the next one is asked again; a refusal is 403.
start r1 "$tok_a" /api/pages/a.md
wait_event 1
ev=$(last_event)
check_true event-keys '[[ $(jq -c keys_unsorted <<<"$ev") == "[\"request_id\",\"tool_name\",\"page_path\",\"client_id\",\"client_name\",\"target\",\"recent_secret_reads\",\"page_title\"]" ]]' "$ev"
check_true event-values '[[ $rid =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ && $(jq -c "[.target, .page_path, .tool_name, .client_id, .client_name, .recent_secret_reads, .page_title]" <<<"$ev") == "[\"a.md\",\"a.md\",\"page.read /api/pages/a.md\",\"$id_a\",\"Agent A\",1,null]" ]]' "$ev"
check_true waits '! finished r1' "$(cat "$work/r1.code" 2>/dev/null)"
answer "$rid" true once
until_true 'finished r1'
check_true once-passes '[[ $reply == null && $(cat "$work/r1.code") != 403 && $(cat "$work/r1.code") != 401 ]]' "$reply $(result r1)"
start r2 "$tok_a" /api/pages/a.md
wait_event 2
answer "$rid" false once
until_true 'finished r2'
check_true refusal-403 '[[ $(result r2) == "403 Secret access denied or timed out" ]]' "$(result r2)"

# Always: the same read passes unasked, a delete of the same page is asked.
start r3 "$tok_a" /api/pages/a.md
wait_event 3
answer "$rid" true always
until_true 'finished r3'
n=$(event_count)
start r4 "$tok_a" /api/pages/a.md
until_true 'finished r4'
check_true always-passes-unasked '[[ $(cat "$work/r4.code") != 403 && $(event_count) == "$n" ]]' "$(result r4) $(event_count)"
start r5 "$tok_a" -X DELETE /api/pages/a.md/secret
wait_event $((n + 1))
check_true delete-asked '[[ $(last_event | jq -r .tool_name) == "secret.delete /api/pages/a.md/secret" ]]' "$(last_event)"
answer "$rid" false once
until_true 'finished r5'
send list_approval_grants '{}'
check_true one-grant '[[ $(jq -c "map([.client_id, .client_name, .target, .action]) " <<<"$reply") == "[[\"$id_a\",\"Agent A\",\"a.md\",\"page.read\"]]" && $(jq -c ".[0] | keys_unsorted" <<<"$reply") == "[\"client_id\",\"client_name\",\"target\",\"action\",\"granted_at\"]" ]]' "$reply"

# A page asked for by its id is asked about, and granted, by its path, with its title; each
# grant covers the page asked for the other way.
page_by() {
    send create_page "$(jq -cn --arg t "$1" '{title:$t, folder:"work", content:"x"}')"
    made_path=$(jq -r .path <<<"$reply")
    made_id=$(jq -r .meta.id <<<"$reply")
}
page_by "Bank login"
bank_path=$made_path bank_id=$made_id
page_by "Mail login"
mail_path=$made_path mail_id=$made_id
check_true pages-made '[[ $bank_path == work/*.md && $bank_id =~ ^[0-9a-f-]{36}$ && $mail_id =~ ^[0-9a-f-]{36}$ ]]' "$bank_path $bank_id $mail_id"
n=$(event_count)
start i1 "$tok_a" "/api/pages/$bank_id"
wait_event $((n + 1))
ev=$(last_event)
check_true by-id-named-by-path '[[ $(jq -c "[.target, .page_path, .page_title, .tool_name]" <<<"$ev") == "[\"$bank_path\",\"$bank_path\",\"Bank login\",\"page.read /api/pages/$bank_id\"]" ]]' "$ev"
answer "$rid" true always
until_true 'finished i1'
uri() { jq -rn --arg p "$1" '$p|@uri'; }
start i2 "$tok_a" "/api/pages/$(uri "$bank_path")"
until_true 'finished i2'
check_true id-grant-covers-path '[[ $(cat "$work/i2.code") == 200 && $(jq -r .path "$work/i2.body") == "$bank_path" && $(event_count) == $((n + 1)) ]]' "$(result i2) $(event_count)"
start i3 "$tok_a" "/api/pages/$(uri "$mail_path")"
wait_event $((n + 2))
check_true by-path-titled '[[ $(last_event | jq -c "[.target, .page_title]") == "[\"$mail_path\",\"Mail login\"]" ]]' "$(last_event)"
answer "$rid" true always
until_true 'finished i3'
start i4 "$tok_a" "/api/pages/$mail_id"
until_true 'finished i4'
check_true path-grant-covers-id '[[ $(cat "$work/i4.code") == 200 && $(jq -r .path "$work/i4.body") == "$mail_path" && $(event_count) == $((n + 2)) ]]' "$(result i4) $(event_count)"
send list_approval_grants '{}'
check_true grants-by-path '[[ $(jq -c "map(.target)" <<<"$reply") == "[\"a.md\",\"$bank_path\",\"$mail_path\"]" ]]' "$reply"

# Session: the answered client only; a never-issued id approves nothing.
n=$(event_count)
start r6 "$tok_a" /api/pages/b.md
wait_event $((n + 1))
answer "$rid" true session
until_true 'finished r6'
n=$(event_count)
start r7 "$tok_a" /api/pages/c.md
until_true 'finished r7'
check_true session-client-passes '[[ $(cat "$work/r7.code") != 403 && $(event_count) == "$n" ]]' "$(result r7)"
start r8 "$tok_b" /api/pages/c.md
wait_event $((n + 1))
check_true other-client-asked '[[ $(last_event | jq -r .client_id) == "$id_b" ]]' "$(last_event)"
answer "$rid" true always
until_true 'finished r8'
start r9 "$tok_b" /api/pages/d.md
wait_event $((n + 2))
answer "$rid" true always
until_true 'finished r9'
answer 11111111-1111-4111-8111-111111111111 true session
start r10 "$tok_b" /api/pages/e.md
wait_event $((n + 3))
check_true unknown-id-approves-nothing '[[ $reply == null ]] && ! finished r10' "$reply"
send key_lock_vault '{}'
until_true 'finished r10'
check_true key-lock-refuses-at-once '[[ $(result r10) == "403 Secret access denied or timed out" ]]' "$(result r10)"

# Revoking A: its token is dead, its grants go, B's stay in order.
send revoke_api_client "{\"id\":\"$id_a\"}"
a=$reply
code=$(curl -s -o "$work/body" -w '%{http_code}' -H "Authorization: Bearer $tok_a" "$base/api/status")
check_true revoked-token-401 '[[ $a == true && $code == 401 && $(cat "$work/body") == "Invalid token" ]]' "$a $code $(cat "$work/body")"
send list_approval_grants '{}'
check_true grants-of-b-remain '[[ $(jq -c "map([.client_id, .target])" <<<"$reply") == "[[\"$id_b\",\"c.md\"],[\"$id_b\",\"d.md\"]]" ]]' "$reply"
send revoke_api_client '{"id":"no-such-client"}'
check_true revoke-unknown-false '[[ $reply == false ]]' "$reply"

# Pairing: a request waits in the window until the user answers it there; one token per window.
pairings() {
    local n
    n=$(grep -c '"extension-pairing-request"' "$events" 2>/dev/null)
    echo "${n:-0}"
}
pairing_asked() { grep '"extension-pairing-request"' "$events" | sed -n "$1p" | jq -c .payload; }
clients_now() { jq '.clients | length' "$vault/.securenotes/clients.json"; }
send begin_extension_pairing '{"scope":"Notes"}'
check_true pairing-scope-refused '[[ $reply == "\"unknown scope '"'"'Notes'"'"' — expected notes or secrets\"" ]]' "$reply"
send begin_extension_pairing '{"scope":"secrets"}'
a=$reply
send extension_pairing_status '{}'
check_true pairing-armed '[[ $a == null && $(jq -r .armed <<<"$reply") == true && $(jq -r .secondsLeft <<<"$reply") -ge 90 && $(jq -r .secondsLeft <<<"$reply") -le 120 && $(jq -c .requests <<<"$reply") == "[]" ]]' "$a $reply"
clients_before=$(clients_now)
start p1 whatever -X POST -H 'Origin: chrome-extension://x' -d 'ignored' /api/pair
until_true '[[ $(pairings) -ge 1 ]]' || abort pairing-shown
asked=$(pairing_asked 1)
p1=$(jq -r .requestId <<<"$asked")
check_true pairing-event '[[ $(jq -c "[keys_unsorted, .origin, .program, (.pid > 1)]" <<<"$asked") == "[[\"requestId\",\"origin\",\"program\",\"pid\",\"requestedAt\"],\"chrome-extension://x\",\"curl\",true]" && $(jq -r .requestedAt <<<"$asked") == 20* ]]' "$asked"
# A second caller without an origin waits beside it, and is refused.
curl -s -o "$work/p2.body" -w '%{http_code}' -X POST "$base/api/pair" >"$work/p2.code.tmp" && mv "$work/p2.code.tmp" "$work/p2.code" &
until_true '[[ $(pairings) -ge 2 ]]' || abort second-pairing-shown
p2=$(pairing_asked 2 | jq -r .requestId)
send extension_pairing_status '{}'
check_true pairing-requests-listed '[[ $(jq -c "[.requests[] | [.requestId, .origin]]" <<<"$reply") == "[[\"$p1\",\"chrome-extension://x\"],[\"$p2\",\"\"]]" ]]' "$reply"
check_true pairing-waits-for-the-user '! finished p1 && ! finished p2 && [[ $(clients_now) == "$clients_before" ]]' "$(result p1 2>/dev/null)"
send answer_extension_pairing "{\"requestId\":\"$p2\",\"accepted\":false}"
until_true 'finished p2'
check_true refused-pairing-no-token '[[ $reply == null && "$(result p2)" == "403 {\"error\":{\"code\":\"PAIRING_CLOSED\",\"message\":\"pairing is not open — ask Nuvrel to connect an extension first\"}}" && $(clients_now) == "$clients_before" ]] && ! finished p1' "$reply $(result p2)"
send answer_extension_pairing "{\"requestId\":\"$p1\",\"accepted\":true}"
until_true 'finished p1'
code=$(cat "$work/p1.code")
paired=$(cat "$work/p1.body")
check_true pair-200 '[[ $code == 200 && $paired == "$(jq -c . <<<"$paired")" && $(jq -c keys_unsorted <<<"$paired") == "[\"token\",\"scope\",\"client_id\",\"name\"]" && $(jq -r .token <<<"$paired") =~ ^nvrs_[0-9a-f]{64}$ && $(jq -r .scope <<<"$paired") == secrets && $(jq -r .name <<<"$paired") == "Browser extension on "* ]]' "$code $paired"
check_true paired-client-stored '"$py" - "$vault/.securenotes/clients.json" "$paired" <<"PY"
import hashlib, json, sys
path, paired = sys.argv[1:]
p = json.loads(paired)
c = [c for c in json.load(open(path))["clients"] if c["id"] == p["client_id"]][0]
ok = c["kind"] == "extension" and c["scope"] == "Secrets" and c["namespaces"] == [] and c["name"] == p["name"]
sys.exit(0 if ok and c["token_hash"] == hashlib.sha256(p["token"].encode()).hexdigest() else 1)
PY' "$(cat "$vault/.securenotes/clients.json")"
send list_api_clients '{}'
check_true kind-listed-last '[[ $(jq -c ".[-1] | [keys_unsorted[-1], .kind]" <<<"$reply") == "[\"kind\",\"extension\"]" ]]' "$reply"
check_true token-not-logged '! grep -q "$(jq -r .token <<<"$paired")" "$work/err"' "$(grep pair "$work/err")"
code=$(curl -s -o "$work/pair2" -w '%{http_code}' -X POST -H 'Origin: chrome-extension://x' "$base/api/pair")
check_true second-pair-closed '[[ $code == 403 && $(cat "$work/pair2") == "{\"error\":{\"code\":\"PAIRING_CLOSED\",\"message\":\"pairing is not open — ask Nuvrel to connect an extension first\"}}" ]]' "$code $(cat "$work/pair2")"
send extension_pairing_status '{}'
check_true pairing-closed-status '[[ $reply == "{\"armed\":false,\"secondsLeft\":0,\"requests\":[]}" ]]' "$reply"

stop_api_host
finish
