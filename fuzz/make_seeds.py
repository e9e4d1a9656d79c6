#!/usr/bin/env python3
"""Makes the named seeds of the fuzz corpora (fuzz/README.md lists each one).

    fuzz/make_seeds.py [--out DIR] [--list]

7z seeds are made by 7zz (one per coder chain the reader decodes, some with a plain header so that
mutations reach the header grammar); ZIP seeds are crafted byte by byte where no tool writes the case
(ZIP64 end records, prefixed data, multi-disk fields, methods and flags the worker refuses). The
contents are generated from a fixed seed, so the same 7zz gives the same bytes, except for the
encrypted seeds (7zz draws their salt and IV) and header-plain-blocks.7z (it stores creation and access
times). fuzz_dispatch gets every archive seed again behind the byte that picks its sub-command (see
fuzz/worker_input.hpp).

Writes into fuzz/corpus/<target>/ (or DIR/<target>/); existing files of the same name are replaced.
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MTIME = 1700000000  # fixed time stamps: the same 7zz writes the same bytes


# ---------------------------------------------------------------------------------------------------
# Contents


def riscv_code(rng, n):
    """RISC-V-looking code: JAL with a link register, AUIPC pairs (with JALR, ADDI, loads), AUIPC with
    rd = x2 that looks like the filter's own converted form, compressed half-words and noise."""
    out = bytearray()

    def word(w):
        out.extend(struct.pack("<I", w & 0xFFFFFFFF))

    while len(out) < n:
        k = rng.randrange(8)
        if k == 0:  # JAL x1 / x5, random J-immediate
            rd = rng.choice([1, 5])
            word((rng.getrandbits(20) << 12) | (rd << 7) | 0x6F)
        elif k == 1:  # AUIPC t0 + JALR ra, t0
            word((rng.getrandbits(20) << 12) | (5 << 7) | 0x17)
            word((rng.getrandbits(12) << 20) | (5 << 15) | (1 << 7) | 0x67)
        elif k == 2:  # AUIPC a0 + ADDI a0, a0 / LD a0, (a0)
            rd = rng.choice([10, 11, 6])
            word((rng.getrandbits(20) << 12) | (rd << 7) | 0x17)
            op = rng.choice([0x13, 0x03])
            word((rng.getrandbits(12) << 20) | (rd << 15) | (3 << 12) | (rd << 7) | op)
        elif k == 3:  # AUIPC sp with bits that look like the converted form
            word((rng.getrandbits(15) << 17) | (3 << 12) | (2 << 7) | 0x17 | (rng.choice([1, 5, 9, 0, 2]) << 27))
            word(rng.getrandbits(32))
        elif k == 4:  # AUIPC rd followed by an instruction that does not use rd
            word((rng.getrandbits(20) << 12) | (7 << 7) | 0x17)
            word((rng.getrandbits(20) << 12) | (8 << 15) | 0x13)
        elif k == 5:  # compressed instructions (low bits not 11)
            out.extend(struct.pack("<H", rng.getrandbits(16) & 0xFFFC | rng.choice([0, 1, 2])))
        elif k == 6:  # 0xEF first byte with rd bits that are not a link register
            out.extend(bytes([0xEF, rng.getrandbits(8) | 0x01]))
        else:
            word(rng.getrandbits(32))
    return bytes(out[:n])


def branch_code(rng, n):
    """Bytes that every branch converter finds something in: x86 E8/E9 with small displacements and
    0F 8x jumps, ARM BL (top byte EB), Thumb BL pairs, ARM64 BL/ADRP, PowerPC bl, SPARC call, IA-64-ish
    bundles, with noise between."""
    out = bytearray()
    while len(out) < n:
        k = rng.randrange(9)
        if k == 0:
            out += bytes([0xE8]) + struct.pack("<i", rng.randrange(-4096, 4096))
        elif k == 1:
            out += bytes([0xE9]) + struct.pack("<i", rng.randrange(-65536, 65536))
        elif k == 2:
            out += bytes([0x0F, 0x80 | rng.randrange(16)]) + struct.pack("<i", rng.randrange(-512, 512))
        elif k == 3:
            while len(out) % 4:
                out.append(0x90)
            out += struct.pack("<I", 0xEB000000 | rng.getrandbits(24))  # ARM BL
        elif k == 4:
            while len(out) % 2:
                out.append(0)
            out += struct.pack("<HH", 0xF000 | rng.getrandbits(11), 0xF800 | rng.getrandbits(11))  # Thumb BL
        elif k == 5:
            while len(out) % 4:
                out.append(0)
            out += struct.pack("<I", rng.choice([0x94000000, 0x90000000]) | rng.getrandbits(20))  # ARM64
        elif k == 6:
            while len(out) % 4:
                out.append(0)
            out += struct.pack(">I", 0x48000001 | (rng.getrandbits(22) << 2))  # PowerPC bl
            out += struct.pack(">I", 0x40000000 | rng.getrandbits(22))  # SPARC call (small)
        elif k == 7:
            while len(out) % 16:
                out.append(0)
            out += bytes([rng.choice([0x10, 0x11, 0x16, 0x17, 0x18])]) + bytes(rng.getrandbits(8) for _ in range(15))
        else:
            out += bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 12)))
    return bytes(out[:n])


