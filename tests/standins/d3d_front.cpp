// Direct3D front end: the frame-reached hook, answering as a guest function
// that returned 0.
#include "tests/standins/standins.h"

void vxm_gpu_frame_reached(void) {
  standin_record("vxm_gpu_frame_reached");
  g_regs.eax = 0;
  g_regs.edx = 0;
  g_regs.esp += 4;
}
