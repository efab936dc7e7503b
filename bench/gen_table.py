#!/usr/bin/env python3
"""Writes a dispatch table the size of the game program's (11,579 rows from
0x00011000 to 0x00DC1918) and 256 distinct leaf functions. Every 45th row
names a leaf of its own (bench_distinct_va / bench_distinct_fn list them);
all other rows name leaf 0, so a walk over them is monomorphic."""
import sys

ROWS, FIRST, LAST = 11579, 0x00011000, 0x00DC1918
LEAVES, SPREAD = 256, 45
step = (LAST - FIRST) // (ROWS - 1)
vas = [FIRST + i * step for i in range(ROWS - 1)] + [LAST]


def leaf_of(row):
    return row // SPREAD if row % SPREAD == 0 and row // SPREAD < LEAVES else 0


with open(sys.argv[1], "w") as out:
    out.write('#include "runtime/recomp.h"\n')
    for n in range(LEAVES):
        out.write(f'extern "C" __attribute__((noinline)) void bench_leaf_{n}(void) {{\n'
                  f'  RECOMP_ENTRY(0x{vas[n * SPREAD]:08X});\n'
                  f'  g_regs.eax += {n + 1};\n'
                  f'  RECOMP_RET(0);\n}}\n')
    out.write('extern "C" const DispatchEntry recomp_dispatch_table[] = {\n')
    for i, va in enumerate(vas):
        out.write(f"  {{0x{va:08X}, bench_leaf_{leaf_of(i)}}},\n")
    out.write("};\n")
    out.write(f'extern "C" const uint32_t recomp_dispatch_count = {ROWS};\n')
    out.write(f"extern const uint32_t bench_row_step = {step};\n")
    out.write(f"extern const uint32_t bench_spread = {SPREAD};\n")
    out.write(f"extern const uint32_t bench_distinct_va[{LEAVES}] = {{\n")
    out.write(",\n".join(f"  0x{vas[n * SPREAD]:08X}" for n in range(LEAVES)))
    out.write("};\n")
    out.write(f"extern const recomp_func_t bench_distinct_fn[{LEAVES}] = {{\n")
    out.write(",\n".join(f"  bench_leaf_{n}" for n in range(LEAVES)))
    out.write("};\n")
