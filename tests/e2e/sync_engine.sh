#!/bin/bash
# The hosted sync engine through `nuvrel-devhost call` against the sync stand-in: setup (direct
# and by e-mailed code), the auto-sync task, two devices editing one page, the vault-identity
# checks, the forced snapshot, a key lock and another vault's unlock in a running process,
# disable, a container under another key, pushes beside a fast task. Keys and containers are
# opened by python3-cryptography and python3-argon2, bundles and whole chains judged by git.
# Usage: sync_engine.sh PATH-TO-nuvrel-devhost STANDINS-DIR   (run inside its own dbus-run-session)
set -u
host="$1"
standins="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"
work_dir
session_pid=
private_home
mkdir -p "$HOME"
printf '[init]\n\tdefaultBranch = main\n[user]\n\tname = t\n\temail = t@t\n' >"$HOME/.gitconfig"
pw='correct horse battery'
log="$work/host.log"
a="$work/a"
b="$work/b"
d="$work/d"
# on VAULT NAME JSON [NAME JSON...]: one process, its replies on standard output.
on() { local v="$1"; shift; "$host" call --vault "$v" --password "$pw" "$@" 2>>"$log"; }

start_keyring_and_standin
token="acct_e2e_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token" '{token: $t, email: "me@example.com"}')"

# replay TOKEN REPO: every version the account holds, oldest first, opened, verified by git in a
# bare repository that holds only what the versions before it brought, and fetched; prints the
# last tip, or the first failure.
replay() {
    local v
    git init -q --bare "$2"
    for v in $(account "$1" | jq '.bundles[].version'); do
        blob "$v" "$work/replay.bin" "$1"
        open_container "$group" "$work/replay.bin" "$work/replay.bundle" >/dev/null 2>&1 || { echo "v$v does not open"; return; }
        git -C "$2" bundle verify -q "$work/replay.bundle" >/dev/null 2>&1 || { echo "v$v does not verify"; return; }
        git -C "$2" fetch -q "$work/replay.bundle" "+HEAD:refs/heads/main" 2>/dev/null || { echo "v$v does not fetch"; return; }
    done
    git -C "$2" rev-parse refs/heads/main
}
# from DEVICE N: those of them that DEVICE signed.
from() { after "$2" | jq --arg d "$1" '[.[] | select([.headers[] | select(.[0] == "X-Device-Id" and .[1] == $d)] | length > 0)]'; }
# passes DEVICE N: auto-sync passes of DEVICE since then (each pull reads the manifest first).
passes() { from "$1" "$2" | jq '[.[] | select(.path == "/api/v2/vault/manifest")] | length'; }
# since DEVICE TIME: requests of DEVICE that arrived more than 2 s after TIME (Unix seconds); one
# sent just before TIME may still be on its way on a loaded machine.
since() { from "$1" 0 | jq -c --argjson t "$2" '[.[] | select(.at > $t + 2) | [.method, .path]]'; }
# state_keys FILE: the record's keys, each required one present, all in the writer's order.
state_keys() {
    jq -c '["sync_version", "backend", "group_id", "device_id", "last_synced_commit", "last_synced_version",
            "server_url", "extra", "merge_notices", "restore_key_published", "vault_id"] as $order
        | keys_unsorted as $k
        | [($k == [$order[] | select(. as $x | $k | index($x))]),
           ([$order[0,1,2,3,4,5,6,10]] - $k)]' "$1"
}

# --- Vault A: two pages, the token in the settings --------------------------------------------------
"$host" call create_vault "$(jq -cn --arg p "$pw" --arg d "$a" '{password: $p, vaultDir: $d}')" >/dev/null 2>>"$log" ||
    abort create-vault
