#!/usr/bin/env python3
"""Runs the worker and the archivers people use side by side on the benchmark corpus.

  bench/run.py [--worker build/archive_worker] [--corpus bench/corpus] [--runs 9] [--out bench/RESULTS.md]
               [--only SUBSTRING]

Every round runs every case once, the archives in a shuffled order and the cases of one archive back to
back in a shuffled order of their own, so that a change in the machine's load falls on all of them alike
and cases compared with each other are timed close together. A case's figure is the median wall time over
the rounds, measured by a small C launcher (bench/launch.c) from just before the process is forked to the
moment it has been reaped, with its peak resident memory (ru_maxrss); a target's figure is the median
over the rounds of the quotient taken from its cases' times in each round (see paired). The worker reads
its request from a file on standard input and writes its reply to /dev/null; peers read the archive by
path and write to /dev/null too. Every file a case reads is read once right before the case runs, so that
no figure includes reading a file back from the disk, and every case but the slowest runs once untimed
right before its timed run, so that no figure depends on how long the machine's memory lay idle before it
(see bench/README.md).

Floors: where the worker does more than a peer (it hashes the whole archive and holds every decoded byte
in memory) the target is stated against the floor = the fastest one-threaded peer doing the job + the
SHA-256 of the archive (openssl dgst).

Saves (rewrite, export): a save must decode its source and read back what it produced, so its bound is
1.15 x (the worker's batch of the source + the worker's batch of the product) + the time to encode what
the route must encode (bench/encode_cost.cpp, measured in one process: DEFLATE of a deflated primary, AES
and HMAC of every entry it encrypts, LZMA of a 7z header), taken once in every round beside the route like
a case of its own and paired with it. Each save's product is made once before the rounds and its batch
timed like any other case. Peers for the same job: Info-ZIP's zip updating the primary in a copy of the
ZIP, 7zz updating it in a copy of the 7z, each followed by 7zz t of the result (the worker's own check).
"""
import argparse
import datetime
import os
import platform
import random
import statistics
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import make_corpus  # noqa: E402

PASSWORD = make_corpus.PASSWORD
ENCRYPTED = {"big-aes.zip", "big-aes.7z"}
ARCHIVES = ["doc.zip", "doc.7z", "big-deflate.zip", "big-stored.zip", "big-lzma2.7z", "big-copy.7z", "big-bcj.7z",
            "many.zip", "many.7z", "big-aes.zip", "big-aes.7z"]
PRIMARY = {"doc": "index.md", "big": "notes/part-01.md", "many": "d000/n00000.md"}
PICTURE = "images/picture-01.jpg"
NEW_TEXT = ("# Rewritten\n\n" + "Edited text of the document.\n" * 2000).encode()  # the primary a rewrite writes
SAVES = ("rewrite", "export", "export-pw", "export-ame", "export-ame-pw")


def primary_of(name):
    return PRIMARY[name.split("-")[0].split(".")[0]]


class Save:
    """One save route on one archive: its timed case, its product's batch, and the figures of its bounds."""

    def __init__(self, archive, op, case):
        self.archive, self.op, self.case = archive, op, case
        self.product_case = None
        self.encodes = []  # EncodeCase: what the route must encode, timed in every round
        self.encode_what = "nothing"
        self.request_size = self.product_size = self.retained = 0

    @property
    def password(self):
        return self.op.endswith("-pw") or self.archive in ENCRYPTED


def batch_entries(reply):
    """The entries of an accepted batch reply as (name, data) pairs."""
    # Reply: magic 8, status 1, work 8, SHA-256 32, count 4, then per entry: name length 2, name,
    # data length 8, data.
    if len(reply) < 53 or reply[8] != 1:
        return []
    n = struct.unpack_from("<I", reply, 49)[0]
    pos, out = 53, []
    for _ in range(n):
        nl = struct.unpack_from("<H", reply, pos)[0]
        name = reply[pos + 2:pos + 2 + nl].decode()
        dl = struct.unpack_from("<Q", reply, pos + 2 + nl)[0]
        out.append((name, reply[pos + 10 + nl:pos + 10 + nl + dl]))
        pos += 10 + nl + dl
    return out


