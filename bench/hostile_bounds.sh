#!/usr/bin/env bash
# Runs the built worker on each crafted hostile archive (tests/shell/hostile/make_hostile.py, plus the
# shared-kernel and lying-size ZIPs of tests/shell/hostile_test.cpp) as a `batch` request and prints peak
# RSS, wall time and CPU time per case. Bounds: peak memory at most request size + retained bytes +
# 64 MiB; every request takes under 2 s of CPU. The password is "pw", or for an archive named *_pwN.7z
# N characters.
#   bench/hostile_bounds.sh [WORKER]   (default build/archive_worker)
set -euo pipefail
cd "$(dirname "$0")/.."
worker="${1:-build/archive_worker}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 tests/shell/hostile/make_hostile.py "$tmp"
python3 - "$tmp" <<'PY'
import struct, sys, zlib, os
out = sys.argv[1]
def lying(data, declared_comp, declared_size, name):
    comp = zlib.compress(data, 9)[2:-4]
    crc = zlib.crc32(data)
    n = b'x.bin'
    pad = bytes(declared_comp - len(comp)) if declared_comp > len(comp) else b''
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, declared_comp, declared_size, len(n), 0) + n + comp + pad
    cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, declared_comp, declared_size, len(n), 0, 0, 0, 0, 0, 0) + n
    open(os.path.join(out, name), 'wb').write(local + cd + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), len(local), 0))
data = bytes(8 << 20)
lying(data, 1 << 20, len(data), 'padded.zip')
lying(data, 1 << 20, 1 << 20, 'short_size.zip')
data = bytes(900 * 1024)
comp = zlib.compress(data, 9)[2:-4]
crc = zlib.crc32(data)
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(comp), len(data), 5, 0) + b'k.bin' + comp
cd = b''
for i in range(100):
    n = b'e%03d.bin' % i
    cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, len(comp), len(data), len(n), 0, 0, 0, 0, 0, 0) + n
open(os.path.join(out, 'overlap.zip'), 'wb').write(local + cd + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 100, 100, len(cd), len(local), 0))
# 10,000 entries of a few bytes, each declaring 64 MiB of output: the declared sizes must not make
# every entry reserve, touch and wipe a large buffer.
local = b''
cd = b''
for i in range(10000):
    data = b'hello %05d\n' % i
    comp = zlib.compress(data, 9)[2:-4]
    n = b'f%05d.bin' % i
    off = len(local)
    local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, zlib.crc32(data), len(comp), 64 << 20, len(n), 0) + n + comp
    cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, zlib.crc32(data), len(comp), 64 << 20, len(n), 0, 0, 0, 0, 0, off) + n
open(os.path.join(out, 'lying_10k.zip'), 'wb').write(local + cd + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 10000, 10000, len(cd), len(local), 0))
PY
# The batch request: magic, work limit 512 MiB, password, archive.
request() {
  python3 - "$1" <<'PY'
import re, struct, sys
a = open(sys.argv[1], 'rb').read()
m = re.search(r'_pw(\d+)\.7z$', sys.argv[1])
pw = (b'k' * int(m.group(1))) if m else b'pw'
sys.stdout.buffer.write(b'QNARIPC1' + struct.pack('<QHQ', 536870912, len(pw), len(a)) + pw + a)
PY
}
printf '%-22s %10s %12s %9s %8s %6s %7s %s\n' case request_KB reply_bytes peak_KB wall_s cpu_s code verdict
fail=0
for f in "$tmp"/*.7z "$tmp"/*.zip; do
  name=$(basename "$f")
  request "$f" >"$tmp/req"
  req_kb=$(( $(stat -c %s "$tmp/req") / 1024 ))
  set +e
  /usr/bin/time -o "$tmp/time" -f '%M %e %U %S' "$worker" batch <"$tmp/req" >"$tmp/reply" 2>"$tmp/err"
  code=$?
  set -e
  read -r peak wall user sys <"$tmp/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u + s}')
  reply=$(stat -c %s "$tmp/reply")
  retained_kb=$(( reply / 1024 ))
  verdict=ok
  (( peak > req_kb + retained_kb + 65536 )) && verdict="OVER MEMORY" && fail=1
  if awk -v c="$cpu" 'BEGIN{exit !(c >= 2.0)}'; then verdict="SLOW"; fail=1; fi
  printf '%-22s %10d %12d %9d %8s %6s %7d %s\n' "$name" "$req_kb" "$reply" "$peak" "$wall" "$cpu" "$code" "$verdict"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $fail
