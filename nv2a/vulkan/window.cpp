// The program window: SDL's video driver, the window's flags, size and place,
// the three window modes, the display's refresh rate, the mouse event filter
// and the event pump with the renderer's own keys.
#include <SDL2/SDL.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "devices/usb/usb.h"
#include "nv2a/vulkan/presenter.h"
#include "runtime/log.h"

// The game program's hooks; these defaults serve a program without a user
// interface.
extern "C" {
// Weak, so a strong definition of the same name in the program replaces it at link time.
// nv2a_window_create calls it once the window is stored, before the window is fitted.
__attribute__((weak)) void nv2a_window_made(SDL_Window*) {}
__attribute__((weak)) void nv2a_window_tick(void) {}
__attribute__((weak)) void nv2a_window_event_hook(const SDL_Event*) {}
__attribute__((weak)) void nv2a_window_mode_changed(int32_t) {}
}

namespace nv2a_present {
std::atomic<uint8_t> rebuild{0};
std::atomic<int32_t> present_under_way{0};
std::atomic<int32_t> mode_change{0};
std::atomic<uint64_t> mode_hold_until_us{0};
std::atomic<double> aspect{4.0 / 3.0};
std::atomic<int32_t> vsync{0};
std::atomic<int32_t> refresh_hz{0};
std::atomic<int32_t> capture_counter{0};
std::atomic<uint8_t> show_fps{0};
}  // namespace nv2a_present

namespace {

using namespace nv2a_present;

// The synthetic motion of the shell's test input carries this mouse id.
constexpr uint32_t TEST_MOUSE_ID = 0x5C51;

// The request fields are atomic, so another thread may post a mode change for the pump to carry
// out. The sizes and return_mode are plain and unlocked, so the calls that use them have to stay
// on one thread.
struct WindowState {
  SDL_Window* window = nullptr;
  // Mode that F11 goes back to from full screen. It is set at creation and whenever a mode other
  // than 1 is applied, so it does not come to hold full screen itself.
  int32_t return_mode = 0;
  int32_t windowed_w = 0;
  int32_t windowed_h = 0;
  std::atomic<bool> request{false};
  std::atomic<int32_t> request_w{0};
  std::atomic<int32_t> request_h{0};
  std::atomic<int32_t> request_mode{0};
  uint64_t next_refresh_us = 0;
  // Event filter: the window and display as the last motion saw them.
  int32_t snapshot[8] = {};
  bool snapshot_valid = false;
  std::atomic<bool> reset{false};
};
WindowState s_win;

int display_index(SDL_Window* w) { return std::max(0, SDL_GetWindowDisplayIndex(w)); }

// Fills out with x, y, width, height, display width, display height, refresh rate and flags. The
// zero fill comes first so that a failed display query compares equal each time instead of leaving
// stray values.
void take_snapshot(int32_t out[8]) {
  std::fill(out, out + 8, 0);
  SDL_Window* w = s_win.window;
  if (!w) return;
  SDL_GetWindowPosition(w, &out[0], &out[1]);
  SDL_GetWindowSize(w, &out[2], &out[3]);
  SDL_DisplayMode m;
  if (SDL_GetCurrentDisplayMode(display_index(w), &m) == 0) {
    out[4] = m.w;
    out[5] = m.h;
    out[6] = m.refresh_rate;
  }
  out[7] = static_cast<int32_t>(SDL_GetWindowFlags(w) &
                                (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP |
                                 SDL_WINDOW_BORDERLESS | SDL_WINDOW_MINIMIZED |
                                 SDL_WINDOW_MAXIMIZED));
}

// Keeps window moves, resizes and focus changes from reaching the game as
// mouse motion; true lets the event through.
int event_filter(void*, SDL_Event* e) {
  if (e->type == SDL_WINDOWEVENT) {
    switch (e->window.event) {
      case SDL_WINDOWEVENT_SHOWN:
      case SDL_WINDOWEVENT_MAXIMIZED:
      case SDL_WINDOWEVENT_RESTORED:
      case SDL_WINDOWEVENT_ENTER:
      case SDL_WINDOWEVENT_FOCUS_GAINED:
        // These events can come without a change of geometry, which the snapshot comparison would
        // miss, so they mark the next motion as suspect.
        s_win.reset.store(true);
        break;
      default:
        break;
    }
    return 1;
  }
  if (e->type != SDL_MOUSEMOTION) return 1;
  if (e->motion.which == SDL_TOUCH_MOUSEID || e->motion.which == TEST_MOUSE_ID) return 1;
  // Relative mode reports deltas, so the window's place does not matter. Setting reset drops the
  // first motion after relative mode ends, as the pointer may have jumped.
  if (SDL_GetRelativeMouseMode()) {
    s_win.reset.store(true);
    return 1;
  }
  int32_t now[8];
  take_snapshot(now);
  // A window moved from x 100 to x 140 makes the next motion differ in now[0], so it is dropped;
  // the copy below then stores 140 and the following motion can pass. A change therefore costs one
  // motion.
  const bool same = s_win.snapshot_valid && !s_win.reset.load() &&
                    std::equal(now, now + 8, s_win.snapshot);
  const bool pass = same && (e->motion.xrel != 0 || e->motion.yrel != 0);
  std::copy(now, now + 8, s_win.snapshot);
  s_win.snapshot_valid = true;
  s_win.reset.store(false);
  static const bool log = vxm_env_set("VXM_MOUSE_LOG");
  if (!pass && log)
    fprintf(stderr, "[MOUSE] motion %d,%d rel %d,%d not the player's (window %d,%d %dx%d)\n",
            e->motion.x, e->motion.y, e->motion.xrel, e->motion.yrel, now[0], now[1], now[2],
            now[3]);
  return pass ? 1 : 0;
}

// left and top step past the window's borders; room_w and room_h are the usable area without them.
// With usable.x 0, a usable width of 1920 and side borders of 8, a 1280 wide window goes to 8 +
// (1904 - 1280) / 2 = 320.
void set_size_and_place(SDL_Window* w, int32_t width, int32_t height, bool centre,
                        const SDL_Rect& usable, int left, int top, int room_w, int room_h) {
  SDL_SetWindowSize(w, width, height);
  if (centre)
    SDL_SetWindowPosition(w, usable.x + left + (room_w - width) / 2,
                          usable.y + top + (room_h - height) / 2);
}

}  // namespace

