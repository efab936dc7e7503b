// Prompt and touch-control pictures: what the shell's start-up calls.
#pragma once

extern "C" {

// With VXM_TOUCH_ART set, loads the touch-control pieces kept in the save
// folder's "touch-art" when their version line matches.
void vxm_gp_touch_saved(const char* save_dir);

}  // extern "C"
