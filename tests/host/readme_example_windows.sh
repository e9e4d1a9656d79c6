#!/usr/bin/env bash
# The README's host example on Windows: the C program after "<!-- example: host.c -->" and the build
# commands after "<!-- example: build-windows -->", run in a scratch folder laid out as the Windows
# bundle (the worker, aw_host.dll, its import library, the static library and the header of BUILD-DIR),
# then both programs run under wine from that folder: each must list the sample archive, and the
# statically linked one must not need aw_host.dll.
#
#   readme_example_windows.sh README BUILD-DIR ARCHIVE WINE-RUN
set -euo pipefail
readme=$1 build=$2 archive=$(realpath "$3") wine_run=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=readme_block.sh
source "$(dirname "$0")/readme_block.sh"
readme_block "$readme" host.c >"$work/host.c"
readme_block "$readme" build-windows >"$work/build.sh"
[[ -s "$work/host.c" && -s "$work/build.sh" ]] || { echo "FAILED: the README has no Windows host example"; exit 1; }
cp "$build/archive_worker.exe" "$build/host/aw_host.dll" "$build/host/libaw_host.dll.a" "$build/host/libaw_host.a" \
  "$(dirname "$0")/../../host/aw_host.h" "$work/"

(cd "$work" && AW="$work" bash -euo pipefail build.sh) || { echo "FAILED: the README's Windows build commands"; exit 1; }

failures=0
for program in host.exe host-static.exe; do
  out=$(cd "$work" && env -u AW_PASSWORD "$wine_run" --prefix "$build/wine-prefix" "./$program" "$archive" 2>&1) || {
    echo "FAILED: $program: $out"; failures=$((failures + 1)); continue; }
  if tr -d '\r' <<<"$out" | grep -qx 'index.md'; then echo "ok: $program lists the archive"; else echo "FAILED: $program: $out"; failures=$((failures + 1)); fi
done
if x86_64-w64-mingw32-objdump -p "$work/host-static.exe" | grep -qi 'DLL Name: aw_host'; then
  echo "FAILED: host-static.exe needs aw_host.dll"; failures=$((failures + 1))
else
  echo "ok: host-static.exe has the library linked in"
fi
exit $((failures > 0))