settings "$a"
page=$(on "$a" create_page '{"title":"Shared","folder":"personal","content":"first text\n"}' | jq -r .path)
other=$(on "$a" create_page '{"title":"Other","folder":"personal","content":"other\n"}' | jq -r .path)
[[ -f "$a/$page" ]] || abort page-made "$page"
vault_id=$(jq -r .vault_id "$a/.securenotes/config.json")
read -r master group <<<"$(vault_keys "$a")"
[[ ${#master} == 64 && ${#group} == 64 ]] || abort keys-derived "$master $group"
check status-unconfigured "$(on "$a" sync_v2_status '{}')" '{"configured":false,"engine_active":false}'

# --- Setup in a running process; the auto-sync task pushes v1 one sped-up interval later --------
session_start "$a" 3
setup_args=$(jq -cn --arg u "$server" '{backend: "hosted", serverUrl: $u}')
say sync_v2_setup "$setup_args"
setup_at=$(date +%s.%N)
check setup-registered "$(jq -c '[.status, (keys_unsorted)]' <<<"$reply")" \
    '["registered",["status","group_id","device_id","current_version"]]'
state=$(cat "$a/.securenotes/sync.json")
check setup-state-keys "$(state_keys <(printf %s "$state"))" '[true,[]]' "$state"
check setup-state-values "$(jq -c '[.sync_version, .backend, .last_synced_commit, .last_synced_version, .server_url, .vault_id]' <<<"$state")" \
    "$(jq -cn --arg u "$server" --arg v "$vault_id" '[2, "hosted", null, 0, $u, $v]')"
dev_a=$(jq -r .device_id <<<"$reply")
check_true setup-device-id '[[ "$dev_a" =~ ^[0-9a-f]{32}$ && $(jq -r .device_id <<<"$state") == "$dev_a" ]]' "$reply"
check setup-group "$(jq -r .group_id <<<"$state")" "$(account | jq -r .group_id)"
check setup-key-registered "$(account | jq -r --arg d "$dev_a" '[.devices[] | select(.device_id == $d)] | length')" 1
check setup-signing-key-sent "$(requests | jq -r '[.[] | select(.path == "/api/v2/devices/register")][-1].body' |
    base64 -d | jq -r .signing_key)" "$(public_of "$(keyring_get "device-key.$dev_a")")"
n=$(count)
say sync_v2_setup "$setup_args"
check setup-twice "$reply" '"sync v2 already configured — disable first"'
check setup-twice-registers-nothing "$(after "$n" | jq '[.[] | select(.path | startswith("/api/v2/devices"))] | length')" 0

until_true '[[ $(account | jq .current_version) -ge 1 ]]' 120 || bad auto-sync-pushed "$(account)"
# The task's first pass waits its interval (10 s here) instead of starting at once.
pushed_at=$(requests | jq '[.[] | select(.path | startswith("/api/v2/vault/push"))][0].at')
check_true auto-sync-waits-an-interval "jq -en --argjson p '$pushed_at' --argjson s '$setup_at' '\$p - \$s >= 5' >/dev/null" \
    "pushed $pushed_at, set up $setup_at"
v1=$(account | jq -c '.bundles[0]')
check auto-sync-v1 "$(jq -c '[.version, .bundle_type, .expected_previous_version, .device_id]' <<<"$v1")" \
    "[1,\"snapshot\",0,\"$dev_a\"]"
until_true '[[ $(jq .last_synced_version "$a/.securenotes/sync.json") == 1 ]]' 60 ||
    bad auto-sync-recorded "$(cat "$a/.securenotes/sync.json")"
a_head=$(git -C "$a" rev-parse HEAD)
check auto-sync-recorded-commit "$(jq -r .last_synced_commit "$a/.securenotes/sync.json")" "$a_head"
check auto-sync-head-oid "$(jq -r .head_oid <<<"$v1")" "$a_head"
blob 1 "$work/v1.bin"
check v1-snapshot-kind "$(open_container "$group" "$work/v1.bin" "$work/v1.bundle" 2>&1)" 2
git init -q --bare "$work/from-v1"
out=$(git -C "$work/from-v1" bundle verify "$work/v1.bundle" 2>&1)
check_true v1-bundle-verifies '[[ $? == 0 && "$out" == *"$a_head HEAD"* ]]' "$out"
git -C "$work/from-v1" fetch -q "$work/v1.bundle" HEAD:refs/heads/main 2>>"$log"
check v1-fetches-to-head "$(git -C "$work/from-v1" rev-parse refs/heads/main 2>&1)" "$a_head"
check v1-fsck "$(git -C "$work/from-v1" fsck --strict 2>&1 | head -3)" ""
# Disable and set up again in the same process: the new engine gets a task of its own, the
# dropped one is silent.
say sync_v2_disable '{}'
check disable-in-session "$reply" null
disabled_at=$(date +%s.%N)
check disable-key-gone-in-session "$(keyring_get "device-key.$dev_a")" ""
old_dev=$dev_a
n=$(count)
say sync_v2_setup "$setup_args"
dev_a=$(jq -r .device_id <<<"$reply")
check_true setup-again '[[ $(jq -r .status <<<"$reply") == registered && "$dev_a" != "$old_dev" ]]' "$reply"
until_true '[[ $(passes "$dev_a" "$n") -ge 2 ]]' 120 || bad new-engine-syncs "$(passes "$dev_a" "$n") passes"
check dropped-engine-silent "$(since "$old_dev" "$disabled_at")" '[]'
# The account already holds v1, so the new device takes it instead of pushing over it.
until_true '[[ $(jq .last_synced_version "$a/.securenotes/sync.json") == 1 ]]' 60 ||
    bad new-engine-pulled "$(cat "$a/.securenotes/sync.json")"
check new-engine-sends-no-snapshot "$(from "$dev_a" "$n" | jq '[.[] | select(.path | startswith("/api/v2/vault/push")) |
    select(.path | contains("bundle_type=snapshot"))] | length')" 0
session_end
check_true no-unavailable-warning '! grep -q "sync engine not available" "$log"' "$(grep -m3 'not available' "$log")"

# --- Restore keys: the vault's file opens under the group key to the master key, the published
# one under the master key to the group key.
check status-configured "$(on "$a" sync_v2_status '{}' | jq -c '[.configured, .engine_active, .vault_mismatch, .device_id, .last_synced_version, .merge_notices_pending]')" \
    "[true,true,null,\"$dev_a\",1,0]"
wrapped="$a/.nuvrel/master-key.wrapped"
check restore-file-opens "$(unwrap "$group" "$wrapped" 2>&1)" "$master"
check restore-file-committed "$(git -C "$a" ls-files .nuvrel/master-key.wrapped)" .nuvrel/master-key.wrapped
check restore-file-clean "$(git -C "$a" status --porcelain -- .nuvrel)" ""
until_true '[[ $(account | jq -r .restore_key) != null ]]' 30
account | jq -r .restore_key | base64 -d >"$work/restore.key" 2>/dev/null
check restore-published-opens "$(unwrap "$master" "$work/restore.key" 2>&1)" "$group"
check restore-published-signed "$(requests | jq -c '[.[] | select(.path == "/api/v2/sync/restore-key")][-1] | [.method, .check]')" \
    '["PUT","ed25519"]'
check restore-published-verifier "$(jq -r .restore_key_published "$a/.securenotes/sync.json")" \
    "$(/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1]) + b"nuvrel-verify").hexdigest())' "$group")"
n=$(count)
on "$a" sync_v2_status '{}' >/dev/null
check restore-published-once "$(after "$n" | jq '[.[] | select(.path == "/api/v2/sync/restore-key")] | length')" 0
on "$a" sync_v2_push '{}' >/dev/null  # a restore-key commit made after v1 goes up now

# --- Device B, a copy of A with its own setup: both edit the page, B later --------------------
cp -a "$a" "$b"
rm "$b/.securenotes/sync.json"
out=$(on "$b" sync_v2_setup "$setup_args")
dev_b=$(jq -r .device_id <<<"$out")
check_true b-setup '[[ $(jq -r .status <<<"$out") == registered && "$dev_b" != "$dev_a" ]]' "$out"
# Never synced, the account holds data: B's push is refused and sends no bundle.
n=$(count)
current=$(account | jq .current_version)
check b-first-push-refused "$(on "$b" sync_v2_push '{}')" \
    "\"server already has data (v$current). Pull the existing vault, or use Force Push if you want to overwrite the server with the current local vault.\""
check b-first-push-sends-nothing "$(after "$n" | jq '[.[] | select(.path | startswith("/api/v2/vault/push"))] | length')" 0
out=$(on "$b" sync_v2_pull '{}')
check b-first-pull "$(jq -c '[.versions_applied[0], .conflicts, .resolved]' <<<"$out")" '[1,[],[]]'
check b-first-pull-version "$(jq .last_synced_version "$b/.securenotes/sync.json")" "$current"
check b-first-pull-acked "$(account | jq --arg d "$dev_b" '.devices[] | select(.device_id == $d) | .sync_version')" "$current"

on "$a" update_page "$(jq -cn --arg p "$page" '{path: $p, content: "text from A\n"}')" >/dev/null
a_edit=$(git -C "$a" rev-parse HEAD)
out=$(on "$a" sync_v2_push '{}')
check a-push "$(jq -c '[.bundle_type, .version == ($v | tonumber)]' --arg v "$(account | jq .current_version)" <<<"$out")" \
    '["incremental",true]'
check a-push-notified "$(requests | jq -r '[.[] | select(.path == "/api/v2/sync/notify")][-1].body' | base64 -d)" \
    "$(jq -cn --arg d "$dev_a" --argjson v "$(jq .version <<<"$out")" '{group_id: "", device_id: $d, version: $v, bundle_type: "incremental"}')"
a_when=$(grep -m1 '^updated_at:' "$a/$page" | cut -d' ' -f2)
until_true '[[ $(date -u +%s) -gt $(date -u -d "$a_when" +%s) ]]' 10
on "$b" update_page "$(jq -cn --arg p "$page" '{path: $p, content: "text from B, with a quokka\n"}')" >/dev/null
b_when=$(grep -m1 '^updated_at:' "$b/$page" | cut -d' ' -f2)
# A tracked file changed outside any page command does not block the pull: it is committed first.
printf 'edited by hand\n' >>"$b/$other"
out=$(on "$b" sync_v2_pull '{}')
check b-hand-edit-committed "$(git -C "$b" status --porcelain -- "$other")" ""
check_true b-hand-edit-in-history 'git -C "$b" show "HEAD:$other" | grep -qx "edited by hand"' "$(git -C "$b" log --oneline -4)"
check b-merge-resolved "$(jq -c '[(.resolved | length), .resolved[0].path, .resolved[0].mine_lost, .conflicts]' <<<"$out")" \
    "[1,\"$page\",false,[]]"
check b-merge-keys "$(jq -c '.resolved[0] | keys_unsorted' <<<"$out")" \
    '["path","title","mine_lost","kept_updated_at","lost_updated_at"]'
check_true b-keeps-own-text 'grep -qx "text from B, with a quokka" "$b/$page"' "$(cat "$b/$page")"
check b-merge-parents "$(git -C "$b" rev-parse HEAD^2 2>&1)" "$a_edit"
check b-synced-commit-is-account-tip "$(jq -r .last_synced_commit "$b/.securenotes/sync.json")" "$a_edit"
out=$(on "$b" sync_v2_push '{}')
b_push=$(jq .version <<<"$out")
check b-pushes-merge "$(jq -r .bundle_type <<<"$out")" incremental
b_head=$(git -C "$b" rev-parse HEAD)
# The merge bundle, opened here, is one that a repository holding A's edit accepts.
blob "$b_push" "$work/merge.bin"
check merge-kind "$(open_container "$group" "$work/merge.bin" "$work/merge.bundle" 2>&1)" 1
git clone -q "$a" "$work/a-clone" 2>>"$log"
out=$(git -C "$work/a-clone" bundle verify "$work/merge.bundle" 2>&1)
check_true merge-bundle-verifies '[[ $? == 0 && "$out" == *"$a_edit"* ]]' "$out"
git -C "$work/a-clone" fetch -q "$work/merge.bundle" HEAD 2>>"$log"
check merge-fetches-to-b-head "$(git -C "$work/a-clone" rev-parse FETCH_HEAD 2>&1)" "$b_head"

# The pulled page is found by its new word in the same process: the pull re-indexed it, and
# told the window, whose open editor reads the page again.
: >"$work/pull-events.jsonl"
out=$(on "$a" --events "$work/pull-events.jsonl" sync_v2_pull '{}' \
    search_pages '{"query":"quokka","scope":"all","includeAiMemory":false,"limit":10}')
check a-pull-reindexed "$(sed -n 2p <<<"$out" | jq -c '[.[].path]')" "[\"$page\"]"
check a-pull-tells-window "$(jq -r .event "$work/pull-events.jsonl" | grep -cx pages-changed)" 1
out=$(sed -n 1p <<<"$out")
check a-pull-fast-forward "$(jq -c '[.versions_applied, (.resolved | length), .resolved[0].mine_lost]' <<<"$out")" \
    "[[$b_push],1,true]"
check a-head-is-b-head "$(git -C "$a" rev-parse HEAD)" "$b_head"
: >"$work/pull-events.jsonl"
check a-nothing-more "$(on "$a" --events "$work/pull-events.jsonl" sync_v2_pull '{}' sync_v2_push '{}')" \
    "{\"versions_applied\":[],\"commits_applied\":0,\"conflicts\":[],\"resolved\":[]}
{\"version\":$b_push,\"bundle_type\":\"none\",\"bytes_uploaded\":0}"
check a-no-pull-no-news "$(jq -r .event "$work/pull-events.jsonl" | grep -cx pages-changed)" 0
check_true a-has-b-text 'grep -qx "text from B, with a quokka" "$a/$page"' "$(cat "$a/$page")"
check a-clean "$(git -C "$a" status --porcelain | grep -v '^??' )" ""
out=$(on "$a" sync_v2_merge_notices '{}')
check a-notice "$(jq -c '[length, .[0].id, .[0].version, .[0].path, .[0].title, .[0].mine_lost, .[0].dismissed]' <<<"$out")" \
    "[1,1,$b_push,\"$page\",\"Shared\",true,false]"
kept=$(jq -r '.[0].kept_updated_at' <<<"$out")
lost=$(jq -r '.[0].lost_updated_at' <<<"$out")
check_true a-notice-times '[[ $(date -u -d "$kept" +%s) == $(date -u -d "$b_when" +%s) &&
    $(date -u -d "$lost" +%s) == $(date -u -d "$a_when" +%s) ]]' "kept $kept lost $lost" "B $b_when A $a_when"
