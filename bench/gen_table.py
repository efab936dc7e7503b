#!/usr/bin/env python3
"""Writes a dispatch table the size of the game program's (11,579 rows from
0x00011000 to 0x00DC1918), every row naming the same leaf function, so that
lookups cost what they cost in the real program."""
import sys

ROWS, FIRST, LAST = 11579, 0x00011000, 0x00DC1918
step = (LAST - FIRST) // (ROWS - 1)
vas = [FIRST + i * step for i in range(ROWS - 1)] + [LAST]
with open(sys.argv[1], "w") as out:
    out.write('#include "runtime/recomp.h"\n')
    out.write('extern "C" void bench_leaf(void);\n')
    out.write('extern "C" const DispatchEntry recomp_dispatch_table[] = {\n')
    for va in vas:
        out.write(f"  {{0x{va:08X}, bench_leaf}},\n")
    out.write("};\n")
    out.write(f'extern "C" const uint32_t recomp_dispatch_count = {ROWS};\n')
    out.write(f"extern const uint32_t bench_row_step = {step};\n")
