// Menu mode and drawn-item capture: when a game menu last ran, which list row
// the game's menu engine shows, and a ring of what the menus drew, so that the
// window side can point at game menu items and switch to a menu layout.
// Marks and records come from the guest thread; the queries run on the main
// thread without locks (a torn ring record is tolerated by the hit tests).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

extern "C" {
void kept_0017BB90(void);
void kept_001E6D30(void);
void kept_001E86A0(void);
}

namespace {

constexpr uint64_t MENU_UP_MS = 150;
constexpr int32_t CONTROLS_FRAMES = 3;
constexpr uint64_t STREAK_GAP_MS = 100;
constexpr uint64_t STREAK_MARK_MS = 50;
constexpr uint64_t BATCH_MS = 20;
constexpr uint32_t RING = 1024;

// The game's menu engine.
constexpr uint32_t ENGINE_LEVEL = 0x00DA41C0;
constexpr uint32_t ENGINE_SHARED_LAST = 0x00DA41CC;
constexpr uint32_t ENGINE_LEVELS = 0x00DA41D0;
constexpr uint32_t ENGINE_LEVEL_BYTES = 48;
constexpr uint32_t PAGE_LO = 0x00010000, PAGE_HI = 0x03FFFFFF;

// The game's text record, as the text-draw function gets it.
constexpr uint32_t TEXT_STRING = 16, TEXT_COLOUR = 20, TEXT_FONT = 56, TEXT_S3C = 60, TEXT_ALIGN = 74;
constexpr uint32_t TEXT_COPY = 96, TEXT_BLOCK = 128;

struct Slot {
  uint64_t time;
  vxm_menu_item item;
  uint32_t sequence;
};

struct GlyphRun {
  float left, top, right, bottom;
  float highlight;
  uint32_t key;
  int32_t count;  // 0: no run
};

struct State {
  std::atomic<uint64_t> ran_ms{0};
  std::atomic<int32_t> frames{0};
  std::atomic<int32_t> mark_frame{0};
  std::atomic<int32_t> marked{0};
  std::atomic<uint64_t> engine_ms{0};
  std::atomic<int32_t> engine_ran{0};
  // Guest thread only.
  uint64_t streak_start = 0, streak_last = 0;
  bool streak = false;
  GlyphRun run{};
  uint32_t text_block = 0;
  int text_log = -1;
  int mode_log = -1;
  std::atomic<uint32_t> counter{0};
  Slot ring[RING];
};
State s;

bool text_log() {
  if (s.text_log < 0) s.text_log = vxm_env_set("VXM_TEXT_LOG");
  return s.text_log != 0;
}

uint32_t record(uint32_t tag, uint32_t index, uint32_t kind, float left, float top, float right, float bottom,
                float highlight) {
  const uint32_t seq = s.counter.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = s.ring[seq & (RING - 1)];
  slot.time = vxm_game_now_ms();
  slot.item = {left, top, right, bottom, highlight, tag, index, kind};
  slot.sequence = seq;
  return seq;
}

bool engine_recent() {
  return s.engine_ran.load(std::memory_order_relaxed) &&
         vxm_game_now_ms() - s.engine_ms.load(std::memory_order_relaxed) < MENU_UP_MS;
}

// The engine's level, or -1 when out of range.
int32_t engine_level() {
  const uint32_t level = guest_read32(ENGINE_LEVEL);
  return level <= 3 ? int32_t(level) : -1;
}

float bits_f32(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

uint32_t rounded(float v) { return uint32_t(int32_t(std::lround(v))); }

// Up to n characters of the string at va: printable ones as they are, the
// others through other (null: cut there).
void append_text(std::string& out, uint32_t va, int n, bool hex) {
  for (int i = 0; i < n && xbox_guest_fits(va + i, 1); ++i) {
    const uint8_t c = guest_read8(va + i);
    if (c == 0) break;
    if (c >= 32 && c <= 126) {
      out += char(c);
    } else if (hex) {
      char b[8];
      snprintf(b, sizeof b, "<%02X>", c);
      out += b;
    } else {
      out += '.';
    }
  }
}

// Records the text the game is about to draw; the registers are the caller's
// to keep.
void record_text() {
  const uint32_t ret = guest_read32(g_regs.esp);
  const uint32_t rec = guest_read32(g_regs.esp + 4);
  if (!xbox_guest_fits(rec, TEXT_COPY)) return;
  const uint32_t str = guest_read32(rec + TEXT_STRING);
  const uint32_t font = guest_read32(rec + TEXT_FONT);
  if (str == 0 || font >= 3) {
    if (text_log()) vxm_log("[TEXTLOG] %08X skipped: str %08X f%u\n", ret, str, font);
    return;
  }
  if (!s.text_block) {
    VcpuHostSection section;
    s.text_block = xbox_HeapAlloc(TEXT_BLOCK, 16);
  }
  const uint32_t block = s.text_block;
  if (!block) return;
  std::memcpy(guest_ptr(block), guest_ptr(rec), TEXT_COPY);
  // The game's own measuring body, not its replacement: measuring for the
  // capture must neither mark the menu nor set up the fonts.
  const uint32_t args[3] = {block, block + TEXT_COPY, 0};
  recomp_call_guest_fn(kept_001E86A0, args, 3, 0);
  const float x = bits_f32(guest_read32(block + TEXT_COPY));
  const float y = bits_f32(guest_read32(block + TEXT_COPY + 4));
  const float w = bits_f32(guest_read32(block + TEXT_COPY + 8));
  const float h = bits_f32(guest_read32(block + TEXT_COPY + 12));
  float colour[4];
  for (int i = 0; i < 4; ++i) colour[i] = bits_f32(guest_read32(rec + TEXT_COLOUR + 4 * i));
  // Negated tests so that NaN measurements are refused too.
  if (!(w > 0 && w <= 720 && h > 0 && h <= 200)) {
    if (text_log()) {
      char head[160];
      snprintf(head, sizeof head, "[TEXTLOG] %08X not measured: %.0f %.0f %.0f %.0f f%u s3c %04X %04X %04X %04X '",
               ret, x, y, w, h, font, guest_read16(rec + TEXT_S3C), guest_read16(rec + TEXT_S3C + 2),
               guest_read16(rec + TEXT_S3C + 4), guest_read16(rec + TEXT_S3C + 6));
      std::string line = head;
      append_text(line, str, 120, true);
      vxm_log("%s'\n", line.c_str());
    }
    return;
  }
  const uint8_t align = guest_read8(rec + TEXT_ALIGN);
  const float left = x - ((align & 0xF) == 1 ? w / 2 : (align & 0xF) == 2 ? w : 0.0f);
  const float top = y - ((align >> 4) == 1 ? h / 2 : (align >> 4) == 2 ? h : 0.0f);
  const uint32_t seq = record(ret, str, 0, left, top, left + w, top + h, colour[0]);
  if (text_log() && seq % 600 < 24) {
    char head[200];
    snprintf(head, sizeof head, "[TEXTLOG] %08X %.0f,%.0f-%.0f,%.0f b %.2f col %.2f %.2f %.2f %.2f '", ret, left,
             top, left + w, top + h, colour[0], colour[0], colour[1], colour[2], colour[3]);
    std::string line = head;
    append_text(line, str, 30, false);
    vxm_log("%s'\n", line.c_str());
  }
}

}  // namespace

// ---- Queries (any thread) ---------------------------------------------------------

int32_t vxm_menu_up(void) {
  return s.marked.load(std::memory_order_relaxed) &&
         vxm_game_now_ms() - s.ran_ms.load(std::memory_order_relaxed) < MENU_UP_MS;
}

int32_t vxm_menu_up_controls(void) {
  return s.marked.load(std::memory_order_relaxed) &&
         s.frames.load(std::memory_order_relaxed) - s.mark_frame.load(std::memory_order_relaxed) < CONTROLS_FRAMES;
}

int32_t vxm_engine_rows(int32_t* first) {
  if (!engine_recent()) return 0;
  const int32_t level = engine_level();
  if (level < 0) return 0;
  const uint32_t page = guest_read32(ENGINE_LEVELS + 40 + ENGINE_LEVEL_BYTES * uint32_t(level));
  if (page < PAGE_LO || page > PAGE_HI) return 0;
  const int32_t from = guest_read8(page + 1);
  int32_t last = guest_read8(page + 2);
  if (last == 255) last = guest_read8(ENGINE_SHARED_LAST);
  if (first) *first = from;
  return last < from ? 0 : last - from + 1;
}

int32_t vxm_engine_row(void) {
  if (!engine_recent()) return -1;
  const int32_t level = engine_level();
  return level < 0 ? -1 : guest_read8(ENGINE_LEVELS + 1 + ENGINE_LEVEL_BYTES * uint32_t(level));
}

int32_t vxm_menu_items(vxm_menu_item* out, int32_t max) {
  const uint32_t a = s.counter.load(std::memory_order_relaxed);
  if (a == 0 || max <= 0) return 0;
  const uint64_t t = s.ring[(a - 1) & (RING - 1)].time;
  if (vxm_game_now_ms() - t >= MENU_UP_MS) return 0;
  const uint32_t n = std::min({uint32_t(max), a, RING});
  int32_t copied = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Slot& slot = s.ring[(a - 1 - i) & (RING - 1)];
    if (slot.time < t && t - slot.time > BATCH_MS) break;
    out[copied++] = slot.item;
  }
  return copied;
}

