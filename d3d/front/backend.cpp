// The renderer interface's defaults and the table of upward calls.
#include <cstdio>
#include <cstdlib>

#include "d3d/front/d3d_front.h"
#include "runtime/log.h"

namespace gpu {

// Gives the renderer its process-wide variables and the table of pointers through which it calls
// up into the surrounding program. The table begins as a full set of defaults, so code calling
// through Hooks needs no null test. InstallHooks lays another table over it, entry by entry, and
// Hooks returns the live table by reference. CreateBackend is weak: a strong definition linked
// elsewhere replaces it, and otherwise the set-up receives a back end whose Init fails.
std::atomic<int32_t> g_interp{0};
uint8_t g_init_retry = 0;
uint32_t g_draw_node = 0;
uint32_t g_draw_stack[8] = {};
int32_t g_draw_stack_n = 0;

namespace {

// Stands in until the Vulkan back end is linked: it never starts, so the
// set-up takes its failure path.
class NoBackend final : public NullBackend {
 public:
  NoBackend() : NullBackend(false) {}
  bool Init(int, int) override {
    vxm_log("[D3D] no renderer is linked into this program\n");
    return false;
  }
};

// Targets for the data pointers in kDefaults, so reads and writes through them are valid before
// InstallHooks runs. They start at zero, and a zero s_gpu_model makes d3d_block_on_time_wait
// return at once.
uint32_t s_frame_draws, s_frame_3d_draws;
int32_t s_frame_done_2d, s_fps_target_h, s_trace_request, s_gpu_model;
uint64_t s_host_presents;

void NoTick() {}
// About 2.370, the shape of a 2560 x 1080 panel, rather than the literal 21/9 = 2.333.
float Aspect219() { return 64.0f / 27.0f; }
float HudShape() { return 1.0f; }
int32_t Zero() { return 0; }
int32_t NoPicture(uint32_t*, int32_t, int32_t*, int32_t*, uint32_t*) { return 0; }
// The size is 2.1% of the height, held to 9..40 and rounded; `ratio` tells how far the ideal
// differs from it. Height 1080 gives 22.68, size 23, ratio 0.986; height 300 gives 6.3, size 9,
// ratio 0.7. The lower bound also keeps the divisor above zero.
int32_t FpsCap(int32_t height, float* ratio) {
  float x = 0.021f * static_cast<float>(height);
  float clamped = x < 9.0f ? 9.0f : (x > 40.0f ? 40.0f : x);
  int32_t size = static_cast<int32_t>(clamped + 0.5f);
  if (ratio) *ratio = x / static_cast<float>(size);
  return size;
}
int32_t NoCrosshair(uint32_t*, int32_t) { return 0; }
int32_t NoLayer(uint32_t*) { return 0; }
int32_t NoSetting(int32_t) { return 0; }
void NoSetSetting(int32_t, int32_t) {}
void Fatal(const char* message) {
  std::fprintf(stderr, "[D3D] %s\n", message);
  std::exit(1);
}

// The initialiser is positional, so its order must follow the members of ShellHooks. Neighbours
// often share a signature, and a swapped pair would still compile.
constexpr ShellHooks kDefaults = {
    NoTick,     Aspect219, HudShape,  Zero,         Zero,           Zero,          NoPicture,
    Zero,       NoPicture, FpsCap,    NoCrosshair,  NoLayer,        Zero,          &s_frame_draws,
    &s_frame_3d_draws, &s_frame_done_2d, &s_fps_target_h, NoSetting, NoSetSetting, Fatal,
    &s_trace_request,  &s_gpu_model,     &s_host_presents,
};

ShellHooks s_hooks = kDefaults;

// Null means "not supplied" and leaves the earlier entry, so a partial table is enough and no
// entry can become null again.
template <typename T>
void Take(T& to, T from) {
  if (from) to = from;
}

}  // namespace

__attribute__((weak)) std::unique_ptr<Backend> CreateBackend() { return std::make_unique<NoBackend>(); }

const ShellHooks& Hooks() { return s_hooks; }

// A new member of ShellHooks needs a line here and a default in kDefaults; without the line, an
// installed value would be ignored.
void InstallHooks(const ShellHooks& h) {
  Take(s_hooks.frame_tick, h.frame_tick);
  Take(s_hooks.aspect_21_9, h.aspect_21_9);
  Take(s_hooks.hud_shape, h.hud_shape);
  Take(s_hooks.stretched_2d, h.stretched_2d);
  Take(s_hooks.screen_flags_2d, h.screen_flags_2d);
  Take(s_hooks.bow_aiming, h.bow_aiming);
  Take(s_hooks.fps_picture, h.fps_picture);
  Take(s_hooks.version_shown, h.version_shown);
  Take(s_hooks.version_picture, h.version_picture);
  Take(s_hooks.fps_cap, h.fps_cap);
  Take(s_hooks.crosshair_picture, h.crosshair_picture);
  Take(s_hooks.quick_layer, h.quick_layer);
  Take(s_hooks.quick_frozen, h.quick_frozen);
  Take(s_hooks.frame_draws, h.frame_draws);
  Take(s_hooks.frame_3d_draws, h.frame_3d_draws);
  Take(s_hooks.frame_done_2d, h.frame_done_2d);
  Take(s_hooks.fps_target_h, h.fps_target_h);
  Take(s_hooks.pc_setting, h.pc_setting);
  Take(s_hooks.pc_set_setting, h.pc_set_setting);
  Take(s_hooks.renderer_fatal, h.renderer_fatal);
  Take(s_hooks.trace_request, h.trace_request);
  Take(s_hooks.gpu_model, h.gpu_model);
  Take(s_hooks.host_presents, h.host_presents);
}

}  // namespace gpu
