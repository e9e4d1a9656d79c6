#!/usr/bin/env bash
# aw_host.dll exports exactly the functions aw_host.h declares with AW_HOST_API: none missing (a host
# linked against the import library would not load), none more (C++ or runtime symbols that a host could
# come to depend on). The DLL's names come from its export table as objdump reads it.
#
#   dll_exports.sh OBJDUMP AW_HOST_DLL AW_HOST_H
set -euo pipefail
objdump=$1 dll=$2 header=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The name of every declaration that starts with AW_HOST_API (its identifier right before the "(").
sed -nE 's/^AW_HOST_API[^(]*[ *]([A-Za-z_][A-Za-z_0-9]*)\(.*/\1/p' "$header" | sort >"$work/header"
# The export table's names: the lines "[ N] name" after "[Ordinal/Name Pointer] Table".
"$objdump" -p "$dll" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && /^[[:space:]]*\[[[:space:]]*[0-9]+\]/ { sub(/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]*/, ""); print $1; next }
  on && NF == 0 { on = 0 }' | sort >"$work/dll"

failures=0
if [[ ! -s $work/header ]]; then echo "FAILED: no AW_HOST_API function found in $header"; failures=1; fi
if [[ ! -s $work/dll ]]; then echo "FAILED: $dll exports nothing"; failures=1; fi
missing=$(comm -23 "$work/header" "$work/dll")
extra=$(comm -13 "$work/header" "$work/dll")
if [[ -n $missing ]]; then echo "FAILED: declared in aw_host.h but not exported:" $missing; failures=1; fi
if [[ -n $extra ]]; then echo "FAILED: exported but not declared in aw_host.h:" $extra; failures=1; fi
[[ $failures -eq 0 ]] && echo "ok: aw_host.dll exports the $(wc -l <"$work/header") functions of aw_host.h, and nothing else"
exit $failures
