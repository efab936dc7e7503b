// The arcade programs' own start-up: main, the boot thread that runs the
// arcade executable, the fault handler, the table dump and the renderer's
// fatal hook. Selmarch and Quorvane are built from the same sources and
// differ only in the executable they read.
#pragma once

#include <cstdint>

#include "app/launch.h"

struct Win32ExceptionPointers;

extern "C" {

// What main hands to the boot thread; written before the thread starts.
struct vxm_arcade_start {
  char game_dir[VXM_PATH_MAX];
  char save_dir[VXM_PATH_MAX];
  const char* xbe;  // "Selmarch.xbe" or "Quorvane.xbe"
};
extern vxm_arcade_start g_vxm_arcade;

// The whole of main; returns only on a start-up failure (1).
int vxm_arcade_main(int argc, char** argv, const char* xbe);
// Lets the audio unit and the USB controllers emulate their register pages;
// reports any other access violation and leaves it to the default handling.
int32_t vxm_arcade_fault_handler(Win32ExceptionPointers* info);
// The guest thread; ends the process.
[[noreturn]] void vxm_arcade_boot(void);
// After 3 s writes the distinct values of the guest table at 0x003210A0 to
// the named file; a diagnostic aid.
void vxm_arcade_table_dump(const char* file);

}  // extern "C"
