// The overlay menu: the program's own options screen that the presenter
// shows over the frozen game picture. Input comes from the main thread's
// event hook through the overlay queue and from pad 1 directly; the settings
// are edited on a working copy and applied when the player resumes.
#include <SDL2/SDL.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/app_private.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "devices/audio/audio.h"
#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"

CodeRing<32> vxm_overlay_queue;

namespace {


constexpr uint64_t kRepeatFirstMs = 380;
constexpr uint64_t kRepeatMs = 90;
constexpr uint64_t kTestKeyMs = 120;

struct BitCode {
  uint32_t bit;
  int32_t code;
};
constexpr BitCode kPadCodes[] = {{PAD_UP, 1}, {PAD_DOWN, 2}, {PAD_LEFT, 3}, {PAD_RIGHT, 4},
                                 {PAD_A, 5},  {PAD_B, 6},    {PAD_START, 6}};

void set_block(int32_t on) { std::atomic_ref<int32_t>(usb_gamepad_block).store(on); }

bool same(const vxm_settings& a, const vxm_settings& b) { return memcmp(&a, &b, sizeof a) == 0; }

void take_touch(vxm_settings* copy, const vxm_settings& live) {
  copy->touch_layout = live.touch_layout;
  copy->touch_opacity = live.touch_opacity;
  copy->touch_autohide = live.touch_autohide;
}

void open_now(vxm_overlay_state& o) {
  ++o.opens;
  o.open.store(1);
  vxm_log("[MENU] opened\n");
  o.open_request.store(0);
  {
    std::lock_guard<std::mutex> lock(o.copy_mu);
    vxm_settings_live(&o.copy);
  }
  o.row = 10;
  o.quit_armed = 0;
  o.held_bit = 0;
  o.last_pad_bits.store(ui_pad_bits());
  while (vxm_overlay_queue.take() != 0) {
  }
  set_block(1);
  apu_host_pause(1);
}

// A mouse entry in canvas units: the row under it, hover selects, a click acts.
void mouse_entry(vxm_overlay_state& o, uint32_t entry) {
  float px = static_cast<float>((entry >> 14) & 0x3FFF);
  float py = static_cast<float>(entry & 0x3FFF);
  float x = (px - o.x_offset) / o.scale;
  float y = (py - o.y_offset) / o.scale;
  int32_t row = -1;
  for (int32_t k = 0; k < 10 && row < 0; k++)
    if (y >= 126 + 42 * k && y < 162 + 42 * k && x >= 60 && x < 900) row = k;
  if (row < 0 && x >= 330 && x < 630) {
    if (y >= 562 && y < 598) row = 10;
    if (y >= 604 && y < 640) row = 11;
  }
  if (row < 0) return;
  if (row != o.row) o.quit_armed = 0;
  o.row = row;
  if (!(entry & OVERLAY_CLICK)) return;
  int32_t code = 5;
  if (row < 10 && x >= 830) code = 4;
  if (row < 10 && x >= 530 && x < 610) code = 3;
  vxm_overlay_action(code);
}

void pad_input(vxm_overlay_state& o, uint64_t now) {
  uint32_t bits = ui_pad_bits();
  uint32_t pressed = bits & ~o.last_pad_bits.load(std::memory_order_relaxed);
  o.last_pad_bits.store(bits, std::memory_order_relaxed);
  for (const BitCode& bc : kPadCodes) {
    if (pressed & bc.bit) {
      o.held_bit = bc.bit;
      o.repeat_time = now + kRepeatFirstMs;
      vxm_overlay_action(bc.code);
      return;
    }
  }
  if (!o.held_bit) return;
  if (!(bits & o.held_bit)) {
    o.held_bit = 0;
    return;
  }
  if ((o.held_bit & (PAD_UP | PAD_DOWN | PAD_LEFT | PAD_RIGHT)) && now >= o.repeat_time) {
    o.repeat_time = now + kRepeatMs;
    for (const BitCode& bc : kPadCodes)
      if (bc.bit == o.held_bit) vxm_overlay_action(bc.code);
  }
}

// Canvas point (860, 354), on row 5's right arrow, as a window position.
void post_test_click() {
  vxm_overlay_state& o = ui_overlay();
  SDL_Window* window = SDL_GetKeyboardFocus() ? SDL_GetKeyboardFocus() : SDL_GetMouseFocus();
  uint32_t id = window ? SDL_GetWindowID(window) : 1;
  int32_t w, h, dw, dh;
  ui_window_sizes(id, &w, &h, &dw, &dh);
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.windowID = id;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = SDL_PRESSED;
  e.button.clicks = 1;
  e.button.x = static_cast<int32_t>((860 * o.scale + o.x_offset) * w / dw);
  e.button.y = static_cast<int32_t>((354 * o.scale + o.y_offset) * h / dh);
  SDL_PushEvent(&e);
}

void test_keys(vxm_overlay_state& o, uint64_t now) {
  if (!o.test_keys || !*o.test_keys) return;
  if (o.test_next == 0) o.test_next = now;
  if (now < o.test_next) return;
  o.test_next = now + kTestKeyMs;
  char c = *o.test_keys++;
  int32_t code = 0;
  switch (c) {
    case 'u': code = 1; break;
    case 'd': code = 2; break;
    case 'l': code = 3; break;
    case 'r': code = 4; break;
    case 'o': code = 5; break;
    case 'b': code = 6; break;
    case 'C': post_test_click(); return;
    default: return;
  }
  vxm_log("[MENU] test key %d\n", code);
  vxm_overlay_action(code);
  if (!o.open.load()) vxm_log("[MENU] closed\n");
}

void draw_picture(const uint32_t* picture);
void forget_cache();

}  // namespace

