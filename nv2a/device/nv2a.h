// NV2A device model: what the shell's diagnostics call.
#pragma once

extern "C" {

// The GPU model's threads and state on standard error; only while it runs.
void nv2a_vk_sample_threads(void);

}  // extern "C"
