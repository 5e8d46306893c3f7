#!/bin/bash
# The sharing commands through one `nuvrel-devhost call --stdin` process against the sharing
# stand-in: uploads (route, header order, the exact package), packages opened by python3-argon2
# and python3-cryptography, links, opening and previewing, the stand-in's refusals, imports judged
# on disk and by git, e-mail registration and the server check.
# Usage: sharing.sh PATH-TO-nuvrel-devhost STANDINS-DIR
set -u
host="$1"
standins="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"
py=/usr/bin/python3
work_dir
session_pid=
private_home
mkdir -p "$HOME"
printf '[init]\n\tdefaultBranch = main\n[user]\n\tname = t\n\temail = t@t\n' >"$HOME/.gitconfig"
pw='correct horse battery'
log="$work/host.log"
a="$work/a"
b="$work/b"

start_standin --prints "$work/port" stand-in-started $py "$standins/sharing_service.py"
server="http://127.0.0.1:$standin_port"
export NUVREL_TEST_SERVICE_ORIGIN="$server"
token="acct_share_$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"

# --- Helpers ---------------------------------------------------------------------------------
# req N: the request at index N (negative from the end) as recorded.
req() { requests | jq -c ".[$1]"; }
# own_headers N: the names, in order, of the program's own headers of request N.
own_headers() {
    req "$1" | jq -c '[.headers[][0] | ascii_downcase
        | select(. == "authorization" or . == "x-device-id" or . == "content-type" or . == "x-share-recipient")]'
}
header() { req "$1" | jq -r --arg n "$2" '[.headers[] | select(.[0] | ascii_downcase == $n) | .[1]] | join(",")'; }
body() { req "$1" | jq -r .body | base64 -d; }
# everything_sent: every request's path, headers and body as text, one after another.
everything_sent() {
    requests | $py -c '
import base64, json, sys
for r in json.load(sys.stdin):
    print(r["method"], r["path"])
    for k, v in r["headers"]:
        print(k + ": " + v)
    print(base64.b64decode(r["body"]).decode("utf-8", "replace"))'
}
# sends_nothing NAME CALL JSON WANT: the call answers WANT and no request reaches the stand-in.
sends_nothing() {
    local n
    n=$(count)
    say "$2" "$3"
    check "$1" "$reply|$(count)" "$4|$n"
}
# open_package PASSWORD: the package JSON on standard input opened as the format says; prints
# the plaintext, or why it does not open.
open_package() {
    $py -c '
import base64, json, sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
pkg = json.loads(sys.stdin.read())
salt = base64.b64decode(pkg["salt"], validate=True)
blob = base64.b64decode(pkg["payload"], validate=True)
key = hash_secret_raw(sys.argv[1].encode(), salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                      type=Type.ID, version=19)
sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode())' "$1" 2>&1
}
# compact: the JSON on standard input written as the package writer must write it.
compact() { $py -c 'import json,sys; print(json.dumps(json.loads(sys.stdin.read()), separators=(",", ":"), ensure_ascii=False))'; }
# seconds_between A B: B - A for two date-time texts, in seconds with fractions.
seconds_between() {
    $py -c 'import sys; from datetime import datetime as d; f=lambda t: d.fromisoformat(t.replace("Z", "+00:00")); print((f(sys.argv[2]) - f(sys.argv[1])).total_seconds())' "$1" "$2"
}
# seal_package PASSWORD TYPE PLAINTEXT [SALT-BYTES [PAYLOAD-BYTES]]: a package as another sender
# would seal it; the payload cut to PAYLOAD-BYTES when given.
seal_package() {
    $py -c '
import base64, json, os, sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
password, kind, plain = sys.argv[1:4]
salt = os.urandom(int(sys.argv[4]) if len(sys.argv) > 4 else 16)
key = hash_secret_raw(password.encode(), salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                      type=Type.ID, version=19) if len(salt) >= 8 else bytes(32)
nonce = os.urandom(12)
blob = nonce + AESGCM(key).encrypt(nonce, plain.encode(), None)
if len(sys.argv) > 5:
    blob = blob[:int(sys.argv[5])]
print(json.dumps({"nuvrel_share": 1, "type": kind, "created_at": "2026-01-01T00:00:00Z", "title": "t",
                  "salt": base64.b64encode(salt).decode(), "payload": base64.b64encode(blob).decode()},
                 separators=(",", ":")))' "$@"
}
stamp_in() { $py -c 'import sys; from datetime import datetime, timedelta, timezone as z; print((datetime.now(z.utc) + timedelta(hours=float(sys.argv[1]))).strftime("%Y-%m-%dT%H:%M:%SZ"))' "$1"; }

