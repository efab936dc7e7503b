// The frame-rate, version and notice pictures: made on the guest thread from
// the frame tick, handed to the renderers through two slots under a mutex
// each. Also part of the arcade programs, where no text picture can be made
// and the presenter keeps its own frame-rate text.
#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "game/menus/menus.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

// Without a presenter in the binary (unit tests, tools) the overlay counts
// as off.
#pragma weak nv2a_present_show_fps
#pragma weak nv2a_present_fps_text

// The back end writes it through the front end's hook table; the presenter's
// hook below writes it in the arcade programs.
__attribute__((weak)) int32_t vxm_fps_target_h = 0;

namespace {

constexpr int32_t PICTURE_W = 1024, PICTURE_H = 128;
constexpr char VERSION_TEXT[] = "v1.0.8";
constexpr int32_t NOTICE_FRAMES = 600;
constexpr size_t NOTICE_CHARS = 95;
constexpr size_t FPS_TEXT_CHARS = 63;
constexpr uint32_t GROUND_GREY = 18;

enum Mode { MODE_NONE, MODE_VERSION, MODE_NOTICE };

struct Slot {
  std::mutex mutex;
  int32_t generation = 0;
  std::atomic<int32_t> width{0};
  int32_t height = 0;
  uint32_t pixels[PICTURE_W * PICTURE_H];
};
Slot s_fps, s_version;

// Maker side: guest thread only, but for the two counters that
// vxm_version_shown reads from render threads.
struct Maker {
  uint32_t pixels[PICTURE_W * PICTURE_H];
  char fps_text[FPS_TEXT_CHARS + 1];
  int32_t fps_size;
  std::atomic<int32_t> seen{0};
  std::atomic<int32_t> notice_frames{-1};  // -1: the notice is not taken yet
  char notice[NOTICE_CHARS + 1];
  int32_t version_size;
  int32_t version_mode;
};
Maker s;

// VXM_NOTICE as the process started with it; it is removed from the
// environment before any thread exists, since unsetenv races with getenv
// on other threads.
char s_notice_env[NOTICE_CHARS + 1];

void take_notice_env() {
  const char* v = getenv("VXM_NOTICE");
  s_notice_env[0] = 0;
  if (v) {
    snprintf(s_notice_env, sizeof s_notice_env, "%s", v);
    unsetenv("VXM_NOTICE");
  }
}

__attribute__((constructor)) void notice_at_start() { take_notice_env(); }

// Written by the renderers without a lock; read once per tick.
int32_t target_height() { return __atomic_load_n(&vxm_fps_target_h, __ATOMIC_RELAXED); }

float text_x(int32_t height) { return height > 0 ? 0.021f * float(height) : 15.12f; }
int32_t text_size(float x) { return int32_t(std::lround(std::clamp(x, 9.0f, 40.0f))); }

// Guest thread: a host-code section around the lock (see the guest-thread rules).
void publish(Slot& slot, const uint32_t* pixels, int32_t w, int32_t h) {
  VcpuHostSection section;
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (w > 0 && h > 0) std::memcpy(slot.pixels, pixels, sizeof(uint32_t) * size_t(w) * size_t(h));
  slot.width.store(w, std::memory_order_relaxed);
  slot.height = h;
  ++slot.generation;
}

// The back end asks from the guest thread too when it does not record.
int32_t take_picture(Slot& slot, uint32_t* dst, uint64_t capacity, int32_t* w, int32_t* h, int32_t* generation) {
  VcpuHostSection section;
  std::lock_guard<std::mutex> lock(slot.mutex);
  const int32_t sw = slot.width.load(std::memory_order_relaxed);
  if (slot.generation == *generation || uint64_t(sw) * uint64_t(slot.height) > capacity) return 0;
  std::memcpy(dst, slot.pixels, sizeof(uint32_t) * size_t(sw) * size_t(slot.height));
  *w = sw;
  *h = slot.height;
  *generation = slot.generation;
  return 1;
}

}  // namespace

int32_t vxm_fps_cap(int32_t height, float* ratio_out) {
  const float x = text_x(height);
  const int32_t size = text_size(x);
  if (ratio_out) *ratio_out = x / float(size);
  return size;
}

void vxm_fps_tick(void) {
  const bool on = nv2a_present_show_fps && (nv2a_present_show_fps() & 0xFF) != 0;
  if (!on) {
    if (s.fps_text[0]) {
      publish(s_fps, nullptr, 0, 0);
      s.fps_text[0] = 0;
    }
    return;
  }
  char text[64] = "";
  if (nv2a_present_fps_text) nv2a_present_fps_text(text, sizeof text);
  if (char* cut = std::strstr(text, "  max")) *cut = 0;
  const int32_t size = text_size(text_x(target_height()));
  if (size == s.fps_size && std::strcmp(text, s.fps_text) == 0) return;
  int32_t w = 0, h = 0;
  if (!vxm_game_text_picture(text, s.pixels, PICTURE_W, PICTURE_H, &w, &h, float(size))) return;
  snprintf(s.fps_text, sizeof s.fps_text, "%s", text);
  s.fps_size = size;
  publish(s_fps, s.pixels, w, h);
}

