#!/bin/bash
# The command line as a client of the local API, against a python stand-in that records every
# request: exact paths, bodies, outputs and statuses; run and inject with secret references; the
# command line's own client registered through the Secret Service.
# Usage: cli_api.sh PATH-TO-nuvrel STANDIN   (run inside its own dbus-run-session)
set -u
bin="$1"
standin="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home run
unset NUVREL_VAULT_DIR NUVREL_API_TOKEN NUVREL_API_PORT

log="$work/requests.jsonl"
routes="$work/routes.json"
echo '{}' >"$routes"
start_standin "$work/port" "stand-in did not start" /usr/bin/python3 "$standin" "$work/port" "$log" "$routes"
port=$standin_port
export NUVREL_API_PORT=$port
token=nvrs_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef

# One call: routes, arguments; leaves out/err/rc and the requests it made in $work/req.
call() {
    local r="$1"
    shift
    printf '%s' "$r" >"$routes"
    : >"$log"
    NUVREL_API_TOKEN=$token "$bin" "$@" >"$work/out" 2>"$work/err" </dev/null
    rc=$?
    cp "$log" "$work/req"
}
# name | routes | expected "METHOD path" | expected body (or -) | stdout | stderr | status | args...
row() {
    local name="$1" r="$2" want_req="$3" want_body="$4" want_out="$5" want_err="$6" want_rc="$7"
    shift 7
    call "$r" "$@"
    local got_req got_body got_auth
    got_req=$(jq -r '.method + " " + .path' "$work/req" | paste -sd'|')
    got_body=$(jq -r '.body // "-"' "$work/req" | paste -sd'|')
    got_auth=$(jq -r '.auth' "$work/req" | head -1)
    if [[ $rc == "$want_rc" && $got_req == "$want_req" && $got_body == "$want_body" &&
        $(cat "$work/out") == "$want_out" && $(cat "$work/err") == "$want_err" &&
        ( -z $want_req || $got_auth == "Bearer $token" ) ]]; then
        ok "$name"
    else
        bad "$name" "rc $rc req [$got_req] body [$got_body] auth [$got_auth]" "out [$(cat "$work/out")]" \
            "err [$(cat "$work/err")]"
    fi
}

advice='. The token this tool was given is not one the vault open in Nuvrel knows. Run `nuvrel mcp doctor` to see which config file holds a stale token, or `nuvrel mcp install <client>` to issue a fresh shared one'
pretty_ok=$'{\n  "ok": true\n}'
row read-encoded '{}' 'GET /api/pages/work%2Fa%20b%23%3F%C3%A9.md' - "$pretty_ok" '' 0 read 'work/a b#?é.md'
row create-stdin '{}' 'POST /api/pages' '{"title":"Shopping list","folder":"general","content":""}' "$pretty_ok" '' 0 \
    create "Shopping list"
row create-content '{}' 'POST /api/pages' '{"title":"T","folder":"f","content":""}' "$pretty_ok" '' 0 \
    create T --folder f --content ''
row update '{}' 'PUT /api/pages/a%2Fb.md' '{"content":"x y"}' "$pretty_ok" '' 0 update a/b.md --content 'x y'
row list '{}' 'GET /api/pages' - "$pretty_ok" '' 0 list
row list-folder '{}' 'GET /api/pages?folder=a%26b' - "$pretty_ok" '' 0 list --folder 'a&b'
row search '{}' 'GET /api/search?q=x%20y%3D1' - "$pretty_ok" '' 0 search 'x y=1'
row folders '{"GET /api/folders":{"status":200,"body":"[]"}}' 'GET /api/folders' - '[]' '' 0 folders
row status '{"GET /api/status":{"status":200,"body":"{\"b\":1,\"a\":[]}"}}' 'GET /api/status' - \
    $'{\n  "b": 1,\n  "a": []\n}' '' 0 status
row audit-rotation '{}' 'GET /api/audit/rotation' - "$pretty_ok" '' 0 audit --rotation
row generate-default '{"POST /api/generate/password":{"status":200,"body":"{\"value\":\"pw\"}"}}' \
    'POST /api/generate/password' '{"length":20,"uppercase":true,"lowercase":true,"numbers":true,"special":true}' \
    pw '' 0 generate
