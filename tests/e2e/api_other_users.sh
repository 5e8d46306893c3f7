#!/bin/bash
# Another local user cannot starve the owner's local API: as uid 65534, 100 connections that each
# send half a request head and reconnect as soon as the server lets go of them, while the owner
# asks GET /api/status for 20 s; every answer is 200. The crowd reports what the server did to it:
# its connections are held only for a short wait, and those past its own few places are refused.
# Its pairing requests are answered as a closed window, while the owner's pairs in the same window.
# Becoming uid 65534 needs root (CI runs as root); otherwise the check is skipped (status 77).
# Usage: api_other_users.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
py=/usr/bin/python3
if [[ $(id -u) != 0 ]] || ! command -v setpriv >/dev/null; then
    echo "skipped: needs root and setpriv to connect as another user"
    exit 77
fi
crowd=
stop_also='[[ -n "$crowd" ]] && kill "$crowd" 2>/dev/null'
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
tok=nvrn_$(printf '1%.0s' {1..64})
write_clients "c-notes|Notes tool|Notes|$tok|"
set_config local_api_enabled true
set_config local_api_port 0
events="$work/events"
start_api_host --events "$events"
[[ $port -gt 0 ]] || abort started "$(cat "$work/err")"
base="http://127.0.0.1:$port"

# The crowd, as nobody: one JSON line of what it saw every half second.
setpriv --reuid=65534 --regid=65534 --clear-groups "$py" - "$port" 100 >"$work/crowd" 2>&1 <<'PY' &
import json, os, selectors, socket, sys, time
port, wanted = int(sys.argv[1]), int(sys.argv[2])
half = b"GET /api/status HTTP/1.1\r\nHost: localhost\r\n"
sel = selectors.DefaultSelector()
seen = {"uid": os.getuid(), "open": 0, "connects": 0, "refused": 0, "dropped": 0, "longest": 0.0}

def connect():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return False
    sel.register(s, selectors.EVENT_WRITE, {"since": time.monotonic(), "got": b""})
    seen["open"] += 1
    seen["connects"] += 1
    return True

def drop(s, state):
    sel.unregister(s)
    s.close()
    seen["open"] -= 1
    if state["got"].startswith(b"HTTP/1.1 503"):
        seen["refused"] += 1
    elif state["got"] == b"" and "sent" in state:
        seen["dropped"] += 1
        seen["longest"] = max(seen["longest"], round(time.monotonic() - state["sent"], 2))

report = 0.0
while True:
    while seen["open"] < wanted and connect():
        pass
    # Reported with the crowd at full strength: "open" is how many it holds.
    if time.monotonic() - report >= 0.5:
        report = time.monotonic()
        print(json.dumps(seen), flush=True)
    for key, events in sel.select(timeout=0.1):
        s, state = key.fileobj, key.data
        if events & selectors.EVENT_WRITE:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                drop(s, state)
                continue
            try:
                s.send(half)
            except OSError:
                drop(s, state)
                continue
            state["sent"] = time.monotonic()
            sel.modify(s, selectors.EVENT_READ, state)
            continue
        try:
            chunk = s.recv(4096)
        except OSError:
            chunk = b""
        if chunk:
            state["got"] += chunk
        else:
            drop(s, state)
PY
crowd=$!
until_true '[[ $(tail -1 "$work/crowd" | jq -r .connects 2>/dev/null) -ge 100 ]]' 120 ||
    abort crowd-started "$(cat "$work/crowd")"

# The owner, for 20 s by the clock.
codes=()
end=$((${EPOCHREALTIME/[.,]/} + 20000000))
while ((${EPOCHREALTIME/[.,]/} < end)); do
    codes+=("$(curl -s -m 30 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $tok" "$base/api/status")")
    sleep 0.2
done
seen=$(tail -1 "$work/crowd")
kill "$crowd" 2>/dev/null
wait "$crowd" 2>/dev/null
crowd=
others=$(printf '%s\n' "${codes[@]}" | grep -vcx 200)
check_true owner-always-200 '[[ ${#codes[@]} -ge 20 && $others == 0 ]]' "${#codes[@]} requests, not 200: $others" \
    "codes: $(printf '%s\n' "${codes[@]}" | sort | uniq -c | tr '\n' ' ')" "crowd: $seen"
check_true crowd-is-another-user '[[ $(jq -r .uid <<<"$seen") == 65534 && $(jq -r .open <<<"$seen") -ge 90 ]]' "$seen"
# Held ones end long before the owner's 10 s head time; the rest found no place.
check_true crowd-held-briefly '[[ $(jq -r .dropped <<<"$seen") -gt 0 && $(jq ".longest < 9" <<<"$seen") == true ]]' "$seen"
check_true crowd-refused '[[ $(jq -r .refused <<<"$seen") -gt 0 ]]' "$seen"

# Pairing as nobody, before the window opens and while it is open: the closed window's 403 at
# once, nothing shown or listed and no client; the owner's request in the same window is shown,
# named by its program, and pairs once accepted.
closed_window='403 {"error":{"code":"PAIRING_CLOSED","message":"pairing is not open — ask Nuvrel to connect an extension first"}}'
pair_as_nobody() {  # "STATUS BODY"; nobody writes no file of ours, so the reply comes on its output
    local out
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 30 -w ' %{http_code}' -X POST \
        -H 'Origin: chrome-extension://mine' "$base/api/pair")
    echo "${out##* } ${out% *}"
}
pairings() { grep -c '"extension-pairing-request"' "$events" 2>/dev/null; }
clients_now() { jq '.clients | length' "$vault/.securenotes/clients.json"; }
clients_before=$(clients_now)
# The crowd's places are free again once the server has let go of its connections.
until_true '[[ $(setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 30 -o /dev/null -w "%{http_code}" "$base/api/status") != 503 ]]'
a=$(pair_as_nobody)
send begin_extension_pairing '{"scope":"secrets"}'
b=$(pair_as_nobody)
send extension_pairing_status '{}'
check_true nobody-answered-as-closed '[[ $a == "$closed_window" && $b == "$closed_window" && $(jq -c .requests <<<"$reply") == "[]" && $(jq -r .armed <<<"$reply") == true && $(pairings) == 0 && $(clients_now) == "$clients_before" ]]' "$a" "$b" "$reply"
curl -s -m 60 -o "$work/mine.body" -w '%{http_code}' -X POST -H 'Origin: chrome-extension://mine' "$base/api/pair" >"$work/mine.code.tmp" &&
    mv "$work/mine.code.tmp" "$work/mine.code" &
mine=$!
until_true '[[ $(pairings) -ge 1 ]]' || abort owner-pairing-shown
asked=$(grep '"extension-pairing-request"' "$events" | head -1 | jq -c .payload)
pid=$(jq -r .pid <<<"$asked")
check_true owner-request-named '[[ $(jq -r .program <<<"$asked") == curl && $(ps -o comm= -p "$pid") == curl ]]' "$asked"
send answer_extension_pairing "$(jq -cn --arg id "$(jq -r .requestId <<<"$asked")" '{requestId:$id,accepted:true}')"
wait "$mine"
check_true owner-pairs '[[ $(cat "$work/mine.code") == 200 && $(jq -r .token "$work/mine.body") =~ ^nvrs_[0-9a-f]{64}$ && $(clients_now) == $((clients_before + 1)) ]]' "$(cat "$work/mine.code" "$work/mine.body")"
stop_api_host
finish
