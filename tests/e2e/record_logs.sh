#!/bin/bash
# The import history and the share log through the dev host, judged by the files on disk with
# CPython (python-cryptography opens the sealed log with the master key taken from vault.key),
# two hosts writing one vault at once, and git for what the history leaves out.
# Usage: record_logs.sh PATH-TO-nuvrel-devhost PATH-TO-record_logs_check.py
set -u
host="$1"
peer="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"
pw='pass phrase for tests'
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
last() { call "$@" | tail -n 1; }
py() { /usr/bin/python3 "$peer" "$@" 2>>"$work/peer.log"; }
internal() { echo "$vault/.securenotes/internal/$1"; }
aside() { ls "$(internal '')" | grep -E "^$1\.unreadable-[0-9]+$"; }
import_keys=(timestamp source filename items_imported pages_created secrets_imported duplicates_skipped failures file_hash target_folder)
share_keys=(timestamp item_title page_path share_type recipient expires_at accessed revoked share_id)
# record SOURCE: a log_import argument without "filename".
record() {
    jq -cn --arg s "$1" '{record: {timestamp: "3 March, around noon", source: $s, items_imported: 5, pages_created: 4,
        secrets_imported: 3, duplicates_skipped: 1, failures: 0, file_hash: "ab12", target_folder: "Imported", extra: 1}}'
}
# entry ID: a log_share argument; ID "null" gives a null share id.
entry() {
    jq -cn --argjson id "$1" '{entry: {timestamp: "t", item_title: "Bank", page_path: "bank.md", share_type: "link",
        recipient: "", expires_at: null, accessed: false, revoked: false, share_id: $id}}'
}

# --- Import history ---------------------------------------------------------------------------
vault="$work/imports"
check no-file-no-history "$(last get_import_history '{}')" "[]"
file=$(internal import-history.json)
check first-import "$(last log_import "$(record one)")" null
got=$(py pretty "$file" 1) && py keys "$got" "${import_keys[@]}" &&
    [[ "$(jq -c '.[0] | [.filename, .timestamp, .file_hash, has("extra")]' <<<"$got")" == '[null,"3 March, around noon","ab12",false]' ]] &&
    ok stored-pretty-ten-keys-filename-null || bad stored-pretty-ten-keys-filename-null "$(cat "$file")" "$(cat "$work/peer.log")"
check modes "$(stat -c %a "$file") $(stat -c %a "$(internal '')")" "600 700"
check listed "$(last get_import_history '{}')" "$got"

# 250 values written by hand, of every kind, then one append: the newest 199 as they were, then the new one.
/usr/bin/python3 - "$file" <<'PY'
import json, sys
values = []
for i in range(250):
    values.append([{"z": i, "source": "hand", "a": [1.5, None]}, i, f"text {i}", None][i % 4])
open(sys.argv[1], "w").write(json.dumps(values))
PY
cp "$file" "$work/hand.json"
call log_import "$(record new)" >/dev/null
got=$(py pretty "$file" 200)
want=$(jq -c --argjson new "$(jq -c '.record | del(.extra) | .filename = null' <<<"$(record new)")" \
    '.[51:] + [$new] | map(if type == "object" and has("file_hash") then {timestamp, source, filename, items_imported,
        pages_created, secrets_imported, duplicates_skipped, failures, file_hash, target_folder} else . end)' "$work/hand.json")
check cap-200-newest-199-then-new "$got" "$want"
check listing-refuses-the-hand-values "$(last get_import_history '{}')" "[]"

cp "$file" "$work/before"
# The numbers go in as written (jq would write 12.0 as 12).
for n in -1 2.5 12.0 4294967296; do
    out=$(last log_import "$(record x | sed "s/\"items_imported\":5/\"items_imported\":$n/")")
    [[ "$out" == '"invalid args `record` for command `log_import`: invalid '* ]] && cmp -s "$work/before" "$file" &&
        ok "u32-$n-refused" || bad "u32-$n-refused" "$out"
done
call log_import "$(record max | sed 's/"items_imported":5/"items_imported":4294967295/')" >/dev/null
check u32-max-stored "$(py pretty "$file" 200 | jq '.[-1].items_imported')" 4294967295
check missing-source-refused "$(last log_import '{"record":{"timestamp":"t"}}')" \
    '"invalid args `record` for command `log_import`: missing field `source`"'