row generate-uuid-bulk '{"POST /api/generate/bulk":{"status":200,"body":"[\"u1\",7,\"u3\"]"}}' \
    'POST /api/generate/bulk' '{"type":"uuid","options":{},"count":3}' $'u1\n\nu3' '' 0 generate uuid -c 3
row generate-passphrase '{}' 'POST /api/generate/passphrase' \
    '{"word_count":20,"separator":"-","capitalize":true,"word_list":"eff"}' '' '' 0 generate passphrase
row generate-unknown '{}' '' '' '' 'Error: Unknown type: PIN' 1 generate PIN
row blank-404 '{"GET /api/pages/x":{"status":404,"body":"  \n"}}' 'GET /api/pages/x' - '' \
    'Error: API error 404 Not Found' 1 read x
row 412-body '{"GET /api/pages/x":{"status":412,"body":" {\"error\":\"stale\"}\n"}}' 'GET /api/pages/x' - '' \
    'Error: API error 412 Precondition Failed: {"error":"stale"}' 1 read x
row 401 '{"GET /api/status":{"status":401,"body":""}}' 'GET /api/status' - '' \
    "Error: API error 401 Unauthorized$advice" 1 status
call '{"GET /api/status":{"status":200,"body":""}}' status
[[ $rc == 1 && ! -s $work/out && $(cat "$work/err") == "Error: Parse failed: "?* ]] && ok 200-empty-body \
    || bad 200-empty-body "$rc $(cat "$work/err")"
row ssh-list '{"GET /api/ssh/identities":{"status":200,"body":"{\"items\":[{\"fingerprint\":\"SHA256:x\",\"label\":\"k\",\"page_title\":\"P\",\"page\":\"ai/p.md\"}]}"}}' \
    'GET /api/ssh/identities' - $'agent: stopped (?)\nSHA256:x  k  P [ai/p.md]' '' 0 ssh list

row memory-delete-204 '{"DELETE /api/memory/p/t":{"status":204}}' 'DELETE /api/memory/p/t' - \
    $'{\n  "deleted": true\n}' '' 0 memory delete t --ns p
row memory-upsert '{}' 'PUT /api/memory/a%2Fb' \
    '{"title":"Notes","content":"hello","tags":["a","b","","c"],"ttl_hours":0,"kind":null,"superseded_by":null}' \
    "$pretty_ok" '' 0 memory upsert Notes --ns a/b -c hello -t ' a, b ,,c' --ttl 0
row memory-search '{}' 'GET /api/memory/search?q=deploy%20steps&limit=20&namespaces=a%2Cb%2Cc' - "$pretty_ok" '' 0 \
    memory search 'deploy steps' --namespaces a,b --namespaces c
row memory-list-tag '{}' 'GET /api/memory/p?tag=x%20y' - "$pretty_ok" '' 0 memory list --ns p -t 'x y'
# Without --ns: the namespace resolved for the working folder, here from the environment.
NUVREL_AGENT_NS=team-x row memory-list-resolved '{}' 'GET /api/memory/team-x' - "$pretty_ok" '' 0 memory list
row memory-compact '{}' 'POST /api/memory/p/T%201/compact' '{"keep_sections":10}' "$pretty_ok" '' 0 memory compact 'T 1' --ns p
call '{}' memory append T --ns p -t more --if-match '"e1"'
[[ $rc == 0 && $(jq -r '.method + " " + .path + " " + .if_match + " " + .body' "$work/req") == \
    'POST /api/memory/p/T/append "e1" {"text":"more"}' ]] && ok memory-append-if-match \
    || bad memory-append-if-match "$(cat "$work/req")" "$(cat "$work/err")"
call '{}' memory read T --ns p
[[ $(jq -r '.if_match' "$work/req") == null ]] && ok memory-read-no-if-match || bad memory-read-no-if-match "$(cat "$work/req")"

# --- memory import: files read and converted here, one bulk request, nothing sent on a failure.
mkdir -p "$work/rules/deeper" "$work/empty"
printf -- '---\ndescription: Second\n---\nbody b\n' >"$work/rules/b.mdc"
printf 'body a\n' >"$work/rules/a.mdc"
for f in c.MDC .mdc deeper/d.mdc; do printf 'other\n' >"$work/rules/$f"; done
printf '["one", {"memory": "two", "user_id": "u"}, "one"]' >"$work/mem0.json"
row memory-import-dry-run '{}' '' '' $'Would write 2 memories to \'p\':\n  a  [imported, cursor-rules]\n  Second  [imported, cursor-rules]' \
    '' 0 memory import --from Cursor "$work/rules" --ns p --dry-run
