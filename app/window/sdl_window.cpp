// The stand-in window on plain SDL2: window, pump, window modes, presentation
// settings and a presenter thread with the overlay loop. Pictures are made
// on the presenter thread and shown by the pump on the main thread, because
// an SDL renderer belongs to the thread that made it.
#include "app/window/sdl_window.h"

#include <SDL2/SDL.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

// Plain int32_t, but the presenter thread writes it through std::atomic_ref, so any other access
// while that thread runs must be atomic too. It is 1 while overlay_loop runs.
int32_t nv2a_vblank_hold = 0;

// The game program's hooks; these defaults serve a program without a user
// interface.
extern "C" {
// Weak symbols: a strong definition elsewhere in the link replaces them without any registration
// call. C linkage keeps no parameter types, so a hook with a different signature would still link.
__attribute__((weak)) void nv2a_window_made(SDL_Window*) {}
__attribute__((weak)) void nv2a_window_tick(void) {}
__attribute__((weak)) void nv2a_window_event_hook(const SDL_Event*) {}
__attribute__((weak)) void nv2a_window_mode_changed(int32_t) {}
// With this default, present_thread never enters overlay_loop.
__attribute__((weak)) uint8_t nv2a_overlay_wanted(void) { return 0; }
__attribute__((weak)) uint8_t nv2a_overlay_frame(uint32_t*, int32_t, int32_t, const uint32_t*) {
  return 0;
}
__attribute__((weak)) void nv2a_renderer_fatal(const char* message) {
  fprintf(stderr, "%s\n", message);
  fflush(stderr);
  exit(1);
}
}

