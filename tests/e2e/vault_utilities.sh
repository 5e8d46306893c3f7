#!/bin/bash
# The vault utilities through the dev host: the breach check against the recording range
# stand-in, statistics and duplicates over page files python3 wrote and counts itself, vault-wide
# tag edits, the help-page reset and the credential usage journal, opened by python-cryptography.
# Usage: vault_utilities.sh PATH-TO-nuvrel-devhost STANDINS-DIR PEERS-DIR
set -u
host="$1"
standins="$2"
peer="$3/vault_utilities_peer.py"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
py=/usr/bin/python3
work_dir
private_home
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"
printf '[init]\n\tdefaultBranch = main\n[user]\n\tname = t\n\temail = t@t\n' >"$HOME/.gitconfig"
pw='utilities pass phrase'
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
last() { call "$@" | tail -n 1; }
# new_vault NAME: creates the vault and sets $vault and $key.
new_vault() {
    vault="$work/$1"
    call touch_activity '{}' >/dev/null || abort "create-$1" "$(tail -5 "$work/host.log")"
    key=$($py "$peer" key "$vault" "$pw")
}
# page REL TITLE FOLDER TAGS-JSON BODY: a page file written by python3, blocks sealed.
page() {
    jq -cn --arg t "$2" --arg f "$3" --argjson g "$4" --arg b "$5" '{title: $t, folder: $f, tags: $g, body: $b}' |
        $py "$peer" page "$vault" "$key" "$1"
}
sha1() { printf %s "$1" | $py -c 'import hashlib, sys; print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest().upper())'; }

# --- Breach check ----------------------------------------------------------------------------
start_standin --prints "$work/port" stand-in-started $py "$standins/breach_range.py"
range="http://127.0.0.1:$standin_port"
export NUVREL_TEST_BREACH_RANGE_URL="$range"
requests() { curl -s -m 30 "$range/__control/requests"; }
new_vault breach
hp=$(sha1 password) hh=$(sha1 hunter2) hl=$(sha1 letmein) hu=$(sha1 'unique-Value-9')
lower=$(tr 'A-F' 'a-f' <<<"${hh:5}")
jq -cn --arg p "${hp:0:5}" --arg pb "0000000000000000000000000000000000A:3"$'\r\n'"${hp:5}:+1234"$'\r\n' \
    --arg h "${hh:0:5}" --arg hb "   $lower   :  7  " --arg l "${hl:0:5}" --arg lb "${hl:5}:0" \
    '{($p): {status: 200, body: $pb}, ($h): {status: 200, body: $hb}, ($l): {status: 200, body: $lb}}' |
    curl -s -m 30 -X POST --data-binary @- "$range/__control/ranges" >/dev/null
page one.md "One" creds '[]' $':::secret[Mail]\nusername: ann\npassword: password\n:::\n'
page two.md "Two" creds '[]' $':::secret[Bank]\npassword: password\nkey: hunter2\n:::\n:::secret[Wifi]\nletmein\n:::\n'
page three.md "Three" "" '[]' $'```\n:::secret[Fenced]\npassword: fenced-value\n:::\n```\n:::secret[Other]\npwd: unique-Value-9\n:::\n'
out=$(last utility_breach_check '{}')
verdict=$($py - "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
got = sorted((e["page_path"], e["label"], e["breach_count"]) for e in r["entries"])
ok = got == [("one.md", "Mail", 1234), ("two.md", "Bank", 7), ("two.md", "Bank", 1234)]
print("yes" if ok and r["total_checked"] == 5 and r["total_breached"] == 3
      and list(r) == ["entries", "total_checked", "total_breached"]
      and all(list(e) == ["page_title", "page_path", "label", "breach_count"] for e in r["entries"]) else "no")
PY
)
check breach-entries-and-totals "$verdict" yes "$out"
reqs=$(requests)
check one-request-per-distinct-value "$(jq -c '[.[].path] | sort' <<<"$reqs")" \
    "$(jq -cn --arg a "${hp:0:5}" --arg b "${hh:0:5}" --arg c "${hl:0:5}" --arg d "${hu:0:5}" \
        '["/range/"+$a, "/range/"+$b, "/range/"+$c, "/range/"+$d] | sort')"
