#!/bin/bash
# Bringing the account's vault onto a second linked device through `nuvrel-devhost call` against
# the sync stand-in: the restore with the password, with the recovery key and a new password
# (whose re-key the source then meets), the password change that follows, the attach of an open
# vault, and an open vault taking over the account's vault id. Keys, the sealed token and the
# containers are opened by python3-cryptography and python3-argon2, histories judged by git.
# Usage: sync_restore.sh PATH-TO-nuvrel-devhost STANDINS-DIR   (run inside its own dbus-run-session)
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
# on VAULT NAME JSON [NAME JSON...]: one process on that vault, unlocked with $pw (or $vault_pw).
on() { local v="$1"; shift; "$host" call --vault "$v" --password "${vault_pw:-$pw}" "$@" 2>>"$log"; }
# bare NAME JSON [NAME JSON...]: one process with no vault open.
bare() { "$host" call "$@" 2>>"$log"; }

start_keyring_and_standin
token="acct_e2e_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token" '{token: $t, email: "me@example.com"}')"

# group_of PASSWORD VAULT-ID: the group key, in hex, that PASSWORD derives for that vault id.
group_of() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import hashlib, sys
from argon2.low_level import Type, hash_secret_raw
salt = hashlib.sha256(b"vomtra-plek-gusad:" + sys.argv[2].encode()).digest()[:16]
print(hash_secret_raw(sys.argv[1].encode(), salt, time_cost=3, memory_cost=65536, parallelism=4,
                      hash_len=32, type=Type.ID).hex())
PY
}
# snapshot_opens TOKEN KEY-HEX [KEY-HEX...]: the account's versions ("v1 snapshot,v2 incremental"),
# then for each key whether it opens v1 ("opens", and "fetches" when git takes the bundle inside)
# or not ("shut").
snapshot_opens() {
    local t="$1" k kinds=() out
    shift
    out=$(account "$t" | jq -r '[.bundles[] | "v\(.version) \(.bundle_type)"] | join(",")')
    blob 1 "$work/only.bin" "$t"
    for k in "$@"; do
        if [[ $(open_container "$k" "$work/only.bin" "$work/only.bundle" 2>/dev/null) == 2 ]]; then
            kinds+=(opens)
            rm -rf "$work/only.git" && git init -q --bare "$work/only.git"
            git -C "$work/only.git" fetch -q "$work/only.bundle" HEAD:refs/heads/main 2>>"$log" && kinds+=(fetches)
        else
            kinds+=(shut)
        fi
    done
    echo "$out ${kinds[*]}"
}
# config_rest FILE: the settings' members other than those restore setup sets, in order.
config_rest() { jq -c 'del(.account_token, .server_enabled, .sync_backend)' "$1"; }
search_args='{"query":"wombat","scope":"all","includeAiMemory":false,"limit":10}'

# --- Source vault A, synced: its chain carries the restore-key file -------------------------------
bare create_vault "$(jq -cn --arg p "$pw" --arg d "$a" '{password: $p, vaultDir: $d}')" >/dev/null || abort create-vault
settings "$a"
page=$(on "$a" create_page '{"title":"Shared","folder":"personal","content":"a wombat lives here\n"}' | jq -r .path)
other=$(on "$a" create_page '{"title":"Other","folder":"personal","content":"other\n"}' | jq -r .path)
[[ -f "$a/$page" ]] || abort page-made "$page"
vault_id=$(jq -r .vault_id "$a/.securenotes/config.json")
read -r master group <<<"$(vault_keys "$a")"
out=$(on "$a" sync_v2_setup "$(jq -cn --arg u "$server" '{backend: "hosted", serverUrl: $u}')" sync_v2_push '{}')
check source-setup "$(head -1 <<<"$out" | jq -r .status)" registered
# The restore-key commit may follow the first push; one more push carries it.
on "$a" sync_v2_push '{}' >/dev/null
# An edit after the snapshot: a restore applies a chain, not just its snapshot.
on "$a" update_page "$(jq -cn --arg p "$other" '{path: $p, content: "other, edited\n"}')" >/dev/null
check source-chain "$(on "$a" sync_v2_push '{}' | jq -r .bundle_type) $(account | jq -r '.bundles[0].bundle_type')" "incremental snapshot"
check source-restore-file "$(unwrap "$group" "$a/.nuvrel/master-key.wrapped" 2>&1)" "$master"
check source-synced "$(jq -r .last_synced_commit "$a/.securenotes/sync.json")" "$(git -C "$a" rev-parse HEAD)"
check source-restore-key-published "$(account | jq -r .restore_key | base64 -d >"$work/published" && unwrap "$master" "$work/published" 2>&1)" "$group"
current=$(account | jq .current_version)
a_head=$(git -C "$a" rev-parse HEAD)

