#!/bin/bash
# The browser login routes through one `nuvrel-devhost call --stdin` process or `nuvrel serve run`
# (API_HOST, see api_lib.sh), driven with curl and judged with jq: a Secrets client asks for a login,
# the paired extension (a client of kind "extension") long-polls for the job and reports back. On
# the dev host, also the key lock and one run of the MCP server's browser_login tool.
# Usage: api_browser_login.sh PATH-TO-nuvrel-devhost (NUVREL_BIN: the nuvrel program)
set -u
host="$1"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
vault2="$work/vault2"
if on_devhost; then
    new_vault "$vault2" create-second
fi
notes=nvrn_$(printf '1%.0s' {1..64})
sec=nvrs_$(printf '2%.0s' {1..64})
ext=nvrs_$(printf '3%.0s' {1..64})
extn=nvrn_$(printf '4%.0s' {1..64})
write_clients "c-notes|Notes tool|Notes|$notes|" "c-sec|Secrets tool|Secrets|$sec|" \
    "c-ext|Browser|Secrets|$ext||extension" "c-extn|Notes browser|Notes|$extn||extension"
set_config local_api_enabled true
set_config local_api_port 0
set_config secret_read_rate_limit_per_minute 1000

start_api_host
check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"

bank_pw1='bank-pass-Quokka-1'
bank_pw2='bank-pass-Quokka-2'
mail_pw='mail-pass-Quokka-3'
post_page "$sec" "$(jq -cn --arg a "$bank_pw1" --arg b "$bank_pw2" \
    '{title:"Bank",content:"# Bank\n\n:::secret[Bank]\nusername: alice\npassword: \($a)\nurl: https://bank.example/login\nPin: 1\n:::\n\n:::secret[Bank bare]\npassword: \($b)\nurl: bank.example\n:::\n\n:::secret[Notes]\nmemo: no password here\n:::\n"}')"
bank=$(jq -r .path "$work/body")
post_page "$sec" "$(jq -cn --arg m "$mail_pw" '{title:"Mail",content:":::secret[Mail]\nuser: alice\npassword: \($m)\n:::\n"}')"
mail=$(jq -r .path "$work/body")
check_true pages '[[ $bank == *.md && $mail == *.md ]]' "$bank $mail"

# login TOKEN PAGE BODY; poll TOKEN [QUERY]; result TOKEN ID BODY; status TOKEN ID
login() { as "$1" -X POST -H 'Content-Type: application/json' --data-binary "$3" "$base/api/browser/login/$(enc "$2")"; }
poll() { as "$1" "$base/api/browser/jobs${2:+?$2}"; }
result() { as "$1" -X POST -H 'Content-Type: application/json' --data-binary "$3" "$base/api/browser/jobs/$2/result"; }
status() { as "$1" "$base/api/browser/login/$(enc "$2")"; }
not_connected="No browser extension is connected; open the browser with the Nuvrel extension paired"
usec() { echo "${EPOCHREALTIME/[.,]/}"; }
plain() { grep -qi '^content-type: text/plain; charset=utf-8' "$work/headers"; }

# Before any poll by the extension: 409 before the vault is looked at; the Notes scope first.
login "$sec" "$bank" '{}'
a="$code $(body)"
login "$sec" "no/such-page.md" '{}'
b="$code $(body)"
check_true not-connected-409 '[[ $a == "409 $not_connected" && $b == "409 $not_connected" ]] && plain' "$a" "$b"
login "$notes" "$bank" '{}'
check_true notes-403-first '[[ $code == 403 && $(body) == "Secrets token required to request a browser login" ]]' "$code $(body)"
poll "$sec"
a="$code $(body)"
poll "$extn"
b="$code $(body)"
check_true poll-refusals '[[ $a == "403 only a paired browser extension may handle login jobs" && $b == "403 the browser extension is paired with notes access only; login jobs need secrets access" ]]' "$a" "$b"
login "$sec" "$bank" '{}'
check_true refused-polls-do-not-connect '[[ $code == 409 && $(body) == "$not_connected" ]]' "$code $(body)"
poll "$ext" "wait=soon"
check_true wait-not-a-number-400 '[[ $code == 400 ]]' "$code $(body)"