verdict=$($py - "$reqs" "$hp$hh$hl$hu" <<'PY'
import base64, json, re, sys
reqs, digests = json.loads(sys.argv[1]), sys.argv[2]
bad = []
for r in reqs:
    names = [k.lower() for k, _ in r["headers"]]
    ua = [v for k, v in r["headers"] if k.lower() == "user-agent"]
    if r["method"] != "GET" or not re.fullmatch(r"/range/[0-9A-F]{5}", r["path"]): bad.append("request line")
    if ua != ["Nuvrel-VaultUtility"]: bad.append("user agent")
    if "add-padding" in names or "content-length" in names or "transfer-encoding" in names: bad.append("headers")
    if base64.b64decode(r["body"]): bad.append("body")
    sent = (r["path"] + json.dumps(r["headers"])).upper()
    for i in range(0, len(digests), 40):
        if digests[i + 5:i + 40] in sent: bad.append("suffix sent")
    for v in ("password", "hunter2", "letmein", "unique-Value-9"):
        if v.upper() in sent: bad.append("value sent")
print(",".join(bad) or "clean")
PY
)
check requests-carry-only-the-prefix "$verdict" clean "$reqs"
if grep -qiF -e "${hp:5}" -e hunter2 -e 'unique-Value-9' "$work/host.log"; then bad nothing-secret-logged; else ok nothing-secret-logged; fi
jq -cn --arg p "${hp:0:5}" '{($p): {status: 429, body: "Too many requests"}}' |
    curl -s -m 30 -X POST --data-binary @- "$range/__control/ranges" >/dev/null
check refusal-fails-the-command "$(last utility_breach_check '{}')" '"crypto error: HIBP request failed: HTTP status 429"'
$py -c 'import sys; sys.stdout.write("x" * (1 << 20) + "y")' >"$work/big"
jq -cn --arg p "${hp:0:5}" --rawfile b "$work/big" '{($p): {status: 200, body: $b}}' |
    curl -s -m 30 -X POST --data-binary @- "$range/__control/ranges" >/dev/null
check reply-over-1-mib-fails "$(last utility_breach_check '{}')" \
    '"crypto error: HIBP response read failed: reply larger than 1 MiB"'
stop_standin
vault="$work/breach-empty"
call touch_activity '{}' >/dev/null
check no-credentials-no-request "$(last utility_breach_check '{}')" '{"entries":[],"total_checked":0,"total_breached":0}'

# --- Vault statistics ------------------------------------------------------------------------
new_vault stats
page root.md "Root" "" '["Work","work","work"]' $'# Root\n:::secret[A]\npassword: x\n:::\n```\n:::secret[InFence]\n:::\n```\n'
page c/one.md "C1" credentials '["Work"]' $':::secret[B]\nx\n:::\n:::secret[C]\ny\n:::\n'
page c/two.md "C2" credentials '["work","Work"]' $'no blocks here\n'
tags=$(jq -cn '[range(0; 32) | "t\(.)"]')
page many.md "Many" misc "$tags" $'tagged\n'
page many2.md "Many2" misc "$(jq -cn '[range(0; 25) | "t\(.)"]')" $'tagged again\n'
mkdir -p "$vault/_media" "$vault/notes"
printf -- '---\nid: m\ntitle: M\n---\n:::secret[Z]\nz\n:::\n' >"$vault/_media/m.md"
printf 'no front matter at all\n' >"$vault/notes/plain.md"
out=$(last utility_vault_stats '{}')
peer_stats=$($py "$peer" stats "$vault")
verdict=$($py - "$out" "$peer_stats" <<'PY'
import json, sys
got, want = json.loads(sys.argv[1]), json.loads(sys.argv[2])
keys = ["total_pages", "total_folders", "total_secrets", "total_tags", "total_size_bytes", "pages_by_folder",
        "avg_secrets_per_page", "top_tags"]
bad = [k for k in keys[:7] if got.get(k) != want[k]]
if list(got) != keys: bad.append("key order")
top, counts = got["top_tags"], want["tag_counts"]
if len(top) != min(20, len(counts)): bad.append("top size %d" % len(top))
if any(counts.get(t) != n for t, n in top): bad.append("top counts")
if [n for _, n in top] != sorted(counts.values(), reverse=True)[:20]: bad.append("top order")
print(",".join(bad) or "same")
PY
)
check stats-equal-python-count "$verdict" same "$out" "$peer_stats"
check stats-work-is-not-Work "$(jq -c '[.top_tags[] | select(.[0] == "work" or .[0] == "Work")] | sort' <<<"$out")" \
    '[["Work",3],["work",3]]'

