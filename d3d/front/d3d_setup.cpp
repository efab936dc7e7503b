// Set-up of the renderer on the first intercepted call, and the run-time
// switch of the interpolation level at every present.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "d3d/front/hle_private.h"
#include "nv2a/device/nv2a.h"
#include "runtime/exit_hooks.h"
#include "runtime/log.h"

extern "C" {
int32_t vxm_render_threaded = 0;
}

namespace gpu {
namespace {

// `VXM_D3D_THREAD` decides when present; otherwise the settings do.
bool RecordingWanted(int32_t level) {
  if (const char* t = getenv("VXM_D3D_THREAD")) return std::strcmp(t, "0") != 0;
  return Hooks().pc_setting(30) != 0 || level != 0;
}

// Long enough for a pipeline build and a cache save through a software
// driver with validation on a loaded machine; past it the exit goes on.
constexpr int EXIT_WAIT_MS = 5000;

// exit() runs the Vulkan loader's, driver's and validation layer's exit
// destructors, then the static ones of this program; the back end's threads
// (render thread, compiler, pipeline makers, cache save) would still draw
// into the former, and destroying the back end in the latter would use the
// device after them. So the threads stop here, before the NV2A renderer
// parks the FIFO thread and its presenter (the recorder's gate holds the
// FIFO), and the back end is never destroyed. The calling thread keeps the
// virtual CPU, so no guest thread draws meanwhile.
void StopForExit() {
  std::unique_ptr<Backend>& backend = g_dispatch.d3d_backend;
  if (!backend) return;
  backend->StopForExit(EXIT_WAIT_MS);
  (void)backend.release();
}

void InstallExitHook() {
  static std::once_flag hook;
  std::call_once(hook, [] {
    // Added after the NV2A renderer's hook, so run before it.
    nv2a_exit_hook_install();
    vxm_exit_hook_add(StopForExit);
  });
}

void Wrap(const char* why) {
  g_dispatch.d3d_backend = CreateThreadedBackend(std::move(g_dispatch.d3d_backend));
  vxm_render_threaded = 1;
  vxm_log("[D3D] drawing from a recording of the calls%s\n", why);
}

}  // namespace

void d3d_hle_setup() {
  Dispatch& d = g_dispatch;
  d.d3d_hle_ready = 1;
  const char* renderer = getenv("VXM_RENDERER");
  d.d3d_mirror = !(renderer && std::strcmp(renderer, "d3d") == 0);
  // Reset once: state the game set while the shared device was not ready yet
  // must survive the retries.
  if (!d.state_reset) {
    g_state.Reset();
    d.state_reset = 1;
  }
  d.d3d_backend.reset();
  d.d3d_backend = CreateBackend();
  if (!d.d3d_backend->Init(640, 480)) {
    d.d3d_backend.reset();
    if (g_init_retry) {
      g_init_retry = 0;
      d.d3d_hle_ready = 0;
      return;
    }
    vxm_log("[D3D] renderer init failed\n");
    if (!d.d3d_mirror) {
      Hooks().renderer_fatal("The renderer could not start on this GPU (details above in the log).");
      std::exit(1);
    }
  }
  if (d.d3d_backend) InstallExitHook();
  const char* interp = getenv("VXM_INTERP");
  int32_t level;
  if (interp) {
    long long v = std::strtoll(interp, nullptr, 10);
    level = v < 1 ? 0 : (v > 3 ? 3 : int32_t(v));
  } else {
    level = Hooks().pc_setting(45);
  }
  g_interp.exchange(level);
  d.d3d_interp_fixed = interp != nullptr;
  if (d.d3d_backend && RecordingWanted(level)) Wrap("");
  vxm_log("[D3D] renderer on (%s)\n", d.d3d_mirror ? "mirroring the NV2A emulation" : "drawing to the window");
}

void d3d_hle_interp_switch() {
  Dispatch& d = g_dispatch;
  if (d.d3d_interp_fixed) return;
  static const char* flip = getenv("VXM_DEBUG_INTERP_FLIP");
  if (flip && unlink(flip) == 0) Hooks().pc_set_setting(45, (Hooks().pc_setting(45) + 1) % 4);
  int32_t level = Hooks().pc_setting(45);
  if (level == g_interp.load(std::memory_order_acquire)) return;
  if (level != 0 && d.d3d_backend && vxm_render_threaded == 0) {
    const char* t = getenv("VXM_D3D_THREAD");
    if (t && std::strcmp(t, "0") == 0) return;
    Wrap(" (for Frame Interpolation)");
  }
  g_interp.store(level, std::memory_order_release);
}

}  // namespace gpu
