// Audio: the DirectSound-level host engine (the default) and the emulated
// audio unit (chosen with VXM_AUDIO_ENGINE=apu). What the shell, the
// interception layer and the game layer call.
#pragma once

#include <cstdint>

struct MCPXAPUState;
struct Win32FaultContext;

extern "C" {

// ---- DirectSound-level engine ----------------------------------------------

// One intercepted DirectSound call: `op` is the row of the interception table
// (0..35), `args` its eight stack arguments. Writes the guest's EAX to
// *result and returns 1 when the engine served the call. Guest threads.
int32_t dsound_hle_call(uint32_t op, uint32_t guest_function, const uint32_t* args, uint32_t* result);
// 0 off, 1 console, 2 clear, 3 mixed; returns the stored (clamped) mode.
uint32_t dsound_hle_set_positional(int32_t mode);
// 0 automatic, 1 stereo, 2 5.1 (clamped); applies when the output starts.
void dsound_hle_set_output(int32_t mode);
// Guest addresses of the game's HRTF index and coefficient tables.
void dsound_hle_set_hrtf_tables(uint32_t index_table, uint32_t coefficient_table);
// A one-shot mono sound of the program's own (16-bit host samples) that
// replaces any unfinished one.
void dsound_hle_play_pcm(const int16_t* samples, uint32_t count, uint32_t rate, float volume);
// One block of the console's 4-bit ADPCM, 36 bytes per channel (1 or 2,
// interleaved), into out[channel][0..64]: the header's sample, then one per
// code. Step indexes above 88 act as 88.
void apu_adpcm_decode_block(const uint8_t* block, uint32_t channels, int16_t out[2][65]);

// ---- Emulated audio unit ---------------------------------------------------

// The emulated audio unit's state; null when the unit does not run.
extern MCPXAPUState* g_apu_state;
// Allocates the audio unit's state and starts its frame thread; null on failure.
MCPXAPUState* mcpx_apu_init_standalone(void* ram_base);
// Stops the frame thread and frees the state (tests; the program never does).
void mcpx_apu_shutdown(MCPXAPUState* state);
// Register window access at `offset` from 0xFE800000.
uint32_t mcpx_apu_mmio_read(MCPXAPUState* state, uint32_t offset, unsigned size);
void mcpx_apu_mmio_write(MCPXAPUState* state, uint32_t offset, uint32_t value, unsigned size);
// Emulates the faulting load or store on the unit's register window and
// advances the context past it; non-zero when it did. Runs in the fault
// handler of the faulting guest thread.
int32_t apu_hook_handle_mmio(Win32FaultContext* context, uint64_t host_address, uint32_t guest_address,
                             int32_t is_write);
// The positional mode 0..3: HRTF on unless 0, clear mode at 2.
void mcpx_apu_set_hrtf(uint32_t mode);

// 1 pauses both engines and the unit's SDL output, 0 resumes them.
void apu_host_pause(int32_t on);

}  // extern "C"
