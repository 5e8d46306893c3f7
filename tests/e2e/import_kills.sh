#!/bin/bash
# A 10,000-row import through the dev host killed with SIGKILL, 20 times over, each a short
# random while (under half a second) after its first progress event: after every kill each page file in the vault is
# whole, the next commit records only whole pages and no temporary file, the listing counts the
# page files and nothing else; at the end git fsck finds the history sound.
# Usage: import_kills.sh PATH-TO-nuvrel-devhost PEERS-DIR
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/import_lib.sh"
work_dir
at_exit='kill -9 "${importer:-}" 2>/dev/null'
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
py=/usr/bin/python3
pw='pass phrase for tests'
vault="$work/vault"
rounds=20

call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
call touch_activity '{}' >/dev/null || abort create "$(tail -n 5 "$work/host.log")"

# The imported page files that are not whole: empty, cut short, or without their closing line.
# A whole one is its front matter and one sealed block: "---" ... "---", then ":::secret[...]" to ":::".
broken_pages() {
    "$py" - "$vault/web" <<'PY'
import os, sys
for name in sorted(os.listdir(sys.argv[1])):
    if not name.endswith(".md") or name.startswith("."):
        continue
    text = open(os.path.join(sys.argv[1], name), "rb").read()
    head, sep, body = text.partition(b"\n---\n")
    if not (text.startswith(b"---\n") and sep and body.startswith(b":::secret[") and body.endswith(b"\n:::\n")):
        print(f"{name} ({len(text)} bytes)")
PY
}

for round in $(seq 1 "$rounds"); do
    lastpass_rows "$work/rows.csv" "$round"
    killed_import "round-$round"
    [[ -s "$work/reply" ]] && abort "round-$round-killed-mid-import" "it had ended: $(cat "$work/reply")"

    broken=$(broken_pages)
    [[ -z $broken ]] || bad "round-$round-pages-whole" "$broken"
    # The next change commits whatever the killed import left.
    call create_page '{"title":"After round '"$round"'","folder":"notes","content":"x\n"}' >/dev/null ||
        abort "round-$round-commit" "$(tail -n 5 "$work/host.log")"
    dirty=$(git -C "$vault" status --porcelain)
    [[ -z $dirty ]] || bad "round-$round-all-committed" "$dirty"
    # ls-tree -l: mode, type, object, size, path.
    in_head=$(git -C "$vault" ls-tree -r -l HEAD | awk '$5 ~ /\.md$/ && $4 == 0 {print $5}
        $5 ~ /\.tmp$/ || ($5 ~ /(^|\/)\.[^\/]*$/ && $5 != ".gitignore") {print $5}')
    [[ -z $in_head ]] || bad "round-$round-head-holds-only-whole-pages" "$in_head"
    # The round's pages go (the next commit records that), so every round works on a small vault;
    # what else the kills left stays for the listing below.
    find "$vault/web" -maxdepth 1 -name '*.md' -delete
done
((fail == 0)) && ok "kills-$rounds-pages-whole-and-recorded"
check_true a-commit-after-each-round \
    '[[ $(git -C "$vault" log --format=%s | grep -c "^Update: After round ") == "$rounds" ]]'
# What the kills left beside the pages (their temporary files) is no page to the listing.
check listing-counts-page-files "$(call list_pages '{}' | jq '[.[] | select(.path | startswith("web/"))] | length')" 0

fsck=$(git -C "$vault" fsck --full --strict 2>&1)
check_true git-fsck-clean '[[ $? == 0 && -z $(grep -v "^Checking\|^notice" <<<"$fsck") ]]' "$fsck"
# Every page file ever committed, not only the last tree, is whole: no empty blob under a page name.
empty=$(git -C "$vault" rev-list --objects --all |
    git -C "$vault" cat-file --batch-check='%(objecttype) %(objectsize) %(rest)' |
    awk '$1 == "blob" && $2 == 0 && $3 ~ /\.md$/ {print $3}')
check empty-page-in-history "$empty" ""

finish
