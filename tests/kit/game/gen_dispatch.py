#!/usr/bin/env python3
"""Writes one test binary's dispatch table. Arguments: the output file, then
rows: "fake:ADDR" for a game function the test stands in for at run time
(testkit::fakes()), "sub:ADDR" for the game layer's own sub_ at that address.
Rows are sorted by address, as the runtime's lookup requires."""
import sys

rows = {}
for arg in sys.argv[2:]:
    kind, _, addr = arg.partition(":")
    va = int(addr, 16)
    if kind not in ("fake", "sub") or va in rows:
        sys.exit(f"gen_dispatch: bad or repeated row {arg}")
    rows[va] = kind

with open(sys.argv[1], "w") as out:
    out.write('#include "runtime/recomp.h"\n#include "tests/kit/game/synthetic_guest.h"\n\nextern "C" {\n')
    for va, kind in sorted(rows.items()):
        if kind == "sub":
            out.write(f"void sub_{va:08X}(void);\n")
        else:
            out.write(f"static void fake_{va:08X}(void) {{\n"
                      f"  RECOMP_ENTRY(0x{va:08X});\n"
                      f"  testkit::fake_enter(0x{va:08X});\n}}\n")
    out.write("const DispatchEntry recomp_dispatch_table[] = {\n")
    for va, kind in sorted(rows.items()):
        name = "sub" if kind == "sub" else "fake"
        out.write(f"    {{0x{va:08X}, {name}_{va:08X}}},\n")
    out.write("};\n")
    out.write(f"const uint32_t recomp_dispatch_count = {len(rows)};\n}}\n")