# --- Share log --------------------------------------------------------------------------------
vault="$work/shares"
check no-log-yet "$(last get_share_log '{}')" "[]"
call log_share "$(entry '"dup"')" log_share "$(entry '"other"')" log_share "$(entry '"dup"')" >/dev/null
file=$(internal share-log.json)
key=$(py key "$vault" "$pw")
[[ "$(head -c 7 "$file")" == "enc:v1:" ]] && ok log-sealed || bad log-sealed "$(head -c 40 "$file")"
got=$(py compact "$key" "$file" 3) && py keys "$got" "${share_keys[@]}" && ok opened-compact-nine-keys ||
    bad opened-compact-nine-keys "$(cat "$work/peer.log")"
out=$(call mark_share_revoked '{"shareId":"dup"}')
got=$(py compact "$key" "$file" 3)
check revoked-both-of-the-id "$out $(jq -c 'map([.share_id, .revoked, .accessed])' <<<"$got")" \
    'null [["dup",true,false],["other",false,false],["dup",true,false]]'
out=$(call mark_share_accessed '{"shareId":"nobody"}')
check unknown-id-changes-nothing "$out $(py compact "$key" "$file" 3)" "null $got"
check listed-in-stored-order "$(last get_share_log '{}')" "$got"
check entry-without-revoked-refused "$(last log_share "$(jq -c 'del(.entry.revoked)' <<<"$(entry null)")")" \
    '"invalid args `entry` for command `log_share`: missing field `revoked`"'

# 1000 entries plus one stay 1000, the new one last.
jq -c '[range(1000) as $i | .entry | .share_id = "old-\($i)"]' <<<"$(entry null)" | py seal "$key" >"$file"
call log_share "$(entry '"newest"')" >/dev/null
got=$(py compact "$key" "$file" 1000)
check cap-1000-new-last "$(jq -c '[.[0].share_id, .[998].share_id, .[999].share_id]' <<<"$got")" '["old-1","old-999","newest"]'

# --- Nothing wiped unnoticed ------------------------------------------------------------------
# kept NAME ORIGINAL NEW-CONTENT: the original set aside byte for byte, the new file as given.
kept() {
    local a
    a=$(aside "$1")
    [[ $(wc -l <<<"$a") == 1 && -n "$a" ]] && cmp -s "$2" "$(internal "$a")" && [[ "$3" == "$4" ]] &&
        ok "$1-kept-aside" || bad "$1-kept-aside" "aside: $a" "new: $3" "want: $4"
}
vault="$work/wiped"
call touch_activity '{}' >/dev/null
mkdir -p "$(internal '')"
printf '{"records": [1, 2]}\n' >"$work/object.json"
cp "$work/object.json" "$(internal import-history.json)"
call log_import "$(record fresh)" >/dev/null
kept import-history.json "$work/object.json" "$(py pretty "$(internal import-history.json)" 1 | jq -r '.[0].source')" fresh

key=$(py key "$vault" "$pw")
printf '[]' | py seal "$(openssl rand -hex 32)" >"$work/other-key"
cp "$work/other-key" "$(internal share-log.json)"
call log_share "$(entry '"after"')" >/dev/null
kept share-log.json "$work/other-key" "$(py compact "$key" "$(internal share-log.json)" 1 | jq -r '.[0].share_id')" after

rm "$(internal "$(aside share-log.json)")"
jq -c '[.entry | del(.accessed)]' <<<"$(entry '"a"')" | py seal "$key" >"$work/no-accessed"
cp "$work/no-accessed" "$(internal share-log.json)"
check bad-entry-lists-empty "$(last get_share_log '{}')" "[]"
call mark_share_accessed '{"shareId":"a"}' >/dev/null
kept share-log.json "$work/no-accessed" "$(py compact "$key" "$(internal share-log.json)" 0)" "[]"

# A FIFO in place of a log is never waited on (a host that waits is killed at the time limit):
# the listing is empty, and the next write keeps the FIFO aside as it keeps a damaged file.
timed() { timeout -s KILL 60 "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log" | tail -n 1; }
for f in share-log.json import-history.json; do rm "$(internal "$(aside $f)")" "$(internal $f)"; done
mkfifo "$(internal share-log.json)" "$(internal import-history.json)"
check fifo-share-log-lists-empty "$(timed get_share_log '{}')" "[]"
check fifo-share-log-append "$(timed log_share "$(entry '"past-fifo"')")" null
a=$(aside share-log.json)
[[ $(wc -l <<<"$a") == 1 && -p "$(internal "$a")" ]] &&
    [[ "$(py compact "$key" "$(internal share-log.json)" 1 | jq -r '.[0].share_id')" == past-fifo ]] &&
    ok fifo-share-log-kept-aside || bad fifo-share-log-kept-aside "aside: $a" "$(ls -l "$(internal '')")"
