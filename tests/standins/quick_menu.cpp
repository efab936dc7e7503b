// In-game menus, the quick menu: doubles only (the real state is in
// game_menus). The shell's tests set its answers; the poll does nothing.
#include "tests/standins/menus_state.h"

int32_t vxm_quick_frozen(void) { return standin_menus().quick_frozen; }
int32_t vxm_quick_controls_active(void) { return standin_menus().quick_active; }

int32_t vxm_quick_event(const SDL_Event*) {
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  return standin_menus().quick_consumes;
}

void vxm_quick_poll(void) {}
