#!/bin/bash
# The account link and the device list and removal through `nuvrel-devhost call`, against the
# sync stand-in, which checks every signature itself; the device key is judged in the Secret
# Service by python3-cryptography, the account token's sealed file by the same peer.
# Usage: sync_devices.sh PATH-TO-nuvrel-devhost STANDINS-DIR   (run inside its own dbus-run-session)
set -u
host="$1"
standins="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sync_lib.sh"
work_dir
private_home
mkdir -p "$HOME"
call() { "$host" call "$@" 2>/dev/null; }
pw='correct horse battery'
vault="$work/vault"
in_vault() { "$host" call --vault "$vault" --password "$pw" "$@" 2>/dev/null; }

start_keyring

start_standin --prints "$work/port" stand-in-started /usr/bin/python3 "$standins/sync_service.py"
port=$standin_port
server="http://127.0.0.1:$port"
control() { curl -sS --noproxy '*' "$server/__control/$1" "${@:2}"; }
reply_next() { control replies -X POST -H 'Content-Type: application/json' --data-binary "$1" >/dev/null; }
requests() { control requests; }
count() { requests | jq length; }


call create_vault "$(jq -cn --arg p "$pw" --arg d "$vault" '{password: $p, vaultDir: $d}')" >/dev/null ||
    abort create-vault

# --- Link by e-mailed code: the key in the keychain is the one the service was given.
linked=$(call account_link "$(jq -cn --arg u "$server///" '{email: "me@example.com", serverUrl: $u}')")
check link-keys "$(jq -c 'keys_unsorted' <<<"$linked")" '["pending_id","email_hint","device_id"]'
device=$(jq -r .device_id <<<"$linked")
pending=$(jq -r .pending_id <<<"$linked")
check_true link-device-id '[[ "$device" =~ ^[0-9a-f]{32}$ ]]' "$device"
sent=$(requests | jq -r '.[-1].body' | base64 -d)
check link-request "$(jq -c '[.email, .device_id, .platform, (keys_unsorted)]' <<<"$sent")" \
    "$(jq -cn --arg d "$device" '["me@example.com", $d, "linux", ["email","device_id","device_name","platform"]]')"
code=$(control mail | jq -r --arg p "$pending" '.[] | select(.pending_id == $p) | .code')
verify_args() { jq -cn --arg p "$1" --arg c "$2" --arg u "$server" --arg d "$3" \
    '{pendingId: $p, code: $c, serverUrl: $u, deviceId: $d}'; }
verified=$(call account_link_verify "$(verify_args "$pending" "$code" "$device")")
token=$(jq -r .account_token <<<"$verified")
[[ -n "$token" && "$token" != null ]] || abort verify "$verified"
stored=$(keyring_get "device-key.$device")
signing_key=$(requests | jq -r '.[-1].body' | base64 -d | jq -r .signing_key)
check verify-key-is-sent-key "$(public_of "$stored")" "$signing_key"

# A wrong code: the service's text, and no key left behind.
second=$(call account_link "$(jq -cn --arg u "$server" '{email: "me@example.com", serverUrl: $u}')")
out=$(call account_link_verify "$(verify_args "$(jq -r .pending_id <<<"$second")" 999999x "$(jq -r .device_id <<<"$second")")")
check wrong-code-text "$out" '"the code is not right"'
check wrong-code-no-key "$(keyring_get "device-key.$(jq -r .device_id <<<"$second")")" ""

# --- The device list, Ed25519-signed, from a vault whose older config.json holds the token.
jq -n --arg d "$device" --arg u "$server/" '{sync_version: 2, backend: "hosted", group_id: "g", device_id: $d,
    last_synced_commit: null, last_synced_version: 0, server_url: $u}' >"$vault/.securenotes/sync.json"
/usr/bin/python3 - "$vault/.securenotes/config.json" "$token" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["account_token"] = sys.argv[2]
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY
control devices -X POST -H 'Content-Type: application/json' \
    --data-binary "$(jq -cn --arg t "$token" '{token: $t, device_id: "a/b?c", name: "old phone", platform: "ios"}')"
