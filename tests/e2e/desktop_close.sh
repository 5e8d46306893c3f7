#!/bin/bash
# Every end of the real window under Xvfb saves the open page first: a line with a credential
# typed into a plain page, a value typed into a secret block and a line added to a whole-page
# encrypted page, each followed at once (the auto-save is minutes away) by the window manager's
# close, the tray's Quit (a status-notifier watcher stand-in), SIGTERM or SIGHUP (a logout, a
# closed terminal): the text is in the page file and in its history once the process has ended.
# Then a key lock over unsaved text and a close at the gate: the next start's unlock brings the
# text back and saves it. Screenshots of the window while the save runs (held back 3 s on its way
# to the back end) are kept in OUT_DIR.
# Usage: desktop_close.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost STANDINS-DIR OUT_DIR
#        (run inside its own dbus-run-session)
set -u
bin="$1" host="$2" standins="$3" out="$4"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
pw='closing window password'
start_keyring || abort keyring

/usr/bin/python3 "$standins/sn_watcher.py" --quit-on "$work/quit" "$work/tray-ready" 2>"$work/tray.log" &
also="${also:-} $!"
until_true '[ -s "$work/tray-ready" ]' 60 || abort tray-watcher

new_vault "$vault" create-vault
# The auto-save ten minutes away: only the end itself can save what is typed.
cfg="$vault/.securenotes/config.json"
jq '.auto_save_delay_ms = 600000' "$cfg" >"$work/config.json" && mv "$work/config.json" "$cfg"
# new_page TITLE CONTENT: prints the path of a page made by the dev host (which commits it).
new_page() { hcall create_page "$(jq -cn --arg t "$1" --arg c "$2" '{title: $t, folder: "general", content: $c}')" 2>>"$work/host.log" | jq -r .path; }

own_display
start_wm || exit 1

# open_page TITLE: the page opened from the side bar, the editor shown (a sealed page revealed).
open_page() {
    local wanted
    json_string wanted "$1"
    page_true "const b = [...document.querySelectorAll('nav button')].find(x => x.textContent.includes($wanted));
        b?.click(); return !!b;" || return 1
    until_page "document.querySelector('h2')?.textContent === $wanted" || return 1
    page 'const r = [...document.querySelectorAll("button")].find(b => b.textContent === "Reveal Content");
        r?.click(); return true;' >/dev/null
    until_page 'document.querySelector(".cm-content") !== null'
}
# type_keys KEY... -- TEXT: the keys pressed in the editor, then TEXT typed, until the page says unsaved.
type_keys() {
    local keys=()
    while [ "$1" != -- ]; do keys+=("$1"); shift; done
    page 'document.querySelector(".cm-content").focus(); return true;' >/dev/null
    xdotool windowactivate --sync "$wid" 2>/dev/null
    xdotool key --clearmodifiers "${keys[@]}"
    xdotool type --delay 20 "$2"
    local typed
    json_string typed "$2"
    until_page "document.querySelector('.cm-content').innerText.includes($typed) &&
        document.querySelector('[data-testid=save-status]')?.textContent === 'unsaved'" 30
}
# hold_saves: the page's update_page calls held back 3 s on their way to the back end, so a
# screenshot can show the window while the save runs.
hold_saves() {
    page 'const post = window.postMessage.bind(window);
        window.postMessage = (data, ...rest) => {
            const held = data?.nuvrel === "call" && JSON.parse(data.message).cmd === "update_page";
            held ? setTimeout(() => post(data, ...rest), 3000) : post(data, ...rest);
        };
        return true;' >/dev/null
}
# end_by HOW: the window ended the way HOW names, within a second of the typing.
end_by() {
    case "$1" in
    close) wmctrl -ic "$wid" ;;
    quit) touch "$work/quit" ;;
    term) kill -TERM "$pid" ;;
    hup) kill -HUP "$pid" ;;
    esac
}
# ended: waits for the program's end; its status (or "running") in $status.
ended() {
    timeout 60 tail --pid="$pid" -f /dev/null
    if kill -0 "$pid" 2>/dev/null; then status=running; else wait "$pid"; status=$?; fi
    rm -f "$work/quit"
}
# in_history NAME FILE: the page file as it is, committed, nothing of it left out of HEAD.
in_history() {
    local f=$2
    check_true "$1-committed" '[ -z "$(git -C "$vault" status --porcelain -- "$f")" ] &&
        git -C "$vault" show "HEAD:$f" | cmp -s - "$vault/$f"' \
        "$(git -C "$vault" status --porcelain -- "$f")" "$(git -C "$vault" log -3 --format=%s -- "$f")"
}
opened() { hcall read_page "{\"path\":\"$1\"}" 2>>"$work/host.log" | jq -r .content; }

