// The graphics engine's method entry: object binding and context words, the
// 2D classes, the Kelvin handler table with its control methods (notify,
// flips, reports, semaphore, clears), pending work with the renderer switch,
// and the method log.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "runtime/log.h"

namespace {

// Registers.
constexpr uint32_t NOTIFY_SOURCE = 0x108;
constexpr uint32_t CTX_SWITCH1 = 0x14C;  // current context words 1-5 at 0x14C + 4 i
constexpr uint32_t CTX_CACHE1 = 0x160;   // context cache word w of subchannel s: 0x160 + 0x20 w + 4 s
constexpr uint32_t TRAPPED_DATA = 0x708;
constexpr uint32_t PATTERN_COLOR_0 = 0xB10;
constexpr uint32_t CLEAR_RECT_X = 0x1864;
constexpr uint32_t CLEAR_RECT_Y = 0x1868;
constexpr uint32_t COLOR_CLEAR_VALUE = 0x186C;
constexpr uint32_t SEMAPHORE_OFFSET = 0x19A0;
constexpr uint32_t ZSTENCIL_CLEAR_VALUE = 0x1A88;

// Classes.
constexpr uint32_t CLASS_BETA = 0x12;
constexpr uint32_t CLASS_PATTERN = 0x44;
constexpr uint32_t CLASS_SURFACES_2D = 0x62;
constexpr uint32_t CLASS_KELVIN = 0x97;
constexpr uint32_t CLASS_IMAGE_BLIT = 0x9F;

// Kelvin methods the dispatcher itself looks at.
constexpr uint32_t KELVIN_SET_BEGIN_END = 0x17FC;
constexpr uint32_t KELVIN_DRAW_ARRAYS = 0x1810;
constexpr uint32_t SQUASH_HEADER_MASK = 0x31FFF;
constexpr uint32_t DRAW_ARRAY_SQUASH_MAX = 1248;

constexpr uint64_t REPORT_TIMESTAMP = 0x0011223344556677ull;
constexpr size_t REPORT_BYTES = 16;

std::atomic<uint64_t> s_dropped[2];

template <typename T>
std::atomic_ref<T> atomic(T& v) {
  return std::atomic_ref<T>(v);
}

void surface_update(NV2ADeviceState* d) {
  if (auto f = pgraph_ops(d->pgraph.renderer).surface_update) f(d, false, true, true);
}

// Bytes [offset, offset + n) of a DMA object, or null when they leave the
// object (its limit is the last byte) or the framebuffer window.
uint8_t* dma_span(NV2ADeviceState* d, uint64_t object, uint64_t offset, uint64_t n) {
  uint64_t mapped = 0;
  uint8_t* base = static_cast<uint8_t*>(nv_dma_map(d, object, &mapped));
  uint64_t in_window = static_cast<uint64_t>(d->vram_ptr + d->vram.size - base);
  uint64_t size = std::min(nv_dma_load(d, object).limit + 1, in_window);
  if (offset > size || size - offset < n) return nullptr;
  return base + offset;
}

void count_dropped(int kind, const char* what, uint64_t object, uint64_t offset) {
  if (s_dropped[kind].fetch_add(1) == 0) {
    vxm_log("[NV2A] %s at offset 0x%llX of DMA object 0x%llX lies outside it; dropped\n", what,
            static_cast<unsigned long long>(offset), static_cast<unsigned long long>(object));
  }
}

// ---- Method log ------------------------------------------------------------------------

struct MethodLog {
  bool stats = false;
  uint32_t clear_left = 0;
  uint32_t nan_left = 0;
  uint32_t watch[32];
  uint32_t watch_last[32];
  size_t watch_count = 0;
  uint32_t watch_lines_left = 400;
  uint64_t last_report_ms = 0;
  uint32_t counts[256][PGRAPH_KELVIN_ENTRIES];
};

// Set once the first method found no log switch: the whole-run path tests
// this word instead of method_log's guard, whose first call needs a frame.
std::atomic<bool> s_no_method_log{false};

// First method decides; the FIFO thread alone touches it afterwards.
[[gnu::always_inline]] inline MethodLog* method_log() {
  static MethodLog* log = [] () -> MethodLog* {
    const char* stats = getenv("NV2A_METHOD_STATS");
    const char* clear = getenv("NV2A_CLEAR_LOG");
    const char* watch = getenv("NV2A_WATCH");
    const char* nan = getenv("NV2A_NANWATCH");
    if (!stats && !clear && !watch && !nan) {
      s_no_method_log.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    MethodLog* l = new MethodLog;
    l->stats = stats != nullptr;
    l->clear_left = clear ? static_cast<uint32_t>(strtoul(clear, nullptr, 10)) : 0;
    l->nan_left = nan ? static_cast<uint32_t>(strtoul(nan, nullptr, 10)) : 0;
    for (const char* p = watch; p && l->watch_count < 32;) {
      char* end;
      unsigned long v = strtoul(p, &end, 0);
      l->watch[l->watch_count] = static_cast<uint32_t>(v);
      l->watch_last[l->watch_count++] = 0xDEADBEEF;
      if (end == p || *end != ',') break;
      p = end + 1;
    }
    return l;
  }();
  return log;
}

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

float as_float(uint32_t v) {
  float f;
  memcpy(&f, &v, sizeof f);
  return f;
}

void report_method_stats(MethodLog* l) {
  fprintf(stderr, "[NV2A] methods, last 5 s:\n");
  for (int line = 0; line < 25; line++) {
    uint32_t best = 0, cls = 0, slot = 0;
    for (uint32_t c = 0; c < 256; c++) {
      for (uint32_t m = 0; m < PGRAPH_KELVIN_ENTRIES; m++) {
        if (l->counts[c][m] > best) best = l->counts[c][m], cls = c, slot = m;
      }
    }
    if (best == 0) break;
    const PGRAPHKelvinMethod* e = pgraph_kelvin_entry(slot * 4);
    const char* name = cls == CLASS_KELVIN && e->fn ? e->name : "?";
    fprintf(stderr, "  %9u  class %02X  0x%04X %s\n", best, cls, slot * 4, name);
    l->counts[cls][slot] = 0;
  }
  memset(l->counts, 0, sizeof l->counts);
}

void method_log_line(MethodLog* l, uint32_t cls, uint32_t method, uint32_t parameter) {
  if (l->stats && method < 0x2000) {
    l->counts[cls & 0xFF][method / 4]++;
    uint64_t now = monotonic_ms();
    if (now - l->last_report_ms >= 5000) {
      report_method_stats(l);
      l->last_report_ms = now;
    }
  }
  if (cls != CLASS_KELVIN) return;
  if (l->clear_left && method >= 0x1D8C && method <= 0x1D9C) {
    l->clear_left--;
    fprintf(stderr, "  [CLEAR] 0x%04X = 0x%08X\n", method, parameter);
  }
  for (size_t i = 0; i < l->watch_count; i++) {
    if (l->watch[i] != method || l->watch_last[i] == parameter || l->watch_lines_left == 0) continue;
    l->watch_last[i] = parameter;
    l->watch_lines_left--;
    fprintf(stderr, "  [WATCH] 0x%04X = 0x%08X (%g)\n", method, parameter, as_float(parameter));
  }
  if (l->nan_left && method >= 0xB80 && method <= 0xBFC) {
    float f = as_float(parameter);
    if (std::isnan(f) || std::fabs(f) > 1.0e7f) {
      l->nan_left--;
      fprintf(stderr, "  [NANWATCH] const load 0x%04X = 0x%08X (%g)\n", method, parameter, f);
    }
  }
}

// The switches are read at the first method; afterwards one predictable
// branch on a cached pointer (the log is off in every timed run).
inline void pgraph_method_log(uint32_t cls, uint32_t method, uint32_t parameter) {
  if (MethodLog* l = method_log()) [[unlikely]] method_log_line(l, cls, method, parameter);
}

// ---- Kelvin control methods -------------------------------------------------------------

using Pg = NV2APgraphState;
using Dev = NV2ADeviceState;

void set_object(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { pg->kelvin_instance = p; }

// A non-zero parameter raises the software-method interrupt and holds the
// FIFO until the guest acknowledges it.
void no_operation(Dev* d, Pg* pg, unsigned subchannel, uint32_t method, uint32_t p) {
  if (p == 0) return;
  uint32_t channel = (pg->regs[NV_PGRAPH_CTX_USER] >> 24) & 0x1F;
  uint32_t trapped = (channel << 20) | ((subchannel & 7) << 16) | (method & 0x1FFF);
  pgraph_reg_write_field(pg, NV_PGRAPH_TRAPPED_ADDR, (0x1Fu << 20) | (7u << 16) | 0x1FFF, trapped);
  pgraph_reg_write(pg, TRAPPED_DATA, p);
  pgraph_reg_write(pg, NOTIFY_SOURCE, 1);
  atomic(pg->waiting_for_nop).store(1);
  if (nv2a_pace_enabled()) nv2a_pace_nop(1);
  // The pending word is the device lock's, like every interrupt word.
  pg->lock.unlock();
  bql_lock();
  pg->pending_interrupts |= NV_PGRAPH_INTR_ERROR;
  nv2a_update_irq(d);
  bql_unlock();
  pg->lock.lock();
}

void wait_for_idle(Dev* d, Pg*, unsigned, uint32_t, uint32_t) { surface_update(d); }

void flip_read(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write_field(pg, NV_PGRAPH_SURFACE, 7u << 24, (p & 7) << 24);
}
void flip_write(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write_field(pg, NV_PGRAPH_SURFACE, 7u << 20, (p & 7) << 20);
}
void flip_modulo(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write_field(pg, NV_PGRAPH_SURFACE, 7u << 28, (p & 7) << 28);
}

// A modulo of 0 has no next buffer: the write index stays.
void flip_increment_write(Dev*, Pg* pg, unsigned, uint32_t, uint32_t) {
  uint32_t surface = pg->regs[NV_PGRAPH_SURFACE];
  uint32_t modulo = (surface >> 28) & 7;
  if (modulo != 0) {
    uint32_t write = (((surface >> 20) & 7) + 1) % modulo;
    pgraph_reg_write_field(pg, NV_PGRAPH_SURFACE, 7u << 20, write << 20);
  }
  pg->flip_count++;
}

void flip_stall(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t) {
  surface_update(d);
  if (auto f = pgraph_ops(pg->renderer).flip_stall) f(d);
  nv2a_profile_flip_stall();
  atomic(pg->waiting_for_flip).store(1);
}

void set_context_dma_semaphore(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { pg->ctxdma_semaphore = p; }

void set_context_dma_report(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_process_pending_reports(d);
  pg->ctxdma_report = p;
}

void clear_report_value(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t) {
  if (auto f = pgraph_ops(pg->renderer).clear_report_value) f(d);
}

void set_zpass_count_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { pg->zpass_count_enable = p != 0; }

void get_report(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  if (auto f = pgraph_ops(pg->renderer).get_report) f(d, p);
}

void set_semaphore_offset(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, SEMAPHORE_OFFSET, p);
}

// A locked exchange, so a guest polling the word sees it whole.
void back_end_write_semaphore_release(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  uint64_t offset = pg->regs[SEMAPHORE_OFFSET];
  uint8_t* at = dma_span(d, pg->ctxdma_semaphore, offset, 4);
  if (at && (reinterpret_cast<uintptr_t>(at) & 3) == 0) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at)).exchange(p);
  } else {
    count_dropped(PGRAPH_DROPPED_SEMAPHORE, "semaphore release", pg->ctxdma_semaphore, offset);
  }
  nv2a_vk_progress();
}

