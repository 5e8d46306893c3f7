#!/bin/bash
# A pull killed (SIGKILL) while it checks out 3,000 pages another device added, through
# `nuvrel-devhost call` against the sync stand-in: no page on disk is empty or cut short, no
# commit holds an empty page, nothing the other device wrote is committed as this device's own;
# the next pull brings the vault to the other device's tree, and git fsck finds it sound.
# Usage: sync_pull_kill.sh PATH-TO-nuvrel-devhost STANDINS-DIR   (run inside its own dbus-run-session)
set -u
host="$1"
standins="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"
work_dir
at_exit='kill -9 "${puller:-}" 2>/dev/null'
private_home
mkdir -p "$HOME"
printf '[init]\n\tdefaultBranch = main\n[user]\n\tname = t\n\temail = t@t\n' >"$HOME/.gitconfig"
pw='correct horse battery'
log="$work/host.log"
a="$work/a"
b="$work/b"
pages=3000
empty_blob=e69de29bb2d1d6434b8b29ae775ad8c2e48c5391
on() { local v="$1"; shift; "$host" call --vault "$v" --password "$pw" "$@" 2>>"$log"; }

start_keyring_and_standin
token="acct_e2e_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token" '{token: $t, email: "me@example.com"}')"
setup_args=$(jq -cn --arg u "$server" '{backend: "hosted", serverUrl: $u}')

# --- A and B hold the same vault at v1 -----------------------------------------------------------
"$host" call create_vault "$(jq -cn --arg p "$pw" --arg d "$a" '{password: $p, vaultDir: $d}')" >/dev/null 2>>"$log" ||
    abort create-vault
settings "$a"
on "$a" create_page '{"title":"Before","folder":"personal","content":"on both devices\n"}' >/dev/null
check a-setup "$(on "$a" sync_v2_setup "$setup_args" | jq -r .status)" registered
check a-push-v1 "$(on "$a" sync_v2_push '{}' | jq -c '[.bundle_type, .version]')" '["snapshot",1]'
cp -a "$a" "$b"
rm "$b/.securenotes/sync.json"
check b-setup "$(on "$b" sync_v2_setup "$setup_args" | jq -r .status)" registered
check b-pull-v1 "$(on "$b" sync_v2_pull '{}' | jq -c .versions_applied)" '[1]'
b_before=$(git -C "$b" rev-parse HEAD)

# --- A adds 3,000 pages and pushes them as v2 ----------------------------------------------------
mkdir -p "$work/incoming"
/usr/bin/python3 - "$work/incoming" "$pages" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
line = "A line of the page that the other device checks out, long enough to take a while.\n"
for i in range(n):
    with open(os.path.join(folder, f"page-{i:05}.md"), "w") as f:
        f.write(f"# Incoming {i}\n\n" + line * 40)
PY
out=$(on "$a" utility_import_folder "$(jq -cn --arg f "$work/incoming" '{folderPath: $f, targetFolder: "incoming"}')")
check a-imported "$(find "$a/incoming" -name '*.md' | wc -l)" "$pages" "$out"
check a-committed "$(git -C "$a" status --porcelain)" ""
check a-push-v2 "$(on "$a" sync_v2_push '{}' | jq -c '[.bundle_type, .version]')" '["incremental",2]'
a_head=$(git -C "$a" rev-parse HEAD)

# --- B's pull, killed once the checkout is under way ---------------------------------------------
incoming_on_b() { find "$b/incoming" -maxdepth 1 -name '*.md' 2>/dev/null | wc -l; }
"$host" call --vault "$b" --password "$pw" sync_v2_pull '{}' >"$work/reply" 2>>"$log" &
puller=$!
until_true '(( $(incoming_on_b) > 0 )) || ! kill -0 "$puller" 2>/dev/null' 240 0.01 ||
    abort pull-started "$(tail -n 5 "$log")"
kill -9 "$puller" 2>/dev/null
wait "$puller" 2>/dev/null
puller=
[[ -s "$work/reply" ]] && abort pull-killed-mid-checkout "it had ended: $(cat "$work/reply")"
written=$(incoming_on_b)
check_true killed-during-checkout '(( written > 0 && written < pages ))' "$written of $pages pages on disk"
echo "     ($written of $pages incoming pages were on disk at the kill)"

# whole_pages: the incoming pages on B that are not A's page byte for byte (empty, cut short).
not_whole() {
    local f
    for f in "$b"/incoming/*.md; do
        [[ -e $f ]] || continue
        cmp -s "$f" "$a/incoming/${f##*/}" || echo "${f##*/} ($(stat -c %s "$f") bytes)"
    done
}
# empty_in_history REPO: commits of any reference that hold an empty page.
empty_in_history() {
    local c
    for c in $(git -C "$1" rev-list --all); do
        git -C "$1" ls-tree -r "$c" | awk -v e="$empty_blob" -v c="$c" '$3 == e && $4 ~ /\.md$/ {print c, $4}'
    done
}
check killed-no-empty-page "$(find "$b" -path "$b/.git" -prune -o -name '*.md' -empty -print)" ""
check killed-pages-whole "$(not_whole | head -5)" ""
check killed-head-unmoved "$(git -C "$b" rev-parse HEAD)" "$b_before"
check killed-no-empty-page-committed "$(empty_in_history "$b")" ""

# --- The next pull finds what the killed one left, puts it back and applies v2 whole ------------
out=$(on "$b" sync_v2_pull '{}')
check next-pull "$(jq -c '[.versions_applied, .conflicts, .resolved]' <<<"$out")" '[[2],[],[]]'
check next-pull-head "$(git -C "$b" rev-parse HEAD)" "$a_head"
# Every commit B holds is one of A's: nothing was recorded as this device's own change.
check no-local-commit "$(git -C "$b" rev-list --all | while read -r c; do
    git -C "$a" cat-file -e "$c^{commit}" 2>/dev/null || git -C "$b" log -1 --format='%h %s' "$c"; done)" ""
check next-pull-clean "$(git -C "$b" status --porcelain)" ""
check next-pull-tree "$(git -C "$b" ls-files -s | md5sum)" "$(git -C "$a" ls-files -s | md5sum)"
check next-pull-pages "$(diff -r "$a/incoming" "$b/incoming" 2>&1 | head -5)" ""
check next-pull-no-empty-page-committed "$(empty_in_history "$b")" ""
check next-pull-synced "$(jq .last_synced_version "$b/.securenotes/sync.json")" 2
check fsck "$(git -C "$b" fsck --strict 2>&1 | grep -v '^dangling' | head -3)" ""

if [[ $fail != 0 ]]; then echo "--- host log"; tail -40 "$log"; fi
finish