# --- A second device, linked by e-mailed code ----------------------------------------------------
linked=$(bare account_link "$(jq -cn --arg u "$server" '{email: "me@example.com", serverUrl: $u}')")
dev=$(jq -r .device_id <<<"$linked")
code=$(control mail | jq -r --arg p "$(jq -r .pending_id <<<"$linked")" '.[] | select(.pending_id == $p) | .code')
verified=$(bare account_link_verify "$(jq -cn --arg p "$(jq -r .pending_id <<<"$linked")" --arg c "$code" \
    --arg u "$server" --arg d "$dev" '{pendingId: $p, code: $c, serverUrl: $u, deviceId: $d}')")
check linked-to-account "$(jq -r .account_token <<<"$verified")" "$token"
[[ -n $(keyring_get "device-key.$dev") ]] || abort linked-device-key "$verified"
# restore_args PASSWORD FOLDER [TOKEN]: the arguments of the restore with the password; the server
# address ends in slashes, which the restore drops.
restore_args() {
    jq -cn --arg p "$1" --arg d "$2" --arg t "${3:-$token}" --arg dev "$dev" --arg u "$server//" \
        '{email: "me@example.com", password: $p, accountToken: $t, deviceId: $dev, serverUrl: $u, vaultDir: $d}'
}

# --- Restore with the password into an empty folder ----------------------------------------------
r="$work/r"
mkdir "$r"  # an empty folder is a fine place to restore into
# In a running process whose auto-sync task is sped up to a 3 s interval.
session_start "" 10
say restore_from_server "$(restore_args "$pw" "$r")"
check restore-reply "$reply" "{\"ok\":true,\"vault_id\":\"$vault_id\",\"pulled_version\":$current}"
say search_pages "$search_args"
check restore-search-finds-pulled-page "$(jq -c '[.[].path]' <<<"$reply")" "[\"$page\"]"
say sync_v2_status '{}'
check restore-engine-installed "$(jq -c '[.configured, .engine_active, .device_id]' <<<"$reply")" "[true,true,\"$dev\"]"
check restore-same-log "$(git -C "$r" log --format='%H %P %s' 2>&1)" "$(git -C "$a" log --format='%H %P %s')"
check restore-fsck "$(git -C "$r" fsck --strict 2>&1 | grep -v '^dangling' | head -3)" ""
check restore-clean "$(git -C "$r" status --porcelain 2>&1)" ""
tracked=$(git -C "$a" ls-files | grep -v '^\.securenotes/')
identical=$(cd "$a" && while read -r f; do cmp -s "$f" "$r/$f" || echo "$f differs"; done <<<"$tracked")
check_true restore-pages-identical '[[ -z $identical && $(grep -c "\.md$" <<<"$tracked") -ge 2 ]]' "$identical"
check restore-same-files "$(cd "$r" && find . -path ./.git -prune -o -path ./.securenotes -prune -o -type f -print | sort)" \
    "$(cd "$a" && find . -path ./.git -prune -o -path ./.securenotes -prune -o -type f -print | sort)"
check restore-key-opens-to-source-master "$(vault_keys "$r" 2>&1)" "$master $group"
check restore-settings "$(jq -c '[.vault_id, .sync_backend, .server_enabled, .user_email, has("account_token")]' "$r/.securenotes/config.json")" \
    "[\"$vault_id\",\"hosted\",true,\"me@example.com\",false]"
check restore-token-sealed "$(sealed_token "$r" "$master" 2>&1)" "$token"
check restore-state "$(jq -c '[.backend, .group_id, .device_id, .server_url, .vault_id, .last_synced_version]' "$r/.securenotes/sync.json")" \
    "$(jq -cn --arg v "$vault_id" --arg d "$dev" --arg u "$server" --argjson n "$current" '["hosted", $v, $d, $u, $v, $n]')"
check restore-state-commit "$(jq -r .last_synced_commit "$r/.securenotes/sync.json")" "$a_head"
# A later edit goes up from the restored vault by its own task, and the source takes it.
say update_page "$(jq -cn --arg p "$page" '{path: $p, content: "a wombat moved in from R\n"}')"
until_true '[[ $(account | jq .current_version) -gt $current ]]' 60
session_end
check restore-later-push "$(account | jq -c '.bundles[-1] | [.version, .bundle_type, .device_id]')" \
    "[$((current + 1)),\"incremental\",\"$dev\"]"
out=$(on "$a" sync_v2_pull '{}')
check source-takes-restored-edit "$(jq -c .versions_applied <<<"$out")" "[$((current + 1))]"
check source-has-restored-text "$(cat "$a/$page" | tail -1)" "a wombat moved in from R"
check source-head-is-restored-head "$(git -C "$a" rev-parse HEAD)" "$(git -C "$r" rev-parse HEAD)"
current=$((current + 1))
check restore-into-a-vault "$(bare restore_from_server "$(restore_args "$pw" "$r")")" "\"create vault: vault already exists at $r\""
check restore-short-password "$(bare restore_from_server "$(restore_args "elevenchars" "$work/short")")" \
    '"invalid password: password too short: minimum 12 characters required"'
check_true restore-short-password-no-folder '[[ ! -e "$work/short" ]]'