# --- Vault A: a page with a secret block, an image embed and tags; the account token ----------
for v in "$a" "$b"; do
    "$host" call create_vault "$(jq -cn --arg p "$pw" --arg d "$v" '{password: $p, vaultDir: $d}')" >/dev/null 2>>"$log" ||
        abort create-vault "$v"
done
settings "$a"
session_start "$a" 1
body_text=$'Keys for the café\n:::secret[Mail]\nuser: alice\n\nport: 8443:tls\nnote\npass: Zebra-Quartz-9081\n:::\nsee ![diagram](_media/d.png) and ![](_media/e.png) ![x](../_media/f.png)\n'
say create_page "$(jq -cn --arg c "$body_text" '{title: "Keys", folder: "personal", content: $c}')"
path=$(jq -r .path <<<"$reply")
[[ -f "$a/$path" ]] || abort page-made "$reply"
say update_tags "$(jq -cn --arg p "$path" '{path: $p, tags: ["mail", "ops"]}')"
grep -q 'Zebra-Quartz-9081' "$a/$path" && abort page-encrypted "the secret lies in clear"
say read_page "$(jq -cn --arg p "$path" '{path: $p}')"
check page-reads-back "$(jq -c '[.content, .meta.tags]' <<<"$reply")" "$(jq -cn --arg c "$body_text" '[$c, ["mail", "ops"]]')"

# --- A secret share with a recipient, burnt after reading --------------------------------------
sp='share pass phrase'
say create_secret_share "$(jq -cn --arg p "$path" --arg w "$sp" \
    '{path: $p, secretLabel: "Mail", password: $w, expiresHours: 24, recipientEmail: "bob@example.com", burnAfterReading: true}')"
secret_reply="$reply"
pkg=$(jq -r .package_json <<<"$secret_reply")
[[ -n $pkg && $pkg != null ]] || abort secret-share-created "$reply"
check secret-upload-route "$(req -1 | jq -r '.method + " " + .path')" "POST /api/v1/shares?burn=true"
check secret-upload-header-order "$(own_headers -1)" '["authorization","x-device-id","content-type","x-share-recipient"]'
device=$(header -1 x-device-id)
check secret-upload-headers "$(header -1 authorization)|$(header -1 content-type)|$(header -1 x-share-recipient)" \
    "Bearer $token|application/json|bob@example.com"
check_true device-id-form '[[ $device =~ ^[0-9a-f]{32}$ ]]' "$device"
identity="$a/.securenotes/internal/sharing-identity.json"
check identity-file "$(stat -c %a "$identity" 2>&1)|$(jq -r .device_id "$identity" 2>&1)" "600|$device"
check secret-body-is-package "$(body -1)" "$pkg"
check package-compact "$(compact <<<"$pkg")" "$pkg"
check package-key-order "$(jq -c keys_unsorted <<<"$pkg")" \
    '["nuvrel_share","type","created_at","expires_at","title","salt","payload"]'
check package-outer "$(jq -c '[.nuvrel_share, .type, .title, (.salt | length), (.salt | endswith("=="))]' <<<"$pkg")" \
    '[1,"secret","Mail",24,true]'