uint32_t vxm_game_frames(void) { return uint32_t(s.frames.load(std::memory_order_relaxed)); }

// ---- Marks and recording (guest thread) -------------------------------------------

void vxm_menu_mark(void) {
  s.ran_ms.store(vxm_game_now_ms(), std::memory_order_relaxed);
  s.mark_frame.store(s.frames.load(std::memory_order_relaxed), std::memory_order_relaxed);
  s.marked.store(1, std::memory_order_relaxed);
}

void vxm_menu_frame(void) { s.frames.fetch_add(1, std::memory_order_relaxed); }

void vxm_menu_add_item(uint32_t tag, uint32_t index, uint32_t kind, float left, float top, float right, float bottom,
                       float highlight) {
  record(tag, index, kind, left, top, right, bottom, highlight);
}

void vxm_menu_glyph(uint32_t key, float left, float top, float right, float bottom, float highlight) {
  const float height = bottom - top;
  if (!(left < right) || !(height > 0) || height > 120) return;
  GlyphRun& r = s.run;
  const float run_height = r.bottom - r.top;
  if (r.count > 0 && key == r.key && std::fabs(top - r.top) < 2 && std::fabs(height - run_height) < 2 &&
      left >= r.left && left <= r.right + 0.9f * height) {
    r.right = std::max(r.right, right);
    r.highlight = std::max(r.highlight, highlight);
    ++r.count;
    return;
  }
  if (r.count >= 2) {
    const uint32_t tag = 0x6C000000u + ((r.key & 0xFFFF) << 8) + (rounded(run_height) & 0xFF);
    const uint32_t index = (rounded(r.top) << 16) | (rounded(r.left / 8) & 0xFFFF);
    record(tag, index, 0, r.left, r.top, r.right, r.bottom, r.highlight);
  }
  r = {left, top, right, bottom, highlight, key, 1};
}

