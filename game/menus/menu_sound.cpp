// The game's menu sound. Its callers disagree on the arguments: (n, 64), the
// game's own form, or (0, n, 64). One helper makes every call so the form is
// chosen in one place; the game's own calls settle it once its translated
// code is here.
#include "game/menus/menus.h"
#include "runtime/recomp.h"

namespace {

constexpr uint32_t MENU_SOUND = 0x001E3400;
constexpr uint32_t SOUND_VOLUME = 64;
// true: (n, 64); false: (0, n, 64).
constexpr bool GAME_FORM = true;

}  // namespace

void vxm_menu_sound(uint32_t n) {
  // The callee may or may not remove its arguments: esp is put back either way.
  const uint32_t esp = g_regs.esp;
  if (GAME_FORM) {
    const uint32_t args[2] = {n, SOUND_VOLUME};
    recomp_call_guest(MENU_SOUND, args, 2, 0);
  } else {
    const uint32_t args[3] = {0, n, SOUND_VOLUME};
    recomp_call_guest(MENU_SOUND, args, 3, 0);
  }
  g_regs.esp = esp;
}