check share-reply-keys "$(jq -c keys_unsorted <<<"$secret_reply")|$(jq -r .url <<<"$secret_reply")" \
    "[\"id\",\"url\",\"package_json\"]|$server/s/$(jq -r .id <<<"$secret_reply")"
expires=$(jq -r .expires_at <<<"$pkg")
want=$(jq -cn --arg e "$expires" '{label: "Mail", fields: [{key: "user", value: "alice"}, {key: "port", value: "8443:tls"},
    {key: "", value: "note"}, {key: "pass", value: "Zebra-Quartz-9081"}], expires_at: $e}')
check secret-payload-opens "$(open_package "$sp" <<<"$pkg")" "$want"
span=$(seconds_between "$(jq -r .created_at <<<"$pkg")" "$expires")
check_true expiry-24-hours "$py -c 'import sys; s=float(sys.argv[1]); sys.exit(not 86400 - 60 < s <= 86400)' $span" "$span"
check_true no-secret-sent '! everything_sent | grep -qe Zebra-Quartz-9081 -e "$sp" -e 8443:tls'

# --- A password-less page share: the code rides only in the link ------------------------------
say create_passwordless_page_share "$(jq -cn --arg p "$path" '{path: $p, expiresHours: 0, burnAfterReading: false}')"
link=$(jq -r .url <<<"$reply")
page_pkg=$(jq -r .package_json <<<"$reply")
page_id=$(jq -r .id <<<"$reply")
code=${link#*#}
check_true link-form '[[ $link == "$server/s/$page_id#"* && $code =~ ^[A-Za-z0-9_-]{43}$ ]]' "$reply"
check page-upload "$(req -1 | jq -r '.method + " " + .path')|$(own_headers -1)" \
    'POST /api/v1/shares|["authorization","x-device-id","content-type"]'
check_true code-never-sent '! everything_sent | grep -qF -- "$code"'
check page-package-no-expiry "$(jq -c '[keys_unsorted, .type, .title]' <<<"$page_pkg")" \
    '[["nuvrel_share","type","created_at","title","salt","payload"],"page","Keys"]'
shared_text=$'Keys for the café\n:::secret[Mail]\nuser: alice\n\nport: 8443:tls\nnote\npass: Zebra-Quartz-9081\n:::\nsee [Image: diagram] and [Image] ![x](../_media/f.png)\n'
want=$(jq -cn --arg c "$shared_text" '{title: "Keys", tags: ["mail", "ops"], folder: "personal", content: $c}')
check page-payload-opens "$(open_package "$code" <<<"$page_pkg")" "$want"
say open_share "$(jq -cn --arg l "$link" '{shareId: $l, password: ""}')"
opened="$reply"
check open-by-link "$opened" "$(jq -c '{type: "page"} + .' <<<"$want")"
say open_share "$(jq -cn --arg l "  $page_id  " --arg c "$code" '{shareId: $l, password: $c}')"
check open-bare-id-with-code-as-password "$reply" "$opened"
say open_share "$(jq -cn --arg l "$link" '{shareId: $l, password: "not the code at all"}')"
check wrong-password "$reply" '"Decryption"'
# References refused before anything is sent.
while IFS='|' read -r name ref want; do
    sends_nothing "$name" open_share "$(jq -cn --arg r "$ref" '{shareId: $r, password: "whatever pass"}')" "$want"
done <<EOF
id-17-letters|abcdefghijklmnopq|{"InvalidPackage":"invalid share ID format"}
id-dash|abc-def|{"InvalidPackage":"invalid share ID format"}
id-underscore|$server/s/abc_def|{"InvalidPackage":"invalid share ID format"}
id-trailing-slash|$server/s/$page_id/|{"InvalidPackage":"invalid share ID format"}
id-empty||{"InvalidPackage":"invalid share ID format"}
EOF
sends_nothing needs-access-code open_share "$(jq -cn --arg l "$server/s/$page_id#" '{shareId: $l, password: ""}')" \
    '{"InvalidPackage":"this share needs its access code"}'
sends_nothing needs-access-code-bare open_share "$(jq -cn --arg l "$page_id" '{shareId: $l, password: ""}')" \
    '{"InvalidPackage":"this share needs its access code"}'

# --- Opening the burnt secret share, then the stand-in's refusals -------------------------------
secret_id=$(jq -r .id <<<"$secret_reply")
say open_share "$(jq -cn --arg l "$server/s/$secret_id?x=1" --arg w "$sp" '{shareId: $l, password: $w}')"
check open-secret "$reply" "$(open_package "$sp" <<<"$pkg" | jq -c '{type: "secret"} + .')"
check open-sent-bare-get "$(req -1 | jq -r '.method + " " + .path')|$(own_headers -1)" "GET /api/v1/shares/$secret_id|[]"
say open_share "$(jq -cn --arg l "$secret_id" --arg w "$sp" '{shareId: $l, password: $w}')"
check burnt-is-expired "$reply" '"Expired"'
say open_share '{"shareId":"Zz404nothere","password":"whatever pass"}'
check unknown-share "$reply" '{"InvalidPackage":"share not found"}'
v2=$(jq -c '.nuvrel_share = 2' <<<"$page_pkg")
v2_id=$(control shares -X POST --data-binary "$(jq -cn --arg p "$v2" '{package: $p}')" | jq -r .id)
say open_share "$(jq -cn --arg l "$v2_id#$code" '{shareId: $l, password: ""}')"
check format-2 "$reply" '{"InvalidPackage":"unsupported format version"}'
# Statuses the fetch does not map itself.
while IFS='|' read -r name status reply_body want; do
    post replies "$(jq -cn --argjson s "$status" --arg b "$reply_body" '{method: "GET", path: "/api/v1/shares/", status: $s, body: $b}')"
    say open_share "$(jq -cn --arg l "$page_id#$code" '{shareId: $l, password: ""}')"
    check "$name" "$reply" "$want"
done <<'EOF'
fetch-410|410|{"error":"gone"}|"Expired"
fetch-404-text|404|not here|{"InvalidPackage":"share not found"}
fetch-500-json|500|{"error":"broken"}|{"Server":"500 Internal Server Error: broken"}
fetch-503-text|503|down for a while|{"Server":"503 Service Unavailable: down for a while"}
EOF
# Packages sealed elsewhere: what the payload holds decides.
while IFS='|' read -r name kind plain salt_len cut want; do
    extra=()
    [[ -n $salt_len ]] && extra=("$salt_len" $cut)
    other=$(seal_package "other pass 123" "$kind" "$plain" "${extra[@]}")
    other_id=$(control shares -X POST --data-binary "$(jq -cn --arg p "$other" '{package: $p}')" | jq -r .id)
    say open_share "$(jq -cn --arg l "$other_id" '{shareId: $l, password: "other pass 123"}')"
    if [[ $want == reader-fault ]]; then
        check "$name" "$(jq -c 'keys_unsorted' <<<"$reply")" '["InvalidPackage"]' "reply: $reply"
    else
        check "$name" "$reply" "$want"
    fi
done <<'EOF'
payload-expired|secret|{"label":"L","fields":[],"expires_at":"2020-01-01T00:00:00Z"}|||"Expired"
payload-future|secret|{"label":"L","fields":[],"expires_at":"2999-01-01T00:00:00.250Z"}|||{"type":"secret","label":"L","fields":[],"expires_at":"2999-01-01T00:00:00.250Z"}
unknown-type|Page|{"title":"t","tags":[],"folder":"f","content":"c"}|||{"InvalidPackage":"unknown type: Page"}
empty-fields|secret|{"label":"L","fields":[]}|||{"type":"secret","label":"L","fields":[]}
payload-27-bytes|secret|{"label":"L","fields":[]}|16|27|"Decryption"
salt-4-bytes|secret|{"label":"L","fields":[]}|4||{"Encryption":"key derivation failed: salt is too short"}
page-payload-fault|page|{"title":"t"}|||reader-fault
EOF
post replies '{"method":"POST","path":"/api/v1/shares","status":409,"json":{"error":"nope"}}'
say create_page_share "$(jq -cn --arg p "$path" '{path: $p, password: "long enough pw", expiresHours: 0, recipientEmail: null, burnAfterReading: false}')"
check upload-409 "$reply" '{"Server":"409 Conflict: nope"}'
post replies '{"method":"POST","path":"/api/v1/shares","status":200,"json":{"id":"Fixed1","url":"https://elsewhere.test/s/Fixed1","package_json":"not this"}}'
say create_page_share "$(jq -cn --arg p "$path" '{path: $p, password: "long enough pw", expiresHours: 0, recipientEmail: "", burnAfterReading: false}')"
check package-json-is-what-was-sent "$(jq -r '.id + " " + .url' <<<"$reply")|$(jq -r .package_json <<<"$reply")|$(own_headers -1)" \
    "Fixed1 https://elsewhere.test/s/Fixed1|$(body -1)|[\"authorization\",\"x-device-id\",\"content-type\"]"

# --- Preview: outer fields, "+00:00" times, expired ---------------------------------------------
say create_page_share "$(jq -cn --arg p "$path" '{path: $p, password: "long enough pw", expiresHours: 24, burnAfterReading: false}')"
day_pkg=$(jq -r .package_json <<<"$reply")
day_id=$(jq -r .id <<<"$reply")
plus() { jq -r "$1 | sub(\"Z$\"; \"+00:00\")" <<<"$day_pkg"; }
say preview_share "$(jq -cn --arg l "$server/s/$day_id#ignored" '{shareId: $l}')"
check preview-day "$reply" "$(jq -cn --arg i "$day_id" --arg c "$(plus .created_at)" --arg e "$(plus .expires_at)" \
    '{id: $i, title: "Keys", share_type: "page", created_at: $c, expires_at: $e, expired: false}')"
say preview_share "$(jq -cn --arg l "$page_id" '{shareId: $l}')"
check preview-no-expiry "$(jq -c '[keys_unsorted, .expires_at, .expired, (.created_at | endswith("+00:00"))]' <<<"$reply")" \
    '[["id","title","share_type","created_at","expires_at","expired"],null,false,true]'
past=$(jq -c --arg e "$(stamp_in -1)" '.expires_at = $e | .type = "Page"' <<<"$page_pkg")
post replies "$(jq -cn --arg b "$past" '{method: "GET", path: "/api/v1/shares/", status: 200, body: $b}')"
say preview_share '{"shareId":"Old1"}'
check preview-expired "$(jq -c '[.id, .share_type, .expired, (.expires_at | endswith("+00:00"))]' <<<"$reply")" '["Old1","Page",true,true]'

# --- Refusals before anything is sent ----------------------------------------------------------
# The password rule counts bytes: seven, or three two-byte letters, are too few.
for short in "7 bytes" "ééé"; do
    sends_nothing "short-password-$short" create_page_share \
        "$(jq -cn --arg p "$path" --arg w "$short" '{path: $p, password: $w, expiresHours: 0, burnAfterReading: false}')" '"PasswordTooShort"'
done
say create_passwordless_secret_share "$(jq -cn --arg p "$path" '{path: $p, secretLabel: "Mail", expiresHours: 0, burnAfterReading: false}')"
less_link=$(jq -r .url <<<"$reply")
check_true passwordless-secret-link '[[ $less_link =~ ^$server/s/[A-Za-z0-9]+#[A-Za-z0-9_-]{43}$ ]]' "$reply"
say create_secret_share "$(jq -cn --arg p "$path" '{path: $p, secretLabel: "Mail", password: "éééé", expiresHours: 0, burnAfterReading: false}')"
four=$(jq -r .id <<<"$reply")
say open_share "$(jq -cn --arg l "$four" '{shareId: $l, password: "éééé"}')"
check password-four-two-byte-letters "$(jq -c '[.type, .label, (.fields | length), has("expires_at")]' <<<"$reply")" '["secret","Mail",4,false]'
sends_nothing recipient-control-character create_page_share \
    "$(jq -cn --arg p "$path" '{path: $p, password: "long enough pw", expiresHours: 0, recipientEmail: "bob@example.com\r\nX-Evil: 1", burnAfterReading: false}')" \
    '{"Server":"invalid recipient e-mail address"}'
sends_nothing secret-not-found create_passwordless_secret_share \
    "$(jq -cn --arg p "$path" '{path: $p, secretLabel: "mail", expiresHours: 0, burnAfterReading: false}')" '{"SecretNotFound":"mail"}'
sends_nothing page-not-found create_passwordless_page_share \
    '{"path":"personal/none.md","expiresHours":0,"burnAfterReading":false}' '{"PageNotFound":"personal/none.md"}'

# --- Imports -------------------------------------------------------------------------------------
say import_shared_secret '{"label":"a]b","fields":[{"key":"user","value":"x:::y"},{"key":"","value":"Onyx-Lantern-4417"}],"folder":"received"}'
sec_path=$(jq -r .path <<<"$reply")
composed=$'# a\\]b\n\n:::secret[a\\]b]\nuser: x\\:\\:\\:y\nOnyx-Lantern-4417\n:::\n'
check import-secret-reply "$(jq -c '[.meta.title, .meta.folder, .meta.encrypted, .content]' <<<"$reply")" \
    "$(jq -cn --arg c "$composed" '["a]b", "received", false, $c]')"
