// DirectSound interception: the table of intercepted library functions, the
// hook their wrappers ask first, the audio-engine switch and the two audio
// settings the shell passes on. Built into the game and the arcade programs.
#pragma once

#include <cstdint>

extern "C" {

// One intercepted library function; address 0 marks an empty row.
struct ds_func {
  uint64_t address;
  const char* name;
  uint32_t bytes;  // stack-argument bytes, the object pointer included
};
// Row number = hook number of dsound_hook and operation of dsound_hle_call.
extern const ds_func ds_funcs[36];

// 1 when the host engine served the call: the guest eax holds its result and
// esp is past the return address and the arguments. 0: run the game's code.
// Guest threads.
int dsound_hook(int row);

// 1 when the DirectSound-level host mixer is the audio engine, 0 for the
// emulated audio unit (VXM_AUDIO_ENGINE exactly "apu"); read once.
int32_t dsound_host_mixer(void);
// Passes the mode to the engine unchanged and keeps it, clamped to 0..2, for
// programs started later.
void vxm_audio_set_output(int32_t mode);
// 0 Off, 1 Console, 2 Clear, 3 Mixed.
void vxm_audio_set_positional(uint32_t mode);
// The kept output mode, 0..2; -1 before the first vxm_audio_set_output.
int32_t vxm_audio_output(void);

}  // extern "C"
