// The inventory cheats: keeping used items, and giving every weapon, armlet
// and technique scroll while their cheats are on and taking back exactly
// what was given. Slots the giving fills carry the session mark; the record
// keeps, per row, what the player owned before, and the item-count
// replacement keeps it true across real pickups and uses.
#include "game/integration/cheats_private.h"
#include "game/integration/game.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

using namespace cheats;

extern "C" {

// Code below relies on row positions: 0 to 25 are weapons, 26 to 39 armlets, 40 to 42 the last
// group, and row 31 is singled out among the left-overs. The record and the capacities share the
// same index, so inserting or moving a row means changing those constants too.
const vxm_weapon_row vxm_weapon_rows[VXM_WEAPON_ROWS] = {
    {0x001, 3, 0, 0, 0, 0, 0, 0},         {0x0C9, 1, 0, 0, 0, 0, 0, 0},
    {0x026, 1, 0, 0, 0, 0, 0, 0},         {0x134, 1, 0, 0x12B, 0x133, 0, 0, 0},
    {0x044, 2, 0, 0, 0, 0, 0, 0},         {0x095, 3, 0, 0, 0, 0, 0, 0},
    {0x0CA, 2, 0, 0, 0, 0, 0, 0},         {0x183, 1, 0, 0x182, 0x0CC, 0, 0, 0},
    {0x0E1, 1, 0, 0, 0, 0, 2, 0},         {0x0CB, 1, 0, 0, 0, 0, 1, 0x0E1},
    {0x0CD, 1, 0, 0, 0, 0, 0, 0},         {0x0CE, 3, 0, 0, 0, 0, 0, 0},
    {0x0F7, 1, 0, 0, 0, 0, 0, 0},         {0x098, 1, 0, 0, 0, 0, 0, 0},
    {0x099, 0, 1, 0, 0, 0, 0, 0},         {0x000, 1, 0, 0, 0, 0, 0, 0},
    {0x030, 1, 0, 0, 0, 0, 0, 0},         {0x008, 0, 1, 0, 0, 0, 0, 0},
    {0x165, 0, 1, 0, 0, 0, 0, 0},         {0x0F8, 1, 0, 0, 0, 0, 2, 0},
    {0x08D, 1, 0, 0, 0, 0, 1, 0x0F8},     {0x08E, 0, 1, 0, 0, 0, 0, 0},
    {0x0E2, 1, 0, 0, 0, 0, 0, 0},         {0x0E3, 0, 1, 0, 0, 0, 0, 0},
    {0x029, 1, 0, 0, 0, 0, 0, 0},         {0x02A, 0, 1, 0, 0, 0, 0, 0},
    {0x050, 1, 0, 0, 0, 1, 0, 0},         {0x052, 1, 0, 0, 0, 1, 0, 0},
    {0x054, 1, 0, 0, 0, 1, 0, 0},         {0x0EB, 1, 0, 0, 0, 1, 0, 0},
    {0x055, 1, 0, 0, 0, 1, 0, 0},         {0x166, 1, 0, 0, 0, 1, 0, 0},
    {0x167, 1, 0, 0, 0, 1, 0, 0},         {0x174, 1, 0, 0, 0, 1, 0, 0},
    {0x178, 1, 0, 0, 0, 1, 0, 0},         {0x175, 1, 0, 0, 0, 1, 0, 0},
    {0x176, 1, 0, 0, 0, 1, 0, 0},         {0x177, 1, 0, 0, 0, 1, 0, 0},
    {0x179, 1, 0, 0, 0, 1, 0, 0},         {0x17A, 1, 0, 0, 0, 1, 0, 0},
    {0x0CF, 1, 0, 0, 0, 2, 0, 0},         {0x0D0, 1, 0, 0, 0, 2, 0, 0},
    {0x0D1, 1, 0, 0, 0, 2, 0, 0},
};

vxm_weapon_entry vxm_weapon_record[VXM_WEAPON_ROWS];
// 0 until the first draw. Slots that were not given carry 0 as well, so a comparison with the mark
// must rule out 0 first where that matters.
uint8_t vxm_cheat_mark = 0;
uint32_t vxm_cheat_marks_drawn = 0;
// The level of cheat 6 whose gifts may still be in the bag. It stays set after a level change
// until the weapon rows have been taken back.
int32_t vxm_weapons_applied_level = 0;
// The game's own capacity for rows 26 and up, where 0 means not read yet. It must be captured
// before the capacity is first raised.
uint8_t vxm_weapon_capacity[VXM_WEAPON_ROWS];
vxm_cheat_session vxm_cheat_session_state;

}  // extern "C"

