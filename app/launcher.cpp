// The settings rows shared by the pre-game settings screen and the overlay,
// and the screen itself: a small SDL window with a software-drawn list that
// runs before the game's window, devices and guest exist.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/app_private.h"
#include "app/settings.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "nv2a/vulkan/nv2a_vk.h"

namespace {

// Shows a vxm_settings record as twelve numbered rows and edits it step by step.
// vxm_settings_row_text and vxm_settings_change hold the row logic and need no window.
// vxm_launcher_run opens the window, builds the glyph atlas and loops: handle turns SDL events
// into changes of a Screen and, through it, of the caller's record, and ui_launcher_draw repaints
// from that record on each pass. Text needs the atlas, which belongs to one renderer and is freed
// before it. The record is saved only when the user starts the game.
const char* const kLabels[12] = {"Aspect ratio",
                                 "Window size",
                                 "Display",
                                 "Render resolution",
                                 "Anisotropic filtering",
                                 "Anti-aliasing (MSAA)",
                                 "Shadow resolution",
                                 "V-Sync",
                                 "Show FPS",
                                 "Skip intros and warnings",
                                 "Start game",
                                 "Quit"};
// Indexed by the record's aspect value, so the order is part of the setting's meaning.
const char* const kAspects[5] = {"4:3", "16:9", "16:10", "21:9", "32:9"};

// These lists are in stepping order, and the last entry also stands in for a value that is not
// listed.
constexpr int32_t kAniso[] = {0, 2, 4, 8, 16};
constexpr int32_t kMsaa[] = {1, 2, 4, 8};
constexpr int32_t kShadow[] = {1, 2, 4, 8, 10};

// The remainder of a negative number is negative in C++, hence the second step: wrap(-1, 5) goes
// -1, 4, 4.
int32_t wrap(int32_t v, int32_t n) { return ((v % n) + n) % n; }

// A value outside the cycle counts as its last position.
template <size_t N>
int32_t cycle(const int32_t (&values)[N], int32_t v, int32_t d) {
  // With kMsaa, an unlisted 3 counts as position 3, so a step of 1 wraps to position 0 and gives
  // 1.
  int32_t at = static_cast<int32_t>(N) - 1;
  for (size_t i = 0; i < N; i++)
    if (values[i] == v) at = static_cast<int32_t>(i);
  return values[wrap(at + d, static_cast<int32_t>(N))];
}

}  // namespace

void vxm_settings_row_text(const vxm_settings* r, int32_t row, const char** label, char* buffer,
                           size_t size) {
  // Cleared before the range check, so a bad row yields an empty value; label is then left as the
  // caller set it.
  if (size > 0) buffer[0] = '\0';
  if (row < 0 || row > 11) return;
  *label = kLabels[row];
  // With size 0 the caller gets the label alone.
  if (size == 0) return;
  switch (row) {
    case 0:
      snprintf(buffer, size, "%s", r->aspect >= 0 && r->aspect <= 4 ? kAspects[r->aspect] : "?");
      break;
    case 1: snprintf(buffer, size, "%d x %d", r->window_width, r->window_height); break;
    // Values other than 0 and 2 read as "Fullscreen".
    case 2:
      snprintf(buffer, size, "%s",
               r->fullscreen == 0 ? "Windowed" : (r->fullscreen == 2 ? "Borderless" : "Fullscreen"));
      break;
    // A scale of 2 reads "2x 1440x960".
    case 3:
      // A scale outside 1..10 only comes from PC-setting 0; it is shown as it is.
      if (r->render_scale > 0 && r->render_scale <= 100)
        snprintf(buffer, size, "%dx %dx%d", r->render_scale, 720 * r->render_scale,
                 480 * r->render_scale);
      else
        snprintf(buffer, size, "%dx", r->render_scale);
      break;
    case 4:
      if (r->anisotropic_filtering == 0)
        snprintf(buffer, size, "Off");
      else
        snprintf(buffer, size, "%dx", r->anisotropic_filtering);
      break;
    case 5:
      if (r->msaa > 1)
        snprintf(buffer, size, "%dx", r->msaa);
      else
        snprintf(buffer, size, "Off");
      break;
    case 6:
      if (r->shadow_resolution == 1)
        snprintf(buffer, size, "Original");
      else
        snprintf(buffer, size, "%dx", r->shadow_resolution);
      break;
    case 7: snprintf(buffer, size, "%s", vxm_vsync_name(r->vsync)); break;
    case 8: snprintf(buffer, size, "%s", r->show_fps ? "On" : "Off"); break;
    case 9: snprintf(buffer, size, "%s", r->skip_intro ? "Yes" : "No"); break;
    // Rows 10 and 11 are actions without a value, so the buffer stays empty.
    default: break;
  }
}

