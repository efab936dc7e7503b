// The game's entries in the Direct3D front end's hook table. Entries the later
// game units own keep the front end's defaults until they exist.
#include "d3d/front/d3d_front.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"

// vxm_frame_draws, vxm_frame_3d_draws and vxm_frame_done_2d live with the
// widescreen logic that reads them, so that the shell's queries do not pull
// the front end into binaries without it. vxm_fps_target_h is the
// frame-rate pictures' (game/menus), which the arcade programs link without
// this library.

namespace {

// The table's picture form: a signed capacity and an unsigned generation.
template <int32_t (*take)(uint32_t*, uint64_t, int32_t*, int32_t*, int32_t*)>
int32_t picture(uint32_t* pixels, int32_t capacity, int32_t* width, int32_t* height, uint32_t* generation) {
  int32_t g = static_cast<int32_t>(*generation);
  const int32_t got = take(pixels, capacity > 0 ? uint64_t(capacity) : 0, width, height, &g);
  *generation = static_cast<uint32_t>(g);
  return got;
}

// The quick menu and the crosshair are straight-alpha pictures, while the
// renderer lays every picture as colour + (1 - alpha) x background: they are
// premultiplied on their way to it.
void premultiply(uint32_t* pixels, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = pixels[i], a = p >> 24;
    if (a == 255) continue;
    uint32_t out = p & 0xFF000000u;
    for (int shift : {16, 8, 0}) out |= ((((p >> shift) & 0xFF) * a + 127) / 255) << shift;
    pixels[i] = out;
  }
}

int32_t quick_layer(uint32_t* pixels) {
  const int32_t drawn = vxm_quick_layer(pixels);
  if (pixels && drawn) premultiply(pixels, size_t(VXM_QUICK_WIDTH) * VXM_QUICK_HEIGHT);
  return drawn;
}

int32_t crosshair_picture(uint32_t* pixels, int32_t side) {
  const int32_t made = vxm_crosshair_picture(pixels, side);
  if (made && side > 0) premultiply(pixels, size_t(side) * size_t(side));
  return made;
}

}  // namespace

void vxm_game_front_install(void) {
  gpu::ShellHooks hooks{};
  hooks.frame_tick = vxm_frame_tick;
  hooks.aspect_21_9 = vxm_aspect_21_9;
  hooks.hud_shape = vxm_hud_shape;
  hooks.stretched_2d = vxm_2d_stretched;
  hooks.screen_flags_2d = vxm_2d_screen_flags;
  hooks.bow_aiming = vxm_bow_aiming;
  hooks.crosshair_picture = crosshair_picture;
  hooks.quick_layer = quick_layer;
  hooks.quick_frozen = vxm_quick_frozen;
  hooks.frame_draws = &vxm_frame_draws;
  hooks.frame_3d_draws = &vxm_frame_3d_draws;
  hooks.frame_done_2d = &vxm_frame_done_2d;
  hooks.fps_target_h = &vxm_fps_target_h;
  hooks.fps_cap = vxm_fps_cap;
  hooks.fps_picture = picture<vxm_fps_picture>;
  hooks.version_shown = vxm_version_shown;
  hooks.version_picture = picture<vxm_version_picture>;
  gpu::InstallHooks(hooks);
}
