#!/bin/bash
# `nuvrel serve init-key` and `nuvrel serve run`: key file opened by python3, start-up order,
# the policy judged with curl and jq, the final commit after SIGTERM judged with git, the warning
# about a key file other users can read.
# Usage: serve.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost
set -u
nuvrel="$1"
devhost="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
py=/usr/bin/python3
work_dir
at_exit='[[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null; [[ -n "${spid:-}" ]] && kill -9 "$spid" 2>/dev/null; pid= spid='
private_home run
unset DBUS_SESSION_BUS_ADDRESS NUVREL_SERVE_PASSPHRASE
vault="$work/vault"
pw='password for tests'

"$devhost" call --vault "$vault" --password "$pw" touch_activity '{}' >/dev/null 2>&1 || abort create
other="$work/other"
"$devhost" call --vault "$other" --password "$pw" touch_activity '{}' >/dev/null 2>&1 || abort "create other"

# init-key
key="$work/serve.key"
err=$(printf '%s\r\n' "$pw" | NUVREL_SERVE_PASSPHRASE=' pass phrase ' "$nuvrel" serve init-key --vault "$vault" --out "$key" 2>&1)
rc=$?
check_true init-key-line '[[ $rc == 0 && $err == "Wrote $key (owner-only). Keep NUVREL_SERVE_PASSPHRASE with it on the server; the vault password stays here." ]]' "$rc $err"
check_true init-key-file '[[ $(stat -c %a "$key") == 600 && $(stat -c %s "$key") == 77 ]]' "$(stat -c '%a %s' "$key")"
same=$("$py" - "$key" "$vault/.securenotes/vault.key" "$pw" <<'PY'
import sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def open_key(path, secret):
    d = open(path, "rb").read()
    kek = hash_secret_raw(secret.encode(), d[1:17], time_cost=3, memory_cost=65536, parallelism=4, hash_len=32, type=Type.ID)
    return AESGCM(kek).decrypt(d[17:29], d[29:], None)
print(open_key(sys.argv[1], " pass phrase ") == open_key(sys.argv[2], sys.argv[3]))
PY
)
check_true init-key-peer '[[ $same == True ]]' "$same"
err=$(NUVREL_SERVE_PASSPHRASE=x "$nuvrel" serve init-key --vault "$vault" --out "$work/k2" </dev/null 2>&1)
check_true init-key-empty '[[ $? == 1 && $err == "Error: empty vault password" ]]' "$err"
err=$(echo nope | NUVREL_SERVE_PASSPHRASE=x "$nuvrel" serve init-key --vault "$vault" --out "$work/k2" 2>&1)
check_true init-key-wrong '[[ $? == 1 && $err == "Error: wrong vault password" ]]' "$err"
err=$(echo "$pw" | NUVREL_SERVE_PASSPHRASE=x "$nuvrel" serve init-key --vault "$vault" --out "$vault/general/k" 2>&1)
check_true init-key-in-vault '[[ $? == 1 && $err == Error:\ refusing* && ! -e "$vault/general/k" ]]' "$err"
printf '%s\n' "$pw" | NUVREL_SERVE_PASSPHRASE=x "$nuvrel" serve init-key --vault "$other" --out "$work/other.key" 2>/dev/null

