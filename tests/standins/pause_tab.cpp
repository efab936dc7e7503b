// In-game menus, the pause Settings tab: its page settable; every hit test
// answers the one configured code and is recorded with its position.
#include "tests/standins/menus_state.h"
#include "tests/standins/standins.h"

int32_t vxm_pause_tab_page(void) {
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  return standin_menus().tab_page;
}

namespace {
int32_t hit(const char* name, float x, float y) {
  standin_record(name, static_cast<uint64_t>(static_cast<int64_t>(x)),
                 static_cast<uint64_t>(static_cast<int64_t>(y)));
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  return standin_menus().tab_hit;
}
}  // namespace

int32_t vxm_pause_tab_hit(int32_t* side, float x, float y) {
  int32_t h = hit("vxm_pause_tab_hit", x, y);
  std::lock_guard<std::mutex> lock(standin_menus().mu);
  *side = standin_menus().tab_side;
  return h;
}

int32_t vxm_pause_exit_hit(float x, float y) { return hit("vxm_pause_exit_hit", x, y); }
int32_t vxm_confirm_hit(float x, float y) { return hit("vxm_confirm_hit", x, y); }
int32_t vxm_controls_hit(float x, float y) { return hit("vxm_controls_hit", x, y); }