namespace {

constexpr auto kFrame = std::chrono::milliseconds(16);

// The main thread owns the SDL objects, the modes and the windowed size. The request fields are
// guarded by request_mu and the picture by frame_mu; the atomics cross threads on their own.
struct Window {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int texture_w = 0;
  int texture_h = 0;
  int mode = 0;
  // Where F11 goes when it leaves full screen: 0 or 2, never 1, or the key could not get out
  // again.
  int return_mode = 0;
  int windowed_w = 0;
  int windowed_h = 0;
  std::mutex request_mu;
  std::atomic<bool> request{false};
  int request_w = 0;
  int request_h = 0;
  int request_mode = 0;
  // Width over height of the picture; 0 fills the whole window.
  std::atomic<double> aspect{4.0 / 3.0};
  std::atomic<int32_t> vsync{0};
  std::atomic<int32_t> blank{0};
  std::atomic<int32_t> show_fps{0};
  // Pixels, 0 until the first update_drawable. The pair is not stored as one, so the presenter may
  // see a new width with an old height; its next pass then draws again.
  std::atomic<int32_t> drawable_w{0};
  std::atomic<int32_t> drawable_h{0};
  // The newest picture for the pump to show.
  std::mutex frame_mu;
  std::vector<uint32_t> frame;
  int frame_w = 0;
  int frame_h = 0;
  bool frame_new = false;
  std::thread presenter;
  std::atomic<bool> stop{false};
};
// As a static it is destroyed at a normal exit, and a std::thread still joinable then calls
// std::terminate. Call sdl_window_destroy first, or leave with _exit as vxm-ui-title does.
Window s_win;

// Copies the pixels, so the presenter can go on drawing in its own buffer. A picture the pump has
// not shown yet is replaced, not queued.
void publish(const std::vector<uint32_t>& pixels, int w, int h) {
  std::lock_guard<std::mutex> lock(s_win.frame_mu);
  s_win.frame = pixels;
  s_win.frame_w = w;
  s_win.frame_h = h;
  s_win.frame_new = true;
}

// A test card in the picture rectangle, black bars around it.
void test_card(std::vector<uint32_t>& px, int w, int h) {
  px.assign(static_cast<size_t>(w) * h, 0xFF000000u);
  if (s_win.blank.load()) return;
  int32_t rx, ry, rw, rh;
  nv2a_present_picture_rect(w, h, &rx, &ry, &rw, &rh);
  for (int y = 0; y < rh; y++) {
    for (int x = 0; x < rw; x++) {
      // Eight vertical bands, whose three bits pick red, green and blue: at rw 640, x 100 is band
      // 1 (200, 50, 70) and x 639 is band 7.
      uint32_t band = static_cast<uint32_t>(x * 8 / (rw > 0 ? rw : 1));
      uint32_t r = (band & 1) ? 200 : 60, g = (band & 2) ? 180 : 50, b = (band & 4) ? 220 : 70;
      // Brightness grows downwards from 128: with rh 480 the last row gets 128 + 126 = 254, and a
      // red of 200 in the top row becomes 100.
      uint32_t shade = 128 + 127 * static_cast<uint32_t>(y) / static_cast<uint32_t>(rh);
      px[static_cast<size_t>(ry + y) * w + rx + x] =
          0xFF000000u | (r * shade / 255) << 16 | (g * shade / 255) << 8 | (b * shade / 255);
    }
  }
}

void overlay_loop(std::vector<uint32_t>& last, int w, int h) {
  std::atomic_ref<int32_t>(nv2a_vblank_hold).store(1);
  std::vector<uint32_t> overlay(static_cast<size_t>(w) * h);
  bool keep = true;
  while (keep && !s_win.stop.load()) {
    auto t0 = std::chrono::steady_clock::now();
    int nw = s_win.drawable_w.load(), nh = s_win.drawable_h.load();
    // The hook gets both buffers with one size, so a resize must renew the picture and the overlay
    // together.
    if (nw > 0 && nh > 0 && (nw != w || nh != h)) {
      w = nw;
      h = nh;
      test_card(last, w, h);
      overlay.assign(static_cast<size_t>(w) * h, 0);
    }
    keep = nv2a_overlay_frame(overlay.data(), w, h, last.data()) != 0;
    publish(overlay, w, h);
    // Counted from the start of the pass: 5 ms of drawing leaves 11 ms of sleep, and a pass over
    // 16 ms does not sleep.
    if (keep) std::this_thread::sleep_until(t0 + kFrame);
  }
  std::atomic_ref<int32_t>(nv2a_vblank_hold).store(0);
}

void present_thread() {
  std::vector<uint32_t> last;
  int w = 0, h = 0, blank = -1;
  while (!s_win.stop.load()) {
    int nw = s_win.drawable_w.load(), nh = s_win.drawable_h.load();
    // The picture is still, so it is drawn again only for a new size or blank state; other passes
    // just poll for the overlay.
    if (nw > 0 && nh > 0 && (nw != w || nh != h || blank != s_win.blank.load())) {
      w = nw;
      h = nh;
      blank = s_win.blank.load();
      test_card(last, w, h);
      publish(last, w, h);
    }
    if (w > 0 && nv2a_overlay_wanted()) {
      overlay_loop(last, w, h);
      publish(last, w, h);
    }
    std::this_thread::sleep_for(kFrame);
  }
}

// Asks the renderer because its output is in pixels, which differ from window units on a high-DPI
// display. A failed query keeps the last size.
void update_drawable() {
  int w = 0, h = 0;
  if (s_win.renderer && SDL_GetRendererOutputSize(s_win.renderer, &w, &h) == 0) {
    s_win.drawable_w.store(w);
    s_win.drawable_h.store(h);
  }
}

// The lock is held until the picture is presented, so publish waits that long at worst.
void show_frame() {
  std::lock_guard<std::mutex> lock(s_win.frame_mu);
  if (!s_win.frame_new) return;
  s_win.frame_new = false;
  // A streaming texture has a fixed size, so a new picture size needs a new texture. If creation
  // fails this picture is dropped and the next one tries again.
  if (!s_win.texture || s_win.texture_w != s_win.frame_w || s_win.texture_h != s_win.frame_h) {
    if (s_win.texture) SDL_DestroyTexture(s_win.texture);
    s_win.texture = SDL_CreateTexture(s_win.renderer, SDL_PIXELFORMAT_ARGB8888,
                                      SDL_TEXTUREACCESS_STREAMING, s_win.frame_w, s_win.frame_h);
    s_win.texture_w = s_win.frame_w;
    s_win.texture_h = s_win.frame_h;
  }
  if (!s_win.texture) return;
  SDL_UpdateTexture(s_win.texture, nullptr, s_win.frame.data(), s_win.frame_w * 4);
  SDL_SetRenderDrawColor(s_win.renderer, 0, 0, 0, 255);
  SDL_RenderClear(s_win.renderer);
  // Stretches over the whole output, so a picture made before a resize still fills the window
  // until the presenter catches up.
  SDL_RenderCopy(s_win.renderer, s_win.texture, nullptr, nullptr);
  SDL_RenderPresent(s_win.renderer);
}

// Mode 1 is desktop full screen, 2 a borderless window over the display, others a normal window. A
// width or height of 0 means no size was asked for. The flags are read once, so `full` describes
// the window before the change.
void apply_mode(int mode, int w, int h) {
  SDL_Window* win = s_win.window;
  uint32_t flags = SDL_GetWindowFlags(win);
  bool full = (flags & SDL_WINDOW_FULLSCREEN) != 0;
  if (mode == 1) {
    if (!full) {
      // Only a plain window's size is worth returning to; a borderless or maximised one would
      // leave its large size here.
      if (!(flags & (SDL_WINDOW_BORDERLESS | SDL_WINDOW_MAXIMIZED)))
        SDL_GetWindowSize(win, &s_win.windowed_w, &s_win.windowed_h);
      SDL_SetWindowBordered(win, SDL_TRUE);
      SDL_SetWindowFullscreen(win, SDL_WINDOW_FULLSCREEN_DESKTOP);
    }
  } else {
    if (full) {
      SDL_SetWindowFullscreen(win, 0);
      if (w <= 0 || h <= 0) {
        w = s_win.windowed_w;
        h = s_win.windowed_h;
      }
    }
    if (flags & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(win);
    SDL_Rect bounds;
    // Without display bounds neither branch runs, and the window keeps its border and size.
    if (mode == 2 && SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(win), &bounds) == 0) {
      SDL_SetWindowBordered(win, SDL_FALSE);
      SDL_SetWindowPosition(win, bounds.x, bounds.y);
      SDL_SetWindowSize(win, bounds.w, bounds.h);
    } else if (mode != 2) {
      SDL_SetWindowBordered(win, SDL_TRUE);
      if (w > 0 && h > 0) {
        SDL_SetWindowSize(win, w, h);
        s_win.windowed_w = w;
        s_win.windowed_h = h;
        // Coming out of full screen, the window is left where SDL puts it back.
        if (!full) SDL_SetWindowPosition(win, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
      }
    }
    s_win.return_mode = mode;
  }
  s_win.mode = mode;
  update_drawable();
}

// SDL tries the listed drivers in order, so the second is the fallback.
const char* driver_hint() {
  const char* desktop = getenv("XDG_CURRENT_DESKTOP");
  if (getenv("GAMESCOPE_WAYLAND_DISPLAY") || (desktop && strcasecmp(desktop, "gamescope") == 0))
    return "x11,wayland";
  return "wayland,x11";
}

}  // namespace

// Call on the thread that will pump. Returns 0, or -1 with no window left. A second call needs
// sdl_window_destroy first: assigning over a running std::thread ends the program.
int nv2a_window_create(const char* title, int32_t width, int32_t height, int32_t mode,
                       int32_t vsync, double aspect) {
  if (!getenv("SDL_VIDEODRIVER")) SDL_SetHint("SDL_VIDEODRIVER", driver_hint());
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    fprintf(stderr, "nv2a: SDL video: %s\n", SDL_GetError());
    return -1;
  }
  SDL_Rect usable;
  // Shrinks a normal window to the usable area and keeps its shape: 1600 x 1200 on 1280 x 900
  // takes the smaller factor, 0.75, and becomes 1200 x 900.
  if (mode == 0 && width > 0 && height > 0 && SDL_GetDisplayUsableBounds(0, &usable) == 0 &&
      (width > usable.w || height > usable.h)) {
    double s = std::min(static_cast<double>(usable.w) / width,
                        static_cast<double>(usable.h) / height);
    width = static_cast<int32_t>(width * s);
    height = static_cast<int32_t>(height * s);
  }
  uint32_t flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
  if (getenv("VXM_TEST_HIDDEN")) flags |= SDL_WINDOW_HIDDEN;
  if (mode == 1) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (mode == 2) flags |= SDL_WINDOW_BORDERLESS;
  s_win.window = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                  height, flags);
  if (s_win.window) {
    s_win.renderer = SDL_CreateRenderer(s_win.window, -1, SDL_RENDERER_ACCELERATED);
    if (!s_win.renderer) s_win.renderer = SDL_CreateRenderer(s_win.window, -1, SDL_RENDERER_SOFTWARE);
  }
  // Also reached when the window itself failed, since the renderer is then still null. The error
  // is printed before SDL_DestroyWindow can replace it.
  if (!s_win.renderer) {
    fprintf(stderr, "nv2a: window: %s\n", SDL_GetError());
    if (s_win.window) SDL_DestroyWindow(s_win.window);
    s_win.window = nullptr;
    return -1;
  }
  fprintf(stderr, "nv2a: window on %s\n", SDL_GetCurrentVideoDriver());
  SDL_StopTextInput();
  nv2a_window_made(s_win.window);
  s_win.mode = mode;
  s_win.return_mode = mode == 2 ? 2 : 0;
  s_win.windowed_w = width;
  s_win.windowed_h = height;
  // A ratio of exactly 0 matches neither line and keeps the stored value, at first 4:3; a negative
  // one selects filling the window.
  if (aspect > 0) s_win.aspect.store(aspect);
  if (aspect < 0) s_win.aspect.store(0);
  s_win.vsync.store(vsync);
  update_drawable();
  // Cleared before the thread starts, or a window made after a destroy would have a presenter that
  // ends at once.
  s_win.stop.store(false);
  s_win.presenter = std::thread(present_thread);
  return 0;
}

