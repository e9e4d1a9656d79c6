#!/usr/bin/env python3
"""How long one aw_job_step blocks a host's event loop, and how long after its deadline or its cancel a
run has ended, for the runs that end with much to release or with a worker that cannot die.

  bench/host_steps.py [--build build] [--runs 9] [--out bench/RESULTS.md] [--corpus bench/corpus]

Every row is one run driven by bench/host_steps.cpp (aw_job_start, poll on aw_job_fd, aw_job_step),
repeated --runs times in a shuffled order of rows per round. Rows:
- a batch whose reply carries 60 MiB (30 entries of 2 MiB), the reply kept whole, cancelled from the loop
  once half the reply has arrived;
- a batch whose reply carries 504 MiB (8 entries of 63 MiB, nearly the 512 MiB work limit), the reply
  kept whole, with a time-out halfway between the reply's first byte and the run's end (both taken as
  medians of three untimed runs first);
- a rewrite whose reply head announces 128 MiB and sends nothing more (the fake worker of the tests): the
  worker exits after the head, or hangs until a 200 ms time-out;
- a capture of a file on a file system whose reads stall (FUSE, the tests' aw_fuse_stall: the worker
  waits in the kernel, where SIGKILL does not reach it), and a batch whose archive descriptor is on it
  (the library's reader of the file is held), each timed out at 300 ms or cancelled once a read is held.
The archives are made once into CORPUS/host-steps by seeded generators (ZIP, deflate level 1). The target
is a longest step of at most 10 ms on a quiet machine, and the end at most 50 ms after the deadline or
the cancel. The section this writes into OUT (between its markers; the rest of the file is kept) says
what the load was: check that nothing else runs before a measured run.
"""
import argparse
import datetime
import os
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN = "<!-- host-steps: written by bench/host_steps.py -->"
END = "<!-- /host-steps -->"
MIB = 2**20
STEP_TARGET_MS = 10.0
LATE_TARGET_MS = 50.0


def words_text(rng, size):
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(16)]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(4096)) + b"\n"
    return bytes(out[:size])


