#!/usr/bin/env bash
# The README's host example, taken from the README's own text: the C program after the marker
# "<!-- example: host.c -->" and the build commands after "<!-- example: build -->", run in a scratch
# folder against an installed library. Both builds (shared and static) must compile, list the sample
# archive, and the static one must not need libaw_host.so.
#
#   readme_example.sh README PKG_CONFIG_PATH ARCHIVE
#
# PKG_CONFIG_PATH may be empty (the system's own pkg-config files). The shared build runs with the
# library folder pkg-config names on LD_LIBRARY_PATH, for installations outside the system's folders.
# AW_EXAMPLE_RUNNER, when set, is a command both programs run under (e.g. valgrind and its options).
set -euo pipefail
readme=$1 pc_path=$2 archive=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=readme_block.sh
source "$(dirname "$0")/readme_block.sh"
readme_block "$readme" host.c >"$work/host.c"
readme_block "$readme" build >"$work/build.sh"
[[ -s "$work/host.c" && -s "$work/build.sh" ]] || { echo "FAILED: the README has no host example"; exit 1; }

export PKG_CONFIG_PATH="$pc_path"
(cd "$work" && bash -euo pipefail build.sh) || { echo "FAILED: the README's build commands"; exit 1; }
libdir=$(pkg-config --variable=libdir aw_host)

failures=0
for program in host host-static; do
  # shellcheck disable=SC2086 # the runner is a command and its options
  out=$(cd "$work" && LD_LIBRARY_PATH="$libdir" env -u AW_PASSWORD ${AW_EXAMPLE_RUNNER:-} "./$program" "$archive" 2>&1) || {
    echo "FAILED: $program: $out"; failures=$((failures + 1)); continue; }
  if grep -qx 'index.md' <<<"$out"; then echo "ok: $program lists the archive"; else echo "FAILED: $program: $out"; failures=$((failures + 1)); fi
done
if readelf -d "$work/host-static" | grep -q 'NEEDED.*libaw_host'; then
  echo "FAILED: host-static needs libaw_host.so"; failures=$((failures + 1))
else
  echo "ok: host-static has the library linked in"
fi
exit $((failures > 0))