# --- Duplicate finder ------------------------------------------------------------------------
new_vault dups
page d1.md "Code" tools '[]' $':::secret[GitHub]\nusername: me\n:::\n:::secret[Bank]\nurl: https://bank.example.com/login\nuser: me\n:::\n'
page d2.md "Code too" tools '[]' $':::secret[github]\nEMAIL: other@example.org\n:::\n:::secret[Mail]\nURL: https://bank.example.com/login\nuser: me\n:::\n'
page d3.md "Mail" "" '[]' $':::secret[work mail]\nx: 1\n:::\n:::secret[work email]\ny: 2\n:::\n'
page d4.md "Pay" "" '[]' $':::secret[PayPal]\nusername: Ann\n:::\n:::secret[Payroll]\nusername: ann\n:::\n'
page d5.md "Ships" "" '[]' $':::secret[Docker]\nuser: bob\n:::\n:::secret[Doctor]\nuser: carol\n:::\n```\n:::secret[Doctor]\nuser: bob\n:::\n```\n'
out=$(last utility_find_duplicates '{}')
check duplicate-groups "$(jq -c '[.groups[] | [.key, [.entries[].label]]] | sort' <<<"$out")" \
    '[["Bank",["Bank","Mail"]],["GitHub",["GitHub","github"]],["PayPal",["PayPal","Payroll"]],["work mail",["work mail","work email"]]]'
check duplicate-entry-form "$(jq -c '.groups[] | select(.key == "Bank") | .entries[1]' <<<"$out")" \
    '{"page_title":"Code too","page_path":"d2.md","label":"Mail","username":"me","url":"https://bank.example.com/login"}'
check duplicate-username-from-email "$(jq -c '.groups[] | select(.key == "GitHub") | .entries[1] | [.username, .url]' <<<"$out")" \
    '["other@example.org",null]'

# A trial vault: one person's logins on unrelated sites whose addresses look alike, and two of
# one shop. Only the shop's two are one group.
new_vault trial
login() { printf ':::secret[%s]\nurl: %s\nemail: sam.doe@mail.example.com\npassword: x\n:::\n' "$1" "$2"; }
page t1.md "Shop" shopping '[]' "$(login Shop https://shop.example.com/account)"
page t2.md "Mail" mail '[]' "$(login Mail https://mail.example.com/; login 'Work mail' https://webmail.example.org/)"
page t3.md "Banks" money '[]' "$(login Bank https://online.bank.example.com/; login Savings https://secure.savings.example.com/)"
page t4.md "Forum" "" '[]' "$(login Forum https://forum.example.net/login)"
page t5.md "Shop again" shopping '[]' "$(login 'Old shop login' https://shop.example.com/login)"
out=$(last utility_find_duplicates '{}')
check trial-vault-one-site-one-group "$(jq -c '[.groups[] | [.key, ([.entries[].label] | sort)]]' <<<"$out")" \
    '[["Shop",["Old shop login","Shop"]]]'

