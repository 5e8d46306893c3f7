#!/bin/bash
# The passkey routes of the local API and the passkey commands, through one
# `nuvrel-devhost call --stdin` process or `nuvrel serve run` (API_HOST, see api_lib.sh), driven with
# curl and judged by outside peers: python-fido2's server, cbor2, python-ecdsa, openssl and
# python-cryptography (block opening).
# Usage: api_passkeys.sh PATH-TO-nuvrel-devhost PATH-TO-pages_secret_peer.py PATH-TO-passkey_peer.py
set -u
host="$1"
peer="$2"
pk="$3"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
notes=nvrn_$(printf '1%.0s' {1..64})
sec=nvrs_$(printf '2%.0s' {1..64})
ext=nvrs_$(printf '3%.0s' {1..64})
write_clients "c-notes|Notes tool|Notes|$notes|" "c-sec|Secrets tool|Secrets|$sec|" \
    "c-ext|Browser|Secrets|$ext||extension"
set_config local_api_enabled true
set_config local_api_port 0
set_config secret_read_rate_limit_per_minute 1000
key_hex=$(master_key_hex)

start_api_host
check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"
rp=login.example.test
challenge() { "$py" -c 'import base64,os; print(base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode())'; }
# register TOKEN RP USER-NAME CHALLENGE [ORIGIN [EXTRA-JSON]]
register() {
    local body
    body=$(jq -cn --arg rp "$2" --arg name "$3" --arg ch "$4" --arg o "${5:-https://$2}" --argjson extra "${6:-{\}}" \
        '{rp:{id:$rp,name:"Login"},user:{id:"dXNlci0x",name:$name,display_name:"The User"},challenge:$ch,origin:$o,pub_key_cred_params:[-7]} + $extra')
    as "$1" -X POST -H 'Content-Type: application/json' --data-binary "$body" "$base/api/passkeys/$(enc "$2")/register"
}
# authenticate TOKEN RP CHALLENGE [ALLOW-JSON [ORIGIN]]
authenticate() {
    local body
    body=$(jq -cn --arg rp "$2" --arg ch "$3" --argjson allow "${4:-[]}" --arg o "${5:-https://$2}" \
        '{rp_id:$rp,challenge:$ch,origin:$o,allow_credentials:$allow}')
    as "$1" -X POST -H 'Content-Type: application/json' --data-binary "$body" "$base/api/passkeys/$(enc "$2")/authenticate"
}
page_of() { grep -l "^title: $1\$" "$vault"/passkeys/*.md 2>/dev/null | head -1; }
# Every opened block of a page file, as text.
opened() { "$py" "$peer" open "$key_hex" "$1" | while read -r h; do xxd -r -p <<<"$h"; echo; done; }
list() { as "$1" "$base/api/passkeys?rp_id=$(enc "$2")"; }

# Registration judged by python-fido2's server and cbor2; the page holds only ciphertext.
ch=$(challenge)
register "$ext" "$rp" alice "$ch"
cp "$work/body" "$work/reg1.json"
check_true register-200 '[[ $code == 200 && $(jq -r ".credential_id | length" "$work/reg1.json") == 22 ]]' "$code $(body)"
check_true register-fido2-server '[[ $("$py" "$pk" register "$rp" "$ch" "$work/reg1.json" 2>&1) == ok ]]' "$("$py" "$pk" register "$rp" "$ch" "$work/reg1.json" 2>&1)"
page=$(page_of "$rp")
# The history's batch takes the last title of its changes: the first one gets its own commit.
until_true 'subjects | grep -qF "passkey $rp "'
check_true page-sealed '[[ -n $page ]] && grep -q "^enc:v1:" "$page" && ! grep -q "private_key" "$page" && grep -q "^folder: passkeys" "$page"' "$(cat "$page" 2>/dev/null)"

# The assertion: python-fido2 accepts it, openssl verifies it, python-ecdsa makes the same bytes.
ch2=$(challenge)
authenticate "$ext" "$rp" "$ch2"
cp "$work/body" "$work/as1.json"
check_true authenticate-200 '[[ $code == 200 ]]' "$code $(body)"
check_true authenticate-fido2-server '[[ $("$py" "$pk" authenticate "$rp" "$ch2" "$work/reg1.json" "$work/as1.json" 2>&1) == ok ]]' "$("$py" "$pk" authenticate "$rp" "$ch2" "$work/reg1.json" "$work/as1.json" 2>&1)"
jq -r .public_key "$work/reg1.json" | tr '_-' '/+' | "$py" -c 'import base64,sys; t=sys.stdin.read().strip(); sys.stdout.buffer.write(base64.b64decode(t+"="*(-len(t)%4)))' >"$work/pub.der"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null
"$py" "$pk" message "$work/as1.json" "$work/msg.bin"
verified=$(openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/msg.bin.sig" "$work/msg.bin" 2>&1)
check_true openssl-verifies '[[ $verified == "Verified OK" ]]' "$verified"
stored_key=$(opened "$page" | sed -n 's/^private_key: //p' | head -1)
check_true same-as-ecdsa-deterministic '[[ -n $stored_key && $("$py" "$pk" ecdsa "$stored_key" "$work/as1.json" 2>&1) == ok ]]' "$("$py" "$pk" ecdsa "$stored_key" "$work/as1.json" 2>&1)"
check_true last-used-written '[[ $(opened "$page" | grep -c "^last_used: ") == 1 ]]' "$(opened "$page")"

# Refusals: scope, client kind, origin, choice, query, length.
register "$notes" "$rp" alice "$(challenge)"
check_true notes-403 '[[ $code == 403 && $(body) == "Secrets token required to register a passkey" ]]' "$code $(body)"
authenticate "$notes" "$rp" "$(challenge)"
check_true notes-use-403 '[[ $code == 403 && $(body) == "Secrets token required to use a passkey" ]]' "$code $(body)"
register "$sec" "$rp" alice "$(challenge)"
a="$code $(body)"
authenticate "$sec" "$rp" "$(challenge)"
check_true not-extension-403 '[[ $a == "403 only a paired browser extension may use passkeys" && $code == 403 && $(body) == "only a paired browser extension may use passkeys" ]]' "$a" "$code $(body)"
# An origin outside the relying party is the caller's error, in both ceremonies, and nothing is
# stored or changed: a host below another name or ending in its text, another scheme, plain http
# but for localhost names, no site above an address, a top-level domain, an rp id with a "/".
digest() { cat "$vault"/passkeys/*.md | sha256sum; }
before=$(digest)
while read -r o r <&3; do
    register "$ext" "$r" alice "$(challenge)" "$o"
    a="$code $(body)"
    authenticate "$ext" "$r" "$(challenge)" '[]' "$o"
    want="400 secret block error: origin $o is not within relying party $r"
    check_true "origin-$o-of-$r-400" '[[ $a == "$want" && "$code $(body)" == "$want" ]]' "$a" "$code $(body)"
done 3<<ORIGINS
https://login.example.test.evil.example $rp
https://evillogin.example.test $rp
http://$rp $rp
ftp://$rp $rp
not-an-origin $rp
http://127.0.0.1 127.0.0.1
https://127.0.0.1 0.0.1
https://10.0.0.1 1
https://bank.test test
http://a.localhost b.localhost
https://$rp $rp/x
ORIGINS
check_true origin-refusals-change-nothing '[[ $(digest) == "$before" && -z $(page_of 0.0.1) && -z $(page_of test) ]]' "$(ls "$vault/passkeys")"
register "$ext" "$rp" alice "$(challenge)"
cp "$work/body" "$work/reg2.json"
authenticate "$ext" "$rp" "$(challenge)"
check_true two-passkeys-409 '[[ $code == 409 && $(body) == "2 passkeys for $rp; choose one and pass its credential id" ]]' "$code $(body)"
as "$ext" "$base/api/passkeys"
check_true list-without-query-400 '[[ $code == 400 ]]' "$code $(body)"
# No ES256 among the relying party's algorithms, a credential the vault already holds: the
# caller's errors too, and nothing is stored.
before=$(digest)
register "$ext" "$rp" alice "$(challenge)" "" '{"pub_key_cred_params":[-257,-8]}'
a="$code $(body)"
register "$ext" "$rp" alice "$(challenge)" "" "$(jq -c '{exclude_credentials:["x", .credential_id]}' "$work/reg2.json")"
check_true request-refusals-400 '[[ $a == "400 secret block error: relying party does not accept ES256 (P-256) credentials" && "$code $(body)" == "400 secret block error: a passkey for this account is already in the vault" && $(digest) == "$before" ]]' "$a" "$code $(body)"
register "$ext" "$rp" alice "$("$py" -c 'print("a"*4097)')"
check_true long-challenge-400 '[[ $code == 400 && $(body) == "request field '"'"'challenge'"'"' is too long" ]]' "$code $(body)"
list "$sec" "$rp"
check_true list-two '[[ $code == 200 && $(jq ".items | length" "$work/body") == 2 && $(jq -r ".items[0].label" "$work/body") == "alice ($rp)" && $(jq -r ".items[1].label" "$work/body") == "alice ($rp) "?????? ]]' "$code $(body)"

id1=$(jq -r .credential_id "$work/reg1.json")
body=$(jq -cn --arg id "$id1" '{rp_id:"login.example.test",challenge:"abc",origin:"https://login.example.test",allow_credentials:[$id]}')
as "$ext" -X POST -H 'Content-Type: application/json' --data-binary "$body" "$base/api/passkeys/LOGIN.Example.test/authenticate"
a=$code
as "$ext" -X POST -H 'Content-Type: application/json' --data-binary "$body" "$base/api/passkeys/login.example.tes/authenticate"
check_true path-rp-case '[[ $a == 200 && $code == 400 && $(body) == "relying party in the path and body differ" ]]' "$a" "$code $(body)"

# Eight registrations of one account at once: eight blocks, none lost, each its own.
rp8=eight.example.test
pids=()
for i in 1 2 3 4 5 6 7 8; do
    (
        b=$(jq -cn --arg ch "$(challenge)" '{rp:{id:"eight.example.test"},user:{id:"Ym9i",name:"bob"},challenge:$ch,origin:"https://eight.example.test"}')
        curl -s -m 60 -o "$work/r8-$i.json" -w '%{http_code}' -H "Authorization: Bearer $ext" -H 'Content-Type: application/json' \
            --data-binary "$b" "$base/api/passkeys/$rp8/register" >"$work/c8-$i"
    ) &
    pids+=($!)
done
wait "${pids[@]}"
codes=$(for i in 1 2 3 4 5 6 7 8; do cat "$work/c8-$i"; echo; done | tr '\n' ' ')
list "$ext" "$rp8"
cp "$work/body" "$work/list8.json"
check_true eight-registered '[[ $codes == "200 200 200 200 200 200 200 200 " && $(jq ".items | length" "$work/list8.json") == 8 && $(jq "[.items[].label] | unique | length" "$work/list8.json") == 8 && $(jq "[.items[].credential_id] | unique | length" "$work/list8.json") == 8 ]]' "$codes" "$(cat "$work/list8.json")"
check_true list-no-secrets '[[ $(jq -c "[.items[] | keys_unsorted] | unique" "$work/list8.json") == "[[\"page_path\",\"label\",\"rp_id\",\"rp_name\",\"credential_id\",\"user_name\",\"user_display_name\",\"created\",\"last_used\"]]" ]] && ! grep -q "Ym9i\|private_key\|user_id" "$work/list8.json"' "$(cat "$work/list8.json")"
first_id=$(jq -r '.items[3].credential_id' "$work/list8.json")
ch8=$(challenge)
authenticate "$ext" "$rp8" "$ch8" "[\"$first_id\"]"
a=$code
list "$ext" "$rp8"
check_true only-its-last-used '[[ $a == 200 && $(jq -c "[.items[] | select(.last_used != null) | .credential_id]" "$work/body") == "[\"$first_id\"]" ]]' "$a" "$(body)"
signed=0
for i in 1 2 3 4 5 6 7 8; do
    id=$(jq -r .credential_id "$work/r8-$i.json")
    ch8=$(challenge)
    authenticate "$ext" "$rp8" "$ch8" "[\"$id\"]"
    [[ $code == 200 && $("$py" "$pk" authenticate "$rp8" "$ch8" "$work/r8-$i.json" "$work/body" 2>&1) == ok ]] && signed=$((signed + 1))
done
list "$ext" "$rp8"
check_true each-signs '[[ $signed == 8 && $(jq "[.items[] | select(.last_used != null)] | length" "$work/body") == 8 ]]' "$signed" "$(body)"

# The passkey commands of the interface, and the locked vault.
if on_devhost; then
    send list_passkeys '{}'
    check_true list-command '[[ $(jq length <<<"$reply") == 10 && $(jq -c "[.[] | keys_unsorted | length] | unique" <<<"$reply") == "[9]" ]] && ! grep -q "private_key\|Ym9i" <<<"$reply"' "$reply"
    p8=$(jq -r '.items[0].page_path' "$work/list8.json")
    gone=$(jq -r '.items[5].credential_id' "$work/list8.json")
    upper=$(tr 'a-z' 'A-Z' <<<"$gone")
    [[ $upper == "$gone" ]] && upper=$(tr 'A-Z' 'a-z' <<<"$gone")
    send delete_passkey "$(jq -cn --arg p "$p8" --arg c "$upper" '{pagePath:$p,credentialId:$c}')"
    check_true delete-other-case '[[ $reply == "\"secret block error: no passkey with credential id $upper\"" ]]' "$reply"
    send delete_passkey "$(jq -cn --arg p "$p8" --arg c "$gone" '{pagePath:$p,credentialId:$c}')"
    a=$reply
    list "$ext" "$rp8"
    check_true delete-only-its-block '[[ $a == null && $(jq ".items | length" "$work/body") == 7 && $(jq -c "[.items[].credential_id] | sort" "$work/body") == "$(jq -c --arg g "$gone" "[.items[].credential_id | select(. != \$g)] | sort" "$work/list8.json")" && $(jq "[.items[] | select(.last_used != null)] | length" "$work/body") == 7 ]]' "$a" "$(body)"
    send key_lock_vault '{}'
    register "$ext" "$rp" alice "$(challenge)"
    a="$code $(body)"
    authenticate "$ext" "$rp" "$(challenge)"
    b="$code $(body)"
    list "$ext" "$rp"
    check_true locked-403 '[[ $a == "403 Vault is locked" && $b == "403 Vault is locked" && $code == 403 && $(body) == "Vault is locked" ]]' "$a" "$b" "$code $(body)"
fi

stop_api_host
check_true history '[[ $(subjects | grep -cF "passkey $rp ") -ge 1 ]] && git -C "$vault" fsck --no-progress 2>/dev/null' "$(subjects | head -20)"
finish