int32_t vxm_fps_picture(uint32_t* dst, uint64_t capacity, int32_t* width, int32_t* height, int32_t* generation) {
  return take_picture(s_fps, dst, capacity, width, height, generation);
}

void vxm_version_seen(void) { s.seen.store(3, std::memory_order_relaxed); }

void vxm_version_tick(void) {
  if (const int32_t seen = s.seen.load(std::memory_order_relaxed)) s.seen.store(seen - 1, std::memory_order_relaxed);
  if (s.notice_frames.load(std::memory_order_relaxed) < 0) {
    std::memcpy(s.notice, s_notice_env, sizeof s.notice);
    s.notice_frames.store(s.notice[0] ? NOTICE_FRAMES : 0, std::memory_order_relaxed);
  }
  const int32_t frames = s.notice_frames.load(std::memory_order_relaxed);
  const int mode = frames > 0 ? MODE_NOTICE : s.seen.load(std::memory_order_relaxed) ? MODE_VERSION : MODE_NONE;
  // The notice's frames count only while its picture stands in the slot.
  if (mode == MODE_NOTICE && s.version_mode == MODE_NOTICE && s_version.width.load(std::memory_order_relaxed) > 0)
    s.notice_frames.store(frames - 1, std::memory_order_relaxed);
  const int32_t size = text_size(text_x(target_height()));
  if (mode == MODE_NONE || (size == s.version_size && mode == s.version_mode)) return;
  int32_t w = 0, h = 0;
  const char* text = mode == MODE_NOTICE ? s.notice : VERSION_TEXT;
  if (!vxm_game_text_picture(text, s.pixels, PICTURE_W, PICTURE_H, &w, &h, float(size))) return;
  if (mode == MODE_NOTICE && s.version_mode != MODE_NOTICE) vxm_log("[NOTICE] %s\n", s.notice);
  s.version_size = size;
  s.version_mode = mode;
  publish(s_version, s.pixels, w, h);
}

int32_t vxm_version_shown(void) {
  return s_version.width.load(std::memory_order_relaxed) > 0 &&
                 (s.notice_frames.load(std::memory_order_relaxed) > 0 || s.seen.load(std::memory_order_relaxed) != 0)
             ? 1
             : 0;
}

int32_t vxm_version_picture(uint32_t* dst, uint64_t capacity, int32_t* width, int32_t* height, int32_t* generation) {
  return take_picture(s_version, dst, capacity, width, height, generation);
}

uint32_t vxm_fps_opaque_pixel(uint32_t p) {
  const uint32_t grey = (255 - (p >> 24)) * GROUND_GREY / 255;
  uint32_t out = 0xFF000000u;
  for (int shift : {0, 8, 16}) out |= (((p >> shift) + grey) & 0xFF) << shift;
  return out;
}

void vxm_fps_opaque(const uint32_t* src, uint32_t* dst, size_t n) {
  const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
  const __m128i max = _mm_set1_epi32(255), grey = _mm_set1_epi32(int(GROUND_GREY)), one = _mm_set1_epi32(1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // (255 - a) x 18 stays below 2^16, where (x + 1 + (x >> 8)) >> 8 is x / 255.
    const __m128i x = _mm_mullo_epi16(_mm_sub_epi32(max, _mm_srli_epi32(p, 24)), grey);
    const __m128i q = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, one), _mm_srli_epi32(x, 8)), 8);
    const __m128i rgb = _mm_or_si128(q, _mm_or_si128(_mm_slli_epi32(q, 8), _mm_slli_epi32(q, 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(_mm_add_epi8(p, rgb), opaque));
  }
  for (; i < n; ++i) dst[i] = vxm_fps_opaque_pixel(src[i]);
}

bool nv2a_fps_render(const char* text, int32_t scale, uint32_t* dst, int32_t max_w, int32_t max_h, int32_t* w,
                     int32_t* h) {
  (void)text;
  __atomic_store_n(&vxm_fps_target_h, 36 * scale, __ATOMIC_RELAXED);
  std::lock_guard<std::mutex> lock(s_fps.mutex);
  const int32_t sw = s_fps.width.load(std::memory_order_relaxed), sh = s_fps.height;
  if (sw < 1 || sw > max_w || sh > max_h) return false;
  vxm_fps_opaque(s_fps.pixels, dst, size_t(sw) * size_t(sh));
  *w = sw;
  *h = sh;
  return true;
}

void vxm_fps_reset_for_tests(void) {
  for (Slot* slot : {&s_fps, &s_version}) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->generation = 0;
    slot->width = 0;
    slot->height = 0;
  }
  s.fps_text[0] = 0;
  s.fps_size = 0;
  s.seen = 0;
  s.notice_frames = -1;
  s.notice[0] = 0;
  s.version_size = 0;
  s.version_mode = MODE_NONE;
  vxm_fps_target_h = 0;
  take_notice_env();
}
