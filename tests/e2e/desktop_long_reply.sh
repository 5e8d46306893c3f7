#!/bin/bash
# Long replies in the real window under Xvfb, through the test build's page driver: a page of
# 300 KB read back whole, the listing of 3,000 pages as the dev host lists it, and the side bar
# drawing only the rows in view of them; a long reply is fetched from the window once, and then
# the window holds it no longer.
# Usage: desktop_long_reply.sh PATH-TO-nuvrel PATH-TO-nuvrel-devhost OUT_DIR
set -u
bin="$1" host="$2" out="$3"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_page.sh"
window_setup
unset DBUS_SESSION_BUS_ADDRESS
pw='long reply window password'

hcall touch_activity '{}' >/dev/null || abort create-vault
# Lines of words, one not in Latin-1 ("→"), so the text is as wide as a page can make it.
line='Line ${i} of the long page → some words to fill it'
long=$(for i in $(seq 1 6000); do printf '%s\n' "${line//'${i}'/$i}"; done)
path=$(printf '%s' "$long" | jq -Rsc '"create_page " + ({title: "Long page", folder: "general", content: .} | tojson)' -r |
    hcall --stdin touch_activity '{}' | tail -1 | jq -r .path)
[ -n "$path" ] && [ "$path" != null ] || abort long-page
mkdir -p "$vault/many"
for i in $(seq 1 3000); do
    printf -- '---\nid: 00000000-0000-4000-8000-%012d\ntitle: Many %d\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\npinned: false\narchived: false\nfolder: many\nencrypted: false\n---\nBody %d.\n' \
        "$i" "$i" "$i" >"$vault/many/page-$i.md"
done

open_window
until_page 'document.querySelector(".sidebar-list nav li button") !== null' || abort list-shown
json_string p "$path"
stored=$(hcall read_page "{\"path\":$p}" | jq -r .content)
check long-page-stored "${#stored}" "${#long}"
check long-page-read "$(page "const r = await window.nuvrel.invoke('read_page', { path: $p });
    const want = Array.from({ length: 6000 }, (_, n) => \`Line \${n + 1} of the long page → some words to fill it\`).join('\\n');
    return r.content.length + ':' + (r.content === want)")" "\"${#long}:true\""
want=$(hcall list_pages '{}' | jq -c '[.[] | .path] | sort')
got=$(page "const l = await window.nuvrel.invoke('list_pages'); return l.map((x) => x.path).sort()" | jq -c .)
check listing-whole "$(jq length <<<"$got")" "$(jq length <<<"$want")"
check listing-same "$got" "$want"
# The bridge's own answer to a call made here: where the window holds the reply. The second
# fetch finds nothing there.
check reply-fetched-once "$(page 'const id = 1e9;
    const raw = await new Promise((ok) => {
      const on = (e) => {
        if (e.data?.nuvrel !== "reply" || e.data.id !== id) return;
        removeEventListener("message", on);
        ok(e.data.reply);
      };
      addEventListener("message", on);
      postMessage({ nuvrel: "call", id, message: JSON.stringify({ cmd: "list_pages", args: {} }) }, "*");
    });
    const url = JSON.parse(raw).fetch;
    const first = await fetch(url).then((r) => r.json()).then((r) => r.value.length, () => -1);
    const again = await fetch(url).then((r) => r.status, () => "gone");
    return `${typeof url}:${first}:${again}`')" "\"string:$(jq length <<<"$want"):gone\""
check_true few-rows-drawn "(( $(page 'return document.querySelectorAll(".sidebar-list nav li").length') < 200 ))"
shot window-long-listing.png
check still-running "$(alive_or_status)" running
((fail)) && { echo "program stderr:"; tail -n 30 "$work/stderr"; }
finish
