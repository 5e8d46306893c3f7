# The helpers shared by the sync scripts; sourced after lib.sh. The stand-in's helpers use
# $server (its base URL) and $token (the account of the script's main vault).

# start_keyring_and_standin: a Secret Service in this session and the sync stand-in, its base URL
# in $server; ends the script when either does not come up.
start_keyring_and_standin() {
    start_keyring || abort secret-service-started
    start_standin --prints "$work/port" stand-in-started /usr/bin/python3 "$standins/sync_service.py"
    server="http://127.0.0.1:$standin_port"
}

# The keychain entry ENTRY of this app, empty when there is none.
keyring_get() {
    /usr/bin/python3 - "$1" <<'PY'
import sys
import gi
gi.require_version("Secret", "1")
from gi.repository import Secret
schema = Secret.Schema.new("app.nuvrel.desktop", Secret.SchemaFlags.DONT_MATCH_NAME,
                           {"service": Secret.SchemaAttributeType.STRING, "entry": Secret.SchemaAttributeType.STRING})
value = Secret.password_lookup_sync(schema, {"service": "app.nuvrel.desktop", "entry": sys.argv[1]}, None)
print("" if value is None else value)
PY
}

# The public half, as standard base64, of the device key document given as base64 (PKCS#8 v2:
# the seed, then the public key, which must belong to it).
public_of() {
    /usr/bin/python3 -c '
import base64, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
doc = base64.b64decode(sys.argv[1], validate=True)
assert len(doc) == 83 and doc[:16] == bytes.fromhex("3051020101300506032b657004220420") and doc[48:51] == b"\x81\x21\x00"
pub = Ed25519PrivateKey.from_private_bytes(doc[16:48]).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
assert pub == doc[51:], "the document holds another public key"
print(base64.b64encode(pub).decode())' "$1" 2>&1
}

# device_get URL PATH TOKEN DEVICE: GET PATH signed as DEVICE would sign it, with its Ed25519 key
# from the keychain; prints the reply body, fails on a status other than 2xx.
device_get() {
    /usr/bin/python3 - "$1" "$2" "$3" "$4" "$(keyring_get "device-key.$4")" <<'PY'
import base64, secrets, sys, time, urllib.request
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
url, path, token, device, doc = sys.argv[1:]
key = Ed25519PrivateKey.from_private_bytes(base64.b64decode(doc, validate=True)[16:48])
stamp, nonce = str(int(time.time() * 1000)), secrets.token_hex(16)
signature = key.sign(("GET" + path + device + stamp + nonce).encode())
request = urllib.request.Request(url + path, headers={
    "Authorization": "Bearer " + token, "X-Device-Id": device, "X-Timestamp": stamp, "X-Nonce": nonce,
    "X-Signature-Scheme": "ed25519", "X-Signature": base64.b64encode(signature).decode()})
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
sys.stdout.write(opener.open(request, timeout=30).read().decode())
PY
}

# --- The sync stand-in's control routes ------------------------------------------------------
control() { curl -sS --noproxy '*' "$server/__control/$1" "${@:2}"; }
post() { control "$1" -X POST -H 'Content-Type: application/json' --data-binary "$2" >/dev/null; }
requests() { control requests; }
count() { requests | jq length; }
# account [TOKEN]: the stand-in's view of that account (default: $token's).
account() { control accounts | jq --arg t "${1:-$token}" '.[] | select(.token == $t)'; }
# after N: the requests recorded after the first N, one JSON array.
after() { requests | jq --argjson n "$1" '.[$n:]'; }
# blob VERSION FILE [TOKEN]: the stored container of that version.
blob() { control "blob?token=${3:-$token}&version=$1" -o "$2"; }
# settings VAULT: no watcher locks the vault under the sped-up clock; the account token goes
# in as an older config.json held it.
settings() {
    /usr/bin/python3 - "$1/.securenotes/config.json" "$token" <<'PY'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg.update(account_token=sys.argv[2], auto_lock_minutes=0, key_lock_minutes=0)
json.dump(cfg, open(sys.argv[1], "w"), indent=2)
PY
}