# A folder whose private folder holds a file of the user's is no vault being made: creating or
# restoring there is refused, and the file stays as it was (each in a folder of its own).
# foreign DIR: makes such a folder; foreign_state DIR: what a refusal must leave as it was.
foreign() { mkdir -p "$1/.securenotes" && printf 'my own notes\n' >"$1/.securenotes/notes.txt"; }
foreign_state() { (cd "$1" && find . -printf '%p %y %s\n' | sort && sha256sum .securenotes/notes.txt); }
declare -A foreign_before
for kind in create restore recovery; do
    foreign "$work/foreign-$kind"
    foreign_before[$kind]=$(foreign_state "$work/foreign-$kind")
done
f="$work/foreign-restore"
check restore-into-foreign "$(bare restore_from_server "$(restore_args "$pw" "$f")")" "\"create vault: vault already exists at $f\""
check restore-into-foreign-kept "$(foreign_state "$f")" "${foreign_before[restore]}"
f="$work/foreign-create"
check create-into-foreign "$(bare create_vault "$(jq -cn --arg p "$pw" --arg d "$f" '{password: $p, vaultDir: $d}')")" \
    "\"vault already exists at $f\""
check create-into-foreign-kept "$(foreign_state "$f")" "${foreign_before[create]}"

# --- A restore in a process where another vault is open: that vault's engine stops for good -----
dev_a=$(jq -r .device_id "$a/.securenotes/sync.json")
session_start "$a" 10
say sync_v2_status '{}'
check other-vault-engine "$(jq -c '[.engine_active, .device_id]' <<<"$reply")" "[true,\"$dev_a\"]"
say restore_from_server "$(restore_args "$pw" "$work/r2")"
restored_at=$(date +%s.%N)
check other-vault-restore "$(jq -c '[.ok, .pulled_version]' <<<"$reply")" "[true,$current]"
say sync_v2_status '{}'
check other-vault-status "$(jq -c '[.engine_active, .device_id]' <<<"$reply")" "[true,\"$dev\"]"
# Three intervals of the sped-up clock (3 s each), and one more for a slow machine.
end=$((SECONDS + 12))
until_true '((SECONDS >= end))' 30 1
session_end
check other-vault-engine-stops "$(requests | jq --arg d "$dev_a" --argjson t "$restored_at" '[.[] | select(.at > $t + 2) |
    select([.headers[] | select(.[0] == "X-Device-Id" and .[1] == $d)] | length > 0) | .path]' | jq -c .)" '[]'
check other-vault-state-kept "$(jq -c '[.device_id, .last_synced_version]' "$a/.securenotes/sync.json")" "[\"$dev_a\",$current]"

# --- The wrong password: the pull cannot open the bundles, and no vault is left open --------------
w="$work/w"
out=$("$host" call --keep-going restore_from_server "$(restore_args "not the right password" "$w")" \
    read_page "$(jq -cn --arg p "$page" '{path: $p}')" 2>>"$log")
check_true wrong-password-pull-fails '[[ $(sed -n 1p <<<"$out") == "\"pull failed: decryption failed: "* ]]' "$out"
check wrong-password-no-vault-open "$(sed -n 2p <<<"$out")" '"vault not open"'
check_true wrong-password-folder-left '[[ -f "$w/.securenotes/config.json" ]]'
check wrong-password-account-untouched "$(account | jq .current_version)" "$current"

# --- An account whose vault never published its restore key: the pages come, the vault stays shut --
token_u="acct_u_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token_u" '{token: $t, email: "u@example.com", vault_id: "unpublished-vault-1"}')"
post devices "$(jq -cn --arg t "$token_u" --arg d "$dev" --arg k "$(public_of "$(keyring_get "device-key.$dev")")" \
    '{token: $t, device_id: $d, signing_key: $k}')"
u="$work/u"
mkdir -p "$u/personal" && printf -- '---\ntitle: Kept\n---\na numbat note\n' >"$u/personal/kept.md"
git -C "$u" init -q && git -C "$u" add -A && git -C "$u" commit -qm "from elsewhere" && git -C "$u" bundle create -q "$work/u.bundle" HEAD 2>>"$log" ||
    abort unpublished-bundle
seal_container "$(group_of "$pw" unpublished-vault-1)" 2 "$work/u.bundle" "$work/u.bin"
post bundles "$(jq -cn --arg t "$token_u" --arg data "$(base64 -w0 "$work/u.bin")" '{token: $t, version: 1, bundle_type: "snapshot", data: $data}')"
# A folder under "~/" lands in the profile folder.
out=$("$host" call --keep-going restore_from_server "$(restore_args "$pw" "~/unpublished" "$token_u")" \
    read_page '{"path":"personal/kept.md"}' 2>>"$log")
check unpublished-text "$(sed -n 1p <<<"$out")" \
    '"this vault has not published its restore key yet: open it on the original device once (it publishes the key when unlocked), then restore again"'
