// Direct3D front end: the frame-reached hook, answering as a guest function
// that returned 0.
#include "tests/standins/standins.h"

void vxm_gpu_frame_reached(void) {
  standin_record("vxm_gpu_frame_reached");
  g_regs.eax = 0;
  g_regs.edx = 0;
  g_regs.esp += 4;
}

int32_t dsound_host_mixer(void) {
  standin_record("dsound_host_mixer");
  return 1;
}

void vxm_audio_set_output(int32_t mode) {
  standin_record("vxm_audio_set_output", static_cast<uint32_t>(mode));
}

void vxm_audio_set_positional(uint32_t mode) { standin_record("vxm_audio_set_positional", mode); }