out=$(in_vault sync_v2_devices '{}')
check devices-list "$(jq -c '[.[] | [.device_id, .platform]]' <<<"$out")" \
    "$(jq -cn --arg d "$device" '[[$d, "linux"], ["a/b?c", "ios"]]')"
check devices-keys "$(jq -c '.[0] | keys_unsorted' <<<"$out")" '["device_id","name","platform","sync_version","last_seen"]'
last=$(requests | jq '.[-1]')
check devices-signed "$(jq -c '[.method, .path, .check]' <<<"$last")" '["GET","/api/v2/devices","ed25519"]'
check devices-scheme-header "$(jq -r '.headers[] | select(.[0] == "X-Signature-Scheme") | .[1]' <<<"$last")" ed25519

# The token left config.json and lies nowhere in clear.
check token-out-of-config "$(jq 'has("account_token")' "$vault/.securenotes/config.json")" false
check_true token-nowhere-in-clear '! grep -rqF -- "$token" "$vault/.securenotes"' "$(grep -rlF -- "$token" "$vault/.securenotes")"
check token-file-mode "$(stat -c %a "$vault/.securenotes/account-token")" 600
check_true token-file-sealed '[[ "$(cat "$vault/.securenotes/account-token")" == enc:v1:* ]]'

# --- Removal addresses one path segment.
out=$(in_vault sync_v2_remove_device '{"deviceId":"a/b?c"}')
check remove-null "$out" null
check remove-path "$(requests | jq -c '.[-1] | [.method, .path, .check]')" '["DELETE","/api/v2/devices/a%2Fb%3Fc","ed25519"]'

# --- Reply texts.
reply_next '{"path": "/api/v2/devices", "status": 403, "body": "no"}'
check reply-403 "$(in_vault sync_v2_devices '{}')" '"device not registered"'
reply_next '{"path": "/api/v2/devices", "status": 500, "body": "boom"}'
check reply-500 "$(in_vault sync_v2_devices '{}')" '"500 Internal Server Error: boom"'
reply_next "$(jq -cn '{path: "/api/v2/devices", body: ({devices: [{device_id: "x", name: "n", platform: "p",
    sync_version: 1.5, last_seen: "t"}]} | tojson)}')"
out=$(in_vault sync_v2_devices '{}')
check_true reply-fraction '[[ "$out" == "\"devices parse error: "*"1.5"* ]]' "$out"

# A redirect is not followed: its reply is the answer, and nothing goes to its target.
reply_next '{"path": "/api/v2/devices", "status": 302, "body": "moved", "headers": {"Location": "/api/v2/elsewhere"}}'
check redirect-not-followed "$(in_vault sync_v2_devices '{}')" '"302 Found: moved"'
check redirect-target-untouched "$(requests | jq '[.[] | select(.path == "/api/v2/elsewhere")] | length')" 0

# --- A device without a key in the keychain signs with the account token, over the whole path.
keyless=0123456789abcdef0123456789abcdef
control devices -X POST -H 'Content-Type: application/json' \
    --data-binary "$(jq -cn --arg t "$token" --arg d "$keyless" '{token: $t, device_id: $d, name: "n"}')"
jq --arg d "$keyless" '.device_id = $d' "$vault/.securenotes/sync.json" >"$work/s" && mv "$work/s" "$vault/.securenotes/sync.json"
in_vault sync_v2_devices '{}' >/dev/null
last=$(requests | jq '.[-1]')
check keyless-hmac "$(jq -r .check <<<"$last")" hmac
check keyless-no-scheme "$(jq '[.headers[] | select(.[0] == "X-Signature-Scheme")] | length' <<<"$last")" 0
reply_next '{"path": "/api/v2/devices/id%3Fwith", "method": "DELETE", "status": 204}'
check keyless-remove "$(in_vault sync_v2_remove_device '{"deviceId":"id?with"}')" null
check keyless-remove-hmac "$(requests | jq -c '.[-1] | [.path, .check]')" '["/api/v2/devices/id%3Fwith","hmac"]'