# --- Keys and containers, opened by python3-cryptography and python3-argon2 ------------------
# vault_keys VAULT [PASSWORD]: "MASTER GROUP" in hex, the master key out of vault.key under the
# password (default $pw), the group key from the password and the settings' vault id; the master
# key is checked against the settings' verifier on the way.
vault_keys() {
    /usr/bin/python3 - "$1" "${2:-$pw}" <<'PY'
import hashlib, json, sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
vault, pw = sys.argv[1:]
kdf = lambda salt: hash_secret_raw(pw.encode(), salt, time_cost=3, memory_cost=65536, parallelism=4,
                                   hash_len=32, type=Type.ID)
data = open(f"{vault}/.securenotes/vault.key", "rb").read()
master = AESGCM(kdf(data[1:17])).decrypt(data[17:29], data[29:], None)
cfg = json.load(open(f"{vault}/.securenotes/config.json"))
assert hashlib.sha256(master + b"nuvrel-verify").hexdigest() == cfg["master_key_verify"], "verifier"
group = kdf(hashlib.sha256(b"vomtra-plek-gusad:" + cfg["vault_id"].encode()).digest()[:16])
print(master.hex(), group.hex())
PY
}
# open_container KEY-HEX IN OUT: writes the bundle inside, prints the kind byte.
open_container() {
    /usr/bin/python3 - "$@" <<'PY'
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, c = bytes.fromhex(sys.argv[1]), open(sys.argv[2], "rb").read()
assert c[:6] == b"NSYNC1" and c[6] == 1 and c[20:32] == bytes(12), c[:32]
open(sys.argv[3], "wb").write(AESGCM(key).decrypt(c[8:20], c[32:], c[:32]))
print(c[7])
PY
}
# seal_container KEY-HEX KIND IN OUT: IN sealed as the account's copy holds a bundle (KIND 1
# incremental, 2 snapshot), under a fresh nonce.
seal_container() {
    /usr/bin/python3 - "$@" <<'PY'
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, kind, data = bytes.fromhex(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3], "rb").read()
nonce = os.urandom(12)
header = b"NSYNC1" + bytes([1, kind]) + nonce + bytes(12)
open(sys.argv[4], "wb").write(header + AESGCM(key).encrypt(nonce, data, header))
PY
}
# unwrap KEY-HEX FILE: the key a wrapped-key file (header, nonce, sealed key) holds, in hex.
unwrap() {
    /usr/bin/python3 - "$@" <<'PY'
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, w = bytes.fromhex(sys.argv[1]), open(sys.argv[2], "rb").read()
assert len(w) == 80 and w[:20] == b"NUVREL-WRAPPED-KEY-1", w[:20]
print(AESGCM(key).decrypt(w[20:32], w[32:], w[:20]).hex())
PY
}
# sealed_token VAULT MASTER-HEX: the account token that .securenotes/account-token holds sealed
# under the master key ("enc:v1:" and base64 of nonce, ciphertext and tag).
sealed_token() {
    /usr/bin/python3 - "$1/.securenotes/account-token" "$2" <<'PY'
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
text = open(sys.argv[1]).read().strip()
assert text.startswith("enc:v1:"), text[:10]
sealed = base64.b64decode(text[len("enc:v1:"):], validate=True)
print(AESGCM(bytes.fromhex(sys.argv[2])).decrypt(sealed[:12], sealed[12:], None).decode())
PY
}

# --- A long-lived `call --stdin` process (uses $work, $host, $pw, $log; lib.sh's exit trap kills
# $session_pid): session_start VAULT SPEEDUP, with VAULT opened by $pw, or "" for none; then say
# NAME JSON sets $reply to its answer line, session_end closes its input and waits for it.
session_start() {
    local open=()
    [[ -n $1 ]] && open=(--vault "$1" --password "$pw")
    rm -f "$work/in" "$work/out"
    mkfifo "$work/in" "$work/out"
    NUVREL_TEST_WATCHER_SPEEDUP="$2" "$host" call "${open[@]}" --stdin <"$work/in" >"$work/out" 2>>"$log" &
    session_pid=$!
    exec 7>"$work/in" 8<"$work/out"
}
say() { printf '%s %s\n' "$1" "$2" >&7; read -r -t 180 reply <&8 || reply="(no reply)"; }
session_end() {
    exec 7>&-
    local end=$((SECONDS + 120))
    while kill -0 "$session_pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -0 "$session_pid" 2>/dev/null && bad session-ended "pid $session_pid still runs"
    wait "$session_pid" 2>/dev/null
    exec 8<&-
    session_pid=
}