# init-key on a terminal (`script` gives it one): a prompt on standard error, the password typed
# after it never echoed, and the terminal's echo back afterwards, also when a signal ends it.
cat >"$work/at-tty" <<SH
#!/bin/bash
bash -c 'echo \$\$ >"$work/tty-pid"; exec "$nuvrel" serve init-key --vault "$vault" --out "\$1"' _ "\$1"
echo "status \$?"
stty -a | tr ' ;' '\n\n' | grep -x -- '-\?echo'
SH
chmod +x "$work/at-tty"
# at_tty KEY-FILE: runs it under `script`, its pid in $spid, what the terminal showed in
# $work/tty-out; fd 4 types into the terminal. Fails when no prompt came.
at_tty() {
    rm -f "$work/tty-in" "$work/tty-pid"
    mkfifo "$work/tty-in"
    NUVREL_SERVE_PASSPHRASE=' pass phrase ' script -qfec "$work/at-tty $1" /dev/null <"$work/tty-in" >"$work/tty-out" 2>&1 &
    spid=$!
    exec 4>"$work/tty-in"
    until_true 'grep -q "Vault password: " "$work/tty-out"' 300
}
at_tty "$work/k-tty"
prompted=$?
printf '%s\n' "$pw" >&4
until_true '! kill -0 $spid 2>/dev/null' 300
exec 4>&-
out=$(tr -d '\r' <"$work/tty-out")
check_true tty-prompt-no-echo '[[ $prompted == 0 && $out != *"$pw"* && $out == "Vault password: "$'"'"'\n'"'"'"Wrote $work/k-tty (owner-only)."* && -s "$work/k-tty" ]]' "$out"
check_true tty-echo-restored '[[ $out == *$'"'"'\nstatus 0\necho'"'"' ]]' "$out"
at_tty "$work/k-tty2"
prompted=$?
[[ -s "$work/tty-pid" ]] && kill -TERM "$(cat "$work/tty-pid")"
until_true '! kill -0 $spid 2>/dev/null' 300
exec 4>&-
out=$(tr -d '\r' <"$work/tty-out")
check_true tty-echo-restored-on-signal '[[ $prompted == 0 && $out == *$'"'"'\nstatus 143\necho'"'"' && ! -e "$work/k-tty2" ]]' "$out"

# Clients with known tokens.
reader_tok=nvrs_$(printf '1%.0s' {1..64})
writer_tok=nvrs_$(printf '2%.0s' {1..64})
"$py" - "$vault/.securenotes/clients.json" "$reader_tok" "$writer_tok" <<'PY'
import hashlib, json, sys
path, reader, writer = sys.argv[1:]
def client(cid, name, tok):
    return {"id": cid, "name": name, "scope": "Secrets", "token_hash": hashlib.sha256(tok.encode()).hexdigest(),
            "hint": tok[-4:], "created_at": "2026-01-01T00:00:00Z", "namespaces": []}
json.dump({"version": 1, "clients": [client("c-reader", "Reader", reader), client("c-writer", "Writer", writer)]},
          open(path, "w"))
PY
"$py" - "$vault/.securenotes/config.json" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1])); cfg["secret_access_mode"] = "approve"; json.dump(cfg, open(sys.argv[1], "w"))
PY
policy="$work/policy.toml"
cat >"$policy" <<'TOML'
[[rule]]
client = "Reader"
actions = ["status", "page.read", "secret.read"]
targets = ["/api/status", "credentials/*"]

[[rule]]
client = "c-writer"
actions = ["*"]
targets = ["*"]
TOML

# Start-up order: the policy before the vault and the passphrase.
echo '[rule]' >"$work/broken.toml"
err=$("$nuvrel" serve run --vault "$work/none" --key-file "$key" --policy "$work/broken.toml" --port 0 2>&1)
check_true broken-policy-first '[[ $? == 1 && $err == "Error: policy file: "* ]]' "$err"
printf '[[rule]]\nclient = "x"\nactions = ["*"]\n' >"$work/short.toml"
err=$("$nuvrel" serve run --vault "$vault" --key-file "$key" --policy "$work/short.toml" --port 0 2>&1)
check_true missing-targets '[[ $err == "Error: policy file: missing field \`targets\`" ]]' "$err"
err=$(NUVREL_SERVE_PASSPHRASE='wrong' "$nuvrel" serve run --vault "$vault" --key-file "$key" --policy "$policy" --port 0 2>&1)
check_true wrong-passphrase '[[ $err == "Error: cannot unlock $key with NUVREL_SERVE_PASSPHRASE" ]]' "$err"
err=$(NUVREL_SERVE_PASSPHRASE='x' "$nuvrel" serve run --vault "$vault" --key-file "$work/other.key" --policy "$policy" --port 0 2>&1)
check_true other-vault '[[ $err == "Error: $work/other.key does not unlock the vault at $vault" ]]' "$err"

