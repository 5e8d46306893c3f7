#!/bin/bash
# Sourced by the local-API end-to-end scripts: a private home, the vault's place and password, the
# ok/bad/check report, polling without fixed waits, `send` over the command process's pipe (fd 3,
# answers in $work/out) and edits of the stored settings. The sourcing script may name, before
# sourcing, more to stop at exit (`stop_also`, a command) and a shorter poll (`poll_seconds`).
work=$(mktemp -d)
pid=
cleanup() {
    exec 3>&- 2>/dev/null
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
    eval "${stop_also:-}"
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
vault="$work/vault"
pw='pass phrase for tests'
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; shift; printf '  %s\n' "$@"; fail=1; }
check() { if eval "$2"; then ok "$1"; else bad "$1" "${@:3}"; fi; }
# Polls a condition, by default for at most 30 s (a loaded machine).
until_true() {
    local end=$((SECONDS + ${poll_seconds:-30}))
    until eval "$1"; do
        ((SECONDS > end)) && return 1
        sleep 0.05
    done
}
answers=0
reply=
send() {
    echo "$1 $2" >&3
    answers=$((answers + 1))
    reply="no answer to $1"
    until_true '[[ $(wc -l <"$work/out") -ge $answers ]]' || return 1
    reply=$(sed -n "${answers}p" "$work/out")
}
# Edits the stored settings: set_config KEY JSON-VALUE
set_config() {
    "$py" - "$vault/.securenotes/config.json" "$1" "$2" <<'PY'
import json, sys
path, key, value = sys.argv[1:]
cfg = json.load(open(path))
cfg[key] = json.loads(value)
json.dump(cfg, open(path, "w"), indent=2)
PY
}