void set_reg(Pg* pg, uint32_t reg, uint32_t p) { pgraph_reg_set(pg, reg, p); }
void set_zstencil_clear_value(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  set_reg(pg, ZSTENCIL_CLEAR_VALUE, p);
}
void set_color_clear_value(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  set_reg(pg, COLOR_CLEAR_VALUE, p);
}
void clear_surface(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  if (auto f = pgraph_ops(pg->renderer).clear_surface) f(d, p);
}
void set_clear_rect_horizontal(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  set_reg(pg, CLEAR_RECT_X, p);
}
void set_clear_rect_vertical(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  set_reg(pg, CLEAR_RECT_Y, p);
}

struct KelvinRow {
  uint32_t first, end;
  PGRAPHMethodKind kind;
  PGRAPHMethodFn fn;
};
constexpr KelvinRow kKelvinRows[] = {
    {0x0000, 0x0004, PGRAPH_SINGLE, set_object},
    {0x0100, 0x0104, PGRAPH_SINGLE, no_operation},
    {0x0110, 0x0114, PGRAPH_SINGLE, wait_for_idle},
    {0x0120, 0x0124, PGRAPH_SINGLE, flip_read},
    {0x0124, 0x0128, PGRAPH_SINGLE, flip_write},
    {0x0128, 0x012C, PGRAPH_SINGLE, flip_modulo},
    {0x012C, 0x0130, PGRAPH_SINGLE, flip_increment_write},
    {0x0130, 0x0134, PGRAPH_SINGLE, flip_stall},
    {0x01A4, 0x01A8, PGRAPH_SINGLE, set_context_dma_semaphore},
    {0x01A8, 0x01AC, PGRAPH_SINGLE, set_context_dma_report},
    {0x17C8, 0x17CC, PGRAPH_SINGLE, clear_report_value},
    {0x17CC, 0x17D0, PGRAPH_SINGLE, set_zpass_count_enable},
    {0x17D0, 0x17D4, PGRAPH_SINGLE, get_report},
    {0x1D6C, 0x1D70, PGRAPH_SINGLE, set_semaphore_offset},
    {0x1D70, 0x1D74, PGRAPH_SINGLE, back_end_write_semaphore_release},
    {0x1D8C, 0x1D90, PGRAPH_SINGLE, set_zstencil_clear_value},
    {0x1D90, 0x1D94, PGRAPH_SINGLE, set_color_clear_value},
    {0x1D94, 0x1D98, PGRAPH_SINGLE, clear_surface},
    {0x1D98, 0x1D9C, PGRAPH_SINGLE, set_clear_rect_horizontal},
    {0x1D9C, 0x1DA0, PGRAPH_SINGLE, set_clear_rect_vertical},
};

