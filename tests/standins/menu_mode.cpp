// In-game menus, menu mode and drawn items: the settable answers for the
// shell's tests; marks, records and the menus' frame count do nothing.
#include "tests/standins/menus_state.h"
#include "tests/standins/standins.h"

// Answers the menu queries from the shared StandinMenus object, which the setters in
// menus_state.cpp fill. The menu_up flag is atomic and read without the lock; the other answers
// are read under the object's mutex. The drawing calls are empty, so the item list holds only what
// a test put there.
int32_t vxm_menu_up_controls(void) { return standin_menus().menu_up; }

int32_t vxm_menu_up(void) {
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  return standin_menus().menu_up_recent;
}

int32_t vxm_menu_items(vxm_menu_item* buffer, int32_t capacity) {
  StandinMenus& m = standin_menus();
  std::lock_guard<std::mutex> lock(m.mu);
  int32_t n = 0;
  // The result counts the items copied, not those held: 5 items with a capacity of 3 give 3. A
  // capacity of 0 or less copies nothing.
  for (; n < capacity && n < static_cast<int32_t>(m.items.size()); n++) buffer[n] = m.items[n];
  return n;
}

int32_t vxm_engine_rows(int32_t* first) {
  StandinMenus& m = standin_menus();
  std::lock_guard<std::mutex> lock(m.mu);
  // With no rows *first stays untouched, so a caller must check the count before using it.
  if (m.engine_rows > 0) *first = m.engine_first;
  return m.engine_rows;
}

int32_t vxm_engine_row(void) {
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  return standin_menus().engine_row;
}

void vxm_menu_frame(void) {}
uint32_t vxm_game_frames(void) { return 0; }
void vxm_menu_mark(void) {}
void vxm_menu_add_item(uint32_t, uint32_t, uint32_t, float, float, float, float, float) {}
void vxm_menu_glyph(uint32_t, float, float, float, float, float) {}
void vxm_menu_engine_pass(void) {}
