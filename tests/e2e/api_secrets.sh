#!/bin/bash
# The credential routes (store, list, read by field) and the generator routes of the local API
# through one `nuvrel-devhost call --stdin` process, driven with curl and judged with jq, git and
# python3 (blocks opened with python-cryptography, words against Debian's diceware EFF list, UUIDs
# by Python's uuid module).
# Usage: api_secrets.sh PATH-TO-nuvrel-devhost PATH-TO-pages_secret_peer.py
set -u
host="$1"
peer="$2"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
notes=nvrn_$(printf '1%.0s' {1..64})
sec=nvrs_$(printf '2%.0s' {1..64})
sec2=nvrs_$(printf '3%.0s' {1..64})
ns_a=nvrs_$(printf '4%.0s' {1..64})
write_clients "c-notes|Notes tool|Notes|$notes|" "c-sec|Secrets tool|Secrets|$sec|" "c-sec2|Second tool|Secrets|$sec2|" \
    "c-ns|Agent A|Secrets|$ns_a|a"
set_config local_api_enabled true
set_config local_api_port 0
set_config secret_read_rate_limit_per_minute 1000
key_hex=$(master_key_hex)

mkfifo "$work/in"
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
send local_api_status '{}'
port=$(jq -r '.port' <<<"$reply")
check_true started '[[ $port -gt 0 ]]' "$reply" "$(cat "$work/err")"
base="http://127.0.0.1:$port"
post() { as "$1" -X POST -H 'Content-Type: application/json' --data-binary "$3" "$base$2"; }
store() { post "$1" /api/secrets "$2"; }
ctype() { tr -d '\r' <"$work/headers" | sed -n 's/^content-type: //Ip'; }
# A page path as references write it: each piece URI-encoded, "/" kept.
ref_path() { jq -rn --arg p "$1" '$p | split("/") | map(@uri) | join("/")'; }
service_pages() { grep -lx "title: $1" "$vault"/ai/*.md 2>/dev/null | wc -l; }

# Two labels for one service: one page in "ai", both blocks sealed, references to each field.
store "$sec" '{"service":"billing","label":"Personal","fields":{"username":"ann@home.example","password":"Pw-Personal-1"},"tags":["billing"]}'
a=$code
first=$(body)
store "$sec" '{"service":"billing","label":"Work","fields":{"username":"ann@work.example","password":"Pw-Work-2"},"tags":["billing"]}'
second=$(body)
path=$(jq -r .path <<<"$first")
file="$vault/$path"
check_true store-one-page '[[ $a == 200 && $code == 200 && $path == ai/* && $path != ai/*/* && $(jq -r .path <<<"$second") == "$path" && $(service_pages billing) == 1 ]]' "$a $first" "$code $second"
check_true store-sealed '[[ $(grep -c "^enc:v1:" "$file") == 2 ]] && ! grep -q "Pw-Personal-1\|Pw-Work-2\|ann@" "$file"' "$(cat "$file")"
opened=$("$py" "$peer" open "$key_hex" "$file" | xxd -r -p)
check_true store-sealed-peer '[[ $opened == *"password: Pw-Personal-1"* && $opened == *"password: Pw-Work-2"* && $opened == *"username: ann@work.example"* ]]' "$opened"
check_true store-front-matter '[[ $(jq -c "[.title, .folder, .tags, .agent_ns, .custom_meta, has(\"warnings\")]" <<<"$second") == "[\"billing\",\"ai\",[\"billing\"],\"mcp\",{\"source\":\"mcp\"},false]" ]] && grep -qx "folder: ai" "$file"' "$second"
rp=$(ref_path "$path")
check_true store-references '[[ $(jq -c .references <<<"$first") == "{\"password\":\"nuvrel://secret/$rp?block=Personal#password\",\"username\":\"nuvrel://secret/$rp?block=Personal#username\"}" && $(jq -r .references.password <<<"$second") == "nuvrel://secret/$rp?block=Work#password" ]]' "$first"
until_true 'subjects | grep -q "^Update: billing"'
check_true store-recorded 'subjects | grep -q "^Update: billing" && git -C "$vault" fsck --no-progress 2>/dev/null' "$(subjects | head -5)"

store "$notes" '{"service":"billing","label":"Notes","fields":{"password":"x"}}'
check_true store-notes-403 '[[ $code == 403 && $(body) == "{\"error\":{\"code\":\"SCOPE_INSUFFICIENT\",\"message\":\"Notes token cannot store secrets\"}}" && $(grep -c "^enc:v1:" "$file") == 2 ]]' "$code $(body)"

