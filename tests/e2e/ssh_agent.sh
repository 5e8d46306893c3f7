#!/bin/bash
# The SSH agent through one `nuvrel-devhost call --stdin` process, judged by OpenSSH's own
# clients (ssh-add, ssh-keygen -Y, ssh to a loopback sshd), a python3 protocol client with
# python3-cryptography, and the access log read with jq.
# Usage: ssh_agent.sh PATH-TO-nuvrel-devhost SOURCE-DIR
set -u
host="$1"
src="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# A loaded machine starts sshd and the agent slowly.
poll_seconds=60
py=/usr/bin/python3
client="$src/tests/peers/ssh_agent_client.py"
work_dir
sshd_pid=
other=
at_exit='exec 3>&- 2>/dev/null; for p in $other $sshd_pid; do kill "$p" 2>/dev/null; done'
private_home
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$work/keys"
touch "$work/t.err" "$work/y.err" "$work/ssh.err" "$work/py.out"
unset DBUS_SESSION_BUS_ADDRESS SSH_AUTH_SOCK
vault="$work/vault"
pw='pass phrase for tests'
sock="$XDG_RUNTIME_DIR/nuvrel/ssh-agent.sock"
answers=0
reply=
send() {
    echo "$1 $2" >&3
    answers=$((answers + 1))
    reply="no answer to $1"
    until_true '[[ $(wc -l <"$work/out") -ge $answers ]]' || return 1
    reply=$(sed -n "${answers}p" "$work/out")
}
set_config() {
    "$py" - "$vault/.securenotes/config.json" "$1" "$2" <<'PY'
import json, sys
path, key, value = sys.argv[1:]
cfg = json.load(open(path))
cfg[key] = json.loads(value)
json.dump(cfg, open(path, "w"), indent=2)
PY
}
agent() { SSH_AUTH_SOCK="$sock" "$@"; }
month_file() { ls "$vault/.securenotes/internal/access/"access-*.jsonl 2>/dev/null | head -1; }
lines() { local f; f=$(month_file); [[ -n "$f" ]] && wc -l <"$f" || echo 0; }

# Keys: two of them passphrase-protected; one more that the vault never holds.
pass='agent key passphrase'
ssh-keygen -q -t ed25519 -N '' -C ed-file -f "$work/keys/ed"
ssh-keygen -q -t ecdsa -b 256 -N '' -C p256-file -f "$work/keys/p256"
ssh-keygen -q -t ecdsa -b 384 -N "$pass" -C p384-file -f "$work/keys/p384"
ssh-keygen -q -t rsa -b 3072 -N "$pass" -C rsa-file -f "$work/keys/rsa"
ssh-keygen -q -t ecdsa -b 521 -N '' -C p521-file -f "$work/keys/p521"
ssh-keygen -q -t ed25519 -N '' -C liar-file -f "$work/keys/liar"
ssh-keygen -q -t ed25519 -N '' -C named -f "$work/keys/named"
ssh-keygen -q -t ed25519 -N '' -C extra -f "$work/keys/extra"
oneline() { tr '\n' ' ' <"$1"; }

new_vault "$vault"
set_config secret_read_rate_limit_per_minute 1000
set_config local_api_enabled true
set_config local_api_port 0
notes_tok=nvrn_$(printf '1%.0s' {1..64})
sec_tok=nvrs_$(printf '2%.0s' {1..64})
"$py" - "$vault/.securenotes/clients.json" "$notes_tok" "$sec_tok" <<'PY'
import hashlib, json, sys
path, notes, sec = sys.argv[1:]
def client(cid, name, scope, tok):
    return {"id": cid, "name": name, "scope": scope, "token_hash": hashlib.sha256(tok.encode()).hexdigest(),
            "hint": tok[-4:], "created_at": "2026-01-01T00:00:00Z", "namespaces": []}