void ui_overlay_set_test_keys(const char* keys) { ui_overlay().test_keys = keys; }

void vxm_menu_open(void) { ui_overlay().open_request.store(1); }

void vxm_overlay_push_mouse(uint32_t flag, uint32_t window_id, int32_t x, int32_t y) {
  int32_t w, h, dw, dh;
  ui_window_sizes(window_id, &w, &h, &dw, &dh);
  int64_t px = w > 0 ? static_cast<int64_t>(x) * dw / w : x;
  int64_t py = h > 0 ? static_cast<int64_t>(y) * dh / h : y;
  if (px < 0 || px > 16383 || py < 0 || py > 16383) return;
  vxm_overlay_queue.push(flag | static_cast<uint32_t>(py) | (static_cast<uint32_t>(px) << 14));
}

uint8_t nv2a_overlay_frame(uint32_t* pixels, int32_t width, int32_t height,
                           const uint32_t* picture) {
  vxm_overlay_state& o = ui_overlay();
  if (!o.open.load()) open_now(o);
  o.pixels = pixels;
  o.width = width;
  o.height = height;
  float sx = static_cast<float>(width) / 960;
  float sy = static_cast<float>(height) / 740;
  o.scale = std::isnan(sx) ? sy : std::min(sx, sy);
  o.x_offset = (width - 960 * o.scale) / 2;
  o.y_offset = (height - 740 * o.scale) / 2;
  uint64_t now = app_now_ms();
  while (o.open.load()) {
    uint32_t entry = vxm_overlay_queue.take();
    if (entry == 0) break;
    if (entry & (OVERLAY_MOTION | OVERLAY_CLICK))
      mouse_entry(o, entry);
    else if (entry >= 1 && entry <= 6)
      vxm_overlay_action(static_cast<int32_t>(entry));
  }
  if (o.open.load()) pad_input(o, now);
  if (o.open.load()) test_keys(o, now);
  draw_picture(picture);
  return o.open.load();
}

void vxm_overlay_action(int32_t code) {
  vxm_overlay_state& o = ui_overlay();
  if (code == 5 && o.row == 11) {
    if (!o.quit_armed) {
      o.quit_armed = 1;
      return;
    }
    vxm_settings live, copy;
    vxm_settings_live(&live);
    {
      std::lock_guard<std::mutex> lock(o.copy_mu);
      take_touch(&o.copy, live);
      copy = o.copy;
    }
    if (!same(copy, live) && !ui_env_now("VXM_NO_SETTINGS")) vxm_settings_save(&copy);
    vxm_quit_to_desktop();
    return;
  }
  o.quit_armed = 0;
  bool apply = code == 6;
  {
    std::lock_guard<std::mutex> lock(o.copy_mu);
    switch (code) {
      case 1: o.row = (o.row + 11) % 12; break;
      case 2: o.row = (o.row + 1) % 12; break;
      case 3:
      case 4:
        if (o.row < 10) vxm_settings_change(&o.copy, o.row, code == 3 ? -1 : 1);
        break;
      case 5:
        if (o.row < 10) vxm_settings_change(&o.copy, o.row, 1);
        apply = o.row == 10;
        break;
      default: break;
    }
  }
  if (apply) vxm_overlay_apply();
}

