#!/bin/bash
# Black-box checks of unlock, key lock and the legacy token move through `nuvrel-devhost call`.
# Usage: unlock.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
mkdir -p "$HOME"
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS

vault="$work/vault"
pw='correct horse battery'
args_for() { jq -cn --arg p "$1" --arg d "$vault" '{password: $p, vaultDir: $d}'; }

# A new vault (the dev host creates it when the folder holds none).
"$host" call --vault "$vault" --password "$pw" touch_activity '{}' >/dev/null 2>"$work/err" || abort create "$(cat "$work/err")"

# A creation cut short after its settings, its marker still there, is made again by the next start.
half="$work/half"
mkdir -p "$half/.securenotes/index" && : >"$half/.securenotes/creation-in-progress" &&
    echo '{}' >"$half/.securenotes/config.json" && : >"$half/.securenotes/vault.key"
out=$("$host" call --vault "$half" --password "$pw" git_log '{"maxCount":1}' 2>&1)
check half-made-created-again "$(jq -r '.[0].message' <<<"$out" 2>&1) $(ls -A "$half/.securenotes" | grep -c creation-in-progress)" \
    "Initial vault setup 0" "$out"
check half-made-key-file "$(stat -c %s "$half/.securenotes/vault.key") $(jq -r '.vault_id | length' "$half/.securenotes/config.json")" "77 36"

# Five wrong passwords, then the right one at once: refused with the wait, not counted.
calls=()
for i in 1 2 3 4 5; do calls+=(unlock_vault "$(args_for "wrong password $i")"); done
calls+=(unlock_vault "$(args_for "$pw")")
out=$("$host" call --keep-going "${calls[@]}" 2>/dev/null)
wrong='"crypto error: decryption failed — wrong password or corrupted data"'
want="$wrong"$'\n'"$wrong"$'\n'"$wrong"$'\n'"$wrong"$'\n'"$wrong"$'\n''"too many failed attempts — wait 1 seconds"'
[[ "$out" == "$want" ]] && ok gate || bad gate "got: $out" "want: $want"
count=$(jq .failed_attempts "$vault/.securenotes/brute_force.json")
[[ "$count" == 5 ]] && ok count-unchanged || bad count-unchanged "failed_attempts $count"

# Tokens of an older layout wait in the settings.
/usr/bin/python3 - "$vault/.securenotes/config.json" <<'PY'
import json, sys
p = sys.argv[1]
cfg = json.load(open(p))
cfg["local_api_notes_token"] = "nvrn_old_notes_token_value"
cfg["local_api_secrets_token"] = "nvrs_old_secrets_token_value"
cfg["local_api_token"] = "old_single_token_value"
json.dump(cfg, open(p, "w"), indent=2)
PY

# The wait has passed: the last failure is moved two seconds into the past.
/usr/bin/python3 - "$vault/.securenotes/brute_force.json" <<'PY'
import json, sys
p = sys.argv[1]
rec = json.load(open(p))
rec["last_attempt_epoch_secs"] -= 2
json.dump(rec, open(p, "w"))
PY
out=$("$host" call unlock_vault "$(args_for "$pw")" 2>/dev/null)
[[ "$out" == null ]] && ok unlock-after-wait || bad unlock-after-wait "got: $out"
want_record=$'{\n  "failed_attempts": 0,\n  "last_attempt_epoch_secs": null\n}'
[[ "$(cat "$vault/.securenotes/brute_force.json")" == "$want_record" ]] && ok record-reset \
    || bad record-reset "$(cat "$vault/.securenotes/brute_force.json")"

last="$XDG_CONFIG_HOME/app.nuvrel.desktop/last-vault.txt"
if [[ -f "$last" ]] && cmp -s "$last" <(printf %s "$vault"); then ok last-vault; else bad last-vault "$(od -c "$last" 2>&1 | head -3)"; fi

nulls=$(jq -c '[.local_api_notes_token, .local_api_secrets_token, .local_api_token]' "$vault/.securenotes/config.json")
[[ "$nulls" == '[null,null,null]' ]] && ok tokens-left-settings || bad tokens-left-settings "$nulls"
clients="$vault/.securenotes/clients.json"
for row in "Notes token (before 3.3.7)|Notes|nvrn_old_notes_token_value" \
           "Secrets token (before 3.3.7)|Secrets|nvrs_old_secrets_token_value" \
           "Legacy token (before 3.3.7)|Secrets|old_single_token_value"; do
    IFS='|' read -r name scope token <<<"$row"
    hash=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
    # Creation registered clients of the same names already; the moved ones come last.
    got=$(jq -r --arg n "$name" '[.clients[] | select(.name == $n)] | last | "\(.scope) \(.token_hash)"' "$clients")
    [[ "$got" == "$scope $hash" ]] && ok "client $name" || bad "client $name" "got: $got" "want: $scope $hash"
done

# Key lock right after an edit: the change is in the history at once, and the key is gone.
out=$("$host" call --vault "$vault" --password "$pw" --keep-going \
    create_page '{"title":"Locked right after","folder":"general","content":"hello"}' \
    key_lock_vault '{}' \
    git_log '{"maxCount":1}' \
    create_page '{"title":"After the lock","folder":"general","content":"x"}' 2>/dev/null)