// Zero-initialised before any constructor runs, so the other files' tables
// may fill it from their initialisers; no guard on the dispatch path.
PGRAPHKelvinMethod s_kelvin_table[PGRAPH_KELVIN_ENTRIES];
inline PGRAPHKelvinMethod* kelvin_table() { return s_kelvin_table; }
// Per method, the handler a run calls word by word (what kelvin_method does
// for every kind without the log), a no-op for empty entries; null sends the
// word to the general path: whole-run forms and draw arrays with its squash.
void ignore_method(Dev*, Pg*, unsigned, uint32_t, uint32_t) {}
constexpr std::array<PGRAPHMethodFn, PGRAPH_KELVIN_ENTRIES> empty_word_fns() {
  std::array<PGRAPHMethodFn, PGRAPH_KELVIN_ENTRIES> fns{};
  for (PGRAPHMethodFn& fn : fns) fn = ignore_method;
  fns[KELVIN_DRAW_ARRAYS / 4] = nullptr;
  return fns;
}
// Constant-initialised like the table above.
constinit std::array<PGRAPHMethodFn, PGRAPH_KELVIN_ENTRIES> s_word_fn = empty_word_fns();

PGRAPHMethodFn word_fn(const PGRAPHKelvinMethod& e, uint32_t method) {
  if (method == KELVIN_DRAW_ARRAYS || e.run) return nullptr;
  return e.fn ? e.fn : ignore_method;
}

