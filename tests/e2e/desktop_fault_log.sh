#!/bin/bash
# A fault in the real window's process under Xvfb (a display of its own): the script engine of that
# process still turns its own memory faults into errors (an out-of-bounds WebAssembly load is its
# RuntimeError, the process lives on, no entry), and a segmentation fault on the main thread, or
# its stack used up, leaves its entry in the crash log and on standard error while the process
# still dies of SIGSEGV.
# Usage: desktop_fault_log.sh PATH-TO-nuvrel
set -u
bin="$1"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
unset DBUS_SESSION_BUS_ADDRESS
pw=unused
log="$HOME/.nuvrel-crash.log"

own_display
start_window
until_page 'document.querySelector("main[aria-label=\"Vault gate\"]") !== null' || abort page-loaded

# A one-page memory's read far past its end, again and again.
wasm='const bytes = new Uint8Array([0,97,115,109,1,0,0,0, 1,6,1,96,1,127,1,127, 3,2,1,0, 5,3,1,0,1,
    7,5,1,1,102,0,0, 10,9,1,7,0,32,0,40,2,0,11]);
const f = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f;
let caught = 0, last = "";
for (let k = 0; k < 2000; ++k) {
  f(k * 4);
  try { f(100000000 + k); } catch (e) { ++caught; last = e.name + ": " + e.message.replace(/ \(evaluating .*\)$/, ""); }
}
JSON.stringify({ caught, last });'
send engine_js "$wasm"
got=$(answer "$call_id")
check engine-fault-handled "$(jq -r '.value // .error' <<<"$got")" \
    '{"caught":2000,"last":"RuntimeError: Out of bounds memory access"}'
check alive-after-engine-faults "$(alive_or_status)" running
check no-entry-for-engine-faults "$(cat "$log" 2>/dev/null)" ""

# fault_and_wait KIND: the driver's fault; sets $status to the exit status, or "running".
fault_and_wait() {
    send fault "$1"
    timeout 60 tail --pid="$pid" -f /dev/null
    if kill -0 "$pid" 2>/dev/null; then status=running; else
        wait "$pid"
        status=$?
    fi
    pid=
}
fault_and_wait segv
# 128 + 11: the process died of the fault itself.
check fault-status "$status" 139
entry='^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00\] FATAL SIGNAL: SIGSEGV at address 0x[0-9a-f]+ in thread '"'nuvrel'"' \([0-9]+\)$'
check crash-log-entry "$(grep -cE "$entry" "$log" 2>/dev/null)" 1 "log: $(cat "$log" 2>/dev/null)"
check crash-log-null-address "$(grep -c ' at address 0x0 ' "$log" 2>/dev/null)" 1
check crash-log-only-entry "$(grep -cv '^$' "$log" 2>/dev/null)" 1
check stderr-entry "$(grep -cE "$entry" "$work/stderr")" 1
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }

# The main thread's stack used up: the engine's handler has no stack of its own to run on, so the
# report and the entry come only from a handler in front of it.
start_window
until_page 'document.querySelector("main[aria-label=\"Vault gate\"]") !== null' || abort page-loaded-again
fault_and_wait overflow
check overflow-status "$status" 139
check overflow-reported "$(grep -cE "^thread '[^']+' \([0-9]+\) has overflowed its stack$" "$work/stderr")" 1
check overflow-entry "$(grep -cE "$entry" "$log" 2>/dev/null)" 2 "log: $(cat "$log" 2>/dev/null)"
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