check_true import-secret-stored-sealed \
    'grep -q "enc:v1:" "$a/$sec_path" && ! grep -qe Onyx-Lantern-4417 -e "x:::y" -e "x\\\\:" "$a/$sec_path"' "$(cat "$a/$sec_path" 2>&1)"
say read_page "$(jq -cn --arg p "$sec_path" '{path: $p}')"
check import-secret-reads-back "$(jq -c .content <<<"$reply")" "$(jq -cn --arg c "$composed" '$c')"
check_true import-secret-committed 'until_true "committed_as \"\$a\" \"\$sec_path\" \"a]b\"" 60' "$(git -C "$a" log -3 --format=%s)"
pem=$'copy below\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n-----END OPENSSH PRIVATE KEY-----\n'
say import_shared_page "$(jq -cn --arg c "$pem" '{title: "Server key", tags: ["ssh", "ops"], folder: "received", content: $c}')"
key_path=$(jq -r .path <<<"$reply")
check import-page-reply "$(jq -c '[.meta.title, .meta.tags, .content]' <<<"$reply")" \
    "$(jq -cn --arg c "$pem" '["Server key", ["ssh", "ops"], $c]')"
check_true import-page-no-pem-on-disk '[[ -f "$a/$key_path" ]] && ! grep -q BEGIN "$a/$key_path"' "$(cat "$a/$key_path" 2>&1)"
say read_page "$(jq -cn --arg p "$key_path" '{path: $p}')"
check import-page-reads-back "$(jq -c '[.meta.tags, .content]' <<<"$reply")" "$(jq -cn --arg c "$pem" '[["ssh", "ops"], $c]')"
check_true import-page-committed 'until_true "committed_as \"\$a\" \"\$key_path\" \"Server key\"" 60' "$(git -C "$a" log -3 --format=%s)"
# A page encrypted as a whole travels decrypted.
say create_passwordless_page_share "$(jq -cn --arg p "$key_path" '{path: $p, expiresHours: 0, burnAfterReading: false}')"
say open_share "$(jq -cn --arg l "$(jq -r .url <<<"$reply")" '{shareId: $l, password: ""}')"
check share-whole-encrypted-page "$(jq -c '[.title, .folder, .content]' <<<"$reply")" \
    "$(jq -cn --arg c "$pem" '["Server key", "received", $c]')"