[[maybe_unused]] const bool s_kelvin_filled = [] {
  for (const KelvinRow& r : kKelvinRows) pgraph_kelvin_set(r.first, r.end, r.kind, r.fn);
  return true;
}();

// The handler of one Kelvin method run; returns the words it took.
[[gnu::always_inline]] inline uint32_t kelvin_method(Dev* d, Pg* pg, unsigned subchannel, uint32_t method,
                                                    uint32_t parameter, const uint32_t* words,
                                                    size_t words_in, bool incrementing, MethodLog* log) {
  const PGRAPHKelvinMethod& e = kelvin_table()[(method / 4) % PGRAPH_KELVIN_ENTRIES];
  if (!e.fn) return 1;
  size_t n = 1;
  if (e.kind == PGRAPH_RANGE && incrementing) {
    n = std::clamp<size_t>((e.end - method) / 4, 1, std::max<size_t>(words_in, 1));
  } else if (e.kind == PGRAPH_REPEAT && !incrementing) {
    n = std::max<size_t>(words_in, 1);
  }
  if (e.run && n > 1 && !log) {
    e.run(d, pg, method, words, n);
    return static_cast<uint32_t>(n);
  }
  e.fn(d, pg, subchannel, method, parameter);
  for (size_t i = 1; i < n; i++) {
    uint32_t m = e.kind == PGRAPH_RANGE ? method + static_cast<uint32_t>(4 * i) : method;
    pgraph_method_log(CLASS_KELVIN, m, words[i]);
    e.fn(d, pg, subchannel, m, words[i]);
  }
  return static_cast<uint32_t>(n);
}

bool squash_header(uint32_t word, uint32_t method) { return (word & SQUASH_HEADER_MASK) == method; }

// An end, begin (same primitive) pair between two draw-arrays methods is
// skipped, so the next range becomes a separate range of the same draw.
uint32_t squash_begin_end(Pg* pg, const uint32_t* words, size_t words_available, uint32_t consumed) {
  if (words_available < consumed + 6 || pg->inline_element_count != 0 ||
      pg->draw_array_count > DRAW_ARRAY_SQUASH_MAX) {
    return consumed;
  }
  const uint32_t* next = words + consumed;
  if (squash_header(next[0], KELVIN_SET_BEGIN_END) && next[1] == 0 &&
      squash_header(next[2], KELVIN_SET_BEGIN_END) && next[3] == pg->open_primitive &&
      squash_header(next[4], KELVIN_DRAW_ARRAYS)) {
    pg->draw_array_no_merge = true;
    return consumed + 4;
  }
  return consumed;
}

