// Stand-in for the arcade programs' own start-up until the arcade entry is
// built: it does what the game's launch handler expects of Selmarch and
// Quorvane (folders from the arguments or the environment, the log file,
// the launch unit in its arcade form, the received page) and then boots its
// executable headless and runs the entry point. VXM_TEST_ARCADE_FATAL makes
// it take the renderer-failure path afterwards, which hands back to the game
// with a notice.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/launch.h"
#include "kernel/kernel.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"
#include "runtime/win32_thread.h"

extern "C" void xbe_entry_point(void);

namespace {

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> data;
  FILE* f = fopen(path, "rb");
  if (!f) return data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

// "Selmarch" or "Quorvane": the program's own file name.
void program_name(char* out, size_t size) {
  char exe[VXM_PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  const char* slash = strrchr(exe, '/');
  snprintf(out, size, "%s", slash ? slash + 1 : "Selmarch");
}

}  // namespace

[[noreturn]] void nv2a_renderer_fatal(const char* message) {
  fprintf(stderr, "[ARCADE] the renderer could not start: %s\n", message);
  vxm_launch_hand_back("The arcade cannot run on this GPU");
  _exit(1);
}

int main(int argc, char** argv) {
  char game[VXM_PATH_MAX], save[VXM_PATH_MAX];
  const char* env_game = getenv("VXM_GAME_DIR");
  snprintf(game, sizeof game, "%s", argc > 1 ? argv[1] : env_game && *env_game ? env_game : "game");
  if (argc > 2) snprintf(save, sizeof save, "%s", argv[2]);
  else vxm_default_save_dir(save, sizeof save);
  vxm_launch_log_to_file(save, "log-pellory.txt");
  unsetenv("NV2A_NO_DRAWS");
  unsetenv("NV2A_NO_PREWARM");
  const char* renderer = getenv("VXM_RENDERER");
  if (renderer && strcmp(renderer, "null") != 0) unsetenv("VXM_RENDERER");
  vxm_launch_set_arcade(1);
  vxm_launch_init(game, save, vxm_launch_window_w(), vxm_launch_window_h(), vxm_launch_fullscreen());

  char name[256], path[VXM_PATH_MAX + 300];
  program_name(name, sizeof name);
  snprintf(path, sizeof path, "%s/%s.xbe", game, name);
  const std::vector<uint8_t> xbe = read_file(path);
  fprintf(stderr, "[ARCADE] %s: %s (%zu bytes), window %dx%d mode %d\n", name, path, xbe.size(),
          vxm_launch_window_w(), vxm_launch_window_h(), vxm_launch_fullscreen());
  compat_signal_stack();
  vcpu_attach(0);
  if (xbe.empty() || !xbox_MemoryLayoutInit(xbe.data(), xbe.size())) {
    fprintf(stderr, "[ARCADE] cannot load %s\n", path);
    return 1;
  }
  xbox_kernel_init();
  xbox_path_init(game, save);
  xbox_kernel_bridge_init();
  g_regs.esp = XBOX_BOOT_ESP;
  recomp_dispatch_init();
  xbe_entry_point();
  if (const char* fatal = getenv("VXM_TEST_ARCADE_FATAL")) nv2a_renderer_fatal(fatal);
  printf("Game returned.\n");
  return 0;
}
