// The audio unit's DSP stage and register trap. The game's DSP programs are
// not run: a fixed mixdown with a built-in reverb turns the 32 mix bins into
// stereo, and the commands the game posts for the DSPs are acknowledged so
// that its driver keeps going. Guest loads and stores on the register window
// fault and are emulated here.
#include <cstring>

#include "devices/audio/apu_private.h"
#include "devices/audio/audio.h"
#include "nv2a/device/x86_access.h"
#include "runtime/log.h"
#include "runtime/sig_text.h"
#include "runtime/win32_except.h"

namespace {

// Turns each unit frame's first eleven mix bins into one stereo slot of s->block, with bin 10
// feeding a separate reverb per side. The frame thread also polls a configured list of guest words
// and zeroes the non-zero ones, which is how commands are acknowledged. Register faults take
// another path: the hook packs state and offset into a TrapAccess, and the instruction decoder
// calls back into the register functions through kTrapOps. The doorbell list and trace settings
// are file-wide and come from the environment.
constexpr uint32_t kCombLeft[8] = {1214, 1293, 1390, 1475, 1548, 1622, 1695, 1764};
constexpr uint32_t kAllpassLeft[4] = {605, 480, 371, 245};
// Added to each delay on the right side so that the two tails differ. The longest sums, 1764 + 25
// = 1789 and 605 + 25 = 630, are exactly the array sizes in ApuReverbChannel, so longer delays
// need larger arrays.
constexpr uint32_t kStereoSpread = 25;

// On unless the variable starts with a number equal to zero; text such as "off" leaves it on.
bool mixdown_all() {
  static const bool on = [] {
    const char* v = getenv("RECOMP_APU_MIXDOWN_ALL");
    if (!v || !*v) return true;
    char* end = nullptr;
    const long n = strtol(v, &end, 0);
    return !(end != v && n == 0);
  }();
  return on;
}

// Runs eight damped feedback combs in parallel and their sum through four all-pass stages in
// series. Each call advances the delay lines by one sample, so it must be called once per output
// sample and side.
float reverb_sample(ApuReverbChannel& r, uint32_t spread, float x) {
  float sum = 0;
  for (int k = 0; k < 8; ++k) {
    const uint32_t len = kCombLeft[k] + spread;
    float& cell = r.comb[k][r.comb_pos[k]];
    // Read before the overwrite: the cell holds what was stored len samples ago.
    const float d = cell;
    r.damp[k] = 0.75f * d + 0.25f * r.damp[k];
    // The feedback of 0.8 is below 1, so the tail dies away.
    cell = 0.8f * r.damp[k] + x;
    r.comb_pos[k] = (r.comb_pos[k] + 1) % len;
    sum += d;
  }
  float y = sum;
  for (int k = 0; k < 4; ++k) {
    const uint32_t len = kAllpassLeft[k] + spread;
    float& cell = r.allpass[k][r.allpass_pos[k]];
    const float j = cell;
    cell = 0.5f * j + y;
    r.allpass_pos[k] = (r.allpass_pos[k] + 1) % len;
    y = j - y;
  }
  return y;
}

// Scaling by 32767 after the clamp keeps both ends in range; -1 becomes -32767.
int16_t to_s16(float v) { return static_cast<int16_t>(audio::clampf(v, -1, 1) * 32767.0f); }

struct Doorbells {
  uint32_t address[8] = {};
  uint32_t acked[8] = {};
  uint32_t count = 0;
  bool parsed = false;
};
Doorbells s_doorbells;

void parse_doorbells() {
  Doorbells& d = s_doorbells;
  // Set before the lookup, so an unset variable is not looked up again at every poll.
  d.parsed = true;
  const char* v = getenv("RECOMP_APU_DSP_ACK");
  if (!v) return;
  char text[256];
  snprintf(text, sizeof text, "%s", v);
  for (char* p = text; *p && d.count < 8;) {
    char* end = nullptr;
    const unsigned long a = strtoul(p, &end, 0);
    if (end == p) break;
    // Zero entries are dropped: "0x1000,0,0x2000" yields two addresses. Parsing stops at eight, or
    // at anything but a comma after a number.
    if (a) d.address[d.count++] = static_cast<uint32_t>(a);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',') break;
  }
  if (d.count) vxm_log("[APU] DSP doorbell ack: %d address(es), first 0x%08X\n", int(d.count), d.address[0]);
}

// ---- Register trap ----------------------------------------------------------------

struct TrapConfig {
  int64_t trace_left = 0;
  std::atomic<uint32_t> failures{0};
};
TrapConfig s_trap;

struct TrapAccess {
  MCPXAPUState* s;
  uint32_t offset;
};

uint64_t trap_read(void* user, unsigned width) {
  auto* a = static_cast<TrapAccess*>(user);
  // Registers are 32 bits wide, so the upper half of an 8-byte load reads as 0.
  return mcpx_apu_mmio_read(a->s, a->offset, width > 4 ? 4 : width);
}