check a-notice-keys "$(jq -c '.[0] | keys_unsorted' <<<"$out")" \
    '["id","at","version","path","title","mine_lost","kept_updated_at","lost_updated_at","dismissed"]'
check a-pending-one "$(on "$a" sync_v2_status '{}' | jq .merge_notices_pending)" 1
check a-dismiss "$(on "$a" sync_v2_dismiss_merge_notices '{}')" null
check a-pending-none "$(on "$a" sync_v2_status '{}' | jq .merge_notices_pending)" 0
check a-dismissed-kept "$(jq -c '[.merge_notices[] | .dismissed]' "$a/.securenotes/sync.json")" '[true]'
for v in "$a" "$b"; do
    check "fsck-$(basename "$v")" "$(git -C "$v" fsck --strict 2>&1 | grep -v '^dangling' | head -3)" ""
done

# --- Device D by e-mailed code: setup waits for it, verify writes the state ---------------------
cp -a "$a" "$d"
rm "$d/.securenotes/sync.json"
n=$(count)
out=$(on "$d" sync_v2_setup "$(jq -cn --arg u "$server" '{backend: "gdrive", serverUrl: $u}')")
check_true setup-other-backend-refused '[[ "$out" == \"*gdrive*\" && ! -e "$d/.securenotes/sync.json" ]]' "$out"
check setup-other-backend-registers-nothing "$(after "$n" | jq '[.[] | select(.path | startswith("/api/v2/devices"))] | length')" 0
# By code, with a server address ending in "/": kept as given, the requests go to the base.
post register '{"mode": "otp"}'
out=$(on "$d" sync_v2_setup "$(jq -cn --arg u "$server/" '{backend: "hosted", serverUrl: $u}')")
check otp-setup "$(jq -c '[.status, (keys_unsorted), .backend, .server_url]' <<<"$out")" \
    "$(jq -cn --arg u "$server/" '["otp_required",["status","pending_device_id","email_hint","device_id","backend","server_url"],"hosted",$u]')"
