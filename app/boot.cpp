// The guest boot thread. It brings the
// guest machine up in a fixed order (each step needs the ones before it: the
// kernel's bridges write into the laid-out memory, the paths need the save
// folder the slot repair fixed, USB raises interrupts through the bound
// kernel) and then becomes the game's first guest thread.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/crash.h"
#include "app/image_file.h"
#include "app/launch.h"
#include "app/settings.h"
#include "app/startup.h"
#include "d3d/front/d3d_front.h"
#include "devices/audio/audio.h"
#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/kernel.h"
#include "nv2a/device/nv2a.h"
#include "runtime/exit_hooks.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"
#include "runtime/win32_thread.h"

extern "C" void xbe_entry_point(void);

namespace {

constexpr uint32_t XBE_ENTRY_FIELD = 0x128;
constexpr uint32_t XBE_RETAIL_ENTRY_KEY = 0xA8FC57AB;
constexpr uint32_t FENCE_DEVICE = 0x003D83C8;  // the GPU fence mirror when headless
constexpr uint32_t FENCE_PUT = 0x2C;
constexpr uint32_t FENCE_GET = 0x30;
constexpr uint32_t HRTF_TABLE_A = 0x00395430;
constexpr uint32_t HRTF_TABLE_B = 0x00383E70;

// The executable's entry point as its header gives it (the retail key).
uint32_t header_entry(const uint8_t* xbe, size_t size) {
  if (size < XBE_ENTRY_FIELD + 4) return 0;
  uint32_t word;
  memcpy(&word, xbe + XBE_ENTRY_FIELD, 4);
  return word ^ XBE_RETAIL_ENTRY_KEY;
}

void start_gpu_model() {
  if (!g_vxm_start.gpu_model) {
    xbox_Nv2aMirrorFence(FENCE_DEVICE, FENCE_PUT, FENCE_GET);
    return;
  }
  NV2AStartParams params = {};
  params.null_renderer = g_vxm_start.null_renderer ? 1 : 0;
  if (xbox_Nv2aVkStart(&params) != 0) {
    fprintf(stderr, "Cannot start the GPU.\n");
    exit(1);
  }
  g_vxm_gpu_model = 1;
}

}  // namespace

void vxm_boot_thread(void) {
  compat_signal_stack();
  g_vxm_boot_thread = pthread_self();
  vcpu_attach(0);

  char path[4200];
  snprintf(path, sizeof path, "%s/default.xbe", g_vxm_start.game_dir);
  size_t size = 0;
  uint8_t* xbe = vxm_read_image(path, &size);
  if (!xbe) {
    fprintf(stderr,
            "Cannot read %s\nPut the extracted disc in a 'game' directory next to the executable, or pass "
            "its path.\n",
            path);
    exit(1);
  }
  printf("XBE loaded: %zu bytes\n", size);
  if (!xbox_MemoryLayoutInit(xbe, size)) {
    fprintf(stderr, "Failed to initialize the Xbox memory layout.\n");
    exit(1);
  }
  g_xbox_mem_offset = reinterpret_cast<uintptr_t>(xbox_GetMemoryOffset());
  printf("Xbox memory mapped. Offset: 0x%llX\n", static_cast<unsigned long long>(g_xbox_mem_offset));

  start_gpu_model();
  if (getenv("RECOMP_AC97_READY") && !dsound_host_mixer()) {
    g_apu_state = mcpx_apu_init_standalone(xbox_GetMemoryBase());
    vxm_log("[BOOT] emulated APU %s\n", g_apu_state ? "up" : "FAILED to initialise");
  }
  vxm_audio_set_positional(static_cast<uint32_t>(vxm_pc_setting(23)));
  vxm_audio_set_output(vxm_pc_setting(25));
  dsound_hle_set_hrtf_tables(HRTF_TABLE_A, HRTF_TABLE_B);

  xbox_kernel_init();
  char save[VXM_PATH_MAX];
  vxm_default_save_dir(save, sizeof save);
  printf("Save directory: %s\n", save);
  vxm_save_slots_fix(save);
  xbox_path_init(g_vxm_start.game_dir, save);
  xbox_kernel_bridge_init();
  xbox_OhciInit();

  g_regs.esp = XBOX_BOOT_ESP;
  g_recomp_frame_hook = vxm_gpu_frame_reached;
  vxm_install_shell_hooks();
  if (!recomp_dispatch_init())
    vxm_log("[BOOT] flat dispatch unavailable; indirect calls will use the binary search\n");
  xbox_WatchdogStart();
  vxm_watch_setup();
  printf("Entry point: 0x%08X, ESP: 0x%08X\nStarting game...\n", header_entry(xbe, size), g_regs.esp);
  vxm_pc_menu_init();
  xbe_entry_point();
  printf("Game returned.\n");
  // Before exit(): its destructors would run first otherwise.
  vxm_exit_hooks_run();
  exit(0);
}