mem0_body='{"memories":[{"title":"one","content":"one","tags":["imported","mem0"],"ttl_hours":null,"custom_meta":{"source":"mem0"},"kind":"semantic","valid_from":null,"valid_until":null,"superseded_by":null,"verified_on":null},{"title":"two","content":"two","tags":["imported","mem0","u"],"ttl_hours":null,"custom_meta":{"source":"mem0"},"kind":"semantic","valid_from":null,"valid_until":null,"superseded_by":null,"verified_on":null}]}'
row memory-import-bulk '{"POST /api/memory/p%20q/bulk":{"status":200,"body":"[1,2,3]"}}' 'POST /api/memory/p%20q/bulk' \
    "$mem0_body" "Imported 3 memories into 'p q'." '' 0 memory import --from MEM0 "$work/mem0.json" --ns 'p q'
row memory-import-object-reply '{"POST /api/memory/p/bulk":{"status":200,"body":"{}"}}' 'POST /api/memory/p/bulk' \
    "$mem0_body" "Imported 2 memories into 'p'." '' 0 memory import --from mem0 "$work/mem0.json" --ns p
row memory-import-unknown '{}' '' '' '' "Error: unknown source 'foo'; one of mem0, letta, zep, claude-md, cursor-rules" 1 \
    memory import --from FOO "$work/mem0.json" --ns p
row memory-import-folder-mem0 '{}' '' '' '' 'Error: a directory is only accepted for --from cursor-rules' 1 \
    memory import --from mem0 "$work/rules" --ns p
row memory-import-nothing '{}' '' '' 'Nothing to import.' '' 0 memory import --from cursor-rules "$work/empty" --ns p
printf '{"records": []}' >"$work/bad.json"
row memory-import-refused '{}' '' '' '' "Error: $work/bad.json: JSON object has no array of records under a known key" 1 \
    memory import --from zep "$work/bad.json" --ns p
row memory-import-missing '{}' '' '' '' "Error: cannot read $work/none.json: No such file or directory (os error 2)" 1 \
    memory import --from zep "$work/none.json" --ns p

# --- ssh add: the armoured block, the public key from .pub or derived, the passphrase line.
ssh-keygen -q -t ed25519 -N '' -C me@host -f "$work/id_plain" >/dev/null
ssh-keygen -q -t ed25519 -N 'pw word' -C enc -f "$work/id_enc" >/dev/null
rm "$work/id_plain.pub"
call '{"POST /api/secrets":{"status":200,"body":"{\"path\":\"ai/ssh-keys.md\"}"}}' ssh add "$work/id_plain" --passphrase-stdin
judge=$(jq -r '.body | fromjson | [.service, .label, (.fields | keys_unsorted | join(",")), (.tags | join(",")), .agent_ns,
    (.fields.public_key | split(" ")[0])] | join("|")' "$work/req")
[[ $rc == 0 && $judge == "ssh-keys|id_plain|private_key,public_key|ssh-key|cli|ssh-ed25519" &&
    $(cat "$work/out") == "Stored 'id_plain' on ai/ssh-keys.md (tagged ssh-key); the agent offers it now." ]] \
    && ok ssh-add-plain || bad ssh-add-plain "rc $rc $judge" "$(cat "$work/out") $(cat "$work/err")"
call '{}' ssh add "$work/id_enc"
[[ $rc == 1 && ! -s $work/req && $(cat "$work/err") == "Error: this key has a passphrase; rerun with --passphrase-stdin and pipe it in, or add a 'passphrase' field to the block in the app" ]] \
    && ok ssh-add-needs-passphrase || bad ssh-add-needs-passphrase "$(cat "$work/err")"
printf '{}' >"$routes"; : >"$log"
printf 'pw word\r\n' | NUVREL_API_TOKEN=$token "$bin" ssh add "$work/id_enc" --label K --page p --passphrase-stdin >/dev/null 2>"$work/err"
judge=$(jq -r '.body | fromjson | [.label, .service, .fields.passphrase, (.fields.public_key == ($pub | rtrimstr("\n")))] | join("|")' \
    --arg pub "$(cat "$work/id_enc.pub")" "$log")
