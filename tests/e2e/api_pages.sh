#!/bin/bash
# The page, status and search routes of the local API through one `nuvrel-devhost call --stdin`
# process or `nuvrel serve run` (API_HOST, see api_lib.sh), driven with curl and judged with jq, git and python3 (key unwrap and block opening
# with python-cryptography and argon2). A page read by id goes through `nuvrel read` and `nuvrel --mcp` too.
# Usage: NUVREL_BIN=PATH-TO-nuvrel api_pages.sh PATH-TO-nuvrel-devhost PATH-TO-pages_secret_peer.py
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
key_hex=$(master_key_hex)

start_api_host
check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"

# Status.
as "$notes" "$base/api/status"
check_true status '[[ $code == 200 && $(jq -c "[.status,.version,.vault_format_version,.vault_unlocked,.mode,.client,(.features|keys_unsorted|length),has(\"vault_sync_version\")]" "$work/body") == "[\"ok\",\"4.2.0\",1,true,\"$host_mode\",{\"id\":\"c-notes\",\"name\":\"Notes tool\",\"scope\":\"Notes\"},11,false]" ]]' "$code $(body)"
echo '{"sync_version": 2, "backend": "hosted", "group_id": "g", "device_id": "d", "last_synced_commit": null,
      "last_synced_version": 12, "server_url": "https://sync.example"}' >"$vault/.securenotes/sync.json"
as "$sec" "$base/api/status"
a=$(jq -c '[.vault_sync_version, .client.scope]' "$work/body")
# A record that lacks a required member is no sync state, like one that is not JSON.
echo '{"last_synced_version": 12}' >"$vault/.securenotes/sync.json"
as "$sec" "$base/api/status"
partial=$(jq "has(\"vault_sync_version\")" "$work/body")
echo 'not json' >"$vault/.securenotes/sync.json"
as "$sec" "$base/api/status"
check_true status-sync-version '[[ $a == "[12,\"Secrets\"]" && $partial == false && $(jq "has(\"vault_sync_version\")" "$work/body") == false ]]' "$a $partial $(body)"
rm "$vault/.securenotes/sync.json"

# A secret block through a Secrets client: sealed on disk, opened or redacted by scope.
post_page "$sec" "$(jq -cn '{title:"Bank", folder:"credentials", tags:["money"], content:"Intro\n:::secret[Login]\nuser: ann\npassword: Very-Secret-42\n:::\nOutro\n"}')"
bank=$(jq -r .path "$work/body")
a="$code $(jq -c '[.meta.title,.meta.folder,.meta.tags,.content]' "$work/body")"
check_true post-secret-201 '[[ $a == "201 [\"Bank\",\"credentials\",[\"money\"],\"Intro\\n:::secret[Login]\\nuser: ann\\npassword: Very-Secret-42\\n:::\\nOutro\\n\"]" ]]' "$a"
opened=$("$py" "$peer" open "$key_hex" "$vault/$bank" | xxd -r -p)
check_true stored-sealed 'grep -q "^enc:v1:" "$vault/$bank" && ! grep -q "Very-Secret-42" "$vault/$bank" && [[ $opened == *"password: Very-Secret-42"* ]]' "$(cat "$vault/$bank")" "$opened"
as "$sec" "$base/api/pages/$(enc "$bank")"
check_true get-secrets-opens '[[ $code == 200 && $(jq -r .content "$work/body") == *"password: Very-Secret-42"* && $(jq -r .path "$work/body") == "$bank" ]]' "$code $(body)"
as "$notes" "$base/api/pages/$(enc "$bank")"
check_true get-notes-redacts '[[ $code == 200 && $(jq -c .content "$work/body") == "\"Intro\\n:::secret[Login]\\n[REDACTED]\\n:::\\nOutro\\n\"" ]] && ! grep -q Very-Secret "$work/body"' "$code $(body)"
post_page "$notes" '{"title":"Nope","content":":::secret[x]\nk: v\n:::\n"}'
check_true notes-post-block-403 '[[ $code == 403 && $(body) == "Notes token cannot create pages containing :::secret blocks" ]]' "$code $(body)"
pem='{"title":"Key","content":"intro\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n"}'
post_page "$notes" "$pem"
a="$code $(body)"
post_page "$sec" "$pem"
check_true pem-422-both '[[ $a == "$code $(body)" && $code == 422 && $(body) == "Refused: the content contains what looks like a secret outside a :::secret block (line 2: private-key-pem). Move the value into a :::secret[Label] block, or store it with store_secret, so it is encrypted at rest." ]]' "$a" "$code $(body)"
codes=
for p in .securenotes%2Fconfig.json .securenotes%2Fvault.key .git%2FHEAD .inbox%2Fa.md credentials "credentials%2F..%2F..%2Fx.md"; do
    as "$sec" "$base/api/pages/$p"
    codes+="$code "
