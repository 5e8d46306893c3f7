#!/usr/bin/python3
# Writes decoded.json: how Pillow decodes each seed picture of the image fuzz targets, as the
# colour type and samples our decoders must give. Run once; the file is committed.
import json
import os
import struct

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
FUZZ = os.path.join(HERE, "..", "..", "fuzz")

out = {}
for target in ("image_png", "image_gif", "image_webp", "image_bmp", "image_jpeg"):
    for name in sorted(os.listdir(os.path.join(FUZZ, target))):
        if name in ("cmyk.jpg", "lossy.webp"):
            continue  # colour conversions and lossy decoders differ between libraries
        im = Image.open(os.path.join(FUZZ, target, name))
        im.seek(0)
        im.load()
        if im.mode in ("I", "I;16"):
            kind, data = "L16", b"".join(struct.pack("<H", v) for v in im.getdata())
        elif im.mode in ("L", "1") and target != "image_bmp" and target != "image_gif":
            kind, data = "L8", im.convert("L").tobytes()
        elif im.mode == "LA":
            kind, data = "La8", im.tobytes()
        elif target == "image_gif" or (im.mode in ("RGBA", "PA") or "transparency" in im.info) and target != "image_bmp":
            rgba = im.convert("RGBA")
            # A clear pixel's colour is not part of the picture.
            kind, data = "Rgba8", b"".join(p if p[3] else b"\0\0\0\0" for p in
                                            (rgba.tobytes()[i:i + 4] for i in range(0, rgba.width * rgba.height * 4, 4)))
        elif im.mode == "RGBA":
            kind, data = "Rgba8", im.tobytes()
        else:
            kind, data = "Rgb8", im.convert("RGB").tobytes()
        out[f"{target}/{name}"] = {"type": kind, "width": im.width, "height": im.height, "hex": data.hex()}

with open(os.path.join(HERE, "decoded.json"), "w") as f:
    json.dump(out, f, indent=1, sort_keys=True)
    f.write("\n")