[[ $judge == "K|p|pw word|true" ]] && ok ssh-add-passphrase || bad ssh-add-passphrase "$judge" "$(cat "$work/err")"

# No listener: the request fails, nothing on stdout.
NUVREL_API_TOKEN=$token NUVREL_API_PORT=1 "$bin" status >"$work/out" 2>"$work/err"
rc=$?
[[ $rc == 1 && ! -s $work/out && $(cat "$work/err") == "Error: Request failed: "* ]] && ok no-listener \
    || bad no-listener "$rc [$(cat "$work/out")] [$(cat "$work/err")]"

# --- run: two fields of one page, one GET, the token and the values kept out of sight.
secret_routes='{"GET /api/pages/db/secret":{"status":200,"body":"{\"items\":[{\"label\":\"main\",\"fields\":{\"password\":\"s3cr3t-pw\",\"user\":\"alice\"}}]}"},
 "GET /api/pages/two/secret":{"status":200,"body":"{\"items\":[{\"label\":\"a\",\"fields\":{\"f\":\"1\"}},{\"label\":\"b\",\"fields\":{\"f\":\"2\"}}]}"}}'
call "$secret_routes" run -e DB=nuvrel://secret/db#password -e U=nuvrel://secret/db#user -- /usr/bin/env
if [[ $rc == 0 ]] && grep -qx 'DB=s3cr3t-pw' "$work/out" && grep -qx 'U=alice' "$work/out" &&
    ! grep -q NUVREL_API_TOKEN "$work/out" && [[ $(jq -r '.method + " " + .path' "$work/req") == "GET /api/pages/db/secret" ]] &&
    ! grep -q -e s3cr3t -e alice "$work/err"; then
    ok run-env
else
    bad run-env "rc $rc" "$(cat "$work/req")" "$(cat "$work/err")"
fi
call '{}' run -- sh -c 'exit 3'
[[ $rc == 3 ]] && ok run-exit-code || bad run-exit-code "rc $rc $(cat "$work/err")"
call "$secret_routes" run -e X=nuvrel://secret/two#f -- /usr/bin/touch "$work/started"
[[ $rc == 1 && ! -e $work/started && $(tail -1 "$work/err") == \
    "Error: X: page two has 2 secret blocks; add ?block=<label> to choose one of: a, b" ]] && ok run-two-blocks \
    || bad run-two-blocks "rc $rc" "$(cat "$work/err")"
# An env-file line that does not parse is named by file and line, never echoed.
printf 'A=1\nthis-is-no-secret-line\n' >"$work/env"
call '{}' run --env-file "$work/env" -- /bin/true
[[ $rc == 1 && $(cat "$work/err") == "Error: $work/env: line 2: expected KEY=VALUE" ]] && ok run-env-file-error \
    || bad run-env-file-error "$(cat "$work/err")"
printf 'export  A = "q"\nB=nuvrel://secret/db?block=main#user\n' >"$work/env"
call "$secret_routes" run --env-file "$work/env" -- /usr/bin/env
grep -qx 'A=q' "$work/out" && grep -qx 'B=alice' "$work/out" && ok run-env-file || bad run-env-file "$(cat "$work/err")"

# --- inject: byte for byte to stdout, or a 0600 file.
printf 'user: nuvrel://secret/db#user\npw="nuvrel://secret/db#password" end' >"$work/tpl"
want=$'user: alice\npw="s3cr3t-pw" end'
call "$secret_routes" inject "$work/tpl"
[[ $rc == 0 && $(cat "$work/out"; echo .) == "$want." && $(wc -l <"$work/req") == 1 ]] && ok inject-stdout \
    || bad inject-stdout "rc $rc [$(cat "$work/out")]" "$(cat "$work/err")"
call "$secret_routes" inject "$work/tpl" --out "$work/filled"
[[ $rc == 0 && $(stat -c %a "$work/filled") == 600 && $(cat "$work/filled"; echo .) == "$want." &&
    ! -s $work/out && $(cat "$work/err") == "nuvrel: wrote $work/filled (owner-only)" ]] && ok inject-out \
    || bad inject-out "rc $rc $(stat -c %a "$work/filled" 2>&1)" "$(cat "$work/err")"

