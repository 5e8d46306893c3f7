#!/bin/bash
# The follow-up after an unlock, the device registry, the statistics history and the per-unlock
# trash purge, through the dev host; judged by the files on disk, jq, CPython's SipHash-1-3 and
# the events file.
# Usage: records_devhost.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
at_exit='exec 3>&- 2>/dev/null'
private_home
export HOSTNAME=testbox
unset COMPUTERNAME DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"
pw='pass phrase for tests'
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
internal() { echo "$vault/.securenotes/internal/$1"; }
events() { grep -c '"event":"pages-changed"' "$work/events" 2>/dev/null || true; }
page_files() { find "$vault" -name '*.md' -not -path '*/.*' -not -path '*/_media/*' | wc -l; }
stamp() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%S+00:00; }
set_last_stamp() {
    jq --arg t "$1" '.snapshots[-1].timestamp = $t' "$(internal vault-stats.json)" >"$work/s" &&
        mv "$work/s" "$(internal vault-stats.json)"
}
snapshots() { jq '.snapshots | length' "$(internal vault-stats.json)"; }

# --- A new vault, twice: the memory folder, one event, this computer, one snapshot -----------
vault="$work/one"
call touch_activity '{}' >/dev/null || abort create
[[ ! -e "$vault/ai/memory" ]] || bad no-memory-folder-yet
# The creation alone lists this computer: the window asks for the follow-up only after an unlock.
created=$(call get_devices '{}' | tail -n 1)
jq_holds 'length == 1 and .[0].is_current and .[0].device_name == "testbox" and .[0].first_seen == .[0].last_seen' \
    <<<"$created" >/dev/null && ok device-listed-after-create || bad device-listed-after-create "$created"
call --events "$work/events" post_unlock_init '{}' >/dev/null
first=$(events)
call --events "$work/events" post_unlock_init '{}' >/dev/null
[[ -d "$vault/ai/memory" && "$first" == 1 && "$(events)" == 1 ]] && ok memory-folder-and-one-event ||
    bad memory-folder-and-one-event "after first: $first, after both: $(events)"
reg=$(cat "$(internal device-registry.json)")
want_id=desktop-$(PYTHONHASHSEED=0 /usr/bin/python3 -c 'import os,sys; print("%x" % (hash(os.fsencode(sys.argv[1])) & (2**64-1)))' "$vault")
jq_holds --arg id "$want_id" '.devices | length == 1 and (.[0] | (.device_id | test("^desktop-[0-9a-f]+$")) and .device_id == $id
    and .os == "linux" and .device_type == "desktop" and .device_name == "testbox" and .is_current == true
    and (.first_seen | endswith("+00:00")) and (.last_seen | endswith("+00:00")) and .last_synced == null)' \
    <<<"$reg" >/dev/null && ok device-registered || bad device-registered "$reg" "want $want_id"
jq_holds --argjson n "$(page_files)" '.snapshots | length == 1 and .[0].total_pages == $n and .[0].avg_password_strength == null
    and (.[0].timestamp | endswith("+00:00"))' <"$(internal vault-stats.json)" >/dev/null &&
    ok one-snapshot-of-the-pages || bad one-snapshot-of-the-pages "$(cat "$(internal vault-stats.json)")" "$(page_files) files"
now=$(date +%s)
set_last_stamp "$(stamp $((now - 3600)))"
call post_unlock_init '{}' >/dev/null
[[ "$(snapshots)" == 1 ]] && ok no-snapshot-within-20h || bad no-snapshot-within-20h
set_last_stamp "$(stamp $((now - 72001)))"
call post_unlock_init '{}' >/dev/null
[[ "$(snapshots)" == 2 ]] && ok snapshot-after-20h-and-1s || bad snapshot-after-20h-and-1s "$(snapshots)"
set_last_stamp "not a time"
call post_unlock_init '{}' >/dev/null
[[ "$(snapshots)" == 3 ]] && ok snapshot-after-unreadable-time || bad snapshot-after-unreadable-time "$(snapshots)"
out=$(call get_vault_stats '{"count":1}' | tail -n 1)
[[ "$(jq length <<<"$out")" == 3 && "$(jq -r '.[1].timestamp' <<<"$out")" == "not a time" ]] &&
    ok stats-listed-oldest-first || bad stats-listed-oldest-first "$out"

