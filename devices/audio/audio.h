// Audio unit and host audio output: what the shell calls.
#pragma once

#include <cstdint>

struct MCPXAPUState;
struct Win32FaultContext;

extern "C" {

// The emulated audio unit's state; null when the unit does not run.
extern MCPXAPUState* g_apu_state;
// Emulates the faulting load or store on the unit's register window and
// advances the context past it; non-zero when it did.
int32_t apu_hook_handle_mmio(Win32FaultContext* context, uint64_t host_address, uint32_t guest_address,
                             int32_t is_write);

// Allocates the audio unit's state and starts its frame thread; null on failure.
MCPXAPUState* mcpx_apu_init_standalone(void* ram_base);
// Where the game keeps its two HRTF coefficient tables (guest addresses).
void dsound_hle_set_hrtf_tables(uint32_t first, uint32_t second);

// 1 pauses the audio unit's frame thread and the SDL output, 0 resumes them.
void apu_host_pause(int32_t on);

}  // extern "C"
