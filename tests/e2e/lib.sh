#!/bin/bash
# Sourced by every end-to-end script (directly, or through api_lib.sh or desktop_lib.sh): one
# report, one way to wait, and one set-up of a script's folders, vault, keyring and stand-ins. A
# check prints "ok   NAME", or "FAIL NAME" with each detail on an indented line below it; `finish`
# then ends the script with status 1 if any check failed.
fail=0

ok() { echo "ok   $1"; }
# bad NAME [DETAIL...]
bad() { echo "FAIL $1"; shift; printf '  %s\n' "$@"; fail=1; }
# check NAME GOT WANT [DETAIL...]: ok when GOT is WANT byte for byte; otherwise both are shown.
check() { if [[ "$2" == "$3" ]]; then ok "$1"; else bad "$1" "got:  $2" "want: $3" "${@:4}"; fi; }
# check_true NAME CONDITION [DETAIL...]: ok when the shell code CONDITION succeeds. It is the
# first thing evaluated, so a `$?` in it is still the status of the command before the check.
check_true() { if eval "$2"; then ok "$1"; else bad "$1" "${@:3}"; fi; }
# jq_holds [JQ OPTION...] FILTER: succeeds when the first JSON value on stdin makes FILTER true.
# A bare `jq -e` succeeds on empty input, so a command that printed nothing would pass.
jq_holds() { jq -en "${@:1:$#-1}" "input | (${!#})"; }
# abort NAME [DETAIL...]: a failure that leaves nothing after it worth checking; ends the script.
abort() { bad "$@"; exit 1; }
finish() { exit "$fail"; }

# until_true CONDITION [SECONDS [INTERVAL]]: polls the shell code CONDITION until it succeeds, for
# at most SECONDS (whole seconds; default $poll_seconds, else 30: a loaded machine is slow) by the
# clock, INTERVAL seconds apart (default $poll_interval, else 0.05).
until_true() {
    local until_end=$((${EPOCHREALTIME/[.,]/} + ${2:-${poll_seconds:-30}} * 1000000))
    until eval "$1"; do
        ((${EPOCHREALTIME/[.,]/} > until_end)) && return 1
        sleep "${3:-${poll_interval:-0.05}}"
    done
}

# committed_as VAULT PATH TITLE: the newest commit that touched PATH is titled "Update: TITLE …",
# unless it also carries other changes: a batch is titled by its last change, so a change recorded
# just after PATH's (a slow machine lets that happen) names the commit instead.
committed_as() {
    local c others
    c=$(git -C "$1" log -1 --format=%H -- "$2" 2>/dev/null) && [[ -n $c ]] || return 1
    others=$(git -C "$1" show --format= --name-only "$c" | grep -cvxF "$2")
    ((others > 0)) || git -C "$1" log -1 --format=%s "$c" | grep -qF "Update: $3 "
}