check_true otp-nothing-written '[[ ! -e "$d/.securenotes/sync.json" ]]'
pending=$(jq -r .pending_device_id <<<"$out")
dev_d=$(jq -r .device_id <<<"$out")
code=$(control mail | jq -r --arg p "$pending" '.[] | select(.pending_id == $p) | .code')
verify_args() { jq -cn --arg p "$pending" --arg c "$1" --arg d "$dev_d" --arg u "$server/" \
    '{pendingDeviceId: $p, code: $c, deviceId: $d, backend: "hosted", serverUrl: $u}'; }
n=$(count)
out=$(on "$d" sync_v2_verify "$(verify_args "$code" | jq -c '.backend = "gdrive"')")
check_true verify-other-backend-refused '[[ "$out" == \"*gdrive*\" && ! -e "$d/.securenotes/sync.json" ]]' "$out"
check verify-other-backend-sends-nothing "$(after "$n" | jq '[.[] | select(.path | startswith("/api/v2/devices"))] | length')" 0
check otp-wrong-code "$(on "$d" sync_v2_verify "$(verify_args 000000x)")" \
    '"400 Bad Request: {\"error\": \"the code is not right\"}"'
check_true otp-wrong-code-nothing-written '[[ ! -e "$d/.securenotes/sync.json" ]]'
out=$(on "$d" sync_v2_verify "$(verify_args "$code")")
check otp-verify "$(jq -c '[(keys_unsorted), .device_id, .group_id]' <<<"$out")" \
    "$(jq -cn --arg d "$dev_d" --arg g "$(account | jq -r .group_id)" '[["group_id","device_id","current_version"],$d,$g]')"
