#!/bin/bash
# Faults an attacker or a careless user could reach, driven through the dev host and judged by
# git and the files on disk: a secret block with a fence left open in it, links into the private
# folders, a NUL in a folder name, interrupted creation, two processes on one vault, a query too
# large to answer.
# Usage: vault_faults.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
py=/usr/bin/python3
work_dir
vault="$work/vault"
mkdir -p "$vault"
pw='pass phrase for tests'
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
last() { tail -1; }
field() { $py -c 'import json,sys; v=json.loads(sys.stdin.read().splitlines()[-1]); [v:=v[k] for k in sys.argv[1:]]; print(v if isinstance(v,str) else json.dumps(v))' "$@"; }
# The index's files by name alone, as each open's catch-up may write to them; the page listing kept
# between runs not at all, as each run that lists the pages writes it anew.
snapshot() {
    (cd "$1" && find . \( -path ./index -o -path ./page-listing \) -prune -o -type f -print0 | sort -z |
        xargs -0 sha256sum && find ./index | sort)
}

# --- A secret block holding a fence that is never closed inside it. ---
body=':::secret[Bank]\npassword: hunter2secret\n```\nnotes\n:::\n'
out=$(call create_page "{\"title\":\"Bank\",\"folder\":\"credentials\",\"content\":\"$body\"}")
path=$(echo "$out" | field path)
grep -q 'enc:v1:' "$vault/$path" && ! grep -q hunter2secret "$vault/$path"
check fenced-block-created-encrypted $? 0
body2=':::secret[Bank]\npassword: hunter2secret\n```\nnotes, second version\n:::\nafter the block\n'
call update_page "{\"path\":\"$path\",\"content\":\"$body2\"}" >/dev/null
grep -q 'enc:v1:' "$vault/$path" && ! grep -q hunter2secret "$vault/$path"
check fenced-block-updated-encrypted $? 0
call read_page "{\"path\":\"$path\"}" | last | $py -c '
import json, sys
sys.exit(0 if json.loads(sys.stdin.read())["content"] == json.loads("\"" + sys.argv[1] + "\"") else 1)' "$body2"
check fenced-block-reads-back $? 0
! grep -rq hunter2secret "$vault" && ! git -C "$vault" log -p --all | grep -q hunter2secret
check fenced-block-nowhere-in-clear $? 0
[[ "$(call search_pages '{"query":"hunter2secret","scope":"all","includeAiMemory":true,"limit":10}' | last)" == "[]" ]]
check fenced-block-not-searchable $? 0

