#!/bin/bash
# The screens over the vault's records in the real window under Xvfb, driven through the test
# build's page driver: a security scan run from Activity with its alerts listed, password health
# with its chart over the earlier scans, and a consolidation planned for a chosen folder, tried in
# the test folder (offered for removal, and removed before the real run) and run with its progress;
# this computer listed among the vault's devices; the side bar's own buttons in view. Screenshots
# of each are kept in OUT_DIR.
# Usage: desktop_records.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR
set -u
bin="$1" host="$2" out="$3"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
pw='records window password'

# A page of one login in folder "imported".
login() {
    local body
    body=$(printf 'Imported from another manager\n\n:::secret[%s]\nurl: %s\nusername: ann\npassword: %s\n:::\n' "$2" "$3" "$4")
    hcall create_page "$(jq -cn --arg t "$1" --arg c "$body" '{title: $t, folder: "imported", content: $c}')" | jq -r .path
}
hcall touch_activity '{}' >/dev/null || abort create-vault
login Mail "Mail login" https://mail.example.com abc123 >/dev/null || abort page-mail
login "Mail (old)" "Mail login" https://mail.example.com/inbox Unrelated-Quartz-Lantern-51 >/dev/null
login Bank Bank https://bank.example.org/login Glacier-Tulip-Harbor-8812! >/dev/null
shop=$(login Shop Shop https://shop.example.net Glacier-Tulip-Harbor-8812!)
login Forum Forum https://forum.example.net qwerty >/dev/null
# Earlier scans for the chart: the shop once had a password of its own.
hcall run_security_scan '{}' >/dev/null || abort scan-1
shop_body=$(hcall read_page "$(jq -cn --arg p "$shop" '{path: $p}')" | jq -r .content)
hcall update_page "$(jq -cn --arg p "$shop" --arg c "${shop_body/Glacier-Tulip-Harbor-8812!/Meadow-Copper-Violin-4471?}" '{path: $p, content: $c}')" >/dev/null
hcall run_security_scan '{}' >/dev/null || abort scan-2
hcall update_page "$(jq -cn --arg p "$shop" --arg c "$shop_body" '{path: $p, content: $c}')" >/dev/null
check history-kept "$(hcall get_health_history '{}' | jq length)" 2

open_window

tab() { page_click '[role=tab]' "$1"; }
chart_painted() {
    until_page "(() => { const c = document.querySelector('[data-testid=$1]');
        return !!c && c.width > 0 && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0); })()"
}
text_of() { page "return document.querySelector('$1')?.textContent ?? null" | jq -r .; }

page_click button Settings || abort settings
tab Activity && tab "Security Alerts" || abort alerts-tab
page_click button "Run security scan" || abort scan-button
until_page 'document.querySelector("[data-testid=scan-found]")?.textContent === "The scan found 4 issues."' ||
    abort scan-found "$(text_of '[data-testid=scan-found]')"
# The list is read again after the scan's count is shown.
until_page 'document.querySelectorAll("li[data-alert-id]").length === 4'
check alerts-listed "$(page 'return document.querySelectorAll("li[data-alert-id]").length')" 4
check_true weak-first "grep -q '^Weak password: ' <<<'$(text_of 'li[data-alert-id] strong')'"
shot window-security-alerts.png

# This computer among the vault's devices, entered when the vault was made and again by the unlock.
tab Devices || abort devices-tab
until_page 'document.querySelector(".section-body table.data tbody tr") !== null' || abort devices-listed "$(text_of '.section-body')"
check devices-row "$(page 'return [...document.querySelectorAll(".section-body table.data tbody tr")].map(r => [...r.cells].map(c => c.textContent)).map(c => c[0] + " " + c[2] + " " + c.at(-1)).join("|")' | jq -r .)" \
    "$(jq -r '.devices | map(.device_id + " linux Yes") | join("|")' "$vault/.securenotes/internal/device-registry.json")"
shot window-devices.png

tab Utilities && tab "Password Health" || abort health-tab
until_page 'document.querySelector("[aria-label=\"Health summary\"]") !== null' || abort health-summary
chart_painted health-chart || abort health-chart
check_true health-score "grep -q 'score 20 of 100, 2 weak and 2 reused of 5.' <<<'$(text_of '.health-history p')'"
shot window-password-health.png

tab Consolidate || abort consolidate-tab
until_page '[...document.querySelectorAll("[aria-label=\"Folders to consolidate\"] label")].some(l => l.textContent.trim() === "imported")' ||
    abort folders-listed
page '[...document.querySelectorAll("[aria-label=\"Folders to consolidate\"] label")].find(l => l.textContent.trim() === "imported").querySelector("input").click(); return true' >/dev/null
page_click button "Preview the plan" || abort preview-button
until_page '/^5 pages looked through; 5 secrets of 4 sites to merge\.$/.test(document.querySelector("[data-testid=consolidate-summary]")?.textContent ?? "")' ||
    abort plan "$(text_of '[data-testid=consolidate-summary]')"
page_click button "Test run" || abort test-run
until_page '/^Test run done/.test(document.querySelector("[data-testid=consolidate-result] p")?.textContent ?? "")' 120 ||
    abort test-result "$(text_of '[data-testid=consolidate-result]')"
check test-folder "$(find "$vault/_consolidate-test" -name '*.md' | wc -l)" 3
until_page 'document.querySelector("[aria-label=\"Test folder\"] button")?.textContent === "Remove the test folder"' ||
    abort test-folder-offered "$(text_of '.consolidate')"
shot window-consolidate-plan.png
page_click 'section[aria-label="Consolidate"] button' Consolidate || abort consolidate-button
page_click button "Consolidate now" || abort consolidate-confirm
until_page '/^Consolidation done/.test(document.querySelector("[data-testid=consolidate-result] p")?.textContent ?? "")' 120 ||
    abort result "$(text_of '[data-testid=consolidate-result]')"
check progress-done "$(text_of '[data-testid=consolidate-progress] span')" "Done: 4 of 4 sites, 4 pages created, 5 secrets moved."
check site-pages "$(find "$vault/credentials" -name '*.md' | wc -l)" 4
# The test run's copies went before the real run, from the pages and from the trash.
check_true test-folder-removed "[ ! -e '$vault/_consolidate-test' ]"
check trashed-copies "$(hcall trash_list '{}' | jq '[.[] | select(.original_path | startswith("_consolidate-test/"))] | length')" 0
shot window-consolidate.png
# The side bar's own buttons are in view in the window at this screen's size.
check sidebar-buttons "$(page 'return [...document.querySelectorAll("aside.sidebar button")].filter(b => ["Import", "Shares", "Settings", "Lock"].includes(b.textContent.trim())).map(b => b.getBoundingClientRect().bottom <= window.innerHeight).join(",")')" '"true,true,true,true"'
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
