#!/bin/bash
# The real window under Xvfb (on an Xvfb display of its own): window "Nuvrel" at 1200x800 that will not
# shrink below 800x600, the entry page painted (screenshot kept in OUT_DIR), no thread of the
# window's process real-time, the start-up line in the log file, and the web view's crash
# marker's life across starts.
# Usage: desktop_window.sh PATH-TO-nuvrel OUT_DIR
set -u
bin="$1" out="$2"
work=$(mktemp -d)
mkdir -p "$out" "$work/home" && mkdir -m 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
# Xvfb has no GPU; WebKit then paints without its compositor.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
appdir="$XDG_DATA_HOME/app.nuvrel.desktop"
pid=
xvfb=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$xvfb" ] && kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"
own_display
geometry() { xwininfo -id "$1" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}'; }
pixel() { import -window root -crop "1x1+$1+$2" -depth 8 txt:- | tail -1 | grep -o '#[0-9A-F]\{6\}' | head -1; }

started_lines() { grep -s "Nuvrel v4.2.0 started" "$appdir/logs/nuvrel.log" | wc -l; }
start() {
    local before
    before=$(started_lines)
    "$bin" >"$work/stdout" 2>"$work/stderr" &
    pid=$!
    wid=$(find_window) || no_window "$pid" "$work/stderr" "$work/stdout"
    # The set-up step runs once this start's line is in the log (the file keeps the starts before).
    until_true "[ \"\$(started_lines)\" -gt ${before:-0} ]"
}
# The set-up step clears the marker just after its log line.
marker_state() {
    until_true '[ ! -e "$appdir/.webview2-crash-marker" ]'
    [ -e "$appdir/.webview2-crash-marker" ] && echo present || echo gone
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null; pid=; }

# First start ever: no web view data yet, so no marker is written.
start
check window-size "$(geometry "$wid")" 1200x800
check window-title "$(xdotool getwindowname "$wid")" Nuvrel

# The entry page is painted: the logo's blue (dark or light theme) shows, first on the splash
# and then on the vault gate that replaces it.
painted=
until_true 'import -window root -crop 1200x800+0+0 "$work/shot.png" &&
    convert "$work/shot.png" -format %c histogram:info:- | grep -qE "#(2A55C4|8FB3FF)"' 60 0.2 && painted=yes
pause 1
import -window root -crop 1200x800+0+0 "$out/entry-page.png"
check entry-page-painted "$painted" yes
# WebKit would put some of the window's threads in the real-time class (where it may: as root,
# or through the system's real-time broker); the page's processes are connected by now.
check no-real-time-threads "$(ps -L -o cls= -p "$pid" | grep -cE '^ *(FF|RR|DLN)$')" 0

xdotool windowsize "$wid" 400 300
until_true '[ "$(geometry "$wid")" = 800x600 ]'
check minimum-size "$(geometry "$wid")" 800x600

line=$(grep 'Nuvrel v4.2.0 started' "$appdir/logs/nuvrel.log")
check log-line "$(grep -cE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[nuvrel_lib\]\[INFO\] Nuvrel v4\.2\.0 started$' <<<"$line")" 1
check one-log-file "$(cd "$appdir/logs" && ls)" nuvrel.log
check stdout-line "$(grep -c '\[nuvrel_lib\]\[INFO\] Nuvrel v4.2.0 started' "$work/stdout")" 1
check web-view-data "$([ -d "$appdir/EBWebView" ] && echo yes)" yes
check no-marker-first-start "$([ -e "$appdir/.webview2-crash-marker" ] && echo present || echo gone)" gone
stop

# Second start: the data folder exists, the start marks itself and the set-up step clears it.
start
check marker-gone-after-setup "$(marker_state)" gone
check no-recovery-message "$(grep -c 'clearing corrupted' "$work/stderr")" 0
stop

# A marker left by a start that never reached the set-up step: the data folder is cleared.
touch "$appdir/.webview2-crash-marker" "$appdir/EBWebView/left-behind"
start
check recovery-message "$(grep -c '^Nuvrel: clearing corrupted WebView2 data after repeated crash$' "$work/stderr")" 1
check data-cleared "$([ -e "$appdir/EBWebView/left-behind" ] && echo present || echo gone)" gone
check marker-cleared "$(marker_state)" gone
stop

finish