# Field names no field line can carry: 422 naming the name and the characters allowed, before
# anything is written (the service's page byte for byte as it was, no page for a new service).
field_name_text() {
    echo "Failed to deserialize the JSON body into the target type: invalid value: string \"$1\", expected a field name of ASCII letters, digits, spaces, hyphens, full stops and underscores at line 1 column $2"
}
before=$(sha256sum <"$file")
store "$sec" '{"service":"billing","label":"Personal","fields":{"password":"Pw-New-3","a:b":"x"}}'
check_true store-field-name-422 '[[ $code == 422 && $(body) == "$(field_name_text a:b 77)" && $(sha256sum <"$file") == "$before" ]]' "$code $(body)"
# The name is the last member; its closing quote stands 6 bytes before the end of the body.
for name in 'api key#2' ':::' '' '   ' ' lead' 'trail ' 'naïve' 'tab'$'\t'; do
    json=$(jq -cn --arg n "$name" '{service:"fresh",label:"L",fields:{($n):"v"}}')
    store "$sec" "$json"
    want=$(field_name_text "$(jq -rn --arg n "$name" '$n | tojson | .[1:-1]')" $(($(printf %s "$json" | wc -c) - 6)))
    check_true "store-field-name-422 '$name'" '[[ $code == 422 && $(body) == "$want" && $(service_pages fresh) == 0 ]]' "$code $(body)" "want $want"
done
store "$sec" '{"service":"fresh","label":"L","fields":{"API Key.2_x-y":"v"}}'
a=$code
as "$sec" "$base/api/pages/$(jq -rn --arg p "$(jq -r .path "$work/body")" '$p|@uri')/secret"
check_true store-field-name-allowed '[[ $a == 200 && $(jq -c .items[0].fields "$work/body") == "{\"API Key.2_x-y\":\"v\"}" ]]' "$a $code $(body)"

# Ten stores at once for a new service: one page holding every label.
seq 0 9 | xargs -P 10 -I{} curl -s -m 60 -o /dev/null -w '%{http_code}\n' -H "Authorization: Bearer $sec" \
    -H 'Content-Type: application/json' --data-binary '{"service":"rush","label":"L{}","fields":{"password":"v{}"}}' \
    "$base/api/secrets" >"$work/codes"
as "$sec" "$base/api/secrets?q=rush"
check_true store-concurrent-one-page '[[ $(sort -u "$work/codes") == 200 && $(service_pages rush) == 1 && $(jq -c "[.[].label] | sort" "$work/body") == "[\"L0\",\"L1\",\"L2\",\"L3\",\"L4\",\"L5\",\"L6\",\"L7\",\"L8\",\"L9\"]" && $(jq "[.[].page_path] | unique | length" "$work/body") == 1 ]]' "$(sort "$work/codes" | uniq -c)" "$(body)" "$(ls "$vault/ai")"

# The advice for one field holding an identity and a secret under another name.
store "$sec" '{"service":"advice","label":"Main","fields":{"login":"a@b.c / hunter2"}}'
expected=$(jq -cn '["the field \"login\" holds an identity and a secret in one value; split it into separate `username` and `password` fields", "the field \"login\" looks like a credential field but is not one autofill looks for; rename it to `username` and move any explanation into a `notes` field"]')
check_true store-warnings '[[ $code == 200 && $(jq -c .warnings "$work/body") == "$expected" ]]' "$code $(body)"

# Front matter over the bound: refused, and no empty service page left behind.
big=$(head -c 70000 /dev/zero | tr '\0' 't')
store "$sec" "{\"service\":\"bulky\",\"label\":\"L\",\"tags\":[\"$big\"]}"
check_true store-front-matter-bound '[[ $code == 400 && $(jq -r .error.code "$work/body") == BAD_REQUEST && $(service_pages bulky) == 0 ]]' "$code $(head -c 300 "$work/body")"

# One page's blocks field by field for Secrets, labels only for Notes.
as "$sec" "$base/api/pages/$(jq -rn --arg p "$path" '$p|@uri')/secret"
check_true read-secrets '[[ $code == 200 && $(jq -c "[.items[].label]" "$work/body") == "[\"Personal\",\"Work\"]" && $(jq -cS ".items[0].fields" "$work/body") == "{\"password\":\"Pw-Personal-1\",\"username\":\"ann@home.example\"}" && $(jq -cS ".items[1].fields" "$work/body") == "{\"password\":\"Pw-Work-2\",\"username\":\"ann@work.example\"}" && $(jq -c ".items[0].references" "$work/body") == "$(jq -c .references <<<"$first")" && $(jq -c ".items[1].references" "$work/body") == "$(jq -c .references <<<"$second")" ]]' "$code $(body)"
as "$notes" "$base/api/pages/$(jq -rn --arg p "$path" '$p|@uri')/secret"
check_true read-notes-redacted '[[ $code == 200 && $(body) == "{\"items\":[{\"label\":\"Personal\",\"fields\":{\"redacted\":true}},{\"label\":\"Work\",\"fields\":{\"redacted\":true}}]}" ]]' "$code $(body)"

