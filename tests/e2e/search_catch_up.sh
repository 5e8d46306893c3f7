#!/bin/bash
# Search after the host ends: update_page saves back to back, the dev host killed with SIGKILL at
# a random point, $rounds times (NUVREL_KILL_ROUNDS, default 30): after reopening, search finds
# every page file's newest words and none of the words its saves replaced. Then saves each ended by
# a normal end of the dev host: the index on disk (read by xapian-delve, before anything opens the
# vault again) holds the new words and not the old. Then pages appended to, written and deleted by
# hand while no host runs: found (or gone) after reopening.
# Usage: search_catch_up.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
at_exit='kill -9 ${victim:-} 2>/dev/null'
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
py=/usr/bin/python3
pw='pass phrase for tests'
vault="$work/vault"
rounds=${NUVREL_KILL_ROUNDS:-30}
pages=300
command -v xapian-delve >/dev/null || abort xapian-delve-missing "install xapian-tools (tools/deps)"

new_vault "$vault"
# Each page holds one word of its own ("kz" and a number) among words every page has.
"$py" - "$vault/notes" "$pages" <<'PY'
import os, sys, uuid
folder, n = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, exist_ok=True)
filler = " ".join(f"common{w % 97}" for w in range(300))
for i in range(n):
    with open(os.path.join(folder, f"p{i:03d}.md"), "w") as f:
        f.write(f"---\nid: {uuid.uuid4()}\ntitle: P{i}\ncreated_at: 2026-01-01T00:00:00Z\n"
                f"updated_at: 2026-01-01T00:00:00Z\npinned: false\narchived: false\nfolder: notes\n"
                f"encrypted: false\n---\nkz0x{i} {filler}\n")
PY
"$host" call --vault "$vault" --password "$pw" rebuild_search_index '{}' >/dev/null 2>>"$work/host.log" ||
    abort seed-index "$(tail -n 5 "$work/host.log")"

# The word of its own each page file holds now, as JSON {path: word}.
words_on_disk() {
    "$py" - "$vault" <<'PY'
import json, os, re, sys
vault = sys.argv[1]
out = {}
for root, dirs, files in os.walk(vault):
    dirs[:] = [d for d in dirs if not d.startswith(".")]
    for name in files:
        if name.endswith(".md"):
            path = os.path.join(root, name)
            m = re.search(r"\bkz\w+", open(path, encoding="utf-8").read())
            if m:
                out[os.path.relpath(path, vault)] = m.group(0)
print(json.dumps(out))
PY
}