void vxm_settings_change(vxm_settings* r, int32_t row, int32_t d) {
  // The row numbers must stay in step with kLabels and vxm_settings_row_text. Rows 10 and 11
  // change nothing here.
  switch (row) {
    case 0:
      r->aspect = wrap(r->aspect + d, 5);
      // The list of window sizes depends on the aspect, so the size is adjusted after each change
      // of it.
      vxm_settings_snap_size(r);
      break;
    case 1: {
      int32_t count = vxm_settings_size_count(r->aspect);
      if (count <= 0) break;
      int32_t at = vxm_settings_size_index(r);
      // A size that is not in the list enters at the first entry going up and at the last going
      // down.
      at = at < 0 ? (d > 0 ? 0 : count - 1) : wrap(at + d, count);
      vxm_settings_size_at(r->aspect, at, &r->window_width, &r->window_height);
      break;
    }
    // Two steps forward out of three equal one step back: from 0, going down gives 2.
    case 2: r->fullscreen = wrap(r->fullscreen + (d > 0 ? 1 : 2), 3); break;
    // Keeps the scale in 1 to 10: from 1 a step of -1 gives wrap(9, 10) + 1 = 10, and from 10 a
    // step of 1 gives 1.
    case 3: r->render_scale = wrap(r->render_scale + d + 9, 10) + 1; break;
    case 4: r->anisotropic_filtering = cycle(kAniso, r->anisotropic_filtering, d); break;
    case 5: r->msaa = cycle(kMsaa, r->msaa, d); break;
    case 6: r->shadow_resolution = cycle(kShadow, r->shadow_resolution, d); break;
    case 7: r->vsync = vxm_vsync_step(r->vsync, d); break;
    // An on/off row flips in either direction, so d does not matter.
    case 8: r->show_fps = !r->show_fps; break;
    case 9: r->skip_intro = !r->skip_intro; break;
    default: break;
  }
}

namespace {

// Must be at least the summed width of the glyphs from FONT_FIRST to FONT_LAST, which lie side by
// side in one strip; a wider font would run past the row's end.
constexpr int32_t kAtlasWidth = 1377;
SDL_Texture* s_atlas = nullptr;
// The left edge of each glyph in the strip, indexed by character minus FONT_FIRST, so the font's
// range may span at most 95 characters.
int32_t s_atlas_x[95];

void fill(SDL_Renderer* r, int x, int y, int w, int h, Uint8 red, Uint8 green, Uint8 blue,
          Uint8 alpha) {
  // The alpha takes effect only because vxm_launcher_run sets the renderer's draw blend mode.
  SDL_SetRenderDrawColor(r, red, green, blue, alpha);
  SDL_Rect rect{x, y, w, h};
  SDL_RenderFillRect(r, &rect);
}

// Colours are 0xRRGGBB, as vxm_launcher_text splits them.
constexpr uint32_t kLight = 0xEBEBEB;
constexpr uint32_t kDim = 0x96969B;

}  // namespace

bool ui_launcher_atlas_make(SDL_Renderer* renderer) {
  std::vector<uint32_t> pixels(static_cast<size_t>(kAtlasWidth) * FONT_HEIGHT);
  int32_t x = 0;
  for (int c = FONT_FIRST; c <= FONT_LAST; c++) {
    int32_t w = ui_font_width(static_cast<unsigned char>(c));
    const uint8_t* glyph = ui_font_glyph(static_cast<unsigned char>(c));
    s_atlas_x[c - FONT_FIRST] = x;
    // The glyph byte becomes the alpha of a white pixel, 128 giving 0x80FFFFFF, so one atlas can
    // be tinted to any colour when drawn.
    for (int32_t row = 0; row < FONT_HEIGHT; row++)
      for (int32_t col = 0; col < w; col++)
        pixels[static_cast<size_t>(row) * kAtlasWidth + x + col] =
            (static_cast<uint32_t>(glyph[row * w + col]) << 24) | 0xFFFFFFu;
    x += w;
  }
  s_atlas = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC,
                              kAtlasWidth, FONT_HEIGHT);
  if (!s_atlas) return false;
  // The pitch is in bytes, four for each pixel. A failed upload drops the texture, so no half-made
  // atlas stays in use.
  if (SDL_UpdateTexture(s_atlas, nullptr, pixels.data(), kAtlasWidth * 4) != 0) {
    ui_launcher_atlas_free();
    return false;
  }
  SDL_SetTextureBlendMode(s_atlas, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(s_atlas, SDL_ScaleModeLinear);
  return true;
}

