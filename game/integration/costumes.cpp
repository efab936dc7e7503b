// The costume menu grown to seven entries, the variant a modifier key picks
// at confirmation and applies at the next area start, and each costume's own
// swords in the inventory.
#include <cstring>

#include "game/integration/files_private.h"
#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

// Keeps a seven-entry copy of the game's five-entry costume table and answers the menu's questions
// about it: what is unlocked, which entry a wheel position shows and what a press does. Confirming
// an entry writes the costume to the menu object and keeps the chosen costume and variant in the
// shared state. The area-start routine takes that choice once and applies it around the game's own
// code. A second wrapped routine then exchanges swords in the bag, the equipped words and the
// current record to suit the costume worn.
constexpr uint32_t GAME_ENTRIES = 0x003E9D0C;
// As used here, an entry is a sprite number, a word of flags at 4 and the costume number at 8.
constexpr uint32_t ENTRY_BYTES = 12;
constexpr int32_t GAME_COUNT = 5;
constexpr int32_t TABLE_COUNT = 7;
// Flag that tells the added entries from the game's; bit 0 beside it picks the second added
// costume.
constexpr uint32_t ADDED = 0x100;

constexpr int32_t SETTING_UNLOCK_COSTUMES = 16;
constexpr uint32_t PROGRESS = 0x00DB941C;  // four bytes
constexpr uint32_t FIRST_ADDED_UNLOCK = 0x00DB9472;
constexpr uint32_t VARIANTS_ALLOWED = 0x00DB9474;
constexpr uint32_t SECOND_ADDED_LOCK = 0x00DB986C;
constexpr uint32_t SECOND_ADDED_UNLOCK = 0x00DB9880;
constexpr uint32_t MODE_WORD = 0x00C07650;
constexpr uint32_t MENU_COSTUME = 61;  // byte of the menu object

constexpr uint32_t WORN = 0x00589760;
constexpr uint32_t AREA_FLAG = 0x00589753;
constexpr uint32_t PLAYER_VARIANT = 0x005896FC;
constexpr uint32_t REFRESH = 0x007F1A94;
constexpr uint32_t REFRESH_BYTES = 24;
constexpr uint32_t VARIANT_BLOCK = 0x00DB9AC6;
constexpr uint32_t PLAYER_HANDLE = 0x004B752C;
constexpr uint32_t OBJECT_VARIANT = 0x004B75CA;
constexpr uint32_t OBJECT_LIST = 0x00C05E2C;
constexpr uint32_t OBJECT_USED = 0x00C05E34;
constexpr uint32_t OBJECT_BYTES = 176;
constexpr uint32_t OBJECT_MAX = 4096;
constexpr uint32_t SET_VARIANT = 0x00308630;
// Return address of that call inside the area-start routine.
constexpr uint32_t RET_SET_VARIANT = 0x002FC1F5;

constexpr uint32_t SWORD_RULES = 0x00447520;
constexpr int32_t SWORD_RULE_MAX = 31;
constexpr uint32_t BAG = 0x005891D0;
constexpr uint32_t BAG_SLOTS = 128;
constexpr uint32_t EQUIPPED = 0x005895BA;
constexpr uint32_t SECOND_EQUIPPED = 0x005895C0;
constexpr uint32_t RECORD_NUMBER = 0x004B7640;
// This is 0x1D0 into the status blocks of cheats_private.h, so a record starts at the block's
// melee word.
constexpr uint32_t RECORDS = 0x0058A570;
constexpr uint32_t RECORD_BYTES = 0x210;
constexpr uint32_t RECORD_REFRESH = 0x007F1A9C;
constexpr uint32_t EVENT = 0x00DB9C6E;
constexpr uint16_t EVENT_NO_SWORDS = 25;
constexpr uint16_t BLADE = 206, PLAIN = 1, PAIR_A = 132, PAIR_B = 252;

// The choice lives from confirmation to the next area start, with -1 for none. Variant 1 is cursed
// and 0 is not cursed.
struct State {
  uint32_t table = 0;
  int32_t count = GAME_COUNT;
  int32_t chosen_costume = -1;
  int32_t chosen_variant = -1;
};
State s;