# The extension's polls: at once without "wait", capped at 25 s with it. The upper limits only
# tell "answered" from "waited out", so a loaded machine has room.
start=$(usec)
poll "$ext"
took=$(($(usec) - start))
check_true poll-at-once '[[ $code == 200 && $(body) == "{\"job\":null}" ]] && ((took < 10000000))' "$code $(body) $took us"
start=$(usec)
poll "$ext" "wait=100"
took=$(($(usec) - start))
check_true poll-capped '[[ $code == 200 && $(body) == "{\"job\":null}" ]] && ((took >= 24000000 && took < 40000000))' "$code $(body) $took us"

# The bank page: the body's url picks the login by host; the payload is the credential's.
login "$sec" "$bank" '{"url":"https://BANK.example:8443/x"}'
check_true pick-by-host '[[ $code == 200 && $(jq -c "[keys_unsorted, .state, .label]" "$work/body") == "[[\"job_id\",\"state\",\"label\"],\"queued\",\"Bank\"]" ]]' "$code $(body)"
job=$(jq -r .job_id "$work/body")
status "$notes" "$job"
check_true status-queued '[[ $code == 200 && $(body) == "{\"id\":\"$job\",\"state\":\"queued\"}" ]]' "$code $(body)"
poll "$ext"
cp "$work/body" "$work/job1.json"
check_true payload-keys '[[ $(jq -c "[(.job | keys_unsorted), (.job.credential | keys_unsorted), (.job.credential.fields | keys_unsorted)]" "$work/job1.json") == "[[\"id\",\"url\",\"submit\",\"requestedBy\",\"credential\"],[\"pagePath\",\"pageTitle\",\"label\",\"fields\",\"url\"],[\"Pin\",\"password\",\"url\",\"username\"]]" ]]' "$(cat "$work/job1.json")"
check_true payload-values '[[ $(jq -c --arg j "$job" --arg p "$bank" --arg pw "$bank_pw1" ".job | [.id == \$j, .url, .submit, .requestedBy, .credential.pagePath == \$p, .credential.pageTitle, .credential.label, .credential.fields.password == \$pw, .credential.url]" "$work/job1.json") == "[true,\"https://BANK.example:8443/x\",true,\"Secrets tool\",true,\"Bank\",\"Bank\",true,\"https://bank.example/login\"]" ]]' "$(cat "$work/job1.json")"
status "$sec" "$job"
check_true status-taken '[[ $(jq -r .state "$work/body") == taken ]]' "$(body)"

# Refusals that queue nothing: another site, two logins without a choice, a missing label or page.
login "$sec" "$bank" '{"label":"Bank","url":"https://evil.example/login"}'
a="$code $(body)"
login "$sec" "$bank" '{"url":"https://evil.example/login"}'
b="$code $(body)"
login "$sec" "$bank" '{"label":"Bank bare","url":"https://bank.example/"}'
c="$code $(body)"
check_true other-site-400 '[[ $a == "400 url https://evil.example/login is not on the site of login '"'Bank'"'" && $b == "400 this page has 2 logins; pass '"'label'"' to choose one of: Bank, Bank bare" && $c == "400 url https://bank.example/ is not on the site of login '"'Bank bare'"'" ]]' "$a" "$b" "$c"
login "$sec" "$bank" '{}'
a="$code $(body)"
login "$sec" "$bank" '{"label":"Savings"}'
b="$code $(body)"
login "$sec" "no/such-page.md" '{}'
c="$code"
login "$sec" "not-a-page-id" '{}'
d="$code $(body)"
check_true choice-refusals '[[ $a == "400 this page has 2 logins; pass '"'label'"' to choose one of: Bank, Bank bare" && $b == "400 no secret block labelled '"'Savings'"' on this page" && $c == 404 && $d == "404 no page at not-a-page-id" ]]' "$a" "$b" "$c" "$d"
poll "$ext"
check_true refusals-queue-nothing '[[ $code == 200 && $(body) == "{\"job\":null}" ]]' "$code $(body)"

# By label, no url: the block's own URL field; a label names a block without a password too.
login "$sec" "$bank" '{"label":"Notes","submit":false}'
check_true label-any-block '[[ $code == 200 && $(jq -r .label "$work/body") == Notes ]]' "$code $(body)"
poll "$ext"
check_true no-url-keys '[[ $(jq -c ".job | [has(\"url\"), .submit, (.credential | has(\"url\"))]" "$work/body") == "[false,false,false]" ]]' "$(body)"
notes_job=$(jq -r .job.id "$work/body")

