#!/bin/bash
# Black-box checks of `nuvrel-devhost call`: answers per line, exit statuses, event file.
# Usage: devhost_call.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir

expect() {  # expect NAME STATUS EXPECTED-STDOUT -- ARGS...
    local name="$1" want_status="$2" want_out="$3"
    shift 4
    local out status
    out=$("$host" "$@" 2>"$work/stderr")
    status=$?
    if [[ "$status" != "$want_status" || "$out" != "$want_out" ]]; then
        bad "$name" "status $status (want $want_status)" "got:  $out" "want: $want_out"
    else
        ok "$name"
    fi
}

expect missing-key 1 '"invalid args `query` for command `search_pages`: command search_pages missing required key query"' \
    -- call search_pages '{}'
expect wrong-case 1 '"Command Search_pages not found"' -- call Search_pages '{}'
expect blank-appended 1 '"Command read_page  not found"' -- call 'read_page ' '{}'
expect wrong-type 1 '"invalid args `maxCount` for command `git_log`: invalid value: integer `-1`, expected u32"' \
    -- call git_log '{"maxCount":-1}'
expect one-line-each 1 $'null\n"vault not open"' -- call cancel_extension_pairing '{}' git_log '{"maxCount":null}'
expect stops-at-first-error 1 $'null\n"Command nope not found"' \
    -- call cancel_extension_pairing '{}' nope '{}' cancel_extension_pairing '{}'
expect all-succeed 0 $'null\nnull' -- call cancel_extension_pairing '{}' cancel_extension_pairing '[1,2]'
expect no-command 2 '' -- call
expect odd-arguments 2 '' -- call git_log
expect not-json 2 '' -- call git_log '{maxCount'
expect unknown-mode 2 '' -- dance git_log '{}'

# The event file is created and holds only JSON lines.
expect events 0 'null' -- call --events "$work/events.jsonl" cancel_extension_pairing '{}'
if [[ ! -f "$work/events.jsonl" ]]; then
    bad events-file "no file"
elif ! /usr/bin/python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$work/events.jsonl"; then
    bad events-file "not JSON lines"
else
    ok events-file
fi
expect events-unwritable 2 '' -- call --events "$work/none/events.jsonl" cancel_extension_pairing '{}'

# With a vault: the first run creates it, later runs unlock it; the answers come from the
# same history the git tool reads.
vault="$work/vault"
"$host" call --vault "$vault" --password 'devhost check pw' git_log '{"maxCount":1}' >"$work/log1" 2>/dev/null
status=$?
if [[ $status != 0 ]]; then
    bad vault-create "status $status: $(cat "$work/log1")"
else
    head=$(git -C "$vault" rev-parse HEAD)
    if ! /usr/bin/python3 -c 'import json,sys; log=json.loads(open(sys.argv[1]).read()); assert len(log)==1 and log[0]["oid"]==sys.argv[2], log' \
        "$work/log1" "$head"; then
        bad vault-create "log differs from git"
    else
        ok vault-create
    fi
    git -C "$vault" fsck --strict >/dev/null 2>&1 && ok vault-fsck || bad vault-fsck
    out=$("$host" call --vault "$vault" --password 'devhost check pw' git_log '{"maxCount":0}' 2>/dev/null)
    [[ $? == 0 && "$out" == "[]" ]] && ok vault-unlock || bad vault-unlock "$out"
    out=$("$host" call --vault "$vault" --password 'not the password' git_log '{}' 2>/dev/null)
    status=$?
    # Only the failed unlock is printed; the command after it does not run.
    if [[ $status == 1 && $(printf '%s\n' "$out" | wc -l) == 1 && "$out" == \"* ]]; then
        ok vault-wrong-password
    else
        bad vault-wrong-password "status $status: $out"
    fi
fi

# A call ends while the unlock's jobs still read a vault of 3,000 sealed pages (the rotation scan
# opens each one): the process ends with its status, the libraries it exits from not torn down
# beneath them.
big="$work/big"
/usr/bin/python3 - "$work/rows.csv" <<'PY'
import csv, sys
with open(sys.argv[1], "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["url", "username", "password", "totp", "extra", "name", "grouping", "fav"])
    for i in range(1, 3001):
        w.writerow([f"https://s{i}.example", f"user{i}", f"pw-{i}", "", "", f"Row {i}", "Web", "0"])
PY
"$host" call --vault "$big" --password 'devhost check pw' execute_import \
    '{"filePath":"'"$work/rows.csv"'","format":"LastPass","duplicateStrategy":"skip"}' >/dev/null 2>&1 ||
    abort exit-under-jobs-import
statuses=
for _ in $(seq 1 10); do
    "$host" call --vault "$big" --password 'devhost check pw' touch_activity '{}' >/dev/null 2>&1
    statuses+="$? "
done
check exit-under-unlock-jobs "$statuses" "0 0 0 0 0 0 0 0 0 0 "

# The page list through --stdin is written as it is copied, in pieces: each reply is still one
# line, first walked then through the watch, and lists every page file the folder holds.
printf 'list_pages {}\nlist_pages {}\nlist_pages {"first":2}\n' |
    "$host" call --vault "$big" --password 'devhost check pw' --stdin >"$work/lists" 2>/dev/null
status=$?
if /usr/bin/python3 - "$work/lists" "$big" <<'PY'; then
import json, os, sys
lines = open(sys.argv[1], "rb").read().split(b"\n")
assert len(lines) == 4 and lines[3] == b"", [len(l) for l in lines]
first, second = json.loads(lines[0]), json.loads(lines[1])
assert lines[0] == lines[1]
files = set()
for root, dirs, names in os.walk(sys.argv[2]):
    dirs[:] = [d for d in dirs if not d.startswith(".") and d != "_media"]
    rel = os.path.relpath(root, sys.argv[2])
    files |= {os.path.normpath(os.path.join(rel, n)) for n in names if n.endswith(".md") and not n.startswith(".")}
assert len(files) >= 3000 and {e["path"] for e in first} == files, (len(files), len(first))
assert set(json.loads(lines[2])) == {"pages", "folders", "archived"}
PY
    check list-pages-written-as-made "$status" 0
else
    bad list-pages-written-as-made "the listed pages differ from the vault's files (status $status)"
fi

finish