def prepare_save(save, worker, path, request, workdir, encode_cost):
    """Makes the save's product once, with the batch request that reads it back, and measures what the
    route must encode."""
    name, op = save.archive, save.op
    with open(request, "rb") as f:
        reply = subprocess.run([worker, op.split("-")[0]], stdin=f, stdout=subprocess.PIPE).stdout
    if len(reply) < 56 or reply[:8] != b"QNSAVED1":
        return False
    product = reply[56:]
    save.request_size = os.path.getsize(request)
    save.product_size = len(product)
    ext = ".7z" if op.startswith("export-ame") or name.endswith(".7z") else ".zip"
    pw = PASSWORD if save.password else ""
    product_request = os.path.join(workdir, f"{name}.{op}.product{ext}.batch.bin")
    with open(product_request, "wb") as f:
        f.write(base_request(product, pw))

    with open(path, "rb") as f:
        source = subprocess.run([worker, "batch"], input=base_request(f.read(), PASSWORD if name in ENCRYPTED else ""),
                                stdout=subprocess.PIPE).stdout
    entries = batch_entries(source)
    save.retained = sum(len(d) for _, d in entries)
    cost = lambda mode, data, n=1: encode_case(encode_cost, name, op, mode, data, workdir, n)
    if op == "rewrite" and name.endswith(".zip"):
        import zipfile
        with zipfile.ZipFile(path) as z:
            info = z.getinfo(primary_of(name))
        parts = []
        if info.compress_type == zipfile.ZIP_DEFLATED:
            save.encodes.append(cost("deflate", NEW_TEXT))
            parts.append("DEFLATE of the primary")
        if save.password:
            save.encodes.append(cost("zip-aes", NEW_TEXT))
            parts.append("key, AES and HMAC of the primary")
        save.encode_what = ", ".join(parts) or "nothing (the entries are copied raw)"
    elif op == "rewrite":
        if save.password:
            save.encodes.append(cost("7z-aes", b"".join(d for _, d in entries)))
            save.encode_what = "key, AES of every entry"
        else:
            save.encode_what = "COPY blocks"
    elif op == "export-ame-pw":
        save.encodes.append(cost("7z-aes", b"".join(d for _, d in entries)))
        save.encode_what = "key, AES of every entry"
    elif op == "export-ame":
        save.encode_what = "COPY blocks"
    elif save.password:
        save.encodes.append(cost("zip-aes", b"".join(d for _, d in entries), len(entries)))
        save.encode_what = "key, AES and HMAC of every entry"
    else:
        return True  # a plain export without a password answers with the archive itself: nothing to read back
    if ext == ".7z":
        # Every 7z product packs its header with LZMA; the cost is measured where the header is packed
        # with LZMA alone (without a password: an encrypted header takes as long, plus a few AES blocks).
        header = seven_plain_header(product)
        if header is None and op == "export-ame-pw":
            twin = os.path.join(workdir, f"{name}.export-ame.header.bin")
            header = open(twin, "rb").read() if os.path.exists(twin) else None
        if header is not None:
            with open(os.path.join(workdir, f"{name}.{op}.header.bin"), "wb") as f:
                f.write(header)
            save.encodes.append(cost("lzma", header))
            save.encode_what += f", LZMA of the {len(header) / 1024:.0f} KiB header"
        else:
            save.encode_what += " (header not measured)"
    save.product_case = Case(name, f"worker batch of the {op} product", [worker, "batch"], product_request,
                             group="worker")
    return True


def seven_plain_header(archive):
    """The unpacked header of a 7z archive whose header is packed with LZMA alone (as the worker's writer
    packs it without a password), or None: an encrypted header, or any other layout."""
    import lzma

    def number(buf, pos):  # 7z's variable-length integer
        first = buf[pos]
        mask, value, extra = 0x80, 0, 0
        while extra < 8 and first & mask:
            extra += 1
            mask >>= 1
        for i in range(extra):
            value |= buf[pos + 1 + i] << (8 * i)
        high = first & (mask - 1) if extra < 8 else 0
        return value + (high << (8 * extra)), pos + 1 + extra

    offset, size = struct.unpack_from("<QQ", archive, 12)
    h, pos = archive[32 + offset:32 + offset + size], 1
    if not h or h[0] != 0x17 or h[1] != 0x06:  # an encoded header, starting with its pack info
        return None
    pack_pos, pos = number(h, 2)
    streams, pos = number(h, pos)
    if streams != 1 or h[pos] != 0x09:
        return None
    packed, pos = number(h, pos + 1)
    while h[pos] != 0x00:  # a CRC list may follow
        pos += 1
    pos += 1
    if h[pos] != 0x07 or h[pos + 1] != 0x0B:
        return None
    folders, pos = number(h, pos + 2)
    if folders != 1 or h[pos] != 0 or h[pos + 1] != 1:  # not external; one coder
        return None
    flags = h[pos + 2]
    id_size = flags & 0x0F
    coder = h[pos + 3:pos + 3 + id_size]
    pos += 3 + id_size
    if coder != b"\x03\x01\x01" or flags & 0x10 or not flags & 0x20:  # LZMA, simple, with properties
        return None
    prop_size, pos = number(h, pos)
    props = h[pos:pos + prop_size]
    pos += prop_size
    if h[pos] != 0x0C:
        return None
    unpacked, pos = number(h, pos + 1)
    lc, rest = props[0] % 9, props[0] // 9
    filters = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": rest % 5, "pb": rest // 5,
                "dict_size": struct.unpack_from("<I", props, 1)[0]}]
    start = 32 + pack_pos
    d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters)
    return d.decompress(archive[start:start + packed], max_length=unpacked)