# Results: 204, then done with the empty message; only a taken job takes one, once.
result "$ext" "$job" '{"ok":true}'
a="$code $(wc -c <"$work/body")"
status "$sec" "$job"
check_true result-204-done '[[ $a == "204 0" && $(body) == "{\"id\":\"$job\",\"state\":\"done\",\"ok\":true,\"message\":\"\"}" ]]' "$a" "$(body)"
result "$ext" "$job" '{"ok":false,"message":"again"}'
check_true second-result-404 '[[ $code == 404 && $(body) == "no such taken login job" ]] && plain' "$code $(body)"
login "$sec" "$mail" '{}'
queued=$(jq -r .job_id "$work/body")
result "$ext" "$queued" '{"ok":true}'
a="$code $(body)"
status "$sec" "$queued"
check_true queued-result-404 '[[ $a == "404 no such taken login job" && $(jq -r .state "$work/body") == queued ]]' "$a" "$(body)"
result "$sec" "$notes_job" '{"ok":true}'
a="$code $(body)"
result "$extn" "$notes_job" '{"ok":true}'
b="$code $(body)"
result "$ext" "$notes_job" "$(jq -cn --arg m "$(printf 'x%.0s' {1..4097})" '{ok:false,message:$m}')"
c="$code $(body)"
result "$ext" "$notes_job" '{"message":"no ok"}'
d=$code
check_true result-refusals '[[ $a == "403 only a paired browser extension may handle login jobs" && $b == "403 the browser extension is paired with notes access only; login jobs need secrets access" && $c == "400 message too long (4097 bytes, max 4096)" && $d == 422 ]]' "$a" "$b" "$c" "$d"
result "$ext" "$notes_job" "$(jq -cn --arg m "$(printf 'y%.0s' {1..4096})" '{ok:false,message:$m}')"
status "$sec" "$notes_job"
check_true longest-message '[[ $(jq -c "[.ok, (.message | length)]" "$work/body") == "[false,4096]" ]]' "$(body)"
status "$sec" "$bank"
check_true status-of-page-404 '[[ $code == 404 && $(body) == "no such login job" ]] && plain' "$code $(body)"
poll "$ext"
check_true queued-then-taken '[[ $(jq -r .job.id "$work/body") == "$queued" ]]' "$(body)"

# Waiting polls: a job queued meanwhile reaches one of them at once.
parked() { (($(ss -Htn state established "( dport = :$port )" | wc -l) >= $1)); }
as_bg() {  # OUT-FILE QUERY: a poll in the background
    curl -s -m 60 -o "$1" -w '%{http_code}' -H "Authorization: Bearer $ext" "$base/api/browser/jobs?$2" >"$1.code" &
}
as_bg "$work/w1" "wait=20"
w1=$!
until_true 'parked 1'
start=$(usec)
login "$sec" "$mail" '{}'
woken=$(jq -r .job_id "$work/body")
wait "$w1"
took=$(($(usec) - start))
check_true waiting-poll-woken '[[ $(jq -r .job.id "$work/w1") == "$woken" ]] && ((took < 10000000))' "$(cat "$work/w1") $took us"
as_bg "$work/w2" "wait=4"
w2=$!
as_bg "$work/w3" "wait=4"
w3=$!
until_true 'parked 2'
login "$sec" "$mail" '{}'
one=$(jq -r .job_id "$work/body")
wait "$w2" "$w3"
check_true one-job-one-poll '[[ $(cat "$work/w2" "$work/w3" | jq -s -c "[.[].job | select(. != null) | .id]") == "[\"$one\"]" ]]' "$(cat "$work/w2" "$work/w3")"

# A poll that hangs up takes no job: a job queued after its caller gave up stays queued for the
# next poll, which gets it; one that no poll takes still expires at 60 s with its message.
hang_up() {  # a poll whose caller gives up after 2 s of its 20 s wait
    curl -s -m 2 -o /dev/null -H "Authorization: Bearer $ext" "$base/api/browser/jobs?wait=20"
    echo $? >"$work/gave-up"
}
state_of() { as "$sec" "$base/api/browser/login/$1" && jq -r .state "$work/body"; }
hang_up
login "$sec" "$mail" '{}'
back=$(jq -r .job_id "$work/body")
until_true '[[ $(state_of "$back") == queued ]]'
a="$(cat "$work/gave-up") $(state_of "$back")"
poll "$ext" "wait=5"
check_true hung-up-poll-takes-nothing '[[ $a == "28 queued" && $(jq -r .job.id "$work/body") == "$back" && $(state_of "$back") == taken ]]' "$a" "$(body)"
hang_up
login "$sec" "$mail" '{}'
left=$(jq -r .job_id "$work/body")
queued_at=$(usec)
until_true '[[ $(state_of "$left") == done ]]' 120 1
status "$sec" "$left"
echo "the job left by a poll that hung up expired $((($(usec) - queued_at) / 1000)) ms after it was queued"
check_true untaken-job-expires '[[ $(body) == "{\"id\":\"$left\",\"state\":\"done\",\"ok\":false,\"message\":\"no browser extension picked the job up in time\"}" ]]' "$(body)"