# --- Tag usage and bulk tag operations -------------------------------------------------------
new_vault tags
page t1.md "Alpha" "" '["z","a","b"]' $'alpha\n'
page t2.md "Delta" "" '["z","d","y","d"]' $'delta\n'
page t3.md "Cased" "" '["Work"]' $'cased\n'
page t4.md "Merge" "" '["quokkatag","k"]' $'merge me\n'
snapshot() { (cd "$vault" && sha256sum t1.md t2.md t3.md t4.md); }
before=$(snapshot)
out=$("$host" call --vault "$vault" --password "$pw" utility_bulk_tag_operation '{"op":{"type":"rename","from":"a"}}' 2>/dev/null)
check rename-without-to-refused "$out|$(snapshot)" \
    '"invalid args `op` for command `utility_bulk_tag_operation`: missing field `to`"|'"$before"
out=$("$host" call --vault "$vault" --password "$pw" utility_bulk_tag_operation '{"op":{"type":"x"}}' 2>/dev/null)
check unknown-type-refused "$out" \
    '"invalid args `op` for command `utility_bulk_tag_operation`: unknown variant `x`, expected one of `rename`, `delete`, `merge`"'
usage=$(last utility_list_tags_usage '{}')
check usage-counts-repeats "$(jq -c '.[0]' <<<"$usage")" '{"tag":"z","count":2,"pages":["t1.md","t2.md"]}'
check usage-repeat-on-one-page "$(jq -c '.[] | select(.tag == "d")' <<<"$usage")" '{"tag":"d","count":2,"pages":["t2.md","t2.md"]}'
out=$(call utility_bulk_tag_operation '{"op":{"type":"rename","from":"a","to":"b"}}' \
    utility_bulk_tag_operation '{"op":{"type":"delete","tag":"d"}}' \
    utility_bulk_tag_operation '{"op":{"type":"delete","tag":"work"}}' \
    utility_bulk_tag_operation '{"op":{"type":"merge","from":"quokkatag","into":"wombattag"}}' \
    search_pages '{"query":"wombattag","scope":"all","includeAiMemory":false,"limit":10}')
check tag-op-counts "$(head -n 4 <<<"$out" | tr '\n' ' ')" \
    '{"affected_pages":1} {"affected_pages":1} {"affected_pages":0} {"affected_pages":1} '
tags_of() { $py - "$vault/$1" <<'PY'
import json, sys
from ruamel.yaml import YAML
text = open(sys.argv[1], encoding="utf-8").read()
print(json.dumps(YAML(typ="safe", pure=True).load(text[4:text.index("\n---\n", 3)]).get("tags", []), separators=(",", ":")))
PY
}
check rename-sorts-and-drops-repeats "$(tags_of t1.md)" '["b","z"]'
check delete-keeps-order "$(tags_of t2.md)" '["z","y"]'
check other-case-untouched "$(sha256sum <"$vault/t3.md")" "$(grep ' t3.md$' <<<"$before" | cut -d' ' -f1)  -"
check merged-tag-found-by-search "$(tail -n 1 <<<"$out" | jq -c '[.[].path]')" '["t4.md"]'