# --- A token a header cannot carry stops before anything is sent.
python_token() {
    /usr/bin/python3 - "$vault/.securenotes" "$1" <<'PY'
import json, os, sys
folder, token = sys.argv[1], sys.argv[2]
os.remove(os.path.join(folder, "account-token"))
cfg = json.load(open(os.path.join(folder, "config.json")))
cfg["account_token"] = token
json.dump(cfg, open(os.path.join(folder, "config.json"), "w"), indent=2)
PY
}
python_token $'acct\nX-Injected: 1'
before=$(count)
check token-line-feed "$(in_vault sync_v2_devices '{}')" '"a credential holds characters a header cannot carry"'
check token-line-feed-nothing-sent "$(count)" "$before"

# --- An address that is neither https nor this machine is refused without a connection.
python_token "$token"
jq '.server_url = "http://192.0.2.1"' "$vault/.securenotes/sync.json" >"$work/s" && mv "$work/s" "$vault/.securenotes/sync.json"
start=$SECONDS
check refused-address "$(in_vault sync_v2_devices '{}')" '"the sync server address must use https"'
check refused-link "$(call account_link '{"email":"me@example.com","serverUrl":"http://192.0.2.1"}')" \
    '"the sync server address must use https"'
check_true refused-at-once '(( SECONDS - start < 20 ))' "$((SECONDS - start)) s"

# --- Two devices linked and set up as the window does (the link's device id handed to the
# setup): the account lists two devices, each under the id its sync.json holds.
pair_ids=()
for n in 1 2; do
    v="$work/device$n"
    call create_vault "$(jq -cn --arg p "$pw" --arg d "$v" '{password: $p, vaultDir: $d}')" >/dev/null ||
        abort "create-device$n"
    l=$(call account_link "$(jq -cn --arg u "$server" '{email: "two@example.com", serverUrl: $u}')")
    d=$(jq -r .device_id <<<"$l")
    c=$(control mail | jq -r --arg p "$(jq -r .pending_id <<<"$l")" '.[] | select(.pending_id == $p) | .code')
    t=$(call account_link_verify "$(verify_args "$(jq -r .pending_id <<<"$l")" "$c" "$d")" | jq -r .account_token)
    /usr/bin/python3 - "$v/.securenotes/config.json" "$t" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["account_token"] = sys.argv[2]
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY
    out=$("$host" call --vault "$v" --password "$pw" sync_v2_setup \
        "$(jq -cn --arg u "$server" --arg d "$d" '{backend: "hosted", serverUrl: $u, deviceId: $d}')" 2>/dev/null)
    check "setup-keeps-link-id-$n" "$(jq -c '[.status, .device_id]' <<<"$out")" "$(jq -cn --arg d "$d" '["registered", $d]')"
    check "sync-state-link-id-$n" "$(jq -r .device_id "$v/.securenotes/sync.json")" "$d"
    pair_ids+=("$d")
done
listed=$(control accounts | jq -c --arg t "$t" '[.[] | select(.token == $t) | .devices[].device_id] | sort')
check two-devices-for-two "$listed" "$(printf '%s\n' "${pair_ids[@]}" | jq -Rsc 'split("\n")[:-1] | sort')"
out=$("$host" call --vault "$work/device1" --password "$pw" sync_v2_devices '{}' 2>/dev/null)
check two-devices-listed "$(jq -c '[.[].device_id] | sort' <<<"$out")" "$listed"

# --- Without sync.json there is nothing to ask, whatever the settings hold.
rm "$vault/.securenotes/sync.json"
check no-sync-state "$(in_vault sync_v2_devices '{}')" '"sync not configured"'
check no-sync-state-remove "$(in_vault sync_v2_remove_device '{"deviceId":"x"}')" '"sync not configured"'

finish