def encode_case(exe, archive, op, mode, data, workdir, entries=1):
    path = os.path.join(workdir, f"{archive}.{op}.encode.{mode}.bin")
    with open(path, "wb") as f:
        f.write(data)
    extra = [str(entries)] if mode == "zip-aes" else []
    return EncodeCase(archive, f"encoding of {op}: {mode}", [exe, mode, path, *extra])


def peer_saves(name, path, workdir):
    """The same job done by the archivers: update the primary in a copy, then test the result."""
    textdir = os.path.join(workdir, "text")
    primary = primary_of(name)
    os.makedirs(os.path.dirname(os.path.join(textdir, primary)), exist_ok=True)
    with open(os.path.join(textdir, primary), "wb") as f:
        f.write(NEW_TEXT)
    copy = os.path.join(workdir, "peer-copy-" + name)
    pw = f"-p{PASSWORD}" if name in ENCRYPTED else ""
    test = f"7zz t -mmt=1 -bd {pw} {copy} >/dev/null"
    if name.endswith(".zip") and name not in ENCRYPTED:
        label, update = "zip update of a copy + 7zz t -mmt=1", f"zip -q {copy} {primary}"
    elif name.endswith(".zip"):  # Info-ZIP writes no WinZip AES
        label, update = "7zz u (AES) of a copy + 7zz t -mmt=1", f"7zz u -tzip -mmt=1 -bd -mem=AES256 {pw} {copy} {primary} >/dev/null"
    else:
        mhe = "-mhe=on" if name in ENCRYPTED else ""
        label, update = "7zz u of a copy + 7zz t -mmt=1", f"7zz u -mmt=1 -bd {pw} {mhe} {copy} {primary} >/dev/null"
    script = f"cp {path} {copy} && cd {textdir} && {update} && {test}"
    return Case(name, label, ["sh", "-c", script])


def base_request(archive, password=""):
    pw = password.encode()
    return b"QNARIPC1" + struct.pack("<QHQ", 536870912, len(pw), len(archive)) + pw + archive


def requests_for(name, archive):
    pw = PASSWORD if name in ENCRYPTED else ""
    base = base_request(archive, pw)
    primary = PRIMARY[name.split("-")[0].split(".")[0]].encode()
    text = NEW_TEXT
    table = struct.pack("<H", 0)
    rewrite = (b"QNREWR03" + struct.pack("<HQII", len(primary), len(text), len(table), 0) + primary + text + table
               + base)
    with_pw = base_request(archive, PASSWORD)
    export = lambda ame, b: b"QNPACK01" + struct.pack("<BH", ame, 8) + b"document" + b
    out = {"index": base, "batch": base, "rewrite": rewrite, "export": export(0, base),
           "export-pw": export(0, with_pw), "export-ame": export(1, base), "export-ame-pw": export(1, with_pw)}
    if not name.endswith(".zip"):  # export takes ZIP archives only
        del out["export"], out["export-pw"], out["export-ame"], out["export-ame-pw"]
    elif not name.startswith("doc"):  # the AME bundle is made from a single document
        del out["export-ame"], out["export-ame-pw"]
    if name in ENCRYPTED:
        out.pop("export-pw", None)  # its plain export already carries the password
    if name.startswith("doc"):
        pic = PICTURE.encode()
        out["resource"] = b"QNARRSC1" + struct.pack("<H", len(pic)) + pic + base
        if name.endswith(".zip"):
            out["resource-verified"] = b"QNARRSC2" + struct.pack("<H", len(pic)) + pic + base
    return out