int32_t shell_held(int32_t (*query)(void)) {
  VcpuHostSection section;
  return query();
}

uint32_t entry_at(int32_t i) { return s.table + uint32_t(i) * ENTRY_BYTES; }

// Makes the table on first use, so entry_at may be used once this has returned true.
bool in_table(int32_t i) { return vxm_costume_table() != 0 && i >= 0 && i < s.count; }

// Keeps the menu byte and the low byte of the guest's edx equal; the upper 24 bits of the register
// are preserved.
void set_costume(uint32_t menu, uint8_t c) {
  guest_write8(menu + MENU_COSTUME, c);
  g_regs.edx = (g_regs.edx & 0xFFFFFF00u) | c;
}

// ---- Swords ----------------------------------------------------------------------

bool owned(uint32_t slot) { return guest_read8(slot + 2) != 0; }

// Returns 0 when the number is above 31, so callers must test it. Number 2 gives 0x0058A570 +
// 0x420 = 0x0058A990.
uint32_t current_record() {
  const uint8_t n = guest_read8(RECORD_NUMBER);
  return n <= 31 ? RECORDS + n * RECORD_BYTES : 0;
}

// Returns how many places changed: bag slots, then the equipped word and the record. If the new
// item is already owned, nothing is done, or the bag would hold it twice.
int32_t swap(uint16_t from, uint16_t to) {
  for (uint32_t k = 0; k < BAG_SLOTS; ++k)
    if (owned(BAG + 4 * k) && guest_read16(BAG + 4 * k) == to) return 0;
  int32_t changed = 0;
  bool fixed = false;
  for (uint32_t k = 0; k < BAG_SLOTS; ++k) {
    const uint32_t slot = BAG + 4 * k;
    if (!owned(slot) || guest_read16(slot) != from) continue;
    // Slots with the top bit of their fourth byte set keep their item.
    if (guest_read8(slot + 3) & 0x80) {
      fixed = true;
      continue;
    }
    guest_write16(slot, to);
    ++changed;
  }
  if (changed == 0) return 0;
  guest_write8(REFRESH, 1);
  // The old item is still in a slot that was left alone, so the equipped word and the record may
  // go on naming it.
  if (fixed) return changed;
  if (guest_read16(EQUIPPED) == from) {
    guest_write16(EQUIPPED, to);
    ++changed;
  }
  const uint32_t record = current_record();
  if (record && guest_read16(record) == from) {
    guest_write16(record, to);
    guest_write8(RECORD_REFRESH, 1);
    ++changed;
  }
  return changed;
}

// The pair member that goes with a held item: 132 beside the plain sword,
// 252 beside the blade, else unchanged.
uint16_t pair_for(uint16_t item, uint16_t current) {
  if (item == PLAIN) return PAIR_A;
  if (item == BLADE) return PAIR_B;
  return current;
}

