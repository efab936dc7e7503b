// Shared by the cheat units: the game's bag, status blocks and item
// definitions as the cheats read and write them, the inventory cheats' rows
// and record, and their operations.
#pragma once

#include <cstdint>

#include "game/integration/game.h"

namespace cheats {

// ---- The game's memory ---------------------------------------------------------------
constexpr uint32_t BAG = 0x005891D0;
constexpr uint32_t BAG_SLOTS = 128;
constexpr uint16_t NO_ITEM = 0xFFFF;
constexpr uint32_t INVENTORY_CHANGED = 0x007F1A94;
constexpr uint32_t INVENTORY_CHANGED_BYTES = 24;
constexpr uint32_t STATUS_BLOCKS = 0x0058A3A0;
constexpr uint32_t STATUS_BLOCK_BYTES = 0x210;
constexpr uint32_t CHARACTERS = 0x004B4E50;
constexpr uint32_t CHARACTER_BYTES = 10240;
constexpr uint32_t CHARACTER_COUNT = 64;
constexpr uint32_t RECORD_SLOT = 0x27F0;  // the record's status-block slot byte
constexpr uint32_t PLAYER_SLOT = CHARACTERS + RECORD_SLOT;
// Offsets in a status block.
constexpr uint32_t BLOCK_MAX_GAUGES = 0x184;
constexpr uint32_t BLOCK_GAUGES = 0x194;
constexpr uint32_t GAUGE_COUNT = 8;
constexpr uint16_t GAUGE_UNUSED = 0xFFFF;
constexpr uint32_t BLOCK_MAX_HEALTH = 0x1C4;
constexpr uint32_t BLOCK_HEALTH = 0x1C6;
constexpr uint32_t BLOCK_MAX_NINPO = 0x1CC;
constexpr uint32_t BLOCK_NINPO = 0x1CE;
constexpr uint32_t BLOCK_MELEE = 0x1D0;
constexpr uint32_t BLOCK_PROJECTILE = 0x1D2;
constexpr uint32_t BLOCK_ARMLET = 0x1D4;
constexpr uint32_t BLOCK_IN_PLAY = 0x1F4;
// The player's maximum health, in block 0 whatever the slot byte says.
constexpr uint32_t PLAYER_MAX_HEALTH = STATUS_BLOCKS + BLOCK_MAX_HEALTH;

inline uint32_t status_block(uint32_t slot) { return STATUS_BLOCKS + STATUS_BLOCK_BYTES * slot; }
inline uint32_t bag_slot(uint32_t i) { return BAG + 4 * i; }

void set_inventory_changed();

struct Slot {
  uint32_t at = 0;  // guest address; 0 none
  uint16_t id = NO_ITEM;
  uint8_t count = 0;
  uint8_t mark = 0;
  explicit operator bool() const { return at != 0; }
};
Slot read_slot(uint32_t i);
// The first slot holding id with a non-zero count.
Slot find(uint16_t id);
// The first slot whose count is 0 or whose id is none.
Slot free_slot();
// Writes id and count (and mark) and sets the inventory-changed bytes.
void write_slot(const Slot& slot, uint16_t id, uint8_t count);
void write_mark(const Slot& slot, uint8_t mark);
void clear_slot(const Slot& slot);

// ---- Item definitions -----------------------------------------------------------------
struct Definition {
  uint32_t at;  // guest address; 0 none
  uint8_t kind, cls, type, level, capacity;
  uint16_t subkind;
};
constexpr uint32_t DEF_CAPACITY = 36;
// False when the table itself cannot be used (no base, too many entries).
bool definitions_usable();
Definition definition(uint16_t id);
inline uint8_t level(uint16_t id) { return definition(id).level; }
inline uint8_t capacity(uint16_t id) { return definition(id).capacity; }

// ---- Switches and logging ---------------------------------------------------------------
bool cheat_log();
inline bool on(uint32_t n) { return vxm_cheat(n) != 0; }

}  // namespace cheats

// ---- The inventory cheats' rows and record -------------------------------------------------
extern "C" {

enum : uint32_t { VXM_WEAPON_ROWS = 43 };
struct vxm_weapon_row {
  uint16_t id;
  uint8_t count;  // to give
  uint8_t ammunition;
  uint16_t lower1, lower2;  // lower levels, 0 none
  uint8_t group;            // 0, 1, 2: cheats 6, 7, 8
  uint8_t gate;             // 0 none, else given only while cheat 6 has this value
  uint16_t partner;         // 0 none; its presence stops the level-1 gift
};
extern const vxm_weapon_row vxm_weapon_rows[VXM_WEAPON_ROWS];

struct vxm_weapon_entry {
  uint8_t active;
  uint8_t given;  // the row's item is in a slot with the current mark
  uint8_t saved_count;
  uint16_t saved_id;  // what the player owned before the cheat acted
};
extern vxm_weapon_entry vxm_weapon_record[VXM_WEAPON_ROWS];
extern uint8_t vxm_cheat_mark;
extern uint32_t vxm_cheat_marks_drawn;
extern int32_t vxm_weapons_applied_level;
extern uint8_t vxm_weapon_capacity[VXM_WEAPON_ROWS];  // rows 26-42; 0 not saved yet

struct vxm_cheat_session {
  uint8_t play, fresh, area_started;
  uint64_t menu_shown_ms, play_chosen_ms;
};
extern vxm_cheat_session vxm_cheat_session_state;

void vxm_weapons_mark_slot(uint32_t row, uint32_t slot_va);
void vxm_weapons_note_change(uint16_t id, int32_t change);
// cheat6: the value cheat 6 counts as (the level change takes back with 0).
void vxm_weapons_take_back(uint32_t cheat6);
void vxm_weapons_log(const char* word, uint16_t id, uint32_t count);

}  // extern "C"
