#!/bin/bash
# Sync bundles, their sealed container and the git-scheduler commands through the dev host, with
# the git command line and python3-cryptography as the judges.
# Usage: sync_bundle.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS  # the keychain is not part of these checks
# The vault's history takes its first branch name from git's settings, as git itself does: main.
printf '[init]\n\tdefaultBranch = main\n[user]\n\tname = t\n\temail = t@t\n' >"$HOME/.gitconfig"
vault="$work/vault"
log="$work/host.log"
fail=0
check() {  # check NAME STATUS [DETAIL...]
    if [[ "$2" == 0 ]]; then echo "ok   $1"; else echo "FAIL $1"; shift 2; printf '  %s\n' "$@"; fail=1; fi
}
call() { "$host" call --vault "$vault" --password 'pass phrase for tests' "$@" 2>>"$log"; }
g() { local d="$1"; shift; git -C "$d" "$@"; }
new_page() {  # new_page TITLE CONTENT -> path
    call create_page "$(jq -cn --arg t "$1" --arg c "$2" '{title: $t, folder: "personal", content: $c}')" | jq -r .path
}
# The page file of repository $1 at $2 with its edit time set to $3 and its body replaced by $4.
rewrite_page() {
    /usr/bin/python3 - "$1/$2" "$3" "$4" <<'PY'
import re, sys
path, when, body = sys.argv[1:]
text = open(path, encoding="utf-8").read()
head, _, _ = text.partition("\n---\n")
head = re.sub(r"(?m)^updated_at: .*$", "updated_at: " + when, head)
open(path, "w", encoding="utf-8").write(head + "\n---\n" + body)
PY
}

# --- A vault with a few commits --------------------------------------------------------------------
p1=$(new_page "First" $'one\n')
p2=$(new_page "Second" $'two\n')
p3=$(new_page "Third" $'three\n')
p4=$(new_page "Fourth" $'four\n')
head=$(g "$vault" rev-parse HEAD)
[[ $(g "$vault" rev-list --count HEAD) -ge 5 && $(g "$vault" symbolic-ref HEAD) == refs/heads/main ]]
check vault-history $? "$(g "$vault" log --oneline)"

# --- Snapshot: git verifies it and clones from it -------------------------------------------------
"$host" bundle snapshot "$vault" >"$work/snap.bundle"
check snapshot-made $?
git init -q "$work/empty"
out=$(g "$work/empty" bundle verify "$work/snap.bundle" 2>&1)
st=$?
[[ $st == 0 && "$out" == *"$head HEAD"* && "$out" == *"$head refs/heads/main"* ]]
check snapshot-verifies-in-empty-repository $? "$out"
git clone -q "$work/snap.bundle" "$work/clone" 2>>"$log"
out=$(g "$work/clone" fsck --full --strict 2>&1)
[[ $? == 0 && -z "$out" && $(g "$work/clone" rev-parse HEAD) == "$head" ]]
check snapshot-clone-same-head-fsck-clean $? "$out"

# --- A snapshot of a packed history with loose objects after it -------------------------------------
cp -a "$vault" "$work/packed"
g "$work/packed" gc -q
printf 'after the pack\n' >"$work/packed/personal/after.md"
g "$work/packed" add -A && g "$work/packed" commit -qm "after the pack"
"$host" bundle snapshot "$work/packed" >"$work/packed.bundle"
check packed-snapshot-made $?
out=$(g "$work/empty" bundle verify "$work/packed.bundle" 2>&1)
check packed-snapshot-verifies $? "$out"
git clone -q "$work/packed.bundle" "$work/packed-clone" 2>>"$log"
out=$(g "$work/packed-clone" fsck --full --strict 2>&1)
[[ $? == 0 && -z "$out" && $(g "$work/packed-clone" rev-parse HEAD) == $(g "$work/packed" rev-parse HEAD) ]]
check packed-snapshot-clone-fsck-clean $? "$out"

# --- Incremental from HEAD~2 --------------------------------------------------------------------------
basis=$(g "$vault" rev-parse HEAD~2)
"$host" bundle incremental "$vault" "$basis" >"$work/inc.bundle"
check incremental-made $?
[[ "$(head -c 58 "$work/inc.bundle")" == "$(printf '# v2 git bundle\n-%s\n' "$basis")" ]]
check incremental-prerequisite-line $? "$(head -c 120 "$work/inc.bundle" | od -c | head -5)"
git clone -q "$vault" "$work/holder" 2>>"$log"
g "$work/holder" reset -q --hard "$basis"
g "$work/holder" remote remove origin
g "$work/holder" reflog expire --expire=now --all
g "$work/holder" gc -q --prune=now
g "$work/holder" cat-file -e "$head" 2>/dev/null
check holder-lacks-head $(( $? == 0 ))
out=$(g "$work/holder" bundle verify "$work/inc.bundle" 2>&1)
check incremental-verifies-with-basis $? "$out"
g "$work/holder" fetch -q "$work/inc.bundle" HEAD 2>>"$log"
[[ $(g "$work/holder" rev-parse FETCH_HEAD) == "$head" ]]
check incremental-fetches-to-head $?
size=$("$host" bundle incremental "$vault" "$head" | wc -c)
[[ $size == 0 ]]
check basis-equal-to-head-is-empty $? "$size bytes"

