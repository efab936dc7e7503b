// Shared by the launch and restart units only.
#pragma once

#include <cstddef>
#include <cstdint>

// The link /proc/self/exe with its last component replaced by name (null:
// kept). false when the link cannot be read or the result does not fit.
bool launch_sibling_path(const char* name, char* out, size_t size);
// Marks every open descriptor above 2 close-on-exec except those flagged in
// keep (1024 entries), listing /proc/self/fd or else /dev/fd.
void launch_cloexec_except(const uint8_t* keep);
// Blocks all signals, sets every real-time signal to be ignored, unblocks.
void launch_reset_signals();
// The game and save folders vxm_launch_init kept; empty when not known.
const char* launch_game_dir();
const char* launch_save_dir();
// 1 when fd is one of the recorded inherited descriptors.
int launch_inherited(int fd);
