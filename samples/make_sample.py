#!/usr/bin/env python3
"""Writes sample-doc.zip: a small document archive (a Markdown document, a manifest, two pictures).

Deterministic: fixed timestamps and contents, so the committed archive can be regenerated exactly.
"""
import struct
import zipfile
import zlib


def png(width, height, seed):
    rows = b"".join(b"\x00" + bytes(((x * seed + y * 7) & 0xFF) for x in range(width * 3)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


DOC = """# Field notes

A short document stored in an archive with its pictures.

![Diagram](images/diagram.png)
![Photo](images/photo.png)

- item one
- item two
"""
MANIFEST = '{"title": "Field notes", "primary": "index.md"}\n'

with zipfile.ZipFile("sample-doc.zip", "w") as z:
    for name, data, method in [
        ("index.md", DOC.encode(), zipfile.ZIP_DEFLATED),
        ("manifest.json", MANIFEST.encode(), zipfile.ZIP_DEFLATED),
        ("images/", b"", zipfile.ZIP_STORED),
        ("images/diagram.png", png(64, 32, 3), zipfile.ZIP_STORED),
        ("images/photo.png", png(48, 48, 5), zipfile.ZIP_STORED),
    ]:
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 12, 0, 0))
        info.compress_type = method
        info.external_attr = (0o40755 << 16) | 0x10 if name.endswith("/") else 0o100644 << 16
        z.writestr(info, data)
