#!/bin/bash
# A sync service that answers a pull with far more than the account stores: the client refuses
# it with a clear text, holds none of it in memory (its peak resident size measured by
# /usr/bin/time) and leaves nothing in the runtime folder. The stand-in streams its zeros without
# holding them, and without a length, so only the client's own count can stop them.
# Usage: sync_hostile_service.sh PATH-TO-nuvrel-devhost STANDINS-DIR   (inside its own dbus-run-session)
set -u
host="$1"
standins="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"
work_dir
private_home run
printf '[init]\n\tdefaultBranch = main\n[user]\n\tname = t\n\temail = t@t\n' >"$HOME/.gitconfig"
pw='correct horse battery'
log="$work/host.log"
a="$work/a"
on() { local v="$1"; shift; "$host" call --vault "$v" --password "$pw" "$@" 2>>"$log"; }

start_keyring_and_standin
token="acct_e2e_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token" '{token: $t, email: "me@example.com"}')"

"$host" call create_vault "$(jq -cn --arg p "$pw" --arg d "$a" '{password: $p, vaultDir: $d}')" >/dev/null 2>>"$log" ||
    abort create-vault
settings "$a"
out=$(on "$a" sync_v2_setup "$(jq -cn --arg u "$server" '{backend: "hosted", serverUrl: $u}')")
check setup "$(jq -r .status <<<"$out")" registered "$out"

# The account holds one small version from another device; its pull is answered with 1.5 GB.
stored=$(printf 'a small version' | base64)
post bundles "$(jq -cn --arg t "$token" --arg d "$stored" '{token: $t, version: 1, bundle_type: "snapshot", data: $d}')"
used=$(on "$a" sync_v2_usage '{}' | jq .used_bytes)
check usage-is-small "$used" 15
post replies '[{"path": "/api/v2/vault/pull?version=1", "zeros": 1500000000}]'
n=$(count)
/usr/bin/time -v -o "$work/time" "$host" call --vault "$a" --password "$pw" sync_v2_pull '{}' >"$work/pull" 2>>"$log"
peak_kb=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$work/time")
check_true pull-peak-under-300-mb '[[ -n "$peak_kb" && "$peak_kb" -lt $((300 * 1024)) ]]' "peak ${peak_kb:-?} KB" \
    "$(cat "$work/time")"
cap=$((15 + 64 * 1024 * 1024))
check pull-refused "$(cat "$work/pull")" \
    "\"the service sent more than $cap bytes for version 1 while the account stores 15 bytes; the pull was refused\""
check pull-asked "$(after "$n" | jq -c '[.[] | select(.path == "/api/v2/vault/pull?version=1") | .method]')" '["GET"]'
check pull-left-nothing "$(find "$XDG_RUNTIME_DIR" -name 'pull-*' | wc -l)" 0
check pull-kept-position "$(jq .last_synced_version "$a/.securenotes/sync.json")" 0
check pull-vault-untouched "$(git -C "$a" status --porcelain | grep -v "^??")" ""

if [[ $fail != 0 ]]; then echo "--- host log"; tail -40 "$log"; fi
finish
