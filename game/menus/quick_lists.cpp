// The quick menu's lists, built from the game's inventory and item records
// on the guest thread: which items each category holds, their counts,
// levels, pictures and whether choosing them does anything now.
#include <cstdio>
#include <cstring>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

enum : uint32_t {
  ITEM_TABLE = 0x00DB98E4,
  ITEM_COUNT = 0x00DB5E24,
  INVENTORY = 0x005891D0,
  INVENTORY_SLOTS = 128,
  PLAYER = 0x004B7640,
  STATUS = 0x0058A564,  // max health; health +2, max ninpo +8, ninpo +10, slots +12
  STATUS_BYTES = 528,
  KIND_HEALTH = 18,
  KIND_NINPO = 19,
};
constexpr uint16_t SCROLL_A = 0x98, SCROLL_B = 0x170;  // category 1 whatever their slot
constexpr uint16_t OWN_COUNT_A = 357, OWN_COUNT_B = 8;  // projectiles that count themselves

const quick::NameTable* s_names = &quick::kItemNames;

}  // namespace

// The table starts with count 32-bit offsets, each relative to the table itself. Returns the
// record's guest address, or 0 if the number, offset or memory range does not hold.
uint32_t quick::item_record(uint16_t n) {
  uint32_t table = guest_read32(ITEM_TABLE), count = guest_read32(ITEM_COUNT);
  if (table == 0 || count > 1024 || n >= count || !xbox_guest_fits(table, uint64_t(count) * 4)) return 0;
  uint32_t offset = guest_read32(table + 4u * n);
  // The sum is made in 64 bits; in 32 bits an overflow would wrap to a low address and pass.
  if (offset < 1 || offset > 0x7FFFBF || uint64_t(table) + offset > 0xFFFFFFFFu - 31) return 0;
  // 31 bytes cover the highest field read, the byte at +30.
  return xbox_guest_fits(table + offset, 31) ? table + offset : 0;
}

// Returns the list only if it purely restores health or purely ninpo; otherwise 0 with *kind_out
// at 0.
uint32_t quick::effect_list(uint32_t rec, uint32_t* kind_out) {
  *kind_out = 0;
  if (guest_read8(rec + 29) == 0) return 0;
  uint32_t offset = guest_read32(rec + 16);
  uint32_t table = guest_read32(ITEM_TABLE);
  if (offset < 1 || offset > 0x7FFFE0 || !xbox_guest_fits(table + offset, 32)) return 0;
  uint32_t list = table + offset;
  uint32_t kind = guest_read32(list);
  if (kind != KIND_HEALTH && kind != KIND_NINPO) return 0;
  // Up to four 8-byte entries, ended by a zero kind. Kinds 18, 18, 0 pass; 18, 19 is refused.
  for (uint32_t i = 1; i < 4; i++) {
    uint32_t k = guest_read32(list + 8 * i);
    if (k == 0) break;
    if (k != kind) return 0;
  }
  *kind_out = kind;
  return list;
}

int32_t quick::item_category(uint16_t n, uint32_t rec) {
  // Tested before the slot byte, which would otherwise decide the category of these two.
  if (n == SCROLL_A || n == SCROLL_B) return 1;
  uint8_t slot = guest_read8(rec + 13);
  if (slot >= 1 && slot <= 3) return slot;
  uint32_t kind;
  return effect_list(rec, &kind) ? 4 : 0;
}

namespace {

uint8_t inventory_count(uint16_t n) {
  for (uint32_t i = 0; i < INVENTORY_SLOTS; i++)
    if (guest_read16(INVENTORY + 4 * i) == n && guest_read8(INVENTORY + 4 * i + 2) != 0)
      return guest_read8(INVENTORY + 4 * i + 2);
  return 0;
}

// The sprite file, name and arrow kind of an item at a level; false when it
// has no picture.
bool names_of(uint16_t n, uint8_t level, vxm_quick_entry& e) {
  const quick::NameTable& t = *s_names;
  // One replacement at most: the search stops at the first match, so folds do not chain.
  for (int32_t i = 0; i < t.fold_count; i++)
    if (t.folds[i].from == n) {
      n = t.folds[i].to;
      break;
    }
  if (n > 387) return false;
  for (int32_t i = 0; i < t.case_count; i++) {
    const quick::NameCase& c = t.cases[i];
    if (n < c.first || n > c.last) continue;
    const char* base = c.low;
    // With three pictures, level 1 shows low, 2 mid, 3 and up high. With only low and high, level
    // 2 already shows high.
    if (c.high && c.mid) base = level >= 3 ? c.high : level == 2 ? c.mid : c.low;
    else if (c.high) base = level > 1 ? c.high : c.low;
    if (!base || !*base) return false;
    std::snprintf(e.picture, sizeof e.picture, "%s.spr", base);
    std::snprintf(e.name, sizeof e.name, "%s", c.name ? c.name : "");
    std::snprintf(e.ammunition, sizeof e.ammunition, "%s", c.ammunition ? c.ammunition : "");
    return true;
  }
  return false;
}

}  // namespace

