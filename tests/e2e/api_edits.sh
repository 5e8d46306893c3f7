#!/bin/bash
# The edit routes of the local API through one `nuvrel-devhost call --stdin` process or
# `nuvrel serve run` (API_HOST, see api_lib.sh), driven with curl and judged with jq, git and
# python3 (key unwrap and block opening with python-cryptography and argon2).
# Usage: api_edits.sh PATH-TO-nuvrel-devhost PATH-TO-pages_secret_peer.py
set -u
host="$1"
peer="$2"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
notes=nvrn_$(printf '1%.0s' {1..64})
sec=nvrs_$(printf '2%.0s' {1..64})
ns_a=nvrn_$(printf '4%.0s' {1..64})
write_clients "c-notes|Notes tool|Notes|$notes|" "c-sec|Secrets tool|Secrets|$sec|" "c-ns|Agent A|Notes|$ns_a|a"
set_config local_api_enabled true
set_config local_api_port 0
set_config secret_read_rate_limit_per_minute 1000
key_hex=$(master_key_hex)

start_api_host
check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"
jpatch() { local tok=$1 url=$2 data=$3; shift 3; as "$tok" -X PATCH -H 'Content-Type: application/json' "$@" --data-binary "$data" "$base$url"; }
etag() { tr -d '\r' <"$work/headers" | sed -n 's/^etag: //Ip'; }

# Secret block edits: sealed on disk, plain in the reply, conditional on If-Match.
post_page "$sec" '{"title":"Bank","folder":"credentials","content":"# Bank\n"}'
bank=$(jq -r .path "$work/body")
jpatch "$sec" "/api/pages/$(enc "$bank")/secret" '{"label":"Login","fields":{"username":"ann","password":"Pw-Very-42"},"upsert":true}'
first=$(etag)
check_true patch-upsert '[[ $code == 200 && $(jq -r .content "$work/body") == *$'"'"'password: Pw-Very-42\nusername: ann'"'"'* && $(grep -c "^enc:v1:" "$vault/$bank") == 1 ]] && ! grep -q "Pw-Very-42\|ann" "$vault/$bank"' "$code $(body)" "$(cat "$vault/$bank")"
opened=$("$py" "$peer" open "$key_hex" "$vault/$bank" | xxd -r -p)
check_true patch-sealed-peer '[[ $opened == *"password: Pw-Very-42"* ]]' "$opened"
jpatch "$sec" "/api/pages/$(enc "$bank")/secret" '{"label":"Other","fields":{"k":"v"},"upsert":true}' -H "If-Match: $first"
check_true patch-if-match-200 '[[ $code == 200 ]]' "$code $(body)"
# A field both set and removed ends up removed, in the reply and on disk.
jpatch "$sec" "/api/pages/$(enc "$bank")/secret" '{"label":"Other","fields":{"k":"1","z":"2"},"delete_fields":["k"]}'
other=$(jq -r .content "$work/body" | sed -n '/^:::secret\[Other\]$/,/^:::$/p')
opened=$("$py" "$peer" open "$key_hex" "$vault/$bank" | while read -r h; do xxd -r -p <<<"$h"; echo; done)
check_true patch-set-and-delete '[[ $code == 200 && $other == $'"'"':::secret[Other]\nz: 2\n:::'"'"' && $opened == *"z: 2"* ]] && ! grep -q "^k:" <<<"$opened"' "$code $(body)" "$opened"
before=$(sha256sum <"$vault/$bank")
jpatch "$sec" "/api/pages/$(enc "$bank")/secret/rename" '{"old_label":"Login","new_label":"Other"}'
check_true rename-conflict-409 '[[ $code == 409 && $(jq -r .error.code "$work/body") == LABEL_CONFLICT ]]' "$code $(body)"
jpatch "$sec" "/api/pages/$(enc "$bank")/secret/rename" '{"old_label":"Login","new_label":"New"}' -H "If-Match: $first"
a=$code
jpatch "$sec" "/api/pages/$(enc "$bank")/secret/rename" '{"old_label":"Login","new_label":"New"}' -H $'If-Match: caf\xc3\xa9'
check_true stale-and-non-ascii-412 '[[ $a == 412 && $code == 412 && $(sha256sum <"$vault/$bank") == "$before" ]]' "$a $code $(body)"
jpatch "$notes" "/api/pages/$(enc "$bank")/secret" '{"label":"Login","fields":{}}'
check_true notes-secret-403 '[[ $code == 403 && $(jq -r .error.message "$work/body") == "Notes token cannot modify secret blocks" ]]' "$code $(body)"
before=$(sha256sum <"$vault/$bank")
jpatch "$sec" "/api/pages/$(enc "$bank")/secret" '{"label":"Login","fields":{"password":"Pw-Lost-1","a:b":"x"},"upsert":true}'
check_true patch-field-name-422 '[[ $code == 422 && $(body) == "Failed to deserialize the JSON body into the target type: invalid value: string \"a:b\", expected a field name of ASCII letters, digits, spaces, hyphens, full stops and underscores at line 1 column 55" && $(sha256sum <"$vault/$bank") == "$before" ]]' "$code $(body)"