# --- A snapshot of git's own into an unborn repository -----------------------------------------------
g "$vault" bundle create -q "$work/git.bundle" --all
git init -q "$work/unborn"
out=$("$host" bundle apply "$work/unborn" <"$work/git.bundle")
st=$?
commits=$(g "$vault" rev-list --count HEAD)
[[ $st == 0 && "$out" == "{\"messages\":[],\"conflicts\":[],\"commits_applied\":$commits,\"blocked\":false}" ]]
check apply-git-snapshot $? "$out"
[[ $(g "$work/unborn" rev-parse refs/heads/main) == "$head" && $(g "$work/unborn" symbolic-ref HEAD) == refs/heads/main &&
   -z $(g "$work/unborn" status --porcelain) ]]
check unborn-gets-main-and-head $? "$(g "$work/unborn" status --porcelain)"
cmp -s "$vault/$p3" "$work/unborn/$p3" && [[ $(g "$work/unborn" ls-files | wc -l) == $(g "$vault" ls-files | wc -l) ]]
check unborn-files-checked-out $?

# --- Both sides edited one page: the later updated_at is kept ---------------------------------------
git clone -q "$vault" "$work/a" 2>>"$log"
g "$work/a" remote remove origin
rewrite_page "$work/a" "$p2" "2099-01-01T00:00:00Z" $'their text\n'
g "$work/a" commit -qam "their edit"
call update_page "$(jq -cn --arg p "$p2" '{path: $p, content: "my text\n"}')" >/dev/null
check local-edit $?
mine=$(g "$vault" rev-parse HEAD)
out=$("$host" bundle incremental "$work/a" "$head" | "$host" bundle apply "$vault")
st=$?
[[ $st == 0 && $(jq -c '[.blocked, (.conflicts|length), .conflicts[0].path, .conflicts[0].mine_lost, .conflicts[0].kept_updated_at]' <<<"$out") == "[false,1,\"$p2\",true,\"2099-01-01T00:00:00+00:00\"]" ]]
check merge-keeps-later-edit $? "$out"
msg=$(g "$vault" cat-file commit HEAD)
[[ "$msg" == *$'\n\nMerge sync: 1 page resolved by newest edit\n\nNuvrel-Resolved:\tincoming\t2099-01-01T00:00:00+00:00\t'*$'\t'"$p2"$'\tSecond' ]]
check merge-message-trailer $? "$msg"
[[ $(g "$vault" rev-parse HEAD^1) == "$mine" && "$(g "$vault" show "HEAD^1:$p2")" == *"my text"* &&
   "$(cat "$vault/$p2")" == *"their text"* && -z $(g "$vault" status --porcelain) ]]
check lost-text-in-other-parent $? "$(g "$vault" status --porcelain)"
out=$(g "$vault" fsck --full --strict 2>&1)
check merged-fsck-clean $? "$out"

# --- Uncommitted tracked edits block; untracked files do not; private files stay -------------------
a_before=$(g "$work/a" rev-parse HEAD)
mkdir -p "$work/a/.securenotes"
echo '{"clients":["theirs"]}' >"$work/a/.securenotes/clients.json"
printf 'x\n' >>"$work/a/$p4"
g "$work/a" add -f .securenotes/clients.json "$p4"
g "$work/a" commit -qm "their second edit, with a private file"
"$host" bundle incremental "$work/a" "$a_before" >"$work/a2.bundle"
printf 'edited by hand\n' >>"$vault/$p1"
vault_head=$(g "$vault" rev-parse HEAD)
clients_sum=$(sha256sum <"$vault/.securenotes/clients.json")
out=$("$host" bundle apply "$vault" <"$work/a2.bundle")
[[ $(jq -c '[.blocked, .messages, .commits_applied]' <<<"$out") == "[true,[\"uncommitted local changes would be overwritten: $p1\"],0]" &&
   $(g "$vault" rev-parse HEAD) == "$vault_head" && "$(tail -1 "$vault/$p1")" == "edited by hand" ]]
check uncommitted-edit-blocks $? "$out"
g "$vault" checkout -q -- "$p1"
echo "draft" >"$vault/personal/untracked-draft.md"
out=$("$host" bundle apply "$vault" <"$work/a2.bundle")
[[ $(jq -c '[.blocked, .commits_applied]' <<<"$out") == "[false,2]" && $(g "$vault" rev-parse HEAD^2) == $(g "$work/a" rev-parse HEAD) &&
   -f "$vault/personal/untracked-draft.md" && "$(sha256sum <"$vault/.securenotes/clients.json")" == "$clients_sum" ]]