# Serving, started under another file name: the process calls itself "nuvrel" all the same.
ln -s "$(realpath "$nuvrel")" "$work/renamed-program"
NUVREL_SERVE_PASSPHRASE=' pass phrase ' "$work/renamed-program" serve run --vault "$vault" --key-file "$key" --policy "$policy" --port 0 2>"$work/err" &
pid=$!
until_true 'grep -q "Ctrl-C to stop" "$work/err"'
names=$(cat /proc/"$pid"/task/*/comm | sort -u | tr '\n' ' ')
check_true process-name '[[ $(cat /proc/$pid/comm) == nuvrel && " $names" != *" main "* ]]' "$(cat /proc/$pid/comm) / $names"
port=$(sed -n 's/.*on http:\/\/127.0.0.1:\([0-9]*\) .*/\1/p' "$work/err")
check_true banner '[[ $port -gt 0 && $(cat "$work/err") == "nuvrel serve: vault $vault on http://127.0.0.1:$port (policy $policy), Ctrl-C to stop" ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"
code=
req() { code=$(curl -s -o "$work/body" -w '%{http_code}' "$@"); }
req -H "Authorization: Bearer $reader_tok" "$base/api/status"
check_true status-200 '[[ $code == 200 ]] && jq -e . "$work/body" >/dev/null' "$code $(cat "$work/body")"
req "$base/api/status"
check_true no-token-401 '[[ $code == 401 ]]' "$code"
req -H "Authorization: Bearer $reader_tok" "$base/api/pages/general%2Fx.md"
check_true policy-403 '[[ $code == 403 && $(cat "$work/body") == "policy does not allow page.read on general/x.md for client '"'"'Reader'"'"'" ]]' "$code $(cat "$work/body")"
req -H "Authorization: Bearer $writer_tok" -H 'Content-Type: application/json' \
    -d '{"title":"Vpn","folder":"credentials","content":":::secret[vpn]\nuser: me\npassword: pw1\n:::\n"}' "$base/api/pages"
path=$(jq -r '.path // .meta.path // empty' "$work/body")
check_true writer-create '[[ $code == 200 || $code == 201 ]]' "$code $(cat "$work/body")"
req -H "Authorization: Bearer $reader_tok" "$base/api/pages/$(jq -rn --arg p "$path" '$p|@uri')/secret"
# Nobody is asked: a desktop host would hold this read until the user answered.
check_true approve-mode-secret-read-200 '[[ $code == 200 && $(jq -c ".items[0] | [.label, .fields]" "$work/body") == "[\"vpn\",{\"user\":\"me\",\"password\":\"pw1\"}]" ]]' "$code $(cat "$work/body")"

# A page written just before SIGTERM is committed by the final commit.
req -H "Authorization: Bearer $writer_tok" -H 'Content-Type: application/json' \
    -d '{"title":"Last words","folder":"general","content":"bye"}' "$base/api/pages"
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
check_true sigterm-status-0 '[[ $rc == 0 ]]' "$rc $(cat "$work/err")"
last=$(cd "$vault" && ls general/*-last-words.md 2>/dev/null)
check_true final-commit '[[ -n $last && -n $(git -C "$vault" ls-files -- "$last") && -z $(git -C "$vault" status --porcelain -- general) ]] && committed_as "$vault" "$last" "Last words"' "$(git -C "$vault" log -3 --format=%s) / $(git -C "$vault" status --porcelain)"

# What a pull killed during its checkout left: the marker, a page as the checkout wrote it and a
# page the owner wrote since. Serving resolves it before the API listens (the marker is gone by
# the banner): the checkout's page goes back, the owner's stays and is committed at the end.
g() { git -C "$vault" "$@"; }
blob=$(printf 'pulled\n' | g hash-object -w --stdin)
rm -f "$work/pull-index"
GIT_INDEX_FILE="$work/pull-index" g read-tree HEAD
GIT_INDEX_FILE="$work/pull-index" g update-index --add --cacheinfo "100644,$blob,$last" --cacheinfo "100644,$blob,general/pulled.md"
tree=$(GIT_INDEX_FILE="$work/pull-index" g write-tree)
pulled=$(g -c user.name=t -c user.email=t@t commit-tree "$tree" -p HEAD -m pulled)
before=$(g rev-parse HEAD)
printf 'from %s\ntree %s\nto %s\nref refs/heads/main\nindex present\nboot %s\n' "$before" "$tree" "$pulled" \
    "$(cat /proc/sys/kernel/random/boot_id)" >"$vault/.git/nuvrel-checkout"
printf 'pulled\n' >"$vault/$last"
printf 'mine\n' >"$vault/general/pulled.md"
: >"$work/err"
NUVREL_SERVE_PASSPHRASE=' pass phrase ' "$nuvrel" serve run --vault "$vault" --key-file "$key" --policy "$policy" --port 0 2>"$work/err" &
pid=$!
until_true 'grep -q "Ctrl-C to stop" "$work/err"'
check_true checkout-resolved-before-serving '[[ ! -e $vault/.git/nuvrel-checkout ]]' "$(cat "$work/err")"
check_true checkout-undone '[[ $(cat "$vault/$last") == "$(g show "HEAD:$last")" && $(g rev-parse HEAD) == "$before" ]]' "$(cat "$vault/$last")"
# A write for the final commit to take in, with what else is on disk.
req -H "Authorization: Bearer $writer_tok" -H 'Content-Type: application/json' \
    -d '{"title":"After the kill","folder":"general","content":"later"}' "http://127.0.0.1:$(sed -n 's/.*on http:\/\/127.0.0.1:\([0-9]*\) .*/\1/p' "$work/err")/api/pages"
kill -TERM "$pid"
wait "$pid"
pid=
check_true owners-page-kept '[[ $(cat "$vault/general/pulled.md") == mine && $(g show HEAD:general/pulled.md) == mine ]]' "$(g status --porcelain)"

# A key file other users can read: served all the same, with a warning that names it and the fix.
cp "$key" "$work/open.key" && chmod 644 "$work/open.key"
# Emptied here: the server's own redirection may come after the wait below has begun reading.
: >"$work/err"
NUVREL_SERVE_PASSPHRASE=' pass phrase ' "$nuvrel" serve run --vault "$vault" --key-file "$work/open.key" --policy "$policy" --port 0 2>"$work/err" &
pid=$!
until_true 'grep -q "Ctrl-C to stop" "$work/err"'
check_true open-key-warned '[[ $(head -1 "$work/err") == "[serve] key file $work/open.key can be read by other users (mode 0644); restrict it with chmod 600 $work/open.key" && $(wc -l <"$work/err") == 2 ]]' "$(cat "$work/err")"
kill -TERM "$pid"
wait "$pid"
pid=

# Namesakes: two clients called Reader make the rule ambiguous.
"$py" - "$vault/.securenotes/clients.json" <<'PY'
import json, sys
reg = json.load(open(sys.argv[1])); c = dict(reg["clients"][0]); c["id"] = "c-reader2"; c["token_hash"] = "0" * 64
reg["clients"].append(c); json.dump(reg, open(sys.argv[1], "w"))
PY
err=$(NUVREL_SERVE_PASSPHRASE=' pass phrase ' "$nuvrel" serve run --vault "$vault" --key-file "$key" --policy "$policy" --port 0 2>&1)
check_true namesakes-refused '[[ $err == "Error: policy rule 1 names '"'"'Reader'"'"', which 2 clients carry; name the client by its id" ]]' "$err"
finish
