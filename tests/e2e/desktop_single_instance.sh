#!/bin/bash
# One instance per user, under Xvfb with a window manager: start, minimise, start again; the
# second start ends with status 0 within 3 s, leaves no crash marker and the first window is
# back; the lock's folder is 0700 and its socket 0600.
# Usage: desktop_single_instance.sh PATH-TO-nuvrel
set -u
bin="$1"
work=$(mktemp -d)
mkdir -p "$work/home" "$work/run"
chmod 0700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
appdir="$XDG_DATA_HOME/app.nuvrel.desktop"
rundir="$XDG_RUNTIME_DIR/app.nuvrel.desktop"
pid= wm=
xvfb=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$wm" ] && kill $wm 2>/dev/null; [ -n "$xvfb" ] && kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"
own_display
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | awk '/window state:/{print $3}'; }
wait_state() {  # wait_state WID STATE
    local id=$1 state=$2
    until_true '[ "$(wm_state "$id")" = "$state" ]'
}

start_wm || exit 1

"$bin" >"$work/stdout" 2>"$work/stderr" &
pid=$!
wid=$(find_window)
until_true 'grep -qs "Nuvrel v4.2.0 started" "$appdir/logs/nuvrel.log"'
check window-found "$([ -n "$wid" ] && echo yes)" yes
check folder-mode "$(stat -c %a "$rundir")" 700
check socket-mode "$(stat -c '%a %F' "$rundir/instance.sock")" "600 socket"

xdotool windowminimize "$wid"
wait_state "$wid" Iconic
check minimised "$(wm_state "$wid")" Iconic

timeout 30 "$bin" --tray >"$work/stdout2" 2>"$work/stderr2"
status=$?
check second-status "$status" 0
check second-no-marker "$([ -e "$appdir/.webview2-crash-marker" ] && echo present || echo gone)" gone
check second-no-log "$(grep -c 'Nuvrel v4.2.0 started' "$appdir/logs/nuvrel.log")" 1

wait_state "$wid" Normal
check window-back "$(wm_state "$wid")" Normal
# The window manager marks the state before the window is mapped again.
visible() { xdotool search --onlyvisible --name '^Nuvrel$' 2>/dev/null | wc -l; }
until_true '[ "$(visible)" -ge 1 ]'
check one-window "$(visible)" 1
check first-alive "$(kill -0 "$pid" 2>/dev/null && echo yes)" yes

# Once the first instance has ended, the next start is the running one.
kill "$pid"; wait "$pid" 2>/dev/null; pid=
"$bin" >"$work/stdout3" 2>"$work/stderr3" &
pid=$!
wid=$(find_window)
check restart-after-exit "$([ -n "$wid" ] && echo yes)" yes
finish
