// Direct3D interception and render front end: the frame-reached stand-in
// function and the audio-engine entry points the shell uses.
#pragma once

#include <cstdint>

extern "C" {

// Stands in for guest 0x30E060; works on the guest registers like a
// translated function.
void vxm_gpu_frame_reached(void);

// 1 when the DirectSound-level host mixer is the audio engine.
int32_t dsound_host_mixer(void);
// Output mode, clamped to 0..2 by the engine.
void vxm_audio_set_output(int32_t mode);
// 0 Off, 1 Console, 2 Clear, 3 Mixed.
void vxm_audio_set_positional(uint32_t mode);

}  // extern "C"
