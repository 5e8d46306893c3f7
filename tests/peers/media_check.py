#!/usr/bin/python3
"""Outside judge of the media commands, built on Pillow, zlib and python-cryptography.

  media_check.py make DIR                       writes the source pictures the checks use
  media_check.py inspect FILE                   prints {"format","width","height","mode","chunks","exif"}
  media_check.py open-sealed VAULT PW FILE OUT  opens a sealed attachment with the vault's key
"""
import json
import os
import struct
import sys
import zlib

from PIL import Image


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_chunks(data):
    out, at = [], 8
    while at + 8 <= len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        out.append(data[at + 4:at + 8].decode("latin-1"))
        at += 12 + length
    return out


def make(folder):
    os.makedirs(folder, exist_ok=True)
    grad = Image.linear_gradient("L").resize((1000, 600))
    Image.merge("RGB", (grad, grad.transpose(Image.Transpose.FLIP_LEFT_RIGHT), grad)).save(
        os.path.join(folder, "photo.PNG"))
    Image.new("RGBA", (300, 150), (10, 200, 30, 128)).save(os.path.join(folder, "strip.png"))
    Image.linear_gradient("L").resize((10000, 5000)).save(os.path.join(folder, "wide.png"), compress_level=1)
    # A camera's position in an eXIf chunk, and a text chunk.
    exif = Image.Exif()
    exif[0x010F] = "Camera Maker"
    exif[0x8825] = {1: "N", 2: (52.0, 31.0, 12.0)}
    from PIL import PngImagePlugin
    info = PngImagePlugin.PngInfo()
    info.add_text("Comment", "taken at home")
    Image.new("RGB", (64, 48), (1, 2, 3)).save(os.path.join(folder, "exif.png"), exif=exif, pnginfo=info)
    # The header claims 20000 x 20000; the stream holds almost nothing.
    with open(os.path.join(folder, "claims-huge.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 20000, 20000, 8, 6, 0, 0, 0)) +
                png_chunk(b"IDAT", zlib.compress(b"\0" * 64)) + png_chunk(b"IEND", b""))
    with open(os.path.join(folder, "doc.pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n% a page\n")
    with open(os.path.join(folder, "big.png"), "wb") as f:
        f.truncate(30_000_000)


def inspect(path):
    with open(path, "rb") as f:
        data = f.read()
    im = Image.open(path)
    im.load()
    print(json.dumps({"format": im.format, "width": im.width, "height": im.height, "mode": im.mode,
                      "chunks": png_chunks(data) if data.startswith(b"\x89PNG") else [],
                      "exif": bool(im.info.get("exif")) or bool(im.getexif()),
                      "text": [k for k in im.info if k not in ("dpi", "gamma", "transparency")]}))


def open_sealed(vault, password, path, out):
    from argon2.low_level import Type, hash_secret_raw
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    with open(os.path.join(vault, ".securenotes", "vault.key"), "rb") as f:
        data = f.read()
    salt, nonce, wrapped = data[1:17], data[17:29], data[29:]
    kek = hash_secret_raw(password.encode(), salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                          type=Type.ID)
    key = AESGCM(kek).decrypt(nonce, wrapped, None)
    with open(path, "rb") as f:
        sealed = f.read()
    header = b"NUVREL-SEALED-1\n"
    assert sealed.startswith(header), "no sealed header"
    plain = AESGCM(key).decrypt(sealed[16:28], sealed[28:], header)
    with open(out, "wb") as f:
        f.write(plain)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2])
    elif cmd == "inspect":
        inspect(sys.argv[2])
    elif cmd == "open-sealed":
        open_sealed(*sys.argv[2:6])
    else:
        sys.exit(f"unknown command {cmd}")
