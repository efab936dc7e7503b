#!/usr/bin/env bash
# Every translated function, stubs included, must be in the program's dynamic
# symbol table under its plain sub_ name: crash reports and exported entry
# points are resolved through it.
set -euo pipefail
prog=$1
syms=$(readelf --dyn-syms --wide "$prog" | awk '$4 == "FUNC" && $7 != "UND" {print $8}')
status=0
for name in sub_00011000 sub_00011040 sub_00011080 sub_000110C0 sub_00011100 sub_00011140 \
            sub_000111C0 sub_00011200 sub_00011240 sub_00011280 sub_000112C0 sub_00011300 \
            sub_00011340 sub_00011F00 xbe_entry_point; do
  if ! grep -qx "$name" <<<"$syms"; then
    echo "missing from the dynamic symbol table: $name"
    status=1
  fi
done
[ $status -eq 0 ] && echo "all translated function names exported"
exit $status