// Returns 0 only on SDL_QUIT, which the event hook does not see; events queued behind it stay
// unread. Without a window it still ticks and returns 1.
int nv2a_window_pump(void) {
  nv2a_window_tick();
  if (!s_win.window) return 1;
  // The flag is cleared before the fields are read, so a request arriving meanwhile is not lost;
  // at worst the same one is applied twice.
  if (s_win.request.exchange(false)) {
    std::lock_guard<std::mutex> lock(s_win.request_mu);
    apply_mode(s_win.request_mode, s_win.request_w, s_win.request_h);
  }
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_QUIT) return 0;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
      update_drawable();
    if (e.type == SDL_KEYDOWN) {
      SDL_Keycode k = e.key.keysym.sym;
      bool alt = (e.key.keysym.mod & KMOD_ALT) != 0;
      if (k == SDLK_F10 && !e.key.repeat) s_win.show_fps.store(!s_win.show_fps.load());
      if (k == SDLK_F11 || (k == SDLK_RETURN && alt)) {
        // Borderless goes 2, 1, 2 and a normal window 0, 1, 0, because return_mode keeps the last
        // mode that was not full screen.
        int next = s_win.mode != 1 ? 1 : s_win.return_mode;
        apply_mode(next, 0, 0);
        nv2a_window_mode_changed(next);
      }
    }
    nv2a_window_event_hook(&e);
  }
  show_frame();
  return 1;
}

