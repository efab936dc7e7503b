// The unlock switches, the game's progress-flag query answering yes for the
// flags they cover, and the out-of-play query with the rebirth option.
#include <atomic>

#include "game/integration/cheats_private.h"
#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

// Written by the settings code on any thread, read by the guest thread.
std::atomic<int32_t> s_all_difficulties{0};
std::atomic<int32_t> s_all_costumes{0};
constexpr uint32_t UNLOCK_COUNT = 3;
std::atomic<int32_t> s_unlocks[UNLOCK_COUNT];

constexpr int32_t SETTING_REBIRTH = 43;
constexpr uint16_t TALISMAN = 0x0FB;
constexpr uint32_t HELD_COUNT = 0x001542C0;
constexpr uint32_t REVIVE = 0x002FD470;
constexpr uint32_t ITEM_COUNT = 0x00154300;
// Return addresses of the routine's three calls.
constexpr uint32_t RET_HELD_COUNT = 0x002FD43A;
constexpr uint32_t RET_REVIVE = 0x002FD451;
constexpr uint32_t RET_ITEM_COUNT = 0x002FD45E;

bool flag_log() {
  static const bool set = vxm_env_set("VXM_FLAG_LOG");
  return set;
}

int32_t load(const std::atomic<int32_t>& v) { return v.load(std::memory_order_relaxed); }

bool port_says_yes(uint32_t flag) {
  if (flag >= 5 && flag <= 9) return load(s_all_difficulties) != 0;
  if (flag >= 1 && flag <= 4) return load(s_all_costumes) != 0;
  if (flag >= 10 && flag <= 12) return vxm_unlock(flag - 10) != 0;
  return false;
}

// The out-of-play answer: 1 out, 0 still in play.
uint32_t out_of_play(uint32_t record) {
  using namespace cheats;
  const int32_t c = int32_t(record - CHARACTERS) / int32_t(CHARACTER_BYTES);
  if (c < 0 || c >= int32_t(CHARACTER_COUNT)) return 1;
  const uint32_t block = status_block(guest_read8(record + RECORD_SLOT));
  if (guest_read8(block + BLOCK_IN_PLAY) == 0) return 1;
  if (guest_read16(block + BLOCK_HEALTH) != 0) return 0;
  if (c != 0) return 1;
  if (game::setting(SETTING_REBIRTH) == 0) return 1;
  g_regs.eax = TALISMAN;
  recomp_icall(HELD_COUNT, RET_HELD_COUNT);
  if ((g_regs.eax & 0xFF) == 0) return 1;
  g_regs.ecx = block;
  recomp_icall(REVIVE, RET_REVIVE);
  g_regs.eax = TALISMAN;
  g_regs.ebx = uint32_t(-1);
  recomp_icall(ITEM_COUNT, RET_ITEM_COUNT);
  return 0;
}

}  // namespace

void vxm_set_all_difficulties(int32_t on) { s_all_difficulties.store(on != 0, std::memory_order_relaxed); }
void vxm_set_all_costumes(int32_t on) { s_all_costumes.store(on != 0, std::memory_order_relaxed); }

void vxm_set_unlock(uint32_t n, int32_t on) {
  if (n < UNLOCK_COUNT) s_unlocks[n].store(on != 0, std::memory_order_relaxed);
}

uint32_t vxm_unlock(uint32_t n) { return n < UNLOCK_COUNT ? uint32_t(load(s_unlocks[n])) : 0; }

extern "C" void kept_001DB520(void);
extern "C" void sub_001DB520(void) {
  RECOMP_ENTRY(0x001DB520);
  const uint32_t flag = g_regs.ecx;
  if (flag_log()) vxm_log("[FLAG] %u (all difficulties %d)\n", flag, load(s_all_difficulties));
  if (port_says_yes(flag)) {
    g_regs.eax = 1;
    RECOMP_RET(0);
  }
  kept_001DB520();
}

// Written whole: the record in eax, the answer in eax's low byte. The
// registers the game's routine keeps are as on entry.
extern "C" void sub_002FD3E0(void) {
  RECOMP_ENTRY(0x002FD3E0);
  const GuestRegs saved = g_regs;
  const uint32_t answer = out_of_play(g_regs.eax);
  g_regs.ebx = saved.ebx;
  g_regs.esi = saved.esi;
  g_regs.edi = saved.edi;
  g_regs.ebp = saved.ebp;
  g_regs.esp = saved.esp;
  g_regs.eax = answer;
  RECOMP_RET(0);
}

void vxm_unlocks_reset_for_tests(void) {
  vxm_set_all_difficulties(0);
  vxm_set_all_costumes(0);
  for (uint32_t n = 0; n < UNLOCK_COUNT; ++n) vxm_set_unlock(n, 0);
}