class Case:
    def __init__(self, archive, label, argv, stdin=None, group="peer", pipe_from=None):
        self.archive, self.label, self.argv, self.stdin, self.group = archive, label, argv, stdin, group
        self.pipe_from = pipe_from
        self.times, self.rss = [], []
        self.max_rounds = None  # all rounds

    def warm(self):
        # What is measured is the program, not the disk: every file the case reads by name or on its
        # standard input is read once right before it runs. (This machine's memory reclaim drops files
        # that went cold since the last round, and reading 100 MiB back from the disk took 20 to 260 ms,
        # more than some of the figures.)
        for path in (self.stdin, self.pipe_from, *self.argv):
            if path and os.path.isfile(path):
                with open(path, "rb") as f:
                    while f.read(1 << 20):
                        pass

    def launch(self):
        return subprocess.run([LAUNCH, self.stdin or "-", self.pipe_from or "-", "--", *self.argv],
                              stdout=subprocess.PIPE, check=True).stdout.split()

    def run_once(self, settle=True):
        self.warm()
        if settle and self.max_rounds is None:
            # An untimed run first, so that every figure is taken right after a run of the same case.
            # On this virtual machine memory that the host has not handed out lately costs about 1 ms a
            # MiB on first touch (a 300 MiB rewrite: 0.2 s right after a run, 0.5 s after a 4 s pause),
            # and without this each figure would depend on what ran just before it in the shuffle.
            self.launch()
        out = self.launch()
        self.times.append(float(out[0]))
        self.rss.append(int(out[1]))
        return int(out[2])

    @property
    def median(self):
        return statistics.median(self.times)


class EncodeCase(Case):
    """What a save route must encode, as bench/encode_cost measures it inside one process (one run, the
    figure it prints: no start-up counted). It runs in every round beside the route, so that the route's
    bound is taken from an encoding timed at the same moment as the route and its two batches."""

    def __init__(self, archive, label, argv):
        super().__init__(archive, label, argv, group="ref")

    def launch(self):
        out = subprocess.run(self.argv, stdout=subprocess.PIPE, check=True,
                             env={**os.environ, "ENCODE_RUNS": "1"}).stdout
        return [float(out), 0, 0]


def build(out, source, compiler, libs=()):
    exe = os.path.join(out, os.path.splitext(source)[0])
    src = os.path.join(HERE, source)
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run([compiler, "-O2", src, "-o", exe, *libs], check=True)
    return exe