void vxm_menu_engine_pass(void) {
  s.engine_ms.store(vxm_game_now_ms(), std::memory_order_relaxed);
  s.engine_ran.store(1, std::memory_order_relaxed);
  vxm_menu_mark();
}

void vxm_menu_mode_reset_for_tests(void) {
  s.ran_ms = 0;
  s.frames = 0;
  s.mark_frame = 0;
  s.marked = 0;
  s.engine_ms = 0;
  s.engine_ran = 0;
  s.streak = false;
  s.streak_start = s.streak_last = 0;
  s.run = {};
  s.text_block = 0;
  s.text_log = s.mode_log = -1;
  s.counter = 0;
  std::memset(static_cast<void*>(s.ring), 0, sizeof s.ring);
}

// ---- Replaced game functions --------------------------------------------------------

extern "C" {

// The menu engine runs one menu until it closes; every pass of its loop marks
// again (vxm_menu_engine_pass, spliced into the translated loop).
void sub_0017BB90(void) {
  RECOMP_ENTRY(0x0017BB90);
  if (s.mode_log < 0) s.mode_log = vxm_env_set("VXM_MENU_MODE_LOG");
  if (s.mode_log) vxm_log("[MENUMODE] engine\n");
  vxm_aspect_menu_running();
  vxm_menu_engine_pass();
  kept_0017BB90();
}

// Text measuring: the menus measure every text they lay out, so a steady
// stream of calls means a menu is up.
void sub_001E86A0(void) {
  RECOMP_ENTRY(0x001E86A0);
  const uint64_t now = vxm_game_now_ms();
  if (!s.streak || now - s.streak_last > STREAK_GAP_MS) s.streak_start = now;
  s.streak = true;
  s.streak_last = now;
  if (now - s.streak_start >= STREAK_MARK_MS) vxm_menu_mark();
  vxm_menu_font_init();
  kept_001E86A0();
}

// Text drawing: recorded as an item, then drawn by the game as if nothing had
// happened (the nested measuring call leaves every register as it was).
void sub_001E6D30(void) {
  RECOMP_ENTRY(0x001E6D30);
  const GuestRegs kept = g_regs;
  record_text();
  g_regs = kept;
  kept_001E6D30();
}

}  // extern "C"
