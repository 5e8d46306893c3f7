#!/bin/bash
# Restoring a page, scrubbing a leaked value out of a page's recent versions and resetting the
# whole history, through the dev host, with the git command line as the judge.
# Usage: history_rewrite.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
mkdir -p "$HOME"
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
vault="$work/vault"
log="$work/host.log"
call() { "$host" call --vault "$vault" --password 'pass phrase for tests' "$@" 2>>"$log"; }
g() { git -C "$vault" "$@"; }
head_id() { g rev-parse HEAD; }
json() { jq -cn "$@"; }
update() { json --arg p "$1" --arg c "$2" '{path: $p, content: $c}'; }
retitle() { json --arg p "$1" --arg t "$2" '{path: $p, title: $t}'; }
scrub() { json --arg p "$1" --arg v "$2" '{path: $p, values: [$v]}'; }
new_page() {  # new_page TITLE CONTENT -> path
    call create_page "$(json --arg t "$1" --arg c "$2" '{title: $t, folder: "personal", content: $c}')" | jq -r .path
}

# --- Restore ---------------------------------------------------------------------------------
page=$(new_page "Trip" $'alpha plan\n')
first=$(head_id)
call update_page "$(update "$page" $'beta plan\n')" >/dev/null
printf '\n# kept by hand\n' >>"$vault/.gitignore"
call git_commit '{}' >/dev/null
out=$(call git_restore_to_commit "$(json --arg o "$first" --arg p "$page" '{oid: $o, path: $p}')")
check restore-answers $? 0 "$out"
[[ "$out" == "\"$(head_id)\"" ]]
check restore-replies-new-head $? 0 "reply $out, head $(head_id)"
cmp -s <(g show "$first:$page") "$vault/$page"
check restore-page-equals-old-version $? 0
subject=$(g log -1 --format=%s)
[[ "$subject" == "Restore: $(basename "$page" .md) — to ${first:0:8} — "* ]]
check restore-subject $? 0 "$subject"
[[ -z "$(g status --porcelain)" ]]
check restore-leaves-tree-clean $? 0 "$(g status --porcelain)"
hits=$(call search_pages '{"query":"alpha","scope":"all","includeAiMemory":false,"limit":10}' | jq -r '.[].path')
stale=$(call search_pages '{"query":"beta","scope":"all","includeAiMemory":false,"limit":10}' | jq -r '.[].path')
[[ "$hits" == "$page" && -z "$stale" ]]
check restore-reindexes-page $? 0 "alpha: $hits" "beta: $stale"

before=$(sha256sum <"$vault/.gitignore")
head_before=$(head_id)
out=$(call git_restore_to_commit "$(json --arg o "$first" '{oid: $o, path: ".gitignore"}')")
[[ $? == 1 && "$out" == '"page not found: .gitignore"' && "$(sha256sum <"$vault/.gitignore")" == "$before" &&
   "$(head_id)" == "$head_before" ]]
check restore-refuses-gitignore $? 0 "$out"

# --- Scrub: the value in the three versions below a fixed HEAD --------------------------------
leak='tangerine-walrus-4471'
locker=$(new_page "Locker" $'locker note\n')
clean=$(head_id)
for i in 1 2 3; do
    call update_page "$(update "$locker" "locker note $i $leak"$'\n')" \
        update_title "$(retitle "$locker" "Locker $leak")" >/dev/null
done
call update_title "$(retitle "$locker" "Locker")" \
    update_page "$(update "$locker" $'locker note\n:::secret[locker]\ncode: '"$leak"$'\n:::\n')" >/dev/null
! grep -q "$leak" "$vault/$locker" && [[ $(g log --format=%s -4 | grep -c "$leak") == 3 ]]
check scrub-setup-leaks-in-three-versions $? 0
g tag clean-locker "$clean"
g gc -q
[[ -z "$(find "$vault/.git/objects" -path '*/pack' -prune -o -path '*/info' -prune -o -type f -print)" ]]
check scrub-setup-everything-packed $? 0
stamps_before=$(g log --format='%an %ae %at %cn %ce %ct' -4)
count_before=$(g rev-list --count HEAD)

