#!/usr/bin/python3
"""Outside judges of the vault's passkey replies: python-fido2's server, cbor2, python-ecdsa.

register RP CHALLENGE REPLY.json        register_complete accepts the reply; cbor2 reads fmt, attStmt and
                                        authData; flags 0x59; the SPKI point is the COSE x, y. Prints "ok".
authenticate RP CHALLENGE REG.json ASSERT.json
                                        authenticate_complete accepts the assertion with the registered
                                        key; flags 0x19. Prints "ok".
message ASSERT.json OUT                 writes authenticator data + SHA-256(client data) to OUT and the
                                        DER signature to OUT.sig, for openssl
ecdsa KEY ASSERT.json                   python-ecdsa's sign_deterministic with KEY (base64url scalar)
                                        over the message equals the returned signature. Prints "ok".
"""
import base64
import hashlib
import json
import sys

import cbor2
import ecdsa
from cryptography.hazmat.primitives.serialization import load_der_public_key
from fido2.client import ClientData as CollectedClientData
from fido2.ctap2 import AttestationObject, AuthenticatorData
from fido2.server import Fido2Server
from fido2.webauthn import PublicKeyCredentialRpEntity


def b64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def server(rp: str) -> Fido2Server:
    return Fido2Server(PublicKeyCredentialRpEntity(rp, "peer"))


def state(challenge: str) -> dict:
    return {"challenge": challenge, "user_verification": None}


def register(rp: str, challenge: str, reply: dict) -> None:
    att_bytes = b64(reply["attestation_object"])
    auth = server(rp).register_complete(state(challenge), CollectedClientData(b64(reply["client_data_json"])),
                                        AttestationObject(att_bytes))
    raw = cbor2.loads(att_bytes)
    assert list(raw) == ["fmt", "attStmt", "authData"], raw.keys()
    assert raw["fmt"] == "none" and raw["attStmt"] == {}, raw
    assert raw["authData"] == b64(reply["authenticator_data"])
    assert auth.flags == 0x59, hex(auth.flags)
    cred = auth.credential_data
    assert cred.credential_id == b64(reply["credential_id"])
    cose = cbor2.loads(raw["authData"][55 + len(cred.credential_id):])
    spki = load_der_public_key(b64(reply["public_key"])).public_numbers()
    assert spki.x.to_bytes(32, "big") == cose[-2] and spki.y.to_bytes(32, "big") == cose[-3]
    assert reply["public_key_algorithm"] == -7 and cose[3] == -7
    print("ok")


def authenticate(rp: str, challenge: str, reg: dict, got: dict) -> None:
    cred = AuthenticatorData(b64(reg["authenticator_data"])).credential_data
    auth = AuthenticatorData(b64(got["authenticator_data"]))
    assert auth.flags == 0x19 and auth.counter == 0, (hex(auth.flags), auth.counter)
    server(rp).authenticate_complete(state(challenge), [cred], b64(got["credential_id"]),
                                     CollectedClientData(b64(got["client_data_json"])), auth, b64(got["signature"]))
    print("ok")


def message(got: dict) -> bytes:
    return b64(got["authenticator_data"]) + hashlib.sha256(b64(got["client_data_json"])).digest()


def main() -> int:
    mode = sys.argv[1]
    load = lambda p: json.load(open(p))
    if mode == "register":
        register(sys.argv[2], sys.argv[3], load(sys.argv[4]))
    elif mode == "authenticate":
        authenticate(sys.argv[2], sys.argv[3], load(sys.argv[4]), load(sys.argv[5]))
    elif mode == "message":
        got = load(sys.argv[2])
        open(sys.argv[3], "wb").write(message(got))
        open(sys.argv[3] + ".sig", "wb").write(b64(got["signature"]))
    elif mode == "ecdsa":
        got = load(sys.argv[3])
        key = ecdsa.SigningKey.from_string(b64(sys.argv[2]), curve=ecdsa.NIST256p, hashfunc=hashlib.sha256)
        ours = key.sign_deterministic(message(got), hashfunc=hashlib.sha256, sigencode=ecdsa.util.sigencode_der)
        assert ours == b64(got["signature"]), (ours.hex(), b64(got["signature"]).hex())
        print("ok")
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