# The list finds by label, never shows a field name or a value, and hides "encrypted" from Notes.
as "$sec" "$base/api/secrets?q=PERS"
a="$code $(jq -c "[.[] | [.label, .encrypted, .page_title, .page_path, .folder, .tags, .reference_prefix]]" "$work/body")"
leak=$(grep -c 'Pw-\|ann@\|username\|password' "$work/body")
as "$notes" "$base/api/secrets?q=PERS"
check_true list-finds-personal '[[ $a == "200 [[\"Personal\",true,\"billing\",\"$path\",\"ai\",[\"billing\"],\"nuvrel://secret/$rp?block=Personal#\"]]" && $leak == 0 && $code == 200 && $(jq -c "[.[] | has(\"encrypted\")]" "$work/body") == "[false]" ]] && ! grep -q "Pw-\|ann@\|username\|password" "$work/body"' "$a" "$code $(body)"

# A client held to namespace "a" reads nothing of "ai/memory/b" and does not see its blocks listed.
mkdir -p "$vault/ai/memory/b"
sed 's/^folder: .*/folder: ai\/memory\/b/; s/^id: .*/id: memo-b/; s/^title: .*/title: memo/' "$file" >"$vault/ai/memory/b/memo.md"
as "$ns_a" "$base/api/pages/ai%2Fmemory%2Fb%2Fmemo.md/secret"
a="$code $(jq -r .error.code "$work/body")"
as "$ns_a" "$base/api/pages/memo-b/secret"
b="$code $(jq -r .error.code "$work/body")"
as "$ns_a" "$base/api/secrets"
c=$(jq '[.[] | select(.page_path | startswith("ai/memory/"))] | length' "$work/body")
as "$sec" "$base/api/secrets"
check_true namespace-held '[[ $a == "403 SCOPE_INSUFFICIENT" && $b == "403 SCOPE_INSUFFICIENT" && $c == 0 && $(jq "[.[] | select(.page_path == \"ai/memory/b/memo.md\")] | length" "$work/body") == 2 ]]' "$a" "$b" "$c $(body)"

# Generators, for either scope.
post "$notes" /api/generate/password '{"length":2}'
a="$code $(jq -r '.value | length' "$work/body")"
post "$sec" /api/generate/password '{}'
check_true password-clamped-and-required '[[ $a == "200 4" && $code == 422 && $(body) == "Failed to deserialize the JSON body into the target type"* ]]' "$a" "$code $(body)"
post "$sec" /api/generate/passphrase '{"word_count":4}'
judged=$("$py" - "$work/body" <<'PY'
import json, math, pathlib, sys, diceware
reply = json.load(open(sys.argv[1]))
eff_path = pathlib.Path(diceware.__file__).parent / "wordlists" / "wordlist_en_eff.txt"
eff = {line.split("\t")[1] for line in eff_path.read_text(encoding="ascii").splitlines()}
# Some list words carry a hyphen themselves ("t-shirt"), so the value is split by the list, not by "-".
def words(rest, n):
    return rest in eff if n == 1 else any(
        rest[:i] in eff and words(rest[i + 1:], n - 1) for i, c in enumerate(rest) if c == "-")
print(words(reply["value"], 4) and abs(reply["entropy_bits"] - 4 * math.log2(7776)) < 1e-9
      and f"{reply['entropy_bits']:.1f}" == "51.7"
      and list(reply["strength"]) == ["entropy_bits", "crack_time_display", "score", "label", "suggestions"])
PY
)
check_true passphrase-eff '[[ $code == 200 && $judged == True ]]' "$code $(body)"
# More symbols than one byte can index: the request still ends, with symbols of the set only.
set300=$("$py" -c 'import json; print(json.dumps("".join(chr(0x100 + i) for i in range(300))))')
post "$sec" /api/generate/password "{\"length\":64,\"uppercase\":false,\"lowercase\":false,\"numbers\":false,\"special\":true,\"custom_special\":$set300}"
judged=$("$py" -c 'import json, sys; v = json.load(open(sys.argv[1]))["value"]; print(len(v) == 64 and all(0x100 <= ord(c) < 0x100 + 300 for c in v))' "$work/body" 2>&1)
check_true password-wide-set '[[ $code == 200 && $judged == True ]]' "$code $(body)"
# A pool of one character said 200 times offers one choice per position: no bits.
bangs=$(printf '!%.0s' {1..200})
post "$sec" /api/generate/password "{\"length\":32,\"uppercase\":false,\"lowercase\":false,\"numbers\":false,\"special\":true,\"custom_special\":\"$bangs\"}"
check_true password-repeated-pool '[[ $code == 200 && $(jq -c "[.value == (\"!\" * 32), .entropy_bits < 0.001, .strength.label]" "$work/body") == "[true,true,\"Very Weak\"]" ]]' "$code $(body)"
# A common word with a digit looks varied by its classes alone; the dictionary sees it.
post "$sec" /api/generate/strength '{"password":"password1"}'
check_true strength-common-word '[[ $code == 200 && $(jq -c "[.score <= 1, (.label | IN(\"Weak\", \"Very Weak\")), keys_unsorted]" "$work/body") == "[true,true,[\"entropy_bits\",\"crack_time_display\",\"score\",\"label\",\"suggestions\"]]" ]]' "$code $(body)"