void ui_launcher_atlas_free() {
  if (s_atlas) SDL_DestroyTexture(s_atlas);
  // With the pointer cleared, a second call does nothing and vxm_launcher_text returns early.
  s_atlas = nullptr;
}

void vxm_launcher_text(SDL_Renderer* renderer, const char* text, float x, float y, uint32_t rgb,
                       int32_t centred, float size) {
  if (!s_atlas) return;
  // Size 32 is the font's natural scale; at 24 a glyph 16 wide takes 12.
  float scale = size / 32;
  if (centred) {
    float total = 0;
    for (const char* p = text; *p; p++) total += ui_font_width(static_cast<unsigned char>(*p)) * scale;
    // The width is cut to whole pixels before halving: 101.7 moves the start left by 50.5.
    x -= static_cast<float>(static_cast<int32_t>(total)) * 0.5f;
  }
  // Set on each call, because all text shares this texture and the last tint stays on it.
  SDL_SetTextureColorMod(s_atlas, (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  SDL_SetTextureAlphaMod(s_atlas, 255);
  float pen = x;
  for (const char* p = text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // s_atlas_x has no entry outside the font's range, so other bytes are drawn as '?'.
    if (c < FONT_FIRST || c > FONT_LAST) c = '?';
    int32_t w = ui_font_width(c);
    SDL_Rect src{s_atlas_x[c - FONT_FIRST], 0, w, FONT_HEIGHT};
    SDL_FRect dst{pen, y, w * scale, size};
    SDL_RenderCopyF(renderer, s_atlas, &src, &dst);
    pen += w * scale;
  }
}

// Paints back to front in a fixed 960 x 748 space, which the renderer scales to the real window.
void ui_launcher_draw(SDL_Renderer* r, const vxm_settings& record, int32_t selected) {
  SDL_SetRenderDrawColor(r, 14, 14, 18, 255);
  SDL_RenderClear(r);
  fill(r, 0, 0, 960, 96, 26, 8, 10, 255);
  fill(r, 0, 94, 960, 2, 200, 32, 40, 255);
  vxm_launcher_text(r, "VEXMOOR", 480, 18, kLight, 1, 44);
  vxm_launcher_text(r, "Settings", 480, 64, kDim, 1, 22);
  for (int32_t m = 0; m < 12; m++) {
    // Rows are 44 apart, with a gap of 16 before the two actions: row 9 starts at 524, row 10 at
    // 584 and row 11 at 628. row_at undoes the same sums, so the two must change together.
    int32_t t = 128 + 44 * m + (m >= 10 ? 16 : 0);
    bool sel = m == selected;
    uint32_t colour = sel ? kLight : kDim;
    // Given a value first, since vxm_settings_row_text leaves it alone for a row out of range.
    const char* label = "";
    char value[96];
    vxm_settings_row_text(&record, m, &label, value, sizeof value);
    if (m < 10) {
      if (sel)
        fill(r, 60, t + 2, 840, 38, 120, 16, 22, 200);
      else if (m & 1)
        fill(r, 60, t + 2, 840, 38, 255, 255, 255, 18);
      float ty = static_cast<float>(t + 9);
      vxm_launcher_text(r, label, 84, ty, colour, 0, 24);
      vxm_launcher_text(r, "<", 560, ty, colour, 0, 24);
      vxm_launcher_text(r, ">", 868, ty, colour, 0, 24);
      vxm_launcher_text(r, value, 736, ty, colour, 1, 24);
    } else {
      if (sel)
        fill(r, 350, t + 2, 260, 38, 120, 16, 22, 200);
      else
        fill(r, 350, t + 2, 260, 38, 255, 255, 255, 18);
      vxm_launcher_text(r, label, 480, static_cast<float>(t + 8), colour, 1, 26);
    }
  }
  vxm_launcher_text(r,
                    "Up/Down: choose    Left/Right: change    Enter / A: select    Start: play    "
                    "Esc / B: quit",
                    480, 690, kDim, 1, 17);
  vxm_launcher_text(r,
                    "More in the game: RECOMP SETTINGS on the main menu, or the pause menu's "
                    "Settings tab --",
                    480, 712, kDim, 1, 15);
  vxm_launcher_text(r,
                    "Display, Sound, Gameplay, Cheats and Controls. F11 toggles fullscreen, F10 "
                    "the FPS counter.",
                    480, 732, kDim, 1, 15);
}

namespace {

enum Result { NONE, START, QUIT };
enum Held { HELD_NONE, HELD_UP, HELD_DOWN, HELD_LEFT, HELD_RIGHT };

struct Screen {
  // The caller's own record, edited in place; quitting skips the save but does not undo the edits.
  vxm_settings* record;
  // Starts on "Start game", so confirming at once begins play.
  int32_t row = 10;
  Result result = NONE;
  int32_t held = HELD_NONE;
  // The time in milliseconds at which the held direction acts again.
  uint64_t repeat = 0;
  uint64_t opened = 0;
  SDL_GameController* pad = nullptr;

  void change(int32_t d) {
    if (row < 10) vxm_settings_change(record, row, d);
  }
  void act(int32_t dir) {
    switch (dir) {
      // Adding 11 is one step back modulo 12, which avoids a negative remainder: row 0 goes to 11.
      case HELD_UP: row = (row + 11) % 12; break;
      case HELD_DOWN: row = (row + 1) % 12; break;
      case HELD_LEFT: change(-1); break;
      case HELD_RIGHT: change(1); break;
      default: break;
    }
  }
  void activate() {
    if (row == 10) result = START;
    else if (row == 11) result = QUIT;
    else change(1);
  }
};

int32_t row_at(int32_t y) {
  // Needed because division rounds towards zero: y = 100 would otherwise give row 0.
  if (y < 128) return -1;
  // The gap from 568 to 583 still counts as row 9, as (583 - 144) / 44 is 9, while 584 gives 10.
  // From 672 on the result is 12, which is no row.
  int32_t row = y < 568 ? (y - 128) / 44 : (y - 144) / 44;
  return row > 11 ? -1 : row;
}

// Does not set held: a key kept down sends further key events by itself, so the loop's own repeat
// is not needed.
void key(Screen& s, SDL_Keycode k) {
  switch (k) {
    case SDLK_RETURN:
    case SDLK_SPACE:
    case SDLK_KP_ENTER: s.activate(); break;
    case SDLK_ESCAPE: s.result = QUIT; break;
    case SDLK_a:
    case SDLK_LEFT: s.change(-1); break;
    case SDLK_d:
    case SDLK_RIGHT: s.change(1); break;
    case SDLK_s:
    case SDLK_DOWN: s.act(HELD_DOWN); break;
    case SDLK_w:
    case SDLK_UP: s.act(HELD_UP); break;
    default: break;
  }
}

void axis(Screen& s, const SDL_ControllerAxisEvent& e, uint64_t now) {
  // Axes 0 and 1 are the left stick's x and y; the others are ignored.
  if (e.axis > 1) return;
  int32_t dir = HELD_NONE;
  // The stick must pass about 61 percent of its travel, so drift near the centre has no effect.
  if (e.value > 20000) dir = e.axis == 0 ? HELD_RIGHT : HELD_DOWN;
  if (e.value < -20000) dir = e.axis == 0 ? HELD_LEFT : HELD_UP;
  if (dir == HELD_NONE) {
    bool held_x = s.held == HELD_LEFT || s.held == HELD_RIGHT;
    bool held_y = s.held == HELD_UP || s.held == HELD_DOWN;
    // Only the axis that set the direction can release it; small movements of x do not end a held
    // up or down.
    if ((e.axis == 0 && held_x) || (e.axis == 1 && held_y)) s.held = HELD_NONE;
    return;
  }
  // A moving stick sends many events, so the same direction acts once here and its repeats come
  // from the loop in vxm_launcher_run.
  if (dir == s.held) return;
  s.held = dir;
  s.repeat = now + 400;
  s.act(dir);
}

void button(Screen& s, uint8_t b, uint64_t now) {
  switch (b) {
    case SDL_CONTROLLER_BUTTON_A: s.activate(); break;
    case SDL_CONTROLLER_BUTTON_B: s.result = QUIT; break;
    case SDL_CONTROLLER_BUTTON_START:
      // Selects "Start game" first, so Start begins play from any row.
      s.row = 10;
      s.activate();
      break;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: {
      int32_t dir = b == SDL_CONTROLLER_BUTTON_DPAD_UP     ? HELD_UP
                    : b == SDL_CONTROLLER_BUTTON_DPAD_DOWN ? HELD_DOWN
                    : b == SDL_CONTROLLER_BUTTON_DPAD_LEFT ? HELD_LEFT
                                                           : HELD_RIGHT;
      s.act(dir);
      s.held = dir;
      break;
    }
    default: break;
  }
  // The first repeat comes after 400 ms. This runs for other buttons too, which puts off the
  // repeat of a direction already held.
  s.repeat = now + 400;
}

void open_first_pad(Screen& s) {
  // Stops at the first controller that opens.
  for (int i = 0; i < SDL_NumJoysticks() && !s.pad; i++)
    if (SDL_IsGameController(i)) s.pad = SDL_GameControllerOpen(i);
}

void handle(Screen& s, const SDL_Event& e, uint64_t now) {
  switch (e.type) {
    case SDL_QUIT: s.result = QUIT; break;
    case SDL_KEYDOWN: key(s, e.key.keysym.sym); break;
    case SDL_MOUSEMOTION: {
      // Motion in the first 500 ms is ignored, so a window that opens under the pointer keeps its
      // initial selection. Clicks are not held back.
      if (now - s.opened < 500) break;
      int32_t row = row_at(e.motion.y);
      if (row >= 0) s.row = row;
      break;
    }
    case SDL_MOUSEBUTTONDOWN: {
      int32_t row = row_at(e.button.y);
      if (row < 0) break;
      s.row = row;
      // On a setting, the left part up to x = 599 or the right button steps back, and the rest
      // steps forward; the arrows are drawn at 560 and 868.
      if (row >= 10)
        s.activate();
      else
        s.change(e.button.x < 600 || e.button.button == SDL_BUTTON_RIGHT ? -1 : 1);
      break;
    }
    case SDL_CONTROLLERAXISMOTION: axis(s, e.caxis, now); break;
    case SDL_CONTROLLERBUTTONDOWN: button(s, e.cbutton.button, now); break;
    case SDL_CONTROLLERBUTTONUP: s.held = HELD_NONE; break;
    case SDL_CONTROLLERDEVICEADDED:
      // For this event, which is a device index, as SDL_GameControllerOpen expects. A controller
      // already open is kept.
      if (!s.pad) s.pad = SDL_GameControllerOpen(e.cdevice.which);
      break;
    default: break;
  }
}

}  // namespace

int32_t vxm_launcher_run(vxm_settings* record) {
  // Tries Wayland before X11, unless the environment already names a driver.
  if (!getenv("SDL_VIDEODRIVER")) SDL_SetHint("SDL_VIDEODRIVER", "wayland,x11");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    fprintf(stderr, "settings screen: %s\n", SDL_GetError());
    // A screen that cannot open returns the same 1 as a start, but saves nothing.
    return 1;
  }
  nv2a_mouse_filter_install();
  SDL_Window* window =
      SDL_CreateWindow("Vexmoor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 960, 748,
                       SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  SDL_Renderer* renderer = nullptr;
  if (window) {
    SDL_StopTextInput();
    vxm_app_icon_window(window);
    renderer =
        SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  }
  if (!renderer || !ui_launcher_atlas_make(renderer)) {
    fprintf(stderr, "settings screen unavailable: %s\n", SDL_GetError());
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    return 1;
  }
  // SDL also maps mouse positions into this logical size, which is why row_at can use the drawing
  // coordinates.
  SDL_RenderSetLogicalSize(renderer, 960, 748);
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  SDL_RendererInfo info{};
  SDL_GetRendererInfo(renderer, &info);
  bool vsync = (info.flags & SDL_RENDERER_PRESENTVSYNC) != 0;
  Screen s{record};
  s.opened = app_now_ms();
  open_first_pad(s);
  while (s.result == NONE) {
    SDL_Event e;
    while (s.result == NONE && SDL_PollEvent(&e)) handle(s, e, app_now_ms());
    uint64_t now = app_now_ms();
    // After the first delay of 400 ms a held direction acts every 140 ms or so, at most once per
    // pass.
    if (s.held != HELD_NONE && now >= s.repeat) {
      s.act(s.held);
      s.repeat = now + 140;
    }
    ui_launcher_draw(renderer, *record, s.row);
    SDL_RenderPresent(renderer);
    // Without V-Sync, SDL_RenderPresent does not wait, and the loop would take a full processor
    // core.
    if (!vsync) SDL_Delay(16);
  }
  if (s.pad) SDL_GameControllerClose(s.pad);
  // The texture goes before its renderer: SDL_DestroyRenderer frees the textures it owns, which
  // would leave s_atlas dangling.
  ui_launcher_atlas_free();
  SDL_DestroyRenderer(renderer);
  SDL_DestroyWindow(window);
  if (s.result == START) {
    vxm_settings_save(record);
    return 1;
  }
  return 0;
}
