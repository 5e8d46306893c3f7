#!/bin/bash
# The dev host killed with SIGKILL while it edits and commits pages of a 5,000-page vault (large
# enough that the index file is written after HEAD moves; half the kills come as a commit is
# answered, while that file is being written), and while it imports, $rounds times each
# (NUVREL_KILL_ROUNDS, default 20): after each kill one git_commit in a new process leaves git
# status clean, HEAD's tree equal to the work tree as git stages it, and the last edit the killed
# host acknowledged in HEAD. Then a commit that fails on a full disk (a small tmpfs, when this
# runs as root): once there is room again, the next git_commit takes its pages in.
# Usage: history_kills.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/import_lib.sh"
work_dir
at_exit='kill -9 ${victim:-} ${importer:-} 2>/dev/null; [[ -n ${disk:-} ]] && umount "$disk" 2>/dev/null'
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
py=/usr/bin/python3
pw='pass phrase for tests'
vault="$work/vault"
rounds=${NUVREL_KILL_ROUNDS:-20}

call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
new_vault "$vault"

# The work tree as git itself stages it, through an index of its own, against HEAD's tree.
trees_differ() {
    rm -f "$work/check-index"
    local staged
    staged=$(cd "$1" && GIT_INDEX_FILE="$work/check-index" git add -A && GIT_INDEX_FILE="$work/check-index" git write-tree)
    [[ $staged != "$(git -C "$1" rev-parse 'HEAD^{tree}')" ]]
}

# recovered NAME VAULT: one git_commit by a new process, then the history matches the pages.
recovered() {
    local reply dirty
    reply=$("$host" call --vault "$2" --password "$pw" git_commit '{}' 2>>"$work/host.log") ||
        { bad "$1-git-commit" "$reply" "$(tail -n 5 "$work/host.log")"; return 1; }
    dirty=$(git -C "$2" status --porcelain)
    [[ -z $dirty ]] || { bad "$1-status-clean" "$(head -n 5 <<<"$dirty")"; return 1; }
    trees_differ "$2" && { bad "$1-head-is-the-work-tree"; return 1; }
    return 0
}

# What the kill left before any repair, by git alone (without optional locks: git status would
# otherwise rewrite the index it judges): counted in $stale, an index file or a lock file that
# does not stand for HEAD, and in $unrecorded, pages on disk that HEAD lacks.
stale=0 unrecorded=0
left_behind() {
    if [[ -e $vault/.git/index.lock ]] || ! git -C "$vault" --no-optional-locks diff --cached --quiet; then
        ((++stale))
    fi
    [[ -n $(git -C "$vault" --no-optional-locks status --porcelain) ]] && ((++unrecorded))
}

"$py" - "$vault/notes" <<'PY'
import os, sys, uuid
os.makedirs(sys.argv[1], exist_ok=True)
for i in range(5000):
    with open(os.path.join(sys.argv[1], f"p{i:04d}.md"), "w") as f:
        f.write(f"---\nid: {uuid.uuid4()}\ntitle: P{i}\ncreated_at: 2026-01-01T00:00:00Z\n"
                f"updated_at: 2026-01-01T00:00:00Z\npinned: false\narchived: false\nfolder: notes\n"
                f"encrypted: false\n---\npage {i}\n")
PY
call create_page '{"title":"Seed","folder":"notes","content":"seed\n"}' >/dev/null || abort seed "$(tail -n 5 "$work/host.log")"
[[ -z $(git -C "$vault" status --porcelain) ]] || abort seed-committed