// Walks the game's rules of four words (kind, item, costume, replacement) up to kind 0xFF or 31
// rules. The worn costume's rules put its sword in; another costume's blade rule turns the blade
// back into the rule's item. The pair items are handled afterwards.
void costume_swords() {
  const uint8_t worn = guest_read8(WORN);
  int32_t remembered = 0, total = 0;
  for (int32_t k = 0; k < SWORD_RULE_MAX; ++k) {
    const uint32_t rule = SWORD_RULES + 8 * uint32_t(k);
    const uint16_t kind = guest_read16(rule);
    if (kind == 0xFF) break;
    const uint16_t item = guest_read16(rule + 2), costume = guest_read16(rule + 4);
    const uint16_t replacement = guest_read16(rule + 6);
    // Rules leading to 252 are passed over because the pair follows the blade below.
    if (kind != 2 || replacement == PAIR_B) continue;
    if (costume == worn) {
      const int32_t n = swap(item, replacement);
      total += n;
      if (replacement == BLADE && n > 0) remembered = 1;
    } else if (replacement == BLADE) {
      const int32_t n = swap(BLADE, item);
      total += n;
      if (n > 0) remembered = -1;
    }
  }
  // A gained blade turns 132 into 252, and a lost one turns 252 into 132.
  if (remembered != 0) {
    const uint16_t first = remembered > 0 ? PAIR_A : PAIR_B, second = remembered > 0 ? PAIR_B : PAIR_A;
    total += swap(first, second);
    const uint16_t held = guest_read16(EQUIPPED);
    // swap does not touch the second equipped word. With either single sword in hand, the pair_for
    // step below decides it instead.
    if (guest_read16(SECOND_EQUIPPED) == first && held != PLAIN && held != BLADE) {
      guest_write16(SECOND_EQUIPPED, second);
      ++total;
    }
  }
  // Runs even when no sword was exchanged, so a pair member that does not match the held sword is
  // corrected too.
  const uint16_t second = guest_read16(SECOND_EQUIPPED);
  if (second == PAIR_A || second == PAIR_B) {
    const uint16_t want = pair_for(guest_read16(EQUIPPED), second);
    if (want != second) {
      guest_write16(SECOND_EQUIPPED, want);
      ++total;
    }
  }
  if (const uint32_t record = current_record()) {
    // The word at 6 is to the record what the second equipped word is to the player.
    const uint16_t have = guest_read16(record + 6);
    if (have == PAIR_A || have == PAIR_B) {
      const uint16_t want = pair_for(guest_read16(record), have);
      if (want != have) {
        guest_write16(record + 6, want);
        guest_write8(RECORD_REFRESH, 1);
        ++total;
      }
    }
  }
  if (total != 0) vxm_log("[COSTUME] costume %u: %d of its swords changed\n", worn, total);
}

// ---- Area start ---------------------------------------------------------------------

// The player's record in the game's object list, 0 when the walk does not
// meet it.
uint32_t player_object(uint32_t handle) {
  const uint32_t list = guest_read32(OBJECT_LIST);
  uint32_t used = guest_read32(OBJECT_USED);
  // Only records in use count towards used; free ones have a zero first byte and are stepped over.
  // The fixed limit ends the walk if the count is wrong.
  for (uint32_t k = 0; k < OBJECT_MAX && used > 0; ++k) {
    const uint32_t record = list + k * OBJECT_BYTES;
    // A stale list address must not fault the host.
    if (!xbox_guest_fits(record, OBJECT_BYTES)) return 0;
    if (guest_read8(record) == 0) continue;
    --used;
    if (guest_read32(record + 4) == handle) return record;
  }
  return 0;
}

}  // namespace

// ---- Table and menu steps -----------------------------------------------------------

uint32_t vxm_costume_table(void) {
  // Returns 0 when guest memory runs out, and the next call tries again. There is room for seven
  // entries, but only the game's five are valid until the menu is set up.
  if (s.table == 0) {
    const uint32_t table = xbox_HeapAlloc(TABLE_COUNT * ENTRY_BYTES, 4);
    if (table == 0) return 0;
    std::memcpy(guest_ptr(table), guest_ptr(GAME_ENTRIES), GAME_COUNT * ENTRY_BYTES);
    s.table = table;
    s.count = GAME_COUNT;
  }
  return s.table;
}

int32_t vxm_costume_count(void) { return s.count; }

// The setting or all four progress bytes open both costumes; otherwise each has its own condition,
// chosen by bit 0 of flags.
int32_t vxm_costume_added_unlocked(uint32_t flags) {
  if (game::setting(SETTING_UNLOCK_COSTUMES)) return 1;
  if (guest_read8(PROGRESS) && guest_read8(PROGRESS + 1) && guest_read8(PROGRESS + 2) && guest_read8(PROGRESS + 3))
    return 1;
  if (flags & 1) return guest_read8(SECOND_ADDED_LOCK) == 0 || guest_read32(SECOND_ADDED_UNLOCK) != 0;
  return guest_read8(FIRST_ADDED_UNLOCK) != 0;
}

// The game's answer stands for its own entries, reduced to 0 or 1; it is ignored for the added
// ones.
int32_t vxm_costume_unlocked(int32_t entry, int32_t game_answer) {
  if (!in_table(entry)) return 0;
  const uint32_t flags = guest_read32(entry_at(entry) + 4);
  return flags & ADDED ? vxm_costume_added_unlocked(flags) : game_answer != 0;
}

