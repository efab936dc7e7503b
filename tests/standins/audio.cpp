// Audio: what the shell's tests link instead of the real library (the crash
// handler's test counts the routed faults); the programs link devices/audio
// ahead of these.
#include "devices/audio/audio.h"
#include "tests/standins/standins.h"

void apu_host_pause(int32_t on) { standin_record("apu_host_pause", static_cast<uint32_t>(on)); }

// No emulated unit runs; a routed fault counts as handled.
MCPXAPUState* g_apu_state = nullptr;

int32_t apu_hook_handle_mmio(Win32FaultContext*, uint64_t, uint32_t guest_address, int32_t is_write) {
  standin_record("apu_hook_handle_mmio", guest_address, static_cast<uint32_t>(is_write));
  return 1;
}

// No emulated unit can start here.
MCPXAPUState* mcpx_apu_init_standalone(void* ram_base) {
  standin_record("mcpx_apu_init_standalone", reinterpret_cast<uintptr_t>(ram_base));
  return nullptr;
}

void dsound_hle_set_hrtf_tables(uint32_t first, uint32_t second) {
  standin_record("dsound_hle_set_hrtf_tables", first, second);
}
