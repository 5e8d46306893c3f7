# Shared by the scripts that drive the real window's page through the test build's page driver
# (NUVREL_TEST_PAGE_DRIVER names its FIFO; answers come back in the same name with ".out").
# Needs $bin and $pw, and $work with the driver's variable (window_setup makes both); sets $pid and $wid.
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"

# window_setup: lib.sh's private $work and folders, with the runtime one, and the driver's FIFO
# name, the vault's default folder in $vault; on exit the program, the pids in $also, the window
# manager and the display are stopped and $work removed. $out is made when set.
window_setup() {
    work_dir
    private_home run
    [[ -z ${out:-} ]] || mkdir -p "$out"
    export WEBKIT_DISABLE_COMPOSITING_MODE=1 NUVREL_TEST_PAGE_DRIVER="$work/driver"
    vault="$HOME/Documents/Nuvrel"
    wm= xvfb=
}
# hcall COMMAND ARGS: the command run by the dev host ($host) on the vault at $vault under $pw.
hcall() { "$host" call --vault "$vault" --password "$pw" "$@"; }
# open_window: the window on a display of its own with a window manager, unlocked with $pw.
open_window() {
    own_display
    start_wm || exit 1
    start_window
    unlock || abort unlock "$(tail -n 20 "$work/stderr")"
}
# open_new_vault: a vault made under $pw at $vault, then open_window.
open_new_vault() {
    new_vault "$vault" create-vault
    open_window
}
# shot NAME: the whole screen, the window on it, kept as $out/NAME once the page has settled.
shot() { pause 0.5; import -window root "$out/$1"; check_true "screenshot-$1" "[ -s '$out/$1' ]"; }

