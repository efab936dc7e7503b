#!/bin/sh
# Every replaced game function's sub_ is in the program's dynamic symbol
# table (the dispatch table and crash reports resolve through it).
# Usage: check_replacements.sh <program> <replacements.inc>
set -eu
symbols=$(nm -D --defined-only "$1" | awk '{print $3}')
missing=0
for addr in $(sed -n 's/^X(\([0-9A-F]*\),.*/\1/p' "$2"); do
  if ! printf '%s\n' "$symbols" | grep -qx "sub_$addr"; then
    echo "missing: sub_$addr"
    missing=1
  fi
done
count=$(sed -n 's/^X(\([0-9A-F]*\),.*/\1/p' "$2" | wc -l)
[ "$count" -eq 58 ] || { echo "expected 58 rows, found $count"; exit 1; }
exit $missing
