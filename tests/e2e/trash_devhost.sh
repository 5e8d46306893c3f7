#!/bin/bash
# The trash commands through the dev host: a deleted page is listed, comes back byte for byte at
# its path or beside an occupant that stays untouched, the history says so, and emptying counts.
# Usage: trash_devhost.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
vault="$work/vault"
call() { "$host" call --vault "$vault" --password 'pass phrase for tests' "$@" 2>>"$work/host.log"; }
last() { tail -n 1; }

out=$(call create_page '{"title":"Recipe","folder":"food","content":"flour and water\n:::secret[oven]\ncode: Fig-Oak-4417\n:::\n"}' | last)
path=$(jq -r .path <<<"$out")
cp "$vault/$path" "$work/recipe.saved"

# Deleted, listed, restored at its path byte for byte.
call delete_page "$(jq -cn --arg p "$path" '{path: $p}')" >/dev/null
listed=$(call trash_list '{}' | last)
id=$(jq -r --arg p "$path" '.[] | select(.original_path == $p and .title == "Recipe") | .id' <<<"$listed")
[[ -n "$id" && ! -e "$vault/$path" ]] && ok listed || bad listed "$listed"
out=$(call trash_restore "$(jq -cn --arg i "$id" '{entryId: $i}')" | last)
[[ "$(jq -r .path <<<"$out")" == "$path" ]] && cmp -s "$vault/$path" "$work/recipe.saved" &&
    [[ "$(jq -r .content <<<"$out")" == *"code: Fig-Oak-4417"* ]] &&
    ok restored-byte-identical || bad restored-byte-identical "$out"
subject=$(git -C "$vault" log -1 --format=%s)
[[ "$subject" == *"Restored: Recipe"* ]] && ok history-says-restored || bad history-says-restored "$subject"
[[ "$(call trash_list '{}' | last)" == "[]" ]] && ok entry-gone || bad entry-gone

# The path taken meanwhile: a new name in the same folder, the occupant untouched.
call delete_page "$(jq -cn --arg p "$path" '{path: $p}')" >/dev/null
printf -- '---\nid: 00000000-0000-4000-8000-0000000000aa\ntitle: Occupant\nfolder: food\n---\nmine\n' >"$vault/$path"
cp "$vault/$path" "$work/occupant.saved"
id=$(call trash_list '{}' | last | jq -r '.[0].id')
out=$(call trash_restore "$(jq -cn --arg i "$id" '{entryId: $i}')" | last)
new=$(jq -r .path <<<"$out")
[[ "$new" == food/* && "$new" != "$path" ]] && cmp -s "$vault/$new" "$work/recipe.saved" &&
    cmp -s "$vault/$path" "$work/occupant.saved" &&
    ok restored-beside-occupant || bad restored-beside-occupant "$out"

# Emptying answers how many entries went, and leaves no entry file behind.
for t in One Two Three; do
    p=$(call create_page "$(jq -cn --arg t "$t" '{title: $t, folder: "bin", content: "x\n"}')" | last | jq -r .path)
    call delete_page "$(jq -cn --arg p "$p" '{path: $p}')" >/dev/null
done
[[ "$(call trash_empty '{}' | last)" == 3 ]] && ok empty-counts || bad empty-counts
left=$(find "$vault/.securenotes/trash" -name '*.md' -o -name '*.json' | wc -l)
[[ "$left" == 0 && "$(call trash_empty '{}' | last)" == 0 ]] && ok empty-removes-files || bad empty-removes-files "$left"

# Ill-formed ids are refused in the store's words.
out=$("$host" call --vault "$vault" --password 'pass phrase for tests' trash_purge '{"entryId":"../x"}' 2>/dev/null)
[[ "$out" == '"trash error: not a trash entry id: ../x"' ]] && ok purge-refuses-bad-id || bad purge-refuses-bad-id "$out"

git -C "$vault" fsck --strict >/dev/null 2>&1 && ok git-fsck || bad git-fsck
git -C "$vault" log -p --all | grep -q 'Fig-Oak-4417' && bad secret-in-history || ok no-secret-in-history
finish
