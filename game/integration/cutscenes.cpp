// Responsive cutscenes and menus: Start at the title and in a cutscene's
// opening wait acts at once (a press there is remembered and skips the
// cutscene as soon as the game opens its skip window), and the pause menu
// answers right after equipping. Guest thread only.
#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

extern "C" void kept_00212500(void);

namespace {

constexpr uint32_t PAD_INDEX = 0x00DB932E;  // u8
constexpr uint32_t PAD_RECORDS = 0x00D219A8;
constexpr uint32_t PAD_RECORD_BYTES = 0x78;
constexpr uint8_t PAD_START = 0x10;
constexpr uint32_t CUTSCENE_NUMBER = 0x00DB9C6E;  // u16
constexpr uint32_t WATCHED = 0x00DB9477;          // + number, u8
constexpr uint32_t SCRIPT_COMMAND = 0x008D3A70;   // u32 guest address
constexpr uint32_t COMMAND_LENGTHS = 0x0042D49A;  // u16 per op, 4 bytes apart
constexpr uint32_t STEP_STATE = 0x008D3A50;       // u16
constexpr uint32_t WAIT_COUNT = 0x008D3A52;       // u16
constexpr uint32_t MODE_WORD = 0x008D3A54;        // u16, skips refused at 2 and 6
constexpr uint32_t SKIP_WINDOW = 0x008D3A66;      // u16, 1 while a skip is accepted
constexpr uint32_t PAUSE_FLAG = 0x00DB9AD5;       // u8
constexpr uint32_t PAGE_WORD = 0x008DB848;        // u16
constexpr uint32_t MENU_FLAGS_A = 0x00DA41E8;     // u32
constexpr uint32_t MENU_FLAGS_B = 0x00DA4218;     // u32, the record's flags
constexpr uint32_t MENU_STATE = 0x00DA420A;       // u8
constexpr uint32_t MENU_FLAG_BYTE = 0x00DA4211;   // u8
constexpr uint32_t TITLE_STATE = 0x0045A7F8;
constexpr uint32_t TITLE_TIMER = 0x0045A7F4;
constexpr uint32_t TITLE_THRESHOLD_A = 0x0043B694, TITLE_THRESHOLD_B = 0x0043B688;
constexpr uint32_t LOOK_AHEAD = 32;
constexpr uint32_t LAST_OP = 0x6D;
constexpr uint32_t OP_END = 6, OP_WAIT = 3;
constexpr int32_t SETTING_SKIP_ANY = 34;
constexpr int32_t SETTING_RESPONSIVE = 36;

struct CutsceneState {
  int32_t on = 0;       // the setting as the cutscene started
  uint8_t window = 0;   // the skip window has opened
  int32_t armed = 0;    // skip as soon as the window opens
  int32_t held = 0;     // Start at the previous look, or paused
  int32_t count = 0;    // looks since arming
};
CutsceneState s;

bool start_held() {
  const uint32_t pad = PAD_RECORDS + PAD_RECORD_BYTES * guest_read8(PAD_INDEX);
  return (guest_read8(pad) & PAD_START) != 0;
}

bool may_skip() {
  return guest_read8(WATCHED + guest_read16(CUTSCENE_NUMBER)) != 0 || game::setting(SETTING_SKIP_ANY);
}

// Arms the skip when the script, within 32 commands, reaches a wait the
// player may cut short (command 3 with a zero operand).
void look_ahead() {
  uint32_t at = guest_read32(SCRIPT_COMMAND);
  for (uint32_t k = 0; k < LOOK_AHEAD; ++k) {
    if (!xbox_guest_fits(at, 4)) return;  // a stale script pointer
    const uint8_t op = guest_read8(at);
    if (op > LAST_OP || op == OP_END) return;
    const uint16_t length = guest_read16(COMMAND_LENGTHS + 4u * op);
    if (length == 0) return;
    if (op == OP_WAIT) {
      if (guest_read16(at + 2) == 0) {
        s.armed = 1;
        s.count = 0;
      }
      return;
    }
    at += length;
  }
}

bool mode_refuses() {
  const uint16_t mode = guest_read16(MODE_WORD);
  return mode == 2 || mode == 6;
}

}  // namespace

void vxm_responsive_title(void) {
  const uint32_t threshold = guest_read32(TITLE_THRESHOLD_A) + guest_read32(TITLE_THRESHOLD_B);
  if (game::setting(SETTING_RESPONSIVE) && guest_read32(TITLE_STATE) == 1 && guest_read32(TITLE_TIMER) < threshold)
    guest_write32(TITLE_TIMER, threshold);
}

void vxm_responsive_event_start(void) {
  s.on = game::setting(SETTING_RESPONSIVE) ? 1 : 0;
  s.window = 0;
  s.armed = 0;
  s.held = start_held() ? 1 : 0;
}

void vxm_responsive_paused(void) {
  s.held = 1;
  if (s.armed && s.count <= 2) s.armed = 0;
}

int32_t vxm_responsive_cutscene(void) {
  const bool start = start_held();
  const bool press = start && !s.held;
  ++s.count;
  s.held = start ? 1 : 0;
  if (!s.on || !game::setting(SETTING_RESPONSIVE)) return 0;
  const uint16_t window = guest_read16(SKIP_WINDOW);
  if (window != 0) s.window = 1;
  if (s.window) {
    if (window != 1) s.armed = 0;
    return s.armed && !mode_refuses() ? 1 : 0;
  }
  if (press && may_skip()) look_ahead();
  if (!s.armed) return 0;
  if (guest_read16(STEP_STATE) == 2 && guest_read16(MODE_WORD) == 0 && guest_read16(WAIT_COUNT) >= 2)
    guest_write16(WAIT_COUNT, 1);
  return 0;
}

// Undoes, for the pause menu's record, what the game's equip step sets, so
// that the menu answers at once.
void vxm_responsive_frame(void) {
  if (g_xbox_mem_offset == 0 || !game::setting(SETTING_RESPONSIVE)) return;
  if (guest_read8(PAUSE_FLAG) == 0 || guest_read16(PAGE_WORD) == 0) return;
  if ((guest_read32(MENU_FLAGS_A) & 1) == 0 || guest_read8(MENU_STATE) != 2) return;
  guest_write8(MENU_STATE, 0);
  guest_write8(MENU_FLAG_BYTE, 0);
  guest_write32(MENU_FLAGS_A, guest_read32(MENU_FLAGS_A) & ~1u);
  guest_write32(MENU_FLAGS_B, guest_read32(MENU_FLAGS_B) & ~1u);
}

// The pause menu's item page: its "page still in motion" result is dropped
// while the menus answer at once.
extern "C" void sub_00212500(void) {
  RECOMP_ENTRY(0x00212500);
  kept_00212500();
  if (game::setting(SETTING_RESPONSIVE)) g_regs.eax = 0;
}

void vxm_responsive_reset_for_tests(void) { s = CutsceneState{}; }
