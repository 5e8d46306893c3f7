#!/bin/bash
# Biometric unlock through the platform's own verifier, polkit, against the authority stand-in on
# a private system bus and a real Secret Service: enrolment, unlock after a lock, verification
# before a password change, disabling; a refusal and an authority error; and, without the action
# or the authority, the verifier that is not there. Driven through `nuvrel-devhost call`.
# Usage: biometric_polkit.sh PATH-TO-nuvrel-devhost   (run inside its own dbus-run-session)
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
mkdir -p "$HOME"
unset NUVREL_TEST_USER_VERIFIER
call() { "$host" call "$@" 2>/dev/null; }
pw='polkit unlock password'
new_pw='the password after the change'
vault="$work/vault"

start_keyring || abort keyring
start_polkit

page=$(call --vault "$vault" --password "$pw" create_page \
    '{"title":"Bank","folder":"personal","content":":::secret[Bank]\npassword: hunter2secret\n:::\n"}' | jq -r .path)
[[ -n "$page" && "$page" != null ]] || abort create-page
vault_id=$(jq -r .vault_id "$vault/.securenotes/config.json")
dir_args=$(jq -cn --arg d "$vault" '{vaultDir: $d}')
page_args=$(jq -cn --arg p "$page" '{path: $p}')
pair() { echo "$(keyring get "master-key.$vault_id") $(keyring get "group-key.$vault_id")"; }
opens() { [[ "$1" == *hunter2secret* ]]; }

# --- The authority says yes -------------------------------------------------------------------
check available "$(call biometric_available '{}')" true
check enroll "$(call --vault "$vault" --password "$pw" biometric_enroll '{}')" null
check enroll-stores-the-pair "$(pair)" "present present"
check enrolled "$(call biometric_enrolled "$dir_args")" true

# A lock, then the key lock, in the open process: the biometric unlock brings the keys back.
IFS=$'\n' read -r -d '' lock key_lock locked_read unlock opened_read < <(call --keep-going \
    --vault "$vault" --password "$pw" lock_vault '{}' key_lock_vault '{}' read_page "$page_args" \
    biometric_unlock "$dir_args" read_page "$page_args")
check lock-and-key-lock "$lock $key_lock" "null null"
check_true key-locked-reads-nothing '! opens "$locked_read"' "$locked_read"
check unlock-after-lock "$unlock" null
check_true unlock-after-lock-opens 'opens "$opened_read"' "$opened_read"
out=$(call biometric_unlock "$dir_args" read_page "$page_args")
check_true unlock-in-a-new-process-opens 'opens "$out"' "$out"

# The window asks for the user before a password change; the keychain copies follow the change.
check verify-then-change "$(call --vault "$vault" --password "$pw" biometric_verify '{}' change_master_password \
    "$(jq -cn --arg o "$pw" --arg n "$new_pw" '{oldPassword: $o, newPassword: $n}')" | tr '\n' ' ')" "null null "
out=$(call biometric_unlock "$dir_args" read_page "$page_args")
check_true unlock-after-the-change-opens 'opens "$out"' "$out"

# --- The authority says no, or fails ----------------------------------------------------------
polkit_answer denied
IFS=$'\n' read -r -d '' unlock denied_read < <(call --keep-going biometric_unlock "$dir_args" read_page "$page_args")
check denied "$unlock" '"biometric authentication failed: verification denied"'
check_true denied-stays-locked '! opens "$denied_read"' "$denied_read"
polkit_answer error
check authority-error "$(call biometric_unlock "$dir_args")" \
    '"biometric authentication failed: the authority failed on purpose"'

# Every check named the program's action, with the asking process as its subject, and let the
# agent ask the user. Only uid 0 may word the prompt itself.
seen=$(polkit_checks)
check checks-made "$(jq '.checks | length' <<<"$seen")" 7
check checks-name-the-action-and-this-process "$(jq '[.checks[] | select(.action == "app.nuvrel.desktop.unlock"
    and .subject_kind == "unix-process" and .subject.pid == .caller_pid and .flags == 1)] | length' <<<"$seen")" 7
if [[ $(id -u) == 0 ]]; then
    check prompts "$(jq -c '[.checks[0:2][] | .details["polkit.message"]]' <<<"$seen")" \
        '["Nuvrel wants to enable biometric unlock","Unlock Nuvrel vault"]'
fi

# --- Disabling --------------------------------------------------------------------------------
polkit_answer authorized
check disable "$(call --vault "$vault" --password "$new_pw" biometric_disable '{}')" null
check disable-removes-the-pair "$(pair)" "absent absent"
check disabled-mode "$(jq -r .biometric_mode "$vault/.securenotes/config.json")" disabled
check not-enrolled "$(call biometric_enrolled "$dir_args")" false

# --- No action (its policy file not installed), no authority: the verifier is not there --------
none='"biometric authentication failed: no user verifier on this platform"'
for where in unknown-action no-authority; do
    if [[ $where == unknown-action ]]; then polkit_answer authorized false; else
        export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"
    fi
    before=$(jq '.checks | length' <<<"$(polkit_checks)")
    check "$where-not-available" "$(call biometric_available '{}')" false
    check "$where-enroll" "$(call --vault "$vault" --password "$new_pw" biometric_enroll '{}')" "$none"
    check "$where-unlock" "$(call biometric_unlock "$dir_args")" "$none"
    check "$where-asks-nobody" "$(jq '.checks | length' <<<"$(polkit_checks)")" "$before"
done
check password-unlock-unchanged "$(call --vault "$vault" --password "$new_pw" read_page "$page_args" | grep -c hunter2secret)" 1

finish