def make_zip(path, entries, size, seed):
    """`entries` entries of `size` bytes of text from a small vocabulary (about 5:1 with deflate)."""
    if os.path.exists(path):
        return
    rng = random.Random(seed)
    chunk = words_text(rng, 4 * MIB)
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(entries):
            at = rng.randrange(len(chunk))
            data = (chunk[at:] + chunk * (size // len(chunk) + 1))[:size]
            info = zipfile.ZipInfo(f"data/part-{i:02d}.bin", date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=1)
    os.rename(partial, path)


def builds_running():
    names = []
    for what in ("cc1plus", "ninja", "cc1", "ld"):
        if subprocess.run(["pgrep", "-x", what], stdout=subprocess.DEVNULL).returncode == 0:
            names.append(what)
    return names


def parse(line):
    out = {}
    for pair in line.split():
        k, v = pair.split("=", 1)
        try:
            out[k] = float(v)
        except ValueError:
            out[k] = v
    return out


class Row:
    def __init__(self, what, argv, expect):
        self.what, self.argv, self.expect = what, argv, expect
        self.runs = []

    def run(self, exe):
        r = subprocess.run([exe] + self.argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if r.returncode != 0:
            sys.exit(f"host_steps failed on {self.what}: exit {r.returncode}")
        got = parse(r.stdout)
        if got["outcome"] != self.expect:
            print(f"warning: {self.what}: {got['outcome']} instead of {self.expect}", file=sys.stderr)
        self.runs.append(got)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    worker = os.path.join(build, "archive_worker")
    fake = os.path.join(build, "tests", "aw_fake_worker")
    fuse = os.path.join(build, "tests", "aw_fuse_stall")
    for need in (worker, fake, os.path.join(build, "host", "libaw_host.a")):
        if not os.path.exists(need):
            sys.exit(f"{need} is missing: build first (scripts/build {args.build})")
    have_fuse = os.path.exists(fuse) and os.access("/dev/fuse", os.R_OK | os.W_OK)

    data = os.path.join(args.corpus, "host-steps")
    os.makedirs(data, exist_ok=True)
    exe = os.path.join(data, "host_steps")
    src = os.path.join(HERE, "host_steps.cpp")
    lib = os.path.join(build, "host", "libaw_host.a")
    if not os.path.exists(exe) or os.path.getmtime(exe) < max(os.path.getmtime(src), os.path.getmtime(lib)):
        subprocess.run(["g++", "-O2", "-std=c++20", "-I", os.path.join(ROOT, "host"), src, lib, "-lnettle", "-o", exe],
                       check=True)
    b60 = os.path.join(data, "batch-60m.zip")
    b512 = os.path.join(data, "batch-504m.zip")
    make_zip(b60, 30, 2 * MIB, 1)
    make_zip(b512, 8, 63 * MIB, 2)

    fakes = tempfile.mkdtemp(prefix="aw-host-steps-")
    try:
        head = b"QNSAVED1" + struct.pack("<QQ", 1, 128 * MIB) + bytes(32)  # 56 bytes: 128 MiB announced
        for mode in ("replies", "replies-then-hangs"):
            os.symlink(fake, os.path.join(fakes, mode))
            with open(os.path.join(fakes, mode + ".reply"), "wb") as f:
                f.write(head)
        empty_zip = os.path.join(fakes, "empty.zip")
        with zipfile.ZipFile(empty_zip, "w"):
            pass

        # The time-out of the large batch: halfway through its reply, from untimed runs.
        calib = Row("calibration", [worker, "batch", "--archive-fd", b512], "done")
        for _ in range(3):
            calib.run(exe)
        first = statistics.median(r["first_reply_ms"] for r in calib.runs)
        total = statistics.median(r["total_ms"] for r in calib.runs)
        big_timeout = int((first + total) / 2)

        sample = os.path.join(ROOT, "samples", "sample-doc.zip")
        rows = [
            Row("batch, 60 MiB reply kept whole: cancelled at half the reply", [worker, "batch", "--archive-fd", b60,
                "--cancel-at", str(30 * MIB)], "cancelled"),
            Row(f"batch, 504 MiB reply kept whole: time-out at {big_timeout} ms, mid-reply",
                [worker, "batch", "--archive-fd", b512, "--timeout", str(big_timeout)], "timed-out"),
            Row("rewrite, a head announcing 128 MiB, then the worker exits",
                [os.path.join(fakes, "replies"), "rewrite", "--archive", empty_zip], "failed"),
            Row("rewrite, a head announcing 128 MiB, then nothing: time-out at 200 ms",
                [os.path.join(fakes, "replies-then-hangs"), "rewrite", "--archive", empty_zip, "--timeout", "200"],
                "timed-out"),
        ]
        if have_fuse:
            rows += [
                Row("capture, the file's reads stall (FUSE): time-out at 300 ms",
                    [worker, "capture", "--capture", sample, "--fuse", fuse, "--timeout", "300"], "timed-out"),
                Row("capture, the file's reads stall (FUSE): cancelled once a read is held",
                    [worker, "capture", "--capture", sample, "--fuse", fuse, "--cancel-on-stall"], "cancelled"),
                Row("batch, the archive descriptor's reads stall (FUSE): time-out at 300 ms",
                    [worker, "batch", "--archive-fd", sample, "--fuse", fuse, "--timeout", "300"], "timed-out"),
                Row("batch, the archive descriptor's reads stall (FUSE): cancelled once a read is held",
                    [worker, "batch", "--archive-fd", sample, "--fuse", fuse, "--cancel-on-stall"], "cancelled"),
            ]

        load_before = os.getloadavg()
        busy_before = builds_running()
        rng = random.Random(3)
        for r in range(args.runs):
            order = list(rows)
            rng.shuffle(order)
            for row in order:
                row.run(exe)
            print(f"round {r + 1}/{args.runs} done", file=sys.stderr)
        load_after = os.getloadavg()
        busy_after = builds_running()
    finally:
        shutil.rmtree(fakes)

    lines = [BEGIN, "## The host library: steps and ends\n"]
    w = lines.append
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    w(f"bench/host_steps.py, {when}, {args.runs} runs of each row (shuffled per round); {platform.node()}, "
      f"{os.cpu_count()} cores, Linux {platform.release()}. Load average before {load_before[0]:.2f} "
      f"{load_before[1]:.2f} {load_before[2]:.2f}, after {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f}; "
      f"builds running before: {', '.join(busy_before) or 'none'}, after: {', '.join(busy_after) or 'none'}.\n")
    w("Each run is driven as an event loop drives it (poll on `aw_job_fd`, then `aw_job_step`;")
    w("bench/host_steps.cpp). *Longest step*: the longest single `aw_job_step` of the run; *end*: from the")
    w("deadline (taken from just before `aw_job_start`, so at most the start's cost too long) or the call of")
    w("`aw_job_cancel` to the return of the step that reported the end; *host RSS*: the host's own peak")
    w("resident memory. Targets: a step of at most 10 ms, the end at most 50 ms after the deadline or the")
    w("cancel. Medians and the largest of the runs.\n")
    w("| run | outcome | longest step, median / max | end, median / max | host RSS, max | |")
    w("|---|---|---|---|---|---|")
    for row in rows:
        steps = [r["longest_step_ms"] for r in row.runs]
        lates = [r["late_ms"] for r in row.runs if r["late_ms"] >= 0]
        outcomes = sorted({r["outcome"] for r in row.runs})
        late = f"{statistics.median(lates):.1f} / {max(lates):.1f} ms" if lates else "-"
        met = max(steps) <= STEP_TARGET_MS and (not lates or max(lates) <= LATE_TARGET_MS)
        w(f"| {row.what} | {', '.join(outcomes)} | {statistics.median(steps):.2f} / {max(steps):.2f} ms | {late} "
          f"| {max(r['peak_rss_mib'] for r in row.runs):.1f} MiB | {'met' if met else 'MISSED'} |")
    if not have_fuse:
        w("\nThe FUSE rows were not run: no aw_fuse_stall in the build (libfuse3-dev) or no usable /dev/fuse.")
    w(END)
    section = "\n".join(lines) + "\n"
    print(section)

    text = open(args.out).read() if os.path.exists(args.out) else ""
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + section + text[text.index(END) + len(END) + 1:]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