done
check_true private-files-404 '[[ $codes == "404 404 404 404 404 404 " ]]' "$codes"
as "$sec" "$base/api/pages/.securenotes%2Fvault.key"
check_true not-found-text '[[ $(body) == "page not found: .securenotes/vault.key" ]]' "$(body)"
as "$notes" -X POST -d '{"title":"x"}' "$base/api/pages"
a="$code $(body)"
post_page "$notes" '{"content":"x"}'
check_true frame-rejections '[[ $a == "415 Expected request with \`Content-Type: application/json\`" && $code == 422 && $(body) == "Failed to deserialize the JSON body into the target type: missing field \`title\`"* ]]' "$a" "$code $(body)"

# PUT with If-Match: the seen instant succeeds once, its replay is refused and changes nothing.
post_page "$notes" '{"title":"Plan","content":"first\n"}'
plan=$(jq -r .path "$work/body")
seen=$(jq -r .meta.updated_at "$work/body")
put() { as "$1" -X PUT -H 'Content-Type: application/json' "${@:3}" --data-binary "$2" "$base/api/pages/$(enc "$plan")"; }
put "$notes" '{"content":"second\n"}' -H "If-Match: \"$seen\""
now=$(jq -r .meta.updated_at "$work/body")
check_true put-if-match-200 '[[ $code == 200 && $(jq -r .content "$work/body") == second && $now != "$seen" ]]' "$code $(body)"
before=$(sha256sum <"$vault/$plan")
put "$notes" '{"content":"third\n"}' -H "If-Match: $seen"
etag=$(jq -r .error.details.current_etag "$work/body")
same=$("$py" -c 'import sys, datetime as d; p=lambda s: d.datetime.fromisoformat(s.replace("Z","+00:00")); print(p(sys.argv[1]) == p(sys.argv[2]) and sys.argv[1].endswith("+00:00"))' "$etag" "$now")
check_true put-stale-412 '[[ $code == 412 && $(jq -r .error.code "$work/body") == PRECONDITION_FAILED && $same == True && $(sha256sum <"$vault/$plan") == "$before" ]]' "$code $(body) now=$now"
put "$notes" '{"content":"third\n"}' -H $'If-Match: caf\xc3\xa9'
check_true put-non-ascii-if-match-412 '[[ $code == 412 && $(sha256sum <"$vault/$plan") == "$before" ]]' "$code $(body)"
put "$notes" '{"content":"fourth\n"}'
check_true put-without-if-match '[[ $code == 200 && $(tail -1 "$vault/$plan") == fourth ]]' "$code $(body)"
as "$notes" -X PUT -H 'Content-Type: application/json' -d '{"content":"x"}' "$base/api/pages/$(enc "$bank")"
check_true notes-put-over-secrets-403 '[[ $code == 403 && $(body) == "Notes token cannot overwrite a page containing secrets" ]]' "$code $(body)"
as "$sec" -X PUT -H 'Content-Type: application/json' -d '{"content":"x"}' "$base/api/pages/general%2Fmissing.md"
check_true put-missing-404 '[[ $code == 404 && $(body) == "page not found: general/missing.md" && ! -e "$vault/general/missing.md" ]]' "$code $(body)"