# searched NAME EXPECT-FILE: a new host opens the vault and searches until, for every
# [word, path, found] of EXPECT-FILE, the path is among the word's hits exactly when `found`
# (at most 90 s of catch-up); prints what still differs when it gives up.
searched() {
    "$py" - "$host" "$vault" "$pw" "$2" 2>>"$work/host.log" <<'PY'
import json, subprocess, sys, time
host, vault, pw, expect_file = sys.argv[1:]
expect = json.load(open(expect_file))
p = subprocess.Popen([host, "call", "--vault", vault, "--password", pw, "--stdin"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr)
def hits(word):
    q = {"query": word, "scope": "all", "includeAiMemory": False, "limit": 50}
    p.stdin.write(("search_pages " + json.dumps(q) + "\n").encode())
    p.stdin.flush()
    reply = json.loads(p.stdout.readline())
    return {h["path"] for h in reply} if isinstance(reply, list) else {"error: " + str(reply)}
deadline = time.monotonic() + 90
left = expect
while True:
    left = [(w, path, found) for (w, path, found) in left if (path in hits(w)) != found]
    if not left or time.monotonic() > deadline:
        break
    time.sleep(0.2)
p.stdin.close()
p.wait()
for w, path, found in left[:10]:
    print(f"{path}: '{w}' {'not found' if found else 'still found'}")
sys.exit(1 if left else 0)
PY
}

# expect_words BEFORE-JSON AFTER-JSON [ONLY-PATHS-JSON]: the expectations for `searched`: each
# page's word after is found for it, its word before (where it changed) is not; pages gone are
# found by neither.
expect_words() {
    "$py" - "$1" "$2" "${3:-null}" <<'PY'
import json, sys
before, after, only = (json.loads(a) for a in sys.argv[1:])
out = []
for path, old in before.items():
    if only is not None and path not in only:
        continue
    new = after.get(path)
    if new is not None:
        out.append([new, path, True])
    if new != old:
        out.append([old, path, False])
for path, new in after.items():
    if path not in before:
        out.append([new, path, True])
print(json.dumps(out))
PY
}

# save_and_kill ROUND: a host saving random pages back to back, killed after a random number of
# answers or a random while into its saves. Prints the JSON list of the pages it was sent and
# leaves its answers in $work/replies.
save_and_kill() {
    "$py" - "$host" "$vault" "$pw" "$1" "$pages" "$work/replies" 2>>"$work/host.log" <<'PY'
import json, os, random, signal, subprocess, sys, threading
host, vault, pw, rnd, n, out = sys.argv[1:]
filler = " ".join(f"common{w % 97}" for w in range(300))
sent = random.sample(range(int(n)), 150)
p = subprocess.Popen([host, "call", "--vault", vault, "--password", pw, "--stdin"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr)
def feed():
    try:
        for k, i in enumerate(sent):
            body = {"path": f"notes/p{i:03d}.md", "content": f"kz{rnd}x{k}y{i} {filler}\n"}
            p.stdin.write(("update_page " + json.dumps(body) + "\n").encode())
            p.stdin.flush()
    except (BrokenPipeError, OSError):
        pass
threading.Thread(target=feed, daemon=True).start()
kill = lambda: os.kill(p.pid, signal.SIGKILL)
after = random.randint(1, 140) if random.random() < 0.5 else None
if after is None:
    threading.Timer(0.2 + random.random(), kill).start()
with open(out, "wb") as f:
    for count, line in enumerate(p.stdout, 1):
        f.write(line)
        f.flush()
        if count == after:
            kill()
p.wait()
print(json.dumps([f"notes/p{i:03d}.md" for i in sent]))
PY
}

# The saves each host acknowledged: every answered page holds that answer's text.
acknowledged_on_disk() {
    "$py" - "$vault" "$work/replies" <<'PY'
import json, os, sys
vault, replies = sys.argv[1:]
n = bad = 0
for line in open(replies, encoding="utf-8", errors="replace"):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if isinstance(r, dict) and "path" in r:
        n += 1
        if r["content"] not in open(os.path.join(vault, r["path"]), encoding="utf-8").read():
            bad += 1
print(f"{n} {bad}")
PY
}

acked_total=0
for round in $(seq 1 "$rounds"); do
    : >"$work/replies"
    before=$(words_on_disk)
    sent=$(save_and_kill "$round")
    read -r acked differing <<<"$(acknowledged_on_disk)"
    ((differing == 0)) || bad "kill-round-$round-acknowledged-on-disk" "$differing of $acked answered saves not in their files"
    acked_total=$((acked_total + acked))
    expect_words "$before" "$(words_on_disk)" "$sent" >"$work/expect.json"
    out=$(searched "kill-round-$round" "$work/expect.json") || bad "kill-round-$round-search-follows-the-saves" "$out"
done
((fail == 0)) && ok "kill-rounds-$rounds-search-follows-every-save ($acked_total saves answered)"

# The index on disk holds the word: its content term, as the engine writes it.
index_holds() {
    xapian-delve -t "XC$1" "$vault/.securenotes/index" 2>/dev/null | grep -q "^Posting List for term"
}
# Pages of about 1,000 words, whose commit takes a while: each save in a host of its own that
# ends normally as soon as it has answered.
long_filler=$("$py" -c 'print(" ".join(f"long{w % 991}" for w in range(1000)))')
lost=0
for try in $(seq 1 25); do
    path="notes/p$(printf %03d $((try * 7 % pages))).md"
    old=$(grep -o '\bkz[[:alnum:]]*' "$vault/$path" | head -n 1)
    word="kzend${try}"
    body=$(jq -cn --arg p "$path" --arg c "$word $long_filler" '{path:$p, content:$c}')
    "$host" call --vault "$vault" --password "$pw" update_page "$body" >/dev/null 2>>"$work/host.log" ||
        { bad "normal-end-$try-save" "$(tail -n 3 "$work/host.log")"; continue; }
    if ! index_holds "$word" || index_holds "$old"; then
        ((++lost))
    fi
done
check normal-end-saves-in-the-index-before-reopening "$lost" 0

# While no host runs: a line appended to a page, a new page written, a page deleted.
before=$(words_on_disk)
printf 'kzappended line\n' >>"$vault/notes/p010.md"
cat >"$vault/notes/by-hand.md" <<'MD'
---
id: 6d1f5a8e-0c2b-4f7e-9a31-2b5c8d9e0f11
title: Written by hand
created_at: 2026-02-01T00:00:00Z
updated_at: 2026-02-01T00:00:00Z
pinned: false
archived: false
folder: notes
encrypted: false
---
kzbyhand written in another editor
MD
gone_word=$(grep -o '\bkz[[:alnum:]]*' "$vault/notes/p020.md" | head -n 1)
rm "$vault/notes/p020.md"
# The page appended to keeps its first word and gains the new one; the new page is expected as
# every page not there before.
expect_words "$before" "$(words_on_disk)" '["notes/p010.md", "notes/p020.md"]' |
    jq -c '. + [["kzappended", "notes/p010.md", true]]' >"$work/expect.json"
if out=$(searched hand-edits "$work/expect.json"); then
    ok hand-edits-while-closed-are-searched
else
    bad hand-edits-while-closed-are-searched "$out"
fi
check_true deleted-page-leaves-the-index '[[ -n $gone_word ]] && ! index_holds "$gone_word"'
finish