n=0
for how in close quit term hup; do
    for what in plain block sealed; do
        n=$((n + 1))
        name="$what-$how"
        case $what in
        plain)
            title="Plain notes $n" text="mail password: Zircon-Maple-$n$RANDOM"
            file=$(new_page "$title" $'# Notes\n\nNothing secret yet.\n')
            ;;
        block)
            title="Mail login $n" text="Quartz-Harbour-$n$RANDOM"
            file=$(new_page "$title" $'# Mail\n\n:::secret[Mail]\nuser: ann\npassword: first\n:::\n')
            ;;
        sealed)
            title="Sealed diary $n" text="A sealed entry $n$RANDOM."
            file=$(new_page "$title" $'# Diary\n\nThe first entry.\n')
            hcall toggle_encryption "{\"path\":\"$file\"}" >/dev/null 2>>"$work/host.log"
            check "$name-encrypted-before" "$(grep -c '^encrypted: true$' "$vault/$file")" 1
            ;;
        esac
        [ -n "$file" ] || abort "$name-page-made" "$(tail -n 5 "$work/host.log")"
        start_window
        unlock || abort "$name-unlock" "$(tail -n 20 "$work/stderr")"
        open_page "$title" || abort "$name-opened" "$(page 'return [...document.querySelectorAll("nav button")].map(b => b.textContent).join(" | ").slice(0, 600)')"
        case $what in
        block)
            page_true 'const b = document.querySelector("[data-testid=editor] button[aria-label=\"Show this secret'"'"'s values\"]");
                if (!b) return false; b.click(); return true;' 30 || abort "$name-shown"
            until_page 'document.querySelector(".cm-content").innerText.includes("password: first")' 30 || abort "$name-block-shown"
            # To the end of the block's password line: the value typed after the one there.
            type_keys ctrl+Home Down Down Down Down End -- "$text" || abort "$name-typed"
            ;;
        *) type_keys ctrl+End Return -- "$text" || abort "$name-typed" ;;
        esac
        # One round of each end also shows the window while the save runs.
        shoot=$(((n - 1) % 3 == 0))
        ((shoot)) && hold_saves
        end_by "$how"
        if ((shoot)); then
            until_page 'document.querySelector("[data-testid=closing]")?.textContent === "Saving the open page before closing…"' 10 &&
                shot "closing-$name.png"
            check "$name-status-shown" "$([ -s "$out/closing-$name.png" ] && echo yes)" yes
        fi
        ended
        check "$name-ended" "$status" 0
        pid=
        in_history "$name" "$file"
        check_true "$name-saved" 'opened "$file" | grep -qF -- "$text"' "$(opened "$file" | tail -n 4)"
        case $what in
        plain) check "$name-auto-encrypted" "$(grep -c '^encrypted: true$' "$vault/$file")" 1 ;;
        block) check "$name-value-in-the-block" "$(opened "$file" | grep -c "^password: first$text\$")" 1 ;;
        sealed) check "$name-still-encrypted" "$(grep -c '^encrypted: true$' "$vault/$file")" 1 ;;
        esac
        check_true "$name-not-in-clear" '! grep -rqF --exclude-dir=.git -- "$text" "$vault"' "$(grep -rlF --exclude-dir=.git -- "$text" "$vault")"
    done
done
# --- A close at the gate after a key lock: the text lived only in memory -------------------------
# Kept sealed in the user's data (the key is gone), offered by the next start's unlock and saved
# there, as the file is still the version the text starts from.
kept="$XDG_DATA_HOME/app.nuvrel.desktop/unsaved"
title="Kept over a key lock" text="api token: Quartz-Keep-$RANDOM"
file=$(new_page "$title" $'# Kept\n\nBefore the key lock.\n')
start_window
unlock || abort key-lock-unlock "$(tail -n 20 "$work/stderr")"
open_page "$title" || abort key-lock-opened
type_keys ctrl+End Return -- "$text" || abort key-lock-typed
# As the idle watcher does it: the keys go first, the window is told after.
check key-locked "$(page_command key_lock_vault '{}' | jq -c .)" '{"ok":true,"value":null}'
page 'postMessage({ nuvrel: "event", event: "vault-key-locked", payload: "null" }, "*"); return true;' >/dev/null
until_page 'document.querySelector("[data-testid=key-locked]") !== null' || abort key-lock-gate
shot key-locked-gate-holding-text.png
end_by close
ended
check key-lock-gate-closed "$status" 0
pid=
check key-lock-text-kept "$(ls "$kept" 2>/dev/null | wc -l)" 1
check_true key-lock-kept-sealed '! grep -rqF --exclude-dir=.git -- "${text#api token: }" "$kept" "$vault"' \
    "$(grep -rlF --exclude-dir=.git -- "${text#api token: }" "$kept" "$vault")"
start_window
unlock || abort key-lock-unlock-again "$(tail -n 20 "$work/stderr")"
# The page comes back open with the text in it (the notice that says so shows for a few seconds).
json_string typed "$text"
json_string wanted "$title"
until_page "document.querySelector('h2')?.textContent === $wanted &&
    document.querySelector('.cm-content')?.innerText.includes($typed)" || abort key-lock-text-offered \
    "$(page 'return document.querySelector("main")?.innerText.slice(0, 400)')"
until_page '["saved", ""].includes(document.querySelector("[data-testid=save-status]")?.textContent)' 30 ||
    bad key-lock-text-saved-after-unlock "$(page 'return document.querySelector("[data-testid=save-status]")?.textContent')"
shot key-lock-text-back.png
end_by term
ended
check key-lock-new-start-ended "$status" 0
pid=
check key-lock-kept-file-taken "$(ls "$kept" | wc -l)" 0
in_history key-lock "$file"
check_true key-lock-saved 'opened "$file" | grep -qF -- "$text"' "$(opened "$file" | tail -n 4)"

((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
