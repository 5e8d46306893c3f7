#!/bin/bash
# Sourced by every end-to-end script (directly, or through api_lib.sh or desktop_lib.sh): one
# report and one way to wait. A check prints "ok   NAME", or "FAIL NAME" with each detail on an
# indented line below it; `finish` then ends the script with status 1 if any check failed.
fail=0

ok() { echo "ok   $1"; }
# bad NAME [DETAIL...]
bad() { echo "FAIL $1"; shift; printf '  %s\n' "$@"; fail=1; }
# check NAME GOT WANT [DETAIL...]: ok when GOT is WANT byte for byte; otherwise both are shown.
check() { if [[ "$2" == "$3" ]]; then ok "$1"; else bad "$1" "got:  $2" "want: $3" "${@:4}"; fi; }
# check_true NAME CONDITION [DETAIL...]: ok when the shell code CONDITION succeeds. It is the
# first thing evaluated, so a `$?` in it is still the status of the command before the check.
check_true() { if eval "$2"; then ok "$1"; else bad "$1" "${@:3}"; fi; }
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