# A page by its id: GET, PUT and DELETE act on the page that has it; an id no page has, also in
# another case, answers the page layer's 404 and changes nothing.
post_page "$notes" '{"title":"By id","folder":"ids","content":"one\n"}'
byid=$(jq -r .path "$work/body")
id=$(jq -r .meta.id "$work/body")
by_id() {  # METHOD SEGMENT [JSON-BODY]
    local args=(-X "$1")
    [[ -n ${3:-} ]] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
    as "$notes" "${args[@]}" "$base/api/pages/$2"
}
# A page whose file is named after that id is reached by its path, never taken for the id.
printf -- '---\nid: named-1\ntitle: Named\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\npinned: false\narchived: false\nfolder: ids\nencrypted: false\n---\nnamed after an id\n' >"$vault/ids/$id.md"
as "$notes" "$base/api/pages/$(enc "ids/$id.md")"
check_true path-named-like-id '[[ $code == 200 && $(jq -c "[.path,.meta.id,.content]" "$work/body") == "[\"ids/$id.md\",\"named-1\",\"named after an id\\n\"]" ]]' "$code $(body)"
# The command line's `read` and MCP's `read_page` reach it by the same id.
NUVREL_API_TOKEN=$notes NUVREL_API_PORT=$port "$NUVREL_BIN" read "$id" >"$work/cli.out" 2>"$work/cli.err"
check_true cli-read-by-id '[[ $? == 0 && $(jq -c "[.path,.content]" "$work/cli.out") == "[\"$byid\",\"one\\n\"]" ]]' "$(cat "$work/cli.out" "$work/cli.err")"
jq -cn --arg id "$id" '{jsonrpc:"2.0",id:1,method:"tools/call",params:{name:"read_page",arguments:{path:$id}}}' |
    NUVREL_API_TOKEN=$notes NUVREL_API_PORT=$port "$NUVREL_BIN" --mcp >"$work/mcp.out" 2>"$work/mcp.err"
check_true mcp-read-page-by-id '[[ $(jq -c ".result | [.isError, .structuredContent.path, .structuredContent.content]" "$work/mcp.out") == "[null,\"$byid\",\"one\\n\"]" ]]' "$(cat "$work/mcp.out" "$work/mcp.err")"
while IFS='|' read -r method data judge; do
    before=$(sha256sum <"$vault/$byid")
    misses=
    for u in nope "${id^^}"; do
        by_id "$method" "$u" "$data"
        misses+="$code $(body);"
    done
    unchanged=$([[ $(sha256sum <"$vault/$byid") == "$before" ]] && echo yes)
    by_id "$method" "$id" "$data"
    check_true "$method-by-id" '[[ $misses == "404 page not found: nope;404 page not found: ${id^^};" && $unchanged == yes ]] && '"$judge" "$misses $unchanged" "$code $(body)"
