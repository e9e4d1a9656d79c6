#!/usr/bin/env python3
"""Builds the benchmark corpus into a directory (default bench/corpus, ignored by git).

  bench/make_corpus.py [DIR] [--force]   (a set is made again only when one of its archives is missing)

Deterministic: every entry's bytes come from seeded generators and every timestamp is fixed, so two
runs give the same entries. ZIP archives without encryption are written with Python's zipfile; the
7z archives and the AES ZIP with 7zz (one thread), from a staging tree whose files carry a fixed
modification time.

  doc.zip, doc.7z            a typical document in the editor's layout: index.md (~60 KB of Markdown),
                             manifest.json, twenty pictures of 150-300 KB under images/ (incompressible,
                             like JPEG)
  big-deflate.zip            ~100 MiB in 50 entries, half text-like (.md), half random (.bin)
  big-stored.zip             the same, stored
  big-lzma2.7z               the same, solid LZMA2
  big-copy.7z                the same, COPY
  big-bcj.7z                 the same, LZMA with the x86 BCJ filter
  many.zip, many.7z          10,000 entries: 9,900 notes of ~200 bytes in 100 folders
  big-aes.zip                the 100 MiB set, WinZip AES-256 (password in PASSWORD below)
  big-aes.7z                 the 100 MiB set, LZMA2 + AES-256 with an encrypted header
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile

PASSWORD = "bench-password"
STAMP = (2026, 1, 1, 12, 0, 0)
EPOCH = 1767268800  # 2026-01-01 12:00:00 UTC

WORDS = (
    "the of and to in is that for it as was with be by on not he this are or his from at which but have an they "
    "you were her she there one all we their can has been if more when will would who so no archive document "
    "picture manifest entry header block stream budget window table section paragraph note field value list item"
).split()


def text_like(rng, size):
    """Markdown-ish prose: headings, paragraphs and list items made of common words."""
    out = []
    n = 0
    while n < size:
        kind = rng.random()
        words = rng.choices(WORDS, k=rng.randint(8, 60))
        if kind < 0.05:
            line = "## " + " ".join(words[:6]).capitalize() + "\n\n"
        elif kind < 0.25:
            line = "- " + " ".join(words[:14]) + "\n"
        else:
            line = " ".join(words).capitalize() + ".\n\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def picture(rng, size):
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + rng.randbytes(size - 11)


def doc_set():
    rng = random.Random(1)
    entries = [("index.md", text_like(rng, 60_000))]
    entries.append(("manifest.json", b'{"title": "Field notes", "primary": "index.md"}\n'))
    for i in range(1, 21):
        entries.append((f"images/picture-{i:02d}.jpg", picture(rng, rng.randint(150_000, 300_000))))
    return entries


def big_set():
    rng = random.Random(2)
    entries = []
    for i in range(1, 26):
        entries.append((f"notes/part-{i:02d}.md", text_like(rng, 2 * 1024 * 1024)))
        entries.append((f"media/blob-{i:02d}.bin", rng.randbytes(2 * 1024 * 1024)))
    return entries


def many_set():
    """10,000 entries: 9,900 notes of ~200 bytes in 100 top-level folders, and the folders (7z lists
    every folder as an entry; the ZIP gets explicit folder entries too)."""
    rng = random.Random(3)
    entries = []
    for d in range(100):
        entries.append((f"d{d:03d}/", None))
        for i in range(99):
            entries.append((f"d{d:03d}/n{d * 99 + i:05d}.md", text_like(rng, rng.randint(150, 250))))
    return entries


def write_zip(path, entries, method):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=STAMP)
            if data is None:  # a folder
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
                continue
            info.compress_type = method
            info.external_attr = 0o100644 << 16
            z.writestr(info, data)


def stage(tmp, entries):
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    for name, data in entries:
        p = os.path.join(tmp, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if data is None:
            continue
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, (EPOCH, EPOCH))
    for root, dirs, _ in os.walk(tmp):
        for d in dirs:
            os.utime(os.path.join(root, d), (EPOCH, EPOCH))


def sevenzip(out, tmp, *switches):
    if os.path.exists(out):
        os.remove(out)
    names = sorted(os.listdir(tmp))
    subprocess.run(["7zz", "a", "-bd", "-bso0", "-mmt=1", *switches, os.path.abspath(out), *names],
                   cwd=tmp, check=True)


def main():
    args = [a for a in sys.argv[1:] if a != "--force"]
    force = "--force" in sys.argv[1:]
    out = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    tmp = os.path.join(out, ".stage")
    p = lambda name: os.path.join(out, name)
    # Each set is made only when one of its archives is missing (or with --force).
    need = lambda *names: force or not all(os.path.exists(p(n)) for n in names)

    if need("doc.zip", "doc.7z"):
        doc = doc_set()
        write_zip(p("doc.zip"), doc, zipfile.ZIP_DEFLATED)
        stage(tmp, doc)
        sevenzip(p("doc.7z"), tmp, "-t7z", "-m0=LZMA2", "-ms=on")

    big_names = ("big-deflate.zip", "big-stored.zip", "big-lzma2.7z", "big-copy.7z", "big-bcj.7z", "big-aes.zip",
                 "big-aes.7z")
    if need(*big_names):
        big = big_set()
        write_zip(p("big-deflate.zip"), big, zipfile.ZIP_DEFLATED)
        write_zip(p("big-stored.zip"), big, zipfile.ZIP_STORED)
        stage(tmp, big)
        sevenzip(p("big-lzma2.7z"), tmp, "-t7z", "-m0=LZMA2", "-ms=on")
        sevenzip(p("big-copy.7z"), tmp, "-t7z", "-m0=Copy")
        sevenzip(p("big-bcj.7z"), tmp, "-t7z", "-m0=BCJ", "-m1=LZMA", "-ms=on")
        sevenzip(p("big-aes.zip"), tmp, "-tzip", "-mm=Deflate", "-mem=AES256", "-p" + PASSWORD)
        sevenzip(p("big-aes.7z"), tmp, "-t7z", "-m0=LZMA2", "-ms=on", "-mhe=on", "-p" + PASSWORD)

    if need("many.zip", "many.7z"):
        many = many_set()
        write_zip(p("many.zip"), many, zipfile.ZIP_DEFLATED)
        stage(tmp, many)
        sevenzip(p("many.7z"), tmp, "-t7z", "-m0=LZMA2", "-ms=on")
    if os.path.exists(tmp):
        shutil.rmtree(tmp)

    for name in sorted(os.listdir(out)):
        if name.endswith((".zip", ".7z")):
            print(f"{os.path.getsize(p(name)):>12}  {name}")


if __name__ == "__main__":
    main()
