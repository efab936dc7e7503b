// The Ultimate Technique charge: whether the player charges one now, and the
// essence-only option, which undoes the small rises holding attack makes.
#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "runtime/recomp.h"

namespace {

constexpr uint32_t PLAYER_INDEX = 0x004B7640;
constexpr uint32_t CHARACTER_STATE = 0x004968B4;
constexpr uint32_t CHARACTER_STATE_BYTES = 0xDD0;
constexpr uint8_t STATE_CHARGING = 0xB9;
constexpr uint32_t CHARGE_COUNTER = 0x005895E4;
constexpr int32_t SETTING_ESSENCE_ONLY = 33;
// Holding attack raises the counter by less than this per frame; absorbed
// essence by at least this.
constexpr uint32_t ESSENCE_RISE = 8;

struct ChargeState {
  uint16_t last = 0;  // the counter at the end of the previous frame
};
ChargeState s;

}  // namespace

int32_t vxm_ut_charging(void) {
  if (__atomic_load_n(&g_xbox_mem_offset, __ATOMIC_RELAXED) == 0) return 0;
  const uint8_t index = guest_read8(PLAYER_INDEX);
  if (index > 31) return 0;
  return guest_read8(CHARACTER_STATE + index * CHARACTER_STATE_BYTES) == STATE_CHARGING ? 1 : 0;
}

void vxm_ut_charge_frame(void) {
  uint16_t now = guest_read16(CHARGE_COUNTER);
  const uint16_t rise = uint16_t(now - s.last);
  if (now > s.last && rise < ESSENCE_RISE && game::setting(SETTING_ESSENCE_ONLY) != 0) {
    guest_write16(CHARGE_COUNTER, s.last);
    now = s.last;
  }
  s.last = now;
}

void vxm_ut_charge_reset_for_tests(void) { s = ChargeState{}; }
