#!/bin/bash
# The import panel in the real window under Xvfb, driven through the test build's page driver, with
# the files chosen in the native open dialog as a user does (the location typed in, Enter): a
# KeePass export made by keepassxc-cli previewed and imported, then a generic CSV of 5,000 rows with
# its column roles, its progress while it runs and its result; then the warning an export without a
# password stands behind. Screenshots of each step are kept in
# OUT_DIR.
# Usage: desktop_import.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR
set -u
bin="$1" host="$2" out="$3"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
pw='import window password'

# The files a user switching managers brings.
db="$work/db.kdbx" xml="$work/export.xml" csv="$work/bulk.csv"
printf 'kpw\nkpw\n' | keepassxc-cli db-create -p "$db" >/dev/null 2>&1 || abort keepass-db
printf 'kpw\n' | keepassxc-cli mkdir "$db" Work >/dev/null 2>&1
printf 'kpw\nkp-secret-1\n' | keepassxc-cli add -q "$db" Mail --url https://mail.example -u alice -p >/dev/null 2>&1
printf 'kpw\nkp-secret-2\n' | keepassxc-cli add -q "$db" Work/Server -u root -p >/dev/null 2>&1
printf 'kpw\n' | keepassxc-cli export --format xml "$db" >"$xml" 2>/dev/null
check_true keepass-export "grep -q kp-secret-2 '$xml'"
{
    echo 'Site,Login,Secret,Comment,Group'
    for i in $(seq 1 5000); do echo "site$i.example,user$i,pw-bulk-$i,note $i,Bulk"; done
} >"$csv"

open_new_vault

# choose FILE: the panel's file button, then the location typed into the native dialog.
choose() {
    page_true 'const e = [...document.querySelectorAll("button")].find(x => /^Choose (another )?file…$/.test(x.textContent.trim()));
        if (!e) return false; e.click(); return true;' || return 1
    local dlg
    dlg=$(wait_dialog "Import passwords") || return 1
    # A dialog just mapped may not take keys yet: typed again until it has gone.
    for _ in $(seq 1 20); do
        xdotool windowactivate --sync "$dlg" 2>/dev/null
        xdotool key --clearmodifiers ctrl+l
        xdotool key --clearmodifiers ctrl+a
        xdotool type --delay 5 "$1"
        xdotool key --clearmodifiers Return
        for _ in $(seq 1 30); do
            xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$dlg" || break 2
            pause 0.1
        done
    done
    until_page "document.querySelector('[data-testid=import-file]')?.textContent === $(jq -Rn --arg s "$1" '$s')"
}
summary() { page 'return document.querySelector("[data-testid=import-summary]")?.textContent ?? null' | jq -r .; }
progress() { page 'return document.querySelector("[data-testid=import-progress]")?.textContent ?? null' | jq -r .; }

page_click button Import || abort import-button
until_page 'document.querySelector("[aria-label=\"Import passwords\"]") !== null' || abort import-panel
choose "$xml" || abort choose-keepass "$(alive_or_status)"
until_page '/^2 entries in the file$/.test(document.querySelector("[data-testid=import-summary]")?.textContent ?? "")' ||
    abort keepass-preview "$(summary)"
check keepass-format "$(page 'return document.querySelector("select").value' | jq -r .)" KeePass
shot window-import-preview.png
page_click button "Import 2 entries" || abort keepass-import
until_page 'document.querySelector("[aria-label=\"Import result\"]") !== null' || abort keepass-result "$(progress)"
check keepass-progress "$(progress)" "2 imported · 0 skipped · 2 in all"

choose "$csv" || abort choose-csv "$(alive_or_status)"
until_page '/^5000 entries in the file$/.test(document.querySelector("[data-testid=import-summary]")?.textContent ?? "")' 120 ||
    abort csv-preview "$(summary)"
check csv-roles "$(page 'return [...document.querySelectorAll("[aria-label=\"Column roles\"] select")].map(s => s.value).join(",")' | jq -r .)" \
    "url,username,field,notes,folder"
# The site column holds what a user calls the entry: its role changed, the preview follows.
page 'const s = document.querySelector("[aria-label=\"Role of column Site\"]");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, "title");
    s.dispatchEvent(new Event("change", { bubbles: true })); return true;' >/dev/null
until_page 'document.querySelector("[aria-label=\"Entries to import\"] tbody td")?.textContent === "site1.example"' ||
    abort csv-role-changed
shot window-import-roles.png
page_click button "Import 5000 entries" || abort csv-import
# The run's middle, caught while the bar moves; the result is checked whatever the machine's speed.
until_page '(() => { const p = document.querySelector("[aria-label=\"Imported so far\"]");
    return !!p && p.value > 0 && p.value < p.max; })() || document.querySelector("[aria-label=\"Import result\"]") !== null' 120
shot window-import-progress.png
until_page 'document.querySelector("[aria-label=\"Import result\"]") !== null' 300 || abort csv-result "$(progress)"
check csv-progress "$(progress)" "5000 imported · 0 skipped · 5000 in all"
shot window-import-result.png
check pages-on-disk "$(find "$vault/bulk" -name '*.md' | wc -l)" 5000
check_true page-titled-by-site "grep -rlq '^title: site4321.example$' '$vault/bulk'"

# An export without a password is a decision of its own: the warning stands before any file is chosen.
page_click button Settings || abort settings
until_page '[...document.querySelectorAll("[role=tab]")].some(t => t.textContent === "Import / Export")' || abort settings-open
page_click '[role=tab]' "Import / Export" || abort import-export-section
page_click button "Export vault…" || abort export-vault
page_click button "Continue without a password…" || abort export-without-password
until_page 'document.querySelector("[aria-label=\"Unencrypted export\"]") !== null' || abort export-warning
shot window-export-warning.png
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