namespace {

constexpr uint32_t WEAPON_ROWS_END = 26;  // rows 0-25 are weapons
constexpr uint32_t ARMLET_ROWS = 26, ARMLET_ROWS_END = 40;
constexpr uint32_t CAPACITY_ROWS = 26;
constexpr uint32_t LEFT_OVER_ROWS[] = {31, 40, 41, 42};
constexpr uint32_t LEFT_OVER_ARMLET = 31;
constexpr uint32_t ALL_WEAPONS = 6;
// Set in every drawn mark. It keeps a mark from being 0 and lets left_overs recognise marks from
// earlier sessions.
constexpr uint8_t MARK_BIT = 0x80;
constexpr uint8_t MOST_GIVEN = 254;
constexpr uint32_t EQUIPPED_ITEM = 0x005895BA;
constexpr uint32_t GAME_MENU = 0x00DB9AD5;
constexpr uint32_t PLAYER_SLOTS = 32;
constexpr uint64_t PLAY_SESSION_GRACE_MS = 10000;
constexpr uint64_t FRESH_START_MS = 3000;
constexpr uint16_t TRIPLES[2][3] = {{0x12B, 0x133, 0x134}, {0x182, 0x0CC, 0x183}};

vxm_weapon_entry& record(uint32_t m) { return vxm_weapon_record[m]; }
const vxm_weapon_row& row(uint32_t m) { return vxm_weapon_rows[m]; }

// Group 0 follows the level passed in, while groups 1 and 2 read cheats 7 and 8 directly. Passing
// 0 therefore switches off the weapon rows and leaves armlets and scrolls as they are.
bool row_on(uint32_t m, uint32_t cheat6) {
  const uint32_t group = row(m).group;
  return (group == 0 ? cheat6 : vxm_cheat(ALL_WEAPONS + group)) != 0;
}

bool is_armlet_row(uint32_t m) { return m >= ARMLET_ROWS && m < ARMLET_ROWS_END; }
bool has_lower(uint32_t m) { return row(m).lower1 != 0; }

// The row's item, or one of its lower levels.
bool row_holds(uint32_t m, uint16_t id) {
  const vxm_weapon_row& r = row(m);
  return r.id == id || (has_lower(m) && (r.lower1 == id || (r.lower2 != 0 && r.lower2 == id)));
}

// Looks for the row's own item first, then lower1, then lower2, so a row holding several gives its
// own item. The result is an empty Slot when none is in the bag.
Slot find_row(uint32_t m) {
  const vxm_weapon_row& r = row(m);
  Slot slot = find(r.id);
  if (!slot && r.lower1) slot = find(r.lower1);
  if (!slot && r.lower2) slot = find(r.lower2);
  return slot;
}

// The player's status block, or 0 while the slot byte is not a player slot.
uint32_t player_block() {
  const uint8_t slot = guest_read8(PLAYER_SLOT);
  return slot < PLAYER_SLOTS ? status_block(slot) : 0;
}

bool equipped(uint16_t id) {
  const uint32_t block = player_block();
  return block && (guest_read16(block + BLOCK_MELEE) == id || guest_read16(block + BLOCK_PROJECTILE) == id);
}

bool marked_now(const Slot& slot) { return slot && vxm_cheat_mark != 0 && slot.mark == vxm_cheat_mark; }

void clear_record() {
  for (vxm_weapon_entry& e : vxm_weapon_record) e = {};
}

bool item_log() {
  // The environment is read once, at the first call; later changes to it have no effect.
  static const bool set = vxm_env_set("VXM_ITEM_LOG");
  return set;
}

// Starts a row's record with what the player owned before the cheat. A count of 0 means nothing
// was owned, and the take-back then empties the slot.
void activate(uint32_t m, uint16_t id, uint8_t count) {
  vxm_weapon_entry& e = record(m);
  e.active = 1;
  e.given = 0;
  e.saved_id = id;
  e.saved_count = count;
}

// Step 12 of the pass for one row.
void give_row(uint32_t m) {
  const vxm_weapon_row& r = row(m);
  vxm_weapon_entry& e = record(m);
  const uint32_t cheat6 = vxm_cheat(ALL_WEAPONS);
  Slot u = find_row(m);
  // A gate ties a row to one level of cheat 6: 0x0CB is given at level 1 and 0x0E1 at level 2, so
  // the two are not handed out together.
  if (!row_on(m, cheat6) || (r.gate != 0 && r.gate != cheat6)) return;
  const bool newly = !e.active;
  if (newly) {
    if (u && equipped(u.id) && u.id != r.id) return;  // a lower level is in the player's hand
    if (u) activate(m, u.id, u.count);
    else activate(m, NO_ITEM, 0);
    // Ammunition is given once, and only to a player who has none. The row still becomes active,
    // so later passes leave it alone even after it has been used up.
    if (r.ammunition && u) return;
  } else if (r.ammunition) {
    return;
  }

  // Level 1 gives one weapon at its lowest level, once, and only if the player holds no level of
  // it and not its partner. Row 3 offers whichever of 0x134, 0x12B and 0x133 has the smallest
  // level.
  if (m < WEAPON_ROWS_END && !r.ammunition && cheat6 == 1) {
    if (!newly) return;
    if (find(r.id)) return;
    if (has_lower(m) && (find(r.lower1) || (r.lower2 && find(r.lower2)))) return;
    if (r.partner && find(r.partner)) return;
    uint16_t pick = r.id;
    if (r.lower1 && level(r.lower1) < level(pick)) pick = r.lower1;
    if (r.lower2 && level(r.lower2) < level(pick)) pick = r.lower2;
    const Slot free = free_slot();
    if (!definition(pick).at || !free) {
      // Nothing was given, so the row goes back to inactive and the next pass tries again, perhaps
      // with a free slot.
      e.active = 0;
      return;
    }
    write_slot(free, pick, 1);
    vxm_weapons_mark_slot(m, free.at);
    vxm_weapons_log("given", pick, 1);
    return;
  }

  // Past level 1, lower levels are turned into the row's item. One in the player's hand is left
  // until it is put away.
  for (uint16_t lower : {r.lower1, r.lower2}) {
    if (lower == 0) continue;
    const Slot low = find(lower);
    if (!low || equipped(low.id)) continue;
    // Only an unmarked slot is the player's own and may go into the record. If two lower levels
    // are owned, the one with the higher level is kept.
    if (!marked_now(low) && (e.saved_count == 0 || level(low.id) > level(e.saved_id))) {
      e.saved_id = low.id;
      e.saved_count = low.count;
    }
    // With the row's item already in the bag, the lower one is removed; otherwise its slot is
    // rewritten in place, so no free slot is needed.
    if (const Slot top = find(r.id)) {
      clear_slot(low);
      vxm_weapons_mark_slot(m, top.at);
    } else {
      write_slot(low, r.id, low.count);
      vxm_weapons_mark_slot(m, low.at);
    }
  }
  const uint8_t cap = capacity(r.id);
  const uint32_t want = r.ammunition ? cap : r.count;
  // The gift is the smaller of the wanted count and the capacity, at most 254. A count of 3 with
  // capacity 5 gives 3; ammunition with capacity 255 gives 254.
  uint32_t give = want < cap ? want : cap;
  if (give > MOST_GIVEN) give = MOST_GIVEN;
  // Capacity 0 gives nothing (rather than a slot of count 0).
  if (want == 0 || give == 0 || !definition(r.id).at) return;
  Slot into = find(r.id);
  // A stack that is already large enough stays unmarked. A smaller one is filled up and marked: a
  // player who owned 2 of 3 sees 3, and the take-back writes the recorded 2.
  if (into && into.count >= give) return;
  if (!into) into = free_slot();
  if (!into) return;
  write_slot(into, r.id, uint8_t(give));
  vxm_weapons_mark_slot(m, into.at);
  vxm_weapons_log("given", r.id, give);
}

void draw_mark() {
  // Two draws within one second still differ, because the number drawn so far is part of the sum.
  // At second 0 the first draw gives 37, which becomes 0xA5, and the second gives 74, which
  // becomes 0xCA.
  const uint32_t t = uint32_t(vxm_game_now_ms() / 1000) + 37 * vxm_cheat_marks_drawn + 37;
  ++vxm_cheat_marks_drawn;
  vxm_cheat_mark = uint8_t(t + t / 127) | MARK_BIT;
}

void clear_stale_marks() {
  for (uint32_t i = 0; i < BAG_SLOTS; ++i) {
    const Slot slot = read_slot(i);
    // An item that later lands in this slot could otherwise pass for a given one.
    if ((slot.count == 0 || slot.id == NO_ITEM) && slot.mark != 0) write_mark(slot, 0);
  }
}

void left_overs() {
  for (uint32_t m : LEFT_OVER_ROWS) {
    const Slot slot = find(row(m).id);
    // Skips slots given in this session. What remains carries a mark that the record does not
    // account for.
    if (!slot || !(slot.mark & MARK_BIT) || (record(m).given && slot.mark == vxm_cheat_mark)) continue;
    if (row_on(m, vxm_cheat(ALL_WEAPONS))) {
      // Recorded as nothing owned, so switching the cheat off later removes the item.
      if (!record(m).active) activate(m, NO_ITEM, 0);
      vxm_weapons_mark_slot(m, slot.at);
      vxm_weapons_log("left over from an earlier session, this session's now", slot.id, slot.count);
      continue;
    }
    const uint32_t block = player_block();
    // The armlet may be worn, so it is taken off before its slot is emptied; the status block
    // would otherwise name an item no longer in the bag.
    if (m == LEFT_OVER_ARMLET && block && guest_read16(block + BLOCK_ARMLET) == slot.id)
      guest_write16(block + BLOCK_ARMLET, NO_ITEM);
    vxm_weapons_log("left over from an earlier session, taken back", slot.id, slot.count);
    clear_slot(slot);
  }
}

void capacities() {
  for (uint32_t m = CAPACITY_ROWS; m < VXM_WEAPON_ROWS; ++m) {
    const Definition d = definition(row(m).id);
    if (!d.at) continue;
    if (vxm_weapon_capacity[m] == 0) vxm_weapon_capacity[m] = d.capacity ? d.capacity : 1;
    const Slot slot = find(row(m).id);
    // A given item raises its capacity by one so the player can still pick up the real one. With
    // capacity 1 it becomes 2, the pickup makes the count 2, and sub_00154300 then cuts it to 1
    // and clears the mark, after which the next pass restores 1.
    const uint8_t wanted = uint8_t(vxm_weapon_capacity[m] + (slot && record(m).given && marked_now(slot) ? 1 : 0));
    if (d.capacity != wanted) guest_write8(d.at + DEF_CAPACITY, wanted);
  }
}

bool any_weapon_row_active() {
  for (uint32_t m = 0; m < WEAPON_ROWS_END; ++m)
    if (record(m).active) return true;
  return false;
}

// The item-count body with the item and change in eax and ebx; ebx as it was
// afterwards. The body removes the return address.
extern "C" void kept_00154300(void);
void run_body(uint16_t id, int32_t change) {
  const uint32_t ebx = g_regs.ebx;
  // Only the low half of eax carries the item; the upper half is kept as the caller left it.
  g_regs.eax = (g_regs.eax & 0xFFFF0000u) | id;
  g_regs.ebx = uint32_t(change);
  kept_00154300();
  g_regs.ebx = ebx;
}

bool kept_use(const Definition& d) {
  if (on(5) && (d.kind == 1 || d.kind == 3 || d.subkind == 7)) return true;
  return on(4) && d.cls == 5 && ((d.type >= 18 && d.type <= 23) || d.type == 34);
}

// The level-1 pickup rule; true when it handled the call.
bool level_one_pickup(uint16_t picked, int32_t change) {
  for (uint32_t m = 0; m < WEAPON_ROWS_END; ++m) {
    if (row(m).ammunition || !row_holds(m, picked)) continue;
    const Slot held = find_row(m);
    if (!held) continue;
    // A higher level than the one held is a real gain, so the game's own routine handles it.
    if (definitions_usable() && definition(picked).at && level(held.id) < level(picked)) continue;
    if (cheat_log())
      vxm_log("[CHEAT] all weapons: %03X picked up, %03X held: kept as it is\n", unsigned(picked), unsigned(held.id));
    // The held item itself picked up again still takes what fits in its
    // slot: a stack of the player's own must not stop growing while the
    // cheat is on.
    const uint8_t cap = capacity(picked);
    const int32_t fits = held.id == picked && cap > held.count ? int32_t(cap - held.count) : 0;
    // With capacity 5 and 3 held, picking up 4 of the same item adds 2. Another level of the
    // weapon adds 0, but the body still has to run to remove the return address.
    run_body(held.id, change < fits ? change : fits);
    // The record gets the item and amount really picked up, not what was passed to the body, so
    // the take-back leaves the player what they earned.
    vxm_weapons_note_change(picked, change);
    // Read again because the body may have changed the slot; slots are four bytes apart.
    const Slot now = read_slot((held.at - BAG) / 4);
    // The player has now found the weapon, so the slot becomes theirs. Without the mark, the next
    // frame drops its given flag and the take-back leaves it in the bag.
    if (marked_now(now) && vxm_weapons_applied_level == 1) write_mark(now, 0);
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

// The fourth byte of a slot is its mark. The row should be active already, since the take-back and
// the record update skip inactive rows.
void vxm_weapons_mark_slot(uint32_t m, uint32_t slot_va) {
  guest_write8(slot_va + 3, vxm_cheat_mark);
  record(m).given = 1;
  set_inventory_changed();
}

// Keeps the record at what the player would own without the cheat. Call it after the bag has
// changed, because the last step looks for the row's item there. A change of 0 leaves the saved
// counts alone.
void vxm_weapons_note_change(uint16_t id, int32_t change) {
  for (uint32_t m = 0; m < VXM_WEAPON_ROWS; ++m) {
    vxm_weapon_entry& e = record(m);
    if (!e.active || !row_holds(m, id)) continue;
    if (change > 0) {
      const uint8_t cap = capacity(id);
      if (e.saved_count != 0 && e.saved_id != id) {
        // A pickup at another level replaces the record only if it is higher; a lower one adds
        // nothing to what the player owned.
        if (level(e.saved_id) < level(id)) {
          e.saved_id = id;
          e.saved_count = uint8_t(uint32_t(change) < cap ? uint32_t(change) : cap);
        }
      } else {
        // Adds to the owned stack up to the capacity: 2 owned and 2 picked up with capacity 3
        // record 3.
        const uint32_t sum = uint32_t(change) + e.saved_count;
        e.saved_id = id;
        e.saved_count = uint8_t(sum < cap ? sum : cap);
      }
    } else if (change < 0 && !row(m).ammunition && e.saved_count != 0 && e.saved_id == id) {
      const int32_t left = int32_t(e.saved_count) + change;
      e.saved_count = uint8_t(left > 0 ? left : 0);
    }
    if (!find_row(m)) e.given = 0;
  }
}

void vxm_weapons_take_back(uint32_t cheat6) {
  for (uint32_t m = 0; m < VXM_WEAPON_ROWS; ++m) {
    vxm_weapon_entry& e = record(m);
    if (!e.active || row_on(m, cheat6)) continue;
    const Slot u = find_row(m);
    // The item is gone or no longer marked as given, so there is nothing to take and the record
    // simply ends.
    if (!u || !e.given) {
      e.active = 0;
      e.given = 0;
      continue;
    }
    if (equipped(u.id)) {
      // A given item in the player's hand is not pulled away: the row stays active and later
      // passes try again once it is put away. If the player owned this same item, only its count
      // has to go back, so that happens at once.
      if (e.saved_count == 0 || e.saved_id != u.id) continue;
    } else if (e.saved_count == 0) {
      const uint32_t block = player_block();
      if (is_armlet_row(m) && block && guest_read16(block + BLOCK_ARMLET) == u.id)
        guest_write16(block + BLOCK_ARMLET, NO_ITEM);
      vxm_weapons_log("taken back", u.id, u.count);
      clear_slot(u);
      e.active = 0;
      e.given = 0;
      continue;
    }
    uint8_t count = e.saved_count;
    // Shots fired while the cheat was on stay fired: with 20 recorded and 12 left, 12 are put
    // back.
    if (row(m).ammunition && count > u.count) count = u.count;
    write_slot(u, e.saved_id, count);
    write_mark(u, 0);
    vxm_weapons_log("put back", e.saved_id, count);
    e.active = 0;
    e.given = 0;
  }
}

void vxm_weapons_log(const char* word, uint16_t id, uint32_t count) {
  if (cheat_log()) vxm_log("[CHEAT] all weapons: %s %03X x%u\n", word, unsigned(id), count);
}

}  // extern "C"

void vxm_weapons_frame(void) {
  vxm_cheat_session& session = vxm_cheat_session_state;
  if (guest_read16(PLAYER_MAX_HEALTH) == 0 || !session.play) return;
  if (session.fresh) {
    // A new play session starts with an empty record, but not before an area has started and three
    // seconds have passed since the menu was last shown.
    if (!session.area_started || vxm_game_now_ms() - session.menu_shown_ms < FRESH_START_MS) return;
    clear_record();
    session.fresh = 0;
  }
  bool any_active = false, any_given = false;
  for (const vxm_weapon_entry& e : vxm_weapon_record) {
    any_active = any_active || e.active;
    any_given = any_given || e.given;
  }
  // Gifts are on record but no slot carries the mark, so a different bag was loaded. Keeping the
  // record would later take items from a save that never received them.
  if (any_given) {
    bool ours_in_bag = false;
    for (uint32_t i = 0; i < BAG_SLOTS && !ours_in_bag; ++i) {
      const Slot slot = read_slot(i);
      ours_in_bag = slot.count != 0 && slot.id != NO_ITEM && slot.mark == vxm_cheat_mark;
    }
    if (!ours_in_bag) {
      if (cheat_log()) vxm_log("[CHEAT] all weapons: none of its slots in the bag (another save), the record ends\n");
      clear_record();
      any_active = false;
    }
  }
  for (uint32_t m = 0; m < VXM_WEAPON_ROWS; ++m) {
    if (!record(m).given) continue;
    const Slot u = find_row(m);
    // The slot was replaced or its mark cleared by a real pickup, so this row has nothing to take
    // back any more.
    if (!u || u.mark != vxm_cheat_mark) record(m).given = 0;
  }
  if (guest_read8(GAME_MENU) != 0) return;

  const uint32_t level_now = vxm_cheat(ALL_WEAPONS);
  if (vxm_weapons_applied_level != 0 && uint32_t(vxm_weapons_applied_level) != level_now) {
    // On a change of level the old gifts go back first, so the record starts again from the
    // player's own items. A weapon in the hand can hold this up; the applied level then stays and
    // the next frame tries again.
    vxm_weapons_take_back(0);
    const bool waiting = any_weapon_row_active();
    if (level_now != 0 && waiting) return;
    if (!waiting) vxm_weapons_applied_level = 0;
  }
  if (level_now != 0) vxm_weapons_applied_level = int32_t(level_now);

  const bool giving = vxm_cheat(6) || vxm_cheat(7) || vxm_cheat(8);
  // A new mark is drawn only while no row is active. Drawing one earlier would leave the slots
  // already given with a mark that no longer matches.
  if (!any_active && giving) draw_mark();
  // The order matters: gifts of cheats now off leave first, emptied slots lose their marks,
  // left-overs are adopted under the current mark, and capacities then see which rows are given.
  vxm_weapons_take_back(level_now);
  clear_stale_marks();
  left_overs();
  capacities();
  // This comes after the capacities, so raised ones are set back even when no cheat is giving.
  if (!giving) return;
  for (uint32_t m = 0; m < VXM_WEAPON_ROWS; ++m) give_row(m);
}

// Replaces the game's item-count routine, with the item in ax and the change in ebx. Each path
// must run the kept body exactly once, because the body removes the return address.
extern "C" void sub_00154300(void) {
  RECOMP_ENTRY(0x00154300);
  const uint16_t id = uint16_t(g_regs.eax);
  const int32_t change = int32_t(g_regs.ebx);
  if (item_log()) vxm_log("[ITEM] %03X %+d (from %08X)\n", unsigned(id), change, guest_read32(g_regs.esp));
  if ((on(4) || on(5)) && change < 0) {
    const Definition d = definition(id);
    if (d.at && kept_use(d)) {
      if (cheat_log()) vxm_log("[CHEAT] item %03X kept (%d)\n", unsigned(id), change);
      // The use is turned into a change of 0, so the count stays but the body still runs.
      run_body(id, 0);
      vxm_weapons_note_change(id, 0);
      return;
    }
  }
  // This rule applies to level 1 alone. It runs the body itself when it handles the pickup, hence
  // the return.
  if (change > 0 && vxm_cheat(ALL_WEAPONS) == 1 && level_one_pickup(id, change)) return;
  kept_00154300();
  vxm_weapons_note_change(id, change);
  if (change <= 0) return;
  for (uint32_t m = CAPACITY_ROWS; m < VXM_WEAPON_ROWS; ++m) {
    if (row(m).id != id) continue;
    const Slot slot = find(id);
    // A marked slot means the player has picked up the real armlet or scroll they had been given.
    // It becomes theirs, and the spare one that the raised capacity let in is removed.
    if (!slot || slot.mark == 0) continue;
    write_mark(slot, 0);
    if (slot.count > 1) write_slot(slot, slot.id, 1);
  }
}

void vxm_cheats_menu_shown(void) {
  vxm_cheat_session& session = vxm_cheat_session_state;
  const uint64_t now = vxm_game_now_ms();
  session.menu_shown_ms = now;
  // A menu shown within ten seconds of choosing play belongs to that start: after 4 seconds the
  // session stays, after 12 it ends. A clock behind the chosen time ends it too, and testing that
  // first keeps the unsigned difference from wrapping.
  if (now < session.play_chosen_ms || now - session.play_chosen_ms > PLAY_SESSION_GRACE_MS) session.play = 0;
}

// Opens a session that vxm_weapons_frame acts on only after vxm_cheats_area_started. Clearing
// area_started here keeps an area from before this choice from counting.
void vxm_cheats_play_chosen(void) {
  vxm_cheat_session& session = vxm_cheat_session_state;
  session.play = 1;
  session.fresh = 1;
  session.area_started = 0;
  session.play_chosen_ms = vxm_game_now_ms();
}

void vxm_cheats_area_started(void) {
  vxm_cheat_session_state.area_started = 1;
  const uint32_t block = player_block();
  const uint16_t melee = block ? guest_read16(block + BLOCK_MELEE) : NO_ITEM;
  const uint16_t equipped_item = guest_read16(EQUIPPED_ITEM);
  for (const auto& triple : TRIPLES) {
    int top = 2;
    Slot high;
    // Searches from the last item of the triple down. The step runs once more after a hit, so the
    // ++top below restores the index: a hit at 2 leaves 1, then 2 again, and items 0 and 1 are
    // checked as lower levels.
    for (; top >= 0 && !high; --top) high = find(triple[top]);
    if (!high) continue;
    ++top;
    if (high.count > 1) {
      vxm_log("[CHEAT] %03X x%u in one slot: one\n", unsigned(high.id), unsigned(high.count));
      write_slot(high, high.id, 1);
    }
    for (int k = 0; k < top; ++k) {
      const Slot low = find(triple[k]);
      // A lower level that is equipped stays, because removing it would leave the player holding
      // an item that is not in the bag.
      if (!low || low.id == equipped_item || (block && low.id == melee)) continue;
      vxm_log("[CHEAT] %03X beside %03X: taken out\n", unsigned(low.id), unsigned(high.id));
      clear_slot(low);
    }
  }
}

void vxm_weapons_reset_for_tests(void) {
  clear_record();
  vxm_cheat_mark = 0;
  vxm_cheat_marks_drawn = 0;
  vxm_weapons_applied_level = 0;
  for (uint8_t& c : vxm_weapon_capacity) c = 0;
  vxm_cheat_session_state = {};
}
