#!/bin/bash
# The locks of the real window under Xvfb, driven through the test build's page driver, on the
# watchers' own 30-second checks: a vault created in the window is recorded for the command
# line and locks itself; the screen lock set to one minute (and the key lock to two) in Settings
# → Security applies at once; after Lock and the lock screen's unlock the screen lock comes again
# after an idle minute; the key lock then brings back the gate, which says why. Screenshots of
# the lock screen and the gate are kept in OUT_DIR.
# Usage: desktop_locking.sh PATH-TO-nuvrel OUT_DIR   (run inside its own dbus-run-session)
set -u
bin="$1" out="$2"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
pw='locking window password'
start_keyring || abort keyring

own_display
start_wm || exit 1
start_window

# command NAME ARGS: a command sent as the page sends it, its reply {"ok","value"} printed.
command() {
    local m
    json_string m "{\"cmd\":\"$1\",\"args\":$2}"
    page "return await new Promise((resolve) => {
        const id = 1e9 + Math.floor(Math.random() * 1e9);
        const on = (e) => {
            if (e.source !== window || e.data?.nuvrel !== 'reply' || e.data.id !== id) return;
            removeEventListener('message', on);
            resolve(JSON.parse(e.data.reply));
        };
        addEventListener('message', on);
        postMessage({ nuvrel: 'call', id, message: $m }, '*');
    });"
}
# idle_until TEXT: waits, touching nothing, until TEXT shows; prints the seconds it took.
idle_until() {
    local start=$SECONDS
    has_text "$1" 240 || return 1
    echo $((SECONDS - start))
}
# between NAME SECONDS LOW HIGH
between() { check_true "$1" "[ '$2' -ge $3 ] && [ '$2' -le $4 ]" "took ${2}s, want ${3}-${4}s"; }

# --- A vault made in the window -----------------------------------------------------------------
until_page '[...document.querySelectorAll("[role=tab]")].some(t => t.textContent === "Create vault" &&
    t.getAttribute("aria-selected") === "true")' 120 || abort create-tab "$(page 'return document.body.innerText' | head -c 600)"
set_input 'main[aria-label="Vault gate"] input[type=password]' "$pw" 0 || abort password-typed
set_input 'main[aria-label="Vault gate"] input[type=password]' "$pw" 1 || abort confirmation-typed
page_click 'button[type=submit]' 'Create vault' || abort create-clicked
until_page '[...document.querySelectorAll("button")].some(b => b.textContent === "I'"'"'ve Saved It")' 180 ||
    abort recovery-key "$(tail -n 20 "$work/stderr")"
page_click button "I've Saved It" || abort recovery-key-saved
until_page '[...document.querySelectorAll("button")].some(b => b.textContent === "Settings")' || abort workspace
check last-vault-recorded "$(cat "$XDG_CONFIG_HOME/app.nuvrel.desktop/last-vault.txt" 2>&1)" "$vault"
check local-api-started "$(command start_local_api '{}' | jq -r .ok)" true
status=$("$bin" status 2>"$work/status.err")
check_true cli-status-finds-the-vault 'jq -e ".status == \"ok\" and .vault_unlocked" <<<"$status" >/dev/null' "$status"

# --- The minutes, changed in Settings → Security, apply at once ---------------------------------
page_click button Settings || abort settings
until_page 'document.querySelector("[aria-label=\"Settings sections\"]") !== null' || abort settings-shown
page_click '[role=tab]' Security || abort security-tab
minutes() { # LABEL-START VALUE
    local sel
    json_string sel "$1"
    page "const l = [...document.querySelectorAll('label')].find(x => x.textContent.startsWith($sel));
        const i = l?.querySelector('input'); if (!i) return false; i.focus();
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '$2');
        i.dispatchEvent(new Event('input', { bubbles: true })); i.blur(); return true;"
}
check screen-lock-set "$(minutes 'Screen Lock' 1)" true
check key-lock-set "$(minutes 'Key Lock' 2)" true
until_true '[ "$(jq -c "[.auto_lock_minutes, .key_lock_minutes]" "$vault/.securenotes/config.json")" = "[1,2]" ]' 30 ||
    bad minutes-saved "$(jq -c '[.auto_lock_minutes, .key_lock_minutes]' "$vault/.securenotes/config.json")"
took=$(idle_until "Locked after inactivity.") || abort screen-locked "$(page 'return document.body.innerText' | head -c 600)"
between screen-lock-after-a-minute "$took" 55 100
shot window-lock-screen.png

# --- Lock, the lock screen's unlock, and the screen lock again after an idle minute -------------
unlock || abort unlock-screen
page_click button Lock || abort lock-clicked
has_text "The vault is locked." || abort locked
unlock || abort unlock-after-lock
took=$(idle_until "Locked after inactivity.") || abort screen-locked-again "$(page 'return document.body.innerText' | head -c 600)"
between screen-lock-again-after-a-minute "$took" 55 100

# --- The key lock, two minutes after the last use: the gate says why it asks for the password ---
took=$(idle_until "The vault was locked after 2 minutes without use") ||
    abort key-locked "$(page 'return document.body.innerText' | head -c 600)"
between key-lock-after-two-minutes "$((took + 60))" 110 170
check gate-says-why "$(page 'return document.querySelector("[data-testid=key-locked]")?.textContent ?? null')" \
    '"The vault was locked after 2 minutes without use: its keys were cleared from memory. Unlock it with your master password."'
shot window-key-locked-gate.png
unlock || abort unlock-after-key-lock
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