check unpublished-no-vault-open "$(sed -n 2p <<<"$out")" '"vault not open"'
check unpublished-pages-pulled "$(cat "$HOME/unpublished/personal/kept.md" 2>&1)" "$(cat "$u/personal/kept.md")"
check unpublished-history "$(git -C "$HOME/unpublished" rev-parse HEAD 2>&1)" "$(git -C "$u" rev-parse HEAD)"
check unpublished-no-settings "$(jq -c '[.sync_backend, .server_enabled, .user_email]' "$HOME/unpublished/.securenotes/config.json" 2>&1)" \
    '["local_git",false,null]'

# --- A vault id the account should never send: refused before any folder is made ------------------
bad_token="acct_bad_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$bad_token" '{token: $t, email: "bad@example.com"}')"
post devices "$(jq -cn --arg t "$bad_token" --arg d "$dev" --arg k "$(public_of "$(keyring_get "device-key.$dev")")" \
    '{token: $t, device_id: $d, signing_key: $k}')"
restore_key=$(device_get "$server" /api/v2/sync/restore-key "$token" "$dev" | jq -r .restore_key)
check restore-key-fetched "$restore_key" "$(account | jq -r .restore_key)"
recovery_key=$(/usr/bin/python3 -c 'import base64, sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())' "$master")
# recovery_args NEW-PASSWORD FOLDER [TOKEN]
recovery_args() {
    jq -cn --arg p "$1" --arg d "$2" --arg t "${3:-$token}" --arg dev "$dev" --arg u "$server/" \
        --arg rk " $recovery_key"$'\n' --arg k "$restore_key" \
        '{email: "me@example.com", recoveryKey: $rk, newPassword: $p, restoreKey: $k, accountToken: $t,
          deviceId: $dev, serverUrl: $u, vaultDir: $d}'
}
# Refusals before anything is made: each a change to the good arguments, and its text.
b64() { /usr/bin/python3 -c 'import base64, os, sys; print(base64.b64encode(os.urandom(int(sys.argv[1]))).decode())' "$1"; }
while IFS='#' read -r name change text; do
    out=$(bare restore_with_recovery_key "$(recovery_args "$pw" "$work/refused" | jq -c "$change")")
    check "recovery-refused-$name" "$out" "\"$text\""
    check_true "recovery-refused-$name-no-folder" '[[ ! -e "$work/refused" ]]'
done <<EOF
not-base64#.recoveryKey = "not base64!"#the recovery key is not valid base64
31-bytes#.recoveryKey = "$(b64 31)"#the recovery key must decode to 32 bytes, got 31
33-bytes#.recoveryKey = "$(b64 33)"#the recovery key must decode to 32 bytes, got 33
other-key#.recoveryKey = "$(b64 32)"#the recovery key does not open this account's restore key; check the key, or the vault may have published it under a different master key
restore-key-not-base64#.restoreKey = "%%%"#the server's restore key is not valid base64
short-password#.newPassword = "elevenchars"#invalid password: password too short: minimum 12 characters required
other-key-and-short-password#.recoveryKey = "$(b64 32)" | .newPassword = "short"#the recovery key does not open this account's restore key; check the key, or the vault may have published it under a different master key
EOF
check recovery-refused-no-notice "$(account | jq '.password_changes | length')" 0
f="$work/foreign-recovery"
check recovery-into-foreign "$(bare restore_with_recovery_key "$(recovery_args "$pw" "$f")")" \
    "\"create vault: vault already exists at $f\""
check recovery-into-foreign-kept "$(foreign_state "$f")" "${foreign_before[recovery]}"
while read -r name id; do
    post vault-id "$(jq -cn --arg t "$bad_token" --arg v "$id" '{token: $t, vault_id: $v}')"
    check "invalid-vault-id-$name-restore" "$(bare restore_from_server "$(restore_args "$pw" "$work/bad" "$bad_token")")" \
        '"the account sent an invalid vault id"'
    check "invalid-vault-id-$name-recovery" "$(bare restore_with_recovery_key "$(recovery_args "$pw" "$work/bad" "$bad_token")")" \
        '"the account sent an invalid vault id"'
    check_true "invalid-vault-id-$name-no-folder" '[[ ! -e "$work/bad" ]]'
done <<EOF
slash bad/id
empty
too-long $(printf 'x%.0s' {1..65})
space vault id
dot vault.id
EOF

# An account with nothing to apply: nothing pulled, and the re-key sends the new vault up as v1.
post vault-id "$(jq -cn --arg t "$bad_token" '{token: $t, vault_id: "empty-account-1"}')"
out=$(bare restore_with_recovery_key "$(recovery_args "$pw" "$work/e0" "$bad_token")")
check recovery-nothing-to-apply "$out" '{"ok":true,"vault_id":"empty-account-1","pulled_version":0}'
check recovery-nothing-to-apply-rekeyed "$(snapshot_opens "$bad_token" "$(group_of "$pw" empty-account-1)")" "v1 snapshot opens fetches"

