// Shared inside the menus library: the quick menu's navigation step and the
// copy of its state that the picture is drawn from.
#pragma once

#include <cstdint>

#include "game/menus/menus.h"

namespace quick {

// What the picture needs, copied under the quick lock.
struct Snapshot {
  vxm_quick_lists lists;  // code: the current category
  int32_t change;
  bool message_shown;
  char message[64];
};

// Marks the menu available (setting 20 on); with out, runs the navigation
// step and copies the state. False when setting 20 is 0 or the menu is (or
// just became) closed; with a null out, whether it is open.
bool navigation_step(Snapshot* out);
// The category drawn above (direction -1) or below (+1) on the ring 3-2-1-4.
int32_t ring_neighbour(int32_t category, int32_t direction);
// Tests: the state as at start, remembered selections included; the
// scripted input's switches are read again.
void reset_for_tests();

// A copy turned by quarters clockwise (1, 2 or 3), its visible box with it;
// out owns new pixels (none when a has none).
void turn(const struct vxm_game_asset* a, struct vxm_game_asset* out, int32_t quarters);
// Tests: an empty sprite cache, no turned copies, nothing captured yet.
void picture_reset_for_tests();

}  // namespace quick

namespace quick {

// The item-name table: variants folded onto one number, then cases of item
// numbers [first, last]. A case picks its sprite base by level: high for
// level 3 or more (above 1 when it has no mid), mid for level 2, else low.
struct NameFold {
  uint16_t from, to;
};
struct NameCase {
  uint16_t first, last;
  const char* high;  // null: one base only
  const char* mid;   // null: two bases at most
  const char* low;
  const char* name;
  const char* ammunition;  // a bow's arrow kind, or null
};
struct NameTable {
  const NameFold* folds;
  int32_t fold_count;
  const NameCase* cases;
  int32_t case_count;
};
extern const NameTable kItemNames;
// Says once, at start-up, when the table is empty.
void report_names();
// Tests: another table (null: kItemNames).
void set_names_for_tests(const NameTable* table);

// The four category lists from the game's inventory (guest thread).
void build_lists(vxm_quick_lists* out, int32_t code, int32_t ready, uint16_t last_used);

}  // namespace quick

namespace quick {

// The game side's host state (guest thread).
// No movie, no game menu unless frozen, in play, a living player.
bool play_check();
// 1 while the quick menu holds the game paused.
bool frozen_flag();
// The freeze switch: the game's pause depth, and on the way out the pad
// records cleared of all but the held action buttons and the game's pad
// resume called (guest registers and esp as before).
void set_freeze(bool on);
void drop_sound();
void hooks_reset_for_tests();

}  // namespace quick

namespace quick {

// Item records (guest thread): the record of an item number, 0 when it has
// none; a consumable's effect list with its kind (18 health, 19 ninpo), 0
// for anything else; the quick-menu category, 0 none.
uint32_t item_record(uint16_t n);
uint32_t effect_list(uint32_t rec, uint32_t* kind);
int32_t item_category(uint16_t n, uint32_t rec);
// 1 while a choice is being carried out.
bool equipping();
void frame_reset_for_tests();

}  // namespace quick