void trap_write(void* user, uint64_t value, unsigned width) {
  auto* a = static_cast<TrapAccess*>(user);
  mcpx_apu_mmio_write(a->s, a->offset, static_cast<uint32_t>(value), width > 4 ? 4 : width);
}

constexpr X86AccessOps kTrapOps = {trap_read, trap_write};

}  // namespace

void mcpx_apu_dsp_init(MCPXAPUState* s) {
  s->dsp_running[0] = 1;
  s->dsp_running[1] = 0;
  vxm_log("[APU] DSP GP/EP initialized (STUBBED - passthrough mode)\n");
}

void mcpx_apu_update_dsp_preference(MCPXAPUState*) {}

// Overwrites the slot rather than adding to it. With the full mixdown off, only bins 0 and 1 are
// heard and the reverb state stands still.
void mcpx_apu_dsp_frame(MCPXAPUState* s, const float bins[APU_BINS][APU_FRAME]) {
  int16_t* out = s->block + (s->frame % 8) * APU_FRAME * 2;
  const bool all = mixdown_all();
  for (uint32_t i = 0; i < APU_FRAME; ++i) {
    float l = bins[0][i], r = bins[1][i];
    if (all) {
      // Bins 2 and 3 go equally to both sides.
      const float common = 0.7071f * bins[2][i] + 0.5f * bins[3][i];
      const float send = 0.015f * bins[10][i];
      l += bins[4][i] + bins[6][i] + bins[8][i] + common + 0.4f * reverb_sample(s->reverb[0], 0, send);
      r += bins[5][i] + bins[7][i] + bins[9][i] + common + 0.4f * reverb_sample(s->reverb[1], kStereoSpread, send);
    }
    out[2 * i] = to_s16(l);
    out[2 * i + 1] = to_s16(r);
  }
}

uint32_t apu_dsp_doorbells(uint32_t* out, uint32_t max) {
  if (!s_doorbells.parsed) parse_doorbells();
  uint32_t n = 0;
  for (; n < s_doorbells.count && n < max; ++n) out[n] = s_doorbells.address[n];
  return n;
}

void mcpx_apu_dsp_ack_poll(MCPXAPUState* s) {
  if (!s_doorbells.parsed) parse_doorbells();
  if (!s->ram) return;
  Doorbells& d = s_doorbells;
  for (uint32_t i = 0; i < d.count; ++i) {
    // The configured address is an offset from the RAM base and does not pass through
    // mcpx_apu_phys.
    uint8_t* p = s->ram + d.address[i];
    uint32_t word;
    memcpy(&word, p, 4);
    // Zero means that no command is waiting.
    if (!word) continue;
    if (d.acked[i]++ < 3) vxm_log("[APU] DSP doorbell 0x%08X: command 0x%08X acknowledged\n", d.address[i], word);
    memset(p, 0, 4);
  }
}

void apu_trap_init() {
  if (const char* v = getenv("RECOMP_APU_TRACE")) {
    const long long n = atoll(v);
    // A count below 2, or text that is not a number, selects 400 traced accesses.
    s_trap.trace_left = n >= 2 ? n : 400;
  }
}

// Returns 1 once the access has been emulated and 0 to decline the fault.
int32_t apu_hook_handle_mmio(Win32FaultContext* context, uint64_t, uint32_t guest_address, int32_t is_write) {
  MCPXAPUState* s = g_apu_state;
  if (!s || !context) return 0;
  TrapAccess access{s, guest_address - APU_BASE};
  const auto* code = reinterpret_cast<const uint8_t*>(context->rip);
  const bool done = x86_access_emulate(code, context, &kTrapOps, &access) > 0;
  // The load avoids decrementing when tracing is off. If two threads race for the last entry, one
  // gets 0 and prints, the other gets -1 and does not.
  if (__atomic_load_n(&s_trap.trace_left, __ATOMIC_RELAXED) > 0 &&
      __atomic_sub_fetch(&s_trap.trace_left, 1, __ATOMIC_RELAXED) >= 0) {
    SigText t(2);
    t.str("  [APUMMIO] ").str(is_write ? "write" : "read ").str(" 0x").hex(access.offset, 5).str(" = ");
    // This is a fresh read after the access, so for a write it shows the register's resulting
    // value, which can differ from the value written.
    t.hex(mcpx_apu_mmio_read(s, access.offset, 4), 8).str(done ? "" : "  (decode failed)").chr('\n');
  }
  if (done) return 1;
  if (s_trap.failures.fetch_add(1, std::memory_order_relaxed) < 20) {
    SigText t(2);
    t.str("[APU] MMIO decode fail at RIP=0x").hex_lower(context->rip).str(" offset=0x").hex(access.offset).chr(':');
    for (int i = 0; i < 6; ++i) t.chr(' ').hex(code[i], 2);
    t.chr('\n');
  }
  return 0;
}