check untracked-file-does-not-block $? "$out"
"$host" bundle snapshot "$work/a" | "$host" bundle apply "$work/unborn" >/dev/null
[[ ! -e "$work/unborn/.securenotes/clients.json" && -f "$work/unborn/$p4" ]]
check incoming-private-file-not-created $? "$(ls -la "$work/unborn/.securenotes" 2>&1)"

# --- The sealed container opens in python3-cryptography, and the reverse ---------------------------
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
"$host" bundle seal "$key" 1 <"$work/snap.bundle" >"$work/c1.bin"
check seal $?
/usr/bin/python3 - "$key" "$work/c1.bin" "$work/snap.bundle" <<'PY'
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, c, plain = bytes.fromhex(sys.argv[1]), open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
assert c[:6] == b"NSYNC1" and c[6] == 1 and c[7] == 1 and c[20:32] == bytes(12), c[:32]
assert AESGCM(key).decrypt(c[8:20], c[32:], c[:32]) == plain
PY
check python-opens-container $?
/usr/bin/python3 - "$key" "$work/inc.bundle" "$work/py.bin" <<'PY'
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, plain = bytes.fromhex(sys.argv[1]), open(sys.argv[2], "rb").read()
nonce = os.urandom(12)
header = b"NSYNC1" + bytes([1, 2]) + nonce + b"ident\0\0\0" + bytes(4)
open(sys.argv[3], "wb").write(header + AESGCM(key).encrypt(nonce, plain, header))
PY
"$host" bundle open "$key" <"$work/py.bin" >"$work/py.out" 2>"$work/py.err"
cmp -s "$work/py.out" "$work/inc.bundle" && [[ "$(cat "$work/py.err")" == "kind 2" ]]
check python-sealed-container-opens $? "$(cat "$work/py.err")"
poke() {  # poke OFFSET BYTE < IN > OUT
    /usr/bin/python3 -c 'import sys; d = bytearray(sys.stdin.buffer.read()); d[int(sys.argv[1])] = int(sys.argv[2]); sys.stdout.buffer.write(d)' "$@"
}
decryption='decryption failed — wrong password or corrupted data'
poke 7 2 <"$work/c1.bin" | "$host" bundle open "$key" >/dev/null 2>"$work/err"
[[ $? == 1 && "$(cat "$work/err")" == "$decryption" ]]
check kind-1-set-to-2 $? "$(cat "$work/err")"
poke 7 3 <"$work/c1.bin" | "$host" bundle open "$key" >/dev/null 2>"$work/err"
[[ $? == 1 && "$(cat "$work/err")" == "encryption failed: unknown bundle type byte: 0x03" ]]
check kind-3 $? "$(cat "$work/err")"
head -c 47 "$work/c1.bin" | "$host" bundle open "$key" >/dev/null 2>"$work/err"
[[ $? == 1 && "$(cat "$work/err")" == "$decryption" ]]
check forty-seven-bytes $? "$(cat "$work/err")"

# --- The git-scheduler commands and the Drive authorisation ---------------------------------------
out=$("$host" call sync_status '{}' 2>>"$log")
[[ $? == 0 && "$out" == '{"backend":"none","state":"disabled","last_sync":null,"last_error":null,"pending_conflicts":0}' ]]
check sync-status $? "$out"
out=$("$host" call sync_now '{}' 2>>"$log")
[[ $? == 1 && "$out" == '"sync not configured"' ]]
check sync-now $? "$out"
out=$("$host" call sync_v2_gdrive_auth '{}' 2>>"$log")
[[ $? == 1 && "$out" == '"Google Drive credentials not configured (GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET)"' ]]
check gdrive-auth $? "$out"
out=$("$host" call --keep-going sync_stop '{}' sync_resolve_conflict '{"path":"a.md","resolution":"keep_local"}' 2>>"$log")
[[ "$out" == $'null\n"sync not configured"' ]]
check sync-stop-and-resolve $? "$out"

# An unlock with the hosted backend leaves the scheduler off and warns of nothing.
cfg="$vault/.securenotes/config.json"
jq '.sync_backend = "hosted"' "$cfg" >"$work/cfg" && cat "$work/cfg" >"$cfg"
"$host" call --vault "$vault" --password 'pass phrase for tests' sync_status '{}' >"$work/out" 2>"$work/unlock.log"
st=$?
[[ $st == 0 && $(jq -r .sync_backend "$cfg") == hosted && "$(cat "$work/out")" == *'"backend":"none","state":"disabled"'* ]] &&
    ! grep -q 'Failed to start sync' "$work/unlock.log"
check hosted-unlock-no-warning $? "$(cat "$work/out")" "$(grep -i sync "$work/unlock.log")"

if [[ $fail != 0 ]]; then echo "--- host log"; tail -30 "$log"; fi
exit $fail
