/*
 * Gives inventory tests an item table in guest memory and a bag routine to run against it. A list
 * of definitions is written as an offset table with 40-byte records behind it, and the table's
 * address and entry count go into two guest globals, through which lookups then find a definition.
 * The count routine and the bag readers share the bag's four-byte slots, with the id in the first
 * two bytes and the count in the third; a slot of count 0 holds nothing, whatever its id.
 */
#include "tests/kit/game/items.h"

#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/game/synthetic_guest.h"

namespace testkit {

const std::vector<ItemDef>& default_item_defs() {
  static const std::vector<ItemDef> defs = [] {
    // The values are id, level, capacity, kind, class, type and subkind; those left out are 0.
    std::vector<ItemDef> d = {
        // Weapons (rows 0-25): the triples by level, the rest level 1.
        {0x001, 1, 5}, {0x0C9, 1, 1}, {0x026, 1, 1}, {0x12B, 1, 1}, {0x133, 2, 1}, {0x134, 3, 1},
        {0x044, 1, 4}, {0x095, 1, 3}, {0x0CA, 1, 2}, {0x182, 1, 1}, {0x0CC, 2, 1}, {0x183, 3, 1},
        {0x0E1, 2, 1}, {0x0CB, 1, 1}, {0x0CD, 1, 1}, {0x0CE, 1, 3}, {0x0F7, 1, 0}, {0x098, 1, 1},
        {0x000, 1, 1}, {0x030, 1, 1}, {0x0F8, 2, 1}, {0x08D, 1, 1}, {0x0E2, 1, 1}, {0x029, 1, 1},
        // Ammunition: projectiles of kind 3.
        {0x099, 1, 20, 3}, {0x008, 1, 30, 3}, {0x165, 1, 10, 3}, {0x08E, 1, 40, 3}, {0x0E3, 1, 15, 3},
        {0x02A, 1, 99, 3},
        // Talisman, scarab and consumables.
        {0x0FB, 1, 9, 0, 5, 20}, {0x059, 1, 50}, {0x060, 1, 9, 0, 5, 18}, {0x061, 1, 9, 0, 5, 34},
        {0x062, 1, 9, 0, 5, 17}, {0x063, 1, 9, 1}, {0x064, 1, 9, 0, 0, 0, 7},
    };
    // Armlets (rows 26-39) and technique scrolls (40-42): one each.
    for (uint16_t id : {0x050, 0x052, 0x054, 0x0EB, 0x055, 0x166, 0x167, 0x174, 0x178, 0x175, 0x176, 0x177, 0x179,
                        0x17A, 0x0CF, 0x0D0, 0x0D1})
      d.push_back({id, 1, 1});
    return d;
  }();
  return defs;
}

uint32_t write_item_defs(const std::vector<ItemDef>& defs, uint32_t count) {
  const uint32_t table = xbox_HeapAlloc(4 * count + ITEM_DEF_BYTES * uint32_t(defs.size()), 16);
  if (!table) return 0;
  // Every offset is cleared first, since 0 is what marks an id without a definition.
  for (uint32_t i = 0; i < count; ++i) guest_write32(table + 4 * i, 0);
  uint32_t offset = 4 * count;
  for (const ItemDef& def : defs) {
    const uint32_t at = table + offset;
    for (uint32_t b = 0; b < ITEM_DEF_BYTES; ++b) guest_write8(at + b, 0);
    guest_write8(at + 12, def.kind);
    guest_write8(at + 13, def.cls);
    guest_write16(at + 24, def.subkind);
    guest_write8(at + 29, def.type);
    guest_write8(at + 30, def.level);
    guest_write8(at + 36, def.capacity);
    // Offsets count from the table base and start behind the offset list, at 0x800 for 0x200 ids,
    // so a real one is never 0. An id past the count gets its record but no entry; of two
    // definitions with one id the later wins.
    if (def.id < count) guest_write32(table + 4u * def.id, offset);
    offset += ITEM_DEF_BYTES;
  }
  guest_write32(ITEM_TABLE_BASE, table);
  guest_write32(ITEM_TABLE_COUNT, count);
  return table;
}

uint32_t item_def_at(uint16_t id) {
  const uint32_t table = guest_read32(ITEM_TABLE_BASE);
  if (!table || id >= guest_read32(ITEM_TABLE_COUNT)) return 0;
  const uint32_t offset = guest_read32(table + 4u * id);
  return offset ? table + offset : 0;
}

void item_count_body() {
  const uint16_t id = uint16_t(g_regs.eax);
  const int32_t change = int32_t(g_regs.ebx);
  uint32_t slot = 0, free = 0;
  // The search stops at a match, but goes on past a free slot, because the item may lie further
  // along; the first free slot is remembered for a new item.
  for (uint32_t i = 0; i < BAG_SLOTS && !slot; ++i) {
    const uint32_t at = BAG + 4 * i;
    const uint16_t held = guest_read16(at);
    const uint8_t count = guest_read8(at + 2);
    if (held == id && count != 0) slot = at;
    else if (!free && (count == 0 || held == 0xFFFF)) free = at;
  }
  uint32_t result = 0;
  // Taking from an item the bag lacks changes nothing and gives 0, as does adding one to a full
  // bag.
  if (!slot && change > 0 && free) {
    slot = free;
    guest_write16(slot, id);
    // Cleared because a slot with id 0xFFFF counts as free even with a count left in it, and the
    // change is added to what is here.
    guest_write8(slot + 2, 0);
  }
  if (slot && change != 0) {
    int32_t now = int32_t(guest_read8(slot + 2)) + change;
    // Held within the byte: 250 plus 10 gives 255, and 3 minus 5 gives 0, which then frees the
    // slot.
    now = now < 0 ? 0 : (now > 255 ? 255 : now);
    guest_write8(slot + 2, uint8_t(now));
    if (now == 0) guest_write16(slot, 0xFFFF);
    set_inventory_changed(1);
    result = uint32_t(now);
  } else if (slot) {
    // A change of 0 only asks for the count and does not set the changed bytes.
    result = guest_read8(slot + 2);
  }
  g_regs.eax = result;
  g_regs.esp += 4;
}

uint32_t bag_count(uint16_t id) {
  for (uint32_t i = 0; i < BAG_SLOTS; ++i)
    if (guest_read16(BAG + 4 * i) == id && guest_read8(BAG + 4 * i + 2) != 0) return guest_read8(BAG + 4 * i + 2);
  return 0;
}

uint32_t bag_slots_of(uint16_t id) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < BAG_SLOTS; ++i)
    if (guest_read16(BAG + 4 * i) == id && guest_read8(BAG + 4 * i + 2) != 0) ++n;
  return n;
}

}  // namespace testkit