[[gnu::noinline]] void dispatch_2d(Dev* d, Pg* pg, uint32_t cls, uint32_t method, uint32_t p) {
  switch (cls) {
    case CLASS_BETA:
      if (method == 0x000) pg->beta.instance = p;
      if (method == 0x300) pg->beta.beta = (p & 0x80000000) ? 0 : p & 0x7F800000;
      break;
    case CLASS_PATTERN:
      if (method == 0x310) pgraph_reg_write(pg, PATTERN_COLOR_0, p);
      break;
    case CLASS_SURFACES_2D: {
      PGRAPHBlitSurfaces& s = pg->blit_surfaces;
      switch (method) {
        case 0x000: s.instance = p; break;
        case 0x184: s.dma_source = p; break;
        case 0x188: s.dma_dest = p; break;
        case 0x300: s.color_format = p; break;
        case 0x304: s.pitch_source = p & 0xFFFF, s.pitch_dest = p >> 16; break;
        case 0x308: s.offset_source = p & 0x07FFFFFF; break;
        case 0x30C: s.offset_dest = p & 0x07FFFFFF; break;
        default: break;
      }
      break;
    }
    case CLASS_IMAGE_BLIT: {
      PGRAPHImageBlit& b = pg->image_blit;
      switch (method) {
        case 0x000: b.instance = p; break;
        case 0x19C: b.surfaces = p; break;
        case 0x2FC: b.operation = p; break;
        case 0x300: b.src_x = p & 0xFFFF, b.src_y = p >> 16; break;
        case 0x304: b.dst_x = p & 0xFFFF, b.dst_y = p >> 16; break;
        case 0x308:
          b.width = p & 0xFFFF, b.height = p >> 16;
          if (b.width && b.height) {
            if (auto f = pgraph_ops(pg->renderer).image_blit) f(d);
          }
          break;
        default: break;
      }
      break;
    }
    default: break;
  }
}

}  // namespace

// ---- Kelvin table ------------------------------------------------------------------------

const PGRAPHKelvinMethod* pgraph_kelvin_entry(uint32_t method) {
  return &kelvin_table()[(method / 4) % PGRAPH_KELVIN_ENTRIES];
}

void pgraph_kelvin_set(uint32_t first, uint32_t end, PGRAPHMethodKind kind, PGRAPHMethodFn fn) {
  PGRAPHKelvinMethod* t = kelvin_table();
  for (uint32_t m = first; m < end && m / 4 < PGRAPH_KELVIN_ENTRIES; m += 4) {
    PGRAPHKelvinMethod& e = t[m / 4];
    e = PGRAPHKelvinMethod{first, end, kind, {}, fn, nullptr};
    if (fn) snprintf(e.name, sizeof e.name, "0x%08X", first);
    s_word_fn[m / 4] = word_fn(e, m);
  }
}

void pgraph_kelvin_set_run(uint32_t first, uint32_t end, PGRAPHMethodRunFn run) {
  PGRAPHKelvinMethod* t = kelvin_table();
  for (uint32_t m = first; m < end && m / 4 < PGRAPH_KELVIN_ENTRIES; m += 4) {
    t[m / 4].run = run;
    s_word_fn[m / 4] = word_fn(t[m / 4], m);
  }
}

// ---- Dispatch ----------------------------------------------------------------------------