post "$sec" /api/generate/bulk '{"type":"uuid","count":1000}'
judged=$("$py" - "$work/body" <<'PY'
import json, sys, uuid
vals = json.load(open(sys.argv[1]))
print(len(vals) == 100 == len(set(vals)) and all(
    uuid.UUID(v).version == 4 and uuid.UUID(v).variant == uuid.RFC_4122 and str(uuid.UUID(v)) == v for v in vals))
PY
)
check_true bulk-uuid-100 '[[ $code == 200 && $judged == True ]]' "$code $(head -c 300 "$work/body")"
post "$sec" /api/generate/bulk '{"type":"uuid","count":0,"options":"ignored"}'
a="$code $(jq length "$work/body")"
post "$sec" /api/generate/bulk '{"type":"pin","options":{"length":6}}'
b="$code $(jq -c '[length, (map(test("^[0-9]{6}$")) | unique)]' "$work/body")"
check_true bulk-counts '[[ $a == "200 1" && $b == "200 [10,[true]]" ]]' "$a" "$b"
post "$sec" /api/generate/bulk '{"type":"Password"}'
check_true bulk-unknown-type '[[ $code == 400 && $(body) == "Unknown type: Password" && $(ctype) == "text/plain; charset=utf-8" ]]' "$code $(body) $(ctype)"
as "$sec" -X POST -H 'Content-Type: text/plain' --data-binary '{"type":"uuid"}' "$base/api/generate/bulk"
check_true bulk-text-plain-415 '[[ $code == 415 && $(body) == "Expected request with \`Content-Type: application/json\`"* ]]' "$code $(body)"

# A store is not a secret read: with a budget of one a minute, stores go on, the second read waits.
set_config secret_read_rate_limit_per_minute 1
codes=
for l in A B C; do
    store "$sec2" "{\"service\":\"budget\",\"label\":\"$l\",\"fields\":{\"password\":\"x\"}}"
    codes+="$code "
done
as "$sec2" "$base/api/pages/$(jq -r .id "$work/body")/secret"
codes+="$code "
as "$sec2" "$base/api/pages/$(jq -rn --arg p "$path" '$p|@uri')/secret"
check_true store-not-limited '[[ $codes$code == "200 200 200 200 429" ]]' "$codes$code $(body)"
set_config secret_read_rate_limit_per_minute 1000

# With the key locked away a Notes client is still refused for its scope, a Secrets client for the lock.
send key_lock_vault '{}'
store "$notes" '{"service":"billing","label":"Late","fields":{"password":"x"}}'
a="$code $(body)"
store "$sec" '{"service":"billing","label":"Late","fields":{"password":"x"}}'
check_true locked-store '[[ $a == "403 {\"error\":{\"code\":\"SCOPE_INSUFFICIENT\",\"message\":\"Notes token cannot store secrets\"}}" && $code == 403 && $(jq -c "[.error.code, .error.details]" "$work/body") == "[\"VAULT_LOCKED\",{\"reason\":\"Vault is locked\"}]" && $(grep -c "^enc:v1:" "$file") == 2 ]]' "$a" "$code $(body)"

exec 3>&-
until_true '! kill -0 "$pid" 2>/dev/null'
pid=
finish
