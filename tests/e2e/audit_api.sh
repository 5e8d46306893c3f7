#!/bin/bash
# The audit routes and the access-log reader through one `nuvrel-devhost call --stdin`
# process or `nuvrel serve run` (API_HOST, see api_lib.sh): pages written by python3 straight into the vault folder, the routes judged with curl
# and jq, the reader's reply compared with the month files as jq reads them.
# Usage: audit_api.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"
# page REL TITLE DAYS-AGO FOLDER BODY: a page file written as the page writer would.
page() {
    "$py" - "$vault/$1" "$2" "$3" "$4" "$5" <<'PY'
import datetime, os, sys, uuid
path, title, days, folder, body = sys.argv[1:]
t = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=float(days))).strftime("%Y-%m-%dT%H:%M:%SZ")
os.makedirs(os.path.dirname(path), exist_ok=True)
with open(path, "w") as f:
    f.write(f"---\nid: {uuid.uuid4()}\ntitle: {title}\ncreated_at: {t}\nupdated_at: {t}\npinned: false\n"
            f"archived: false\nfolder: {folder}\nencrypted: false\n---\n{body}")
PY
}

new_vault "$vault"
notes_tok=nvrn_$(printf '4%.0s' {1..64})
sec_tok=nvrs_$(printf '5%.0s' {1..64})
write_clients "c-notes|Notes tool|Notes|$notes_tok|" "c-sec|Secrets tool|Secrets|$sec_tok|"
set_config local_api_enabled true
set_config local_api_port 0
set_config rotation_reminder_days 180

aws=AKIAIOSFODNN7EXAMPLE
page general/bank.md Bank 200 general $':::secret[Bank]\nusername: sam\npassword: Reused-Pass-77\n:::\nkey: '"$aws"$'\n'
page general/mail.md Mail 5 general $':::secret[Mail]\npassword: Reused-Pass-77\n:::\n'
page general/site.md Site 200 general $'intro\n:::secret[Site]\npassword: Gen-Fresh-123\n:::\n'
page 'history/gen.md' 'Generated password history' 300 'Generated password history' \
    $':::secret[gen]\npassword: Gen-Fresh-123\ngenerated: '"$(date -u -d '1 day ago' +%Y-%m-%dT%H:%M:%SZ)"$'\n:::\n'
page general/empty.md Empty 1 general $':::secret[Empty]\n\n:::\n'
page general/fenced.md Fenced 1 general $'```\n:::secret[InFence]\npassword: x\n:::\n```\n'
page .inbox/dropped.md Dropped 1 general $':::secret[Inbox]\npassword: x\n:::\n'
page general/_media/note.md Media 1 general $':::secret[Media]\npassword: x\n:::\n'
page general/UPPER.MD Upper 1 general $':::secret[Upper]\npassword: x\n:::\n'
mkdir -p "$work/outside"
page ../outside/away.md Away 1 general $':::secret[Away]\npassword: x\n:::\n'
ln -s "$work/outside/away.md" "$vault/general/away.md"

