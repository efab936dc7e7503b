// In-game menus: settable menu and quick-menu state, menu items and hit tests.
#include "game/menus/menus.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "tests/standins/standins.h"

namespace {
// Serves the menu, quick-menu and pause-tab queries from file-level state that the standin_menus_*
// setters fill. The three flags of standin_menus_set are atomics; items, engine rows and tab
// answers are guarded by s_ui_mu. Values stay until they are set again, so a test that depends on
// a default must put it back itself.
std::atomic<int32_t> s_menu_up{0};
std::atomic<int32_t> s_quick_frozen{0};
std::atomic<int32_t> s_quick_active{0};
}  // namespace

void standin_menus_set(int32_t menu_up, int32_t quick_frozen, int32_t quick_active) {
  s_menu_up = menu_up;
  s_quick_frozen = quick_frozen;
  s_quick_active = quick_active;
}

int32_t vxm_menu_up_controls(void) { return s_menu_up; }
int32_t vxm_quick_frozen(void) { return s_quick_frozen; }
int32_t vxm_quick_controls_active(void) { return s_quick_active; }

// Menu items, engine rows and the pause tab's page and hit tests, settable.
namespace {
std::mutex s_ui_mu;
std::vector<vxm_menu_item> s_items;
int32_t s_menu_up_recent = 0;
int32_t s_quick_consumes = 0;
int32_t s_engine_rows = 0;
int32_t s_engine_first = 0;
int32_t s_engine_row = -1;
int32_t s_tab_page = 0;
// Starts at -1, so until standin_menus_set_tab runs the hit tests return -1 and not code 0.
int32_t s_tab_hit = -1;
int32_t s_tab_side = 0;
}  // namespace

void standin_menus_set_up(int32_t menu_up, int32_t quick_consumes) {
  s_menu_up_recent = menu_up;
  s_quick_consumes = quick_consumes;
}

void standin_menus_set_items(const vxm_menu_item* items, int32_t count) {
  std::lock_guard<std::mutex> lock(s_ui_mu);
  // Replaces the whole list with copies, so the caller's array may go away afterwards. A count of
  // 0 empties the list; a negative count is not allowed.
  s_items.assign(items, items + count);
}

void standin_menus_set_engine(int32_t rows, int32_t first, int32_t row) {
  std::lock_guard<std::mutex> lock(s_ui_mu);
  s_engine_rows = rows;
  s_engine_first = first;
  s_engine_row = row;
}

void standin_menus_set_tab(int32_t page, int32_t hit, int32_t side) {
  std::lock_guard<std::mutex> lock(s_ui_mu);
  s_tab_page = page;
  s_tab_hit = hit;
  s_tab_side = side;
}

// The event is never read, so its content has no effect on the answer.
int32_t vxm_quick_event(const SDL_Event*) { return s_quick_consumes; }
int32_t vxm_menu_up(void) { return s_menu_up_recent; }

int32_t vxm_menu_items(vxm_menu_item* buffer, int32_t capacity) {
  std::lock_guard<std::mutex> lock(s_ui_mu);
  int32_t n = 0;
  // Stops at the smaller of capacity and list size, and returns the number copied: 2 items with a
  // capacity of 8 give 2.
  for (; n < capacity && n < static_cast<int32_t>(s_items.size()); n++) buffer[n] = s_items[n];
  return n;
}

int32_t vxm_engine_rows(int32_t* first) {
  std::lock_guard<std::mutex> lock(s_ui_mu);
  // *first is written only when there are rows; otherwise it keeps the caller's value.
  if (s_engine_rows > 0) *first = s_engine_first;
  return s_engine_rows;
}

int32_t vxm_engine_row(void) {
  std::lock_guard<std::mutex> lock(s_ui_mu);
  return s_engine_row;
}

int32_t vxm_pause_tab_page(void) {
  std::lock_guard<std::mutex> lock(s_ui_mu);
  return s_tab_page;
}

// Every hit test answers the one configured code; the call is recorded with
// the page it belongs to.
namespace {
int32_t hit(const char* name, float x, float y) {
  // Going through int64_t cuts the fraction and keeps the sign, where a direct cast of a negative
  // float to unsigned would be undefined. 12.7 is recorded as 12 and -3.5 as 0xFFFFFFFFFFFFFFFD.
  standin_record(name, static_cast<uint64_t>(static_cast<int64_t>(x)),
                 static_cast<uint64_t>(static_cast<int64_t>(y)));
  // Taken only after standin_record has returned, so this lock is never held together with the
  // recorder's own.
  std::lock_guard<std::mutex> lock(s_ui_mu);
  return s_tab_hit;
}
}  // namespace

int32_t vxm_pause_tab_hit(int32_t* side, float x, float y) {
  // Must run before the lock below: hit() takes s_ui_mu itself, and a std::mutex locked twice by
  // one thread is undefined behaviour, in practice a deadlock.
  int32_t h = hit("vxm_pause_tab_hit", x, y);
  std::lock_guard<std::mutex> lock(s_ui_mu);
  *side = s_tab_side;
  return h;
}

int32_t vxm_pause_exit_hit(float x, float y) { return hit("vxm_pause_exit_hit", x, y); }
int32_t vxm_confirm_hit(float x, float y) { return hit("vxm_confirm_hit", x, y); }
int32_t vxm_controls_hit(float x, float y) { return hit("vxm_controls_hit", x, y); }

void vxm_pc_menu_init(void) { standin_record("vxm_pc_menu_init"); }
void vxm_quick_set_game_dir(const char*) { standin_record("vxm_quick_set_game_dir"); }
void vxm_quick_poll(void) {}
