#!/usr/bin/env python3
"""Reply identity: records what a worker answers to every sub-command on a set of archives, so that two
builds can be compared reply for reply.

  bench/replies.py fixtures DIR                 writes the archive set into DIR (made only when missing)
  bench/replies.py record WORKER DIR... OUT     runs WORKER on every archive under the DIRs, writes OUT
  bench/replies.py compare A B                  lists every request whose reply or exit code differs

For every archive (*.zip, *.7z, and the fuzz seeds' "*-raw" archives) and every password of the set
("" and "pw"; "bench-password" for the benchmark corpus), it sends: index, batch, resource (QNARRSC1 for
the first file entry; QNARRSC2 too for ZIP), rewrite (new text for the first Markdown entry, one added
resource, and for 7z one entry renamed) and, for ZIP, export (plain and AME). A record is the exit code
and the SHA-256 and length of standard output, plus whether standard error stayed empty.

Random bytes (the salts and IVs of encrypted output) come from a small preloaded library that makes
getrandom return a fixed sequence, so encrypted output is comparable byte for byte too.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK_LIMIT = 536870912

FIXED_RANDOM_C = r"""
#include <stddef.h>
#include <sys/types.h>
/* Deterministic stand-in for getrandom(2): the same bytes in every run. */
static unsigned long long state = 0x9E3779B97F4A7C15ull;
ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
    (void)flags;
    unsigned char *p = buf;
    for (size_t i = 0; i < len; ++i) {
        state ^= state << 13; state ^= state >> 7; state ^= state << 17;
        p[i] = (unsigned char)state;
    }
    return (ssize_t)len;
}
"""


# ---- the archive set ---------------------------------------------------------------------------------

def sh(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_fixtures(out):
    os.makedirs(out, exist_ok=True)
    if os.path.exists(os.path.join(out, ".done")):
        return
    for f in os.listdir(os.path.join(ROOT, "samples")):
        if f.endswith((".zip", ".7z")):
            shutil.copy(os.path.join(ROOT, "samples", f), os.path.join(out, f))
    seeds = os.path.join(ROOT, "fuzz", "corpus", "fuzz_dispatch")
    for f in sorted(os.listdir(seeds)):
        if f.endswith("-raw"):
            shutil.copy(os.path.join(seeds, f), os.path.join(out, "seed-" + f[:-4]))
    hostile = os.path.join(out, "hostile")
    os.makedirs(hostile, exist_ok=True)
    subprocess.run([sys.executable, os.path.join(ROOT, "tests", "shell", "hostile", "make_hostile.py"), hostile], check=True)
    # A document in the editor's layout, made by the tools a user has, with every method and filter.
    stage = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(stage, "images"))
        with open(os.path.join(stage, "index.md"), "w") as f:
            f.write("# Notes\n\n" + "".join("Paragraph %d of the document, with some words.\n\n" % i for i in range(400)))
        with open(os.path.join(stage, "manifest.json"), "w") as f:
            f.write('{"title": "Notes", "version": 1}\n')
        for i in range(3):
            with open(os.path.join(stage, "images", "p%d.png" % i), "wb") as f:
                f.write(hashlib.sha256(b"%d" % i).digest() * (1000 + 300 * i))
        files = "index.md manifest.json images"
        kinds = {
            "doc-copy.7z": "-m0=Copy", "doc-lzma.7z": "-m0=LZMA", "doc-lzma2.7z": "-m0=LZMA2",
            "doc-bcj.7z": "-mf=BCJ", "doc-arm64.7z": "-mf=ARM64", "doc-delta.7z": "-mf=Delta:4",
            "doc-bcj2.7z": "-mf=BCJ2", "doc-riscv.7z": "-mf=RISCV", "doc-nonsolid.7z": "-ms=off",
            "doc-enc.7z": "-ppw", "doc-enc-hdr.7z": "-ppw -mhe=on", "doc-aes.zip": "-tzip -mem=AES256 -ppw",
            "doc-aes128.zip": "-tzip -mem=AES128 -ppw", "doc-zipcrypto.zip": "-tzip -mem=ZipCrypto -ppw",
            "doc-stored.zip": "-tzip -mx=0", "doc-deflate.zip": "-tzip -mx=9",
        }
        for name, opts in kinds.items():
            sh("7zz a -bd -mmt=1 %s %s %s" % (opts, os.path.join(out, name), files), stage)
        sh("zip -qr %s %s" % (os.path.join(out, "doc-infozip.zip"), files), stage)
        sh("zip -qr -fd %s %s" % (os.path.join(out, "doc-infozip-streamed.zip"), files), stage)
        import zipfile
        with zipfile.ZipFile(os.path.join(out, "doc-python.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            for root, _, names in os.walk(stage):
                for n in sorted(names):
                    p = os.path.join(root, n)
                    z.write(p, os.path.relpath(p, stage))
    finally:
        shutil.rmtree(stage)
    open(os.path.join(out, ".done"), "w").close()


def archives(dirs):
    out = []
    for d in dirs:
        for root, _, names in os.walk(d):
            for n in sorted(names):
                if n.endswith((".zip", ".7z")) or n.startswith("seed-"):
                    out.append(os.path.join(root, n))
    return sorted(out)


# ---- requests ----------------------------------------------------------------------------------------

def base_request(archive, password):
    pw = password.encode()
    return b"QNARIPC1" + struct.pack("<QHQ", WORK_LIMIT, len(pw), len(archive)) + pw + archive


def parse_index(reply):
    """(kind, name) records of an accepted index reply, else []."""
    if len(reply) < 57 or reply[:8] != b"QNARIDX1" or reply[8] != 1:
        return []
    count = struct.unpack_from("<I", reply, 17)[0]
    at, out = 57, []
    for _ in range(count):
        kind = reply[at]
        n = struct.unpack_from("<H", reply, at + 1)[0]
        out.append((kind, reply[at + 3:at + 3 + n]))
        at += 3 + n
    return out


def rewrite_request(archive, password, primary, entries, is_7z):
    text = b"# Rewritten\n\nThe document after an edit.\n"
    renames = []
    if is_7z:
        others = [n for k, n in entries if k == 1 and n != primary]
        if others:
            renames.append((others[0], b"renamed-" + others[0].replace(b"/", b"-")))
    table = struct.pack("<H", len(renames)) + b"".join(
        struct.pack("<HH", len(a), len(b)) + a + b for a, b in renames)
    resources = [(b"images/added-by-rewrite.png", bytes(range(256)) * 4)]
    res = b"".join(struct.pack("<HQ", len(n), len(d)) + n + d for n, d in resources)
    return (b"QNREWR03" + struct.pack("<HQII", len(primary), len(text), len(table), len(resources)) + primary + text +
            table + res + base_request(archive, password))


def export_request(archive, password, kind):
    name = "Exported note".encode()
    return b"QNPACK01" + struct.pack("<BH", kind, len(name)) + name + base_request(archive, password)


def resource_request(archive, password, name, magic):
    return magic + struct.pack("<H", len(name)) + name + base_request(archive, password)


# ---- recording ---------------------------------------------------------------------------------------

def run(worker, env, command, request):
    p = subprocess.run([worker, command], input=request, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stdout, p.stderr


def archive_requests(worker, env, dirs):
    """Every request of the set over the archives under `dirs`: (key, command, request bytes). The index
    reply of `worker` (run with `env`) picks the entries the resource and rewrite requests name."""
    for path in archives(dirs):
        data = open(path, "rb").read()
        rel = os.path.relpath(path)
        is_zip = data[:2] == b"PK"
        is_7z = data[:6] == b"7z\xbc\xaf\x27\x1c"
        passwords = ["", "bench-password"] if "corpus" in rel else ["", "pw"]
        for pw in passwords:
            key = "%s [%s]" % (rel, pw)
            jobs = [("index", base_request(data, pw)), ("batch", base_request(data, pw))]
            code, reply, _ = run(worker, env, "index", base_request(data, pw))
            entries = parse_index(reply)
            files = [n for k, n in entries if k == 1]
            if files:
                jobs.append(("resource", resource_request(data, pw, files[0], b"QNARRSC1")))
                if is_zip:
                    jobs.append(("resource", resource_request(data, pw, files[0], b"QNARRSC2")))
            md = [n for n in files if n.endswith((b".md", b".markdown"))]
            primary = (md or files or [b"index.md"])[0]
            if is_zip or is_7z:
                jobs.append(("rewrite", rewrite_request(data, pw, primary, entries, is_7z)))
            if is_zip:
                jobs.append(("export", export_request(data, pw, 0)))
                jobs.append(("export", export_request(data, pw, 1)))
            for i, (command, request) in enumerate(jobs):
                yield "%s %s #%d" % (key, command, i), command, request


def fixed_random_library(scratch):
    """Builds the preloaded getrandom of FIXED_RANDOM_C into `scratch`; the environment that loads it."""
    src = os.path.join(scratch, "fixed_random.c")
    lib = os.path.join(scratch, "fixed_random.so")
    with open(src, "w") as f:
        f.write(FIXED_RANDOM_C)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, src], check=True)
    return dict(os.environ, LD_PRELOAD=lib)


def record(worker, dirs, out):
    build = tempfile.mkdtemp()
    try:
        env = fixed_random_library(build)
        results = {}
        for key, command, request in archive_requests(worker, env, dirs):
            code, reply, err = run(worker, env, command, request)
            results[key] = {
                "code": code, "sha256": hashlib.sha256(reply).hexdigest(), "bytes": len(reply),
                "stderr_empty": not err}
        with open(out, "w") as f:
            json.dump(results, f, indent=0, sort_keys=True)
        print("%d requests recorded in %s" % (len(results), out))
    finally:
        shutil.rmtree(build)


def compare(a, b):
    ra, rb = json.load(open(a)), json.load(open(b))
    differ = [k for k in sorted(set(ra) | set(rb)) if ra.get(k) != rb.get(k)]
    for k in differ:
        print("DIFFERS %s\n  %s\n  %s" % (k, ra.get(k), rb.get(k)))
    codes = {}
    for v in ra.values():
        codes[v["code"]] = codes.get(v["code"], 0) + 1
    print("%d requests, %d differ; exit codes in the first: %s" % (len(set(ra) | set(rb)), len(differ), codes))
    return 1 if differ else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "fixtures":
        make_fixtures(argv[1])
        return 0
    if len(argv) >= 4 and argv[0] == "record":
        record(argv[1], argv[2:-1], argv[-1])
        return 0
    if len(argv) == 3 and argv[0] == "compare":
        return compare(argv[1], argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