void vxm_overlay_apply() {
  vxm_overlay_state& o = ui_overlay();
  vxm_settings live, copy;
  vxm_settings_live(&live);
  {
    std::lock_guard<std::mutex> lock(o.copy_mu);
    copy = o.copy;
  }
  if (copy.aspect != live.aspect) {
    double ratio = vxm_settings_aspect_ratio(&copy);
    vxm_game_set_aspect(copy.aspect != 0, ratio);
    nv2a_present_set_aspect(ratio);
  }
  if (copy.window_width != live.window_width || copy.window_height != live.window_height ||
      copy.fullscreen != live.fullscreen)
    nv2a_window_request(copy.window_width, copy.window_height, copy.fullscreen);
  if (copy.vsync != live.vsync) nv2a_present_set_vsync(copy.vsync);
  if (copy.show_fps != live.show_fps) nv2a_present_set_show_fps(copy.show_fps != 0);
  if (copy.render_scale != live.render_scale ||
      copy.anisotropic_filtering != live.anisotropic_filtering || copy.msaa != live.msaa ||
      copy.shadow_resolution != live.shadow_resolution)
    nv2a_set_quality(copy.render_scale, copy.anisotropic_filtering, copy.shadow_resolution,
                     copy.msaa);
  // The touch fields are changed elsewhere while the overlay is open; the
  // live record's values win. Swapping under the live record's lock keeps a
  // concurrent PC-setting change from being half overwritten.
  vxm_settings_edit(
      [](vxm_settings* l, void* context) -> int32_t {
        vxm_settings* c = static_cast<vxm_settings*>(context);
        take_touch(c, *l);
        bool changed = !same(*c, *l);
        *l = *c;
        return changed && !ui_env_now("VXM_NO_SETTINGS");
      },
      &copy);
  o.open.store(0);
  ui_tab().give_back_pending.store(1);
  apu_host_pause(0);
}

void ui_overlay_reset() {
  forget_cache();
  ui_overlay_renew();
  while (vxm_overlay_queue.take() != 0) {
  }
  vxm_overlay_queue.read.store(0);
  vxm_overlay_queue.write.store(0);
}

