// The test title: hand-written functions in translated-code form with their
// own dispatch table, standing in for a program's generated code.
#pragma once

#include <cstdint>

#include "runtime/recomp.h"

enum : uint32_t {
  TITLE_CODE_LO = 0x00011000,
  TITLE_CODE_HI = 0x00012000,
  TITLE_ENTRY = 0x00011800,
  TITLE_FPTRS = 0x00020000,       // [0] sub_00011040, [1] 0 (a null function pointer)
  TITLE_JUMP_TABLE = 0x00021000,  // four case addresses of sub_00011080
  TITLE_FRAME_SEEN = 0x00022000,  // EBP that sub_00011140 got from its frame helper
  TITLE_DEV_POINTER = 0x00022010, // register address sub_00011280 reads and writes
  TITLE_SPIN_WORD = 0x00022020,   // passes of the polling loop
  TITLE_REPLACED_ORIGINAL = 0x00022030,  // nonzero: the replacement runs the kept body
  TITLE_RESULTS = 0x00022100,     // ten words written by xbe_entry_point
  TITLE_IMPORTS = 0x00030000,     // import table: one kernel import
  TITLE_STACK_TOP = 0x00F7FFF0,
};

extern "C" void xbe_entry_point(void);

struct TitleRun {
  uint32_t eax;          // what xbe_entry_point returned
  uint32_t results[10];  // the words at TITLE_RESULTS
  uint32_t esp_after;    // guest esp after the call returned
};

// Writes the title's data (function pointers, jump table, import entry as
// bound to kernel slot 1, device pointer, spin count) into guest memory, which
// must already exist.
void title_prepare(uint32_t dev_pointer, uint32_t spin_passes);
// Runs xbe_entry_point from host code on the calling thread at TITLE_STACK_TOP.
TitleRun title_run();