INDEX_MD = b"# Notes\n\nA document with a picture: ![a](images/a.bin)\n" * 4


# ---------------------------------------------------------------------------------------------------
# 7z seeds, made by 7zz


def sevenz(work, name, files, switches, password=None):
    src = os.path.join(work, "src-" + name)
    os.makedirs(src)
    for rel, data in files:
        path = os.path.join(src, rel)
        if data is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    for dirpath, dirs, names in os.walk(src, topdown=False):
        for x in names + dirs:
            os.utime(os.path.join(dirpath, x), (MTIME, MTIME))
    out = os.path.join(work, name)
    cmd = ["7zz", "a", "-bd", "-bso0", "-bsp0", "-y"] + switches
    if password:
        cmd.append("-p" + password)
    cmd += [out, "."]
    subprocess.run(cmd, cwd=src, check=True)
    with open(out, "rb") as f:
        return f.read()


def sevenz_seeds(work):
    rng = random.Random(25)
    code = branch_code(rng, 2048)
    rv = riscv_code(rng, 2048)
    doc = [("index.md", INDEX_MD), ("images/a.bin", code)]
    seeds = {}
    # One seed per branch filter; the plain header (-mhc=off) leaves the coder list open to mutation.
    for filt, label in [("BCJ", "x86"), ("ARM", "arm"), ("ARMT", "armt"), ("ARM64", "arm64"), ("PPC", "ppc"),
                        ("SPARC", "sparc"), ("IA64", "ia64")]:
        seeds[f"filter-{label}.7z"] = sevenz(work, f"filter-{label}.7z", doc, [f"-mf={filt}", "-mhc=off"])
    seeds["filter-riscv.7z"] = sevenz(work, "filter-riscv.7z", [("index.md", INDEX_MD), ("images/a.bin", rv)],
                                      ["-mf=RISCV", "-mhc=off"])
    seeds["filter-riscv-packed-header.7z"] = sevenz(work, "filter-riscv-packed-header.7z",
                                                    [("index.md", INDEX_MD), ("images/a.bin", rv[:1024])],
                                                    ["-mf=RISCV"])
    seeds["filter-riscv-aes.7z"] = sevenz(work, "filter-riscv-aes.7z", [("index.md", INDEX_MD), ("images/a.bin", rv[:1024])],
                                          ["-mf=RISCV", "-mhc=off"], password="pw")
    seeds["filter-delta4-copy.7z"] = sevenz(work, "filter-delta4-copy.7z",
                                            [("index.md", INDEX_MD), ("images/a.bin", bytes(range(256)) * 4)],
                                            ["-m0=Delta:4", "-m1=Copy", "-mhc=off"])
    seeds["filter-delta-lzma2.7z"] = sevenz(work, "filter-delta-lzma2.7z", doc, ["-mf=Delta:1", "-mhc=off"])
    seeds["filter-bcj2.7z"] = sevenz(work, "filter-bcj2.7z", doc, ["-mf=BCJ2", "-mhc=off"])
    seeds["filter-bcj2-packed-header.7z"] = sevenz(work, "filter-bcj2-packed-header.7z", doc, ["-mf=BCJ2"])
    seeds["filter-bcj2-aes-header.7z"] = sevenz(work, "filter-bcj2-aes-header.7z", doc, ["-mf=BCJ2", "-mhe=on"],
                                                password="pw")
    seeds["filter-arm64-lzma.7z"] = sevenz(work, "filter-arm64-lzma.7z", doc, ["-m0=ARM64", "-m1=LZMA", "-mhc=off"])
    # Header grammar: plain headers with several blocks, empty files and folders, all time stamps and
    # attributes, and a solid block of several entries.
    seeds["header-plain-blocks.7z"] = sevenz(
        work, "header-plain-blocks.7z",
        [("index.md", INDEX_MD), ("images/a.bin", code[:300]), ("images/b.bin", rv[:200]), ("empty.txt", b""),
         ("folder", None)],
        ["-m0=LZMA2", "-ms=off", "-mhc=off", "-mtc=on", "-mta=on"])
    seeds["header-plain-solid-copy.7z"] = sevenz(
        work, "header-plain-solid-copy.7z",
        [("index.md", INDEX_MD), ("manifest.json", b'{"title":"x"}'), ("images/a.bin", code[:100]), ("e1", b""),
         ("e2", b"")],
        ["-m0=Copy", "-mhc=off"])
    seeds["header-plain-lzma.7z"] = sevenz(work, "header-plain-lzma.7z", doc, ["-m0=LZMA", "-mhc=off"])
    seeds["header-plain-aes.7z"] = sevenz(work, "header-plain-aes.7z", doc, ["-m0=LZMA2", "-mhc=off"], password="pw")
    # manifest.json above its 1 MiB cap, within the ratio rule (a 3000-byte random block repeated).
    rnd = random.Random(11)
    block = bytes(rnd.getrandbits(8) for _ in range(3000))
    seeds["cap-manifest-over-1mib.7z"] = sevenz(work, "cap-manifest-over-1mib.7z",
                                                [("index.md", INDEX_MD), ("manifest.json", (block * 400)[: (1 << 20) + 1])],
                                                ["-m0=LZMA2", "-mhc=off"])
    # A method the reader knows but does not decode (no decoder memory figure).
    seeds["method-ppmd.7z"] = sevenz(work, "method-ppmd.7z", [("index.md", INDEX_MD)], ["-m0=PPMd", "-mhc=off"])
    # The decoded-work quota: 17 MiB of zeros, above fuzz_sevenz's 16 MiB.
    seeds["budget-lzma2-17mib-zeros.7z"] = sevenz(work, "budget-lzma2-17mib-zeros.7z",
                                                  [("images/zeros.bin", bytes(17 << 20))], ["-m0=LZMA2", "-mhc=off"])
    # The ratio rule: 4 MiB of zeros in a few hundred bytes.
    seeds["bomb-lzma2-zeros.7z"] = sevenz(work, "bomb-lzma2-zeros.7z",
                                          [("index.md", INDEX_MD), ("images/zeros.bin", bytes(4 << 20))],
                                          ["-m0=LZMA2", "-mhc=off"])
    seeds.update(packed_header_seeds())
    seeds.update(crafted_7z_seeds())
    return seeds