# A page's only block removed with delete_page_if_empty: into the trash, out of search.
post_page "$sec" '{"title":"Lonely","content":"# Lonely quokka\n\n:::secret[Only]\npin: 1234\n:::\n"}'
lonely=$(jq -r .path "$work/body")
as "$sec" "$base/api/search?q=quokka"
a=$(jq -c '[.[].path]' "$work/body")
as "$sec" -X DELETE -H 'Content-Type: application/json' -d '{"label":"Only","delete_page_if_empty":true}' "$base/api/pages/$(enc "$lonely")/secret"
b="$code $(wc -c <"$work/body")"
as "$sec" "$base/api/search?q=quokka"
check_true delete-if-empty-204 '[[ $a == "[\"$lonely\"]" && $b == "204 0" && ! -e "$vault/$lonely" && $(body) == "[]" && $(grep -l "^:::secret\[Only\]" "$vault"/.securenotes/trash/*.md | wc -l) == 1 ]]' "$a" "$b" "$(body)"

# Title bound, tags ETag, no reach into private files.
post_page "$notes" '{"title":"Plan","content":"plan body\n"}'
plan=$(jq -r .path "$work/body")
big=$(head -c 70000 /dev/zero | tr '\0' 't')
jpatch "$sec" "/api/pages/$(enc "$plan")/title" "{\"title\":\"$big\"}"
a=$code
as "$sec" "$base/api/pages/$(enc "$plan")"
check_true big-title-400 '[[ $a == 400 && $code == 200 && $(jq -r .meta.title "$work/body") == Plan ]]' "$a $code"
jpatch "$notes" "/api/pages/$(enc "$plan")/tags" '{"tags":["b","a"]}'
same=$("$py" -c 'import sys, datetime as d; p=lambda s: d.datetime.fromisoformat(s.replace("Z","+00:00")); print(p(sys.argv[1]) == p(sys.argv[2]))' "$(etag)" "$(jq -r .meta.updated_at "$work/body")")
check_true tags-etag '[[ $code == 200 && $same == True && $(jq -c .meta.tags "$work/body") == "[\"b\",\"a\"]" ]]' "$code $(etag) $(body)"
jpatch "$sec" "/api/pages/.securenotes%2Fconfig.json/title" '{"title":"x"}'
check_true private-title-404 '[[ $code == 404 ]] && ! grep -q "title: x" "$vault/.securenotes/config.json"' "$code $(body)"

# Pin recorded in the history.
jpatch "$notes" "/api/pages/$(enc "$plan")/pin" '{}'
check_true pin-200 '[[ $code == 200 && $(jq .meta.pinned "$work/body") == true ]]' "$code $(body)"
until_true 'subjects | grep -q "^Update: Plan "'
check_true pin-committed 'git -C "$vault" show HEAD:"$plan" | grep -q "^pinned: true$"' "$(subjects | head -5)"

# Moves never lose a page.
count() { find "$vault" -name '*.md' -not -path '*/.securenotes/*' -not -path '*/.git/*' | wc -l; }
post_page "$notes" '{"title":"Twin","folder":"one","content":"twin one\n"}'
t1=$(jq -r .path "$work/body")
mkdir -p "$vault/two"
sed 's/^folder: one$/folder: two/; s/^id: .*/id: twin-two/; s/twin one/twin two/' "$vault/$t1" >"$vault/two/$(basename "$t1")"
n=$(count)
jpatch "$notes" "/api/pages/$(enc "$t1")/move" '{"folder":"one"}'
a=$code
jpatch "$notes" "/api/pages/$(enc "$t1")/move" '{"folder":"two"}'
moved=$(jq -r .path "$work/body")
check_true move-keeps-pages '[[ $a == 200 && $code == 200 && $(count) == "$n" && $moved != "two/$(basename "$t1")" && $(tail -1 "$vault/$moved") == "twin one" && $(tail -1 "$vault/two/$(basename "$t1")") == "twin two" ]]' "$a $code $(body)" "$(find "$vault/one" "$vault/two")"

# Folder rename: search follows, the history shows it; Notes kept off folders with secrets.
post_page "$notes" '{"title":"W1","folder":"work","content":"wombat one\n"}'
post_page "$notes" '{"title":"W2","folder":"work/sub","content":"wombat two\n"}'
mkdir -p "$vault/hidden"
cp "$vault/$bank" "$vault/hidden/copy.md"
sed -i 's/^folder: .*/folder: general/' "$vault/hidden/copy.md"
as "$notes" -X PATCH -H 'Content-Type: application/json' -d '{"new_name":"open"}' "$base/api/folders/hidden"
check_true notes-folder-403 '[[ $code == 403 && $(jq -r .error.code "$work/body") == SCOPE_INSUFFICIENT && -e "$vault/hidden/copy.md" && ! -e "$vault/open" ]]' "$code $(body)"
as "$notes" -X PATCH -H 'Content-Type: application/json' -d '{"new_name":"projects"}' "$base/api/folders/work"
a="$code $(body)"
as "$notes" "$base/api/search?q=wombat"
check_true folder-rename '[[ $a == "200 {\"old_name\":\"work\",\"new_name\":\"projects\"}" && $(jq -c "[.[].path | startswith(\"projects/\")] | unique" "$work/body") == "[true]" && $(jq length "$work/body") == 2 ]]' "$a" "$(body)"
until_true 'subjects | grep -qF "Renamed folder: work → projects"'
check_true history '[[ $(subjects | grep -cF "Renamed folder: work → projects") -ge 1 ]] && git -C "$vault" fsck --no-progress 2>/dev/null' "$(subjects | head -20)"

stop_api_host
finish