# --- ssh env, evaluated by a POSIX shell.
got=$("$bin" ssh env)
[[ $got == "export SSH_AUTH_SOCK='$XDG_RUNTIME_DIR/nuvrel/ssh-agent.sock'" ]] && ok ssh-env-line || bad ssh-env-line "$got"
got=$(sh -c 'eval "$("$0" ssh env)"; echo "$SSH_AUTH_SOCK"' "$bin")
[[ $got == "$XDG_RUNTIME_DIR/nuvrel/ssh-agent.sock" ]] && ok ssh-env-eval || bad ssh-env-eval "$got"
odd="$work/it's"
mkdir -p "$odd"
got=$(XDG_RUNTIME_DIR="$odd" sh -c 'eval "$("$0" ssh env)"; echo "$SSH_AUTH_SOCK"' "$bin")
[[ $got == "$odd/nuvrel/ssh-agent.sock" ]] && ok ssh-env-quote || bad ssh-env-quote "$got"

# --- log over a month file.
export NUVREL_VAULT_DIR="$work/vault"
mkdir -p "$NUVREL_VAULT_DIR/.securenotes/internal/access"
cat >"$NUVREL_VAULT_DIR/.securenotes/internal/access/access-2026-11.jsonl" <<'JL'
{"ts":"2026-11-03T10:00:00Z","client_id":"c1","client_name":"A client whose name is longer than 28","scope":null,"action":"read","method":"GET","target":"/api/pages/a","status":200,"duration_ms":1}
{"ts":"2026-11-04T11:30:05Z","client_id":"c2","client_name":"B","scope":null,"action":"secret_read_long_one","method":"GET","target":"/x\u001b[2J","status":403,"duration_ms":2}
JL
got=$("$bin" log --month 2026-11)
want="time (UTC)            status  action            client                        target
2026-11-04 11:30:05   403     secret_read_long_one  B                             /x\\x1b[2J
2026-11-03 10:00:00   200     read              A client whose name is longe  /api/pages/a"
[[ $got == "$want" ]] && ok log-table || bad log-table "$got"
got=$("$bin" log --month 2026-12)
[[ $got == "No API activity recorded. Months on file: 2026-11" ]] && ok log-empty-month || bad log-empty-month "$got"
got=$("$bin" log --month ../x 2>&1)
[[ $got == "Error: invalid month '../x': expected YYYY-MM" ]] && ok log-month-checked || bad log-month-checked "$got"
unset NUVREL_VAULT_DIR

# --- The command line's own client, through the Secret Service.
start_keyring
export NUVREL_VAULT_DIR="$work/kv"
mkdir -p "$NUVREL_VAULT_DIR/.securenotes"
echo '{"vault_id":"0b7f6c1e-1111-4222-8333-444455556666"}' >"$NUVREL_VAULT_DIR/.securenotes/config.json"
printf '{"GET /api/status":{"status":200,"body":"{}"}}' >"$routes"
: >"$log"
"$bin" status >"$work/out" 2>"$work/err1"
rc1=$?
"$bin" status >"$work/out" 2>"$work/err2"
rc2=$?
t1=$(jq -r '.auth' "$log" | sed -n 1p)
t2=$(jq -r '.auth' "$log" | sed -n 2p)
name="CLI on $(hostname)"
judge=$(/usr/bin/python3 - "$NUVREL_VAULT_DIR/.securenotes/clients.json" "${t1#Bearer }" <<'PY'
import hashlib, json, sys
reg = json.load(open(sys.argv[1]))
want = hashlib.sha256(sys.argv[2].encode()).hexdigest()
print("|".join(c["name"] + ":" + c["scope"] for c in reg["clients"] if c["token_hash"] == want))
PY
)
if [[ $rc1 == 0 && $rc2 == 0 && $(cat "$work/err1") == "Registered this CLI as API client \"$name\" (revocable in Settings)." &&
    ! -s $work/err2 && $t1 == "$t2" && $t1 =~ ^Bearer\ nvrs_[0-9a-f]{64}$ && $judge == "$name:Secrets" ]]; then
    ok cli-client-registered
else
    bad cli-client-registered "$rc1 $rc2 [$(cat "$work/err1")] [$(cat "$work/err2")]" "$t1 / $t2" "$judge"
fi
rm -f "$NUVREL_VAULT_DIR/.securenotes/config.json"
got=$("$bin" status 2>&1)
[[ $got == "Error: This vault has not been opened in the app yet; unlock it once first." ]] && ok no-vault-id \
    || bad no-vault-id "$got"

finish
