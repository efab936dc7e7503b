// The intercept option (setting 31: 0 off, 1 this edition's character data, 2
// the earlier edition's): keeping the loaded character data in the wanted
// variant, the bonus gate of the intercept action, the reaction decision and
// the karma window's two added entries.
#include <cstring>

#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace {

constexpr int32_t SETTING_INTERCEPT = 31;

// ---- Character data block -------------------------------------------------------
constexpr uint32_t BLOCK_POINTER = 0x004B7528;
// A pointer below this is taken as no block loaded.
constexpr uint32_t BLOCK_LOWEST = 0x10000;
constexpr uint32_t TAG_LOW = 0x5F726863;   // "chr_"
constexpr uint32_t TAG_HIGH = 0x32746164;  // "dat2"
constexpr uint32_t MOVE_VALUES = 0xF122;
constexpr uint32_t ENTRY_FIRST = 0xF126;
constexpr uint32_t ENTRY_SECOND = 0xF127;
// The four entries lie this far apart, so their values are at 0xF122, 0xF152, 0xF182 and 0xF1B2.
constexpr uint32_t ENTRY_STRIDE = 0x30;
// Each follows a byte that must hold MARKER.
constexpr uint32_t FURTHER[5] = {0x10ED8, 0x1146D, 0x1179F, 0x11AB5, 0x11DE4};
constexpr uint8_t MARKER = 0x17;
// One past the last byte touched, 0x11DE4. A new offset beyond it must raise this, since the fit
// check in vxm_intercept_frame relies on it.
constexpr uint32_t BLOCK_SPAN = 0x11DE5;

struct Variant {
  uint16_t values[4];
  uint8_t first, second;  // entry bytes; first is also each further byte
};
constexpr Variant DREVAN = {{0x08EC, 0x08ED, 0x08EE, 0x08EF}, 0xBF, 0xFF};
constexpr Variant SKELVAR = {{0x0099, 0x0701, 0x0797, 0x0891}, 0xB8, 0x02};

// True only when the four entries, the five markers and the five further bytes all match. One
// differing byte makes the block unknown, and the frame step then leaves it alone.
bool holds(uint32_t block, const Variant& v) {
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t at = block + ENTRY_STRIDE * k;
    if (guest_read16(at + MOVE_VALUES) != v.values[k] || guest_read8(at + ENTRY_FIRST) != v.first ||
        guest_read8(at + ENTRY_SECOND) != v.second)
      return false;
  }
  for (uint32_t off : FURTHER)
    if (guest_read8(block + off - 1) != MARKER || guest_read8(block + off) != v.first) return false;
  return true;
}

// Call this only on a block that holds has recognised: the markers are not written, and nothing
// here checks the offsets.
void write(uint32_t block, const Variant& v) {
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t at = block + ENTRY_STRIDE * k;
    guest_write16(at + MOVE_VALUES, v.values[k]);
    guest_write8(at + ENTRY_FIRST, v.first);
    guest_write8(at + ENTRY_SECOND, v.second);
  }
  for (uint32_t off : FURTHER) guest_write8(block + off, v.first);
}

// ---- Bonus of the intercept action ----------------------------------------------
constexpr uint32_t BONUS_BYTE = 0x00589752;
constexpr uint32_t PLAY_STATE = 0x005893E8;
constexpr uint32_t BONUS_LOW = 0x005893D0;
constexpr uint32_t BONUS_HIGH = 0x005893D4;
constexpr uint32_t BONUS_COUNTER = 0x00DB9330;
constexpr uint32_t BONUS_CAP = 49999;
constexpr uint32_t BONUS_STEP = 1000;
constexpr uint32_t BONUS_CONTINUE = 0x00206B80;

// ---- Reaction codes ---------------------------------------------------------------
constexpr uint32_t REACTION_PLAIN = 5;
constexpr uint32_t REACTION_INTERCEPT = 13;

// ---- Karma window -----------------------------------------------------------------
constexpr uint32_t KARMA_ENTRY = 0x00207E20;
constexpr uint32_t KARMA_RETURN = 0x0020964E;
constexpr uint32_t KARMA_WINDOW = 0x008DB6D8;
constexpr uint32_t KARMA_OWNER = 0x008DB72C;
constexpr uint32_t INTERCEPT_COUNTER_A = 0x008DB734;
constexpr uint32_t INTERCEPT_COUNTER_B = 0x008DB738;
constexpr uint32_t INTERCEPT_COUNT = 0x008DB73C;
constexpr uint32_t INTERCEPT_NUMBER = 0x008DB740;
constexpr uint32_t LAYOUT_A = 0x00438AD4;
constexpr uint32_t LAYOUT_B = 0x00438B08;
constexpr uint32_t KARMA_ROW = 104;
constexpr float KARMA_X = 120.0f;

}  // namespace

