#!/usr/bin/env python3
"""Writes a zip archive from a JSON description, for the EPUB tests.

Usage: make_zip.py SPEC.json

SPEC: {"out": path, "entries": [{"name": text, "file": path of the content,
       "deflate": bool, "zeros": n, "declared_size": n or null}]}

Entries are written in the given order with a fixed time. "zeros" appends that
many zero bytes, streamed, so a zip bomb never sits in memory. "declared_size"
rewrites the uncompressed size stored in the entry's local and central headers
afterwards, making an archive that lies about what it holds.
"""
import json
import struct
import sys
import zipfile

CHUNK = 1 << 20


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        recipe = json.load(f)
    out = recipe["out"]
    lies = {}
    with zipfile.ZipFile(out, "w") as z:
        for e in recipe["entries"]:
            info = zipfile.ZipInfo(e["name"], date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED if e.get("deflate", True) else zipfile.ZIP_STORED
            zeros = int(e.get("zeros", 0))
            with open(e["file"], "rb") as src, z.open(info, "w") as dst:
                dst.write(src.read())
                zero_chunk = bytes(CHUNK)
                while zeros > 0:
                    n = min(zeros, CHUNK)
                    dst.write(zero_chunk[:n])
                    zeros -= n
            if e.get("declared_size") is not None:
                lies[e["name"]] = int(e["declared_size"])
    if lies:
        rewrite_sizes(out, lies)


def rewrite_sizes(path, lies):
    with zipfile.ZipFile(path) as z:
        infos = [(i.filename, i.header_offset) for i in z.infolist()]
    data = bytearray(open(path, "rb").read())
    for name, offset in infos:
        if name not in lies:
            continue
        size = lies[name]
        # Local header: uncompressed size at offset 22.
        struct.pack_into("<I", data, offset + 22, size)
        # Central header of the same entry: uncompressed size at offset 24.
        pos = data.find(b"PK\x01\x02")
        while pos >= 0:
            name_len, = struct.unpack_from("<H", data, pos + 28)
            local, = struct.unpack_from("<I", data, pos + 42)
            if local == offset:
                struct.pack_into("<I", data, pos + 24, size)
                break
            pos = data.find(b"PK\x01\x02", pos + 46 + name_len)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
