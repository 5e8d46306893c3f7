#!/bin/bash
# Sharing in the real window under Xvfb, driven through the test build's page driver against the
# sharing stand-in: the page menu, a secret block shared as a link from the share dialog with its
# result, and that link opened again under Shares with what it holds. Screenshots of each step are
# kept in OUT_DIR.
# Usage: desktop_sharing.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR
set -u
bin="$1" host="$2" out="$3"
standins="$(cd "$(dirname "${BASH_SOURCE[0]}")/../standins" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
pw='sharing window password'
value='Quartz-Heron-5512'

/usr/bin/python3 "$standins/sharing_service.py" >"$work/port" &
also=$!
until_true '[ -s "$work/port" ]' 60 || abort stand-in-started
origin="http://127.0.0.1:$(head -1 "$work/port")"
export NUVREL_TEST_SERVICE_ORIGIN="$origin"

"$host" call --vault "$vault" --password "$pw" touch_activity '{}' >/dev/null || abort create-vault
"$host" call --vault "$vault" --password "$pw" create_page \
    "$(jq -cn --arg v "$value" '{title: "Router", folder: "home", content: ("The router in the hall.\n\n:::secret[Wi-Fi]\nnetwork: attic\npassword: " + $v + "\n:::\n")}')" \
    >/dev/null || abort create-page
/usr/bin/python3 - "$vault/.securenotes/config.json" <<'PY' || abort account-token
import json, secrets, sys
cfg = json.load(open(sys.argv[1]))
cfg.update(account_token="acct_share_" + secrets.token_hex(12), auto_lock_minutes=0, key_lock_minutes=0)
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY

open_window

# The whole screen: the page menu sits at the window's right edge.
# fill SELECTOR VALUE: types VALUE into the input SELECTOR names, as React hears it.
fill() {
    page "const i = document.querySelector($(jq -Rn --arg s "$1" '$s'));
        if (!i) return false;
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, $(jq -Rn --arg s "$2" '$s'));
        i.dispatchEvent(new Event('input', { bubbles: true })); return true;"
}
text_of() { page "return document.querySelector($(jq -Rn --arg s "$1" '$s'))?.textContent ?? null" | jq -r .; }

# The list loads after the workspace shows.
page_true 'const b = [...document.querySelectorAll("aside button")].find(x => x.textContent.startsWith("Router"));
    if (!b) return false; b.click(); return true;' || abort page-listed
until_page 'document.querySelector(".page-head h2")?.textContent === "Router"' || abort page-open
page_click 'button[aria-haspopup=menu]' 'Page ▾' || abort page-menu-button
until_page 'document.querySelector("[role=menu][aria-label=\"Page menu\"]") !== null' || abort page-menu
check page-menu-entries "$(page 'return [...document.querySelectorAll("[role=menuitem]")].map(b => b.textContent).join("|")' | jq -r .)" \
    "Share…|Encrypt page|Move to…|Duplicate|Print…|Present"
shot window-sharing-page-menu.png
# The menu's Share shares the whole page; the card's Share, taken next, one secret block.
page 'document.querySelector("[aria-haspopup=menu]").click(); return true;' >/dev/null
until_page 'document.querySelector("[role=menu]") === null' || abort page-menu-closed
page_click 'button.card.closed' '🔒 Wi-Fi CLICK TO REVEAL' || abort card-reveal
until_page '[...document.querySelectorAll(".card.open button")].some(b => b.textContent === "Share")' || abort card-open
page_click '.card.open button' Share || abort card-share
until_page 'document.querySelector("#share-title")?.textContent === "Share secret “Wi-Fi”"' || abort share-dialog
page '[...document.querySelectorAll("[role=dialog] label")].find(l => l.textContent.includes("without a password")).querySelector("input").click(); return true;' >/dev/null
fill '[role=dialog] input[inputmode=numeric]' 48 | grep -qx true || abort expiry-typed
page_click '[role=dialog] button' 'Create share' || abort create-share
until_page 'document.querySelector("[aria-label=\"Share created\"]") !== null' 60 ||
    abort share-created "$(text_of '[role=dialog]')"
link=$(page 'return document.querySelector(".share-link").value' | jq -r .)
code=$(text_of '[data-testid=access-code]')
check_true link-carries-code "[[ '$link' == '$origin/s/'*'#$code' && \${#code} == 43 ]]" "$link" "$code"
shot window-sharing-share-dialog.png
check_true package-sealed "! curl -fsS '$origin/__control/shares' | grep -q -e '$value' -e attic"

page_click '[role=dialog] button' Done || abort share-done
page_click 'aside button' Shares || abort shares-button
until_page 'document.querySelector("[aria-label=\"Open a share\"] input") !== null' || abort shares-panel
fill '[aria-label="Open a share"] input' "$link" | grep -qx true || abort link-pasted
page_click '[aria-label="Open a share"] button' Open || abort open-share
until_page 'document.querySelector("[aria-label=\"Opened share\"] h3")?.textContent === "🔒 Wi-Fi"' 60 ||
    abort share-opened "$(text_of '[aria-label="Open a share"]')"
check value-hidden "$(page 'return document.querySelector("[aria-label=\"Opened share\"]").textContent.includes("'"$value"'")')" false
page 'document.querySelector("[aria-label=\"Reveal password\"]").click(); return true;' | grep -qx true || abort reveal
until_page 'document.querySelector("[aria-label=\"Opened share\"]").textContent.includes("'"$value"'")' || abort revealed
shot window-sharing-opened-share.png
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
