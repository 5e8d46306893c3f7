#!/bin/bash
# The locks of the real window under Xvfb, driven through the test build's page driver, on the
# watchers' own 30-second checks: a vault created in the window is recorded for the command
# line and locks itself; the screen lock set to one minute (and the key lock to two) in Settings
# → Security applies at once; after Lock and the lock screen's unlock the screen lock comes again
# after an idle minute; the key lock then brings back the gate, which says why. Then the vault
# comes back onto the machine by a restore from the account (the sync stand-in): recorded too,
# its lock held off by keys typed into a page for two lock periods, and coming a minute after
# the last one, which the page file holds. Screenshots are kept in OUT_DIR.
# Usage: desktop_locking.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost STANDINS-DIR OUT_DIR
#        (run inside its own dbus-run-session)
set -u
bin="$1" host="$2" standins="$3" out="$4"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"
window_setup
pw='locking window password'
start_keyring || abort keyring

own_display
start_wm || exit 1
start_window

# own_api_port: the local API set to a port of its own, as another window or test may hold the
# default one, kept in $api_port for the command line; prints whether the settings took it.
own_api_port() {
    local config
    api_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    config=$(page_command get_vault_config '{}' | jq -c ".value | .local_api_port = $api_port")
    page_command set_vault_config "{\"config\":$config}" | jq -r .ok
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
own_api_port >"$work/port-set"
check config-port-set "$(cat "$work/port-set")" true
check local-api-started "$(page_command start_local_api '{}' | jq -r .ok)" true
status=$(NUVREL_API_PORT="$api_port" "$bin" status 2>"$work/status.err")
# Read with input: no reply at all fails here, where a bare jq -e would pass it.
check_true cli-status-finds-the-vault 'jq -en "input | .status == \"ok\" and .vault_unlocked" <<<"$status" >/dev/null 2>&1' "$status" "$(cat "$work/status.err")"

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

# --- A vault restored from the account: typing holds the lock off, which comes once it stops ---
kill "$pid"
until_true '! kill -0 "$pid" 2>/dev/null' 60 || abort window-closed
pid=
start_standin --prints "$work/port" stand-in-started /usr/bin/python3 "$standins/sync_service.py"
server="http://127.0.0.1:$standin_port"
# The window names the maker's host; the test build sends those calls to the stand-in.
export NUVREL_TEST_SERVICE_ORIGIN="$server"
mails() { control mail | jq length; }
token="acct_lock_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
post accounts "$(jq -cn --arg t "$token" '{token: $t, email: "owner@example.com"}')"
cfg="$vault/.securenotes/config.json"
jq --arg t "$token" '.account_token = $t' "$cfg" >"$work/config.json" && mv "$work/config.json" "$cfg"
hcall create_page '{"title":"Diary","folder":"personal","content":"Kept on the account.\n"}' >/dev/null 2>>"$work/host.log"
check account-set-up "$(hcall sync_v2_setup '{"backend":"hosted","serverUrl":"https://app.nuvrel.example"}' \
    'sync_v2_push' '{}' 2>>"$work/host.log" | jq -sc '[.[0].status, .[1].bundle_type]')" '["registered","snapshot"]'
# This machine holds no vault any more, nor a record of one: the restore alone can make them.
mv "$vault" "$work/first"
rm "$XDG_CONFIG_HOME/app.nuvrel.desktop/last-vault.txt"

start_window
page_click '[role=tab]' 'Restore from account' || abort restore-tab "$(page 'return document.body.innerText' | head -c 600)"
set_input 'input[type=email]' owner@example.com || abort email-typed
n=$(mails)
page_click button "Send code" || abort send-code
until_true '[ "$(mails)" -gt "$n" ]' 60 || abort code-mailed
set_input '[aria-label="Digit 1"]' "$(control mail | jq -r '.[-1].code')" || abort code-typed
page_click button Verify || abort verify-clicked
until_page 'document.querySelector("main[aria-label=\"Vault gate\"] input[type=password]") !== null' ||
    abort restore-password-asked "$(page 'return document.body.innerText' | head -c 600)"
set_input 'main[aria-label="Vault gate"] input[type=password]' "$pw" || abort restore-password-typed
page_click button Restore || abort restore-clicked
until_page '[...document.querySelectorAll("button")].some(b => b.textContent === "Settings")' 180 ||
    abort restored "$(page 'return document.body.innerText' | head -c 600)"
check restored-vault-recorded "$(cat "$XDG_CONFIG_HOME/app.nuvrel.desktop/last-vault.txt" 2>&1)" "$vault"
own_api_port >"$work/port-set"
check restored-config-port-set "$(cat "$work/port-set")" true
check restored-local-api-started "$(page_command start_local_api '{}' | jq -r .ok)" true
# The keychain still holds the token the CLI registered with the vault moved away, under the
# same vault id; the restored vault's clients never knew it.
"$bin" tokens reset-cli >/dev/null 2>>"$work/status.err"
status=$(NUVREL_API_PORT="$api_port" "$bin" status 2>"$work/status.err")
check_true cli-status-finds-the-restored-vault 'jq -en "input | .status == \"ok\" and .vault_unlocked" <<<"$status" >/dev/null 2>&1' "$status" "$(cat "$work/status.err")"

# The minutes are this machine's own: the restore brings the defaults, set again here.
page_click button Settings || abort restored-settings
until_page 'document.querySelector("[aria-label=\"Settings sections\"]") !== null' || abort restored-settings-shown
page_click '[role=tab]' Security || abort restored-security-tab
check restored-screen-lock-set "$(minutes 'Screen Lock' 1)" true
check restored-key-lock-set "$(minutes 'Key Lock' 2)" true
until_true '[ "$(jq -c "[.auto_lock_minutes, .key_lock_minutes]" "$cfg")" = "[1,2]" ]' 30 ||
    bad restored-minutes-saved "$(jq -c '[.auto_lock_minutes, .key_lock_minutes]' "$cfg")"
page 'document.querySelector("button[aria-label=\"Close settings\"]")?.click(); return true;' >/dev/null
page 'const b = [...document.querySelectorAll("nav button")].find(x => x.textContent.startsWith("Diary"));
    b?.click(); return !!b;' >/dev/null
until_page 'document.querySelector(".cm-content") !== null' || abort diary-opened
page 'document.querySelector(".cm-content").focus(); return true;' >/dev/null
# Keys typed into the window for 100 s, two lock periods and more, then none.
xdotool windowactivate --sync "$wid" 2>/dev/null
start=$SECONDS i=0
while ((SECONDS - start < 100)); do
    xdotool type --delay 40 "Typed line $((++i)). "
    [ "$(page 'return document.body.innerText.includes("Locked after inactivity.")')" = false ] ||
        abort typing-holds-the-lock-off "locked $((SECONDS - start)) s into the typing"
    pause 4
done
xdotool type --delay 40 "The last words typed."
shot window-restored-typing.png
took=$(idle_until "Locked after inactivity.") || abort restored-screen-locked "$(page 'return document.body.innerText' | head -c 600)"
between restored-screen-lock-after-a-minute "$took" 55 100
shot window-restored-lock-screen.png
diary=$(grep -rl '^title: Diary$' "$vault" --include='*.md' | head -1)
check_true last-words-typed-saved 'grep -q "The last words typed\." "$diary"' "$(cat "$diary" 2>&1)"
check_true typing-reached-the-page '[ "$i" -ge 20 ] && grep -q "Typed line $i\." "$diary"' "lines typed: $i"
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