LAUNCH = None
# Cases slower than this (7zz recompressing a 100 MiB solid block to update one entry) run only a few
# rounds, so that one benchmark stays within minutes.
SLOW_SECONDS = 5.0
SLOW_ROUNDS = 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", default=os.path.join(ROOT, "build", "archive_worker"))
    ap.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--only", default="")
    args = ap.parse_args()

    corpus = args.corpus
    subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), corpus], check=True,
                   stdout=subprocess.DEVNULL)
    reqdir = os.path.join(corpus, "requests")
    os.makedirs(reqdir, exist_ok=True)
    worker = os.path.abspath(args.worker)
    bare = build(corpus, "bare.cpp", "g++")
    encode_cost = build(corpus, "encode_cost.cpp", "g++", ["-lnettle", "-lz", "-llzma"])
    workdir = os.path.join(corpus, "saves")
    os.makedirs(workdir, exist_ok=True)
    saves = []
    global LAUNCH
    LAUNCH = build(corpus, "launch.c", "gcc")

    cases = []
    rejected = os.path.join(reqdir, "rejected.bin")
    with open(rejected, "wb") as f:
        f.write(b"QNARIPC0" + bytes(18))
    cases.append(Case("-", "bare C++ process", [bare], group="ref"))
    cases.append(Case("-", "worker: rejected request", [worker, "index"], rejected, group="worker"))

    for name in ARCHIVES:
        if args.only and args.only not in name:
            continue
        path = os.path.join(corpus, name)
        with open(path, "rb") as f:
            data = f.read()
        pw = ["-p" + PASSWORD] if name in ENCRYPTED else []
        for op, req in requests_for(name, data).items():
            rp = os.path.join(reqdir, f"{name}.{op}.bin")
            if (not os.path.exists(rp) or os.path.getsize(rp) != len(req)
                    or os.path.getmtime(rp) < os.path.getmtime(path)):
                with open(rp, "wb") as f:
                    f.write(req)
            case = Case(name, f"worker {op}", [worker, op.split("-")[0]], rp, group="worker")
            cases.append(case)
            if op in SAVES:
                save = Save(name, op, case)
                if not prepare_save(save, worker, path, rp, workdir, encode_cost):
                    print(f"warning: {name} {op}: no product", file=sys.stderr)
                elif save.product_case:
                    cases.append(save.product_case)
                    cases.extend(save.encodes)
                    saves.append(save)
            if op == "batch":
                cases.append(Case(name, "worker batch, through a pipe", [worker, "batch"], group="worker",
                                  pipe_from=rp))
        cases.append(Case(name, "openssl dgst -sha256", ["openssl", "dgst", "-sha256", path], group="ref"))
        if name in ARCHIVES:
            cases.append(peer_saves(name, path, workdir))
        cases.append(Case(name, "cat, one pipe", ["cat", path], group="ref"))
        cases.append(Case(name, "7zz t -mmt=1", ["7zz", "t", "-mmt=1", "-bd", *pw, path]))
        cases.append(Case(name, "7zz x -so", ["7zz", "x", "-so", "-bd", *pw, path]))
        if name not in ENCRYPTED:
            cases.append(Case(name, "bsdtar -xOf", ["bsdtar", "-xOf", path]))
            cases.append(Case(name, "bsdtar -tf", ["bsdtar", "-tf", path]))
        if name.endswith(".zip"):
            upw = ["-P", PASSWORD] if name in ENCRYPTED else []
            if name not in ENCRYPTED:  # unzip 6.0 has no WinZip AES
                cases.append(Case(name, "unzip -tq", ["unzip", "-tq", *upw, path]))
                cases.append(Case(name, "unzip -l", ["unzip", "-l", path]))
                cases.append(Case(name, "python zipfile, stdin", [sys.executable, "-c",
                    "import io,sys,zipfile\nz=zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n"
                    "for n in z.namelist(): z.read(n)"], path))
            if name.startswith("doc"):
                cases.append(Case(name, "unzip -p one picture", ["unzip", "-p", path, PICTURE]))

    # A first untimed round warms the page cache and checks that everything runs; every worker case must
    # do its job (an accepted reply, or exit 0 for rewrite and export), so that no rejection is timed.
    for c in cases:
        code = c.run_once(settle=False)
        if c.times[-1] > SLOW_SECONDS:
            c.max_rounds = SLOW_ROUNDS  # a peer recompressing a whole archive: a few rounds tell enough
        c.times.clear()
        c.rss.clear()
        if c.group == "worker" and "rejected" not in c.label:
            problem = check_worker(c)
            if problem:
                print(f"warning: {c.archive} {c.label}: {problem}", file=sys.stderr)
        elif code != 0:
            print(f"warning: {c.archive} {c.label} exited with {code}", file=sys.stderr)
    # A round runs the archives in a shuffled order, and the cases of one archive back to back in a
    # shuffled order of their own: every target compares cases of one archive (a save with the batches
    # of its source and product, the worker with its peers), and this host's speed drifts by tens of
    # percent over minutes, so cases compared with each other are timed minutes apart no more.
    # (The slow cases of an archive, which run in the first rounds only, are a unit of their own: a 100 s
    # peer inside the archive's unit would part the cases compared with each other.)
    units = {}
    for c in cases:
        units.setdefault((c.archive, "slow") if c.max_rounds else c.archive, []).append(c)
    order = list(units.values())
    rng = random.Random(0)
    for r in range(args.runs):
        rng.shuffle(order)
        for unit in order:
            rng.shuffle(unit)
            for c in unit:
                if c.max_rounds is None or len(c.times) < c.max_rounds:
                    c.run_once()
        print(f"round {r + 1}/{args.runs} done", file=sys.stderr)

    host = host_runs(args, corpus)
    report(args, cases, corpus, saves, host)


# The host library's batch of one large archive: the archive in memory or given as a descriptor, the
# reply kept whole or taken entry by entry; then runs whose time-out passes while the reply arrives.
HOST_ARCHIVE = "big-deflate.zip"
HOST_MODES = ("memory", "fd", "callback")


