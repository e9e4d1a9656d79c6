#!/usr/bin/env python3
"""Writes crafted 7z and ZIP archives that probe the reader's budgets into the folder given as the only
argument. Every archive is built byte by byte, deterministically; README.md beside this script says what
each one is and what must happen to it."""
import hashlib
import lzma
import os
import struct
import sys
import zlib

SIGNATURE = b"7z\xbc\xaf\x27\x1c\x00\x04"
K_END, K_HEADER, K_MAIN_STREAMS, K_FILES, K_PACK_INFO, K_UNPACK_INFO, K_SUBSTREAMS = 0, 1, 4, 5, 6, 7, 8
K_SIZE, K_FOLDER, K_UNPACK_SIZE, K_NUM_UNPACK_STREAM = 0x09, 0x0B, 0x0C, 0x0D
K_EMPTY_STREAM, K_EMPTY_FILE, K_NAME, K_ENCODED_HEADER = 0x0E, 0x0F, 0x11, 0x17
COPY, LZMA2, AES = b"\x00", b"\x21", b"\x06\xf1\x07\x01"


def num(v):
    """The 7z variable-length number."""
    for extra in range(8):
        if v < (1 << (7 * (extra + 1))):
            high = v >> (8 * extra)
            first = (0xFF00 >> extra) & 0xFF | high
            return bytes([first & 0xFF]) + (v & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")
    return b"\xff" + v.to_bytes(8, "little")


def bits(flags):
    out = bytearray((len(flags) + 7) // 8)
    for i, f in enumerate(flags):
        if f:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def coder(method, props=b""):
    flag = len(method) | (0x20 if props else 0)
    return bytes([flag]) + method + (num(len(props)) + props if props else b"")


def folder(coders):
    """A chain of simple coders: coder j reads the output of coder j + 1; the last one reads the packed
    stream; coder 0 gives the block's output."""
    out = num(len(coders)) + b"".join(coders)
    for j in range(len(coders) - 1):
        out += num(j) + num(j + 1)
    return out


def pack_info(sizes, pos=0):
    return bytes([K_PACK_INFO]) + num(pos) + num(len(sizes)) + bytes([K_SIZE]) + b"".join(num(s) for s in sizes) + b"\x00"


def unpack_info(folders, unpack_sizes):
    out = bytes([K_UNPACK_INFO, K_FOLDER]) + num(len(folders)) + b"\x00" + b"".join(folders)
    out += bytes([K_UNPACK_SIZE]) + b"".join(num(s) for sizes in unpack_sizes for s in sizes)
    return out + b"\x00"


def names_prop(names):
    data = b"\x00" + b"".join(n.encode("utf-16-le") + b"\x00\x00" for n in names)
    return bytes([K_NAME]) + num(len(data)) + data


def files_info(names, empty_stream=None, empty_file=None):
    out = bytes([K_FILES]) + num(len(names))
    if empty_stream is not None:
        b = bits(empty_stream)
        out += bytes([K_EMPTY_STREAM]) + num(len(b)) + b
    if empty_file is not None:
        b = bits(empty_file)
        out += bytes([K_EMPTY_FILE]) + num(len(b)) + b
    return out + names_prop(names) + b"\x00"


def archive(packed, header):
    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    return SIGNATURE + struct.pack("<I", zlib.crc32(start)) + start + packed + header


def plain(packs, folders, unpack_sizes, names, substreams=bytes([K_SUBSTREAMS, 0]), empty_stream=None, empty_file=None):
    streams = b""
    if folders:
        streams = bytes([K_MAIN_STREAMS]) + pack_info(packs) + unpack_info(folders, unpack_sizes) + substreams + b"\x00"
    return bytes([K_HEADER]) + streams + files_info(names, empty_stream, empty_file) + b"\x00"


def write(folder_path, name, data):
    with open(os.path.join(folder_path, name), "wb") as f:
        f.write(data)


def lzma2_chunk(data):
    # One uncompressed LZMA2 chunk that resets the dictionary, then the end marker.
    return b"\x01" + struct.pack(">H", len(data) - 1) + data + b"\x00"


def main(out):
    text = b"hello"
    # An LZMA2 block with the given dictionary property byte.
    for prop in (16, 40):
        packed = lzma2_chunk(text)
        hdr = plain([len(packed)], [folder([coder(LZMA2, bytes([prop]))])], [[len(text)]], ["a.bin"])
        write(out, "lzma2_dict%d.7z" % prop, archive(packed, hdr))

    # A packed header: a small real one; one that unpacks to 2 MiB of incompressible bytes (past the 1 MiB
    # header budget); one that unpacks 2 MiB of zeros from a few hundred bytes (past the header ratio).
    small = plain([], [], [], ["empty.txt"], empty_stream=[True], empty_file=[True])
    noise = b"".join(hashlib.sha256(i.to_bytes(4, "little")).digest() for i in range((2 << 20) // 32))
    for name, body in (("header_small.7z", small), ("header_2mib.7z", small + noise),
                       ("header_bomb.7z", small + bytes(2 << 20))):
        packed = lzma.compress(body, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 17}])
        enc = bytes([K_ENCODED_HEADER]) + pack_info([len(packed)]) + \
            unpack_info([folder([coder(LZMA2, bytes([10]))])], [[len(body)]]) + b"\x00"
        write(out, name, archive(packed, enc))

    # Thousands of one-entry AES + COPY blocks, each with its own salt (key derivation 2^19 rounds each).
    count, power = 3000, 19
    packs, folders, sizes, names = [], [], [], []
    for i in range(count):
        salt, iv = i.to_bytes(16, "little"), bytes(16)
        props = bytes([0xC0 | power, 0xFF]) + salt + iv
        folders.append(folder([coder(COPY), coder(AES, props)]))
        packs.append(16)
        sizes.append([16, 16])
        names.append("f%05d.bin" % i)
    write(out, "aes_salts.7z", archive(bytes(16 * count), plain(packs, folders, sizes, names)))

    # Key derivation priced by what it hashes. The blocks hold no CRC, so whatever the key, a block whose
    # key is derived decodes (to noise): these tell admitted derivations from refused ones.
    def aes_blocks(count, power, salted):
        folders, names = [], []
        for i in range(count):
            if salted:
                props = bytes([0xC0 | power, 0xFF]) + i.to_bytes(16, "little") + bytes(16)
            else:  # the usual form: no salt, a 16-byte IV
                props = bytes([0x40 | power, 0x0F]) + bytes(16)
            folders.append(folder([coder(COPY), coder(AES, props)]))
            names.append("f%05d.bin" % i)
        return archive(bytes(16 * count), plain([16] * count, folders, [[16, 16]] * count, names))
    # (password length in characters is in the name; bench/hostile_bounds.sh gives each its password)
    write(out, "aes24_pw40.7z", aes_blocks(1, 24, True))
    write(out, "aes24_pw1000.7z", aes_blocks(1, 24, True))
    write(out, "aes24_salts_pw12.7z", aes_blocks(1000, 24, True))
    write(out, "aes19_pw1700.7z", aes_blocks(1, 19, False))
    write(out, "aes19_pw4096.7z", aes_blocks(1, 19, False))

    # Budgets: at the budget (accepted) and one above (refused).
    for count in (10000, 10001):
        names = ["e%05d" % i for i in range(count)]
        write(out, "entries_%d.7z" % count,
              archive(b"", plain([], [], [], names, empty_stream=[True] * count, empty_file=[True] * count)))
    for count in (10000, 10001):
        # One byte per block; above the budget the first block holds no entry, so entries stay at 10,000.
        per_block = [1] * count
        if count > 10000:
            per_block[0] = 0
        subs = bytes([K_SUBSTREAMS, K_NUM_UNPACK_STREAM]) + b"".join(num(n) for n in per_block) + b"\x00"
        names = ["b%05d.bin" % i for i in range(sum(per_block))]
        hdr = plain([1] * count, [folder([coder(COPY)])] * count, [[1]] * count, names, substreams=subs)
        write(out, "blocks_%d.7z" % count, archive(b"x" * count, hdr))
    for count in (16, 17):
        hdr = plain([len(text)], [folder([coder(COPY)] * count)], [[len(text)] * count], ["c.bin"])
        write(out, "coders_%d.7z" % count, archive(text, hdr))

    # ZIP: 8 MiB of end-record signatures, nothing else.
    write(out, "eocd_flood.zip", b"PK\x05\x06" * (2 << 20))


if __name__ == "__main__":
    main(sys.argv[1])