# --- Legacy memories: moved and searchable, no text lost, the legacy folder gone --------------
vault="$work/two"
call touch_activity '{}' >/dev/null
mkdir -p "$vault/.agent/proj_1" "$vault/ai/memory/proj_1"
mem() { printf -- '---\nid: %s\ntitle: %s\ncreated_at: 2025-01-01T00:00:00Z\nupdated_at: 2025-01-01T00:00:00Z\n---\n%s\n' "$1" "$1" "$2"; }
mem a-mem "wombat remembers the staging port" >"$vault/.agent/proj_1/a.md"
mem b-old "legacy platypus text" >"$vault/.agent/proj_1/b.md"
mem b-new "current echidna text" >"$vault/ai/memory/proj_1/b.md"
mem c-mem "the same in both" >"$vault/.agent/proj_1/c.md"
cp "$vault/.agent/proj_1/c.md" "$vault/ai/memory/proj_1/c.md"
rm -f "$work/events"
out=$(call --events "$work/events" post_unlock_init '{}' \
    search_pages '{"query":"wombat","scope":"all","includeAiMemory":true,"limit":10}' | tail -n 1)
[[ -f "$vault/ai/memory/proj_1/a.md" ]] && jq_holds '[.[] | select(.path == "ai/memory/proj_1/a.md")] | length == 1' <<<"$out" >/dev/null &&
    ok moved-and-found || bad moved-and-found "$out" "$(ls -R "$vault/ai")"
[[ "$(grep -rlF 'legacy platypus text' "$vault/ai/memory/proj_1" | wc -l)" == 1 &&
    "$(grep -rlF 'current echidna text' "$vault/ai/memory/proj_1" | wc -l)" == 1 ]] &&
    ok both-texts-of-b-survive || bad both-texts-of-b-survive "$(ls "$vault/ai/memory/proj_1")"
[[ "$(ls "$vault/ai/memory/proj_1" | grep -c '^c')" == 1 ]] && ok same-bytes-kept-once || bad same-bytes-kept-once
[[ ! -e "$vault/.agent" && "$(events)" == 1 ]] && ok legacy-folder-gone-one-event || bad legacy-folder-gone-one-event "$(events)"
grep -qF "Migrated 2 memory page(s) to ai/memory/" "$work/host.log" && ok migration-logged || bad migration-logged

# --- An unusable registry is kept aside; a refused snapshot changes nothing --------------------
vault="$work/three"
call touch_activity '{}' >/dev/null
mkdir -p "$(internal '')"
printf '{"devices": [{"device_id": "old", "device_name": 5}]}\n' >"$work/reg.orig"
cp "$work/reg.orig" "$(internal device-registry.json)"
out=$(call post_unlock_init '{}' get_devices '{}' | tail -n 1)
kept=$(ls "$(internal '')" | grep -E '^device-registry\.json\.unreadable-[0-9]+$')
[[ -n "$kept" ]] && cmp -s "$work/reg.orig" "$(internal "$kept")" && ok unusable-registry-kept-aside ||
    bad unusable-registry-kept-aside "$(ls "$(internal '')")"
jq_holds 'length == 1 and (.[0].device_id | startswith("desktop-")) and .[0].is_current' <<<"$out" >/dev/null &&
    ok new-entry-answered || bad new-entry-answered "$out"
cp "$(internal vault-stats.json)" "$work/stats.orig"
snap='{"timestamp":"t","total_pages":2.5,"total_secrets":0,"total_folders":0,"folder_counts":[],"tag_counts":[],"avg_password_strength":null}'
out=$("$host" call --vault "$vault" --password "$pw" save_vault_stats_snapshot "{\"snapshot\":$snap}" 2>/dev/null | tail -n 1)
[[ "$out" == '"invalid args `snapshot` for command `save_vault_stats_snapshot`: '* ]] &&
    cmp -s "$work/stats.orig" "$(internal vault-stats.json)" && ok fractional-total-refused || bad fractional-total-refused "$out"