mapfile -t lines <<<"$out"
[[ "${lines[1]:-}" == null ]] && ok key-lock || bad key-lock "got: ${lines[1]:-}"
jq_holds '.[0].message | startswith("Update: Locked right after — ")' <<<"${lines[2]:-null}" >/dev/null \
    && ok key-lock-committed || bad key-lock-committed "git_log: ${lines[2]:-}"
[[ "$(git -C "$vault" log -1 --format=%s)" == "Update: Locked right after — "* ]] && ok git-log-1 \
    || bad git-log-1 "$(git -C "$vault" log -1 --format=%s)"
[[ "${lines[3]:-}" == '"vault not open"' ]] && ok needs-key || bad needs-key "got: ${lines[3]:-}"
git -C "$vault" fsck --no-progress >/dev/null 2>&1 && ok fsck || bad fsck "git fsck failed"

# The interface lock and the activity signal answer null.
out=$("$host" call --vault "$vault" --password "$pw" lock_vault '{}' touch_activity '{}' 2>/dev/null)
[[ "$out" == $'null\nnull' ]] && ok lock-touch || bad lock-touch "got: $out"

# The watchers, on a clock that runs 600 times faster (test builds): after one idle minute the
# interface is told, after two the keys are gone while the folder stays known. Wrong passwords
# serve as the wait (each one derives a key); none of them touches the watchers.
/usr/bin/python3 - "$vault/.securenotes/config.json" <<'PY'
import json, sys
p = sys.argv[1]
cfg = json.load(open(p))
cfg["auto_lock_minutes"] = 1
cfg["key_lock_minutes"] = 2
json.dump(cfg, open(p, "w"), indent=2)
PY
calls=()
for i in 1 2 3 4 5; do calls+=(unlock_vault "$(args_for "not the password $i")"); done
calls+=(create_page '{"title":"After the key lock","folder":"general","content":"x"}' git_log '{"maxCount":1}')
out=$(NUVREL_TEST_WATCHER_SPEEDUP=600 "$host" call --vault "$vault" --password "$pw" --events "$work/events.jsonl" \
    --keep-going "${calls[@]}" 2>/dev/null)
mapfile -t lines <<<"$out"
events=$(jq -r .event "$work/events.jsonl" | tr '\n' ' ')
[[ "$events" == "vault-auto-lock vault-key-locked " ]] && ok watcher-events || bad watcher-events "events: $events"
[[ "$(jq -c .payload "$work/events.jsonl" | sort -u)" == null ]] && ok watcher-payloads \
    || bad watcher-payloads "$(cat "$work/events.jsonl")"
[[ "${lines[5]:-}" == '"vault not open"' ]] && ok keys-expired || bad keys-expired "got: ${lines[5]:-}"
jq_holds 'length == 1' <<<"${lines[6]:-null}" >/dev/null && ok folder-still-known || bad folder-still-known "got: ${lines[6]:-}"

# The git scheduler's slot: a vault is needed, known backends start nothing, others are refused.
out=$(HOME="$work/none" "$host" call --keep-going sync_configure '{"backend":"hosted"}' 2>/dev/null)
[[ "$out" == '"sync not configured"' ]] && ok sync-no-vault || bad sync-no-vault "got: $out"
# The watcher check's wrong passwords left a wait: move their last failure into the past.
/usr/bin/python3 - "$vault/.securenotes/brute_force.json" <<'PY'
import json, sys
p = sys.argv[1]
rec = json.load(open(p))
if rec.get("last_attempt_epoch_secs") is not None:
    rec["last_attempt_epoch_secs"] -= 2
json.dump(rec, open(p, "w"))
PY
out=$("$host" call --vault "$vault" --password "$pw" --keep-going sync_configure '{"backend":"hosted","remoteUrl":null}' \
    sync_configure '{"backend":"local_git","intervalSecs":30}' key_lock_vault '{}' sync_configure '{"backend":"ftp"}' 2>/dev/null)
want=$'null\nnull\nnull\n"sync backend not supported: ftp"'
[[ "$out" == "$want" ]] && ok sync-configure || bad sync-configure "got: $out" "want: $want"

# The idle key lock ends what the key-lock command ends: here the index, which then answers as
# closed. The settings still ask for the key lock after two idle minutes (600 times faster).
mkfifo "$work/in" "$work/out"
NUVREL_TEST_WATCHER_SPEEDUP=600 "$host" call --vault "$vault" --password "$pw" --events "$work/idle.jsonl" --stdin \
    <"$work/in" >"$work/out" 2>/dev/null &
session=$!
exec 7>"$work/in" 8<"$work/out"
until_true 'grep -q vault-key-locked "$work/idle.jsonl" 2>/dev/null' 120 || bad idle-key-locked "$(cat "$work/idle.jsonl" 2>&1)"
printf '%s %s\n' search_pages '{"query":"hello","scope":"all","includeAiMemory":false,"limit":10}' >&7
read -r -t 120 reply <&8 || reply="(no reply)"
check idle-key-lock-closes-index "$reply" '"vault not open"'
exec 7>&-
wait "$session"
exec 8<&-

finish
