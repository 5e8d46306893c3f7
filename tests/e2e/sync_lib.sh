# The keychain and device-key readers shared by the sync scripts; sourced after lib.sh.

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
