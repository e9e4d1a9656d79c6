#!/usr/bin/env bash
# The README's host example under valgrind's memcheck, shared and static, against this build installed
# into a scratch prefix: the runs must give the README's output with no memcheck error and no leak.
# (Under valgrind the library's keeper is a copy of the host: valgrind runs no process that shares the
# host's memory.) Exits 77, which ctest counts as skipped, when valgrind is not installed.
#
#   readme_valgrind.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
src=$1 build=$2
command -v valgrind >/dev/null || { echo "SKIPPED: valgrind is not installed (scripts/install-deps installs it)"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc_path=$(dirname "$(find "$prefix" -name aw_host.pc | head -n 1)")
export AW_EXAMPLE_RUNNER="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect"
"$src/tests/host/readme_example.sh" "$src/README.md" "$pc_path" "$src/samples/sample-doc.zip"
