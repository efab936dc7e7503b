// The test title's kernel scenario: its own "default.xbe" (TLS, a thunk
// table of dispatcher, timer, interrupt and thread imports) whose entry point
// creates the main thread, which runs inline on the boot thread, starts a
// worker, waits for it, arms a timer whose DPC signals it, and connects an
// interrupt that a stand-in device raises once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
  TK_MAIN = 0x00011A00,    // stdcall (context): the game's main thread
  TK_SYSTEM = 0x00011C40,  // stdcall (start routine, context): runtime thread start-up
  TK_WORKER = 0x00011C80,  // stdcall (event): sets the event it was given
  TK_DPC = 0x00011CC0,     // stdcall (dpc, event, a1, a2): sets its context event
  TK_ISR = 0x00011D00,     // stdcall (interrupt, context): acknowledges the device
  TK_ENTRY = 0x00011DC0,   // the executable's entry point
  TK_IMPORTS = 0x00024000,
  TK_DEVICE_READY = 0x00024200,   // the guest sets 1 once its routine is connected
  TK_DEVICE_STATUS = 0x00024204,  // the device sets 1 with the line; the routine clears it
  TK_LINE = 5,
};

extern "C" {
void sub_00011A00(void);
void sub_00011C40(void);
void sub_00011C80(void);
void sub_00011CC0(void);
void sub_00011D00(void);
void sub_00011DC0(void);
}

// The scenario's "default.xbe".
std::vector<uint8_t> title_kernel_xbe();
// The "[GUEST]" lines one run prints, in order.
std::vector<std::string> title_kernel_expected();
