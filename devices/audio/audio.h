// Audio unit and host audio output: what the shell calls.
#pragma once

#include <cstdint>

extern "C" {

// 1 pauses the audio unit's frame thread and the SDL output, 0 resumes them.
void apu_host_pause(int32_t on);

}  // extern "C"