check otp-state-keys "$(state_keys "$d/.securenotes/sync.json")" '[true,[]]' "$(cat "$d/.securenotes/sync.json")"
check otp-state "$(jq -c '[.device_id, .last_synced_version, .vault_id, .server_url]' "$d/.securenotes/sync.json")" \
    "[\"$dev_d\",0,\"$vault_id\",\"$server/\"]"
sent=$(requests | jq '[.[] | select(.path == "/api/v2/devices/verify")][-1]')
check otp-verify-hmac "$(jq -r .check <<<"$sent")" hmac
check otp-verify-body "$(jq -r .body <<<"$sent" | base64 -d | jq -c '[(keys_unsorted), .code, .signing_key]')" \
    "$(jq -cn --arg c "$code" --arg k "$(public_of "$(keyring_get "device-key.$dev_d")")" '[["pending_device_id","code","signing_key"],$c,$k]')"
post register '{"mode": "direct"}'

# --- Another vault id in D's sync state: nothing is sent or applied -----------------------------
jq '.vault_id = "vault-from-elsewhere"' "$d/.securenotes/sync.json" >"$work/s" && cat "$work/s" >"$d/.securenotes/sync.json"
n=$(count)
out=$(on "$d" sync_v2_push '{}')
check wrong-vault-push "$out" \
    "\"sync was set up for a different vault (server: vault-from-elsewhere, this vault: $vault_id); nothing was sent or applied. Set sync up again from a device that holds the right vault, or restore this vault from your account\""
