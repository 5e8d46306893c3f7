#!/bin/bash
# Black-box checks of the attempt guard across processes, the master password change, the
# recovery key and biometric unlock, through `nuvrel-devhost call`, judged by python-cryptography,
# argon2-cffi and the Secret Service itself.
# Usage: keys.sh PATH-TO-nuvrel-devhost PEERS-DIR   (run inside its own dbus-run-session)
set -u
host="$1"
peers="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
mkdir -p "$HOME"
call() { "$host" call "$@" 2>/dev/null; }
pw='correct horse battery'
vault="$work/vault"
args_for() { jq -cn --arg p "$1" --arg d "$2" '{password: $p, vaultDir: $d}'; }

# A keyring daemon with an unlocked login collection, registered before any client asks: a
# client's request would have the bus start one without a keyring.
start_keyring

created=$(call create_vault "$(args_for "$pw" "$vault")")
recovery=$(jq -r .recovery_key <<<"$created")
[[ ${#recovery} == 44 ]] || abort create "$created"

# --- The guard holds across processes: each wrong password is its own process. The record's
# second is then stamped with the current one, as when the next process starts within the second
# of the fifth failure (on a loaded machine the processes alone may take longer). A try the
# machine was too slow for is made again.
refused=no
for _ in 1 2 3; do
    for i in 1 2 3 4 5; do call unlock_vault "$(args_for "wrong password $i" "$vault")" >/dev/null; done
    count=$(jq .failed_attempts "$vault/.securenotes/brute_force.json")
    /usr/bin/python3 -c 'import json,sys,time; json.dump({"failed_attempts": int(sys.argv[2]), "last_attempt_epoch_secs": int(time.time())}, open(sys.argv[1], "w"))' \
        "$vault/.securenotes/brute_force.json" "$count"
    out=$(call unlock_vault "$(args_for "$pw" "$vault")")
    [[ "$out" == null ]] && continue
    refused=yes
    break
done
[[ $refused == yes && "$out" == '"too many failed attempts — wait 1 seconds"' ]] && ok guard-across-processes \
    || bad guard-across-processes "$out"
count=$(jq .failed_attempts "$vault/.securenotes/brute_force.json")
[[ "$count" == 5 ]] && ok guard-count-unchanged || bad guard-count-unchanged "$count"
# The wait is at most two seconds after the fifth failure's second; poll, bounded.
until_true 'out=$(call unlock_vault "$(args_for "$pw" "$vault")"); [[ "$out" == null ]]' && ok guard-wait-passes ||
    bad guard-wait-passes "$out"

# --- Password change: the key file is always whole and opens with one of the two passwords.
new_pw='a new password that is long'
/usr/bin/python3 - "$vault/.securenotes/vault.key" "$work/snapshots" <<'PY' &
import os, sys, time
path, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
seen, deadline = set(), time.time() + 20
while time.time() < deadline and not os.path.exists(out + "/stop"):
    data = open(path, "rb").read()
    if data not in seen:
        seen.add(data)
        open(f"{out}/{len(seen)}", "wb").write(data)
PY
reader=$!
out=$(call --vault "$vault" --password "$pw" change_master_password \
    "$(jq -cn --arg o "$pw" --arg n "$new_pw" '{oldPassword: $o, newPassword: $n}')")
touch "$work/snapshots/stop"
wait $reader
[[ "$out" == null ]] && ok change-replies-null || bad change-replies-null "$out"
/usr/bin/python3 "$peers/vault_key_check.py" "$vault" "$new_pw" "$recovery" >/dev/null 2>&1 \
    && ok change-new-password-opens || bad change-new-password-opens
out=$(call unlock_vault "$(args_for "$pw" "$vault")")
[[ "$out" == *"decryption failed"* ]] && ok change-old-password-fails || bad change-old-password-fails "$out"
snap_ok=yes
for f in "$work"/snapshots/[0-9]*; do
    [[ $(stat -c %s "$f") == 77 ]] || { snap_ok="size of $f"; break; }
    mkdir -p "$work/one/.securenotes"
    cp "$f" "$work/one/.securenotes/vault.key"
    /usr/bin/python3 "$peers/vault_key_check.py" "$work/one" "$pw" "$recovery" >/dev/null 2>&1 ||
        /usr/bin/python3 "$peers/vault_key_check.py" "$work/one" "$new_pw" "$recovery" >/dev/null 2>&1 ||
        { snap_ok="$f opens with neither"; break; }
done
[[ $snap_ok == yes ]] && ok change-file-always-whole || bad change-file-always-whole "$snap_ok"

# Two processes changing at once: at most one succeeds, and its password opens the file.
out_a="$work/a" out_b="$work/b"
call --vault "$vault" --password "$new_pw" change_master_password \
    "$(jq -cn --arg o "$new_pw" '{oldPassword: $o, newPassword: "password of process A"}')" >"$out_a" &
call --vault "$vault" --password "$new_pw" change_master_password \
    "$(jq -cn --arg o "$new_pw" '{oldPassword: $o, newPassword: "password of process B"}')" >"$out_b" &
wait
nulls=$(cat "$out_a" "$out_b" | grep -cx null)
winner="$new_pw"
grep -qx null "$out_a" && winner="password of process A"
grep -qx null "$out_b" && winner="password of process B"
if [[ $nulls -le 1 ]] && /usr/bin/python3 "$peers/vault_key_check.py" "$vault" "$winner" "$recovery" >/dev/null 2>&1; then
    ok change-concurrent
else
    bad change-concurrent "A: $(cat "$out_a")" "B: $(cat "$out_b")"
fi
pw="$winner"

# --- Recovery on a vault with a secret block and no stored verifier.
page=$(call --vault "$vault" --password "$pw" create_page \
    '{"title":"Bank","folder":"personal","content":":::secret[Bank]\npassword: hunter2secret\n:::\n"}' | jq -r .path)
/usr/bin/python3 - "$vault/.securenotes/config.json" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["master_key_verify"] = None
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY
before=$(sha256sum <"$vault/.securenotes/vault.key")
wrong_key=$(/usr/bin/python3 -c 'import base64,os; print(base64.b64encode(os.urandom(32)).decode())')
recover_args() { jq -cn --arg k "$1" --arg n "$2" --arg d "$vault" '{recoveryKey: $k, newPassword: $n, vaultDir: $d}'; }
out=$(call recover_with_key "$(recover_args "$wrong_key" 'recovered password 1')")
[[ "$out" == '"crypto error: invalid vault key file: recovery key does not open this vault'"'"'s secrets"' ]] \
    && ok recover-wrong-key-refused || bad recover-wrong-key-refused "$out"
[[ "$(sha256sum <"$vault/.securenotes/vault.key")" == "$before" ]] && ok recover-key-file-untouched \
    || bad recover-key-file-untouched
out=$(call recover_with_key "$(recover_args "$recovery"$'\n' 'recovered password 1')")
[[ "$(jq -r .recovery_key <<<"$out" 2>/dev/null)" == "$recovery" ]] && ok recover-right-key || bad recover-right-key "$out"
/usr/bin/python3 "$peers/vault_key_check.py" "$vault" 'recovered password 1' "$recovery" >/dev/null 2>&1 \
    && ok recover-new-password-opens || bad recover-new-password-opens
pw='recovered password 1'

# --- Saving the recovery key: never into the vault, exactly laid out outside it.
save_args() { jq -cn --arg k "$recovery" --arg f "$1" --arg d "$vault" '{recoveryKey: $k, filePath: $f, vaultDir: $d}'; }
inside='"a recovery key must not be saved inside the vault it unlocks: anything in the vault folder is committed to its version history and copied to every synced device, so the key would travel with the data it protects"'
ln -s "$vault" "$work/link-to-vault"
out1=$(call save_recovery_key "$(save_args "$vault/personal/../key.txt")")
out2=$(call save_recovery_key "$(save_args "$work/link-to-vault/key.txt")")
if [[ "$out1" == "$inside" && "$out2" == "$inside" && ! -e "$vault/key.txt" ]]; then ok save-inside-refused
else bad save-inside-refused "$out1" "$out2"; fi
out=$(call save_recovery_key "$(save_args "$work/outside/new/key.txt")")
file="$work/outside/new/key.txt"
if [[ "$out" == "\"$file\"" && $(stat -c %a "$file") == 600 && "$(sed -n 19p "$file")" == "    $recovery" ]]; then
    ok save-outside
else
    bad save-outside "$out" "$(stat -c %a "$file" 2>&1)" "$(sed -n 19p "$file" 2>&1)"
fi
out=$(call save_recovery_key "$(jq -cn --arg k "$wrong_key" --arg f "$work/wrong.txt" --arg d "$vault" \
    '{recoveryKey: $k, filePath: $f, vaultDir: $d}')")
[[ "$out" == *"recovery key does not match this vault"* && ! -e "$work/wrong.txt" ]] && ok save-foreign-key-refused \
    || bad save-foreign-key-refused "$out"

# --- Biometric unlock against a real Secret Service with the verifier allowing.
export NUVREL_TEST_USER_VERIFIER=allow
out=$(call --vault "$vault" --password "$pw" biometric_enroll '{}')
[[ "$out" == null ]] && ok biometric-enroll || bad biometric-enroll "$out"
out=$(call biometric_unlock "$(jq -cn --arg d "$vault" '{vaultDir: $d}')" read_page "$(jq -cn --arg p "$page" '{path: $p}')")
[[ "$out" == *hunter2secret* ]] && ok biometric-unlock-opens || bad biometric-unlock-opens "$out"

vault_id=$(jq -r .vault_id "$vault/.securenotes/config.json")
keyring set "master-key.$vault_id" "$wrong_key"
out=$(call biometric_unlock "$(jq -cn --arg d "$vault" '{vaultDir: $d}')")
mismatch='"The biometric key saved on this device did not match this vault, so biometric unlock was switched off. Unlock with your password, then turn it back on in Settings › Security."'
[[ "$out" == "$mismatch" ]] && ok biometric-mismatch || bad biometric-mismatch "$out"
entries="$(keyring get "master-key.$vault_id") $(keyring get "group-key.$vault_id")"
[[ "$entries" == "absent absent" ]] && ok biometric-mismatch-removes-entries || bad biometric-mismatch-removes-entries "$entries"
mode=$(jq -r .biometric_mode "$vault/.securenotes/config.json")
[[ "$mode" == disabled ]] && ok biometric-mode-disabled || bad biometric-mode-disabled "$mode"

finish
