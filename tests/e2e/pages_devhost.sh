#!/bin/bash
# The page and folder commands through the dev host on a fresh vault: secrets stay off the
# disk, moves and folder deletions lose no page, search follows, git history stays sound.
# Usage: pages_devhost.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
py=/usr/bin/python3
work_dir
vault="$work/vault"
mkdir -p "$vault"
call() { "$host" call --vault "$vault" --password 'pass phrase for tests' "$@" 2>>"$work/host.log"; }
field() { $py -c 'import json,sys; v=json.loads(sys.stdin.read().splitlines()[-1]); [v:=v[k] if not k.isdigit() else v[int(k)] for k in sys.argv[1:]]; print(v if isinstance(v,str) else json.dumps(v))' "$@"; }
md_count() { find "$1" -maxdepth 1 -name '*.md' | wc -l; }

# A secret block is stored encrypted; the reply carries the plain value.
out=$(call create_page '{"title":"Bank","folder":"credentials","content":"Bank login\n:::secret[bank]\npassword: Zebra-Quartz-9081\n:::\n"}')
path=$(echo "$out" | field path)
grep -q 'enc:v1:' "$vault/$path" && ! grep -q 'Zebra-Quartz-9081' "$vault/$path"
check create-stores-block-encrypted $? 0
[[ "$(echo "$out" | field content)" == *"password: Zebra-Quartz-9081"* ]]
check create-replies-plain $? 0

# A PEM key outside any block turns the page into an auto-encrypted one.
pem='-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----END OPENSSH PRIVATE KEY-----\n'
out=$(call update_page "{\"path\":\"$path\",\"content\":\"key below\n$pem\"}")
[[ "$(echo "$out" | field meta encrypted)" == true && "$(echo "$out" | field meta auto_encrypted)" == true ]]
check update-auto-encrypts $? 0
! grep -q BEGIN "$vault/$path" && grep -q 'auto_encrypted: true' "$vault/$path"
check update-leaves-no-pem $? 0

# Moving into its own folder, then onto a same-named page: no page is lost.
out=$(call create_page '{"title":"Plan","folder":"work","content":"plan alpha\n"}')
plan=$(echo "$out" | field path)
name=$(basename "$plan")
mkdir -p "$vault/archive"
sed -e 's/^id: .*/id: 00000000-0000-4000-8000-000000000001/' -e 's/plan alpha/plan beta/' "$vault/$plan" >"$vault/archive/$name"
out=$(call move_page "{\"path\":\"$plan\",\"newFolder\":\"work\"}")
[[ "$(echo "$out" | field path)" == "$plan" && $(md_count "$vault/work") == 1 ]]
check move-into-own-folder $? 0
out=$(call move_page "{\"path\":\"$plan\",\"newFolder\":\"archive\"}")
moved=$(echo "$out" | field path)
[[ "$moved" != "archive/$name" && $(md_count "$vault/archive") == 2 && $(md_count "$vault/work") == 0 ]] &&
    grep -q 'plan beta' "$vault/archive/$name" && grep -q 'plan alpha' "$vault/$moved"
check move-onto-same-name $? 0

# Folder deletion moving pages into archive when names clash.
for i in 1 2; do
    out=$(call create_page "{\"title\":\"Clash $i\",\"folder\":\"old\",\"content\":\"durian $i\n\"}")
    p=$(echo "$out" | field path)
    sed -e "s/^id: .*/id: 00000000-0000-4000-8000-00000000010$i/" -e "s/durian $i/durian archived $i/" \
        "$vault/$p" >"$vault/archive/$(basename "$p")"
done
mkdir -p "$vault/old/sub"
sed -e 's/^id: .*/id: 00000000-0000-4000-8000-000000000201/' -e 's/^folder: .*/folder: old\/sub/' \
    "$vault/$p" >"$vault/old/sub/$(basename "$p")"
before=$(( $(md_count "$vault/archive") + $(find "$vault/old" -name '*.md' | wc -l) ))
call rebuild_search_index '{}' >/dev/null
call delete_folder '{"name":"old","action":"move_pages:archive"}' >/dev/null
check delete-folder-answers $? 0
[[ ! -e "$vault/old" && $(md_count "$vault/archive") == "$before" ]]
check delete-folder-keeps-every-page $? 0
hits=$(call search_pages '{"query":"durian","scope":"all","includeAiMemory":false,"limit":50}' | tail -1)
echo "$hits" | $py -c '
import json, os, sys
hits = json.load(sys.stdin)
vault = sys.argv[1]
ok = len(hits) == 5 and all(h["path"].startswith("archive/") and os.path.isfile(os.path.join(vault, h["path"])) for h in hits)
sys.exit(0 if ok else 1)' "$vault"
check search-finds-new-paths $? 0
out=$(call delete_folder '{"name":"archive","action":"move_pages:archive/x"}')
[[ $? == 1 && -d "$vault/archive" ]]
check delete-folder-refuses-inner-target $? 0

# Flags, tags, title and folder commands, then the history.
call toggle_pin "{\"path\":\"$moved\"}" update_tags "{\"path\":\"$moved\",\"tags\":[\"t1\"]}" \
    update_title "{\"path\":\"$moved\",\"title\":\"Plan renamed\"}" create_folder '{"name":" Projects "}' \
    rename_folder '{"oldName":"Projects","newName":"Projects2"}' >/dev/null
check batch-of-changes $? 0
# Changes of one batch share a commit titled by the last of them.
log=$(git -C "$vault" log --format=%s)
for want in "Bank" "Plan" "Deleted folder: old" "Renamed folder: Projects → Projects2"; do
    grep -qF "$want" <<<"$log"
    check "git-log-has:$want" $? 0
done
git -C "$vault" show "HEAD:$moved" | grep -q '^title: Plan renamed$' &&
    git -C "$vault" show "HEAD:$moved" | grep -q '^pinned: true$'
check git-head-has-the-batch $? 0
[[ -z "$(git -C "$vault" status --porcelain)" ]]
check git-tree-clean $? 0
git -C "$vault" fsck --full --strict >/dev/null 2>&1
check git-fsck $? 0
finish