# --- Attach an open vault: a copy of A, then a copy whose history was reset ----------------------
setup_args=$(jq -cn --arg t "$token" --arg d "$dev" --arg g "$(account | jq -r .group_id)" --arg u "$server" \
    '{accountToken: $t, deviceId: $d, groupId: $g, serverUrl: $u}')
check attach-nothing-open "$(bare restore_setup_sync "$setup_args")" '"sync not configured"'
s="$work/s"
cp -a "$a" "$s"
git -C "$s" reset -q --hard "$a_head"  # without the restored vault's edit
rm "$s/.securenotes/sync.json" "$s/.securenotes/account-token"
jq '.server_enabled = false | .sync_backend = "local_git"' "$s/.securenotes/config.json" >"$work/c" &&
    cat "$work/c" >"$s/.securenotes/config.json"
rest=$(config_rest "$s/.securenotes/config.json")
order=$(jq -c 'del(.account_token) | keys_unsorted' "$s/.securenotes/config.json")
inode=$(stat -c %i "$s/.securenotes/config.json")
out=$(on "$s" restore_setup_sync "$setup_args")
check attach-reply "$out" "$(jq -cn --arg g "$(account | jq -r .group_id)" --arg d "$dev" '{ok: true, pull_ok: true, group_id: $g, device_id: $d}')"
check_true attach-config-renamed '[[ $(stat -c %i "$s/.securenotes/config.json") != "$inode" ]]'
check attach-config-rest "$(config_rest "$s/.securenotes/config.json")" "$rest"
check attach-config-replaced-in-place "$(jq -c 'keys_unsorted' "$s/.securenotes/config.json")" "$order"
check attach-config "$(jq -c '[.server_enabled, .sync_backend, has("account_token")]' "$s/.securenotes/config.json")" '[true,"hosted",false]'
check attach-token-sealed "$(sealed_token "$s" "$master" 2>&1)" "$token"
check attach-state "$(jq -c '[.backend, .group_id, .device_id, .server_url, .vault_id, .last_synced_version]' "$s/.securenotes/sync.json")" \
    "$(jq -cn --arg g "$(account | jq -r .group_id)" --arg d "$dev" --arg u "$server" --arg v "$vault_id" --argjson n "$current" '["hosted", $g, $d, $u, $v, $n]')"
check attach-pulled "$(git -C "$s" rev-parse HEAD)" "$(git -C "$a" rev-parse HEAD)"
# A device the account knows without a signing key gets one and registers it before the engine.
keyless=0123456789abcdef0123456789abcdef
post devices "$(jq -cn --arg t "$token" --arg d "$keyless" '{token: $t, device_id: $d}')"
k="$work/k"
cp -a "$a" "$k"
rm "$k/.securenotes/sync.json"
out=$(on "$k" restore_setup_sync "$(jq -c --arg d "$keyless" '.deviceId = $d' <<<"$setup_args")")
check attach-keyless "$(jq -c '[.ok, .pull_ok, .device_id]' <<<"$out")" "[true,true,\"$keyless\"]"
sent=$(requests | jq -c '[.[] | select(.path == "/api/v2/devices/register")][-1] | [.check, (.body | @base64d | fromjson | .device_id, .signing_key)]')
check attach-keyless-registered "$sent" \
    "$(jq -cn --arg d "$keyless" --arg k "$(public_of "$(keyring_get "device-key.$keyless")")" '["hmac", $d, $k]')"
check attach-keyless-signs "$(requests | jq -c --arg d "$keyless" '[.[] | select(.path == "/api/v2/vault/manifest") |
    select([.headers[] | select(.[0] == "X-Device-Id" and .[1] == $d)] | length > 0)][-1].check')" '"ed25519"'

# Settings that are not an object, found once the vault is open: refused, and left as they are.
n="$work/n"
cp -a "$a" "$n"
rm "$n/.securenotes/sync.json"
session_start "$n" 1
# Key-locked first: the keys are gone from memory, so nothing is set up.
say key_lock_vault '{}'
say restore_setup_sync "$setup_args"
check attach-key-locked "$reply" '"sync needs a password unlock — please lock the vault and unlock with your password once to continue syncing"'
check_true attach-key-locked-no-state '[[ ! -e "$n/.securenotes/sync.json" ]]'
say unlock_vault "$(jq -cn --arg p "$pw" --arg d "$n" '{password: $p, vaultDir: $d}')"
check attach-unlocked-again "$reply" null
printf '[1]\n' >"$n/.securenotes/config.json"
say restore_setup_sync "$setup_args"
check_true attach-settings-not-object '[[ $reply == "\"parse config: "* ]]' "$reply"
check attach-settings-not-object-kept "$(cat "$n/.securenotes/config.json")" "[1]"
check_true attach-settings-not-object-no-state '[[ ! -e "$n/.securenotes/sync.json" ]]'
session_end
h="$work/h"
cp -a "$a" "$h"
rm -rf "$h/.git" "$h/.securenotes/sync.json"
git -C "$h" init -q && git -C "$h" add -A && git -C "$h" commit -qm "history reset" || abort reset-copy
h_head=$(git -C "$h" rev-parse HEAD)
before_files=$(cd "$h" && find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 sha256sum | grep -v '\.securenotes/')
out=$(on "$h" restore_setup_sync "$setup_args")
check unrelated-reply "$(jq -c '[.ok, .pull_ok]' <<<"$out")" '[true,false]'
check unrelated-head-unchanged "$(git -C "$h" rev-parse HEAD)" "$h_head"
check unrelated-files-unchanged "$(cd "$h" && find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 sha256sum | grep -v '\.securenotes/')" \
    "$before_files"