check wrong-vault-nothing-pushed "$(after "$n" | jq '[.[] | select(.path | startswith("/api/v2/vault/push"))] | length')" 0
check wrong-vault-status "$(on "$d" sync_v2_status '{}' | jq -c .vault_mismatch)" \
    "{\"local\":\"$vault_id\",\"remote\":\"vault-from-elsewhere\"}"

# The account's chain, replayed by git from nothing, ends at the merge both devices hold.
check chain-replays "$(replay "$token" "$work/replay-a")" "$b_head"
check chain-consecutive "$(account | jq -c '[.bundles[].version] == [range(1; .current_version + 1)]')" true

# --- Vault F, another vault set up on this account: the account's vault id refuses it -------------
f="$work/f"
"$host" call create_vault "$(jq -cn --arg p "$pw" --arg d "$f" '{password: $p, vaultDir: $d}')" >/dev/null 2>>"$log" ||
    abort create-vault-f
settings "$f"
f_id=$(jq -r .vault_id "$f/.securenotes/config.json")
n=$(count)
check f-setup "$(on "$f" sync_v2_setup "$setup_args" | jq -r .status)" registered
# Its key must not replace the account's restore key, which opens A's vault.
check f-restore-key-kept "$(after "$n" | jq '[.[] | select(.path == "/api/v2/sync/restore-key")] | length')" 0
n=$(count)
out=$(on "$f" --keep-going sync_v2_push '{}' sync_v2_status '{}')
check f-wrong-vault "$(sed -n 1p <<<"$out")" \
    "\"sync was set up for a different vault (server: $vault_id, this vault: $f_id); nothing was sent or applied. Set sync up again from a device that holds the right vault, or restore this vault from your account\""
check f-status-mismatch "$(sed -n 2p <<<"$out" | jq -c .vault_mismatch)" "{\"local\":\"$f_id\",\"remote\":\"$vault_id\"}"
check f-nothing-pushed "$(after "$n" | jq '[.[] | select(.path | startswith("/api/v2/vault/push"))] | length')" 0

# --- Force push: the stages, then the account holds only the new v1 --------------------------------
check usage "$(on "$a" sync_v2_usage '{}')" \
    "$(account | jq -c '{used_bytes: ([.bundles[].size_bytes] | add), quota_bytes: 1073741824}')"