# What open_share gave, kept: its plain secret block is sealed under this vault's key.
say import_shared_page "$(jq -c '{title, tags, folder: "received", content}' <<<"$opened")"
kept=$(jq -r .path <<<"$reply")
check_true import-opened-page-sealed 'grep -q "enc:v1:" "$a/$kept" && ! grep -q Zebra-Quartz-9081 "$a/$kept"' "$(cat "$a/$kept" 2>&1)"
check import-opened-page-reply "$(jq -c .content <<<"$reply")" "$(jq -c .content <<<"$opened")"
before=$(find "$a" -name '*.md' | wc -l)
while IFS='|' read -r name fields; do
    say import_shared_secret "$(jq -cn --argjson f "$fields" '{label: "odd", fields: $f, folder: "received"}')"
    check "$name" "$reply|$(find "$a" -name '*.md' | wc -l)" "{\"Io\":\"secret block error: InvalidInput\"}|$before"
done <<'EOF'
import-value-line-break|[{"key":"k","value":"one\ntwo"}]
import-key-carriage-return|[{"key":"k\r","value":"v"}]
import-value-escape-char|[{"key":"k","value":"a\u001bb"}]
EOF
say import_shared_secret '{"label":"two\nlines","fields":[],"folder":"received"}'
check import-label-line-break "$reply|$(find "$a" -name '*.md' | wc -l)" "{\"Io\":\"secret block error: InvalidInput\"}|$before"

