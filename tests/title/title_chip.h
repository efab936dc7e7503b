// The graphics chip as the title's push-buffer writers set it up: the
// registers they touch, the PRAMIN layout of the 3D object and the DMA object
// over the whole contiguous memory (push buffer, textures, vertices and
// surfaces are all addressed by physical address through it), and the
// channel's registers. The rows are made at build time into the writer's
// data; its code writes them through the device-register form.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/recomp_ops.h"
#include "tests/kit/pushbuf.h"
#include "tests/title/title_sections.h"

enum : uint32_t {
  TITLE_CHIP_APERTURE = 0xFD000000,
  TITLE_CHIP_PRAMIN = TITLE_CHIP_APERTURE + 0x700000,
  TITLE_CHIP_PMC_BOOT_0 = TITLE_CHIP_APERTURE + 0x000000,
  TITLE_CHIP_PCRTC_START = TITLE_CHIP_APERTURE + 0x600800,
  // PRAMIN: the RAMHT and the objects the writers bind.
  TITLE_CHIP_RAMHT = 0x10000,
  TITLE_CHIP_WHOLE_OBJ = 0x1030,
  TITLE_CHIP_KELVIN_OBJ = 0x2000,
  TITLE_CHIP_KELVIN = 0xBEEF3097,  // the 3D object's handle
  TITLE_CHIP_WHOLE = 0xBEEF0010,  // the DMA object's handle
  TITLE_CHIP_CONTIG_LIMIT = 0x07FFFFFF,  // the last byte of the contiguous memory
};

// Build time: the PRAMIN rows (the 3D object, both RAMHT entries) at
// `pramin`, the channel's rows up to its DMA instance at `setup1` and the
// enables after it at `setup2` (put goes separately, after get), each table
// a count and (offset, word) rows ending before its limit, in the data
// section `d` that starts at `base`.
inline void title_chip_rows(std::vector<uint8_t>& d, uint32_t base, uint32_t pramin, uint32_t pramin_limit,
                            uint32_t setup1, uint32_t setup1_limit, uint32_t setup2, uint32_t setup2_limit) {
  std::vector<std::pair<uint32_t, uint32_t>> objects = {{TITLE_CHIP_KELVIN_OBJ, 0x97}};
  for (const auto& [handle, instance] : {std::pair{uint32_t{TITLE_CHIP_KELVIN}, uint32_t{TITLE_CHIP_KELVIN_OBJ}},
                                         std::pair{uint32_t{TITLE_CHIP_WHOLE}, uint32_t{TITLE_CHIP_WHOLE_OBJ}}}) {
    const uint32_t slot = testkit::pb_ramht_slot(TITLE_CHIP_RAMHT, 0, 0, handle);
    objects.push_back({slot, handle});
    objects.push_back({slot + 4, testkit::pb_context(instance, 1, 0)});
  }
  title_put_rows(d, base, pramin, objects, pramin_limit);
  std::vector<std::pair<uint32_t, uint32_t>> setup =
      testkit::pb_channel_setup(0, TITLE_CHIP_WHOLE_OBJ, testkit::pb_ramht_register(TITLE_CHIP_RAMHT, 0), 0);
  setup.pop_back();
  const auto split = setup.begin() + 4;
  title_put_rows(d, base, setup1, {setup.begin(), split}, setup1_limit);
  title_put_rows(d, base, setup2, {split, setup.end()}, setup2_limit);
}

// Run time (device-register form): the PRAMIN rows, the DMA object over the
// contiguous memory, the channel's first rows, get and put at `start`, the
// enables:
//   push esi / (PRAMIN rows) / mov [PRAMIN+WHOLE_OBJ],3Dh / mov [..+4],CONTIG_LIMIT / mov [..+8],3
//   (setup1 rows) / mov eax,start / mov [APERTURE+get],eax / mov [APERTURE+put],eax
//   (setup2 rows) / pop esi
inline void title_chip_channel(uint32_t pramin, uint32_t setup1, uint32_t setup2, uint32_t start) {
  recomp_push32(g_regs.esi);
  g_regs.ecx = guest_read32(pramin);
  for (g_regs.esi = 0; g_regs.esi != g_regs.ecx; ++g_regs.esi)
    recomp_dev_write32(TITLE_CHIP_PRAMIN + guest_read32(pramin + 4 + 8 * g_regs.esi),
                       guest_read32(pramin + 8 + 8 * g_regs.esi));
  recomp_dev_write32(TITLE_CHIP_PRAMIN + TITLE_CHIP_WHOLE_OBJ + 0, 0x3D);
  recomp_dev_write32(TITLE_CHIP_PRAMIN + TITLE_CHIP_WHOLE_OBJ + 4, TITLE_CHIP_CONTIG_LIMIT);
  recomp_dev_write32(TITLE_CHIP_PRAMIN + TITLE_CHIP_WHOLE_OBJ + 8, 3);
  for (uint32_t table : {setup1, setup2}) {
    g_regs.ecx = guest_read32(table);
    for (g_regs.esi = 0; g_regs.esi != g_regs.ecx; ++g_regs.esi)
      recomp_dev_write32(TITLE_CHIP_APERTURE + guest_read32(table + 4 + 8 * g_regs.esi),
                         guest_read32(table + 8 + 8 * g_regs.esi));
    if (table == setup2) break;
    g_regs.eax = start;
    recomp_dev_write32(TITLE_CHIP_APERTURE + testkit::pb_user_get(0), g_regs.eax);
    recomp_dev_write32(TITLE_CHIP_APERTURE + testkit::pb_user_put(0), g_regs.eax);
  }
  g_regs.esi = recomp_pop32();
}
