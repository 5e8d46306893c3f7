#!/bin/bash
# The window's place across starts, on an Xvfb display of its own with a window manager: the
# vault is unlocked by typing into the real window; a window moved and resized, then closed with
# the window manager's close button, leaves its inner size and frame corner in the vault's
# settings and comes back there; a stored rectangle off every monitor gives a maximised window;
# with no vault open a close request ends the program at once.
# Usage: desktop_window_place.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR
set -u
bin="$1" host="$2" out="$3"
work=$(mktemp -d)
mkdir -p "$out" "$work/home" && mkdir -m 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NUVREL_TEST_EVENTS_FILE="$work/events.jsonl"
# The keychain is not part of these checks; without a bus its lookups only log.
unset DBUS_SESSION_BUS_ADDRESS
appdir="$XDG_DATA_HOME/app.nuvrel.desktop"
# The gate offers the default folder first, so the vault lives there.
vault="$HOME/Documents/Nuvrel"
config="$vault/.securenotes/config.json"
pw='placement check password'
pid= wm= xvfb=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$wm" ] && kill $wm 2>/dev/null; [ -n "$xvfb" ] && kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"

own_display

# Outside judges: the window manager's and the X server's view of the window.
maximized() { xprop -id "$wid" _NET_WM_STATE 2>/dev/null | grep -q '_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ\|_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT'; }
# "W H X Y": the client area's size and the frame's upper-left corner on the screen.
rect() {
    local info left top
    info=$(xwininfo -id "$wid" 2>/dev/null) || return
    read -r left _ top _ < <(xprop -id "$wid" _NET_FRAME_EXTENTS 2>/dev/null | sed 's/.*= //; s/,//g')
    awk -v l="${left:-0}" -v t="${top:-0}" '/Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4}
        /Width:/{w=$2} /Height:/{h=$2} END{print w, h, x - l, y - t}' <<<"$info"
}
saved() { jq -r '[.window_maximized, .window_width, .window_height, .window_x, .window_y] | map(tostring) | join(" ")' "$config"; }

start() {
    : >"$work/events.jsonl"
    "$bin" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    wid=$(find_window)
    for _ in $(seq 1 300); do grep -qs 'Nuvrel v4.2.0 started' "$appdir/logs/nuvrel.log" && break; pause 0.1; done
}
# Types the password into the gate's focused field until `$1` holds (the vault opened and the
# window was placed); a try typed before the gate was there is wiped and typed again.
unlock_until() {
    for _ in $(seq 1 8); do
        xdotool windowactivate "$wid" 2>/dev/null
        xdotool key --clearmodifiers ctrl+a BackSpace
        xdotool type --delay 15 "$pw"
        xdotool key Return
        for _ in $(seq 1 60); do "$1" && return 0; pause 0.1; done
    done
    return 1
}
# The window manager's close button; `status` is then the exit status, or "running".
close_window() {
    wmctrl -i -c "$wid"
    timeout 20 tail --pid="$pid" -f /dev/null
    if kill -0 "$pid" 2>/dev/null; then status=running; kill "$pid"; else wait "$pid"; status=$?; fi
    wait "$pid" 2>/dev/null
    pid=
}
# The page has drawn once the window shows the logo's blue; it listens for close requests by then.
wait_page() {
    for _ in $(seq 1 100); do
        import -window "$wid" "$work/shot.png" 2>/dev/null &&
            convert "$work/shot.png" -format %c histogram:info:- | grep -qE '#(2A55C4|8FB3FF)' && break
        pause 0.2
    done
    pause 1
}
close_requests() { grep -c '^{"event":"nuvrel://close-requested","payload":null}$' "$work/events.jsonl"; }

start_wm || exit 1

"$host" call --vault "$vault" --password "$pw" touch_activity '{}' >/dev/null || abort create-vault
check no-rect-yet "$(saved)" "null null null null null"
"$host" call --vault "$vault" --password "$pw" create_page \
    '{"title":"Welcome","folder":"general","content":"# Welcome\n\nA page with a secret.\n\n:::secret[Mail]\nuser: ada\npassword: kept-in-the-vault\n:::\n"}' >/dev/null

# First unlock: no rectangle stored, so the window is maximised.
start
check window-found "$([ -n "$wid" ] && echo yes)" yes
unlock_until maximized
check first-unlock-maximised "$(maximized && echo yes)" yes
pause 2
import -window root "$out/placement-unlocked.png" 2>/dev/null
# The page in the side bar's first folder, opened in the split mode it starts in (a picture only).
xdotool mousemove --window "$wid" 60 240 click 1
pause 2
import -window root "$out/window-page-split.png" 2>/dev/null

# Unmaximise, then size and move it as a person would; the window manager has the last word on
# where it ends up, so the wanted rectangle is what the X server then reports.
wmctrl -i -r "$wid" -b remove,maximized_vert,maximized_horz
for _ in $(seq 1 50); do maximized || break; pause 0.1; done
xdotool windowsize "$wid" 1000 700
xdotool windowmove "$wid" 150 120
for _ in $(seq 1 50); do [[ "$(rect)" == "1000 700 "* ]] && break; pause 0.1; done
pause 0.5
want=$(rect)
check moved-and-sized "$(cut -d' ' -f1,2 <<<"$want")" "1000 700"
check not-maximised "$(maximized && echo yes || echo no)" no

close_window
check closed-by-wm-status "$status" 0
check close-request-to-page "$(close_requests)" 1
check page-answered "$(grep -c 'did not answer the close request' "$appdir/logs/nuvrel.log")" 0
check rect-saved "$(saved)" "false $want"

# Second start: the window comes back at the stored rectangle, not maximised.
start
placed() { [ "$(rect)" = "$want" ]; }
unlock_until placed
check rect-restored "$(rect)" "$want"
check restored-not-maximised "$(maximized && echo yes || echo no)" no
close_window
check second-close-status "$status" 0

# A rectangle on a monitor no longer attached (the screen is 1600x1000): maximised instead.
jq '.window_x = 4000 | .window_y = 200 | .window_maximized = false' "$config" >"$work/config.json" &&
    cat "$work/config.json" >"$config"
start
unlock_until maximized
check off-screen-rect-maximised "$(maximized && echo yes)" yes
close_window
check third-close-status "$status" 0
check maximised-saved "$(jq -r .window_maximized "$config")" true

# No vault open: the page lets the window go at once, and the settings stay as they were.
before=$(cat "$config")
start
wait_page
close_window
check gate-close-status "$status" 0
check gate-close-request "$(close_requests)" 1
check gate-settings-untouched "$(cat "$config")" "$before"
check no-fallback "$(grep -c 'did not answer the close request' "$appdir/logs/nuvrel.log")" 0

# A page that cannot answer (its web process stopped): the window closes after a short wait.
start
wait_page
web=$(pgrep -P "$pid" -f WebKitWebProcess | head -1)
check web-process-found "$([ -n "$web" ] && echo yes)" yes
kill -STOP "$web"
close_window
kill -CONT "$web" 2>/dev/null
check stopped-page-close-status "$status" 0
check fallback-logged "$(grep -c 'the page did not answer the close request; closing the window' "$appdir/logs/nuvrel.log")" 1

# A close request as soon as the window is there, whether or not the page is listening yet.
start
close_window
check close-at-start-status "$status" 0

finish