json.dump({"version": 1, "clients": [client("c-notes", "Notes tool", "Notes", notes),
                                     client("c-sec", "Secrets tool", "Secrets", sec)]}, open(path, "w"), indent=2)
PY
mkfifo "$work/in"
"$host" call --vault "$vault" --password "$pw" --events "$work/events" --stdin <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"

send ssh_agent_status '{}'
check_true status-before "[[ \$reply == '{\"running\":false,\"socket\":\"$sock\"}' ]]" "$reply"

# page TITLE FOLDER CONTENT: a page tagged ssh-key, its path in $made.
made=
page() {
    send create_page "$(jq -cn --arg t "$1" --arg f "$2" --arg c "$3" '{title:$t, folder:$f, content:$c}')"
    made=$(jq -r .path <<<"$reply")
    send update_tags "$(jq -cn --arg p "$made" '{path:$p, tags:["ssh-key"]}')"
}
block() { printf ':::secret[%s]\n%s:::\n' "$1" "$2"; }
expect_key() { echo "$1 $(cut -d' ' -f1,2 "$work/keys/$2.pub") $3 ($4)" >>"$work/expect"; }
page "Ed key" keys "$(block ed "private_key: $(oneline "$work/keys/ed")
")"
p1=$made
page "EC keys" keys "$(block p256 "private_key: $(oneline "$work/keys/p256")
")
$(block p384 "private_key: $(oneline "$work/keys/p384")
passphrase: $pass
")"
p2=$made
page "RSA key" keys "$(block rsa "private_key: $(oneline "$work/keys/rsa")
passphrase: $pass
")"
p3=$made
page "Odd" other "$(block p521 "private_key: $(oneline "$work/keys/p521")
")
$(block liar "private_key: $(oneline "$work/keys/liar")
public_key: $(cat "$work/keys/named.pub")
")"
p4=$made
for k in "$p1 ed ed Ed key" "$p2 p256 p256 EC keys" "$p2 p384 p384 EC keys" "$p3 rsa rsa RSA key" \
    "$p4 p521 p521 Odd" "$p4 named liar Odd"; do
    read -r path file label title <<<"$k"
    expect_key "$path" "$file" "$label" "$title"
done
expected=$(LC_ALL=C sort -s -k1,1 "$work/expect" | cut -d' ' -f2-)

send start_ssh_agent '{}'
first=$reply
send start_ssh_agent '{}'
check_true start-twice-one-agent "[[ \$first == '\"$sock\"' && \$reply == '\"$sock\"' && \$(grep -c 'listening on' \"$work/err\") == 1 ]]" "$first $reply" "$(grep ssh-agent "$work/err")"
send ssh_agent_status '{}'
check_true status-running "[[ \$reply == '{\"running\":true,\"socket\":\"$sock\"}' ]]" "$reply"
check_true modes '[[ $(stat -c %a "$sock") == 600 && $(stat -c %a "$(dirname "$sock")") == 700 && -S "$sock" ]]' "$(stat -c '%a %F %n' "$sock" "$(dirname "$sock")")"

before=$(lines)
listed=$(agent ssh-add -L)
check_true ssh-add-L '[[ "$listed" == "$expected" ]]' "got:" "$listed" "expected:" "$expected"
check_true ssh-add-l '[[ $(agent ssh-add -l | wc -l) == 6 ]]' "$(agent ssh-add -l)"
check_true listings-log-nothing '[[ $(lines) == "$before" ]]' "$before -> $(lines)"

for k in ed p256 p384 rsa; do
    check_true "ssh-add-T-$k" 'agent ssh-add -T "$work/keys/$k.pub" 2>"$work/t.err"' "$(cat "$work/t.err")"
done
head -c 5000 /dev/urandom >"$work/data"
for k in ed p256 p384 rsa; do
    rm -f "$work/data.sig"
    echo "signer@test namespaces=\"file\" $(cat "$work/keys/$k.pub")" >"$work/allowed"
    check_true "keygen-Y-sign-verify-$k" \
        'agent ssh-keygen -Y sign -q -f "$work/keys/$k.pub" -n file "$work/data" 2>"$work/y.err" &&
         ssh-keygen -Y verify -f "$work/allowed" -I signer@test -n file -s "$work/data.sig" <"$work/data" >"$work/y.err" 2>&1' \
        "$(cat "$work/y.err")"
done
rm -f "$work/data.sig"
agent ssh-keygen -Y sign -q -f "$work/keys/p256.pub" -n file "$work/data" 2>/dev/null && mv "$work/data.sig" "$work/one.sig"
agent ssh-keygen -Y sign -q -f "$work/keys/p256.pub" -n file "$work/data" 2>/dev/null && mv "$work/data.sig" "$work/two.sig"
check_true ecdsa-deterministic 'cmp -s "$work/one.sig" "$work/two.sig"'
check_true ssh-add-refused '! agent ssh-add "$work/keys/extra" 2>/dev/null && ! agent ssh-add -D 2>/dev/null && [[ $(agent ssh-add -l | wc -l) == 6 ]]'

# ssh to a loopback sshd with its own host key, each key type in turn.
if [[ -x /usr/sbin/sshd ]]; then
    mkdir -p "$work/sshd" /run/sshd
    ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host"
    port=$("$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$work/sshd/config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $work/sshd/host
PidFile $work/sshd/pid
AuthorizedKeysFile $work/sshd/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
LogLevel ERROR
CFG
    /usr/sbin/sshd -D -e -f "$work/sshd/config" 2>"$work/sshd/log" &
    sshd_pid=$!
    until_true "$py -c 'import socket; socket.create_connection((\"127.0.0.1\", $port), 1)' 2>/dev/null"
    for k in ed p256 p384 rsa; do
        cp "$work/keys/$k.pub" "$work/sshd/authorized_keys"
        check_true "ssh-loopback-$k" \
            'timeout 20 ssh -F /dev/null -o IdentityAgent="$sock" -o BatchMode=yes -o StrictHostKeyChecking=no \
             -o UserKnownHostsFile=/dev/null -o ConnectTimeout=20 -o LogLevel=ERROR -p "$port" \
             "$(id -un)@127.0.0.1" echo signed-in 2>"$work/ssh.err" | grep -qx signed-in' "$(cat "$work/ssh.err" "$work/sshd/log")"
    done
else
    bad ssh-loopback "no /usr/sbin/sshd (tools/deps installs openssh-server)"
fi

# The protocol itself, with python3.
check_true python-frames '"$py" "$client" frames "$sock" "$work/keys/ed.pub" >"$work/py.out"' "$(cat "$work/py.out")"
cat "$work/py.out" | sed 's/^/    /'
check_true rsa-flags '[[ $("$py" "$client" sign "$sock" "$work/keys/rsa.pub" 2) == rsa-sha2-256 &&
                   $("$py" "$client" sign "$sock" "$work/keys/rsa.pub" 0) == rsa-sha2-512 &&
                   $("$py" "$client" sign "$sock" "$work/keys/rsa.pub" 4) == rsa-sha2-512 &&
                   $("$py" "$client" sign "$sock" "$work/keys/p384.pub" 2) == ecdsa-sha2-nistp384 ]]'
check_true p521-listed-not-signed '[[ $("$py" "$client" refused "$sock" "$work/keys/p521.pub") == 5 ]] &&
                              grep -q "signature refused: signing failed: ecdsa-sha2-nistp521 keys cannot sign here" "$work/err"'
check_true lying-public-key-not-signed '[[ $("$py" "$client" refused "$sock" "$work/keys/named.pub") == 5 ]] &&
    grep -q "signature refused: private key of .liar. on $p4 does not match the requested key" "$work/err"'
check_true unknown-key-not-signed '[[ $("$py" "$client" refused "$sock" "$work/keys/extra.pub") == 5 ]] &&
    grep -q "signature refused: no such key in the vault" "$work/err"'

# The read limit: 1 a minute, spent already; the refusal leaves a 429 line.
set_config secret_read_rate_limit_per_minute 1
before=$(lines)
r=$("$py" "$client" refused "$sock" "$work/keys/ed.pub")
l=$(tail -1 "$(month_file)")
check_true limit-429 '[[ $r == 5 && $(lines) == $((before + 1)) &&
    $(jq -c "{client_id, client_name, scope, action, method, target, status}" <<<"$l") == "{\"client_id\":\"ssh-agent\",\"client_name\":\"SSH agent\",\"scope\":\"Secrets\",\"action\":\"ssh.sign\",\"method\":\"AGENT\",\"target\":\"$p1\",\"status\":429}" ]] &&
    grep -q "rate limit of 1 signatures a minute reached; retry in [0-9]* s" "$work/err"' "$r $l"
