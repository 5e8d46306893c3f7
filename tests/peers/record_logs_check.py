#!/usr/bin/python3
"""Outside judge of the import history and the share log files, with python-cryptography and
python-argon2 for the sealed log.

key VAULT PASSWORD        prints the hex of the vault's master key, unwrapped from vault.key
open KEYHEX FILE          prints the plaintext of an "enc:v1:" file (exit 1 when it does not open)
seal KEYHEX               reads a text on stdin and prints it sealed as "enc:v1:..."
pretty FILE N             the file is a 2-space pretty JSON array of N values; prints it compact
compact KEYHEX FILE N     the sealed file holds a compact JSON array of N values; prints it compact
keys JSON-ARRAY FIELDS... every element's keys are exactly FIELDS, in that order
"""
import json
import sys

from vault_peer import master_key, seal, unseal


def open_sealed(key: bytes, path: str) -> str:
    text = open(path, "rb").read().decode("utf-8")
    assert text.startswith("enc:v1:"), f"{path} does not begin with enc:v1:"
    return unseal(key, text).decode("utf-8")


def compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def array_of(text: str, n: int) -> list:
    value = json.loads(text)
    assert isinstance(value, list), "not an array"
    assert len(value) == n, f"{len(value)} elements, want {n}"
    return value


def main() -> int:
    mode = sys.argv[1]
    if mode == "key":
        print(master_key(sys.argv[2], sys.argv[3]).hex())
    elif mode == "open":
        try:
            sys.stdout.write(open_sealed(bytes.fromhex(sys.argv[2]), sys.argv[3]))
        except Exception as e:  # noqa: BLE001 - any failure to open is the answer
            print(f"does not open: {e!r}", file=sys.stderr)
            return 1
    elif mode == "seal":
        key = bytes.fromhex(sys.argv[2])
        sys.stdout.write(seal(key, sys.stdin.buffer.read()))
    elif mode == "pretty":
        text = open(sys.argv[2], "rb").read().decode("utf-8")
        value = array_of(text, int(sys.argv[3]))
        assert text == json.dumps(value, ensure_ascii=False, indent=2), "not 2-space pretty JSON"
        print(compact(value))
    elif mode == "compact":
        text = open_sealed(bytes.fromhex(sys.argv[2]), sys.argv[3])
        value = array_of(text, int(sys.argv[4]))
        assert text == compact(value), "not compact JSON"
        print(text)
    elif mode == "keys":
        for i, element in enumerate(json.loads(sys.argv[2])):
            assert list(element) == sys.argv[3:], f"element {i} has keys {list(element)}"
    else:
        return 2
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print(e, file=sys.stderr)
        sys.exit(1)