check_true unrelated-warning 'grep -qF "[restore] initial pull: the account'"'"'s history shares no commit with this vault'"'"'s; nothing was applied" "$log"' \
    "$(grep -F '[restore]' "$log" | tail -3)"
check unrelated-account-untouched "$(account | jq .current_version)" "$current"

# --- Restore with the recovery key and a new password ---------------------------------------------
pw2='a new password, twice as long'
q="$work/q"
out=$(bare restore_with_recovery_key "$(recovery_args "$pw2" "$q")" search_pages "$search_args" sync_v2_status '{}')
check recovery-reply "$(sed -n 1p <<<"$out")" "{\"ok\":true,\"vault_id\":\"$vault_id\",\"pulled_version\":$current}"
check recovery-search-finds-pulled-page "$(sed -n 2p <<<"$out" | jq -c '[.[].path]')" "[\"$page\"]"
check recovery-engine-installed "$(sed -n 3p <<<"$out" | jq -c '[.configured, .engine_active, .device_id, .last_synced_version]')" \
    "[true,true,\"$dev\",1]"
group2=$(group_of "$pw2" "$vault_id")
check recovery-new-password-opens "$(vault_keys "$q" "$pw2" 2>&1)" "$master $group2"
check recovery-old-password-shut "$(vault_keys "$q" "$pw" >/dev/null 2>&1 && echo opens || echo shut)" shut
check recovery-settings "$(jq -c '[.vault_id, .sync_backend, .server_enabled, .user_email, has("account_token")]' "$q/.securenotes/config.json")" \
    "[\"$vault_id\",\"hosted\",true,\"me@example.com\",false]"
check recovery-server-url "$(jq -r .server_url "$q/.securenotes/sync.json")" "$server"
check recovery-token-sealed "$(sealed_token "$q" "$master" 2>&1)" "$token"
check recovery-pages "$(git -C "$q" show "HEAD:$page" 2>&1 | tail -1)" "a wombat moved in from R"
check recovery-history-kept "$(git -C "$q" merge-base --is-ancestor "$(git -C "$a" rev-parse HEAD)" HEAD && echo yes)" yes
check recovery-fsck "$(git -C "$q" fsck --strict 2>&1 | grep -v '^dangling' | head -3)" ""
check recovery-one-snapshot "$(snapshot_opens "$token" "$group2" "$group")" "v1 snapshot opens fetches shut"
check recovery-snapshot-is-head "$(git -C "$work/only.git" rev-parse refs/heads/main 2>&1)" "$(git -C "$q" rev-parse HEAD)"
check recovery-notice "$(account | jq -c --arg d "$dev" '[.password_changes[] | .device_id]')" "[\"$dev\"]"
check recovery-state "$(jq -c '[.last_synced_version, .last_synced_commit == $h]' --arg h "$(git -C "$q" rev-parse HEAD)" "$q/.securenotes/sync.json")" \
    '[1,true]'
check recovery-restore-key-republished "$(account | jq -r .restore_key | base64 -d >"$work/published" && unwrap "$master" "$work/published" 2>&1)" "$group2"
check recovery-restore-file "$(unwrap "$group2" "$q/.nuvrel/master-key.wrapped" 2>&1)" "$master"
check source-meets-reauth "$(on "$a" sync_v2_pull '{}')" '"reauth required — password changed on another device"'
check source-force-push-refused "$(on "$a" sync_v2_force_push '{}')" '"reauth required — password changed on another device"'
check source-leaves-account "$(snapshot_opens "$token" "$group2")" "v1 snapshot opens fetches"

# The next password change re-keys the account's copy again.
pw3='the third password of this vault'
out=$(vault_pw=$pw2 on "$q" change_master_password "$(jq -cn --arg o "$pw2" --arg n "$pw3" '{oldPassword: $o, newPassword: $n}')")
check password-change "$out" null
group3=$(group_of "$pw3" "$vault_id")
check password-change-keys "$(vault_keys "$q" "$pw3" 2>&1)" "$master $group3"
check password-change-one-snapshot "$(snapshot_opens "$token" "$group3" "$group2" "$group")" "v1 snapshot opens fetches shut shut"
check password-change-snapshot-is-head "$(git -C "$work/only.git" rev-parse refs/heads/main 2>&1)" "$(git -C "$q" rev-parse HEAD)"
check password-change-notices "$(account | jq -c '[.password_changes[] | .device_id]')" "[\"$dev\",\"$dev\"]"
check password-change-restore-key "$(account | jq -r .restore_key | base64 -d >"$work/published" && unwrap "$master" "$work/published" 2>&1)" "$group3"

