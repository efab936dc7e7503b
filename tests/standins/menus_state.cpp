// The menus' settable answers and their setters.
#include "tests/standins/menus_state.h"
#include "tests/standins/standins.h"

// Holds the one StandinMenus object and the setters that tests fill it with. It is built on the
// first call, so it is ready whichever static initialiser or test asks first. The three flags of
// standin_menus_set are atomics written without the mutex; the other setters hold it for their
// whole update.
StandinMenus& standin_menus() {
  static StandinMenus s;
  return s;
}

void standin_menus_set(int32_t menu_up, int32_t quick_frozen, int32_t quick_active) {
  standin_menus().menu_up = menu_up;
  standin_menus().quick_frozen = quick_frozen;
  standin_menus().quick_active = quick_active;
}

void standin_menus_set_up(int32_t menu_up, int32_t quick_consumes) {
  // Calling standin_menus() again while holding mu is fine, because the accessor takes no lock of
  // its own.
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  standin_menus().menu_up_recent = menu_up;
  standin_menus().quick_consumes = quick_consumes;
}

void standin_menus_set_items(const vxm_menu_item* items, int32_t count) {
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  // Copies the items over the old list; items must point to at least count entries, and 0 empties
  // the list.
  standin_menus().items.assign(items, items + count);
}

void standin_menus_set_engine(int32_t rows, int32_t first, int32_t row) {
  StandinMenus& m = standin_menus();
  std::lock_guard<std::mutex> lock(m.mu);
  m.engine_rows = rows;
  m.engine_first = first;
  m.engine_row = row;
}

void standin_menus_set_tab(int32_t page, int32_t hit, int32_t side) {
  StandinMenus& m = standin_menus();
  std::lock_guard<std::mutex> lock(m.mu);
  m.tab_page = page;
  m.tab_hit = hit;
  m.tab_side = side;
}
