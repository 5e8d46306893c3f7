# Shared by the window scripts: lib.sh's report and polling, pauses, the display and its window
# manager, and finding the window under Xvfb.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Each poll of the X server takes from the CPU that the window being watched needs to start.
poll_interval=0.1
pause() { read -rt "$1" <> <(:) || true; }
# xdotool's --sync gives up on BadWindow when another window goes away mid-search; poll instead.
find_window() {  # prints the id of the visible window "Nuvrel", waiting up to 60 s
    local w
    for _ in $(seq 1 600); do
        w=$(xdotool search --onlyvisible --name '^Nuvrel$' 2>/dev/null | head -1)
        [ -n "$w" ] && { echo "$w"; return; }
        pause 0.1
    done
    return 1
}
# no_window PID [FILE...]: a window that never came ends the script, with what its process was
# doing then (each thread's stack) and the end of each FILE (its output).
no_window() {
    local f
    bad window-found "process $1: $(kill -0 "$1" 2>/dev/null && echo running || echo gone)"
    for f in "${@:2}"; do [ -s "$f" ] && { echo "  --- $f"; tail -n 20 "$f" | sed 's/^/  /'; }; done
    kill -0 "$1" 2>/dev/null && timeout 60 gdb -q -batch -p "$1" -ex 'thread apply all bt 12' 2>&1 |
        grep -E '^(Thread|#)' | sed 's/^/  /'
    exit 1
}
# A display of its own, numbered by the server: scripts started side by side must not share one
# (xvfb-run -a can give two of them the same number). Needs $work; sets DISPLAY and $xvfb.
# The server is never reset: it otherwise resets when its last client leaves (a window ended, a
# poll by xdotool), and a window starting meanwhile is refused the display.
own_display() {
    exec 3>"$work/display"
    Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb=$!
    exec 3>&-
    local end=$((SECONDS + 60))
    while [ ! -s "$work/display" ] && ((SECONDS < end)); do pause 0.1; done
    export DISPLAY=":$(head -1 "$work/display")"
}
# openbox on that display, started again should it end early; sets $wm. On failure says what it saw.
start_wm() {
    local end=$((SECONDS + 90))
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    wm=$!
    while ((SECONDS < end)); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        if ! kill -0 "$wm" 2>/dev/null; then
            openbox --sm-disable >>"$work/openbox.log" 2>&1 &
            wm=$!
        fi
        pause 0.2
    done
    echo "FAIL window-manager"
    echo "  display '$DISPLAY', X server $(kill -0 "$xvfb" 2>/dev/null && echo running || echo gone)"
    tail -n 5 "$work/xvfb.log" "$work/openbox.log"
    return 1
}
