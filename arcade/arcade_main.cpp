// main of the arcade programs: folders, log file, environment fix-ups, the
// launch unit in its arcade form and the window, then the boot thread; the
// main thread only pumps the window. There is no orderly guest shut-down.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arcade/arcade.h"
#include "d3d/front/dsound/d3d_dsound.h"
#include "devices/audio/audio.h"
#include "devices/usb/usb.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/win32_except.h"

namespace {

constexpr size_t BOOT_STACK = 64u << 20;
constexpr useconds_t PUMP_PAUSE_US = 2000;

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

void set_if_unset(const char* name, const char* value) {
  if (!getenv(name)) setenv(name, value, 1);
}

// Never replaces a value the user or the launching program set.
void environment_fixups() {
  unsetenv("NV2A_NO_DRAWS");
  unsetenv("NV2A_NO_PREWARM");
  const char* renderer = getenv("VXM_RENDERER");
  if (renderer && strcmp(renderer, "null") != 0) unsetenv("VXM_RENDERER");
  if (!dsound_host_mixer()) set_if_unset("RECOMP_AC97_READY", "1");
  if (const char* output = getenv("VXM_AUDIO_OUTPUT"))
    dsound_hle_set_output(static_cast<int32_t>(strtol(output, nullptr, 10)));
  set_if_unset("RECOMP_USB", "1");
  set_if_unset("NV2A_TEX_FILTER", "original");
}

void* boot_entry(void*) { vxm_arcade_boot(); }

bool start_boot_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool ok = pthread_attr_setstacksize(&attr, BOOT_STACK) == 0 &&
                  pthread_create(&thread, &attr, boot_entry, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_detach(thread);
  return ok;
}

}  // namespace

int vxm_arcade_main(int argc, char** argv, const char* xbe) {
  vxm_arcade_start& a = g_vxm_arcade;
  a.xbe = xbe;
  const char* game_env = getenv("VXM_GAME_DIR");
  copy_text(a.game_dir, sizeof a.game_dir, argc > 1 ? argv[1] : game_env ? game_env : "game");
  // An empty VXM_SAVE_DIR counts as unset: the save folder (and the page file
  // written into it) would otherwise land in the root folder.
  if (argc > 2) copy_text(a.save_dir, sizeof a.save_dir, argv[2]);
  else vxm_default_save_dir(a.save_dir, sizeof a.save_dir);

  vxm_launch_log_to_file(a.save_dir, "log-pellory.txt");
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  printf("=== Orrivane (NES) from Vexmoor - Static Recompilation ===\nGame directory: %s\n", a.game_dir);
  AddVectoredExceptionHandler(1, vxm_arcade_fault_handler);

  environment_fixups();
  vxm_launch_set_arcade(1);
  const int32_t width = vxm_launch_window_w(), height = vxm_launch_window_h();
  const int32_t mode = vxm_launch_fullscreen();
  vxm_launch_init(a.game_dir, a.save_dir, width, height, mode);

  const char* renderer = getenv("VXM_RENDERER");
  const bool window = !(renderer && strcmp(renderer, "null") == 0);
  if (window) {
    if (nv2a_window_create("Orrivane", width, height, mode, 1, 4.0 / 3.0) != 0) {
      fprintf(stderr, "Cannot open the window.\n");
      return 1;
    }
    xbox_InputInit();
  }
  if (!start_boot_thread()) {
    fprintf(stderr, "Cannot start the guest thread.\n");
    return 1;
  }
  if (!window)
    for (;;) pause();
  while (nv2a_window_pump()) usleep(PUMP_PAUSE_US);
  printf("Window closed.\n");
  fflush(nullptr);
  _exit(0);
}