def host_runs(args, corpus):
    if args.only and args.only not in HOST_ARCHIVE:
        return None
    exe = os.path.join(corpus, "host_runs")
    lib = os.path.join(ROOT, "build", "host", "libaw_host.a")
    src = os.path.join(HERE, "host_runs.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < max(os.path.getmtime(src), os.path.getmtime(lib)):
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", os.path.join(ROOT, "host"), src, lib, "-lnettle", "-o", exe],
                       check=True)
    path = os.path.join(corpus, HOST_ARCHIVE)
    worker = os.path.abspath(args.worker)

    def once(mode, timeout_ms=0):
        out = subprocess.run([exe, worker, path, mode, str(timeout_ms)], stdout=subprocess.PIPE, check=True,
                             text=True).stdout.split()
        return {"wall": float(out[0]), "rss": int(out[1]), "outcome": out[2], "entries": int(out[3]),
                "largest": int(out[4])}

    runs = {m: [] for m in HOST_MODES}
    rng = random.Random(1)
    for _ in range(args.runs):
        order = list(HOST_MODES)
        rng.shuffle(order)
        for m in order:
            runs[m].append(once(m))
    for m in HOST_MODES:
        bad = [r["outcome"] for r in runs[m] if r["outcome"] != "done"]
        if bad:
            print(f"warning: host {m}: {bad[0]}", file=sys.stderr)
    # A time-out at half the run: the worker is still writing its reply when it passes.
    timeout_ms = max(1, int(statistics.median(r["wall"] for r in runs["callback"]) * 1000 / 2))
    late = {m: [] for m in ("memory", "callback")}
    for _ in range(args.runs):
        for m in late:
            r = once(m, timeout_ms)
            if r["outcome"] == "timed-out":
                late[m].append(r["wall"] - timeout_ms / 1000)
    return {"runs": runs, "timeout_ms": timeout_ms, "late": late, "archive": path}


def paired(bound, case, *others):
    """The median over rounds of case's time / bound(times of the others in the same round). The cases
    of one archive run back to back within a round, so a ratio taken round by round does not move with
    the host's speed, which drifts between rounds (farm-bench pairs its two commands the same way).
    Rounds that a slow case did not run are left out."""
    n = min(len(c.times) for c in (case, *others))
    return statistics.median(case.times[r] / bound(*(c.times[r] for c in others)) for r in range(n))


def ms(t):
    return f"{t * 1000:.1f} ms" if t < 1 else f"{t:.3f} s"