# --- E-mail registration and the server check ----------------------------------------------------
say get_email_state '{}'
check email-state-new "$reply" '[null,false]'
n=$(count)
say register_email '{"email":" Bob@Example.com"}'
check register-reply "$reply" null
check register-request "$(req -1 | jq -r '.method + " " + .path')|$(own_headers -1)|$(body -1)" \
    "POST /api/v1/register|[\"content-type\"]|{\"device_id\":\"$device\",\"email\":\" Bob@Example.com\"}"
say get_email_state '{}'
check email-state-registered "$reply" '[" Bob@Example.com",false]'
say check_server '{}'
check check-unverified "$reply|$(body -1)" \
    "{\"shares\":[],\"update\":null}|{\"device_id\":\"$device\",\"app_version\":\"4.2.0\",\"email\":null}"
post replies '{"method":"POST","path":"/api/v1/verify","status":400,"json":{"error":"the code is not right"}}'
say verify_email '{"email":"bob@example.com","code":"000000"}'
say get_email_state '{}'
check verify-refused "$reply" '[" Bob@Example.com",false]'
mail_code=$(control mail | jq -r '.[-1].code')
say verify_email "$(jq -cn --arg c "$mail_code" '{email: "bob@example.com", code: $c}')"
check verify-reply "$reply|$(body -1)" \
    "null|{\"device_id\":\"$device\",\"email\":\"bob@example.com\",\"code\":\"$mail_code\"}"