out=$(call save_vault_stats_snapshot "{\"snapshot\":${snap/2.5/2}}" get_vault_stats '{}' | tail -n 1)
[[ "$(jq 'length' <<<"$out")" == 2 && "$(jq -r '.[1].timestamp' <<<"$out")" == t ]] && ok whole-total-saved || bad whole-total-saved "$out"
out=$(call register_device '{"deviceId":"phone-1","deviceName":"Phone","os":"ios","deviceType":"mobile"}' \
    remove_device '{"deviceId":"nobody"}' get_devices '{}' | tail -n 1)
jq_holds 'length == 2 and ([.[] | select(.is_current)] | length == 1) and .[1].device_id == "phone-1" and .[1].is_current' \
    <<<"$out" >/dev/null && ok registered-device-current || bad registered-device-current "$out"

# --- Key lock and no vault -------------------------------------------------------------------
out=$(call key_lock_vault '{}' post_unlock_init '{}' get_devices '{}')
[[ "$(sed -n 2p <<<"$out")" == null && "$(sed -n 3p <<<"$out" | jq 'length')" == 2 ]] && ok answers-after-key-lock ||
    bad answers-after-key-lock "$out"
for cmd in post_unlock_init get_devices get_vault_stats; do
    out=$("$host" call "$cmd" '{}' 2>/dev/null)
    [[ "$out" == '"Vault not open"' ]] && ok "$cmd-without-vault" || bad "$cmd-without-vault" "$out"
done

# --- The trash purge that every unlock starts ------------------------------------------------
vault="$work/four"
call touch_activity '{}' >/dev/null
p=$(call create_page '{"title":"Kept","folder":"bin","content":"x\n"}' | tail -n 1 | jq -r .path)
call delete_page "$(jq -cn --arg p "$p" '{path: $p}')" >/dev/null
trash="$vault/.securenotes/trash"
old_ms=$((($(date +%s) - 8 * 86400) * 1000))
printf -- '---\nid: old\ntitle: Old\n---\nold\n' >"$trash/$old_ms-old.md"
jq -n --arg t "$(date -u -d "@$((old_ms / 1000))" +%Y-%m-%dT%H:%M:%SZ)" \
    '{original_path: "bin/old.md", title: "Old", folder: "bin", encrypted: false, deleted_at: $t}' >"$trash/$old_ms-old.json"
jq '.trash_retention_days = 7' "$vault/.securenotes/config.json" >"$work/c" && mv "$work/c" "$vault/.securenotes/config.json"
mkfifo "$work/in"
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
echo 'touch_activity {}' >&3
until_true '[[ -s "$work/out" ]]' || bad unlocked "$(cat "$work/err")"
start=$(date +%s%N)
if until_true '[[ ! -e "$trash/$old_ms-old.json" && ! -e "$trash/$old_ms-old.md" ]]' 2; then
    ok "old-entry-purged-at-unlock ($((($(date +%s%N) - start) / 1000000)) ms after the unlock answered)"
else
    bad old-entry-purged-at-unlock "$(ls "$trash")"
fi
until_true 'grep -qF "Trash: 1 page(s) older than 7 days purged" "$work/err"' 2 && ok purge-logged || bad purge-logged "$(cat "$work/err")"
today=$(call trash_list '{}' | tail -n 1)
[[ "$(ls "$trash" | wc -l)" == 2 && "$(jq -r '[.[].title] | join(",")' <<<"$today")" == Kept ]] &&
    ok todays-entry-stays || bad todays-entry-stays "$(ls "$trash")" "$today"
! grep -qF "Rotation reminder check failed" "$work/err" && ok reminder-ran-quietly || bad reminder-ran-quietly "$(cat "$work/err")"
exec 3>&-
wait "$pid"
pid=
finish
