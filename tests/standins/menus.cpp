// In-game menus: settable menu and quick-menu state.
#include "game/menus/menus.h"

#include <atomic>

#include "tests/standins/standins.h"

namespace {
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
