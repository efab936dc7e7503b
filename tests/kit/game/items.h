// Test kit: the game's item definitions and its item-count routine as the
// inventory tests need them. The definition table goes on the guest heap with
// its base and entry count at the game's addresses; the item-count body is a
// faithful stand-in for the game's own, for a test's kept body.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

enum : uint32_t {
  ITEM_TABLE_BASE = 0x00DB98E4,   // u32 table base
  ITEM_TABLE_COUNT = 0x00DB5E24,  // u32 entry count
  ITEM_DEF_BYTES = 40,
};

struct ItemDef {
  uint16_t id;
  uint8_t level;
  uint8_t capacity;
  uint8_t kind = 0;
  uint8_t cls = 0;
  uint8_t type = 0;
  uint16_t subkind = 0;
};

// Every item the inventory cheats name (each row's item, both weapon triples
// {0x12B, 0x133, 0x134} and {0x182, 0x0CC, 0x183} at levels 1 to 3, 0x0F7 of
// capacity 0, kind-3 ammunition), the talisman 0x0FB, the scarab 0x059 and a
// few consumables for the keep rule (0x060 class 5 type 18, 0x061 class 5
// type 34, 0x062 class 5 type 17, 0x063 kind 1, 0x064 subkind 7).
const std::vector<ItemDef>& default_item_defs();
// Writes the table ({i32 offset per id}, then the definitions; ids without
// one get offset 0) for `count` ids; returns the table base.
uint32_t write_item_defs(const std::vector<ItemDef>& defs, uint32_t count = 0x200);
// The guest address of an item's definition, 0 when it has none.
uint32_t item_def_at(uint16_t id);

// The game's item-count routine: item id in eax's low 16 bits, signed change
// in ebx. Adds the change to the item's slot (the first with its id and a
// non-zero count), taking the first free slot for a new item and freeing the
// slot at 0 (its mark byte left as it is); counts stay within 0 to 255. Sets
// the 24 inventory-changed bytes on a change; eax is the new count. Removes
// its return address.
void item_count_body();

// Bag reading for tests: the count of the first slot holding id (0 none),
// and the number of slots holding it.
uint32_t bag_count(uint16_t id);
uint32_t bag_slots_of(uint16_t id);

}  // namespace testkit