# Starts the program with the driver's FIFO open here for writing, so a line never waits for it.
start_window() {
    [ -p "$NUVREL_TEST_PAGE_DRIVER" ] || mkfifo "$NUVREL_TEST_PAGE_DRIVER"
    exec 4<>"$NUVREL_TEST_PAGE_DRIVER"
    "$bin" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    wid=$(find_window)
    [ -n "$wid" ] || abort window-found "$(tail -n 20 "$work/stderr")"
}
# json_string VAR TEXT: sets VAR to TEXT as a JSON string literal, without a spawn.
json_string() {
    local t=${2//\\/\\\\}
    t=${t//\"/\\\"} t=${t//$'\n'/\\n} t=${t//$'\t'/\\t} t=${t//$'\r'/\\r}
    printf -v "$1" '"%s"' "$t"
}
# send KEY TEXT: one driver line {"id": …, KEY: TEXT} with an id of its own (callers run in
# subshells, so no counter), kept in $call_id.
send() {
    local v
    call_id="${EPOCHREALTIME/[.,]/}-$BASHPID-$RANDOM"
    json_string v "$2"
    printf '{"id":"%s","%s":%s}\n' "$call_id" "$1" "$v" >&4
}
# answer ID [SECONDS]: waits for that line's answer and prints it, compact. Reads the answers in
# bash and only the lines not yet seen: a spawn a poll is what made long rounds slow on a busy machine.
answer() {
    local want="\"id\":\"$1\"" end=$((${EPOCHREALTIME/[.,]/} + ${2:-60} * 1000000)) seen=0 line
    local -a lines
    while :; do
        # Until the program's first answer the file does not exist yet.
        mapfile -s "$seen" lines 2>/dev/null <"$NUVREL_TEST_PAGE_DRIVER.out"
        for line in "${lines[@]}"; do
            # A line still being written has no newline yet: it is read again on the next poll.
            [[ $line == *$'\n' ]] || break
            ((++seen))
            [[ $line == *"$want"[,}]* ]] && { printf '%s' "$line"; return 0; }
        done
        ((${EPOCHREALTIME/[.,]/} > end)) && return 1
        pause 0.02
    done
}
# page BODY: runs BODY as an async function in the page and prints its value as JSON (null for
# an error).
page() {
    local a
    send js "$1"
    a=$(answer "$call_id") || return 1
    a=${a%$'\n'}
    [[ $a == '{"id":'*',"value":'* ]] || { echo null; return 0; }
    a=${a#*,\"value\":}
    echo "${a%\}}"
}
# page_command NAME ARGS: a command sent as the page sends it, its reply {"ok","value"} printed.
page_command() {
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
# page_true BODY [SECONDS]: runs BODY in the page until it returns true; for an act that needs
# an element the page may still be rendering (BODY acts only when it returns true).
page_true() {
    local end=$((SECONDS + ${2:-60}))
    while ((SECONDS < end)); do
        [ "$(page "$1")" = true ] && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        pause 0.05
    done
    return 1
}
# until_page EXPRESSION [SECONDS]: waits until EXPRESSION is true in the page.
until_page() { page_true "return !!($1)" "${2:-60}"; }
# has_text TEXT [SECONDS]: waits until the page shows TEXT.
has_text() { until_page "document.body.innerText.includes($(jq -Rn --arg s "$1" '$s'))" "${2:-60}"; }
# page_click SELECTOR TEXT: clicks the first element matching SELECTOR whose text is TEXT, once it
# shows.
page_click() {
    local sel text
    json_string sel "$1"
    json_string text "$2"
    page_true "const e = [...document.querySelectorAll($sel)].find(x => x.textContent.trim() === $text);
        if (!e) return false; e.click(); return true;"
}
# set_input SELECTOR VALUE [INDEX]: VALUE typed into the input SELECTOR names (the first, or the
# INDEX-th from 0), then left as a user leaves a field (a blur, on which some fields save).
set_input() {
    local sel val
    json_string sel "$1"
    json_string val "$2"
    [ "$(page "const i = document.querySelectorAll($sel)[${3:-0}]; if (!i) return false;
        i.focus();
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, $val);
        i.dispatchEvent(new Event('input', { bubbles: true })); i.blur(); return true;")" = true ]
}
# The gate's password typed in and submitted, until the workspace shows. A gate drawn again while
# it settles can lose the typed password or the click, so both are given again until then.
unlock() {
    local p end=$((SECONDS + 180))
    json_string p "$pw"
    until_page 'document.querySelector("main[aria-label=\"Vault gate\"] input[type=password]") !== null ||
        [...document.querySelectorAll("button")].some(b => b.textContent === "Settings")' 120 || return 1
    while ((SECONDS < end)); do
        [ "$(page 'return [...document.querySelectorAll("button")].some(b => b.textContent === "Settings")')" = true ] &&
            return 0
        page "const i = document.querySelector('main[aria-label=\"Vault gate\"] input[type=password]');
            if (i && i.value === '') {
                Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, $p);
                i.dispatchEvent(new Event('input', { bubbles: true }));
            }
            return true;" >/dev/null || return 1
        until_page 'document.querySelector("main[aria-label=\"Vault gate\"] button[type=submit]:not([disabled])") !== null ||
            [...document.querySelectorAll("button")].some(b => b.textContent === "Settings")' 10
        page 'const b = document.querySelector("main[aria-label=\"Vault gate\"] button[type=submit]:not([disabled])");
            if (b) b.click(); return true;' >/dev/null
        # The key derivation takes its memory and passes whatever the machine's load.
        until_page '[...document.querySelectorAll("button")].some(b => b.textContent === "Settings")' 20 && return 0
    done
    return 1
}
# wait_dialog TITLE: prints the id of the visible window TITLE once it shows.
wait_dialog() {
    local w
    for _ in $(seq 1 600); do
        w=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
        [ -n "$w" ] && { echo "$w"; return 0; }
        kill -0 "$pid" 2>/dev/null || return 1
        pause 0.1
    done
    return 1
}
# close_dialog WID: Escape to the dialog until it has gone.
close_dialog() {
    for _ in $(seq 1 10); do
        xdotool windowactivate --sync "$1" 2>/dev/null
        xdotool key --clearmodifiers Escape
        for _ in $(seq 1 50); do
            xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1" || return 0
            pause 0.05
        done
    done
    return 1
}
# "running" or "ended" (a subshell cannot wait for the status).
alive_or_status() { if kill -0 "$pid" 2>/dev/null; then echo running; else echo ended; fi; }
