#!/bin/bash
# A pull killed (SIGKILL) while it checks out 3,000 pages another device added, through
# `nuvrel-devhost call` against the sync stand-in: no page on disk is empty or cut short, no
# commit holds an empty page, nothing the other device wrote is committed as this device's own;
# the next pull brings the vault to the other device's tree, and git fsck finds it sound.
# Then a pull of 3,000 more pages, and of three pages both devices edit, killed during its
# checkout and again the moment its branch moved: after each restart the vault's opening resolves
# what the kill left before the first save (the log's order), and the three edits made at once
# (the window's save, PUT /api/pages, by hand) are on disk and in history after the next commit
# and after the next pull; the pages nobody edited are the other device's.
# Usage: sync_pull_kill.sh PATH-TO-nuvrel-devhost STANDINS-DIR   (run inside its own dbus-run-session)
set -u
host="$1"
standins="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"
work_dir
at_exit='kill -9 ${puller:-} ${opener:-} 2>/dev/null'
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
edited=()
for t in Saved Put Hand; do
    edited+=("$(on "$a" create_page "$(jq -cn --arg t "$t" '{title: $t, folder: "personal", content: "on both devices\n"}')" |
        jq -r .path)")
done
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
# pages_on_b FOLDER: how many pages B's FOLDER holds.
pages_on_b() { find "$b/$1" -maxdepth 1 -name '*.md' 2>/dev/null | wc -l; }
# kill_pull_in_checkout FOLDER NAME: B's pull, killed once its checkout has put a page into FOLDER.
kill_pull_in_checkout() {
    into=$1
    "$host" call --vault "$b" --password "$pw" sync_v2_pull '{}' >"$work/reply" 2>>"$log" &
    puller=$!
    until_true '(( $(pages_on_b "$into") > 0 )) || ! kill -0 "$puller" 2>/dev/null' 240 0.01 ||
        abort "$2-started" "$(tail -n 5 "$log")"
    kill -9 "$puller" 2>/dev/null
    wait "$puller" 2>/dev/null
    puller=
    [[ -s "$work/reply" ]] && abort "$2-killed-mid-checkout" "it had ended: $(cat "$work/reply")"
}
kill_pull_in_checkout incoming pull
written=$(pages_on_b incoming)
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

# --- A adds 3,000 more pages and edits the three pages B will edit too: v3 --------------------
mkdir -p "$work/incoming2"
for f in "$work"/incoming/*.md; do sed 's/^# Incoming/# Second incoming/' "$f" >"$work/incoming2/${f##*/}"; done
on "$a" utility_import_folder "$(jq -cn --arg f "$work/incoming2" '{folderPath: $f, targetFolder: "incoming2"}')" >/dev/null
for p in "${edited[@]}"; do
    on "$a" update_page "$(jq -cn --arg p "$p" '{path: $p, content: "edited on A\n"}')" >/dev/null
done
check a-push-v3 "$(on "$a" sync_v2_push '{}' | jq -c '[.bundle_type, .version]')" '["incremental",3]'

# B takes part in the local API with a Notes client.
notes=nvrn_$(printf '7%.0s' {1..64})
/usr/bin/python3 - "$b/.securenotes" "$notes" <<'PY'
import hashlib, json, sys
folder, tok = sys.argv[1:]
json.dump({"version": 1, "clients": [{"id": "c-notes", "name": "Notes tool", "scope": "Notes",
           "token_hash": hashlib.sha256(tok.encode()).hexdigest(), "hint": tok[-4:],
           "created_at": "2026-01-01T00:00:00Z", "namespaces": []}]}, open(folder + "/clients.json", "w"))
cfg = json.load(open(folder + "/config.json"))
cfg.update(local_api_enabled=True, local_api_port=0)
json.dump(cfg, open(folder + "/config.json", "w"), indent=2)
PY