# A device whose key no longer opens the account's copy changes its own password: the copy that
# the other device re-keyed is not replaced by this device's older one, and nobody is told.
vault_pw=$pw3 on "$q" update_page "$(jq -cn --arg p "$page" '{path: $p, content: "a quoll moved in from Q\n"}')" >/dev/null
check rekeyed-copy-takes-edits "$(vault_pw=$pw3 on "$q" sync_v2_push '{}' | jq -c '[.version, .bundle_type]')" '[2,"incremental"]'
untouched() { account | jq -c '[.current_version, [.bundles[] | [.version, .size_bytes]], (.password_changes | length)]'; }
before=$(untouched)
out=$(on "$r" change_master_password "$(jq -cn --arg o "$pw" --arg n "a fourth password for R" '{oldPassword: $o, newPassword: $n}')")
check_true stale-password-change-fails '[[ $out == "\"Your password was changed. Sync could not be re-keyed under it ("* ]]' "$out"
check stale-password-change-account-untouched "$(untouched)" "$before"
check stale-password-change-copy-kept "$(snapshot_opens "$token" "$group3")" "v1 snapshot,v2 incremental opens fetches"

# A re-key the service refuses (its reset fails): the new password stays in force, nobody is told,
# and the Force Push the reply advises then puts a snapshot under the new key.
post replies '{"method": "POST", "path": "/api/v2/vault/reset", "status": 500, "body": "boom"}'
before=$(untouched)
pw4='a fourth password, for Q'
out=$(vault_pw=$pw3 on "$q" change_master_password "$(jq -cn --arg o "$pw3" --arg n "$pw4" '{oldPassword: $o, newPassword: $n}')")
check_true rekey-refused-reply '[[ $out == "\"Your password was changed. Sync could not be re-keyed under it ("*boom* ]]' "$out"
check rekey-refused-account-untouched "$(untouched)" "$before"
group4=$(group_of "$pw4" "$vault_id")
check rekey-refused-password-in-force "$(vault_keys "$q" "$pw4" 2>&1)" "$master $group4"
out=$(vault_pw=$pw4 on "$q" sync_v2_force_push '{}')
check rekey-refused-force-push "$(jq -c '[.version, .bundle_type]' <<<"$out" 2>&1)" '[1,"snapshot"]' "$out"
check rekey-refused-force-push-copy "$(snapshot_opens "$token" "$group4")" "v1 snapshot opens fetches"

# --- Adoption: vault G, set up on an account whose copy carries another vault id -------------------
token_g="acct_g_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
account_id="account-vault-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token_g" --arg v "$account_id" '{token: $t, email: "g@example.com", vault_id: $v}')"
# Another device of the account already keeps a copy there, under the group key that id gives.
seal_container "$(group_of "$pw" "$account_id")" 2 "$work/u.bundle" "$work/g-other.bin"
post bundles "$(jq -cn --arg t "$token_g" --arg data "$(base64 -w0 "$work/g-other.bin")" '{token: $t, version: 1, bundle_type: "snapshot", data: $data}')"
g="$work/g"
bare create_vault "$(jq -cn --arg p "$pw" --arg d "$g" '{password: $p, vaultDir: $d}')" >/dev/null || abort create-vault-g
token=$token_g settings "$g"
on "$g" create_page '{"title":"Mine","folder":"personal","content":"kept\n"}' >/dev/null
g_id=$(jq -r .vault_id "$g/.securenotes/config.json")
check adopt-setup "$(on "$g" sync_v2_setup "$(jq -cn --arg u "$server" '{backend: "hosted", serverUrl: $u}')" | jq -r .status)" registered
check adopt-account-id-kept "$(account "$token_g" | jq -r .vault_id)" "$account_id"
# stages FILE: the progress events' stages, with byte counts where there are any.
stages() { jq -c 'select(.event == "vault-identity-progress") | .payload | if .bytes == null then .stage else [.stage, .bytes] end' "$1" | jq -sc .; }
post vault-id "$(jq -cn --arg t "$token_g" '{token: $t, vault_id: "bad/id"}')"
check adopt-invalid-vault-id "$(on "$g" sync_v2_adopt_account_vault "$(jq -cn --arg p "$pw" '{password: $p}')")" \
    '"the account sent an invalid vault id"'
check adopt-invalid-vault-id-nothing-changed "$(jq -r .vault_id "$g/.securenotes/config.json") $(jq -r .vault_id "$g/.securenotes/sync.json")" \
    "$g_id $g_id"