void vxm_intercept_frame(void) {
  const uint32_t block = guest_read32(BLOCK_POINTER);
  if (block < BLOCK_LOWEST) return;
  const int32_t setting = game::setting(SETTING_INTERCEPT);
  // A pointer the game left stale must not take the host with it.
  if (!xbox_guest_fits(block, BLOCK_SPAN)) return;
  // The two words spell "chr_dat2", which shows that the pointer leads to character data before
  // any offset is trusted.
  if (guest_read32(block) != TAG_LOW || guest_read32(block + 4) != TAG_HIGH) return;
  const bool drevan = holds(block, DREVAN);
  if (!drevan && !holds(block, SKELVAR)) return;
  const bool want_skelvar = setting == 2;
  // The two flags are equal exactly when the block holds the unwanted variant. Setting 2 with
  // DREVAN loaded gives true and true, so SKELVAR is written; setting 1 with DREVAN gives false
  // and true, so nothing is. Setting 0 wants DREVAN as well.
  if (want_skelvar != drevan) return;
  write(block, want_skelvar ? SKELVAR : DREVAN);
}

// Settings 1 and 2 decide alike. With setting 1, second 1 and third 0 give 13, while second 1 and
// third 1 give 5.
uint32_t vxm_reaction_code(int32_t setting, uint32_t first, uint32_t second, uint32_t third) {
  (void)first;  // called first in any case; only the game's path stopped at 0
  if (setting == 0) return REACTION_PLAIN;
  return second != 0 && third == 0 ? REACTION_INTERCEPT : REACTION_PLAIN;
}

void vxm_karma_intercept_entries(void) {
  // The entries are added only while the guest's ebx matches the recorded owner, so other users of
  // the same routine get none.
  if (game::setting(SETTING_INTERCEPT) == 0 || guest_read32(KARMA_OWNER) != g_regs.ebx) return;
  const GuestRegs saved = g_regs;
  uint32_t x;
  // The argument slots are 32-bit words, so the float goes over as its bits: 120.0f becomes
  // 0x42F00000.
  std::memcpy(&x, &KARMA_X, 4);
  const uint32_t first[5] = {KARMA_WINDOW, INTERCEPT_COUNTER_A, uint32_t(guest_read16(INTERCEPT_COUNT)) * 1000,
                             KARMA_ROW, x};
  g_regs.eax = LAYOUT_A;
  recomp_call_guest(KARMA_ENTRY, first, 5, KARMA_RETURN);
  // The second call must start from the same stack pointer as the first.
  g_regs.esp = saved.esp;
  const uint32_t second[5] = {KARMA_WINDOW, INTERCEPT_COUNTER_B, guest_read32(INTERCEPT_NUMBER), KARMA_ROW, x};
  g_regs.eax = LAYOUT_B;
  recomp_call_guest(KARMA_ENTRY, second, 5, KARMA_RETURN);
  // The hook must look to the game as if it had not run, so these registers go back to their
  // values from before the two calls. Any other field of g_regs keeps what the calls left.
  g_regs.eax = saved.eax;
  g_regs.ecx = saved.ecx;
  g_regs.edx = saved.edx;
  g_regs.ebx = saved.ebx;
  g_regs.esi = saved.esi;
  g_regs.edi = saved.edi;
  g_regs.esp = saved.esp;
}

extern "C" void sub_002EBB00(void) {
  RECOMP_ENTRY(0x002EBB00);
  // With the option off, a byte below 2 ends the routine with 0. With it on, the byte does not
  // matter and the checks below decide.
  if (guest_read8(BONUS_BYTE) < 2 && game::setting(SETTING_INTERCEPT) == 0) RECOMP_RET(0);
  if (guest_read8(PLAY_STATE) == 2 && guest_read32(BONUS_LOW) < guest_read32(BONUS_HIGH) &&
      guest_read32(BONUS_COUNTER) <= BONUS_CAP) {
    // The cap is tested before the step, so a counter of 49000 still goes to 50000 and the next
    // call stops there. The new value must stay in eax for the code at BONUS_CONTINUE.
    g_regs.eax = guest_read32(BONUS_COUNTER) + BONUS_STEP;
    guest_write32(BONUS_COUNTER, g_regs.eax);
    return recomp_ijump(BONUS_CONTINUE, g_regs.ebp);
  }
  RECOMP_RET(0);
}
