// The DirectSound hook: a wrapper's call goes to the host engine when the
// host mixer is the audio engine, with the guest call's stack arguments, and
// returns to the guest caller as the library's own code would.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "d3d/front/dsound/d3d_dsound.h"
#include "d3d/front/dsound/ds_rows.h"
#include "devices/audio/audio.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

#define DS_FUNC_ROW(row, digits, name, bytes) {0x##digits, #name, bytes},
#define DS_FUNC_EMPTY(row) {0, "", 0},
const ds_func ds_funcs[36] = {VXM_DS_ROWS(DS_FUNC_ROW, DS_FUNC_EMPTY)};

namespace {

// Each list entry must sit at its own row number.
#define DS_NUMBER_ROW(row, digits, name, bytes) row,
#define DS_NUMBER_EMPTY(row) row,
constexpr int kRowNumbers[] = {VXM_DS_ROWS(DS_NUMBER_ROW, DS_NUMBER_EMPTY)};
static_assert(sizeof kRowNumbers / sizeof kRowNumbers[0] == 36);
constexpr bool rows_in_order() {
  for (int i = 0; i < 36; ++i)
    if (kRowNumbers[i] != i) return false;
  return true;
}
static_assert(rows_in_order());

constexpr uint32_t kMaxWords = 8;

// -1 until first asked, then 1 host mixer, 0 emulated audio unit. Concurrent
// first askers compute the same value.
std::atomic<int> s_host_mixer{-1};
// The clamped output mode handed to programs started later; -1: never set.
std::atomic<int32_t> s_output{-1};

}  // namespace

int32_t dsound_host_mixer(void) {
  int v = s_host_mixer.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* engine = getenv("VXM_AUDIO_ENGINE");
    v = engine && strcmp(engine, "apu") == 0 ? 0 : 1;
    s_host_mixer.store(v, std::memory_order_relaxed);
  }
  return v;
}

int dsound_hook(int row) {
  if (row < 0 || row >= 36 || ds_funcs[row].address == 0) return 0;
  const ds_func& f = ds_funcs[row];
  if (!dsound_host_mixer()) return 0;
  uint32_t words[kMaxWords] = {};
  const uint32_t count = f.bytes / 4 < kMaxWords ? f.bytes / 4 : kMaxWords;
  for (uint32_t k = 0; k < count; ++k) words[k] = guest_read32(g_regs.esp + 4 + 4 * k);
  uint32_t result = 0;
  int32_t handled;
  {
    // The engine takes its own lock: no preemption while it is held.
    VcpuHostSection section;
    handled = dsound_hle_call(static_cast<uint32_t>(row), static_cast<uint32_t>(f.address), words, &result);
  }
  if (!handled) return 0;
  g_regs.eax = result;
  g_regs.esp += f.bytes + 4;
  return 1;
}

void vxm_audio_set_output(int32_t mode) {
  dsound_hle_set_output(mode);
  // Not written to the environment here: other threads may read it. The
  // launch hand-over writes it just before the next program starts.
  s_output.store(mode < 0 ? 0 : mode > 2 ? 2 : mode, std::memory_order_relaxed);
}

int32_t vxm_audio_output(void) { return s_output.load(std::memory_order_relaxed); }

void vxm_audio_set_positional(uint32_t mode) {
  static const char* const kNames[4] = {"Off", "Console", "Clear", "Mixed"};
  vxm_log("[AUDIO] Positional Audio: %s\n", mode < 4 ? kNames[mode] : "?");
  mcpx_apu_set_hrtf(mode);
  dsound_hle_set_positional(static_cast<int32_t>(mode));
}
