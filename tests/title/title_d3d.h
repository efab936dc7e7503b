// The test title's Direct3D part: the kept translations of the 94 intercepted
// library functions (stand-ins for the generator's, made from the same rows),
// the visibility routine's and the frame-reached function's own code, and a
// scenario that drives a short scene through the interception's wrappers.
// Its code and data sections are part of the title's executable in every
// build; the functions are linked only by programs that link the
// interception (object library title_d3d).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/kit/xbe_writer.h"

enum : uint32_t {
  // Code sections over every intercepted address, the visibility routine
  // and the frame-reached function (indirect calls outside the code range
  // are skipped).
  TITLE_D3D_VIS_LO = 0x001A0000,
  TITLE_D3D_VIS_HI = 0x001A1000,
  TITLE_D3D_FRAME_LO = 0x0030E000,
  TITLE_D3D_FRAME_HI = 0x0030F000,
  TITLE_D3D_CODE_LO = 0x003C5000,
  TITLE_D3D_SCENARIO = 0x003D2800,
  TITLE_D3D_CODE_HI = 0x003D4000,
  // The library's data: the game's state tables, the device pointer and the
  // kick-off words at their own addresses, the scenario's data after them.
  TITLE_D3D_DATA = 0x003D5000,
  TITLE_D3D_DATA_END = 0x003EA000,
};

extern "C" {
// The scenario, called by xbe_entry_point where it is linked; weak, so the
// title's other users need no renderer. Runs only with "D:\d3d-scenario" in
// the game folder.
void sub_003D2800(void) __attribute__((weak));
}

// The title's code and data sections of its Direct3D part.
std::vector<testkit::XbeSectionSpec> title_d3d_sections();

// The value every kept translation returns in eax, with its row in the low
// byte.
constexpr uint32_t TITLE_D3D_ORIG_EAX = 0x0D3D0000;
