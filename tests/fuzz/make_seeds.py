#!/usr/bin/python3
# Writes the seed corpora of the fuzz targets (tests/fuzz/<target>/). Run once; the files are committed.
# Encrypted seeds are made with python-cryptography under the targets' fixed key (bytes 0..31).
import base64
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = bytes(range(32))


def enc_value(text: bytes, nonce: bytes) -> str:
    return "enc:v1:" + base64.b64encode(nonce + AESGCM(KEY).encrypt(nonce, text, None)).decode()


def write(target: str, name: str, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


PAGE = """---
id: 0f8e2a4c-1b3d-4e5f-9a7b-6c5d4e3f2a1b
title: 'Bank Login: "main"'
created_at: 2024-05-01T09:30:00Z
updated_at: 2024-05-02T08:15:42.123456789Z
pinned: true
tags:
- finance
- '0123'
- |-
  two
  lines
folder: credentials
ttl_hours: 48
custom_meta:
  account: '#42'
  note: |
    a
    b
valid_from: 2024-05-01T00:00:00.500Z
---
Intro line

:::secret[Bank]
user: me
password: hunter2
:::
After
"""

write("front_matter", "full_page.md", PAGE)
write("front_matter", "minimal.md", "---\ntitle: x\n---\n")
write("front_matter", "flow.md", "---\ntitle: [a, {b: c}]\ntags: [x, y]\nencrypted: yes\n---\nbody\r\n")
write("front_matter", "anchors.md", "---\ntitle: &a x\nfolder: *a\n---\n")
write("front_matter", "no_front_matter.md", "just a body\n")

write("secret_blocks", "blocks.md", PAGE.split("---\n", 2)[2])
write("secret_blocks", "fenced.md", "```\n:::secret[in code]\nk: v\n:::\n```\n~~~~\n:::\n~~~~\n:::secret[a\\]b] tail\n  key : value\nnot a field\n:::\n")
write("secret_blocks", "sealed.md", ":::secret[Sealed]\n" + enc_value(b"user: me\npass: x\n", bytes(12)) + "\n:::\n")
write("secret_blocks", "full_body.md", enc_value(b"# Title\n:::secret[x]\na: b\n:::\n", bytes([1] * 12)))
write("secret_blocks", "unclosed.md", ":::secret[open]\nk: v\n\n# heading\n")

for name, text in {
    "object.json": '{"count": 3, "name": "n\\u00e9", "flag": true, "offset": -5, "ratio": 1.5e-5,'
                   ' "bytes": [1, 2, 255], "table": {"a": null, "b": -9223372036854775808}, "kind": "two",'
                   ' "rest": [{}, [], "x"]}',
    "sequence.json": '[7, null, false, 0, 2e308, [], {}, "three"]',
    "escapes.json": '"\\ud83d\\udd10 \\"q\\" \\\\ \\/ \\b\\f\\n\\r\\t"',
    "numbers.json": "[0, -0, 1e20, 18446744073709551615, 18446744073709551616, -1.0E-3, 123456789.125]",
    "duplicate.json": '{"count": 1, "count": 2}',
    "trailing.json": '{"count": 1} x',
}.items():
    write("base_json", name, text)
    write("vault_json", name, text)

CONFIG = {
    "vault_version": "2.0", "theme": "dark", "editor_font_size": 14, "editor_font_family": "JetBrains Mono",
    "auto_save_delay_ms": 5000, "clipboard_clear_seconds": 30, "secret_auto_hide_seconds": 30,
    "auto_lock_minutes": 15, "biometric_mode": "disabled", "sync_backend": "local_git",
    "sync_interval_seconds": 60,
}
write("settings", "required.json", json.dumps(CONFIG))
write("settings", "more.json", json.dumps(dict(CONFIG, local_api_port=27124, window_x=-20, window_width=1200,
                                               vault_id="3f0c4b8e-2a9d-4c1e-8b7a-5d6e9f0a1b2c",
                                               user_email="a@b.c", window_maximized=True, unknown=[1, {"x": 0.75}])))

write("query_parser", "words.txt", 'bank login OR "two words" -draft NOT old')
write("query_parser", "fields.txt", 'title:"a b"* tags:finance folder:credentials has_secrets:true (x OR y*) +z')
write("query_parser", "nested.txt", '((a AND (b OR -c)) OR "d e f"*) path:notes/a.md page_id:0f8e2a4c')
write("query_parser", "unicode.txt", "Grüße foo-bar ÄÖÜ 123abc")

write("base64", "standard.txt", "SGVsbG8sIFdvcmxkIQ==")
write("base64", "url.txt", "-_8AAQI")
write("base64", "bad_last.txt", "QUJDRB==")
write("base64", "empty.txt", "")

# vault.key: version, salt, then the master key sealed under the fixed key (the derived key stands in).
nonce = bytes(range(100, 112))
write("vault_key", "valid.key", b"\x01" + bytes(range(16)) + nonce + AESGCM(KEY).encrypt(nonce, bytes(32), None))
write("vault_key", "wrong_version.key", b"\x02" + bytes(76))
write("vault_key", "short.key", b"\x01" + bytes(20))

for i, seed in enumerate([bytes(32), bytes(range(32))]):
    doc = Ed25519PrivateKey.from_private_bytes(seed)
    pkcs8_v1 = doc.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
    pub = doc.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # PKCS#8 v2 (one asymmetric key with its public key), the 83-byte document.
    v2 = bytes.fromhex("3051020101300506032b657004220420") + seed + b"\x81\x21\x00" + pub
    assert len(v2) == 83, len(v2)
    write("device_key", f"document_{i}.der", v2)
    write("device_key", f"pkcs8_v1_{i}.der", pkcs8_v1)

write("internal_records", "brute_force.json", '{"failed_attempts": 3, "last_attempt_epoch_secs": 17}')
write("internal_records", "brute_force_seq.json", "[4, 9]")
write("internal_records", "clients.json", json.dumps({"version": 1, "clients": [
    {"id": "x", "name": "n", "scope": "Notes", "token_hash": "h", "hint": "i",
     "created_at": "2024-01-01T00:00:00+02:00", "kind": None}]}, indent=2))
write("internal_records", "encrypted.json", enc_value(b'{"failed_attempts": 7}', bytes([9] * 12)) + "\n")
write("internal_records", "encrypted_clients.json",
      enc_value(b'{"version":0,"clients":[]}', bytes([3] * 12)))
ENTRY = {"ts": "2026-03-01T10:00:00.123456789Z", "client_id": "c1", "client_name": "Tool", "scope": "Secrets",
         "action": "page.read", "method": "GET", "target": "/api/pages/a.md", "status": 200, "duration_ms": 4}
write("access_log", "entry.json", json.dumps(ENTRY))
write("access_log", "no_scope.json", json.dumps({k: v for k, v in ENTRY.items() if k != "scope"}))
write("access_log", "offset_extra.json", json.dumps(dict(ENTRY, ts="2026-03-01T10:00:00+05:30", extra=[1, {}])))
write("access_log", "duplicate.json", json.dumps(ENTRY)[:-1] + ', "status": 201}')
write("access_log", "cut.json", json.dumps(ENTRY)[:40])

write("credential_blocks", "fields.md", ":::secret[Bank]\nPassword: a:b\n PWD : x \nusername: me\n:::\n:::secret[Wifi]\nsolo\n:::\n")
write("credential_blocks", "fences.md", "```\n:::secret[A]\npassword: x\n:::\n```\n:::secret[B]\n~~~\n:::\n~~~\n:::\n")
write("credential_blocks", "states.md", ":::secret[S]\nenc:v1:AAAA\n:::\n:::secret[E]\n\n:::\n:::secret[O]\nkey: v\n")

# Small pictures for the image decoders, made by Pillow in the forms the decoders must handle.
import io
import struct
from PIL import Image


def picture(mode, size=(7, 5)):
    im = Image.new("RGB", size)
    im.putdata([((x * 37) % 256, (y * 51) % 256, ((x + y) * 23) % 256) for y in range(size[1]) for x in range(size[0])])
    if mode == "I;16":
        return im.convert("L").convert("I").point(lambda v: v * 257).convert("I;16")
    return im.convert(mode) if mode != "RGB" else im


def saved(im, fmt, **kw):
    buf = io.BytesIO()
    im.save(buf, fmt, **kw)
    return buf.getvalue()


for mode in ("1", "L", "LA", "P", "RGB", "RGBA", "I;16"):
    write("image_png", f"{mode.replace(';', '')}.png", saved(picture(mode), "PNG"))
write("image_png", "interlaced.png", saved(picture("RGB"), "PNG", interlace=1))
write("image_png", "palette_trns.png", saved(picture("P"), "PNG", transparency=3))
write("image_jpeg", "baseline.jpg", saved(picture("RGB", (17, 9)), "JPEG", quality=80))
write("image_jpeg", "progressive.jpg", saved(picture("RGB", (17, 9)), "JPEG", progressive=True))
write("image_jpeg", "grey.jpg", saved(picture("L", (9, 9)), "JPEG"))
write("image_jpeg", "cmyk.jpg", saved(picture("CMYK", (8, 8)), "JPEG"))
write("image_jpeg", "subsampled.jpg", saved(picture("RGB", (16, 16)), "JPEG", subsampling=2))
write("image_gif", "still.gif", saved(picture("P"), "GIF"))
write("image_gif", "clear.gif", saved(picture("P"), "GIF", transparency=2))
write("image_gif", "interlaced.gif", saved(picture("P", (9, 9)), "GIF", interlace=True))
write("image_gif", "animated.gif", saved(picture("P"), "GIF", save_all=True,
                                         append_images=[picture("P").rotate(180)], duration=40, loop=0))
write("image_webp", "lossy.webp", saved(picture("RGB", (16, 8)), "WEBP", quality=50))
write("image_webp", "lossless_alpha.webp", saved(picture("RGBA", (8, 8)), "WEBP", lossless=True))
write("image_webp", "animated.webp", saved(picture("RGBA", (8, 8)), "WEBP", save_all=True,
                                           append_images=[picture("RGBA", (8, 8)).rotate(90)], lossless=True))
for mode in ("1", "L", "P", "RGB", "RGBA"):
    write("image_bmp", f"{mode}.bmp", saved(picture(mode), "BMP"))


def bmp(bpp, compression, pixels, palette=b"", width=4, height=2, header=40, masks=b""):
    info = struct.pack("<IiiHHIIiiII", header, width, height, 1, bpp, compression, len(pixels), 2835, 2835,
                       len(palette) // 4, 0)
    info += masks + bytes(header - 40 - len(masks)) if header > 40 else b""
    body = info + (masks if header == 40 else b"") + palette
    return b"BM" + struct.pack("<IHHI", 14 + len(body) + len(pixels), 0, 0, 14 + len(body)) + body + pixels


grey4 = b"".join(bytes([i * 60, i * 60, i * 60, 0]) for i in range(4))
# RLE8 and RLE4: absolute runs (padded to 16 bits), repeated runs, ends of line and of picture.
write("image_bmp", "rle8.bmp", bmp(8, 1, bytes([0, 3, 1, 2, 3, 0, 1, 0, 0, 0, 4, 2, 0, 0, 0, 1]), grey4))
write("image_bmp", "rle4.bmp", bmp(4, 2, bytes([4, 0x12, 0, 0, 0, 4, 0x31, 0x20, 0, 0, 0, 1]), grey4))
write("image_bmp", "bitfields565.bmp", bmp(16, 3, bytes(16), masks=struct.pack("<III", 0xF800, 0x07E0, 0x001F)))
write("image_bmp", "v5_alpha.bmp", bmp(32, 3, bytes(range(32)), header=124,
                                       masks=struct.pack("<IIII", 0xFF0000, 0xFF00, 0xFF, 0xFF000000)))
write("image_bmp", "top_down.bmp", bmp(24, 0, bytes(range(24)), height=-2))
# Requests: method, target, Host, Origin, Authorization, one a line ("-": header left out).
write("api_request", "page_read.txt", "GET\n/api/pages/work%2Fplan.md\nlocalhost:9315\nmoz-extension://x\nBearer nvrn_00")
write("api_request", "absolute_form.txt", "DELETE\nhttp://[::1]:9315/api/status?x=1\n-\n-\nBearer ")
write("api_request", "pair.txt", "POST\n/api/pair\n127.0.0.1\n-\n-")
write("api_request", "refused.txt", "HEAD\n//api//memory/ns/%FF%00/append\nevil.example\nhttps://a.example\n-")
write("memory_input", "upsert.json", json.dumps({"title": "t", "content": "## a\n:::secret[k]\nv: 1\n:::\n## b\n",
                                                 "tags": ["x"], "ttl_hours": 3, "custom_meta": {"a": "b"},
                                                 "kind": "Semantic", "valid_from": "2025-01-01T00:00:00+02:00"}))
write("memory_input", "bulk.json", json.dumps({"memories": [{"title": "a", "content": "b"}, ["t", "c"]]}))
write("memory_input", "reads.json", json.dumps({"pages": {"id": {"last_read": "2025-01-01T00:00:00.5Z",
                                                                   "read_count": 2}}}, indent=2))
write("ipc_message", "call.json", '{"cmd":"read_page","args":{"path":"a.md"}}')
write("ipc_message", "bytes.json", '{"cmd":"save_media","bytes":"AAH/"}')
write("ipc_message", "builtin.json", '{"cmd":"plugin:window|set_fullscreen","args":{"label":"main","value":true}}')
write("ipc_message", "path.txt", "/assets/index.js")
# Sync bundles made by git itself (a snapshot, and an incremental one whose prerequisite line
# carries git's comment), hand-made headers, and containers sealed under KEY.
import subprocess
import tempfile

with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, GIT_AUTHOR_NAME="s", GIT_AUTHOR_EMAIL="s@s", GIT_COMMITTER_NAME="s",
               GIT_COMMITTER_EMAIL="s@s", GIT_AUTHOR_DATE="2024-05-01T00:00:00Z",
               GIT_COMMITTER_DATE="2024-05-01T00:00:00Z", GIT_CONFIG_GLOBAL="/dev/null")
    run = lambda *a: subprocess.run(["git", "-C", tmp, *a], env=env, check=True, capture_output=True).stdout
    run("init", "-q", "-b", "main")
    for i in range(3):
        with open(os.path.join(tmp, "page.md"), "w") as f:
            f.write("---\ntitle: p\n---\nrevision %d\n" % i)
        run("add", "-A")
        run("commit", "-q", "-m", "c%d" % i)
    run("bundle", "create", "-q", os.path.join(tmp, "snap.bundle"), "--all")
    run("bundle", "create", "-q", os.path.join(tmp, "inc.bundle"), "HEAD~1..HEAD")
    snapshot = open(os.path.join(tmp, "snap.bundle"), "rb").read()
    write("bundle_header", "git_snapshot.bundle", snapshot)
    write("bundle_header", "git_incremental.bundle", open(os.path.join(tmp, "inc.bundle"), "rb").read())
A = "0123456789abcdef0123456789abcdef01234567"
write("bundle_header", "crlf.bundle", "# v2 git bundle\r\n-%s\r\n%s HEAD\r\n\nPACK" % (A, A))
write("bundle_header", "short_ids.bundle", "# v2 git bundle\n- abc \nabc refs/heads/main\nzz HEAD\n\n")
write("bundle_header", "no_refs.bundle", "# v2 git bundle\n\nPACK\0\0\0\2\0\0\0\0")
write("bundle_header", "bad_name.bundle", "# v2 git bundle\n%s refs/heads/a..b\n\n" % A)

def container(kind, bundle, ident=bytes(8), version=1, magic=b"NSYNC1"):
    nonce = bytes(range(12, 24))
    header = magic + bytes([version, kind]) + nonce + ident + bytes(4)
    return header + AESGCM(KEY).encrypt(nonce, bundle, header)

write("bundle_container", "snapshot.bin", container(2, snapshot))
write("bundle_container", "incremental.bin", container(1, b"# v2 git bundle\n-" + A.encode() + b"\n\n"))
write("bundle_container", "empty.bin", container(1, b""))
write("bundle_container", "identifier.bin", container(2, b"x", ident=b"abcdefgh"))
write("bundle_container", "kind3.bin", container(3, b"x"))
write("bundle_container", "version2.bin", container(1, b"x", version=2))
write("bundle_container", "magic.bin", container(1, b"x", magic=b"NSYNC2"))

# Replies of the account and sync service.
REPLIES = {
    "manifest.json": {"vault_id": "v", "current_version": 4, "latest_snapshot_version": 2, "bundles": [
        {"version": 2, "bundle_type": "snapshot", "blob_key": "k2", "size_bytes": 10, "created_at": "t",
         "device_id": "d"}, {"version": 3}, {"version": 4, "bundle_type": "incremental"}],
        "snapshot": {"version": 2, "blob_key": "k2", "size_bytes": 10, "created_at": "t"}},
    "manifest_blobs.json": {"vault_id": "v", "current_version": 1, "blobs": [{"version": 1, "blob_type": "snapshot",
                                                                              "blob_path": "p"}], "snapshot": None},
    "usage.json": {"used_bytes": 10, "quota_bytes": 100},
    "usage_total.json": {"total_bytes": 10, "quota_bytes": 100},
    "registered.json": {"group_id": "g", "device_id": "d", "current_version": 7},
    "pending.json": {"pending_device_id": "p", "email_hint": "m***@example.com"},
    "status.json": {"group_id": "g", "current_version": 3, "latest_snapshot_version": 1, "devices": [
        {"device_id": "a", "name": "n", "platform": "linux", "sync_version": 3, "last_seen": "2026-01-01T00:00:00Z"}]},
    "devices.json": {"devices": [{"device_id": "a", "name": "n", "platform": "linux", "sync_version": -1,
                                  "last_seen": "t", "extra": [1]}]},
    "conflict.json": {"current_version": 12, "latest_snapshot_version": 10, "client_expected_previous": 9},
    "pushed.json": {"version": 8},
}
for name, value in REPLIES.items():
    write("sync_replies", name, json.dumps(value))
write("sync_replies", "devices_fraction.json", '{"devices":[{"device_id":"a","name":"n","platform":"p",'
      '"sync_version":1.5,"last_seen":"t"}]}')
write("sync_replies", "duplicate.json", '{"vault_id":"v","current_version":1,"bundles":[],"blobs":[]}')
write("sync_replies", "big_number.json", '{"current_version":9223372036854775808,"version":18446744073709551616}')

# Import files: CSV exports (first byte picks the format), KeePass XML and our secrets JSON.
for name, text in {
    "lastpass.csv": "\x00url,username,password,totp,extra,name,grouping\nu1,me,\"p,w\"\"1\",,,Bank,Finance\\Cards\n"
                    "http://sn,,,,\"note\r\nline\",N,\n",
    "onepassword.csv": "\x01Title,URL,Username,Password,Notes\r\n,u,me,pw,\rMail,,,,hi\n",
    "roboform.csv": "\x02Name,Url,Login,Pwd,Note,Folder\nA,u1,me,pw,,Personal/Email\nB,,,,x\n",
    "generic.csv": "\x03\ufeffa,Site,User,Pass,Extra,Category,PIN\nT,u1,me,\"p\"\"w\",hi,Work/Mail,12,more\n",
    "open_quote.csv": "\x03a,b\n\"open",
}.items():
    write("import_csv", name, text)
for name, text in {
    "entries.xml": '<?xml version="1.0"?><KeePassFile><Root><Group><Name>Root</Name><Entry>'
                   '<String><Key>Title</Key><Value>Mail</Value></String><String><Key>UserName</Key>'
                   '<Value>me</Value></String><String><Key>Password</Key><Value>&lt;&#x41;&#66;&nbsp;</Value>'
                   '</String><History><Entry><String><Key>Password</Key><Value>old</Value></String></Entry>'
                   '</History></Entry><Group><Name>Recycle Bin</Name><Entry><String><Key>Notes</Key>'
                   '<Value><![CDATA[x]]></Value></String></Entry></Group></Group></Root></KeePassFile>',
    "doctype.xml": '<!DOCTYPE r [<!ENTITY a "aa"><!ENTITY b "&a;&a;">]><r><Group><Entry><String><Key>K</Key>'
                   '<Value>&b;</Value></String></Entry></Group></r>',
    "mismatch.xml": "<a><b></a></b>",
}.items():
    write("import_keepass_xml", name, text)
for name, text in {
    "secrets.json": '[{"page":"Mail","folder":"Work","label":"a","fields":{"user":"me","n":1}},'
                    '{"page":"Mail","folder":"work","fields":{"pass":"pw"}},{"page":"Bank","value":"site: u1\\nnote"}]',
    "odd.json": '[3, null, {"page":"","fields":{"k":"1","k":"2"}}, {"value":" : x\\r\\n"}]',
    "object.json": '{"page":"x"}',
}.items():
    write("import_json", name, text)

# Sharing: a package, a check reply, an error body and a page with an embed and a block.
write("share_package", "package.json", '{"nuvrel_share":1,"type":"page","created_at":"2024-05-01T09:30:00.25Z",'
      '"expires_at":"2024-05-02T09:30:00+02:00","title":"T","salt":"AAECAwQFBgcICQoLDA0ODw==","payload":"AAAA"}')
write("share_package", "check.json", '{"shares":[{"id":"1","title":"t","share_type":"page","from_device":"d",'
      '"created_at":"c","expires_at":"e","share_password":null}],"update":{"version":"5","url":"u","notes":"n"}}')
write("share_package", "error.json", '{"error":"nope"}')
write("share_package", "link.txt", " https://s/x/Ab3?q=1#code#more ")
write("share_package", "page.md", "a ![d](_media/x.png) ![](_media/y.png)\n:::secret[Mail]\nuser: a\n\nb:c:d\nnote\n:::\n")


# OpenSSH keys: copies of the ssh-keygen vectors, and one agent sign request.
VECTORS = os.path.join(HERE, "..", "vectors", "ssh")
for name in ["ed25519.key", "rsa2048.key", "ecdsa256-enc.key", "ed25519-chacha20-poly1305@openssh.com.key",
             "ed25519-aes256-gcm@openssh.com.key", "ed25519.pub", "rsa-pkcs1.key"]:
    write("ssh_keys", name.replace("@", "_"), open(os.path.join(VECTORS, name), "rb").read())
write("ssh_keys", "sign_request", b"\x0d\x00\x00\x00\x04blob\x00\x00\x00\x04data\x00\x00\x00\x02")


# Index files as git writes them: with a tree cache after a commit, one of its folders
# invalidated, none at all, and the path-compressed form.
def git_index_seeds():
    with tempfile.TemporaryDirectory() as repo:
        def git(*args):
            subprocess.run(["git", "-C", repo, "-c", "user.name=s", "-c", "user.email=s@s", *args], check=True,
                           stdout=subprocess.DEVNULL)

        def index():
            return open(os.path.join(repo, ".git", "index"), "rb").read()

        git("init", "-q")
        for rel in ["a.md", "dir/b.md", "dir/sub/c.md", "e/f.md"]:
            os.makedirs(os.path.dirname(os.path.join(repo, rel)) or repo, exist_ok=True)
            with open(os.path.join(repo, rel), "w") as f:
                f.write(rel)
        git("add", "-A")
        write("index_file", "no_tree_cache", index())
        git("commit", "-q", "-m", "one")
        write("index_file", "tree_cache", index())
        with open(os.path.join(repo, "dir", "b.md"), "w") as f:
            f.write("changed")
        git("add", "dir/b.md")
        write("index_file", "folder_invalidated", index())
        git("update-index", "--index-version", "4")
        write("index_file", "path_compressed", index())


git_index_seeds()
