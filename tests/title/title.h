// The test title: hand-written functions in translated-code form with their
// own dispatch table, standing in for a program's generated code.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/recomp.h"

enum : uint32_t {
  TITLE_CODE_LO = 0x00011000,
  TITLE_CODE_HI = 0x00013000,
  TITLE_ENTRY = 0x00011800,
  TITLE_FPTRS = 0x00020000,       // [0] sub_00011040, [1] 0 (a null function pointer)
  TITLE_JUMP_TABLE = 0x00021000,  // four case addresses of sub_00011080
  TITLE_FRAME_SEEN = 0x00022000,  // EBP that sub_00011140 got from its frame helper
  TITLE_DEV_POINTER = 0x00022010, // register address sub_00011280 reads and writes
  TITLE_SPIN_WORD = 0x00022020,   // passes of the polling loop
  TITLE_REPLACED_ORIGINAL = 0x00022030,  // nonzero: the replacement runs the kept body
  TITLE_RESULTS = 0x00022100,     // ten words written by xbe_entry_point
  TITLE_KERNEL_RESULTS = 0x00022128,  // four words written by sub_00011380
  TITLE_EVENT = 0x00022300,       // a guest event the title initialised itself, set
  TITLE_ZERO_TIMEOUT = 0x00022310,  // a 64-bit timeout of 0: do not wait
  TITLE_IMPORTS = 0x00030000,     // kernel thunk table (title_thunk_words before binding)
  TITLE_STACK_TOP = 0x00F7FFF0,
  // Zero-filled static data where the retail image keeps the words the
  // renderer and game layers read (resource table, load words, video flags).
  TITLE_GAME_DATA_LO = 0x00900000,
  TITLE_GAME_DATA_HI = 0x00D21800,
};

extern "C" void xbe_entry_point(void);

struct TitleRun {
  uint32_t eax;          // what xbe_entry_point returned
  uint32_t results[10];  // the words at TITLE_RESULTS
  uint32_t kernel[4];    // the words at TITLE_KERNEL_RESULTS
  uint32_t esp_after;    // guest esp after the call returned
};

// The title's imports as its executable declares them: KeResetEvent,
// KeSetEvent, KeWaitForSingleObject and the kernel version (data).
std::vector<uint32_t> title_thunk_words();
// The title's "default.xbe": code and data sections at the title's addresses,
// the thunk table at TITLE_IMPORTS, scrambled with the retail key.
std::vector<uint8_t> title_default_xbe();

// Writes the title's data (function pointers, jump table, guest event,
// device pointer, spin count) into guest memory, which must already exist.
void title_prepare_data(uint32_t dev_pointer, uint32_t spin_passes);
// The same, with the import table as a binding to kernel slots 1 to 3 would
// leave it (the data import pointing at zeroed memory), for runs without the
// kernel's binding.
void title_prepare(uint32_t dev_pointer, uint32_t spin_passes);
// Runs xbe_entry_point from host code on the calling thread at TITLE_STACK_TOP.
TitleRun title_run();