namespace {

// Method 0: the object's four words and its instance into the subchannel's
// context cache. Out of line, so the per-method path stays small.
[[gnu::noinline]] void bind_object(NV2ADeviceState* d, NV2APgraphState* pg, unsigned subchannel,
                                   uint32_t parameter) {
  uint32_t object[4] = {};
  if (parameter <= d->ramin.size - sizeof object) memcpy(object, d->ramin_ptr + parameter, sizeof object);
  for (unsigned w = 0; w < 4; w++) pgraph_reg_write(pg, CTX_CACHE1 + 0x20 * w + 4 * subchannel, object[w]);
  pgraph_reg_write(pg, CTX_CACHE1 + 0x80 + 4 * subchannel, parameter);
}

// Every method copies the five words (the guest sees them); inline
// compare-then-store keeps the dirty map as pgraph_reg_write does.
inline uint32_t load_context(NV2APgraphState* pg, unsigned subchannel) {
#pragma GCC unroll 5
  for (unsigned w = 0; w < 5; w++) {
    pgraph_reg_set(pg, CTX_SWITCH1 + 4 * w, pg->regs[CTX_CACHE1 + 0x20 * w + 4 * subchannel]);
  }
  return pg->regs[CTX_SWITCH1] & 0xFF;
}

// What the pusher checks before each word: a handler that raised one of
// these ends the run.
inline bool pusher_held(const NV2APgraphState* pg) {
  return (pg->waiting_for_flip | pg->waiting_for_nop | pg->waiting_for_context_switch) != 0 ||
         !(pg->regs[NV_PGRAPH_FIFO] & 1);
}

// Words whose handlers take them one at a time, up to the first that needs
// the general path or a handler that holds the pusher; few live values, so
// nothing is reloaded around the calls.
inline size_t plain_words(NV2ADeviceState* d, unsigned subchannel, uint32_t m, uint32_t step,
                          const uint32_t* words, size_t n) {
  NV2APgraphState* pg = &d->pgraph;
  size_t i = 0;
  while (i < n) {
    const PGRAPHMethodFn fn = s_word_fn[(m / 4) % PGRAPH_KELVIN_ENTRIES];
    if (!fn) break;
    fn(d, pg, subchannel, m, words[i]);
    i++;
    m += step;
    if (pusher_held(pg)) break;
  }
  return i;
}

// Everything after the context copy, out of line and with the caller's
// stack arguments (class and subchannel in one word), so that pgraph_method
// reaches it by a jump and its whole-run path needs no stack frame.
[[gnu::noinline]] uint32_t method_after_context(Dev* d, uint32_t cls_subchannel, uint32_t method,
                                                uint32_t parameter, const uint32_t* words, size_t words_in,
                                                size_t words_available, bool incrementing) {
  Pg* pg = &d->pgraph;
  const uint32_t cls = cls_subchannel & 0xFF;
  const unsigned subchannel = cls_subchannel >> 8;
  MethodLog* log = method_log();
  if (log) [[unlikely]] method_log_line(log, cls, method, parameter);
  if (cls != CLASS_KELVIN) {
    dispatch_2d(d, pg, cls, method, parameter);
    return 1;
  }
  uint32_t consumed = kelvin_method(d, pg, subchannel, method, parameter, words, words_in, incrementing, log);
  if (method == KELVIN_DRAW_ARRAYS) consumed = squash_begin_end(pg, words, words_available, consumed);
  return consumed;
}

// Method 0: the object bound first, then dispatched as any method.
[[gnu::noinline]] uint32_t bind_then_dispatch(Dev* d, unsigned subchannel, uint32_t parameter, const uint32_t* words,
                                              size_t words_in, size_t words_available, bool incrementing) {
  bind_object(d, &d->pgraph, subchannel, parameter);
  return method_after_context(d, load_context(&d->pgraph, subchannel) | subchannel << 8, 0, parameter, words,
                              words_in, words_available, incrementing);
}

// A whole run through its handler, reached by a jump.
[[gnu::noinline]] uint32_t whole_run(Dev* d, const PGRAPHKelvinMethod* e, uint32_t method, const uint32_t* words,
                                     size_t n) {
  e->run(d, &d->pgraph, method, words, n);
  return static_cast<uint32_t>(n);
}

}  // namespace

uint32_t pgraph_method(NV2ADeviceState* d, unsigned subchannel, uint32_t method, uint32_t parameter,
                       const uint32_t* words, size_t words_in, size_t words_available,
                       bool incrementing) {
  NV2APgraphState* pg = &d->pgraph;
  subchannel &= 7;
  if (method == 0) [[unlikely]] {
    return bind_then_dispatch(d, subchannel, parameter, words, words_in, words_available, incrementing);
  }
  const uint32_t cls = load_context(pg, subchannel);
  // An incrementing run of a range with a whole-run handler (uploads of
  // constants, programs, matrices) goes straight to it, as kelvin_method
  // would send it.
  const PGRAPHKelvinMethod& e = kelvin_table()[(method / 4) % PGRAPH_KELVIN_ENTRIES];
  if (cls == CLASS_KELVIN && e.run && e.fn && e.kind == PGRAPH_RANGE && incrementing && words_in > 1 &&
      e.end - method > 4 && method != KELVIN_DRAW_ARRAYS && s_no_method_log.load(std::memory_order_relaxed)) {
    return whole_run(d, &e, method, words, std::min<size_t>((e.end - method) / 4, words_in));
  }
  return method_after_context(d, cls | subchannel << 8, method, parameter, words, words_in, words_available,
                              incrementing);
}