# edit_and_kill ROUND MODE: a host that edits distinct pages, each followed by git_commit, killed
# either the moment it answers a commit after a random number of them ("at-commit": its index
# file is then still being written), or a random while into its edits ("any-time"). Its replies
# go to $work/replies.
edit_and_kill() {
    "$py" - "$host" "$vault" "$pw" "$1" "$2" "$work/replies" 2>>"$work/host.log" <<'PY'
import json, os, random, signal, subprocess, sys, threading, time
host, vault, pw, rnd, mode, out = sys.argv[1:]
p = subprocess.Popen([host, "call", "--vault", vault, "--password", pw, "--stdin"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr)
def feed():
    try:
        for k, i in enumerate(random.sample(range(5000), 2000)):
            p.stdin.write(("update_page " + json.dumps({"path": f"notes/p{i:04d}.md", "content": f"round {rnd} edit {k}\n"})
                           + "\ngit_commit {}\n").encode())
            p.stdin.flush()
    except (BrokenPipeError, OSError):
        pass
threading.Thread(target=feed, daemon=True).start()
kill = lambda: os.kill(p.pid, signal.SIGKILL)
commits_left = random.randint(2, 40)
with open(out, "wb") as f:
    for n, line in enumerate(p.stdout, 1):
        if mode == "at-commit" and line.startswith(b'"') and len(line.strip()) == 42:
            commits_left -= 1
            if commits_left == 0:
                kill()
        f.write(line)
        if n == 400:
            kill()  # commits that never answer with an id: killed all the same
        if mode == "any-time" and n == 4:
            threading.Timer(random.random(), kill).start()
p.wait()
PY
}

# The last update_page the killed host answered: "PATH<TAB>CONTENT".
last_acknowledged() {
    "$py" - "$1" <<'PY'
import json, sys
last = ""
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        r = json.loads(line)
    except ValueError:
        continue  # the line the kill cut short
    if isinstance(r, dict) and "path" in r:
        last = r["path"] + "\t" + r["content"].strip()
print(last)
PY
}

for round in $(seq 1 "$rounds"); do
    : >"$work/replies"
    modes=(at-commit any-time)
    edit_and_kill "$round" "${modes[round % 2]}"
    ack=$(last_acknowledged "$work/replies")
    [[ -n $ack ]] || abort "edit-round-$round-acknowledged" "$(head -c 300 "$work/replies")"
    left_behind
    recovered "edit-round-$round" "$vault" || continue
    path=${ack%%$'\t'*} text=${ack#*$'\t'}
    git -C "$vault" show "HEAD:$path" | grep -qxF "$text" || bad "edit-round-$round-acknowledged-edit-in-head" "$path: $text"
done
((fail == 0)) && ok "edit-kills-$rounds-recovered"
echo "     (of $rounds edit rounds, the kill left an index or lock file behind HEAD in $stale, pages out of HEAD in $unrecorded)"

stale=0 unrecorded=0
for round in $(seq 1 "$rounds"); do
    lastpass_rows "$work/rows.csv" "$round"
    killed_import "import-round-$round"
    left_behind
    recovered "import-round-$round" "$vault" || continue
    # The round's pages go, so that every round works on a vault of the same size; the next
    # round's commit records that.
    find "$vault/web" -maxdepth 1 -name '*.md' -delete 2>/dev/null
done
((fail == 0)) && ok "import-kills-$rounds-recovered"
echo "     (of $rounds import rounds, the kill left an index or lock file behind HEAD in $stale, pages out of HEAD in $unrecorded)"

# A commit object written by a host killed before HEAD moved to it is left dangling, as git's own.
fsck=$(git -C "$vault" fsck --full --strict 2>&1)
check_true git-fsck-clean '[[ $? == 0 && -z $(grep -v "^Checking\|^notice\|^dangling" <<<"$fsck") ]]' "$fsck"

# A full disk: a small vault on a tmpfs of its own, pages recorded, the disk filled, the commit
# refused; then room again.
disk="$work/disk"
mkdir -p "$disk"
if ! mount -t tmpfs -o size=48m tmpfs "$disk" 2>/dev/null; then
    disk=
    echo "skip full-disk (mounting a tmpfs needs root)"
    finish
fi
small="$disk/vault"
new_vault "$small" full-disk-create
mkfifo "$work/in"
"$host" call --vault "$small" --password "$pw" --stdin <"$work/in" >"$work/replies" 2>>"$work/host.log" &
victim=$!
exec 3>"$work/in"
for i in 1 2 3; do
    echo 'create_page {"title":"Left over '"$i"'","folder":"notes","content":"x\n"}' >&3
done
until_true '[[ $(grep -c . "$work/replies") -ge 3 ]]' 60 || abort full-disk-pages "$(tail -n 5 "$work/host.log")"
# Every byte taken: whole megabytes, then what is left page by page.
dd if=/dev/zero of="$disk/filler" bs=1M status=none 2>/dev/null
dd if=/dev/zero of="$disk/filler2" bs=4k status=none 2>/dev/null
echo 'git_commit {}' >&3
until_true '[[ $(grep -c . "$work/replies") -ge 4 ]]' 60 || abort full-disk-commit "$(tail -n 5 "$work/host.log")"
exec 3>&-
wait "$victim"
victim=
refused=$(tail -n 1 "$work/replies")
check_true full-disk-commit-refused '[[ $refused == *"No space left"* ]]' "$refused"
check_true full-disk-pages-out-of-head \
    '! git -C "$small" ls-tree -r --name-only HEAD | grep -q left-over'
rm -f "$disk/filler" "$disk/filler2"
if recovered room-again "$small"; then
    check room-again-pages-in-head "$(git -C "$small" ls-tree -r --name-only HEAD | grep -c left-over)" 3
fi
fsck=$(git -C "$small" fsck --full --strict 2>&1)
check_true full-disk-git-fsck-clean '[[ $? == 0 && -z $(grep -v "^Checking\|^notice" <<<"$fsck") ]]' "$fsck"
finish