n=$(count)
: >"$work/events.jsonl"
out=$(on "$a" --events "$work/events.jsonl" sync_v2_force_push '{}')
size=$(jq .bytes_uploaded <<<"$out")
check force-reply "$(jq -c '[(keys_unsorted), .version, .bundle_type]' <<<"$out")" \
    '[["version","bundle_type","bytes_uploaded"],1,"snapshot"]'
check force-stages "$(jq -c 'select(.event == "vault-identity-progress") | .payload' "$work/events.jsonl" | jq -sc .)" \
    "[{\"stage\":\"clearing\",\"bytes\":null},{\"stage\":\"packing\",\"bytes\":null},{\"stage\":\"uploading\",\"bytes\":$size},{\"stage\":\"recording\",\"bytes\":$size}]"
check force-account "$(account | jq -c '[.current_version, [.bundles[] | [.version, .bundle_type, .size_bytes, .expected_previous_version, .force_reset]]]')" \
    "[1,[[1,\"snapshot\",$size,0,true]]]"
check force-reset-first "$(after "$n" | jq -c '[.[] | select(.method == "POST" and (.path | test("^/api/v2/vault/(reset|push)"))) | .path | split("?")[0]]')" \
    '["/api/v2/vault/reset","/api/v2/vault/push"]'
check force-state "$(jq -c '[.last_synced_version, .last_synced_commit]' "$a/.securenotes/sync.json")" \
    "[1,\"$(git -C "$a" rev-parse HEAD)\"]"
blob 1 "$work/f1.bin"
check force-kind "$(open_container "$group" "$work/f1.bin" "$work/f1.bundle" 2>&1)" 2
git init -q --bare "$work/from-force"
git -C "$work/from-force" fetch -q "$work/f1.bundle" HEAD:refs/heads/main 2>>"$log"
check force-fetches-to-head "$(git -C "$work/from-force" rev-parse refs/heads/main 2>&1)" "$(git -C "$a" rev-parse HEAD)"
# B, ahead of the replaced chain, takes its newest snapshot.
out=$(on "$b" sync_v2_pull '{}')
check replaced-chain-pull "$(jq -c '[.versions_applied, .conflicts]' <<<"$out")" '[[1],[]]'
check replaced-chain-state "$(jq .last_synced_version "$b/.securenotes/sync.json")" 1

# --- A key lock in a running process stops the task; disable then removes the state and key ----
session_start "$a" 10
say sync_v2_status '{}'
check_true session-engine '[[ $(jq .engine_active <<<"$reply") == true ]]' "$reply"
n=$(count)
until_true '[[ $(passes "$dev_a" "$n") -ge 2 ]]' 60 || bad auto-sync-passes "$(passes "$dev_a" "$n") passes"
say key_lock_vault '{}'
check key-lock "$reply" null
locked_at=$(date +%s.%N)
# Three intervals of the sped-up clock (3 s each), and one more for a slow machine.
end=$((SECONDS + 12))
until_true '((SECONDS >= end))' 30 1
check key-lock-silent "$(since "$dev_a" "$locked_at")" '[]'
check key-lock-nothing-at-all "$(requests | jq --argjson t "$locked_at" '[.[] | select(.at > $t + 2)] | length')" 0
say sync_v2_disable '{}'
check disable "$reply" null
check_true disable-state-gone '[[ ! -e "$a/.securenotes/sync.json" ]]'
check disable-key-gone "$(keyring_get "device-key.$dev_a")" ""
session_end
check status-after-disable "$(on "$a" sync_v2_status '{}')" '{"configured":false,"engine_active":false}'

# --- Another vault's unlock in the same process retires the running engine --------------------
session_start "$b" 10
say sync_v2_status '{}'
check_true other-vault-engine '[[ $(jq .engine_active <<<"$reply") == true ]]' "$reply"
n=$(count)
until_true '[[ $(passes "$dev_b" "$n") -ge 2 ]]' 60 || bad other-vault-passes "$(passes "$dev_b" "$n") passes"
say unlock_vault "$(jq -cn --arg p "$pw" --arg d "$d" '{password: $p, vaultDir: $d}')"
check other-vault-unlocked "$reply" null
unlocked_at=$(date +%s.%N)
end=$((SECONDS + 12))
until_true '((SECONDS >= end))' 30 1
check other-vault-retires "$(since "$dev_b" "$unlocked_at")" '[]'
session_end