done <<'ROWS'
GET||[[ $code == 200 && $(jq -c "[.path,.meta.id,.content]" "$work/body") == "[\"$byid\",\"$id\",\"one\\n\"]" ]]
PUT|{"content":"two\n"}|[[ $code == 200 && $(jq -r .path "$work/body") == "$byid" && $(tail -1 "$vault/$byid") == two ]]
DELETE||[[ $code == 204 && ! -e $vault/$byid && $(grep -l "^title: By id$" "$vault"/.securenotes/trash/*.md | wc -l) == 1 ]]
ROWS

# A page edited on disk whose block is indented: no inner value in any snippet of the list.
mkdir -p "$vault/general"
printf -- '---\nid: hand-1\ntitle: Hand\ncreated_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\npinned: false\narchived: false\nfolder: general\nencrypted: false\n---\nvisible line\n  :::secret[x]\n  token: Inner-Value-77\n  :::\nafter\n' >"$vault/general/hand.md"
as "$notes" "$base/api/pages"
check_true list-indented-block-hidden '[[ $code == 200 && $(jq -r ".[] | select(.path == \"general/hand.md\") | .snippet" "$work/body") == "visible line[secret]  after" ]] && ! grep -q Inner-Value "$work/body" && ! grep -q Very-Secret "$work/body"' "$code $(body)"
as "$notes" "$base/api/pages?folder=credentials&tag=money"
a=$(jq -c 'map(.path)' "$work/body")
as "$notes" "$base/api/pages?tag=a&tag=b"
check_true list-filters '[[ $a == "[\"$bank\"]" && $code == 400 && $(body) == "Failed to deserialize query string: duplicate field \`tag\`" ]]' "$a $code $(body)"

# Memory namespaces: a client limited to "a" cannot reach "b", by path or in lists.
post_page "$sec" '{"title":"B fact","folder":"ai/memory/b","content":"zebra-fact of namespace b\n"}'
bpage=$(jq -r .path "$work/body")
bid=$(jq -r .meta.id "$work/body")
post_page "$ns_a" '{"title":"A fact","folder":"ai/memory/a","content":"zebra-fact of namespace a\n"}'
a=$code
as "$ns_a" "$base/api/pages/$bid"
by_id_code="$code $(body)"
as "$ns_a" "$base/api/pages/$(enc "$bpage")"
check_true ns-read-by-id-403 '[[ $by_id_code == "$code $(body)" && $code == 403 ]]' "$by_id_code"
check_true ns-read-403 '[[ $a == 201 && $code == 403 && $(body) == "client '"'"'Agent A'"'"' is not allowed memory namespace '"'"'b'"'"'" ]]' "$a $code $(body)"
post_page "$ns_a" '{"title":"Sneak","folder":"ai/memory/b","content":"x"}'
a=$code
as "$ns_a" -X DELETE "$base/api/pages/$(enc "$bpage")"
check_true ns-write-delete-403 '[[ $a == 403 && $code == 403 && -e "$vault/$bpage" ]]' "$a $code"
as "$ns_a" "$base/api/pages"
a=$(jq -c '[.[].path | select(startswith("ai/memory/"))]' "$work/body")
as "$ns_a" "$base/api/search?q=zebra"
b=$(jq -c '[.[].path]' "$work/body")
as "$notes" "$base/api/search?q=zebra"
c=$(jq -c '[.[].path] | sort' "$work/body")
check_true ns-lists-hide '[[ $a == *"ai/memory/a/"* && $a != *"ai/memory/b/"* && $b == *"ai/memory/a/"* && $b != *"ai/memory/b/"* && $c == *"ai/memory/b/"* ]]' "list $a" "search $b" "unrestricted $c"

# Front matter too large for the reader: refused, nothing created.
count() { find "$vault" -name '*.md' -not -path '*/.securenotes/*' | wc -l; }
n=$(count)
big=$(head -c 70000 /dev/zero | tr '\0' 't')
post_page "$sec" "{\"title\":\"$big\",\"folder\":\"fresh\"}"
a="$code $(body)"
as "$notes" "$base/api/pages"
check_true big-title-400 '[[ $a =~ ^"400 invalid frontmatter: frontmatter too large ("[0-9]+" bytes, max 65536)"$ && $(count) == "$n" && ! -e "$vault/fresh" && $code == 200 && $(jq length "$work/body") == "$n" ]]' "${a:0:200}" "$n $(count) $code"
post_page "$sec" "{\"title\":\"Tags\",\"tags\":[\"$big\"]}"
check_true big-tags-400 '[[ $code == 400 && $(count) == "$n" ]]' "$code ${a:0:100}"
post_page "$sec" '{"title":"x","folder":"notes/.hidden"}'
check_true dot-folder-400 '[[ $code == 400 && $(body) == "folder path cannot contain hidden (dot) segments" ]]' "$code $(body)"
post_page "$sec" '{"title":"x","folder":"notes/_media"}'
check_true media-folder-refused '[[ $code == 500 && $(body) == "invalid folder name: invalid segment in path: _media" && ! -e "$vault/notes/_media" ]]' "$code $(body)"

# Search.
as "$notes" "$base/api/search?q=fourth"
a=$(jq -c '[.[].path]' "$work/body")
as "$notes" "$base/api/search?q=x&scope=secrets"
b="$code $(body)"
as "$sec" "$base/api/search?q=Bank&scope=secrets"
c=$(jq -c '[.[] | [.path, (.score|type)]]' "$work/body")
as "$sec" "$base/api/search?scope=all"
check_true search '[[ $a == "[\"$plan\"]" && $b == "403 Notes token cannot search with scope=secrets" && $c == "[[\"$bank\",\"number\"]]" && $code == 400 && $(body) == "Failed to deserialize query string: missing field \`q\`" ]]' "$a" "$b" "$c" "$code $(body)"

# A page encrypted as a whole: a placeholder for Notes, the body for Secrets, and a Secrets
# PUT seals the new content as one value whatever it holds.
post_page "$sec" '{"title":"Vaulted","content":"whole body text\n"}'
vaulted=$(jq -r .path "$work/body")
if on_devhost; then
    send toggle_encryption "$(jq -cn --arg p "$vaulted" '{path:$p}')"
else
    # Encrypting a whole page is a desktop command, not a route: the outside peer seals the file.
    sealed=$("$py" "$peer" seal "$key_hex" "$(printf 'whole body text\n' | xxd -p | tr -d '\n')")
    sed -i "s/^encrypted: false$/encrypted: true/; s|^whole body text$|$sealed|" "$vault/$vaulted"
fi
as "$notes" "$base/api/pages/$(enc "$vaulted")"
a=$(jq -c '[.content, .meta.title, .meta.encrypted]' "$work/body")
as "$sec" "$base/api/pages/$(enc "$vaulted")"
b=$(jq -c .content "$work/body")
as "$sec" -X PUT -H 'Content-Type: application/json' -d "$pem" "$base/api/pages/$(enc "$vaulted")"
c="$code $(jq -c .meta.encrypted "$work/body")"
opened=$("$py" "$peer" open "$key_hex" "$vault/$vaulted" | xxd -r -p)
as "$notes" -X DELETE "$base/api/pages/$(enc "$vaulted")"
check_true whole-body-page '[[ $a == "[\"[REDACTED — full-body encrypted page]\",\"Vaulted\",true]" && $b == "\"whole body text"* && $c == "200 true" && $opened == *"BEGIN RSA PRIVATE KEY"* && $(grep -c "BEGIN RSA" "$vault/$vaulted") == 0 && $code == 403 ]]' "$a" "$b" "$c" "$opened" "$code $(body)"

# DELETE by a Notes client: in the trash, out of search, committed after the batch delay.
as "$notes" -X DELETE "$base/api/pages/$(enc "$bank")"
check_true notes-delete-secrets-403 '[[ $code == 403 && $(body) == "Notes token cannot delete pages containing secrets" ]]' "$code $(body)"
tracked() { [[ -n $(git -C "$vault" ls-files -- "$plan" 2>/dev/null) ]]; }
until_true tracked
as "$notes" -X DELETE "$base/api/pages/$(enc "$plan")"
a="$code $(wc -c <"$work/body")"
as "$notes" "$base/api/search?q=fourth"
check_true notes-delete-204 '[[ $a == "204 0" && ! -e "$vault/$plan" && $(grep -l "^title: Plan$" "$vault"/.securenotes/trash/*.md | wc -l) == 1 && $(body) == "[]" ]]' "$a" "$(ls "$vault/.securenotes/trash")" "$(body)"
deleted() { git -C "$vault" log -1 --diff-filter=D --format= --name-only 2>/dev/null | grep -qxF "$plan"; }
until_true deleted
check_true delete-committed 'deleted && ! tracked && committed_as "$vault" "$plan" Plan' "$(git -C "$vault" log --format=%s --name-status | head -20)"

# Keys locked away: the page route refuses, the list still answers, search has no index. The
# headless host has no lock: its vault stays unlocked until it stops.
if on_devhost; then
    send key_lock_vault '{}'
    as "$sec" "$base/api/pages/general%2Fhand.md"
    a="$code $(body)"
    as "$notes" "$base/api/pages"
    b=$code
    as "$notes" "$base/api/search?q=zebra"
    check_true key-locked '[[ $a == "403 Vault is locked" && $b == 200 && $code == 503 && $(body) == "Search not initialized" ]]' "$a" "$b $code $(body)"
fi

stop_api_host
finish
