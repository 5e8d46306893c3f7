# Shared by the window scripts: lib.sh's report and polling, pauses, the display and its window
# manager, and finding the window under Xvfb.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
pause() { read -rt "$1" <> <(:) || true; }
# xdotool's --sync gives up on BadWindow when another window goes away mid-search; poll instead.
find_window() {  # prints the id of the visible window "Nuvrel", waiting up to 60 s
    local w=
    until_true 'w=$(xdotool search --onlyvisible --name "^Nuvrel$" 2>/dev/null | head -1); [ -n "$w" ]' 60 &&
        echo "$w"
}
# A display of its own, numbered by the server: scripts started side by side must not share one
# (xvfb-run -a can give two of them the same number). Needs $work; sets DISPLAY and $xvfb.
own_display() {
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb=$!
    exec 3>&-
    until_true '[ -s "$work/display" ]' 60
    export DISPLAY=":$(head -1 "$work/display")"
}
# Whether the window manager has taken the display; starts it again should it have ended early.
wm_running() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    if ! kill -0 "$wm" 2>/dev/null; then
        openbox --sm-disable >>"$work/openbox.log" 2>&1 &
        wm=$!
    fi
    return 1
}
# openbox on that display; sets $wm. On failure says what it saw.
start_wm() {
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    wm=$!
    until_true wm_running 90 && return 0
    bad window-manager "display '$DISPLAY', X server $(kill -0 "$xvfb" 2>/dev/null && echo running || echo gone)" \
        "$(tail -n 5 "$work/xvfb.log" "$work/openbox.log")"
    return 1
}
