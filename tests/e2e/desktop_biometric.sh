#!/bin/bash
# Biometric unlock in the real window under Xvfb, through polkit: a vault enrolled by the dev host
# against the polkit authority stand-in; the window's gate offers "Unlock with Biometric", is
# refused while the authority says no (the vault stays locked), and, started again, opens the vault
# once the prompt it waits on is answered yes, the window's own process named as the subject.
# Screenshots of the refusal, the gate waiting on the prompt and the open vault are kept in OUT_DIR.
# Usage: desktop_biometric.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR   (in its own dbus-run-session)
set -u
bin="$1" host="$2" out="$3"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
unset NUVREL_TEST_USER_VERIFIER
pw='biometric window password'
start_keyring || abort keyring
start_polkit

hcall touch_activity '{}' >/dev/null || abort create-vault
check enrolled "$(hcall biometric_enroll '{}')" null

own_display
start_wm || exit 1

button='[...document.querySelectorAll("main[aria-label=\"Vault gate\"] button")]
    .find(b => b.textContent.trim() === "Unlock with Biometric")'
checks_seen() { jq '.checks | length' <<<"$(polkit_checks)"; }
# try_biometric: the gate's biometric unlock under way, by itself (it starts one when the window
# has the focus) or else by the button.
try_biometric() {
    local before=$1
    until_page "$button" 120 || abort gate-offers-biometric "$(page 'return document.body.innerText' | head -c 600)"
    until_true '(( $(checks_seen) > before ))' 5 && return 0
    page_click 'main[aria-label="Vault gate"] button' 'Unlock with Biometric' || abort biometric-clicked
    until_true '(( $(checks_seen) > before ))' 60 || abort biometric-asked
}
workspace='[...document.querySelectorAll("button")].some(b => b.textContent === "Settings")'

# --- The authority refuses: the gate says so and the vault stays locked -------------------------
polkit_answer denied
start_window
try_biometric 0
has_text "biometric authentication failed: verification denied" ||
    bad denied-shown "$(page 'return document.body.innerText' | head -c 600)"
check still-locked "$(page "return $workspace")" false
shot window-biometric-denied.png
kill "$pid" && wait "$pid"

# --- The prompt open, then answered yes: the gate opens the vault -------------------------------
polkit_answer hang
before=$(checks_seen)
start_window
try_biometric "$before"
check gate-waits-on-the-prompt "$(page "return $workspace")" false
shot window-biometric-gate.png
polkit_answer authorized
until_page "$workspace" 60 || abort biometric-opens "$(page 'return document.body.innerText' | head -c 600)"
ok biometric-opens-the-vault
shot window-biometric-unlocked.png

seen=$(polkit_checks)
last=$(jq -c '.checks[-1]' <<<"$seen")
check window-is-the-subject "$(jq -c '[.action, .subject.pid, .caller_pid, .flags]' <<<"$last")" \
    "[\"app.nuvrel.desktop.unlock\",$pid,$pid,1]"
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