set_config secret_read_rate_limit_per_minute 1000

# Approval: the signature waits for the user's answer to the agent's question.
asked() { grep -c '"secret-access-request"' "$work/events" 2>/dev/null || true; }
answer_next() {  # N APPROVED: waits for the N-th question and answers it
    until_true "[[ \$(asked) -ge $1 ]]" || return 1
    question=$(grep '"secret-access-request"' "$work/events" | tail -1 | jq -c .payload)
    send approve_secret_access "$(jq -cn --arg r "$(jq -r .request_id <<<"$question")" --argjson a "$2" \
        '{requestId:$r, approved:$a, remember:"once"}')"
}
set_config secret_access_mode '"approve"'
"$py" "$client" refused "$sock" "$work/keys/ed.pub" >"$work/asked.out" &
asker=$!
answer_next 1 false
wait "$asker"
check_true approval-question '[[ $(jq -c "[.tool_name, .client_id, .client_name, .target]" <<<"$question") == "[\"ssh signature with '"'"'ed'"'"'\",\"ssh-agent\",\"SSH agent\",\"$p1\"]" ]]' "$question"
check_true approval-refused '[[ $(cat "$work/asked.out") == 5 && $(tail -1 "$(month_file)" | jq .status) == 403 ]] &&
    grep -q "signature refused: signature denied or not approved in time" "$work/err"' "$(cat "$work/asked.out")"