namespace {

constexpr uint32_t kLight = 0xEBEBEB;
constexpr uint32_t kDim = 0x96969B;
constexpr uint32_t kSelection = 0x781016;
constexpr uint32_t kStripe = 0xFFFFFF;
constexpr uint32_t kVeil = 0x0E0E12;
constexpr uint32_t kHeader = 0x1A080A;
constexpr uint32_t kRule = 0xC82028;

// What an overlay frame is made of, kept between frames (presenter thread
// only): the static layers drawn once per open or size, the composed frame,
// and what each menu row showed when it was last drawn. A frame where
// nothing changed is one copy; a changed row is redrawn in its own band.
constexpr size_t ROW_KEY_MAX = 256;  // a selection flag, a label and a value of at most 95

struct OverlayCache {
  std::vector<uint32_t> base;   // dimmed picture, veil, header, footer
  std::vector<uint32_t> frame;  // base with the rows
  int32_t width = 0;
  int32_t height = 0;
  const uint32_t* picture = nullptr;
  uint32_t opens = 0;
  // What each row showed ("" until drawn). No std::string here: unoptimised
  // builds emit its members into this file, and a test binary needing one
  // would then pull in the whole overlay with its window calls.
  char rows[12][ROW_KEY_MAX] = {};
};
OverlayCache& s_cache = *new OverlayCache;  // never destroyed: the presenter may outlive exit

void forget_cache() { s_cache = OverlayCache{}; }

void draw_base(const uint32_t* picture) {
  vxm_overlay_state& o = ui_overlay();
  size_t count = static_cast<size_t>(o.width > 0 ? o.width : 0) * (o.height > 0 ? o.height : 0);
  for (size_t i = 0; i < count; i++) {
    uint32_t p = picture ? picture[i] : 0;
    uint32_t r = ((p >> 16) & 0xFF) * 3 / 10, g = ((p >> 8) & 0xFF) * 3 / 10, b = (p & 0xFF) * 3 / 10;
    o.pixels[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
  vxm_overlay_fill(kVeil, 200, 0, 0, 960, 740);
  vxm_overlay_fill(kHeader, 235, 0, 0, 960, 92);
  vxm_overlay_fill(kRule, 255, 0, 90, 960, 2);
  vxm_overlay_text("VEXMOOR", kLight, 1, 480, 14, 42);
  vxm_overlay_text("Options", kDim, 1, 480, 58, 22);
  vxm_overlay_text(
      "Up/Down or mouse: choose    Left/Right or click: change    A / Enter: select    B / Esc / "
      "F1: resume",
      kDim, 1, 480, 684, 17);
  vxm_overlay_text(
      "Changes apply when you resume. Skip intros and the startup screen take effect next start.",
      kDim, 1, 480, 708, 15);
}

// What row k shows; a change of this text means the row must be redrawn.
void row_key(const vxm_settings& copy, int32_t k, char* key) {
  vxm_overlay_state& o = ui_overlay();
  const int selected = o.row == k;
  if (k < 10) {
    const char* label = "";
    char value[96];
    vxm_settings_row_text(&copy, k, &label, value, sizeof value);
    snprintf(key, ROW_KEY_MAX, "%d%s\x1f%s", selected, label, value);
  } else {
    snprintf(key, ROW_KEY_MAX, "%d%s", selected,
             k == 10 ? "Resume" : (o.quit_armed ? "Press again to quit" : "Quit game"));
  }
}

void draw_row(const vxm_settings& copy, int32_t k) {
  vxm_overlay_state& o = ui_overlay();
  bool selected = o.row == k;
  if (k < 10) {
    float y = static_cast<float>(132 + 42 * k);
    const char* label = "";
    char value[96];
    vxm_settings_row_text(&copy, k, &label, value, sizeof value);
    if (selected)
      vxm_overlay_fill(kSelection, 220, 60, y - 6, 840, 36);
    else if (k & 1)
      vxm_overlay_fill(kStripe, 18, 60, y - 6, 840, 36);
    uint32_t colour = selected ? kLight : kDim;
    vxm_overlay_text(label, colour, 0, 84, y, 23);
    vxm_overlay_text("<", colour, 0, 560, y, 23);
    vxm_overlay_text(value, kLight, 1, 736, y, 23);
    vxm_overlay_text(">", colour, 0, 868, y, 23);
    return;
  }
  float y = static_cast<float>(148 + 42 * k);
  vxm_overlay_fill(selected ? kSelection : kStripe, selected ? 220 : 18, 330, y - 6, 300, 36);
  const char* text = k == 10 ? "Resume" : (o.quit_armed ? "Press again to quit" : "Quit game");
  vxm_overlay_text(text, selected ? kLight : kDim, 1, 480, y - 1, 25);
}

// Copies the pixel rows of menu row k's band (its drawing with a margin of
// 2 canvas units) from the base into the frame.
void restore_band(int32_t k) {
  vxm_overlay_state& o = ui_overlay();
  float top = k < 10 ? static_cast<float>(126 + 42 * k - 2) : static_cast<float>(142 + 42 * k - 2);
  long y0 = std::lround(std::floor(top * o.scale + o.y_offset));
  long y1 = std::lround(std::ceil((top + 40) * o.scale + o.y_offset));
  y0 = std::max<long>(y0, 0);
  y1 = std::min<long>(y1, o.height);
  if (y1 > y0)
    memcpy(s_cache.frame.data() + y0 * o.width, s_cache.base.data() + y0 * o.width,
           static_cast<size_t>(y1 - y0) * o.width * sizeof(uint32_t));
}

void draw_picture(const uint32_t* picture) {
  vxm_overlay_state& o = ui_overlay();
  uint32_t* out = o.pixels;
  size_t count = static_cast<size_t>(o.width > 0 ? o.width : 0) * (o.height > 0 ? o.height : 0);
  OverlayCache& c = s_cache;
  if (c.width != o.width || c.height != o.height || c.picture != picture || c.opens != o.opens ||
      c.base.size() != count) {
    c.width = o.width;
    c.height = o.height;
    c.picture = picture;
    c.opens = o.opens;
    c.base.assign(count, 0);
    o.pixels = c.base.data();
    draw_base(picture);
    c.frame = c.base;
    for (char* r : c.rows) r[0] = '\0';
  }
  vxm_settings copy;
  {
    std::lock_guard<std::mutex> lock(o.copy_mu);
    copy = o.copy;
  }
  bool dirty[12];
  bool any = false;
  for (int32_t k = 0; k < 12; k++) {
    char key[ROW_KEY_MAX];
    row_key(copy, k, key);
    dirty[k] = strcmp(key, c.rows[k]) != 0;
    if (dirty[k]) memcpy(c.rows[k], key, sizeof key);
    any |= dirty[k];
  }
  // Below one pixel per canvas unit the bands' margins may round into the
  // neighbours': redraw all rows then.
  if (any && o.scale < 1)
    for (bool& d : dirty) d = true;
  o.pixels = c.frame.data();
  for (int32_t k = 0; k < 12; k++)
    if (dirty[k]) restore_band(k);
  for (int32_t k = 0; k < 12; k++)
    if (dirty[k]) draw_row(copy, k);
  o.pixels = out;
  if (count) memcpy(out, c.frame.data(), count * sizeof(uint32_t));
}

}  // namespace