// Writes the size only when it returns 0; for modes 1 and 2, or -1 without a window, the outputs
// stay as they were.
int nv2a_window_mode(int* width, int* height) {
  if (!s_win.window) return -1;
  if (s_win.mode == 1 || s_win.mode == 2) return s_win.mode;
  SDL_GetWindowSize(s_win.window, width, height);
  return 0;
}

// Only records the wish, so other threads may call it; the next pump applies it on the main
// thread. A later request replaces one still waiting.
void nv2a_window_request(int32_t width, int32_t height, int32_t mode) {
  {
    std::lock_guard<std::mutex> lock(s_win.request_mu);
    s_win.request_w = width;
    s_win.request_h = height;
    s_win.request_mode = mode;
  }
  s_win.request.store(true);
}

int nv2a_window_extent(int* width, int* height) {
  int w = s_win.drawable_w.load(), h = s_win.drawable_h.load();
  if (w <= 0 || h <= 0) return -1;
  *width = w;
  *height = h;
  return 0;
}

void nv2a_mouse_filter_install(void) {
  // This window keeps no filter of its own; drop any another screen left.
  SDL_SetEventFilter(nullptr, nullptr);
}

void nv2a_present_set_blank(int blank) { s_win.blank.store(blank); }
// Here 0 does select filling the window, unlike in nv2a_window_create.
void nv2a_present_set_aspect(double ratio) { s_win.aspect.store(ratio > 0 ? ratio : 0); }
void nv2a_present_set_vsync(int32_t mode) { s_win.vsync.store(mode); }
void nv2a_present_set_show_fps(int32_t on) { s_win.show_fps.store(on != 0); }
// Quality values only matter to a renderer that draws the game.
void nv2a_set_quality(int32_t, int32_t, int32_t, int32_t) {}

// Fits the width first, then the height if that is too tall. At 4:3, 1280 x 720 would need 960
// rows, so it becomes 960 x 720 at x 160; 960 x 1000 gives 960 x 720 at y 140.
void nv2a_present_picture_rect(int32_t width, int32_t height, int32_t* x, int32_t* y, int32_t* w,
                               int32_t* h) {
  double aspect = s_win.aspect.load();
  int32_t rw = width;
  int32_t rh = aspect > 0 ? static_cast<int32_t>(width / aspect) : height;
  if (rh > height) {
    rh = height;
    rw = static_cast<int32_t>(height * aspect);
  }
  *x = (width - rw) / 2;
  *y = (height - rh) / 2;
  *w = rw;
  *h = rh;
}

// The presenter is joined first, so no hook runs during the teardown; calling this from that
// thread would make it join itself. Then the texture goes before its renderer, and the renderer
// before its window.
void sdl_window_destroy(void) {
  s_win.stop.store(true);
  if (s_win.presenter.joinable()) s_win.presenter.join();
  if (s_win.texture) SDL_DestroyTexture(s_win.texture);
  if (s_win.renderer) SDL_DestroyRenderer(s_win.renderer);
  if (s_win.window) SDL_DestroyWindow(s_win.window);
  // Null pointers make a second call harmless and let nv2a_window_create start afresh.
  s_win.texture = nullptr;
  s_win.renderer = nullptr;
  s_win.window = nullptr;
}

// Draws nothing with Vulkan, so nothing can be missing.
const char* nv2a_vk_missing_draw_features(void) { return nullptr; }
