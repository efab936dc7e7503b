// vxm-ui-title: the game program's start-up reduced to what the window, the
// settings screen and the overlay need, on the SDL stand-in window. It stands
// in for the game program until the start-up unit lands, which takes these
// calls over.
#include <SDL2/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/settings.h"
#include "app/ui.h"
#include "app/window/sdl_window.h"

int main(int argc, char** argv) {
  vxm_app_id_setup();
  vxm_set_argv(argv);
  vxm_settings record;
  vxm_settings_load(&record);
  bool settings = false;
  for (int i = 1; i < argc; i++) settings |= strcmp(argv[i], "--settings") == 0;
  if (settings && !getenv("VXM_NO_SETTINGS") && !vxm_launcher_run(&record)) return 0;
  vxm_menu_set_running(&record);
  vxm_app_icon_setup(nullptr);
  if (nv2a_window_create("Vexmoor", record.window_width, record.window_height, record.fullscreen,
                         record.vsync, vxm_settings_aspect_ratio(&record)) != 0)
    return 1;
  while (nv2a_window_pump()) SDL_Delay(2);
  printf("Window closed.\n");
  fflush(nullptr);
  _exit(0);
}