start_api_host
base="http://127.0.0.1:$port"
code=
req() { code=$(curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' "$@"); }
ctype() { tr -d '\r' <"$work/headers" | sed -n 's/^content-type: //Ip'; }

sealed_page='{"title":"Sealed","folder":"general","content":":::secret[Sealed]\npassword: kept-secret\n:::\n"}'
if on_devhost; then
    send create_page "$sealed_page"
else
    # No command pipe to the headless host: the page comes through the route.
    req -H "Authorization: Bearer $sec_tok" -H 'Content-Type: application/json' -d "$sealed_page" "$base/api/pages"
    reply=$(cat "$work/body")
fi
sealed=$(jq -r .path <<<"$reply")
check_true sealed-on-disk 'grep -q "^enc:v1:" "$vault/$sealed"' "$reply"

req -H "Authorization: Bearer $sec_tok" "$base/api/audit/secrets"
want='[{"page_path":"general/bank.md","page_title":"Bank","kind":"plaintext-secret-block","label":"Bank","line":null},{"page_path":"general/bank.md","page_title":"Bank","kind":"aws-access-key","label":null,"line":5}]'
check_true secrets-audit '[[ $code == 200 && $(ctype) == application/json && $(jq -c "map(select(.page_path == \"general/bank.md\"))" "$work/body") == "$want" ]]' "$code $(cat "$work/body")"
# Nothing from the sealed, empty, fenced, inbox, media, upper-case or linked pages, nor from the
# help pages the vault carries: only the plain blocks of the rotation fixture besides.
check_true secrets-audit-pages '[[ $(jq -c "map(.page_path) | unique" "$work/body") == "[\"general/bank.md\",\"general/mail.md\",\"general/site.md\",\"history/gen.md\"]" ]]' "$(cat "$work/body")"

for route in secrets:"audit secret storage" rotation:"audit rotation"; do
    req -H "Authorization: Bearer $notes_tok" "$base/api/audit/${route%%:*}"
    check_true "notes-refused-${route%%:*}" '[[ $code == 403 && $(ctype) == "text/plain; charset=utf-8" && $(cat "$work/body") == "Secrets token required to ${route#*:}" ]]' "$code $(ctype) $(cat "$work/body")"
done

req -H "Authorization: Bearer $sec_tok" "$base/api/audit/rotation"
cp "$work/body" "$work/rotation"
check_true rotation-due '[[ $code == 200 && $(jq -r ".max_age_days" "$work/rotation") == 180 && $(jq "[.due[] | select(.page_path == \"general/bank.md\" and .field == \"password\" and .age_days >= 200 and .basis == \"page_updated\" and .label == \"Bank\")] | length" "$work/rotation") == 1 ]]' "$code $(cat "$work/rotation")"
check_true rotation-generated-not-due '[[ $(jq "[.due[] | select(.page_path == \"general/site.md\" or (.page_path | startswith(\"history/\")))] | length" "$work/rotation") == 0 ]]' "$(cat "$work/rotation")"
check_true rotation-keys '[[ $(jq -c "[keys_unsorted, (.due[0] | keys_unsorted)]" "$work/rotation") == "[[\"max_age_days\",\"due\"],[\"page_path\",\"page_title\",\"label\",\"field\",\"since\",\"age_days\",\"basis\"]]" ]]' "$(cat "$work/rotation")"
# What follows judges desktop commands (the utilities, the access-log reader, the key lock)
# against the routes: the headless host has no command pipe and no lock.
if ! on_devhost; then
    stop_api_host
    finish
fi
send utility_rotation_due '{}'
check_true rotation-command-same '[[ "$(jq -c .due <<<"$reply")" == "$(jq -c .due "$work/rotation")" ]]' "$reply"

send utility_password_health '{}'
echo "$reply" >"$work/health"
# Two values, each on two pages (the history page is scanned like any other).
check_true health-reused '[[ $(jq -c "[.entries[] | select(.reused) | .page_path] | sort" "$work/health") == "[\"general/bank.md\",\"general/mail.md\",\"general/site.md\",\"history/gen.md\"]" && $(jq .summary.reused_count "$work/health") == 4 && $(jq "[.entries[] | select(.label == \"Sealed\" and .reused == false)] | length" "$work/health") == 1 ]]' "$reply"
check_true health-no-values '! grep -q "Reused-Pass-77\|Gen-Fresh-123" "$work/health"' "$reply"

# The reader against the month file as jq sees it.
month_file="$vault/.securenotes/internal/access/access-$(date -u +%Y-%m).jsonl"
req "$base/api/audit/secrets"
req "$base/api/status"
req -H "Authorization: Bearer $sec_tok" "$base/api/audit/rotation"
send read_access_log '{"limit":3}'
want=$(jq -sc 'reverse | .[0:3] | map(.scope //= null)' "$month_file")
check_true log-newest-three '[[ $(jq -c . <<<"$reply") == "$want" && $(jq -r ".[0].target" <<<"$reply") == /api/audit/rotation ]]' "$reply" "$want"
send read_access_log '{"limit":1000,"clientId":"c-notes"}'
check_true log-client-filter '[[ $(jq length <<<"$reply") == $(jq -s "map(select(.client_id == \"c-notes\")) | length" "$month_file") && $(jq "map(select(.client_id != \"c-notes\")) | length" <<<"$reply") == 0 && $(jq length <<<"$reply") -gt 0 ]]' "$reply"
send read_access_log '{"limit":1000,"clientId":""}'
check_true log-unauthenticated '[[ $(jq -c "map([.client_id, .client_name, .status])" <<<"$reply") == "[[\"\",\"(unauthenticated)\",401],[\"\",\"(unauthenticated)\",401]]" ]]' "$reply"

# An old month made by hand, and a file whose name is one byte short.
good='{"ts":"2001-01-15T12:00:00Z","client_id":"old","client_name":"Old tool","action":"status","method":"GET","target":"/api/status","status":200,"duration_ms":3}'
printf '%s\n%s\n%s\n' "$good" '{"ts":"2001-01-15T12:00:01Z","client_id":"old","client_na' \
    '{"ts":"2001-01-15T12:00:02Z","client_id":"old","client_name":"Old tool","action":"status","method":"GET","target":"/api/x","duration_ms":3}' \
    >"$vault/.securenotes/internal/access/access-2001-01.jsonl"
echo "$good" >"$vault/.securenotes/internal/access/access-2001-1.jsonl"
sum_before=$(sha256sum "$vault/.securenotes/internal/access/"*)
send read_access_log '{"limit":1000}'
n=$(jq -s length "$month_file")
check_true log-old-month '[[ $(jq length <<<"$reply") == $((n + 1)) && "$(jq -c ".[-1]" <<<"$reply")" == "$(jq -c ".scope = null | {ts, client_id, client_name, scope, action, method, target, status, duration_ms}" <<<"$good")" ]]' "$(jq -c '.[-2:]' <<<"$reply")"
check_true log-reading-writes-nothing '[[ $(sha256sum "$vault/.securenotes/internal/access/"*) == "$sum_before" ]]'

# Past a thousand lines the reply stops at a thousand.
"$py" - "$month_file" <<'PY'
import json, sys
with open(sys.argv[1], "a") as f:
    for i in range(1100):
        f.write(json.dumps({"ts": "2026-01-01T00:00:00Z", "client_id": "bulk", "client_name": "b", "scope": "Notes",
                            "action": "status", "method": "GET", "target": f"/api/{i}", "status": 200,
                            "duration_ms": 0}) + "\n")
PY
send read_access_log '{"limit":5000}'
check_true log-capped '[[ $(jq length <<<"$reply") == 1000 && $(jq -r ".[0].target" <<<"$reply") == /api/1099 ]]' "$(jq length <<<"$reply")"

send key_lock_vault '{}'
req -H "Authorization: Bearer $sec_tok" "$base/api/audit/rotation"
a="$code $(cat "$work/body")"
req -H "Authorization: Bearer $sec_tok" "$base/api/audit/secrets"
check_true key-locked '[[ $a == "403 Vault is locked" && $code == 200 ]]' "$a / $code"

stop_api_host
finish