def report(args, cases, corpus, saves, host):
    by = {}
    for c in cases:
        by[(c.archive, c.label)] = c
    get = lambda a, l: by.get((a, l))
    bare = get("-", "bare C++ process").median
    lines = []
    w = lines.append
    w("# Benchmark results\n")
    w(f"- date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}")
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    w(f"- machine: {platform.node()}, {cpu}, {os.cpu_count()} cores, "
      f"{os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') // 2**30} GiB, Linux {platform.release()}")
    w(f"- load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    w(f"- worker: {os.path.relpath(args.worker, ROOT) if args.worker.startswith(ROOT) else args.worker}; "
      f"{args.runs} rounds, medians of wall time; peak RSS is the largest of the rounds")
    w("")
    w(f"Start-up: bare C++ process {ms(bare)}, worker answering a rejected request "
      f"{ms(get('-', 'worker: rejected request').median)} "
      f"(ratio {get('-', 'worker: rejected request').median / bare:.2f}, target <= 1.3)\n")

    checks = []
    archives = []
    for c in cases:
        if c.archive != "-" and c.archive not in archives:
            archives.append(c.archive)
    for a in archives:
        size = os.path.getsize(os.path.join(corpus, a))
        sha = get(a, "openssl dgst -sha256").median
        w(f"## {a} ({size / 2**20:.1f} MiB)\n")
        w("| case | median | peak RSS |")
        w("|---|---|---|")
        for c in cases:
            if c.archive == a:
                runs = f" ({len(c.times)} rounds)" if c.max_rounds else ""
                w(f"| {c.label}{runs} | {ms(c.median)} | {max(c.rss) / 2**20:.1f} MiB |")
        w("")
        peers = [c for c in (get(a, l) for l in ("7zz t -mmt=1", "bsdtar -xOf", "unzip -tq")) if c]
        peer = min(c.median for c in peers)
        floor = peer + sha
        batch = get(a, "worker batch").median
        index = get(a, "worker index").median
        w(f"- batch {ms(batch)}; fastest one-threaded peer {ms(peer)}; floor (peer + SHA-256) {ms(floor)}; "
          f"batch/peer {batch / peer:.2f}, batch/floor {batch / floor:.2f}")
        w(f"- index {ms(index)}; bare + SHA-256 {ms(bare + sha)}; "
          f"index / (1.1 x (bare + SHA-256) + 1 ms) = {index / (1.1 * (bare + sha) + 0.001):.2f}")
        w("")
        batch_rss = max(get(a, "worker batch").rss)
        index_rss = max(get(a, "worker index").rss)
        # Targets are paired round by round (see paired); the tables above give each case's median.
        sha_case, batch_case = get(a, "openssl dgst -sha256"), get(a, "worker batch")
        index_case = get(a, "worker index")
        floor_of = lambda s, *p: min(p) + s
        floor_target = lambda k: paired(lambda *f: k * floor_of(*f), batch_case, sha_case, *peers)
        if a.startswith("many"):
            # Listing 10,000 entries is real work: the bound is the fastest peer listing them, plus the hash.
            lister = "unzip -l" if a.endswith(".zip") else "bsdtar -tf"
            checks.append((a, f"index <= {lister} + SHA-256",
                           paired(lambda l, s: l + s, index_case, get(a, lister), sha_case)))
        else:
            checks.append((a, "index <= 1.1 x (bare + SHA-256) + 1 ms",
                           paired(lambda s: 1.1 * (bare + s) + 0.001, index_case, sha_case)))
        base = "big" if a.startswith("big") else a.split(".")[0]
        if a == "many.zip":
            checks.append((a, "batch <= 1.2 x (unzip -tq + SHA-256)",
                           paired(lambda u, s: 1.2 * (u + s), batch_case, get(a, "unzip -tq"), sha_case)))
        if a == "many.7z":
            checks.append((a, "batch <= 1.2 x (7zz t -mmt=1 + SHA-256)",
                           paired(lambda t, s: 1.2 * (t + s), batch_case, get(a, "7zz t -mmt=1"), sha_case)))
        if a == "big-deflate.zip":
            checks.append((a, "batch < bsdtar -xOf", paired(lambda b: b, batch_case, get(a, "bsdtar -xOf"))))
        if a in ("big-lzma2.7z", "big-bcj.7z"):
            checks.append((a, "batch <= 1.25 x 7zz t -mmt=1",
                           paired(lambda t: 1.25 * t, batch_case, get(a, "7zz t -mmt=1"))))
        if a in ENCRYPTED:
            checks.append((a, "batch <= 1.15 x floor", floor_target(1.15)))
        if a in ("big-stored.zip", "big-copy.7z"):
            checks.append((a, "batch <= 1.1 x floor", floor_target(1.1)))
        if base == "doc":
            checks.append((a, "batch <= 1.2 x floor", floor_target(1.2)))
        if a == "doc.zip":
            checks.append((a, "resource (verified ZIP) <= 1.2 x (unzip -p + SHA-256)",
                           paired(lambda u, s: 1.2 * (u + s), get(a, "worker resource-verified"),
                                  get(a, "unzip -p one picture"), sha_case)))
        req = os.path.getsize(os.path.join(corpus, "requests", f"{a}.batch.bin"))
        retained = retained_bytes(os.path.join(corpus, "requests", f"{a}.batch.bin"), args.worker)
        checks.append((a, "batch peak RSS <= request + retained + 16 MiB", batch_rss / (req + retained + 16 * 2**20)))
        checks.append((a, "index peak RSS <= request + 8 MiB", index_rss / (req + 8 * 2**20)))
    checks.insert(0, ("-", "start-up <= 1.3 x bare",
                      paired(lambda b: 1.3 * b, get("-", "worker: rejected request"), get("-", "bare C++ process"))))

    w("## Saves\n")
    w("Each route against its bound: time <= 1.15 x (batch of the source + batch of the product) + encoding;")
    w("peak RSS <= request + product + retained bytes + 16 MiB. The peer did the same update in a copy and")
    w("tested it.\n")
    w("| archive | route | time | batch source + product | encoding | time bound | peer | peak RSS | RSS bound |")
    w("|---|---|---|---|---|---|---|---|---|")
    for sv in saves:
        a = sv.archive
        src = get(a, "worker batch").median
        prod = sv.product_case.median
        encode = sum(c.median for c in sv.encodes)
        bound = 1.15 * (src + prod) + encode
        rss = max(sv.case.rss)
        rss_bound = sv.request_size + sv.product_size + sv.retained + 16 * 2**20
        peer = next((c for c in cases if c.archive == a and "of a copy" in c.label), None)
        w(f"| {a} | {sv.op} | {ms(sv.case.median)} | {ms(src)} + {ms(prod)} | {ms(encode)} ({sv.encode_what}) "
          f"| {ms(bound)} | {ms(peer.median) if peer else '-'} | {rss / 2**20:.1f} MiB | {rss_bound / 2**20:.1f} MiB |")
        checks.append((a, f"{sv.op} <= 1.15 x (batch source + batch product) + encoding",
                       paired(lambda s, p, *e: 1.15 * (s + p) + sum(e), sv.case, get(a, "worker batch"),
                              sv.product_case, *sv.encodes)))
        checks.append((a, f"{sv.op} peak RSS <= request + product + retained + 16 MiB", rss / rss_bound))
    w("")

    if host:
        runs = host["runs"]
        size = os.path.getsize(host["archive"])
        retained = retained_bytes(os.path.join(corpus, "requests", f"{HOST_ARCHIVE}.batch.bin"), args.worker)
        largest = max(r["largest"] for r in runs["callback"])
        w(f"## The host library: batch of {HOST_ARCHIVE}\n")
        w(f"One batch through `aw_run` (bench/host_runs.cpp): the host's own peak RSS (the worker and the keeper are")
        w(f"other processes) and the time from the start of the run to the result released. The archive is")
        w(f"{size / 2**20:.1f} MiB, the reply carries {retained / 2**20:.1f} MiB of decoded entries, the largest")
        w(f"{largest / 2**20:.1f} MiB. The worker alone: batch {ms(get(HOST_ARCHIVE, 'worker batch').median)}.\n")
        w("| archive given | reply taken | median time | host peak RSS | RSS bound |")
        w("|---|---|---|---|---|")
        bounds = {"memory": 2 * size + retained + 16 * 2**20, "fd": retained + 16 * 2**20,
                  "callback": largest + 16 * 2**20}
        what = {"memory": ("as bytes", "whole"), "fd": ("as a descriptor", "whole"),
                "callback": ("as a descriptor", "entry by entry (callback)")}
        for m in HOST_MODES:
            rss = max(r["rss"] for r in runs[m])
            w(f"| {what[m][0]} | {what[m][1]} | {ms(statistics.median(r['wall'] for r in runs[m]))} "
              f"| {rss / 2**20:.1f} MiB | {bounds[m] / 2**20:.1f} MiB |")
            checks.append((HOST_ARCHIVE, f"host peak RSS, archive {what[m][0]}, reply {what[m][1]}", rss / bounds[m]))
        w("")
        w(f"Time-out at {host['timeout_ms']} ms, about half the run, while the reply arrives: how long after the")
        w("deadline the run had ended, the worker killed and reaped and the partial reply released.\n")
        w("| reply taken | runs timed out | median late | most late |")
        w("|---|---|---|---|")
        for m, late in host["late"].items():
            if late:
                w(f"| {what[m][1]} | {len(late)} | {ms(statistics.median(late))} | {ms(max(late))} |")
                checks.append((HOST_ARCHIVE, f"host time-out, reply {what[m][1]}: at most 50 ms late", max(late) / 0.050))
            else:
                w(f"| {what[m][1]} | 0 | - | - |")
        w("")

    w("## Targets\n")
    w("A figure is the measured value divided by its bound, taken round by round with the cases of one archive")
    w("timed back to back, and the median of the rounds: at most 1.00 meets the target. (The tables above give")
    w("the median of each case alone; a quotient of two medians can differ from the median quotient.)\n")
    w("| archive | target | measured / bound | |")
    w("|---|---|---|---|")
    for a, t, v in checks:
        w(f"| {a} | {t} | {v:.2f} | {'met' if v <= 1 else 'MISSED'} |")
    text = "\n".join(lines) + "\n"
    # The host library's step figures are bench/host_steps.py's, kept as they are.
    if os.path.exists(args.out):
        old = open(args.out).read()
        begin, end = "<!-- host-steps: written by bench/host_steps.py -->", "<!-- /host-steps -->"
        if begin in old and end in old:
            text += "\n" + old[old.index(begin):old.index(end) + len(end)] + "\n"
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


def check_worker(case):
    """Runs a worker case once more and says what is wrong with its reply, or None."""
    request = case.stdin or case.pipe_from
    with open(request, "rb") as f:
        r = subprocess.run(case.argv, stdin=f, stdout=subprocess.PIPE)
    if r.returncode != 0:
        return f"exit code {r.returncode}"
    if case.argv[1] in ("index", "batch", "resource") and (len(r.stdout) < 9 or r.stdout[8] != 1):
        return "rejected or not found"
    return None


def retained_bytes(request, worker):
    """The decoded bytes a batch reply carries: the total of its entries' data lengths."""
    with open(request, "rb") as f:
        out = subprocess.run([worker, "batch"], stdin=f, stdout=subprocess.PIPE).stdout
    return sum(len(data) for _, data in batch_entries(out))


if __name__ == "__main__":
    main()