# --- A container this device's key does not open: nothing goes up, and nothing is wiped -------
/usr/bin/python3 - "$work/foreign.bin" <<'PY'
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
nonce = os.urandom(12)
header = b"NSYNC1" + bytes([1, 2]) + nonce + bytes(12)
open(sys.argv[1], "wb").write(header + AESGCM(os.urandom(32)).encrypt(nonce, b"# v2 git bundle\n", header))
PY
post bundles "$(jq -cn --arg t "$token" --arg data "$(base64 -w0 "$work/foreign.bin")" \
    '{token: $t, version: 2, bundle_type: "snapshot", data: $data}')"
reauth='"reauth required — password changed on another device"'
before=$(account | jq -c '[.current_version, [.bundles[] | [.version, .size_bytes]]]')
check reauth-pull "$(on "$b" sync_v2_pull '{}')" "$reauth"
check reauth-pull-state "$(jq .last_synced_version "$b/.securenotes/sync.json")" 1
on "$b" update_page "$(jq -cn --arg p "$page" '{path: $p, content: "text from B, later\n"}')" >/dev/null
check reauth-push "$(on "$b" sync_v2_push '{}')" "$reauth"
n=$(count)
check reauth-force-push "$(on "$b" sync_v2_force_push '{}')" "$reauth"
check reauth-force-sends-nothing "$(after "$n" | jq -c '[.[] | select(.method == "POST" and (.path | startswith("/api/v2/vault/"))) | .path]')" '[]'
check reauth-account-untouched "$(account | jq -c '[.current_version, [.bundles[] | [.version, .size_bytes]]]')" "$before"

# --- One operation at a time: manual pushes between edits while a fast task syncs the same vault --
e="$work/e"
token_e="acct_e2e_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token_e" '{token: $t, email: "other@example.com"}')"
"$host" call create_vault "$(jq -cn --arg p "$pw" --arg d "$e" '{password: $p, vaultDir: $d}')" >/dev/null 2>>"$log" ||
    abort create-vault-e
token_keep=$token
token=$token_e settings "$e"
read -r _ group <<<"$(vault_keys "$e")"
page_e=$(on "$e" create_page '{"title":"Busy","folder":"personal","content":"0\n"}' | jq -r .path)
session_start "$e" 30
say sync_v2_setup "$setup_args"
dev_e=$(jq -r .device_id <<<"$reply")
check busy-setup "$(jq -r .status <<<"$reply")" registered
replies=()
for i in 1 2 3 4 5 6 7 8; do
    say update_page "$(jq -cn --arg p "$page_e" --arg c "edit $i" '{path: $p, content: ($c + "\n")}')"
    say sync_v2_push '{}'
    replies+=("$reply")
    until_true '[[ $(passes "$dev_e" 0) -ge '"$i"' ]]' 30
done
check busy-pushes-answered "$(printf '%s\n' "${replies[@]}" | jq -sc '[.[] | type == "object" and (.bundle_type | IN("incremental", "snapshot", "none"))] | all')" \
    true "${replies[@]}"
until_true '[[ $(jq -r .last_synced_commit "$e/.securenotes/sync.json") == $(git -C "$e" rev-parse HEAD) ]]' 60
session_end
e_head=$(git -C "$e" rev-parse HEAD)
check busy-state "$(jq -c '[.last_synced_version, .last_synced_commit]' "$e/.securenotes/sync.json")" \
    "$(account "$token_e" | jq -c --arg h "$e_head" '[.current_version, $h]')"
check busy-chain-consecutive "$(account "$token_e" | jq -c '[.bundles[].version] == [range(1; .current_version + 1)]')" true
check busy-chain-replays "$(replay "$token_e" "$work/replay-e")" "$e_head"
check busy-every-edit-carried "$(git -C "$work/replay-e" show "main:$page_e" | tail -1)" "edit 8"
token=$token_keep

# Nothing secret reached the log: neither key nor the account tokens.
for secret in master group token token_e; do
    check_true "log-holds-no-$secret" '! grep -qF -- "${!secret}" "$log"'
done

if [[ $fail != 0 ]]; then echo "--- host log"; tail -40 "$log"; fi
finish
