#!/bin/bash
# The real window under Xvfb (a display of its own, with a window manager), driven through the test
# build's page driver: 30 rounds of opening the Import / Export file dialogs (an export's after
# the steps of its form), closing each with Escape, locking from the workspace and unlocking again,
# with the process alive throughout and a screenshot kept in OUT_DIR afterwards.
# Usage: desktop_dialogs_lock.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR [ROUNDS]
set -u
bin="$1" host="$2" out="$3" rounds="${4:-30}"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
pw='dialog rounds password'

own_display
start_wm || exit 1
"$host" call --vault "$vault" --password "$pw" touch_activity '{}' >/dev/null || abort create-vault
start_window

# Each round: every Import / Export dialog opened from the page and closed by the user, then
# the workspace's Lock, then the gate's unlock. The buttons clicked in turn to reach each dialog
# are separated by "|": an export asks its questions before the save dialog.
dialogs=("Export vault…|Continue without a password…|Export without a password" "Export secrets…|Choose where to save…"
    "Import from zip…" "Import markdown…" "Import markdown folder…")
titles=("Export the whole vault" "Export secrets" "Import a vault export" "Import a markdown file"
    "Import a folder of markdown files")
done_rounds=0
for round in $(seq 1 "$rounds"); do
    unlock || abort "unlock-round-$round" "$(tail -n 20 "$work/stderr")"
    # The workspace may come back with the settings still open.
    [ "$(page 'return document.querySelector("[aria-label=\"Settings sections\"]") !== null')" = true ] ||
        page_click button Settings || abort "settings-button-round-$round"
    until_page 'document.querySelector("[aria-label=\"Settings sections\"]") !== null' ||
        abort "settings-round-$round" "$(tail -n 20 "$work/stderr")"
    page_click '[role=tab]' 'Import / Export' || abort "import-export-tab-round-$round"
    for i in "${!dialogs[@]}"; do
        IFS='|' read -ra clicks <<<"${dialogs[$i]}"
        for b in "${clicks[@]}"; do
            until_page "[...document.querySelectorAll('button:not([disabled])')].some(b => b.textContent === '$b')" ||
                abort "dialog-button-round-$round" "$b"
            page_click button "$b" || abort "open-dialog-round-$round" "$b"
        done
        dlg=$(wait_dialog "${titles[$i]}") || abort "dialog-shown-round-$round" "${titles[$i]}" "$(alive_or_status)"
        close_dialog "$dlg" || abort "dialog-closed-round-$round" "${titles[$i]}" "$(alive_or_status)"
    done
    page_click button Lock || abort "lock-round-$round" "$(alive_or_status)"
    until_page 'document.querySelector("main[aria-label=\"Vault gate\"]") !== null' ||
        abort "locked-round-$round" "$(alive_or_status)" "$(tail -n 20 "$work/stderr")"
    done_rounds=$round
done
unlock || abort unlock-after-rounds "$(alive_or_status)"
check rounds "$done_rounds" "$rounds"
check still-running "$(alive_or_status)" running
check crash-log-empty "$(cat "$HOME/.nuvrel-crash.log" 2>/dev/null)" ""

# The workspace painted after the rounds: kept for a look.
pause 1
import -window root -crop 1200x800+0+0 "$out/after-dialog-rounds.png"
check_true screenshot '[ -s "$out/after-dialog-rounds.png" ]'
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