say get_email_state '{}'
check email-state-verified "$reply" '["bob@example.com",true]'
say create_page_share "$(jq -cn --arg p "$path" '{path: $p, password: "long enough pw", expiresHours: 2, recipientEmail: "bob@example.com", burnAfterReading: false}')"
bob_id=$(jq -r .id <<<"$reply")
say check_server '{}'
check check-verified-body "$(body -1)" "{\"device_id\":\"$device\",\"app_version\":\"4.2.0\",\"email\":\"bob@example.com\"}"
check check-pending "$(jq -c '[.shares[] | [keys_unsorted, .id, .from_device]], .update' <<<"$reply")" \
    "$(jq -cn --arg i "$bob_id" --arg d "$device" '[[["id","title","share_type","from_device","created_at","expires_at"], $i, $d]], null')"
post replies '{"method":"POST","path":"/api/v1/register","status":409,"json":{"error":"nope"}}'
say register_email '{"email":"carol@example.com"}'
check register-409 "$reply" '{"Server":"409 Conflict: nope"}'
say get_email_state '{}'
check register-409-keeps-state "$reply" '["bob@example.com",true]'
# The check's replies, as the service sends them, and what reaches the interface.
s1='"id":"S1","title":"T","share_type":"page","from_device":"d","created_at":"c","expires_at":"e"'
while IFS='|' read -r name status reply_body want; do
    post replies "$(jq -cn --argjson s "$status" --arg b "$reply_body" '{method: "POST", path: "/api/v1/check", status: $s, body: $b}')"
    say check_server '{}'
    if [[ $want == decode-error ]]; then
        check "$name" "$(jq -c '[keys_unsorted, (.Server | length > 0)]' <<<"$reply")" '[["Server"],true]' "reply: $reply"
    else
        check "$name" "$reply" "$want"
    fi
