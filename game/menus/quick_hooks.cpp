// The quick menu's game side on the guest thread: the play check, the
// freeze switch that holds the game paused while the menu is open, and the
// per-frame tick that closes the menu when play stops.
#include <cstdlib>
#include <cstring>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

enum : uint32_t {
  GAME_MENU = 0x00DB9AD5,
  PLAY_STATE = 0x007F1B12,
  PAUSE_REQUEST = 0x007F1B11,
  MODE = 0x00DB9894,
  PLAYER = 0x004B7640,
  HEALTH = 0x0058A566,
  MELEE_SLOT = 0x0058A570,
  STATUS_BYTES = 528,
  PAUSE_DEPTH = 0x00DB5A68,
  PAUSE_DEPTH_2 = 0x00DB5A62,
  ACTIONS = 0x00DB9420,
  ACTION_SLOTS = 10,
  PADS = 0x00D219A0,
  PAD_BYTES = 120,
  PAD_RECORDS = 5,
  PAD_RESUME = 0x00032460,
  TASK4 = 0x00D21C80,
  POSITION = 0x004B5710,
  ACTION_HELD = 7,
  FRAME_COUNTER = 0x00D52CF0,
  SECOND_COUNTER = 0x005893EC,
  SECOND_GATE = 0x00DB9C6E,
  SECOND_GATE_A = 0x008DB028,
  SECOND_GATE_B = 0x008DB034,
};

struct Hooks {
  bool frozen = false;
  bool probe_read = false, probe = false;
  uint64_t probe_ms = 0;
  uint32_t probe_frames = 0;
} s_hooks;

int32_t setting(int32_t n) {
  VcpuHostSection host;
  return vxm_shell_get()->pc_setting(n);
}

uint8_t player() { return guest_read8(PLAYER); }
bool in_play_mode() {
  uint8_t mode = guest_read8(MODE);
  return guest_read8(PLAY_STATE) == 1 && guest_read8(PAUSE_REQUEST) == 0 && (mode == 2 || mode == 3) &&
         player() <= 31 && guest_read16(HEALTH + STATUS_BYTES * player()) != 0;
}

// The pad buttons the game keeps when the freeze ends: those its action
// assignment holds down (value 7); all slots 0 keeps only 0x4000.
uint32_t kept_buttons() {
  uint32_t mask = 0;
  bool any = false;
  for (uint32_t k = 0; k < ACTION_SLOTS; k++) {
    uint32_t v = guest_read32(ACTIONS + 4 * k);
    any |= v != 0;
    if (v != ACTION_HELD) continue;
    mask |= k < 8 ? 0x100u << k : k == 8 ? 0x500u : 0xA00u;
  }
  return any ? mask : 0x4000u;
}

}  // namespace

bool quick::play_check() {
  return !vxm_movie_active() && (guest_read8(GAME_MENU) == 0 || s_hooks.frozen) && in_play_mode();
}

bool quick::frozen_flag() { return s_hooks.frozen; }

void quick::set_freeze(bool on) {
  if (on == s_hooks.frozen) return;
  if (on) {
    guest_write8(PAUSE_DEPTH, uint8_t(guest_read8(PAUSE_DEPTH) + 1));
  } else {
    // Buttons used in the menu must not reach the game.
    const uint32_t mask = kept_buttons();
    for (uint32_t n = 0; n < PAD_RECORDS; n++) {
      const uint32_t pad = PADS + PAD_BYTES * n;
      guest_write32(pad, guest_read32(pad) & mask);
      guest_write32(pad + 8, 0);
      guest_write8(pad + 118, 1);
    }
    // The game's own work that follows expects its registers and stack as
    // they were.
    const GuestRegs saved = g_regs;
    recomp_call_guest(PAD_RESUME, nullptr, 0, 0);
    g_regs = saved;
    const uint8_t depth = guest_read8(PAUSE_DEPTH);
    if (depth != 0) guest_write8(PAUSE_DEPTH, uint8_t(depth - 1));
  }
  s_hooks.frozen = on;
  vxm_log("[QUICK] pause=%d depth=%u\n", on ? 1 : 0, unsigned(guest_read8(PAUSE_DEPTH)));
}

void quick::hooks_reset_for_tests() { s_hooks = Hooks{}; }

// The two frame counters of the game's routine at 0x002E1BA0, as its
// translated body will advance them through this step: neither moves while
// the quick menu freezes the game.
void vxm_quick_advance_counters(void) {
  const uint8_t state = guest_read8(PLAY_STATE);
  const bool held = (guest_read8(GAME_MENU) != 0 && (state == 2 || state == 3)) || guest_read8(PAUSE_REQUEST) == 1;
  if (s_hooks.frozen) return;
  if (!held) guest_write32(FRAME_COUNTER, guest_read32(FRAME_COUNTER) + 1);
  if (guest_read16(SECOND_GATE) == 0xFFFF && guest_read32(SECOND_GATE_A) == 0 && guest_read32(SECOND_GATE_B) == 0)
    guest_write32(SECOND_COUNTER, guest_read32(SECOND_COUNTER) + 1);
}

// While the quick menu freezes the game these two stand still: a plain
// return that takes only the return address off the stack.
extern "C" void kept_00155E30(void);
extern "C" void kept_002FCE40(void);

extern "C" void sub_00155E30(void) {
  RECOMP_ENTRY(0x00155E30);
  if (s_hooks.frozen) {
    g_regs.esp += 4;
    return;
  }
  kept_00155E30();
}

extern "C" void sub_002FCE40(void) {
  RECOMP_ENTRY(0x002FCE40);
  if (s_hooks.frozen) {
    g_regs.esp += 4;
    return;
  }
  kept_002FCE40();
}

void vxm_quick_tick(void) {
  Hooks& h = s_hooks;
  if (!quick::equipping()) {
    const bool stop = vxm_movie_active() || (guest_read8(GAME_MENU) != 0 && !h.frozen) || !in_play_mode() ||
                      setting(20) == 0;
    if (stop) {
      quick::drop_sound();
      vxm_quick_close();
      quick::set_freeze(false);
    }
  }
  if (!h.probe_read) {
    h.probe_read = true;
    h.probe = std::getenv("VXM_QUICK_PROBE") != nullptr;
  }
  if (!h.probe) return;
  h.probe_frames++;
  const uint64_t now = vxm_game_now_ms();
  if (now - h.probe_ms < 1000) return;
  const uint8_t p = player() <= 31 ? player() : 0;
  auto f32 = [](uint32_t va) {
    float v;
    const uint32_t bits = guest_read32(va);
    std::memcpy(&v, &bits, 4);
    return double(v);
  };
  vxm_log("[QUICK PROBE] ms=%llu frames=%u menu=%d pause=%d depth=%u/%u gate=%u state=%u task4=%X "
          "pos=%.5f,%.5f,%.5f weapon=%04X\n",
          (unsigned long long)now, h.probe_frames, vxm_quick_wanted(), h.frozen ? 1 : 0,
          unsigned(guest_read8(PAUSE_DEPTH)), unsigned(guest_read8(PAUSE_DEPTH_2)), unsigned(guest_read8(GAME_MENU)),
          unsigned(guest_read8(PLAY_STATE)), guest_read32(TASK4), f32(POSITION), f32(POSITION + 4), f32(POSITION + 8),
          unsigned(guest_read16(MELEE_SLOT + STATUS_BYTES * p)));
  h.probe_ms = now;
  h.probe_frames = 0;
}
