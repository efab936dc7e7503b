#!/usr/bin/env bash
# Every translated function, stubs and replacements included, must be in the
# program's dynamic symbol table under its plain sub_ name: crash reports and
# exported entry points are resolved through it.
# usage: check_exports.sh PROGRAM SOURCE...
set -euo pipefail
prog=$1
shift
syms=$(readelf --dyn-syms --wide "$prog" | awk '$4 == "FUNC" && $7 != "UND" {print $8}')
names=$( (grep -ho 'void sub_[0-9A-F]\{8\}(void) {' "$@" | sed 's/void \(sub_[0-9A-F]*\).*/\1/';
          grep -ho 'RECOMP_STUB(sub_[0-9A-F]\{8\})' "$@" | sed 's/RECOMP_STUB(\(.*\))/\1/';
          echo xbe_entry_point) | sort -u)
status=0
count=0
for name in $names; do
  count=$((count + 1))
  if ! grep -qx "$name" <<<"$syms"; then
    echo "missing from the dynamic symbol table: $name"
    status=1
  fi
done
[ "$count" -ge 10 ] || { echo "found only $count function definitions in the sources"; exit 1; }
[ $status -eq 0 ] && echo "all $count translated function names exported"
exit $status