def number_7z(v):
    """A 7z variable-length number: the first byte's leading one bits count the bytes that follow."""
    for extra in range(9):
        if extra == 8 or v < (1 << (7 * (extra + 1))):
            break
    if extra == 8:
        return bytes([0xFF]) + struct.pack("<Q", v)
    high = v >> (8 * extra)
    first = (0xFF00 >> extra) & 0xFF | high
    return bytes([first]) + (v & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")


def packed_header_archive(header):
    """A 7z archive whose header is `header`, packed with LZMA2 (1 MiB dictionary) by Python's lzma."""
    import lzma
    packed = lzma.compress(header, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": 1 << 20}])
    n = number_7z
    encoded = (b"\x17" + b"\x06" + n(0) + n(1) + b"\x09" + n(len(packed)) + b"\x00"
               + b"\x07\x0b" + n(1) + b"\x00" + n(1) + b"\x21\x21\x01\x10"
               + b"\x0c" + n(len(header)) + b"\x0a\x01" + struct.pack("<I", zlib.crc32(header)) + b"\x00" + b"\x00")
    start = struct.pack("<QQI", len(packed), len(encoded), zlib.crc32(encoded))
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start + packed + encoded


def header_of_size(total, filler):
    """A plain header of exactly `total` bytes: one empty file "index.md" and a dummy property (0x19,
    skipped by readers) of filler bytes."""
    name = "index.md".encode("utf-16-le") + b"\x00\x00"
    n = number_7z
    head = (b"\x01\x05" + n(1) + b"\x0e" + n(1) + b"\x80" + b"\x0f" + n(1) + b"\x80"
            + b"\x11" + n(len(name) + 1) + b"\x00" + name)
    tail = b"\x00\x00"
    for size_len in range(1, 10):
        d = total - len(head) - 1 - size_len - len(tail)
        if len(n(d)) == size_len:
            return head + b"\x19" + n(d) + filler(d) + tail
    raise ValueError(total)


COPY_ID = b"\x00"
BCJ2_ID = b"\x03\x03\x01\x1b"


def coder_7z(method, ins=1, outs=1, props=b""):
    flags = len(method) | (0x10 if (ins, outs) != (1, 1) else 0) | (0x20 if props else 0)
    out = bytes([flags]) + method
    if flags & 0x10:
        out += number_7z(ins) + number_7z(outs)
    if props:
        out += number_7z(len(props)) + props
    return out


def crafted_7z(data, pack_pos, pack_sizes, folders, sub_streams, names, empty=None, encoded=False, attributes=None):
    """A 7z archive with a hand-written plain header (or, with `encoded`, that header's streams info as
    a packed-header descriptor). folders: dicts with coders (coder_7z bytes), bind_pairs [(in, out)],
    packed (stream indices, written when there are several), unpack_sizes, crc (optional). sub_streams:
    the kNumUnpackStream counts (None: one per block). attributes: one attribute word per name
    (optional). The CRCs of the signature header are right."""
    n = number_7z
    info = b"\x06" + n(pack_pos) + n(len(pack_sizes)) + b"\x09" + b"".join(n(x) for x in pack_sizes) + b"\x00"
    info += b"\x07\x0b" + n(len(folders)) + b"\x00"
    for f in folders:
        info += n(len(f["coders"])) + b"".join(f["coders"])
        info += b"".join(n(i) + n(o) for i, o in f.get("bind_pairs", []))
        if len(f.get("packed", [])) > 1:
            info += b"".join(n(x) for x in f["packed"])
    info += b"\x0c" + b"".join(n(x) for f in folders for x in f["unpack_sizes"])
    if any("crc" in f for f in folders):
        info += b"\x0a\x00" + bytes([sum(0x80 >> i for i, f in enumerate(folders) if "crc" in f)])
        info += b"".join(struct.pack("<I", f["crc"]) for f in folders if "crc" in f)
    info += b"\x00"
    if encoded:
        next_header = b"\x17" + info + b"\x00"
    else:
        info += b"\x08"
        if sub_streams is not None:
            info += b"\x0d" + b"".join(n(x) for x in sub_streams)
        info += b"\x00\x00"
        name_bytes = b"".join(x.encode("utf-16-le") + b"\x00\x00" for x in names)
        files = b"\x05" + n(len(names))
        if empty:
            bits = bytearray((len(names) + 7) // 8)
            for i in empty:
                bits[i // 8] |= 0x80 >> (i % 8)
            files += b"\x0e" + n(len(bits)) + bytes(bits)
        files += b"\x11" + n(len(name_bytes) + 1) + b"\x00" + name_bytes
        if attributes:
            files += b"\x15" + n(2 + 4 * len(attributes)) + b"\x01\x00" + b"".join(struct.pack("<I", a) for a in attributes)
        files += b"\x00"
        next_header = b"\x01\x04" + info + files + b"\x00"
    start = struct.pack("<QQI", len(data), len(next_header), zlib.crc32(next_header))
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start + data + next_header


def crafted_7z_seeds():
    """Block layouts 7zz never writes, each stopping at one check of the block reader."""
    d = INDEX_MD[:64]
    copy = {"coders": [coder_7z(COPY_ID)], "unpack_sizes": [len(d)]}
    bcj2 = {"coders": [coder_7z(BCJ2_ID, 4, 1)], "packed": [0, 1, 2, 3], "unpack_sizes": [len(d)]}
    huge = (1 << 64) - 8
    return {
        # The packed streams' position near 2^64: the block's start overflows.
        "craft-pack-position-overflow.7z": crafted_7z(d, huge, [len(d)], [copy], None, ["index.md"]),
        "craft-bcj2-pack-position-overflow.7z": crafted_7z(d, huge, [len(d), 0, 0, 0], [bcj2], None, ["index.md"]),
        "craft-packed-header-pack-position-overflow.7z": crafted_7z(d, huge, [len(d)], [copy], None, [], encoded=True),
        # A packed header whose block is BCJ2: its chain has a multi-input coder.
        "craft-packed-header-bcj2.7z": crafted_7z(d, 0, [len(d), 0, 0, 0], [bcj2], None, [], encoded=True),
        # The same with the first packed stream naming an in-stream past the coders.
        "craft-packed-header-bcj2-stream-order.7z": crafted_7z(
            d, 0, [len(d), 0, 0, 0], [dict(bcj2, packed=[3, 0, 1, 2])], None, [], encoded=True),
        # A first block without sub-streams (and no bytes), passed over by the stream map; the second
        # carries the file and a block CRC.
        "craft-empty-block-first.7z": crafted_7z(
            d, 0, [0, len(d)], [dict(copy, unpack_sizes=[0]), dict(copy, crc=zlib.crc32(d))], [0, 1], ["index.md"]),
        # Names as other writers leave them. `./index.md` (bsdtar --format 7zip ./index.md; 7zz drops the
        # `./`): accepted, and listed with its `./`.
        "craft-name-dot-slash.7z": crafted_7z(d, 0, [len(d)], [dict(copy, crc=zlib.crc32(d))], None, ["./index.md"]),
        # An entry archived from a pipe (`7zz a -si`): archive attribute, Unix mode 0o10600, a FIFO. The
        # worker refuses the whole archive.
        "craft-fifo-from-pipe.7z": crafted_7z(d, 0, [len(d)], [dict(copy, crc=zlib.crc32(d))], None, ["index.md"],
                                              attributes=[0x20 | 0x8000 | (0o010600 << 16)]),
        # BCJ2 declared with three inputs.
        "craft-bcj2-three-inputs.7z": crafted_7z(
            d, 0, [len(d), 0, 0], [{"coders": [coder_7z(BCJ2_ID, 3, 1)], "packed": [0, 1, 2], "unpack_sizes": [len(d)]}],
            None, ["index.md"]),
        # COPY declared with two inputs.
        "craft-multi-input-copy.7z": crafted_7z(
            d, 0, [len(d), 0], [{"coders": [coder_7z(COPY_ID, 2, 1)], "packed": [0, 1], "unpack_sizes": [len(d)]}],
            None, ["index.md"]),
        # BCJ2 whose fourth input is neither a packed stream nor bound to a coder.
        "craft-bcj2-unbound-input.7z": crafted_7z(
            d, 0, [len(d), 0, 0, 0],
            [{"coders": [coder_7z(BCJ2_ID, 4, 1), coder_7z(COPY_ID)], "bind_pairs": [(0, 1)], "packed": [1, 2, 4, 4],
              "unpack_sizes": [len(d), len(d)]}], None, ["index.md"]),
        # A bind pair that feeds BCJ2 from an out-stream past the last coder (a coder with two outputs).
        "craft-bind-pair-past-coders.7z": crafted_7z(
            d, 0, [len(d), 0, 0],
            [{"coders": [coder_7z(BCJ2_ID, 4, 1), coder_7z(COPY_ID, 1, 2)], "bind_pairs": [(0, 2), (4, 1)],
              "packed": [1, 2, 3], "unpack_sizes": [len(d), len(d), len(d)]}], None, ["index.md"]),
    }


def packed_header_seeds():
    # Packed headers that unpack to exactly 1 MiB, the most a header may have: at that size the ratio
    # rule applies to the header too. Zeros break it; a repeated random block keeps within it.
    rng = random.Random(7)
    block = bytes(rng.getrandbits(8) for _ in range(3000))
    mib = 1 << 20
    return {
        "header-packed-1mib-zeros.7z": packed_header_archive(header_of_size(mib, lambda d: bytes(d))),
        "header-packed-1mib-within-ratio.7z": packed_header_archive(
            header_of_size(mib, lambda d: (block * (d // len(block) + 1))[:d])),
    }


# ---------------------------------------------------------------------------------------------------
# ZIP seeds, crafted


def dos_time():
    return 0x5A21, 0x6000  # 2025-01-01 12:00


def zip_archive(entries, comment=b"", prefix=b"", zip64=False, zip64_extensible=b"", disk=None,
                offsets_relative_to_archive=True):
    """entries: dicts with name (bytes), data (bytes), method, flags, extra, external, made_by, packed (the
    stored data; default: data deflated or stored by method), crc."""
    body = bytearray(prefix)
    base = len(prefix) if offsets_relative_to_archive else 0
    central = bytearray()
    t, d = dos_time()
    for e in entries:
        data = e.get("data", b"")
        method = e.get("method", 0)
        if "packed" in e:
            packed = e["packed"]
        elif method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        else:
            packed = data
        crc = e.get("crc", zlib.crc32(data))
        flags = e.get("flags", 0)
        extra = e.get("extra", b"")
        name = e["name"]
        offset = len(body) - base
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, t, d, crc, len(packed), len(data),
                            len(name), len(extra)) + name + extra + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.get("made_by", 0x031E), 20, flags, method, t, d,
                               crc, len(packed), len(data), len(name), len(extra), 0, 0, 0,
                               e.get("external", 0o100644 << 16), offset) + name + extra
    cd_offset = len(body) - base
    body += central
    n = len(entries)
    disk_no, disk_cd = disk if disk else (0, 0)
    if zip64:
        eocd64_at = len(body) - base
        record = struct.pack("<HHIIQQQQ", 0x032D, 45, disk_no, disk_cd, n, n, len(central), cd_offset) + zip64_extensible
        body += struct.pack("<IQ", 0x06064B50, len(record)) + record
        body += struct.pack("<IIQI", 0x07064B50, disk_cd, eocd64_at, 1)
        body += struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            len(comment)) + comment
    else:
        body += struct.pack("<IHHHHIIH", 0x06054B50, disk_no, disk_cd, n, n, len(central), cd_offset,
                            len(comment)) + comment
    return bytes(body)


def zip_seeds(work):
    md = {"name": b"index.md", "data": INDEX_MD, "method": 8}
    pic = {"name": b"images/a.bin", "data": bytes(range(256)) * 2, "method": 0}
    seeds = {}
    seeds["zip64-end-record.zip"] = zip_archive([md, pic], zip64=True)
    seeds["zip64-end-record-extensible.zip"] = zip_archive([md, pic], zip64=True, zip64_extensible=b"\x01\x00\x04\x00ABCD")
    seeds["zip64-end-record-comment.zip"] = zip_archive([md], zip64=True, comment=b"made by hand")
    seeds["end-comment.zip"] = zip_archive([md, pic], comment=b"an archive comment " * 3)
    # Data before the archive (a self-extractor's stub), with offsets counted from the archive's start
    # and, in the second, from the file's start.
    stub = b"\x7fELF" + bytes(60) + b"#!/bin/sh\nexit 0\n"
    seeds["prefixed-stub.zip"] = zip_archive([md, pic], prefix=stub)
    seeds["prefixed-stub-absolute.zip"] = zip_archive([md, pic], prefix=stub, offsets_relative_to_archive=False)
    seeds["prefixed-stub-zip64.zip"] = zip_archive([md], prefix=stub, zip64=True)
    seeds["multi-disk-fields.zip"] = zip_archive([md], disk=(1, 1))
    seeds["multi-disk-mismatch.zip"] = zip_archive([md], disk=(0, 1))
    seeds["zip64-multi-disk.zip"] = zip_archive([md], zip64=True, disk=(2, 2))
    # Methods and flags the worker refuses, and names it reads in particular ways.
    seeds["method-zstd-93.zip"] = zip_archive([md, dict(pic, method=93, packed=b"\x28\xb5\x2f\xfd" + bytes(20))])
    seeds["method-unknown-77.zip"] = zip_archive([md, dict(pic, method=77)])
    seeds["strong-encryption-flag6.zip"] = zip_archive([md, dict(pic, flags=0x41)])
    seeds["name-backslash.zip"] = zip_archive([md, dict(pic, name=b"images\\a.bin")])
    seeds["name-cp437.zip"] = zip_archive([md, dict(pic, name=b"images/caf\x82.bin")])
    seeds["name-utf8-flag.zip"] = zip_archive([md, dict(pic, name="images/café.bin".encode(), flags=0x800)])
    upath = "images/é.bin".encode()
    old = b"images/e.bin"
    seeds["name-unicode-path-extra.zip"] = zip_archive(
        [md, dict(pic, name=old, extra=struct.pack("<HHBI", 0x7075, 5 + len(upath), 1, zlib.crc32(old)) + upath)])
    seeds["extra-data-alignment.zip"] = zip_archive([md, dict(pic, extra=struct.pack("<HHH", 0xA11E, 2, 4))])
    seeds["dos-folder-attribute.zip"] = zip_archive(
        [md, {"name": b"images", "data": b"", "made_by": 0x0014, "external": 0x10}])
    seeds["dos-folder-attribute-with-data.zip"] = zip_archive(
        [md, {"name": b"images", "data": b"xyz", "made_by": 0x0014, "external": 0x10}])
    # Names and modes as other writers leave them, each refusing the whole archive: `./index.md` (bsdtar,
    # Python's zipfile given that name) and an entry archived from a pipe, a FIFO (`zip out.zip -`).
    seeds["name-dot-slash.zip"] = zip_archive([dict(md, name=b"./index.md"), pic])
    seeds["fifo-from-pipe.zip"] = zip_archive([md, dict(pic, name=b"-", external=0o010600 << 16)])
    seeds["symlink.zip"] = zip_archive([md, {"name": b"link", "data": b"index.md", "external": 0o120777 << 16}])
    # The ratio rule: 4 MiB of zeros deflated (about 1030:1).
    seeds["bomb-deflate-zeros.zip"] = zip_archive([md, {"name": b"images/zeros.bin", "data": bytes(4 << 20), "method": 8}])
    # 2 MiB of zeros deflated (about 1030:1) with 1500 bytes after the stream inside the compressed size:
    # within the ratio by the declared size, over it by the bytes the inflater really consumed.
    zeros = bytes(2 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = c.compress(zeros) + c.flush() + bytes(1500)
    seeds["bomb-deflate-trailing-bytes.zip"] = zip_archive(
        [md, {"name": b"images/zeros.bin", "data": zeros, "method": 8, "packed": packed}])
    return seeds


# ---------------------------------------------------------------------------------------------------
# fuzz_dispatch: the first byte's high bit wraps the rest into a request; (byte & 0x7F) % 5 picks the
# sub-command and bit 6 the password "pw".
BATCH, RESOURCE, BATCH_PW, RESOURCE_PW = 0x81, 0x82, 0xC2, 0xC3


def dispatch_seeds(archives):
    seeds = {}
    for name, data in archives.items():
        seeds["batch-" + name] = bytes([BATCH]) + data
        if "aes" in name or "encryption" in name:
            seeds["batch-pw-" + name] = bytes([BATCH_PW]) + data
        if name.startswith(("bomb", "cap", "filter-riscv", "filter-bcj2.", "zip64-end-record.zip", "prefixed-stub.zip")):
            seeds["resource-" + name] = bytes([RESOURCE]) + data
        # The ZIP-only resource route, QNARRSC2, as standard input left as it is (first byte 0x02).
        if name in ("zip64-end-record.zip", "end-comment.zip", "bomb-deflate-trailing-bytes.zip", "symlink.zip"):
            request = (b"QNARRSC2" + struct.pack("<H", 8) + b"index.md" + b"QNARIPC1"
                       + struct.pack("<QHQ", 64 << 20, 0, len(data)) + data)
            seeds["resource-verified-" + name] = bytes([0x02]) + request
    return seeds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(HERE, "corpus"))
    ap.add_argument("--list", action="store_true", help="print the seeds' names and sizes")
    args = ap.parse_args()
    if not shutil.which("7zz"):
        sys.exit("make_seeds: 7zz is needed (Debian package 7zip)")
    with tempfile.TemporaryDirectory() as work:
        seven = sevenz_seeds(work)
    zips = zip_seeds(None)
    groups = {"fuzz_sevenz": seven, "fuzz_zip": zips, "fuzz_dispatch": dispatch_seeds({**seven, **zips})}
    total = 0
    for target, seeds in groups.items():
        os.makedirs(os.path.join(args.out, target), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(args.out, target, name), "wb") as f:
                f.write(data)
            total += len(data)
            if args.list:
                print(f"{target}/{name} {len(data)}")
    print(f"make_seeds: {sum(len(s) for s in groups.values())} seeds, {total} bytes")


if __name__ == "__main__":
    main()
