#!/usr/bin/env bash
# Every Direct3D wrapper, the hand-written replacements and the interception's
# exported entry points must be in the program's dynamic symbol table: guest
# calls reach the wrappers under the library's translated names, and crash
# reports resolve through the same table.
# usage: check_wrapper_exports.sh PROGRAM ROWS_FILE
set -euo pipefail
prog=$1
rows=$2
syms=$(nm -D --defined-only "$prog" | awk '{print $3}')
names=$( (sed -n 's/^X([0-9]*, \([0-9A-F]\{8\}\),.*/sub_\1/p' "$rows";
          printf '%s\n' sub_001A0BB0 sub_003CAE80 vxm_gpu_frame_reached d3d_hook d3d_after d3d_visibility_hook \
                        d3d_handlers d3d_hle_call d3d_hle_after d3d_hle_frame_wait d3d_visibility_begin) | sort -u)
count=$(sed -n 's/^X([0-9]*, \([0-9A-F]\{8\}\),.*/\1/p' "$rows" | wc -l)
[ "$count" -eq 94 ] || { echo "found $count rows in $rows, expected 94"; exit 1; }
status=0
for name in $names; do
  if ! grep -qx "$name" <<<"$syms"; then
    echo "missing from the dynamic symbol table: $name"
    status=1
  fi
done
[ $status -eq 0 ] && echo "all $(wc -w <<<"$names") interception names exported"
exit $status