# --- A script's own folders and processes ----------------------------------------------------
# work_dir: a fresh $work, removed on exit once $at_exit (shell code, when set) has run and the
# processes the script started have been stopped: $session_pid, $pid, each id in $also (a script
# adds what else it starts there), then desktop_lib.sh's window manager and display.
work_dir() {
    work=$(mktemp -d)
    pid= also=
    trap 'eval "${at_exit:-}"; stop_started; rm -rf "$work"' EXIT
}
stop_started() {
    local p
    for p in ${session_pid:-} ${pid:-} ${also:-} ${wm:-} ${xvfb:-}; do kill "$p" 2>/dev/null; done
}
# private_home [run]: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME inside $work, so nothing of the
# user's is read or left behind; with "run" also XDG_RUNTIME_DIR, made owner-only as a login's
# is, and HOME made.
private_home() {
    export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
    [[ ${1:-} == run ]] || return 0
    export XDG_RUNTIME_DIR="$work/run"
    mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# new_vault VAULT [FAIL-NAME [PASSWORD]]: a vault made at VAULT under PASSWORD (default $pw) by
# $host; the script ends with FAIL-NAME (default "create") when that fails.
new_vault() {
    "$host" call --vault "$1" --password "${3:-$pw}" touch_activity '{}' >/dev/null 2>&1 || abort "${2:-create}"
}

# start_keyring: an unlocked Secret Service in this bus session; fails when it has not taken its
# name on the bus within a minute.
start_keyring() {
    printf %s keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    until_true 'gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true' 60
}

# start_standin [--prints] PORT-FILE FAIL-NAME COMMAND...: COMMAND (a stand-in) in the
# background, its id added to $also and kept in $standin_pid, then a wait of up to a minute (a
# loaded machine starts Python slowly) for PORT-FILE to hold its port, left in $standin_port. A
# stand-in that writes PORT-FILE itself is given its name among its arguments; with --prints it
# prints the port instead, and its standard output goes to PORT-FILE. When no port comes it ends
# the script with FAIL-NAME, or with FAIL-NAME "" only fails.
start_standin() {
    local prints=
    [[ $1 == --prints ]] && { prints=1; shift; }
    local file="$1" name="$2"
    shift 2
    if [[ -n $prints ]]; then "$@" >"$file" & else "$@" & fi
    standin_pid=$!
    also+=" $standin_pid"
    if ! until_true '[ -s "$file" ]' 60; then
        [[ -z $name ]] || abort "$name"
        return 1
    fi
    standin_port=$(head -1 "$file")
}
# start_polkit: the polkit authority stand-in on its own system bus, knowing the program's action,
# the bus exported as DBUS_SYSTEM_BUS_ADDRESS for what the script starts next; its control port is
# $polkit_port. polkit_answer ANSWER [KNOWN]: how it answers from now on (polkit_authority.py).
start_polkit() {
    start_standin --prints "$work/polkit.port" polkit-standin /usr/bin/python3 \
        "$(dirname "${BASH_SOURCE[0]}")/../standins/polkit_authority.py" \
        "$(dirname "${BASH_SOURCE[0]}")/../../share/polkit/app.nuvrel.desktop.policy"
    polkit_port=$standin_port
    DBUS_SYSTEM_BUS_ADDRESS=$(curl -sS --noproxy '*' "http://127.0.0.1:$polkit_port/address" | jq -r .address)
    export DBUS_SYSTEM_BUS_ADDRESS
}
polkit_answer() {
    curl -sS --noproxy '*' -X POST --data-binary "$(jq -cn --arg a "$1" --argjson k "${2:-true}" \
        '{answer: $a, known: $k}')" "http://127.0.0.1:$polkit_port/answer" >/dev/null
}
# polkit_checks: the checks and cancels the stand-in has seen, as JSON.
polkit_checks() { curl -sS --noproxy '*' "http://127.0.0.1:$polkit_port/checks"; }

# keyring set NAME VALUE | keyring get NAME: an entry of the program's keychain service, written or
# looked up ("present" or "absent") through the Secret Service itself.
keyring() {
    /usr/bin/python3 - "$@" <<'PY'
import sys
import gi
gi.require_version("Secret", "1")
from gi.repository import Secret
schema = Secret.Schema.new("app.nuvrel.desktop", Secret.SchemaFlags.DONT_MATCH_NAME,
                           {"service": Secret.SchemaAttributeType.STRING, "entry": Secret.SchemaAttributeType.STRING})
op, name = sys.argv[1], sys.argv[2]
attrs = {"service": "app.nuvrel.desktop", "entry": name}
if op == "set":
    Secret.password_store_sync(schema, attrs, Secret.COLLECTION_DEFAULT, name, sys.argv[3], None)
else:
    print("present" if Secret.password_lookup_sync(schema, attrs, None) is not None else "absent")
PY
}
# stop_standin: the stand-in start_standin started last, stopped and struck off $also, so that its
# id, free again, is not signalled at exit.
stop_standin() {
    kill "$standin_pid" 2>/dev/null
    also=${also/ $standin_pid/}
}
