// Shared by the shell's user-interface units only: the pause tab's input
// record, the mouse state, the overlay's state and queue, the pad-bit word
// and the overlay font.
#pragma once

#include <SDL2/SDL_atomic.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/settings.h"

// Pad 1 as one word: digital buttons in bits 0-15 (the left stick folded into
// the directions beyond 16000), A 0x10000, B 0x20000, LT 0x40000, RT 0x80000,
// X 0x100000 when their analog byte is above 40; 0 when the pad is absent.
enum : uint32_t {
  PAD_UP = 0x1,
  PAD_DOWN = 0x2,
  PAD_LEFT = 0x4,
  PAD_RIGHT = 0x8,
  PAD_START = 0x10,
  PAD_BACK = 0x20,
  PAD_A = 0x10000,
  PAD_B = 0x20000,
  PAD_LT = 0x40000,
  PAD_RT = 0x80000,
  PAD_X = 0x100000,
};
uint32_t ui_pad_bits();

// Press codes: low 8 bits the buttons, 0x100 selects the analog byte.
enum : uint32_t {
  PRESS_UP = 1,
  PRESS_DOWN = 2,
  PRESS_LEFT = 4,
  PRESS_RIGHT = 8,
  PRESS_START = 16,
  PRESS_A = 0x101,
  PRESS_B = 0x102,
  PRESS_LT = 0x140,
  PRESS_RT = 0x180,
};

// A single-producer single-consumer ring of codes without a lock: the writer
// stores the slot before it publishes the write count, the reader takes the
// slot before it publishes the read count.
template <uint32_t N>
struct CodeRing {
  std::atomic<uint32_t> read{0};
  std::atomic<uint32_t> write{0};
  std::atomic<uint32_t> slot[N] = {};
  bool push(uint32_t code) {
    uint32_t w = write.load(std::memory_order_relaxed);
    if (w - read.load(std::memory_order_acquire) > N - 1) return false;
    slot[w % N].store(code, std::memory_order_relaxed);
    write.store(w + 1, std::memory_order_release);
    return true;
  }
  // 0 when empty.
  uint32_t take() {
    uint32_t r = read.load(std::memory_order_relaxed);
    if (r == write.load(std::memory_order_acquire)) return 0;
    uint32_t code = slot[r % N].load(std::memory_order_relaxed);
    read.store(r + 1, std::memory_order_release);
    return code;
  }
  bool empty() const { return read.load() == write.load(); }
};

// The pause tab's input record (one instance). Flags and times are single
// words stored and loaded without ordering: a value one frame old only
// delays a hand-back by a frame.
struct vxm_tab_input {
  std::atomic<uint32_t> game_frames{0};
  std::atomic<int32_t> pad_taken{0};
  std::atomic<uint8_t> give_back_pending{0};
  std::atomic<uint8_t> give_back_with_b{0};
  // Guest thread only.
  uint32_t last_pad_bits = 0;
  uint32_t held_bit = 0;
  uint64_t repeat_time = 0;
  std::atomic<uint64_t> poll_time{0};
  std::atomic<uint32_t> poll_frame{0xFFFFFFFEu};
  CodeRing<16> keys;  // main thread -> vxm_pause_tab_key
  // Many producers under the spin lock; one consumer, the per-frame poll,
  // which also owns pressing, release_time and next_press_time.
  SDL_SpinLock press_lock = 0;
  std::atomic<uint32_t> press_write{0};
  std::atomic<uint32_t> press_read{0};
  std::atomic<uint32_t> presses[16] = {};
  uint32_t pressing = 0;
  bool press_held = false;
  uint64_t release_time = 0;
  uint64_t next_press_time = 0;
  const char* test_script = nullptr;
  uint64_t test_next = 0;  // 0: not read yet
  char** argv = nullptr;
  uint8_t fd_open[1024] = {};
  // Return to the main menu.
  std::atomic<uint64_t> start_back_time{0};
  bool start_back_released = false;
  std::atomic<int32_t> main_menu_seen{0};
  std::atomic<uint64_t> title_seen_time{0};
  std::atomic<int32_t> return_active{-1};
  uint64_t next_start_time = 0;
  uint64_t begin_time = 0;
};
vxm_tab_input& ui_tab();
// Per-frame poll: releases and starts presses.
void ui_press_consume(uint64_t now);
// Nothing held and nothing queued.
bool ui_press_idle();
void ui_tab_reset();

