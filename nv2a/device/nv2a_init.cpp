// Device initialisation: the configuration, the state's reset values, the
// timers and the model's threads.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_private.h"

extern "C" {
NV2ARendererConfig g_config = {2, 0, 1, nullptr};
}

double g_nv2a_refresh_rate = 60.0;  // see nv2a_refresh_rate_from

namespace {

constexpr int32_t RENDERER_NULL = 0;
constexpr int32_t RENDERER_VULKAN = 2;
constexpr double REFRESH_HZ_DEFAULT = 60.0;
constexpr double REFRESH_HZ_MIN = 10.0;

void reset_state(NV2ADeviceState* d, const NV2AVkInitParams* p) {
  d->pci_id = 0x02A010DE;
  d->pci_command = 0;
  d->pci_class = 0x030000A1;
  d->vram = {p->vram, p->vram_size};
  d->vram_ptr = p->vram;
  d->ramin = {p->ramin, 0x100000};
  d->ramin_ptr = p->ramin;
  nv2a_display_reset(d);
  nv2a_engines_reset(d);
  memset(d->pvideo.regs, 0, sizeof d->pvideo.regs);
  memset(d->pfb.regs, 0, sizeof d->pfb.regs);
  d->pmc = {};
  d->pcrtc.pending_interrupts = 0;
  d->pcrtc.enabled_interrupts = 0;
  d->pcrtc.raster = 0;
  d->ptimer.pending = 0;
  d->ptimer.enabled = 0;
}

}  // namespace

// The environment rate wins over the requested one, which wins over 60 Hz. With a request of 75,
// an environment value of 50 gives 50, but 5 is below its minimum of 10 and leaves 75; a request
// of 0.5 falls back to 60.
double nv2a_refresh_rate_from(double requested) {
  static const double env_rate = [] {
    const char* s = getenv("NV2A_REFRESH_HZ");
    // Unset or non-numeric text becomes 0.0, which fails the minimum of 10 and so overrides
    // nothing.
    return s ? strtod(s, nullptr) : 0.0;
  }();
  auto usable = [](double hz, double min) {
    return std::isfinite(hz) && hz >= min && hz <= NV2A_REFRESH_HZ_MAX;
  };
  double rate = usable(requested, 1.0) ? requested : REFRESH_HZ_DEFAULT;
  return usable(env_rate, REFRESH_HZ_MIN) ? env_rate : rate;
}

void nv2a_device_setup(const NV2AVkInitParams* params) {
  nv2a_device_set_params(params);
  g_config.validation = params->validation;
  g_config.surface_scale = params->render_scale < 2 ? 1 : params->render_scale;
  g_config.renderer = params->null_renderer ? RENDERER_NULL : RENDERER_VULKAN;
  g_nv2a_refresh_rate = nv2a_refresh_rate_from(params->refresh_rate);

  NV2ADeviceState* d = nv2a_vk_state();
  // Timer callbacks run under this lock too, so one hold covers the whole reset and the timer
  // setup.
  bql_lock();
  reset_state(d, params);
  ptimer_init(&d->ptimer);
  bql_unlock();
}

// The order counts: the state and refresh rate are set before the FIFO and vertical blank threads
// start, and the graphics engine is initialised before the FIFO can feed it.
extern "C" int nv2a_vk_init(const NV2AVkInitParams* params) {
  nv2a_device_setup(params);
  nv2a_pace_enabled();
  NV2ADeviceState* d = nv2a_vk_state();
  pgraph_init(d);
  pfifo_start(d);
  nv2a_vblank_start();
  return 0;
}
