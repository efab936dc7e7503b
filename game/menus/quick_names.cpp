// The quick menu's item names: which sprite and display name an item number
// shows. The table is the game's own data, not filled here: while it is
// empty no item has a picture and the quick menu lists nothing.
#include "game/menus/quick_private.h"
#include "runtime/log.h"

const quick::NameTable quick::kItemNames = {nullptr, 0, nullptr, 0};

void quick::report_names() {
  static bool said = false;
  if (said || kItemNames.case_count > 0) return;
  said = true;
  vxm_log("[QUICK] the item-name table is empty: no item has a picture, so the quick menu lists nothing\n");
}