# --- Links inside the vault into .git and .securenotes. ---
call create_page '{"title":"Work","folder":"work","content":"page in work\n"}' >/dev/null
work_page=$(cd "$vault" && ls work/*.md)
ln -s ../.git "$vault/personal/g"
ln -s ../.securenotes "$vault/personal/s"
call list_folders '{}' >/dev/null
before=$(snapshot "$vault/.securenotes")
out=$(call --keep-going \
    delete_folder '{"name":"personal/g/objects","action":"delete_pages"}' \
    rename_folder '{"oldName":"personal/s/index","newName":"moved-index"}' \
    create_page '{"title":"Leak","folder":"personal/s","content":"x\n"}' \
    move_page "{\"path\":\"$work_page\",\"newFolder\":\"personal/s\"}" \
    delete_folder '{"name":"work","action":"move_pages:personal/s"}' \
    create_folder '{"name":"personal/g/new"}')
[[ $(grep -c '^"page not found: personal/[gs]' <<<"$out") == 6 ]]
check links-refused "$?" 0
[[ "$(snapshot "$vault/.securenotes")" == "$before" && -f "$vault/$work_page" ]]
check private-folder-unchanged $? 0
git -C "$vault" log --oneline >/dev/null 2>&1 && git -C "$vault" fsck --full --strict >/dev/null 2>&1
check git-still-sound $? 0
folders=$(call list_folders '{}' | last)
! grep -q 'personal/[gs]' <<<"$folders" && grep -q '"personal"' <<<"$folders"
check links-not-listed $? 0
rm "$vault/personal/g" "$vault/personal/s"

# --- An attachment folder that links to .securenotes. ---
ln -s ../.securenotes "$vault/personal/_media"
out=$(call create_page '{"title":"Media","folder":"personal","content":"![k](_media/vault.key) [c](_media/config.json)\n"}')
media_page=$(echo "$out" | field path)
call move_page "{\"path\":\"$media_page\",\"newFolder\":\"shared\"}" >/dev/null
check media-move-answers $? 0
! git -C "$vault" ls-files | grep -qE 'vault\.key|config\.json'
check media-not-in-history $? 0
key_sum=$(sha256sum <"$vault/.securenotes/vault.key")
! find "$vault" -path "$vault/.securenotes" -prune -o -path "$vault/.git" -prune -o -type f -print0 |
    xargs -0 sha256sum | grep -q "${key_sum%% *}"
check media-key-not-copied $? 0
rm "$vault/personal/_media"

# --- A NUL in a folder name. ---
out=$(timeout 20 "$host" call --vault "$vault" --password "$pw" --keep-going \
    create_page '{"title":"Nul","folder":"gen\u0000eral","content":"x\n"}' \
    create_folder '{"name":"gen\u0000eral"}' \
    move_page "{\"path\":\"$work_page\",\"newFolder\":\"gen\\u0000eral\"}" 2>>"$work/host.log")
[[ $? != 124 && $(grep -c '^"invalid folder name: invalid folder path: gen\\u0000eral"$' <<<"$out") == 3 ]]
check nul-folder-refused $? 0
[[ ! -e "$vault/gen" && -f "$vault/$work_page" ]]
check nul-folder-creates-nothing $? 0

# --- Creation killed early, twenty times. ---
# Killed before its key file was written, a creation starts again; killed after, the folder is a
# vault already, and it opens with the password.
interrupted() {  # create, kill at a random moment within 200 ms, then create and unlock
    local dir="$work/killed-$1"
    mkdir -p "$dir"
    "$host" call create_vault "{\"password\":\"$pw\",\"vaultDir\":\"$dir\"}" >/dev/null 2>&1 &
    local pid=$!
    sleep "0.$(printf '%03d' $((RANDOM % 200)))"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    local out rk
    out=$("$host" call create_vault "{\"password\":\"$pw\",\"vaultDir\":\"$dir\"}" 2>/dev/null | tail -1)
    rk=$(field recovery_key <<<"$out" 2>/dev/null)
    [[ ${#rk} == 44 || $out == "\"vault already exists at $dir\"" ]] &&
        "$host" call unlock_vault "{\"password\":\"$pw\",\"vaultDir\":\"$dir\"}" >/dev/null 2>&1 &&
        touch "$work/recovered-$1"
    rm -rf "$dir"
}
for round in 0 1 2 3 4; do
    for k in 1 2 3 4; do interrupted $((round * 4 + k)) & done
    wait
done
ok=$(ls "$work" | grep -c '^recovered-')
[[ $ok == 20 ]]
check interrupted-creation-recovers $? 0

# --- Two dev hosts on one vault, each creating and editing 25 pages. ---
writer() {
    local args=()
    for i in $(seq -w 1 25); do
        args+=(create_page "{\"title\":\"$1 $i\",\"folder\":\"$1\",\"content\":\"kumquat word uniq$1$i\n\"}")
    done
    call "${args[@]}" >"$work/$1.out" || return 1
    local edits=()
    for p in $(grep -o "\"path\":\"$1/[^\"]*\"" "$work/$1.out" | cut -d'"' -f4); do
        edits+=(update_tags "{\"path\":\"$p\",\"tags\":[\"$1\"]}")
    done
    call "${edits[@]}" >/dev/null
}
writer alpha &
a=$!
writer beta &
b=$!
wait $a && wait $b
check two-writers-answer $? 0
hits=$(call search_pages '{"query":"kumquat","scope":"all","includeAiMemory":true,"limit":100}' | last)
[[ $($py -c 'import json,sys; print(len(json.loads(sys.argv[1])))' "$hits") == 50 ]]
check two-writers-all-indexed $? 0
searches=()
for who in alpha beta; do
    for i in $(seq -w 1 25); do
        searches+=(search_pages "{\"query\":\"uniq$who$i\",\"scope\":\"all\",\"includeAiMemory\":true,\"limit\":5}")
    done
done
call "${searches[@]}" | tail -50 | $py -c '
import json, sys
counts = [len(json.loads(l)) for l in sys.stdin]
sys.exit(0 if counts == [1] * 50 else 1)'
check two-writers-each-word-found $? 0
[[ $(git -C "$vault" ls-files alpha beta | wc -l) == 50 ]]
check two-writers-all-in-history $? 0

# --- A query far too large answers at once with a clear error. ---
q="a*"
for _ in $(seq 2 3000); do q+=" OR a*"; done
out=$(timeout 20 "$host" call --vault "$vault" --password "$pw" search_pages \
    "{\"query\":\"$q\",\"scope\":\"all\",\"includeAiMemory\":true,\"limit\":10}" 2>>"$work/host.log" | last)
[[ "$out" == '"query parse error: query too long: 17996 bytes, at most 4096 are searched"' ]]
check huge-query-refused $? 0

finish