check fifo-import-history-lists-empty "$(timed get_import_history '{}')" "[]"
check fifo-import-history-append "$(timed log_import "$(record past-fifo)")" null
a=$(aside import-history.json)
[[ $(wc -l <<<"$a") == 1 && -p "$(internal "$a")" ]] &&
    [[ "$(py pretty "$(internal import-history.json)" 1 | jq -r '.[0].source')" == past-fifo ]] &&
    ok fifo-import-history-kept-aside || bad fifo-import-history-kept-aside "aside: $a" "$(ls -l "$(internal '')")"

# --- Key lock and no vault --------------------------------------------------------------------
vault="$work/shares"
file=$(internal share-log.json)
cp "$file" "$work/sealed"
mtime=$(stat -c %y "$file")
out=$(call --keep-going key_lock_vault '{}' get_share_log '{}' log_share "$(entry '"x"')" mark_share_accessed '{"shareId":"dup"}' \
    mark_share_revoked '{"shareId":"dup"}' log_import "$(record locked)" get_import_history '{}')
locked=$(sed -n 2,5p <<<"$out" | sort -u)
[[ "$locked" == '"Vault locked"' ]] && cmp -s "$work/sealed" "$file" && [[ "$(stat -c %y "$file")" == "$mtime" ]] &&
    ok share-log-locked-file-untouched || bad share-log-locked-file-untouched "$out"
check imports-answer-after-key-lock "$(sed -n 6p <<<"$out") $(sed -n 7p <<<"$out" | jq -r '.[0].source')" "null locked"
for c in get_import_history get_share_log; do
    check "$c-without-vault" "$("$host" call "$c" '{}' 2>/dev/null)" '"Vault not open"'
done
check log_import-without-vault "$("$host" call log_import "$(record x)" 2>/dev/null)" '"Vault not open"'
check log_share-without-vault "$("$host" call log_share "$(entry null)" 2>/dev/null)" '"Vault not open"'
for c in mark_share_accessed mark_share_revoked; do
    check "$c-without-vault" "$("$host" call "$c" '{"shareId":"a"}' 2>/dev/null)" '"Vault not open"'
done
check missing-share-id-before-vault "$("$host" call mark_share_revoked '{}' 2>/dev/null)" \
    '"invalid args `shareId` for command `mark_share_revoked`: command mark_share_revoked missing required key shareId"'

# --- Two hosts on one vault at once -----------------------------------------------------------
vault="$work/together"
call touch_activity '{}' >/dev/null
for p in 1 2; do
    for i in $(seq 1 300); do
        echo "log_share $(entry "\"p$p-$i\"")"
        ((i % 10 == 0)) && echo "log_import $(record "p$p-$((i / 10))")"
    done >"$work/lines-$p"
    for i in $(seq 301 360); do echo "log_import $(record "p$p-$i")"; done >>"$work/lines-$p"
done
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/lines-1" >"$work/out-1" 2>>"$work/host.log" &
one=$!
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/lines-2" >"$work/out-2" 2>>"$work/host.log" &
two=$!
wait "$one"
r1=$?
wait "$two"
r2=$?
check both-hosts-answered "$r1 $r2 $(sort -u "$work/out-1" "$work/out-2")" "0 0 null"
key=$(py key "$vault" "$pw")
got=$(py compact "$key" "$(internal share-log.json)" 600)
check every-share-once "$(jq '[.[].share_id] | unique | length' <<<"$got")" 600
check all-imports "$(py pretty "$(internal import-history.json)" 180 | jq '[.[].source] | unique | length')" 180
check nothing-aside "$(ls "$(internal '')" | grep -c unreadable)" 0

# --- The history leaves the records out -------------------------------------------------------
call create_page '{"title":"Committed","folder":"notes","content":"x\n"}' >/dev/null
tracked=$(git -C "$vault" ls-files; git -C "$vault" log --all --name-only --format=)
[[ -n "$(grep -F notes/ <<<"$tracked")" && -z "$(grep -F .securenotes <<<"$tracked")" ]] && ok records-not-in-history ||
    bad records-not-in-history "$tracked"
finish