done <<EOF
check-empty|200|{"shares":[]}|{"shares":[],"update":null}
check-null-password|200|{"shares":[{$s1,"extra":1,"share_password":null}],"update":null}|{"shares":[{$s1}],"update":null}
check-password-kept|200|{"shares":[{$s1,"share_password":"pw"},{$s1}]}|{"shares":[{$s1,"share_password":"pw"},{$s1}],"update":null}
check-update-no-signature|200|{"update":{"version":"9.0.0","url":"u","notes":"n","x":2},"shares":[]}|{"shares":[],"update":{"version":"9.0.0","url":"u","notes":"n","signature":null}}
check-no-shares|200|{"update":null}|decode-error
check-expiry-null|200|{"shares":[{"id":"S1","title":"T","share_type":"page","from_device":"d","created_at":"c","expires_at":null}]}|decode-error
check-trailing|200|{"shares":[]} x|decode-error
check-500-empty|500||{"Server":"500 Internal Server Error: "}
check-599|599|{"error":"odd"}|{"Server":"599 <unknown status code>: odd"}
check-400-number|400|{"error":5}|{"Server":"400 Bad Request: {\"error\":5}"}
check-422-text|422|plain words|{"Server":"422 Unprocessable Entity: plain words"}
check-404|404|{"error":"gone"}|{"Server":"404 Not Found: gone"}
EOF
session_end

# --- Without the token, without a vault ----------------------------------------------------------
session_start "$b" 1
say create_page '{"title":"Plain","folder":"personal","content":"nothing secret\n"}'
bpath=$(jq -r .path <<<"$reply")
sends_nothing no-account-token create_page_share \
    "$(jq -cn --arg p "$bpath" '{path: $p, password: "long enough pw", expiresHours: 0, burnAfterReading: false}')" \
    '{"Server":"not signed in: no account token for the sharing service"}'
session_end
session_start "" 1
sends_nothing locked-share create_passwordless_page_share '{"path":"x.md","expiresHours":0,"burnAfterReading":false}' '"VaultLocked"'
sends_nothing locked-register register_email '{"email":"bob@example.com"}' '"VaultLocked"'
sends_nothing locked-check check_server '{}' '"VaultLocked"'
sends_nothing locked-import import_shared_page '{"title":"t","tags":[],"folder":"received","content":"c"}' '"VaultLocked"'
say get_email_state '{}'
check locked-email-state "$reply" '"vault is locked"'
say open_share "$(jq -cn --arg l "$link" '{shareId: $l, password: ""}')"
check open-without-vault "$reply" "$opened"
session_end
check_true no-secret-in-any-request '! everything_sent | grep -qFe Zebra-Quartz-9081 -e "$sp" -e "$code" -e "long enough pw"'
check_true nothing-logged '! grep -qe Zebra-Quartz-9081 -e "$code" -e "$sp" -e "$token" "$log"' "$(grep -ne Zebra -e acct_ "$log" | head -3)"
finish