"$py" "$client" sign "$sock" "$work/keys/ed.pub" 0 >"$work/asked.out" &
asker=$!
answer_next 2 true
wait "$asker"
check_true approval-signs '[[ $(cat "$work/asked.out") == ssh-ed25519 && $(tail -1 "$(month_file)" | jq .status) == 200 ]]' "$(cat "$work/asked.out")"
set_config secret_access_mode null

# Stop: the path goes, a connection already open still answers; a start right after a stop runs.
rm -f "$work/flag"
"$py" "$client" held "$sock" "$work/flag" >"$work/held" &
held=$!
until_true '[[ -e "$work/flag.ready" ]]'
send stop_ssh_agent '{}'
check_true stop-null '[[ $reply == null ]]' "$reply"
check_true stop-removes-path 'until_true "[[ ! -e \"$sock\" ]]"'
until_true 'send ssh_agent_status "{}"; [[ $reply == *false* ]]'
check_true stopped '[[ $reply == *"\"running\":false"* ]]' "$reply"
touch "$work/flag"
wait "$held"
check_true open-connection-answers '[[ $(cat "$work/held") == "6 6" ]]' "$(cat "$work/held")"

send start_ssh_agent '{}'
send stop_ssh_agent '{}'
send start_ssh_agent '{}'
check_true start-after-stop '[[ $reply == "\"$sock\"" ]] && until_true "[[ -S \"$sock\" ]]" && [[ $(agent ssh-add -l | wc -l) == 6 ]]'
send ssh_agent_status '{}'
check_true start-after-stop-running '[[ $reply == *"\"running\":true"* ]]' "$reply"

