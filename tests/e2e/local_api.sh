#!/bin/bash
# The local API through one `nuvrel-devhost call --stdin` process (started by the unlock) or
# `nuvrel serve run` (API_HOST, see api_lib.sh), driven with curl and judged with jq; clients written into clients.json with python3's hashlib.
# Usage: local_api.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
py=/usr/bin/python3
holder=
stop_also='[[ -n "$holder" ]] && kill "$holder" 2>/dev/null'
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
# Three clients with known tokens; only their SHA-256 is stored.
notes_tok=nvrn_$(printf '1%.0s' {1..64})
sec_tok=nvrs_$(printf '2%.0s' {1..64})
sec2_tok=nvrs_$(printf '3%.0s' {1..64})
write_clients "c-notes|Notes tool|Notes|$notes_tok|" "c-sec|Secrets tool|Secrets|$sec_tok|" \
    "c-sec2|Second secrets tool|Secrets|$sec2_tok|"
set_config local_api_enabled true
set_config local_api_port 0

start_api_host
if on_devhost; then
    check_true started-at-unlock '[[ $(jq -r .running <<<"$reply") == true && $port -gt 0 ]]' "$reply" "$(cat "$work/err")"
else
    check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
fi
base="http://127.0.0.1:$port"
code=
# req ARGS...: status in $code, body in $work/body, headers in $work/headers
req() { code=$(curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' "$@"); }
month_file() { ls "$vault/.securenotes/internal/access/"access-*.jsonl 2>/dev/null | head -1; }
lines() { local f; f=$(month_file); [[ -n "$f" ]] && wc -l <"$f" || echo 0; }
last() { tail -1 "$(month_file)"; }

req "$base/api/nothing"
check_true fallback '[[ $code == 404 && $(cat "$work/body") == "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"Route not found\"}}" ]]' "$code $(cat "$work/body")"

before=$(lines)
req -H 'Host: evil.example' "$base/api/status"
a="$code:$(wc -c <"$work/body")"
req -H 'Host: ::1' "$base/api/status"
b="$code:$(wc -c <"$work/body")"
req -H 'Origin: https://a.example' "$base/api/status"
c="$code:$(wc -c <"$work/body")"
check_true guard-refuses '[[ $a == 403:0 && $b == 403:0 && $c == 403:0 && $(lines) == "$before" ]]' "$a $b $c lines $before -> $(lines)"
req -H "Host: [::1]:$port" "$base/api/status"
a=$code
req -H 'Origin: moz-extension://x' "$base/api/status"
check_true guard-passes '[[ $a == 401 && $code == 401 ]]' "$a $code"

req "$base/api/status"
check_true no-token '[[ $code == 401 && $(cat "$work/body") == "Missing or invalid Authorization header" ]]' "$code $(cat "$work/body")"
check_true unauthenticated-line '[[ $(last | jq -c "[.client_id, .client_name, .scope, .action, .status]") == "[\"\",\"(unauthenticated)\",null,\"status\",401]" ]]' "$(last)"
req -H "Authorization: Bearer nvrn_$(printf '9%.0s' {1..64})" "$base/api/status"
check_true unknown-token '[[ $code == 401 && $(cat "$work/body") == "Invalid token" ]]' "$code $(cat "$work/body")"
req -X DELETE -H "Authorization: Bearer $notes_tok" "$base/api/status"
check_true delete-status-405 '[[ $code == 405 && $(wc -c <"$work/body") == 0 ]]' "$code $(cat "$work/body")"
req -H "Authorization: Bearer $notes_tok" "$base/api/browser/jobs"
check_true job-poll-not-extension '[[ $code == 403 && $(cat "$work/body") == "only a paired browser extension may handle login jobs" ]]' "$code $(cat "$work/body")"

req -H "Authorization: Bearer $notes_tok" "$base/api/pages/work%2Fplan.md"
check_true encoded-slash-page-read '[[ $(last | jq -r "[.action, .target, .client_id, .scope] | join(\" \")") == "page.read /api/pages/work/plan.md c-notes Notes" ]]' "$(last)"
n=$(lines)
req -H "Authorization: Bearer $notes_tok" "$base/api/pages/work/plan.md"
check_true bare-slash-fallback '[[ $code == 404 && $(jq -r .error.message "$work/body") == "Route not found" && $(lines) == "$n" ]]' "$code $(lines) $n"

f=$(month_file)
check_true log-modes '[[ $(stat -c %a "$f") == 600 && $(stat -c %a "$(dirname "$f")") == 700 && $(basename "$f") == access-$(date -u +%Y-%m).jsonl ]]' "$(stat -c '%a %n' "$f" "$(dirname "$f")")"
# Layered requests so far: 2 guard-passes, no-token, unknown, delete, status, page read.
check_true one-line-per-request '[[ $(lines) == 7 ]]' "$(cat "$f")"
check_true nine-keys '[[ $(jq -sc "map(keys_unsorted) | unique" "$f") == "[[\"ts\",\"client_id\",\"client_name\",\"scope\",\"action\",\"method\",\"target\",\"status\",\"duration_ms\"]]" ]]' "$(jq -sc 'map(keys_unsorted) | unique' "$f")"

# Sensitive requests of a Secrets client: fifteen in a minute, then 429.
codes=
t0=$SECONDS
for i in $(seq 15); do req -H "Authorization: Bearer $sec_tok" "$base/api/pages/x.md"; codes+="$code "; done
req -H "Authorization: Bearer $sec_tok" "$base/api/pages/x.md"
retry=$(tr -d '\r' <"$work/headers" | sed -n 's/^retry-after: //Ip')
check_true secrets-limited '[[ $codes == "$(printf "404 %.0s" {1..15})" && $code == 429 && $retry -ge 1 && $(cat "$work/body") == "Secret read limit reached (15 per minute); retry in $retry s" ]]' "$codes / $code retry=$retry $(cat "$work/body")"
for i in $(seq 8); do req -I -H "Authorization: Bearer $sec2_tok" "$base/api/pages/x.md"; done
for i in $(seq 7); do req -X PUT -H 'Content-Type: application/json' -d '{}' -H "Authorization: Bearer $sec2_tok" "$base/api/pages/x.md"; done
req -H "Authorization: Bearer $sec2_tok" "$base/api/pages/x.md"
check_true head-and-put-count '[[ $code == 429 ]]' "$code"
codes=
for i in $(seq 20); do req -H "Authorization: Bearer $notes_tok" "$base/api/pages/x.md"; codes+="$code "; done
check_true notes-never-limited '[[ $codes == "$(printf "404 %.0s" {1..20})" ]]' "$codes"
# The headless host has no key lock.
if on_devhost; then
    send key_lock_vault '{}'
    req -H "Authorization: Bearer $sec_tok" "$base/api/pages/x.md"
    check_true key-lock-clears-limiter '[[ $code == 403 && $(cat "$work/body") == "Vault is locked" ]]' "$reply $code"
fi

# A 9 MiB body, refused from its length or once its chunks pass the limit, named in plain text.
head -c $((9 * 1024 * 1024)) /dev/zero >"$work/big"
for route in "PUT /api/pages/x.md" "PATCH /api/pages/x.md/tags" "POST /api/generate/password"; do
    read -r method path <<<"$route"
    for framing in length chunked; do
        chunks=()
        [[ $framing == chunked ]] && chunks=(-H 'Transfer-Encoding: chunked')
        req -X "$method" -H "Authorization: Bearer $notes_tok" -H 'Content-Type: application/json' "${chunks[@]}" \
            --data-binary @"$work/big" "$base$path"
        check_true "body-413-$method-$path-$framing" '[[ $code == 413 && $(cat "$work/body") == "Failed to buffer the request body: length limit exceeded" ]] && tr -d "\r" <"$work/headers" | grep -qix "content-type: text/plain; charset=utf-8"' "$code $(cat "$work/body")" "$(cat "$work/headers")"
    done
done

# A head sent in part is closed within 15 s; 64 idle connections make the next one 503.
"$py" - "$port" >"$work/sock" 2>&1 <<'PY'
import socket, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /api/status HTTP/1.1\r\nHost: localhost\r\n")
s.settimeout(15)
t = time.monotonic()
try:
    closed = s.recv(1) == b""
except OSError:
    closed = False
print("half-head", "closed" if closed and time.monotonic() - t < 15 else "open")
s.close()

def read_reply(c):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        rest += c.recv(4096)
    return head.split(b"\r\n")[0].decode()

get = b"GET /api/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
idle = []
for _ in range(64):
    c = socket.create_connection(("127.0.0.1", port))
    c.settimeout(10)
    c.sendall(get)
    read_reply(c)
    idle.append(c)
extra = socket.create_connection(("127.0.0.1", port))
extra.settimeout(10)
extra.sendall(get)
print("extra", read_reply(extra))
for c in idle:
    c.close()
PY
check_true half-head-closed 'grep -qx "half-head closed" "$work/sock"' "$(cat "$work/sock")"
check_true connection-limit-503 'grep -q "^extra HTTP/1.1 503" "$work/sock"' "$(cat "$work/sock")"

if ! on_devhost; then
    # The headless host has no stop or start commands: it holds its port until a signal. A
    # second server on that port fails with the bind error; a signal ends the first with status 0.
    err=$(NUVREL_SERVE_PASSPHRASE="$serve_pass" "$NUVREL_BIN" serve run --vault "$vault" --key-file "$serve_key" \
        --policy "$serve_policy" --port "$port" 2>&1)
    rc=$?
    check_true bind-error '[[ $rc == 1 && $err == "Error: Failed to bind 127.0.0.1:$port: Address already in use (os error 98)" ]]' "$rc $err"
    stop_api_host
    check_true exits-after-signal '[[ $host_status == 0 ]] && ! curl -s -o /dev/null "$base/api/status"' "$host_status $(tail -5 "$work/err")"
    finish
fi

send stop_local_api '{}'
a=$reply
until_true 'send local_api_status "{}"; [[ $reply == "{\"running\":false,\"port\":0}" ]]'
check_true stopped '[[ $a == null && $reply == "{\"running\":false,\"port\":0}" ]]' "$a $reply"

# A port another program holds.
"$py" -c '
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(600)' </dev/null >"$work/held" &
holder=$!
until_true '[[ -s "$work/held" ]]'
held=$(cat "$work/held")
set_config local_api_port "$held"
send start_local_api '{}'
check_true bind-error '[[ $reply == "\"Failed to bind 127.0.0.1:$held: Address already in use (os error 98)\"" ]]' "$reply"
send local_api_status '{}'
check_true bind-error-not-running '[[ $reply == "{\"running\":false,\"port\":0}" ]]' "$reply"
kill "$holder"
holder=

set_config local_api_port "$port"
send start_local_api '{}'
a=$reply
req -H "Authorization: Bearer $notes_tok" "$base/api/status"
check_true restart-same-port '[[ $a == "\"started on port $port\"" && $code == 200 ]]' "$a $code"
send start_local_api '{}'
check_true already-running '[[ $reply == "\"already running\"" ]]' "$reply"

exec 3>&-
until_true '! kill -0 "$pid" 2>/dev/null'
check_true exits-after-stop '! kill -0 "$pid" 2>/dev/null && [[ $(grep -c "Local API server stopped" "$work/err") == 2 ]]' "$(tail -5 "$work/err")"
pid=
finish