// Returns the last valid index: 6 with the added entries, 4 when there is no table.
int32_t vxm_costume_menu_setup(void) {
  if (vxm_costume_table() == 0) return GAME_COUNT - 1;
  // Copied afresh each time, so the entries follow the game's present table.
  std::memcpy(guest_ptr(s.table), guest_ptr(GAME_ENTRIES), GAME_COUNT * ENTRY_BYTES);
  s.count = GAME_COUNT;
  struct Added {
    uint32_t flags, fallback, locked;
  };
  // Both numbers lead to the same sprite: a locked entry stores 1872 and vxm_costume_wheel_sprite
  // adds 5, while an unlocked one without a picture stores 1877 and adds nothing.
  static constexpr Added added[2] = {{ADDED, 1877, 1872}, {ADDED | 1, 1878, 1873}};
  for (int32_t i = 0; i < 2; ++i) {
    uint32_t sprite = added[i].locked;
    if (vxm_costume_added_unlocked(added[i].flags)) {
      const uint32_t made = vxm_extra_costume_picture(i + 1);
      sprite = made != 0 ? made : added[i].fallback;
    }
    const uint32_t at = entry_at(GAME_COUNT + i);
    guest_write32(at, sprite);
    guest_write32(at + 4, added[i].flags);
    guest_write32(at + 8, uint32_t(i + 1));
    s.count = GAME_COUNT + i + 1;
  }
  vxm_sprite_range_dump();
  return s.count - 1;
}

// Position cursor + 3 shows the cursor's own entry. With seven entries r runs from -3 to 3, so
// each appears once: cursor 0 and position 0 give r = -3 and entry 4. Other positions return -1
// for empty.
int32_t vxm_costume_wheel_entry(int32_t position, int32_t cursor) {
  const int32_t n = s.count;
  if (n <= 0 || position < 0 || position > n + 5) return -1;
  const int32_t r = position - cursor - 3;
  if (r < (1 - n) / 2 || r > n / 2) return -1;
  return ((n + position - 3) % n + n) % n;
}

uint32_t vxm_costume_wheel_sprite(int32_t entry, int32_t unlocked) {
  if (!in_table(entry)) return 0;
  return guest_read32(entry_at(entry)) + (unlocked ? 0 : 5);
}

uint32_t vxm_costume_caption(int32_t unlocked) { return unlocked ? 57 : 56; }

// Confirming wins when both kinds of bit are set, but on a locked entry those bits are ignored and
// the back bits are still looked at.
int32_t vxm_costume_input(uint32_t input, int32_t unlocked) {
  if ((input & 0x510) && unlocked) return VXM_COSTUME_CONFIRM;
  if (input & 0x220) return VXM_COSTUME_BACK;
  return VXM_COSTUME_NONE;
}

void vxm_costume_confirm(uint32_t menu, int32_t entry) {
  if (!in_table(entry)) return;
  uint8_t c = guest_read8(entry_at(entry) + 8);
  set_costume(menu, c);
  const vxm_shell* shell = vxm_shell_get();
  const bool allowed = game::setting(SETTING_UNLOCK_COSTUMES) != 0 || guest_read8(VARIANTS_ALLOWED) != 0;
  // The curse modifier is tested first, and the other one only if it did not apply, so the two
  // branches for costume 255 below cannot both run.
  const bool cursed = allowed && shell_held(shell->curse_modifier_held) != 0;
  const bool falcon = !cursed && shell_held(shell->falcon_modifier_held) != 0;
  const bool normal = allowed && falcon;
  // Without permission for variants this stays -1, and the area start leaves the variant as it is.
  s.chosen_variant = cursed ? 1 : normal ? 0 : -1;
  s.chosen_costume = -1;
  vxm_log("[COSTUME] costume %u chosen%s\n", c, cursed ? ", cursed" : normal ? ", not cursed" : "");
  const uint32_t mode = guest_read32(MODE_WORD);
  if (falcon && c == 255) {
    if (game::setting(SETTING_UNLOCK_COSTUMES) != 0 || guest_read8(FIRST_ADDED_UNLOCK) != 0) {
      c = 0;
      set_costume(menu, c);
    }
    // Depends on the mode alone, whether or not the costume was changed to 0.
    if (mode == 0) vxm_costume_voice(0);
  }
  // The cursed choice on entry 255 stands for costume 3 with variant 0, replacing the variant set
  // above.
  if (cursed && c == 255) {
    c = 3;
    set_costume(menu, c);
    s.chosen_variant = 0;
  }
  // Kept only in mode 1, where the area start compares it with the costume worn; otherwise the
  // variant applies without that check.
  if (c != 255 && mode == 1) s.chosen_costume = c;
  if (cursed) vxm_costume_voice(1);
}