# --- Help-page reset -------------------------------------------------------------------------
new_vault help
page keep.md "Keep" "" '[]' $'mine\n'
mapfile -t helps < <(ls "$vault/help")
(( ${#helps[@]} == 15 )) || bad fifteen-help-pages "${helps[*]}"
edited="$vault/help/${helps[0]}" deleted="$vault/help/${helps[1]}"
cp "$edited" "$work/edited.orig"
deleted_title=$(grep -m1 '^title:' "$deleted")
rm "$deleted"
printf '\nmy own words\n' >>"$edited"
others_before=$(cd "$vault" && sha256sum keep.md)
out=$(last utility_reset_help_pages '{}')
check reset-reply "$out" '"Reset 15 help pages to version 4.2.0"'
body() { sed '1,/^---$/{/^---$/!d}' "$1" | sed '1,/^---$/d'; }
check edited-help-restored "$(body "$edited")" "$(body "$work/edited.orig")"
check deleted-help-back "$(grep -lxF "$deleted_title" "$vault"/help/*.md | wc -l)|$(ls "$vault/help" | wc -l)" "1|15"
check other-pages-byte-equal "$(cd "$vault" && sha256sum keep.md)" "$others_before"
check version-recorded "$(jq -r .help_pages_version "$vault/.securenotes/config.json")" 4.2.0
rm -rf "$vault/help"
printf 'not a folder\n' >"$vault/help"
out=$(last utility_reset_help_pages '{}')
[[ "$out" == '"'* && "$out" != '"Reset '* ]] && ok help-as-file-answers-error || bad help-as-file-answers-error "$out"
check version-left-unwritten "$(jq -r .help_pages_version "$vault/.securenotes/config.json")" 0.0.0

# --- Credential usage journal ----------------------------------------------------------------
new_vault journal
entry() { jq -cn --arg t "$1" --arg p "$2" --arg l "$3" '{entry: {timestamp: $t, page_path: $p, label: $l, action: "copy", source: "desktop"}}'; }
check empty-journal "$(last get_usage_journal '{}')" '[]'
out=$(call log_credential_usage "$(entry 2024-03-01T09:00:00.000Z a.md x)" \
    log_credential_usage "$(entry 2024-03-01T09:30:00.000Z b.md y)" \
    log_credential_usage "$(entry 2024-03-01T10:00:00.000Z a.md x)" \
    get_recently_used '{"limit":10}' get_recently_used '{"limit":1}' get_recently_used '{"limit":0}' | tail -n 3)
check recently-used "$(tr '\n' ' ' <<<"$out")" \
    "[$(jq -c .entry <<<"$(entry 2024-03-01T10:00:00.000Z a.md x)" | jq -c '. + {domain: null, device_id: null}'),$(jq -c '.entry + {domain: null, device_id: null}' <<<"$(entry 2024-03-01T09:30:00.000Z b.md y)")] [$(jq -c '.entry + {domain: null, device_id: null}' <<<"$(entry 2024-03-01T10:00:00.000Z a.md x)")] [] "
check journal-stored-encrypted "$($py "$peer" journal-read "$vault" "$key" | jq -c 'length, .[0].label')" $'3\n"x"'
out=$(call log_credential_usage "$(entry 2020-01-01T00:00:00Z 'a:b.md' 'c')" \
    log_credential_usage "$(entry 2020-01-01T00:00:00Z 'a' 'b.md:c')" \
    find_stale_credentials '{"days":30}' get_recently_used '{"limit":2}' | tail -n 2)
check colon-paths-whole "$(head -n 1 <<<"$out" | jq -c 'map(select(.[2] | startswith("2020"))) | sort')" \
    '[["a","b.md:c","2020-01-01T00:00:00Z"],["a:b.md","c","2020-01-01T00:00:00Z"]]'
check colon-credentials-apart "$(tail -n 1 <<<"$out" | jq -c '[.[] | [.page_path, .label]]')" '[["a","b.md:c"],["a:b.md","c"]]'
out=$("$host" call --vault "$vault" --password "$pw" find_stale_credentials '{"days":9223372036854775807}' 2>/dev/null)
check days-out-of-range "$out" '"days out of range"'
$py "$peer" journal-write "$vault" "$key" 5000
call log_credential_usage "$(entry 2025-06-01T00:00:00Z new.md n)" >/dev/null
check cap-5000 "$($py "$peer" journal-read "$vault" "$key" | jq -c '[length, .[0].page_path, .[-1].page_path]')" '[5000,"p/1.md","new.md"]'
out=$("$host" call --vault "$vault" --password "$pw" --keep-going key_lock_vault '{}' get_usage_journal '{}' \
    log_credential_usage "$(entry 2025-06-01T00:00:00Z z.md z)" get_recently_used '{"limit":1}' find_stale_credentials '{"days":1}' 2>/dev/null)
check vault-locked-after-key-lock "$(tail -n 4 <<<"$out" | sort -u)" '"Vault locked"'
check no-vault "$("$host" call get_usage_journal '{}' 2>/dev/null)" '"Vault not open"'

finish