namespace nv2a_present {

SDL_Window* window(void) { return s_win.window; }

// SDL tries the listed drivers in order. Null leaves the user's own SDL_VIDEODRIVER in force, and
// X11 comes first only under gamescope.
const char* driver_hint(const char* sdl_videodriver, const char* gamescope_wayland_display,
                        const char* xdg_current_desktop) {
  if (sdl_videodriver) return nullptr;
  if (gamescope_wayland_display ||
      (xdg_current_desktop && strcasecmp(xdg_current_desktop, "gamescope") == 0))
    return "x11,wayland";
  return "wayland,x11";
}

}  // namespace nv2a_present

// A width or height of zero or less means the current size is checked, and changed only if it is
// too big for the display.
void nv2a_window_fit(int32_t w, int32_t h, bool centre) {
  SDL_Window* win = s_win.window;
  if (!win) return;
  bool given = true;
  if (w <= 0 || h <= 0) {
    SDL_GetWindowSize(win, &w, &h);
    given = false;
    if (w <= 0 || h <= 0) return;
  }
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(display_index(win), &usable) != 0) {
    if (given) SDL_SetWindowSize(win, w, h);
    if (centre) SDL_SetWindowPosition(win, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    return;
  }
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(win, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
  const int room_w = usable.w - left - right;
  const int room_h = usable.h - top - bottom;
  if (room_w <= 0 || room_h <= 0 || (w <= room_w && h <= room_h)) {
    if (given) set_size_and_place(win, w, h, centre, usable, left, top, room_w, room_h);
    return;
  }
  // The smaller ratio keeps the shape and makes both sides fit: 1600x1200 in a room of 1900x900
  // gives min(1.1875, 0.75) = 0.75, so 1200x900.
  const double s = std::min(static_cast<double>(room_w) / w, static_cast<double>(room_h) / h);
  const int32_t nw = static_cast<int32_t>(w * s), nh = static_cast<int32_t>(h * s);
  fprintf(stderr, "nv2a: a %dx%d window is bigger than the display has room for (%dx%d): %dx%d\n",
          w, h, room_w, room_h, nw, nh);
  set_size_and_place(win, nw, nh, true, usable, left, top, room_w, room_h);
}

void nv2a_window_apply_mode(int32_t mode, int32_t width, int32_t height) {
  SDL_Window* win = s_win.window;
  if (!win) return;
  const uint32_t flags = SDL_GetWindowFlags(win);
  const bool full = (flags & SDL_WINDOW_FULLSCREEN) != 0;
  // The flag goes up before the wait, so that presents which heed it do not start while the
  // current one drains. The wait ends after 200 polls so that a stuck present cannot hang the
  // caller.
  mode_change.exchange(1);
  int waited = 0;
  while (present_under_way.load() && waited < 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waited++;
  }
  if (present_under_way.load())
    fprintf(stderr, "nv2a: display mode change with a present still under way after 200 ms\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Only a plain window has its size remembered here. A maximised or borderless one takes the
  // other branch, as its screen-filling size would overwrite the size to return to.
  if (mode == 1 && !(flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_BORDERLESS | SDL_WINDOW_MAXIMIZED))) {
    SDL_GetWindowSize(win, &s_win.windowed_w, &s_win.windowed_h);
    SDL_SetWindowBordered(win, SDL_TRUE);
    SDL_SetWindowFullscreen(win, SDL_WINDOW_FULLSCREEN_DESKTOP);
  } else {
    if (full && mode != 1) SDL_SetWindowFullscreen(win, 0);
    if (mode == 1) {
      SDL_SetWindowBordered(win, SDL_TRUE);
      if (!full) SDL_SetWindowFullscreen(win, SDL_WINDOW_FULLSCREEN_DESKTOP);
    } else {
      bool given = width > 0 && height > 0;
      // F11 passes 0x0, so the remembered size is used. given stays false, which keeps
      // nv2a_window_fit from being asked to centre and leaves the remembered size as it is.
      if (mode == 0 && full && !given && s_win.windowed_w > 0 && s_win.windowed_h > 0) {
        width = s_win.windowed_w;
        height = s_win.windowed_h;
      }
      if (SDL_GetWindowFlags(win) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(win);
      SDL_Rect bounds;
      if (mode == 2) {
        if (SDL_GetDisplayBounds(display_index(win), &bounds) == 0) {
          SDL_SetWindowBordered(win, SDL_FALSE);
          SDL_SetWindowPosition(win, bounds.x, bounds.y);
          SDL_SetWindowSize(win, bounds.w, bounds.h);
        }
      } else {
        SDL_SetWindowBordered(win, SDL_TRUE);
        nv2a_window_fit(width, height, !full && given);
        if (given) SDL_GetWindowSize(win, &s_win.windowed_w, &s_win.windowed_h);
      }
      s_win.return_mode = mode;
    }
  }
  mode_hold_until_us.store(nv2a_present_now_us() + 1000000);
  // rebuild is raised before mode_change drops, so whoever sees the change finished also finds the
  // request to rebuild.
  rebuild.store(1);
  mode_change.exchange(0);
}

int nv2a_window_create(const char* title, int32_t width, int32_t height, int32_t mode,
                       int32_t vsync_value, double aspect_value) {
  const char* hint = driver_hint(getenv("SDL_VIDEODRIVER"), getenv("GAMESCOPE_WAYLAND_DISPLAY"),
                                 getenv("XDG_CURRENT_DESKTOP"));
  if (hint) SDL_SetHint(SDL_HINT_VIDEODRIVER, hint);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "nv2a: SDL video: %s\n", SDL_GetError());
    return -1;
  }
  SDL_SetEventFilter(event_filter, nullptr);
  s_win.snapshot_valid = false;
  SDL_Rect usable;
  // A first shrink against display 0, before there is a window whose borders and display can be
  // asked for; nv2a_window_fit repeats the check with both below.
  if (mode == 0 && width > 0 && height > 0 && SDL_GetDisplayUsableBounds(0, &usable) == 0 &&
      (width > usable.w || height > usable.h)) {
    const double s = std::min(static_cast<double>(usable.w) / width,
                              static_cast<double>(usable.h) / height);
    width = static_cast<int32_t>(width * s);
    height = static_cast<int32_t>(height * s);
  }
  uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
  if (vxm_env_set("VXM_TEST_HIDDEN")) flags |= SDL_WINDOW_HIDDEN;
  if (mode == 1) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (mode == 2) flags |= SDL_WINDOW_BORDERLESS;
  SDL_Window* win = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                     height, flags);
  if (!win) {
    fprintf(stderr, "nv2a: window: %s\n", SDL_GetError());
    return -1;
  }
  // Stored before nv2a_window_fit runs, which does nothing while it is null.
  s_win.window = win;
  fprintf(stderr, "nv2a: window on %s\n", SDL_GetCurrentVideoDriver());
  SDL_StopTextInput();
  nv2a_window_made(win);
  s_win.return_mode = mode == 2 ? 2 : 0;
  s_win.windowed_w = width;
  s_win.windowed_h = height;
  SDL_Rect bounds;
  if (mode == 2 && SDL_GetDisplayBounds(display_index(win), &bounds) == 0) {
    SDL_SetWindowBordered(win, SDL_FALSE);
    SDL_SetWindowPosition(win, bounds.x, bounds.y);
    SDL_SetWindowSize(win, bounds.w, bounds.h);
  } else if (mode == 0) {
    if (SDL_GetWindowFlags(win) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(win);
    nv2a_window_fit(width, height, true);
  }
  // Zero leaves the 4:3 default in place, and a negative value is stored as 0.
  if (aspect_value > 0) aspect.store(aspect_value);
  if (aspect_value < 0) aspect.store(0);
  vsync.store(vsync_value);
  return 0;
}

