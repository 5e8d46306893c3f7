#!/bin/bash
# Without a display the desktop start fails: "Fatal: " on standard error, a "STARTUP FAILURE"
# entry in the crash log, no log line, exit status 1. A command-line error leaves no entry.
# Usage: desktop_no_display.sh PATH-TO-nuvrel
set -u
bin="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" && mkdir -m 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"

env -u DISPLAY -u WAYLAND_DISPLAY "$bin" >"$work/out" 2>"$work/err"
check exit-status "$?" 1
check fatal-line "$(cat "$work/err")" "Fatal: GTK application failed to start: cannot open display: "
log="$HOME/.nuvrel-crash.log"
check entry-form "$(grep -cE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00\] STARTUP FAILURE: cannot open display: $' "$log")" 1
check entry-ends-with-empty-line "$(tail -c 2 "$log" | od -An -c | tr -d ' ')" '\n\n'
check no-log-file "$([ -e "$XDG_DATA_HOME/app.nuvrel.desktop/logs" ] && echo present || echo absent)" absent

# A second failed start appends.
env -u DISPLAY -u WAYLAND_DISPLAY "$bin" >/dev/null 2>&1
check two-entries "$(grep -c 'STARTUP FAILURE' "$log")" 2

# The command-line faces never touch the crash log.
rm -f "$log"
"$bin" no-such-subcommand >/dev/null 2>&1
check cli-error-status "$?" 2
check cli-no-crash-log "$([ -e "$log" ] && echo present || echo absent)" absent
finish
