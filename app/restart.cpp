// The return to the game's main menu: the Start and Back phase that the
// per-frame poll carries on, and the re-execution of the game program when
// the game does not reach its title in time.
#include <SDL2/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/app_private.h"
#include "app/install/install.h"
#include "app/launch.h"
#include "app/launch_private.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "runtime/log.h"

namespace {

void push_quit() {
  SDL_Event quit = {};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

}  // namespace

void vxm_keep_game_for_restart(void) {
  const char* game = launch_game_dir();
  const char* save = launch_save_dir();
  const char* env = getenv("VXM_GAME_DIR");
  if (!*game || !*save || (env && *env)) return;
  vxm_remember_game(save, game);
}

void vxm_restart_to_menu(void) {
  vxm_tab_input& t = ui_tab();
  const uint64_t now = app_now_ms();
  t.pad_taken.store(0);
  t.give_back_pending.store(0);
  std::atomic_ref<int32_t>(usb_gamepad_block).store(0);
  t.main_menu_seen.store(0);
  t.begin_time = now;
  t.next_start_time = now;
  t.return_active.store(1);
  vxm_log("[MENU] Return to Main Menu: Start+Back\n");
  t.start_back_time.store(now);
}

void vxm_restart_program(void) {
  vxm_keep_game_for_restart();
  vxm_tab_input& t = ui_tab();
  char program[VXM_PATH_MAX];
  if (!launch_sibling_path(nullptr, program, sizeof program) || !t.argv || !t.argv[0]) {
    push_quit();
    return;
  }
  setenv("VXM_TO_MAIN_MENU", "1", 1);
  vxm_log("[MENU] Return to Main Menu: starting %s again\n", program);
  launch_cloexec_except(t.fd_open);
  launch_reset_signals();
  char* const argv[] = {t.argv[0], nullptr};
  execv(program, argv);
  vxm_log("[MENU] could not start again; exiting\n");
  push_quit();
}