// Returns 0 when SDL reports quit and 1 otherwise. On quit it leaves at once: later events stay
// queued and the event hook does not see the quit.
int nv2a_window_pump(void) {
  xbox_InputHotplugPoll();
  nv2a_window_tick();
  SDL_Window* win = s_win.window;
  if (win && nv2a_present_now_us() >= s_win.next_refresh_us) {
    SDL_DisplayMode m;
    if (SDL_GetCurrentDisplayMode(display_index(win), &m) == 0) refresh_hz.store(m.refresh_rate);
    s_win.next_refresh_us = nv2a_present_now_us() + 1000000;
  }
  if (s_win.request.exchange(false))
    nv2a_window_apply_mode(s_win.request_mode.load(), s_win.request_w.load(),
                           s_win.request_h.load());
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_QUIT) return 0;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
      rebuild.store(1);
    if (e.type == SDL_KEYDOWN) {
      const SDL_Keycode k = e.key.keysym.sym;
      const bool alt = (e.key.keysym.mod & KMOD_ALT) != 0;
      if (k == SDLK_F10 && !e.key.repeat) show_fps.store(show_fps.load() == 1 ? 0 : 1);
      if (k == SDLK_F9 && !e.key.repeat) capture_counter.store(120);
      if (win && (k == SDLK_F11 || (k == SDLK_RETURN && alt))) {
        const bool full = (SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN) != 0;
        const int32_t next = full ? s_win.return_mode : 1;
        nv2a_window_apply_mode(next, 0, 0);
        nv2a_window_mode_changed(next);
      }
    }
    nv2a_window_event_hook(&e);
  }
  return 1;
}

// request is stored last, so a pump that sees it also finds the size and mode. If several calls
// come between two pumps, the last values are used.
void nv2a_window_request(int32_t width, int32_t height, int32_t mode) {
  s_win.request_w.store(width);
  s_win.request_h.store(height);
  s_win.request_mode.store(mode);
  s_win.request.store(true);
}

// width and height are written only for a plain window, result 0, so callers must not rely on them
// after 1, 2 or -1.
int nv2a_window_mode(int* width, int* height) {
  SDL_Window* win = s_win.window;
  if (!win) return -1;
  const uint32_t flags = SDL_GetWindowFlags(win);
  if (flags & SDL_WINDOW_FULLSCREEN) return 1;
  if (flags & SDL_WINDOW_BORDERLESS) return 2;
  SDL_GetWindowSize(win, width, height);
  return 0;
}

// SDL holds one event filter, so this puts ours back if another took its place; the next motion
// that is compared is dropped.
void nv2a_mouse_filter_install(void) {
  SDL_SetEventFilter(event_filter, nullptr);
  s_win.snapshot_valid = false;
}

int32_t nv2a_present_refresh_hz(void) { return refresh_hz.load(); }
