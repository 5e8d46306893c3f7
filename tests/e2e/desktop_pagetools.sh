#!/bin/bash
# The browser extension's pairing panel in the real window under Xvfb, driven through the test
# build's page driver: the window opened from Settings → Integrations shows what to enter in the
# extension and the time left, the back end holds the window open, and Cancel closes it.
# Screenshots are kept in OUT_DIR.
# Usage: desktop_pagetools.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR
set -u
bin="$1" host="$2" out="$3"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
pw='pairing window password'

open_new_vault

pairing() { page 'return await window.nuvrel.invoke("extension_pairing_status")' | jq -c .; }

page_click button Settings || abort settings-button
until_page '[...document.querySelectorAll("[role=tab]")].some(t => t.textContent === "Integrations")' || abort settings-panel
page_click '[role=tab]' Integrations || abort integrations-tab
until_page 'document.querySelector("[aria-label=\"Pair the browser extension\"] button") !== null' || abort pairing-panel
shot window-pairing-closed.png
page_click '[aria-label="Pair the browser extension"] button' Connect || abort begin-pairing
until_page '/^\d+$/.test(document.querySelector("[data-testid=pairing-code]")?.textContent ?? "")' || abort pairing-code
check pairing-armed "$(pairing | jq -r .armed)" true
# The time left counts down on screen while the window is open.
first=$(page 'return document.querySelector("[data-testid=pairing-left]").textContent' | jq -r .)
check_true time-left-shown "[[ '$first' =~ ^[0-2]:[0-5][0-9]\ left$ ]]" "$first"
until_page "document.querySelector('[data-testid=pairing-left]')?.textContent !== $(jq -Rn --arg s "$first" '$s')" 30 ||
    abort time-left-moves "$first"
shot window-pairing.png
page_click button "Cancel pairing" || abort cancel-pairing
until_page 'document.querySelector("[data-testid=pairing-code]") === null' || abort pairing-closed-on-screen
check pairing-cancelled "$(pairing | jq -r .armed)" false
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