// The mouse on the game's menus (one instance).
struct MenuItemBuffer;
struct vxm_mouse_menu {
  std::atomic<int32_t> game_x{-1};
  std::atomic<int32_t> game_y{-1};
  std::atomic<uint32_t> motions{0};
  std::atomic<uint64_t> motion_time{0};
  std::atomic<uint32_t> clicks{0};
  std::atomic<int32_t> last_tab_hit{-1};
  // Presenter's thread only.
  uint32_t seen_motions = 0;
  uint32_t seen_clicks = 0;
  uint32_t group = 0;  // 0: no navigation running
  uint32_t target_index = 0;
  uint32_t target_kind = 0;
  int32_t tries = 0;
  uint8_t click_pending = 0;
  uint64_t next_step = 0;
  uint64_t started = 0;
  uint32_t last_group = 0;
  uint32_t last_index = 0;
  int32_t logged_row = -2;
  int32_t logged_place = -2;
};
vxm_mouse_menu& ui_mouse();
// Stores a mapped position and counts a motion or a click.
void ui_mouse_store(float gx, float gy);
void ui_hover_step(uint64_t now);
void ui_hover_clear();
void ui_mouse_test_step(uint64_t now);
void ui_mouse_reset();

// The overlay menu (one instance). open and open_request are read by the
// main thread's event hook; everything else belongs to the presenter's thread.
enum : uint32_t { OVERLAY_MOTION = 1u << 28, OVERLAY_CLICK = 1u << 29 };
struct vxm_overlay_state {
  std::atomic<int32_t> open_request{0};
  std::atomic<uint8_t> open{0};
  int32_t row = 10;
  uint8_t quit_armed = 0;
  uint32_t held_bit = 0;
  uint64_t repeat_time = 0;
  std::atomic<uint32_t> last_pad_bits{0};
  // Guarded by copy_mu: the main thread's mode change writes it too.
  std::mutex copy_mu;
  vxm_settings copy{};
  uint32_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  float scale = 1;
  float x_offset = 0;
  float y_offset = 0;
  const char* test_keys = nullptr;
  uint64_t test_next = 0;
  uint32_t opens = 0;  // counts the openings: each draws the static layers anew
};
vxm_overlay_state& ui_overlay();
// A fresh state record in place of the current one (ui_overlay_reset).
void ui_overlay_renew();
extern CodeRing<32> vxm_overlay_queue;
void vxm_overlay_push_mouse(uint32_t flag, uint32_t window_id, int32_t x, int32_t y);
void vxm_overlay_action(int32_t code);
void vxm_overlay_apply();
void vxm_overlay_fill(uint32_t colour, int32_t alpha, float x, float y, float w, float h);
void vxm_overlay_text(const char* text, uint32_t colour, int32_t centred, float x, float y,
                      float size);
// The menu-test keys of VXM_MENU_TEST (after its first comma), set by the poll.
void ui_overlay_set_test_keys(const char* keys);
void ui_overlay_reset();

// The overlay font: characters 32..126 with fixed advance widths, each a
// coverage bitmap of 32 rows of its width, stored one after the other.
enum { FONT_FIRST = 32, FONT_LAST = 126, FONT_HEIGHT = 32, FONT_BYTES = 44064 };
// Advance width of a character (other bytes count as '?').
int32_t ui_font_width(unsigned char c);
// The glyph's coverage bitmap (rows of ui_font_width(c) bytes).
const uint8_t* ui_font_glyph(unsigned char c);
// The whole table (FONT_BYTES), built on first use.
const uint8_t* vxm_overlay_font();

// The pre-game settings screen's drawing, apart from its window so that a
// test can draw it into a software renderer. The atlas lives until freed.
struct SDL_Renderer;
bool ui_launcher_atlas_make(SDL_Renderer* renderer);
void ui_launcher_atlas_free();
void ui_launcher_draw(SDL_Renderer* renderer, const vxm_settings& record, int32_t row);

// Environment switches read at first use and cached; reset for tests.
bool ui_env_cached(int which);
enum {
  ENV_F1_MENU,
  ENV_MOUSE_LOG,
  ENV_COUNT,
};
void ui_env_forget();
bool ui_env_now(const char* name);  // read at each use

// Drawable size of a window in pixels (window size when unknown); 1 x 1
// when there is no such window.
void ui_window_sizes(uint32_t window_id, int32_t* w, int32_t* h, int32_t* dw, int32_t* dh);
