// Recording doubles of the interception layer's entry points the shell calls,
// for the shell's tests that link the shell without the interception: each
// call is recorded for the test to check. No program links these.
#include "d3d/front/d3d_front.h"
#include "tests/standins/standins.h"

int32_t dsound_host_mixer(void) {
  standin_record("dsound_host_mixer");
  return 1;
}

void vxm_audio_set_output(int32_t mode) { standin_record("vxm_audio_set_output", static_cast<uint32_t>(mode)); }

void vxm_audio_set_positional(uint32_t mode) { standin_record("vxm_audio_set_positional", mode); }

// Nothing was set: the hand-over leaves the environment's value alone.
int32_t vxm_audio_output(void) { return -1; }

// Answers as a guest function that returned 0.
void vxm_gpu_frame_reached(void) {
  standin_record("vxm_gpu_frame_reached");
  g_regs.eax = 0;
  g_regs.edx = 0;
  g_regs.esp += 4;
}