void vxm_costume_menu_left(void) {
  s.chosen_costume = -1;
  s.chosen_variant = -1;
}

void vxm_costume_choice(int32_t* costume, int32_t* variant) {
  if (costume) *costume = s.chosen_costume;
  if (variant) *variant = s.chosen_variant;
}

// The guest table stays allocated and is used again; only its count returns to the game's five.
void vxm_costumes_reset_for_tests(void) {
  s.count = GAME_COUNT;
  s.chosen_costume = -1;
  s.chosen_variant = -1;
}

// ---- Area start and set-up ----------------------------------------------------------

extern "C" void kept_002FC190(void);
extern "C" void sub_002FC190(void) {
  RECOMP_ENTRY(0x002FC190);
  int32_t v = s.chosen_variant;
  // Taken once, so a later area start does not apply the same choice again.
  s.chosen_variant = -1;
  const uint8_t worn = guest_read8(WORN);
  // The player is wearing something other than what was confirmed, so the variant no longer
  // belongs to it.
  if (v >= 0 && s.chosen_costume >= 0 && worn != s.chosen_costume) v = -1;
  if (s.chosen_costume >= 0)
    vxm_log("[COSTUME] area start: worn %u, chosen %d, variant %d\n", worn, s.chosen_costume, v);
  s.chosen_costume = -1;
  if (v == 0 && guest_read8(VARIANT_BLOCK) == 14) v = -1;
  // Written before the kept routine runs, so that it starts with the new variant and the refresh
  // bytes set.
  if (v >= 0 && guest_read16(PLAYER_VARIANT) != uint16_t(v)) {
    guest_write16(PLAYER_VARIANT, uint16_t(v));
    std::memset(guest_ptr(REFRESH), 1, REFRESH_BYTES);
  }
  // Read before the kept routine, so the test below uses the value from before the area start.
  const uint8_t area_flag = guest_read8(AREA_FLAG);
  kept_002FC190();
  const uint32_t handle = guest_read32(PLAYER_HANDLE);
  if (v < 0 || area_flag != 0 || handle == 0) return;
  const uint32_t object = player_object(handle);
  // A handle not found in the list does not stop the change; only a record found with a non-zero
  // word at 12 does.
  if (object != 0 && guest_read16(object + 12) != 0) return;
  if (guest_read16(OBJECT_VARIANT) == uint16_t(v)) return;
  guest_write16(OBJECT_VARIANT, uint16_t(v));
  // The guest call may change registers, so the state left by the kept routine is put back for the
  // caller.
  const GuestRegs saved = g_regs;
  const uint32_t args[4] = {handle, uint32_t(v), 1, 0};
  recomp_call_guest(SET_VARIANT, args, 4, RET_SET_VARIANT);
  g_regs = saved;
}

extern "C" void kept_002EC9A0(void);
extern "C" void sub_002EC9A0(void) {
  RECOMP_ENTRY(0x002EC9A0);
  kept_002EC9A0();
  // The flag and the event are read after the kept routine, and the swords are settled before the
  // cheats are told that the area has started.
  if (guest_read8(AREA_FLAG) != 0 && guest_read16(EVENT) != EVENT_NO_SWORDS) costume_swords();
  vxm_cheats_area_started();
}