uint32_t pgraph_method_run(NV2ADeviceState* d, unsigned subchannel, uint32_t method, const uint32_t* words,
                           size_t words_in, size_t words_available, bool incrementing) {
  NV2APgraphState* pg = &d->pgraph;
  subchannel &= 7;
  // Nothing a handler does changes the subchannel's context cache (only
  // method 0 does, which the pusher sends alone), so one copy stands for
  // the copy before each word.
  const uint32_t cls = load_context(pg, subchannel);
  MethodLog* log = method_log();
  size_t i = 0;
  if (cls != CLASS_KELVIN) {
    do {
      const uint32_t m = incrementing ? method + static_cast<uint32_t>(4 * i) : method;
      if (log) [[unlikely]] method_log_line(log, cls, m, words[i]);
      dispatch_2d(d, pg, cls, m, words[i]);
      i++;
    } while (i < words_in && !pusher_held(pg));
    return static_cast<uint32_t>(i);
  }
  const PGRAPHKelvinMethod* table = kelvin_table();
  const uint32_t step = incrementing ? 4 : 0;
  for (;;) {
    if (!log) [[likely]] {
      i += plain_words(d, subchannel, method + step * static_cast<uint32_t>(i), step, words + i, words_in - i);
      if (i >= words_in || pusher_held(pg)) break;
    }
    // One method through the general path.
    const uint32_t m = method + step * static_cast<uint32_t>(i);
    const size_t at = i;
    if (log) [[unlikely]] method_log_line(log, cls, m, words[i]);
    if (table[(m / 4) % PGRAPH_KELVIN_ENTRIES].fn) {
      i += kelvin_method(d, pg, subchannel, m, words[i], words + i, words_in - i, incrementing, log);
    } else {
      i++;
    }
    if (m == KELVIN_DRAW_ARRAYS) {
      // A squash takes words past the run: the run ends with it.
      const uint32_t taken = static_cast<uint32_t>(i - at);
      const uint32_t squashed = squash_begin_end(pg, words + at, words_available - at, taken);
      if (squashed != taken) return static_cast<uint32_t>(at + squashed);
    }
    if (i >= words_in || pusher_held(pg)) break;
  }
  return static_cast<uint32_t>(i);
}

// ---- Clear values and reports -----------------------------------------------------------------

void pgraph_get_clear_color(NV2APgraphState* pg, float rgba[4]) {
  uint32_t v = pg->regs[COLOR_CLEAR_VALUE];
  uint32_t f = pg->surface_layout.color_format;
  switch (f) {
    case 1:
    case 2:
      rgba[0] = ((v >> 10) & 0x1F) / 31.0f;
      rgba[1] = ((v >> 5) & 0x1F) / 31.0f;
      rgba[2] = (v & 0x1F) / 31.0f;
      break;
    case 3:
      rgba[0] = ((v >> 11) & 0x1F) / 31.0f;
      rgba[1] = ((v >> 5) & 0x3F) / 63.0f;
      rgba[2] = (v & 0x1F) / 31.0f;
      break;
    case 4: case 5: case 6: case 7: case 8:
      rgba[0] = ((v >> 16) & 0xFF) / 255.0f;
      rgba[1] = ((v >> 8) & 0xFF) / 255.0f;
      rgba[2] = (v & 0xFF) / 255.0f;
      break;
    default:
      rgba[0] = 1.0f, rgba[1] = 0.0f, rgba[2] = 1.0f;
      fprintf(stderr, "CLEAR_SURFACE for color_format 0x%x unsupported", f);
      break;
  }
  if (f == 6 || f == 7) {
    rgba[3] = ((v >> 24) & 0x7F) / 127.0f;
  } else if (f == 8) {
    rgba[3] = (v >> 24) / 255.0f;
  } else {
    rgba[3] = 1.0f;
  }
}

void pgraph_get_clear_depth_stencil_value(NV2APgraphState* pg, float* depth, int* stencil) {
  uint32_t z = pg->regs[ZSTENCIL_CLEAR_VALUE];
  bool is_float = pg->surface_layout.depth_float != 0;
  *stencil = 0;
  *depth = 1.0f;
  switch (pg->surface_layout.zeta_format) {
    case 2: {
      *stencil = static_cast<int>(z & 0xFF);
      uint32_t v = z >> 8;
      // 1e30 is the float 0x7149F2CA; the float depth spans 0 to it.
      *depth = is_float ? as_float(v << 7) / as_float(0x7149F2CA) : static_cast<float>(v / 16777215.0);
      break;
    }
    case 1: {
      uint32_t v = z & 0xFFFF;
      if (!is_float) {
        *depth = static_cast<float>(v / 65535.0);
      } else {
        *depth = v == 0 ? 0.0f : as_float((v << 11) + 0x3C000000) / 511.9375f;
      }
      break;
    }
    default:
      fprintf(stderr, "Unknown zeta surface format: 0x%x\n", pg->surface_layout.zeta_format);
      break;
  }
}