# edit_at_open ROUND: B opens with the marker a kill left; the first command saves the first page
# as the window does, then the second goes through PUT /api/pages, the third is edited by hand
# (its updated_at too), and git_commit follows. The host's log is $work/open-ROUND.log.
answers=0
send() {
    echo "$1 $2" >&3
    answers=$((answers + 1))
    until_true '[[ $(wc -l <"$work/out") -ge $answers ]]' 60 || return 1
    sed -n "${answers}p" "$work/out"
}
edit_at_open() {
    local r=$1 port code
    rm -f "$work/in" "$work/out"
    mkfifo "$work/in"
    "$host" call --vault "$b" --password "$pw" --stdin <"$work/in" >"$work/out" 2>"$work/open-$r.log" &
    opener=$!
    exec 3>"$work/in"
    answers=0
    send update_page "$(jq -cn --arg p "${edited[0]}" --arg c "$r: saved in the window" '{path: $p, content: $c}')" >/dev/null
    port=$(send local_api_status '{}' | jq -r .port)
    code=$(curl -s -m 60 -o "$work/put" -w '%{http_code}' -X PUT -H "Authorization: Bearer $notes" \
        -H 'Content-Type: application/json' --data-binary "$(jq -cn --arg c "$r: put through the API" '{content: $c}')" \
        "http://127.0.0.1:$port/api/pages/$(jq -rn --arg p "${edited[1]}" '$p|@uri')")
    check "$r-put" "$code" 200 "$(cat "$work/put")"
    /usr/bin/python3 - "$b/${edited[2]}" "$r: edited by hand" <<'PY'
import datetime, re, sys
path, line = sys.argv[1:]
text = open(path).read()
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
head, body = text.split("\n---\n", 1)
open(path, "w").write(re.sub(r"(?m)^updated_at: .*$", "updated_at: " + now, head) + "\n---\n" + line + "\n")
PY
    send git_commit '{}' >/dev/null
    exec 3>&-
    wait "$opener"
    opener=
}
# edits_hold NAME ROUND: the round's three edits are on B's disk and in its HEAD.
edits_hold() {
    local i p want missing=
    local texts=("$2: saved in the window" "$2: put through the API" "$2: edited by hand")
    for i in 0 1 2; do
        p=${edited[$i]}
        want=${texts[$i]}
        grep -qF "$want" "$b/$p" || missing+="disk:$p "
        git -C "$b" show "HEAD:$p" 2>/dev/null | grep -qF "$want" || missing+="head:$p "
    done
    check "$1" "$missing" ""
}
# opened_first ROUND: the open resolved the marker before the local API could take a write.
opened_first() {
    local resolved api
    resolved=$(grep -n '\[git\] a sync checkout to .* was interrupted' "$work/open-$1.log" | head -1 | cut -d: -f1)
    api=$(grep -n 'Local API server started' "$work/open-$1.log" | head -1 | cut -d: -f1)
    check_true "$1-resolved-before-the-api" '[[ -n $resolved && -n $api && $resolved -lt $api ]]' \
        "$(grep -n 'git\]\|Local API' "$work/open-$1.log" | head -5)"
    check "$1-marker-gone" "$(ls "$b/.git/nuvrel-checkout" 2>/dev/null)" ""
}
b_before=$(git -C "$b" rev-parse HEAD)

# --- Killed during the checkout ------------------------------------------------------------------
kill_pull_in_checkout incoming2 pull2
check during-checkout-marker-left "$(ls "$b/.git/nuvrel-checkout")" "$b/.git/nuvrel-checkout"
check during-checkout-head-unmoved "$(git -C "$b" rev-parse HEAD)" "$b_before"
edit_at_open during-checkout
opened_first during-checkout
edits_hold during-checkout-after-the-commit during-checkout
check during-checkout-clean "$(git -C "$b" status --porcelain)" ""

# --- The same pull, now a merge, killed the moment its branch moved ------------------------------
before_move=$(git -C "$b" rev-parse HEAD)
/usr/bin/python3 - "$host" "$b" "$pw" "$log" <<'PY'
import os, subprocess, sys
host, vault, pw, log = sys.argv[1:]
ref = os.path.join(vault, ".git/refs/heads/main")
def seen():
    st = os.stat(ref)
    return st.st_ino, st.st_mtime_ns
before = seen()
p = subprocess.Popen([host, "call", "--vault", vault, "--password", pw, "sync_v2_pull", "{}"],
                     stdout=subprocess.DEVNULL, stderr=open(log, "a"))
while p.poll() is None and seen() == before:
    pass
p.kill()
p.wait()
PY
check_true branch-moved-at-the-kill '[[ $(git -C "$b" rev-parse HEAD) != "$before_move" ]]'
check branch-moved-marker-left "$(ls "$b/.git/nuvrel-checkout")" "$b/.git/nuvrel-checkout"
# The merge kept this device's edits: they are newer.
edits_hold during-checkout-after-the-next-pull during-checkout
edit_at_open branch-moved
opened_first branch-moved
edits_hold branch-moved-after-the-commit branch-moved

# --- The next pull --------------------------------------------------------------------------------
out=$(on "$b" sync_v2_pull '{}')
check last-pull "$(jq -c .versions_applied <<<"$out")" '[3]' "$out"
edits_hold branch-moved-after-the-next-pull branch-moved
check last-pull-clean "$(git -C "$b" status --porcelain)" ""
check last-pull-pages "$(diff -r "$a/incoming2" "$b/incoming2" 2>&1 | head -5)" ""
check last-pull-a-in-history "$(git -C "$b" merge-base --is-ancestor "$(git -C "$a" rev-parse HEAD)" HEAD && echo yes)" yes
check last-pull-no-empty-page-committed "$(empty_in_history "$b")" ""
check last-pull-fsck "$(git -C "$b" fsck --strict 2>&1 | grep -v '^dangling' | head -3)" ""

if [[ $fail != 0 ]]; then echo "--- host log"; tail -40 "$log"; fi
finish