# One more page change in the same run commits through the history the scrub left.
out=$(call git_scrub_page_history "$(scrub "$locker" "$leak")" update_page "$(update "$locker" $'locker note, later\n')")
check scrub-answers $? 0 "$out"
[[ "$(head -1 <<<"$out")" == '{"kind":"rewrote","commits":4,"remaining_objects":0}' ]]
check scrub-rewrote-four $? 0 "$out"
[[ $(g log -p --all | grep -c "$leak") == 0 ]]
check scrub-log-all-clean $? 0
[[ $(g cat-file --batch-all-objects --batch | grep -ac "$leak") == 0 ]]
check scrub-no-object-holds-value $? 0
! grep -raq "$leak" "$vault/.git"
check scrub-no-file-under-git-holds-value $? 0 "$(grep -ral "$leak" "$vault/.git")"
[[ "$(g rev-parse clean-locker)" == "$clean" ]] && g merge-base --is-ancestor "$clean" HEAD
check scrub-tag-keeps-its-commit $? 0
[[ "$(g log --format='%an %ae %at %cn %ce %ct' -4 HEAD~1)" == "$stamps_before" &&
   $(g rev-list --count HEAD) == $((count_before + 1)) ]]
check scrub-keeps-authors-and-times $? 0
[[ ! -e "$vault/.git.old" ]]
check scrub-leaves-no-old-copy $? 0
[[ $(g log -1 --format=%s) == "Update: Locker — "* && -z "$(g status --porcelain)" ]]
check scrub-next-change-committed $? 0
fsck=$(g fsck --full --strict 2>&1)
check scrub-fsck-clean $? 0 "$fsck"

# --- Scrub refusals: the branch stays where it was --------------------------------------------
refused() {  # refused NAME PAGE VALUE REASON
    local before out
    before=$(head_id)
    out=$(call git_scrub_page_history "$(scrub "$2" "$3")")
    [[ "$out" == "$(json --arg r "$4" '{kind: "left_in_history", reason: $r}')" && "$(head_id)" == "$before" &&
       ! -e "$vault/.git.old" ]]
    check "$1" $? 0 "$out"
}
leak2='persimmon-otter-9023'
tagged=$(new_page "Tagged" $'tagged note\n')
call update_page "$(update "$tagged" "tagged note $leak2"$'\n')" >/dev/null
g tag holds-value
call update_page "$(update "$tagged" $'tagged note fixed\n')" >/dev/null
refused scrub-refuses-tagged-version "$tagged" "$leak2" "the value is also reachable from another reference"
g tag -d holds-value >/dev/null

leak3='kumquat-heron-5517'
kept=$(new_page "Kept" "kept note $leak3"$'\n')
refused scrub-refuses-value-still-in-page "$kept" "$leak3" "the page itself still holds the value"

# --- Reset ----------------------------------------------------------------------------------
out=$(call git_reset_history '{}')
check reset-answers $? 0 "$out"
[[ "$out" == "\"$(head_id)\"" && $(g rev-list --count HEAD) == 1 && "$(g log -1 --format=%B)" == "Version history reset" ]]
check reset-one-commit $? 0 "$(g log --format='%H %s')"
[[ ! -e "$vault/.git.old" && -z "$(g status --porcelain)" ]]
check reset-leaves-no-old-copy $? 0
fsck=$(g fsck --full --strict 2>&1)
check reset-fsck-clean $? 0 "$fsck"

# --- Opening the vault undoes a reset that was cut off ----------------------------------------
warning='[git] an interrupted history reset was undone; the old history is in place'
reset_head=$(head_id)
mv "$vault/.git" "$vault/.git.old"
: >"$log"
call touch_activity '{}' >/dev/null
[[ "$(head_id)" == "$reset_head" && ! -e "$vault/.git.old" ]] && grep -qF "$warning" "$log"
check unlock-puts-old-history-back $? 0 "$(grep -F '[git]' "$log")"

mv "$vault/.git" "$vault/.git.old"
git init -q "$vault"
: >"$log"
call touch_activity '{}' >/dev/null
[[ "$(head_id)" == "$reset_head" && ! -e "$vault/.git.old" ]] && grep -qF "$warning" "$log"
check unlock-replaces-history-without-commit $? 0 "$(grep -F '[git]' "$log")"

cp -a "$vault/.git" "$vault/.git.old"
call update_page "$(update "$page" $'gamma plan\n')" >/dev/null
newer=$(head_id)
: >"$log"
call touch_activity '{}' >/dev/null
[[ "$(head_id)" == "$newer" && -d "$vault/.git.old" ]] && ! grep -qF "$warning" "$log"
check unlock-keeps-history-with-commits $? 0

finish
