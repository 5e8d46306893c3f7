#!/bin/bash
# Account & Sync in the real window under Xvfb against the sync stand-in, driven through the test
# build's page driver: sync set up from the panel (the account linked by its e-mailed code), Sync,
# then a second device (a copy of the vault with its own setup, through the dev host) editing the
# page after this one did, and the window's Sync ending in the merge notice, the merge-notice list
# and the device list. Screenshots of each are kept in OUT_DIR.
# Usage: desktop_sync.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost STANDINS-DIR OUT_DIR
#        (run inside its own dbus-run-session)
set -u
bin="$1" host="$2" standins="$3" out="$4"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
other="$work/other"
pw='sync window password'
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"

start_keyring_and_standin
# The window names the maker's host; the test build sends those calls to the stand-in.
export NUVREL_TEST_SERVICE_ORIGIN="$server"
on() { local v="$1"; shift; "$host" call --vault "$v" --password "$pw" "$@" 2>>"$work/host.log"; }

"$host" call --vault "$vault" --password "$pw" touch_activity '{}' >/dev/null 2>&1 || abort create-vault
page_path=$(on "$vault" create_page '{"title":"Travel plans","folder":"personal","content":"Train at 9:40.\n"}' | jq -r .path)
[ -f "$vault/$page_path" ] || abort page-made

own_display
start_wm || exit 1

sync_panel() {
    page_click button Settings || return 1
    until_page 'document.querySelector("[aria-label=\"Settings sections\"]") !== null' || return 1
    page_click '[role=tab]' 'Account & Sync'
}
mails() { control mail | jq length; }

# --- Set up from the panel --------------------------------------------------------------------
start_window
unlock || abort unlock "$(tail -n 20 "$work/stderr")"
sync_panel || abort sync-panel
has_text "Sync is not configured for this vault." || abort not-configured-shown
shot window-sync-setup.png
page_click button "Set up sync" || abort setup-button
until_page 'document.querySelector("input[type=email]") !== null' || abort link-form "$(page 'return document.body.innerText' | head -c 600)"
set_input 'input[type=email]' owner@example.com || abort email-typed
n=$(mails)
page_click button "Send code" || abort send-code
until_true '[ "$(mails)" -gt "$n" ]' 60 || abort code-mailed
set_input '[aria-label="Digit 1"]' "$(control mail | jq -r '.[-1].code')" || abort code-typed
page_click button "Link and set up sync" || abort link-and-setup
has_text "Sync is on with your Nuvrel account" || abort sync-on "$(page 'return document.body.innerText' | head -c 800)"
page_click button "Sync now" || abort sync-now
has_text "Synced." || abort synced "$(page 'return document.body.innerText' | head -c 800)"
until_page '[...document.querySelectorAll("[aria-label=Devices] li")].some(l => l.textContent.includes("this device"))' ||
    abort this-device-listed
shot window-sync-status.png
check account-holds-v1 "$(control accounts | jq '.[0].current_version')" 1

# --- A second device edits the page after this one, while the window is closed ----------------
kill "$pid"
until_true '! kill -0 "$pid" 2>/dev/null' 60 || abort window-closed
pid=
cp -a "$vault" "$other"
rm "$other/.securenotes/sync.json"
check other-setup "$(on "$other" sync_v2_setup '{"backend":"hosted","serverUrl":"https://app.nuvrel.example"}' | jq -r .status)" registered
check other-pull "$(on "$other" sync_v2_pull '{}' | jq -c .versions_applied)" "[1]"
on "$vault" update_page "$(jq -cn --arg p "$page_path" '{path: $p, content: "Train at 9:40.\nThis device: window seat.\n"}')" >/dev/null
mine=$(grep -m1 '^updated_at:' "$vault/$page_path" | cut -d' ' -f2)
until_true '[[ $(date -u +%s) -gt $(date -u -d "$mine" +%s) ]]' 10
on "$other" update_page "$(jq -cn --arg p "$page_path" '{path: $p, content: "Train at 9:45 now.\n"}')" >/dev/null
check other-push "$(on "$other" sync_v2_push '{}' | jq -r .bundle_type)" incremental

# --- Sync in the window: the newer edit from the other device wins ----------------------------
start_window
unlock || abort unlock-again "$(tail -n 20 "$work/stderr")"
sync_panel || abort sync-panel-again
has_text "Sync now" || abort sync-now-shown
page_click button "Sync now" || abort sync-now-again
has_text "Sync replaced an edit made on this device with newer ones from another device. The older versions are in page history." ||
    abort merge-notice "$(page 'return document.body.innerText' | head -c 800)"
until_page '[...document.querySelectorAll("[aria-label=\"Merge notices\"] li")].some(l => l.textContent.includes("Travel plans"))' ||
    abort merge-notice-listed
shot window-sync-merge-notice.png
check_true page-took-newer 'grep -qx "Train at 9:45 now." "$vault/$page_path"' "$(cat "$vault/$page_path")"
page 'document.querySelector("[aria-label=Devices]").scrollIntoView(); return true;' >/dev/null
until_page '[...document.querySelectorAll("[aria-label=Devices] li")].length >= 2' ||
    abort both-devices "$(page 'return document.querySelector("[aria-label=Devices]")?.innerText ?? null')"
page_click button "Remove…" || abort remove-asked
until_page 'document.querySelector("[role=alertdialog]") !== null' || abort remove-confirmation
shot window-sync-devices.png
page_click button Cancel || abort remove-cancelled
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