void quick::set_names_for_tests(const NameTable* table) { s_names = table ? table : &kItemNames; }

// Rebuilds all four lists from scratch by walking the inventory once per category, so entries keep
// inventory order.
void quick::build_lists(vxm_quick_lists* out, int32_t code, int32_t ready, uint16_t last_used) {
  std::memset(out, 0, sizeof *out);
  out->code = code;
  out->ready = ready;
  int32_t freeze;
  {
    VcpuHostSection host;
    freeze = vxm_shell_get()->pc_setting(19);
  }
  uint8_t player = guest_read8(PLAYER);
  uint32_t status = STATUS + STATUS_BYTES * (player < 32 ? player : 0);
  for (int32_t c = 1; c <= 4; c++) {
    vxm_quick_list& l = out->lists[c - 1];
    l.category = c;
    l.freeze = freeze;
    // -1 means no current item. current is 0 from the memset, so equipped is what tells a real
    // match from none.
    l.equipped = -1;
    bool slot1_matched = false;
    for (uint32_t i = 0; i < INVENTORY_SLOTS && l.count < VXM_QUICK_ENTRIES; i++) {
      uint16_t n = guest_read16(INVENTORY + 4 * i);
      uint8_t count = guest_read8(INVENTORY + 4 * i + 2);
      uint32_t rec = count ? quick::item_record(n) : 0;
      if (!rec || quick::item_category(n, rec) != c) continue;
      bool listed = false;
      // An item held in several slots is listed once, with the count of its first filled slot.
      for (int32_t k = 0; k < l.count && !listed; k++) listed = l.entries[k].item == n;
      if (listed) continue;
      // Written in place but counted only at the end of the loop, so an item dropped for lack of a
      // picture is overwritten by the next.
      vxm_quick_entry& e = l.entries[l.count];
      e = vxm_quick_entry{};
      e.item = n;
      e.count = count;
      uint8_t slot = guest_read8(rec + 13);
      e.usable = 1;
      if (c == 4) {
        uint32_t kind = 0;
        quick::effect_list(rec, &kind);
        // Each value follows its maximum by two bytes: health +2 against +0, ninpo +10 against +8.
        // The item is usable only below the maximum.
        uint32_t at = kind == KIND_HEALTH ? 2 : 10;
        e.usable = guest_read16(status + at) < guest_read16(status + at - 2);
      }
      // Copies held raise the level: a record byte of 0 and a count of 3 give level 3.
      uint8_t level = uint8_t(guest_read8(rec + 30) + count);
      if (slot == 3 || (slot == 1 && n != SCROLL_A && n != SCROLL_B)) e.level = level;
      if (!names_of(n, level, e)) continue;
      if (c == 4) {
        e.show_count = 1;
      } else if (c == 2) {
        // The record's word at +4 leads to a 16-bit item number, the ammunition. The entry then
        // shows how much of that is held, possibly 0, instead of the weapon's own count; -1 means
        // no ammunition item.
        uint32_t offset = guest_read32(rec + 4);
        uint32_t table = guest_read32(ITEM_TABLE);
        int16_t ammo = -1;
        if (offset >= 1 && offset <= 0x7FFFFB && xbox_guest_fits(table + offset, 2))
          ammo = int16_t(guest_read16(table + offset));
        if (ammo != -1) {
          e.count = inventory_count(uint16_t(ammo));
          e.show_count = 1;
        } else if (n == OWN_COUNT_A || n == OWN_COUNT_B) {
          e.show_count = 1;
        }
      }
      e.foreign = c == 1 && slot != 1;
      bool current = false;
      if (c == 4) {
        current = n == last_used;
      } else if (slot >= 1 && slot <= 3 && guest_read16(status + 12 + 2 * (slot - 1)) == n) {
        // In category 1 the slot 1 item wins over a scroll in either order: it replaces an earlier
        // scroll match, and a later scroll cannot replace it.
        current = c != 1 || slot == 1 || !slot1_matched;
        if (c == 1 && slot == 1) slot1_matched = true;
      }
      if (current) {
        l.current = l.count;
        l.equipped = int16_t(n);
      }
      l.count++;
    }
  }
}