void pgraph_write_zpass_pixel_cnt_report(NV2ADeviceState* d, uint32_t parameter, uint32_t result) {
  NV2APgraphState* pg = &d->pgraph;
  uint64_t offset = parameter & 0xFFFFFF;
  uint8_t* at = dma_span(d, pg->ctxdma_report, offset, REPORT_BYTES);
  if (!at) {
    count_dropped(PGRAPH_DROPPED_REPORT, "report record", pg->ctxdma_report, offset);
    return;
  }
  uint8_t record[REPORT_BYTES];
  uint64_t timestamp = REPORT_TIMESTAMP;
  uint32_t done = 0;
  memcpy(record, &timestamp, 8);
  memcpy(record + 8, &result, 4);
  memcpy(record + 12, &done, 4);
  memcpy(at, record, sizeof record);
}

uint64_t pgraph_dropped_writes(int kind) { return kind >= 0 && kind < 2 ? s_dropped[kind].load() : 0; }

// ---- Pending work and the renderer switch -----------------------------------------------------

void pgraph_process_pending_reports(NV2ADeviceState* d) {
  if (auto f = pgraph_ops(d->pgraph.renderer).process_pending_reports) f(d);
}

// FIFO thread, PFIFO lock held: finishes the old renderer once nothing holds
// its framebuffer, then starts the configured one.
static void switch_renderer_on_fifo(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  d->pfifo.lock.unlock();
  std::unique_lock<std::mutex> renderer(pg->renderer_lock);
  pg->lock.lock();
  if (pg->renderer) {
    nv2a_event_reset(&pg->flush_complete);
    atomic(pg->flush_pending).store(1);
    pfifo_swap_to_pfifo(d);
    if (auto f = pgraph_ops(pg->renderer).process_pending) f(d);
    pfifo_swap_to_pgraph(d);
    // The wait gives the renderer lock back and takes it again: doing that
    // with the graphics lock held would invert the order every other path
    // keeps (renderer, then graphics).
    pg->lock.unlock();
    pg->framebuffer_released.wait(renderer, [pg] { return !pg->framebuffer_in_use; });
    pg->lock.lock();
    if (auto f = pgraph_ops(pg->renderer).finalize) f(d);
  }
  pgraph_init_thread(d);
  renderer.unlock();
  pg->lock.unlock();
  d->pfifo.lock.lock();
  pg->renderer_switch_phase = PGRAPH_SWITCH_IDLE;
  nv2a_event_set(&pg->renderer_switch_complete);
}

void pgraph_process_pending(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  if (auto f = pgraph_ops(pg->renderer).process_pending) f(d);
  int32_t configured = std::atomic_ref<int32_t>(g_config.renderer).load();
  uint32_t current = pg->renderer ? pg->renderer->type : ~0u;
  if (static_cast<uint32_t>(configured) != current && pg->renderer_switch_phase == PGRAPH_SWITCH_IDLE) {
    pg->renderer_switch_phase = PGRAPH_SWITCH_REQUESTED;
    nv2a_event_reset(&pg->renderer_switch_complete);
    async_safe_run_on_cpu(nullptr, pgraph_switch_renderer_worker, d);
  }
  if (pg->renderer_switch_phase == PGRAPH_SWITCH_FIFO) switch_renderer_on_fifo(d);
}

void pgraph_switch_renderer_worker(void*, void* data) {
  NV2ADeviceState* d = static_cast<NV2ADeviceState*>(data);
  {
    std::lock_guard<std::mutex> lk(d->pfifo.lock);
    d->pgraph.renderer_switch_phase = PGRAPH_SWITCH_FIFO;
    pfifo_kick(d);
  }
  nv2a_event_wait(&d->pgraph.renderer_switch_complete);
}

#define PGRAPH_FORWARD(op)                                              \
  void pgraph_##op(NV2ADeviceState* d) {                                \
    if (auto f = pgraph_ops(d->pgraph.renderer).op) f(d);               \
  }
PGRAPH_FORWARD(pre_savevm_trigger)
PGRAPH_FORWARD(pre_savevm_wait)
PGRAPH_FORWARD(pre_shutdown_trigger)
PGRAPH_FORWARD(pre_shutdown_wait)
#undef PGRAPH_FORWARD
