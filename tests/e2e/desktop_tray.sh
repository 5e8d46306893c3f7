#!/bin/bash
# The tray under a status-notifier watcher stand-in (run inside dbus-run-session; an Xvfb display of its own):
# the menu lists its four entries with the status line disabled, "Lock Vault" emits
# "vault-lock-requested" and "Quit" ends the process with status 0.
# Usage: desktop_tray.sh PATH-TO-nuvrel STANDINS_DIR
set -u
bin="$1" standins="$2"
work=$(mktemp -d)
mkdir -p "$work/home" "$work/run"
chmod 0700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NUVREL_TEST_EVENTS_FILE="$work/events.jsonl"
pid= watcher=
xvfb=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$watcher" ] && kill $watcher 2>/dev/null; [ -n "$xvfb" ] && kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"
own_display

/usr/bin/python3 "$standins/sn_watcher.py" "$work/ready" "$work/menu.jsonl" "$work/events.jsonl" &
watcher=$!
# The watcher must be on the bus before the program starts, however slow its start.
until_true '[ -s "$work/ready" ]' 60

"$bin" >"$work/stdout" 2>"$work/stderr" &
pid=$!
wait "$watcher"
watcher=
# The watcher chose "Quit" last: the process ends by itself.
timeout 30 tail --pid="$pid" -f /dev/null
if kill -0 "$pid" 2>/dev/null; then status=running; else wait "$pid"; status=$?; fi
pid=

check menu "$(jq -c . "$work/menu.jsonl" 2>/dev/null)" "$(printf '%s\n' '{"title":"Nuvrel"}' \
    '{"label":"Open Nuvrel","enabled":true}' '{"label":"Lock Vault","enabled":true}' \
    '{"label":"API: checking...","enabled":false}' '{"label":"Quit","enabled":true}')"
# A click sent again after a slow first one may emit twice; none is the fault.
locks=$(grep -c '^{"event":"vault-lock-requested","payload":null}$' "$work/events.jsonl" 2>/dev/null)
check lock-event "$((locks > 0))" 1
check quit-status "$status" 0
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