# The MCP server's tool, answered by an extension loop: a poll, then the outcome.
if on_devhost && [[ -n ${NUVREL_BIN:-} ]]; then
    (
        for _ in 1 2 3; do
            j=$(curl -s -m 60 -H "Authorization: Bearer $ext" "$base/api/browser/jobs?wait=20" | jq -r '.job.id // empty')
            if [[ -n $j ]]; then
                curl -s -m 60 -X POST -H "Authorization: Bearer $ext" -H 'Content-Type: application/json' \
                    --data-binary '{"ok":true,"message":"signed in"}' "$base/api/browser/jobs/$j/result"
                break
            fi
        done
    ) &
    loop=$!
    out=$(printf '%s\n' "$(jq -cn --arg p "$mail" '{jsonrpc:"2.0",id:1,method:"tools/call",params:{name:"browser_login",arguments:{page:$p}}}')" |
        NUVREL_API_TOKEN=$sec NUVREL_API_PORT=$port "$NUVREL_BIN" --mcp 2>"$work/mcp.err")
    wait "$loop"
    check_true mcp-browser-login '[[ $(jq -c ".result.structuredContent | [keys_unsorted, .state, .ok, .message]" <<<"$out") == "[[\"id\",\"state\",\"ok\",\"message\"],\"done\",true,\"signed in\"]" ]]' "$out" "$(cat "$work/mcp.err")"
fi

# The key lock ends the queued job: it is not handed out and reads done, not ok.
if on_devhost; then
    login "$sec" "$mail" '{}'
    locked_job=$(jq -r .job_id "$work/body")
    send key_lock_vault '{}'
    poll "$ext"
    a="$code $(body)"
    status "$sec" "$locked_job"
    check_true key-lock-ends-queued '[[ $a == "200 {\"job\":null}" && $(body) == "{\"id\":\"$locked_job\",\"state\":\"done\",\"ok\":false,\"message\":\"the vault was locked before the extension took the job\"}" ]]' "$a" "$(body)"
    login "$sec" "$mail" '{}'
    check_true locked-403 '[[ $code == 403 && $(body) == "Vault is locked" ]]' "$code $(body)"

    # Opening another vault ends them too; the same vault unlocked again does not.
    send unlock_vault "$(jq -cn --arg p "$pw" --arg d "$vault" '{password:$p,vaultDir:$d}')"
    a=$reply
    poll "$ext"
    login "$sec" "$mail" '{}'
    kept_job=$(jq -r .job_id "$work/body")
    send unlock_vault "$(jq -cn --arg p "$pw" --arg d "$vault" '{password:$p,vaultDir:$d}')"
    status "$sec" "$kept_job"
    b=$(jq -r .state "$work/body")
    cp "$vault/.securenotes/clients.json" "$vault2/.securenotes/clients.json"
    send unlock_vault "$(jq -cn --arg p "$pw" --arg d "$vault2" '{password:$p,vaultDir:$d}')"
    c=$reply
    status "$sec" "$kept_job"
    check_true other-vault-ends-queued '[[ $a == null && $b == queued && $c == null && $(body) == "{\"id\":\"$kept_job\",\"state\":\"done\",\"ok\":false,\"message\":\"the vault was locked before the extension took the job\"}" ]]' "$a" "$b" "$c" "$(body)"
fi

stop_api_host
logs=$(cat "$work/err" "$XDG_DATA_HOME"/app.nuvrel.desktop/logs/*.log 2>/dev/null)
check_true no-credential-in-log '[[ -n $logs ]] && ! grep -qF -e "$bank_pw1" -e "$bank_pw2" -e "$mail_pw" <<<"$logs"' "$(grep -F -e "$bank_pw1" -e "$bank_pw2" -e "$mail_pw" <<<"$logs" | head -5)"
finish