# What lies at the path: a file or a live agent is left alone and refused; a dead socket is replaced.
send stop_ssh_agent '{}'
until_true '[[ ! -e "$sock" ]]'
until_true 'send ssh_agent_status "{}"; [[ $reply == *false* ]]'
echo keep >"$sock"
send start_ssh_agent '{}'
check_true file-at-path-refused "[[ \$reply == '\"cannot create pipe $sock: File exists (os error 17)\"' && \$(cat \"$sock\") == keep ]]" "$reply"
rm -f "$sock"
ssh-agent -D -a "$sock" >/dev/null 2>&1 &
other=$!
until_true '[[ -S "$sock" ]]'
send start_ssh_agent '{}'
check_true live-agent-refused "[[ \$reply == '\"cannot create pipe $sock: Address already in use (os error 98)\"' ]] && SSH_AUTH_SOCK=\"$sock\" ssh-add -l 2>&1 | grep -q 'no identities'" "$reply"
kill "$other"
wait "$other" 2>/dev/null
other=
"$py" -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.close()' "$sock"
send start_ssh_agent '{}'
check_true dead-socket-replaced "[[ \$reply == '\"$sock\"' ]] && [[ \$(agent ssh-add -l | wc -l) == 6 ]]" "$reply"

# The identities route: the keys in order with ssh-keygen's fingerprints; any client, no approval asked.
send local_api_status '{}'
base="http://127.0.0.1:$(jq -r .port <<<"$reply")"
set_config secret_access_mode '"approve"'
code=$(curl -s -o "$work/ids" -w '%{http_code}' -H "Authorization: Bearer $sec_tok" "$base/api/ssh/identities")
want=$(LC_ALL=C sort -s -k1,1 "$work/expect" | while read -r path rest; do
    label=$(cut -d' ' -f3 <<<"$rest")
    case $label in liar) f=named ;; *) f=$label ;; esac
    jq -cn --arg p "$path" --arg l "$label" --arg k "$(cat "$work/keys/$f.pub")" \
        --arg fp "$(ssh-keygen -lf "$work/keys/$f.pub" | cut -d' ' -f2)" '{page:$p, label:$l, public_key:$k, fingerprint:$fp}'
done)
got=$(jq -c '.items[] | {page: .page, label: .label, public_key: .public_key, fingerprint: .fingerprint}' "$work/ids")
check_true identities-route '[[ $code == 200 && "$got" == "$want" && $(jq -c "[.agent_running, .socket, .items[0].page_title]" "$work/ids") == "[true,\"$sock\",$(jq -c .items[0].page_title "$work/ids")]" ]]' "$code" "$got" "$want"
code=$(curl -s -o "$work/ids2" -w '%{http_code}' -H "Authorization: Bearer $notes_tok" "$base/api/ssh/identities")
check_true identities-notes-client '[[ $code == 200 ]] && cmp -s "$work/ids" "$work/ids2" && [[ $(asked) == 2 ]]' "$code"
set_config secret_access_mode null

# A locked vault lists nothing and signs nothing.
send key_lock_vault '{}'
check_true locked-lists-none '[[ $(agent ssh-add -l 2>&1) == *"no identities"* && $("$py" "$client" refused "$sock" "$work/keys/ed.pub") == 5 ]] &&
    grep -q "signature refused: vault is locked" "$work/err"'
code=$(curl -s -o "$work/ids" -D "$work/hdr" -w '%{http_code}' -H "Authorization: Bearer $sec_tok" "$base/api/ssh/identities")
check_true identities-locked '[[ $code == 403 && $(cat "$work/ids") == "Vault is locked" ]] && grep -qi "^content-type: text/plain" "$work/hdr"' "$code $(cat "$work/ids")"

exec 3>&-
wait "$pid"
pid=
finish