post vault-id "$(jq -cn --arg t "$token_g" --arg v "$account_id" '{token: $t, vault_id: $v}')"
: >"$work/ev-wrong"
out=$(on "$g" --events "$work/ev-wrong" sync_v2_adopt_account_vault '{"password":"not the right password"}')
check adopt-wrong-password "$out" '"That is not this vault'"'"'s master password"'
check adopt-wrong-password-stages "$(stages "$work/ev-wrong")" '["checking-password"]'
check adopt-wrong-password-recorded "$(jq .failed_attempts "$g/.securenotes/brute_force.json" 2>&1)" 1
check adopt-wrong-password-nothing-changed "$(jq -r .vault_id "$g/.securenotes/config.json")" "$g_id"
: >"$work/ev"
out=$(on "$g" --events "$work/ev" sync_v2_adopt_account_vault "$(jq -cn --arg p "$pw" '{password: $p}')")
size=$(account "$token_g" | jq '.bundles[0].size_bytes')
check adopt-reply "$out" "{\"previous_vault_id\":\"$g_id\",\"vault_id\":\"$account_id\",\"biometric\":\"none\",\"pushed_version\":1,\"push_error\":null}"
check adopt-stages "$(stages "$work/ev")" \
    "[\"checking-password\",\"asking-account\",\"recording-id\",\"moving-keys\",\"reconnecting\",\"clearing\",\"packing\",[\"uploading\",$size],[\"recording\",$size]]"
check adopt-ids "$(jq -r .vault_id "$g/.securenotes/config.json") $(jq -r .vault_id "$g/.securenotes/sync.json")" "$account_id $account_id"
check adopt-attempts-cleared "$(jq .failed_attempts "$g/.securenotes/brute_force.json" 2>&1)" 0
read -r g_master g_group <<<"$(vault_keys "$g")"
check adopt-replaced-copy "$(account "$token_g" | jq -c '[.bundles[] | [.version, .force_reset]]')" '[[1,true]]'
check adopt-snapshot "$(snapshot_opens "$token_g" "$g_group" "$(group_of "$pw" "$g_id")")" "v1 snapshot opens fetches shut"
check adopt-snapshot-is-head "$(git -C "$work/only.git" rev-parse refs/heads/main 2>&1)" "$(git -C "$g" rev-parse HEAD)"
check adopt-state "$(jq -c '[.last_synced_version, .last_synced_commit == $h]' --arg h "$(git -C "$g" rev-parse HEAD)" "$g/.securenotes/sync.json")" '[1,true]'
check adopt-restore-key-published "$(account "$token_g" | jq -r .restore_key | base64 -d >"$work/published" && unwrap "$g_master" "$work/published" 2>&1)" "$g_group"
check adopt-restore-file "$(unwrap "$g_group" "$g/.nuvrel/master-key.wrapped" 2>&1)" "$g_master"
check adopt-warning "$(grep -c "\[sync\] vault id changed from $g_id to $account_id at the owner's request" "$log")" 1
: >"$work/ev-again"
out=$(on "$g" --events "$work/ev-again" sync_v2_adopt_account_vault "$(jq -cn --arg p "$pw" '{password: $p}')")
check adopt-again "$out" '"This vault already has the account'"'"'s vault id; there is nothing to change"'
check adopt-again-stages "$(stages "$work/ev-again")" '["checking-password","asking-account"]'

# Another device's copy under yet another id, and a service that refuses the snapshot: the id is
# adopted all the same, the reply carries the push's error, the push's own reports end the events.
post vault-id "$(jq -cn --arg t "$token_g" '{token: $t, vault_id: "account-vault-2"}')"
seal_container "$(group_of "$pw" account-vault-2)" 2 "$work/u.bundle" "$work/g-other.bin"
post bundles "$(jq -cn --arg t "$token_g" --arg data "$(base64 -w0 "$work/g-other.bin")" '{token: $t, version: 2, bundle_type: "snapshot", data: $data}')"
post replies '{"method": "POST", "path": "/api/v2/vault/push", "status": 500, "body": "boom"}'
: >"$work/ev-push"
out=$(on "$g" --events "$work/ev-push" sync_v2_adopt_account_vault "$(jq -cn --arg p "$pw" '{password: $p}')")
check adopt-push-fails "$(jq -c '[.previous_vault_id, .vault_id, .pushed_version, (.push_error | test("boom"))]' <<<"$out" 2>&1)" \
    "[\"$account_id\",\"account-vault-2\",null,true]" "$out"
check adopt-push-fails-stages "$(stages "$work/ev-push" | jq -c '.[:6]')" \
    '["checking-password","asking-account","recording-id","moving-keys","reconnecting","clearing"]'
check adopt-push-fails-ids "$(jq -r .vault_id "$g/.securenotes/config.json") $(jq -r .vault_id "$g/.securenotes/sync.json")" \
    "account-vault-2 account-vault-2"

# Nothing secret reached the log.
for secret in master group group2 group3 group4 token token_g recovery_key pw2 pw3 pw4; do
    check_true "log-holds-no-$secret" '! grep -qF -- "${!secret}" "$log"'
done

if [[ $fail != 0 ]]; then echo "--- host log"; tail -30 "$log"; fi
finish
