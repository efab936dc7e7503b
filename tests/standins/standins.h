// Stand-ins for libraries not built yet: the least behaviour that keeps
// programs linking, with every call recorded for tests. Each file goes away in
// the commit that lands the real library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/recomp.h"

// Direct3D interception and render front end: stands in for guest 0x30E060.
extern "C" void vxm_gpu_frame_reached(void);

struct StandinCall {
  std::string name;
  uint64_t a = 0;
  uint64_t b = 0;
};

std::vector<StandinCall> standin_calls();
void standin_reset();
void standin_record(const char* name, uint64_t a = 0, uint64_t b = 0);

// NV2A device model: register file behind nv2a_reg_read32/write32.
void standin_nv2a_set_live(int live);
void standin_nv2a_set_reg(uint32_t offset, uint32_t value);
// Entry tools: recomp_capture_entry answers 1 (return at once) for this va.
void standin_capture_skip(uint32_t va);
// USB: one register page answered at 0xFED00000..0xFED00FFF when on.
void standin_ohci_set_on(int on);
