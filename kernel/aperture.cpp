// Upkeep of the device words the game polls while no device model answers
// for them: the acknowledge thread keeps the NV2A's busy and interrupt bits
// clear, consumes the push buffer at once and moves fence, counter and frame
// words; a write trap completes the AC97 bus-master channel resets. A device
// model that claims its window (the graphics model at the hand-over) has it
// to itself: no kernel thread writes there afterwards.
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/memory_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"
#include "runtime/win32_except.h"
#include "runtime/win32_io.h"
#include "runtime/win32_memory.h"

// The graphics model's diagnostic push-buffer scanner and the kernel's clock
// define the real ones; these keep programs without them linking.
extern "C" __attribute__((weak)) void nv2a_pb_scan(uint32_t, uint32_t) {}
extern "C" __attribute__((weak)) void nv2a_pb_scan_report(void) {}
extern "C" __attribute__((weak)) uint64_t xbox_BootTickCount64(void) {
  static const uint64_t boot = GetTickCount64();
  return GetTickCount64() - boot;
}

namespace {

enum : uint32_t {
  PMC_INTR = 0x100,
  PBUS_INTR = 0x1100,
  PFIFO_INTR = 0x2100,
  PFIFO_STATUS = 0x2400,
  PFIFO_CACHE1_STATUS = 0x3214,
  PFIFO_EMPTY = 0x10,
  PGRAPH_INTR = 0x400100,
  PCRTC_INTR = 0x600100,
  PCRTC_START = 0x600800,
  PTIMER_BUSY = 0x100410,
  USER_DMA_PUT = 0x800040,
  USER_DMA_GET = 0x800044,
  APU_COUNTER = 0xFE820010,
  TICK_EXPORT = 0x740020,
  LIST_MAX = 8,
  MIRROR_MAX = 4,
  OWNED_MAX = 8,
  FRAME_HZ = 62,
  FRAME_MS = 16,
  FLIP_HOLD_MS = 2000,
  PUT_IDLE_MS = 2000,
};

struct Mirror {
  uint32_t device, a, b;  // fence: PUT, GET; counter: source, target; frame: counter
};

struct Window {
  uint32_t lo;
  uint64_t end;
};

struct Upkeep {
  bool apu_trapped = false;
  bool trace = false;
  uint32_t ack[LIST_MAX] = {};
  int ack_count = 0;
  uint32_t poke_va[LIST_MAX] = {}, poke_value[LIST_MAX] = {};
  int poke_count = 0;
  // Held by every kernel write of a device word (a whole pass of the
  // thread, a vertical blank) and by registrations and window claims, so a
  // claim returns only after the write in progress is done.
  std::mutex mirrors_lock;
  Mirror fence[MIRROR_MAX] = {}, counter[MIRROR_MAX] = {}, frame[MIRROR_MAX] = {};
  int fence_count = 0, counter_count = 0, frame_count = 0;
  Window owned[OWNED_MAX] = {};  // windows a device model owns: no kernel thread writes them
  int owned_count = 0;
  bool handed_over = false;  // the NV2A aperture belongs to the graphics model
  std::atomic<uint32_t> last_flip{0};
  std::atomic<int> stop{0};
  pthread_t thread{};
  bool running = false;
  void* ac97_handler = nullptr;
  // Read by the starting thread: the upkeep thread never calls getenv, which
  // would race with a setenv elsewhere in the process.
  long report_ms = 10000;
  bool wrap_trace = false;
};

Upkeep u;

uint32_t& nv2a_word(uint32_t offset) { return *reinterpret_cast<uint32_t*>(guest_ptr(XBOX_NV2A_BASE + offset)); }

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Reads a guest word that follows the usable-word rule; false otherwise.
bool usable_read(uint32_t va, uint32_t* out) {
  if (!guest_word_usable(va)) return false;
  *out = guest_read32(va);
  return true;
}

void serve_ack_list() {
  for (int i = 0; i < u.ack_count; ++i)
    if (guest_word_usable(u.ack[i]) && guest_read32(u.ack[i])) guest_write32(u.ack[i], 0);
}

void clear_nv2a_status() {
  nv2a_word(PTIMER_BUSY) &= ~0x10000u;
  for (uint32_t off : {PMC_INTR, PBUS_INTR, PFIFO_INTR, PGRAPH_INTR, PCRTC_INTR})
    if (nv2a_word(off)) nv2a_word(off) = 0;
  for (uint32_t off : {PFIFO_STATUS, PFIFO_CACHE1_STATUS})
    if (!(nv2a_word(off) & PFIFO_EMPTY)) nv2a_word(off) |= PFIFO_EMPTY;
}

// Copies *(obj + from) to *(obj + to) where obj is the word at `device`;
// with `indirect`, the target is the word that *(obj + to) points at.
void copy_word(const Mirror& m, bool indirect) {
  uint32_t obj, value, target, current;
  if (!usable_read(m.device, &obj) || !usable_read(obj + m.a, &value)) return;
  target = obj + m.b;
  if (indirect && !usable_read(obj + m.b, &target)) return;
  if (usable_read(target, &current) && current != value) guest_write32(target, value);
}

void bump_frame_counter(const Mirror& m) {
  uint32_t obj, value;
  if (usable_read(m.device, &obj) && usable_read(obj + m.a, &value)) guest_write32(obj + m.a, value + 1);
}

struct PassState {
  uint64_t last_frame = 0;
  bool frame_started = false;
  uint32_t last_put = 0, low_put = 0, high_put = 0, last_crtc = 0, last_fb_hash = 0;
  uint64_t last_put_ms = 0, last_report_ms = 0, last_fb_ms = 0;
  int wraps = 0;
  long report_ms = 10000;
  bool wrap_trace = false;
};

// Set on the thread while its pass holds mirrors_lock: the push-buffer scan
// it makes may flip, and a flip bumps the frame counters.
thread_local bool t_in_pass = false;

uint32_t contig_address(uint32_t put) { return (put & 0x0FFFFFFF) | 0x80000000; }

void trace_framebuffer(PassState& ps, uint64_t now) {
  uint32_t pitch, address = xbox_GetDisplayFramebuffer(&pitch);
  if (!address || !pitch || now - ps.last_fb_ms < 1000) return;
  ps.last_fb_ms = now;
  uint64_t bytes = uint64_t(pitch) * 480;
  if (uint64_t(address) + bytes > g_layout.map_size) return;
  uint32_t h = 0, nonzero = 0, words = uint32_t(bytes / 4);
  for (uint32_t i = 0; i + 1 < words; i += 2) {
    uint32_t a = guest_read32(address + 4 * i), b = guest_read32(address + 4 * i + 4);
    h = h * 33 + a;
    h = h * 33 + b;
    nonzero += (a != 0) + (b != 0);
  }
  vxm_log("  [FB] 0x%08X sum=%08X nonzero=%u/%u %s\n", address, h, nonzero, words,
          h == ps.last_fb_hash ? "same" : "CHANGED");
  ps.last_fb_hash = h;
}

void consume_push_buffer(PassState& ps, uint64_t now) {
  uint32_t put = nv2a_word(USER_DMA_PUT);
  if (put != ps.last_put || now - ps.last_put_ms > PUT_IDLE_MS) {
    if (!ps.low_put || put < ps.low_put) ps.low_put = put;
    if (put > ps.high_put) ps.high_put = put;
    if (ps.last_put && put > ps.last_put) {
      nv2a_pb_scan(contig_address(ps.last_put), contig_address(put));
    } else if (ps.last_put && put < ps.last_put) {
      if (ps.last_put < ps.high_put) nv2a_pb_scan(contig_address(ps.last_put), contig_address(ps.high_put));
      if (ps.low_put < put) nv2a_pb_scan(contig_address(ps.low_put), contig_address(put));
      if (ps.wrap_trace && ps.wraps++ < 8)
        vxm_log("  [NV2A] pushbuffer wrapped (0x%08X -> 0x%08X)\n", ps.last_put, put);
    }
    nv2a_word(USER_DMA_GET) = put;
    ps.last_put = put;
    ps.last_put_ms = now;
  }
  if (u.trace && now - ps.last_report_ms >= uint64_t(ps.report_ms)) {
    ps.last_report_ms = now;
    nv2a_pb_scan_report();
    uint32_t get = nv2a_word(USER_DMA_GET);
    vxm_log("  [NV2A] DMA_PUT = 0x%08X  DMA_GET = 0x%08X%s\n", put, get, put != get ? "  (GPU behind)" : "");
  }
}

// Under the lock.
bool owned(uint32_t va) {
  for (int i = 0; i < u.owned_count; ++i)
    if (va >= u.owned[i].lo && va < u.owned[i].end) return true;
  return false;
}

// Under the lock.
void aperture_pass(PassState& ps) {
  uint64_t now = GetTickCount64();
  clear_nv2a_status();
  for (int i = 0; i < u.fence_count; ++i) copy_word(u.fence[i], true);
  serve_ack_list();
  for (int i = 0; i < u.poke_count; ++i)
    if (guest_word_usable(u.poke_va[i]) && guest_read32(u.poke_va[i]) != u.poke_value[i])
      guest_write32(u.poke_va[i], u.poke_value[i]);
  for (int i = 0; i < u.counter_count; ++i) copy_word(u.counter[i], false);
  uint32_t flip = u.last_flip.load();
  if ((!ps.frame_started || now - ps.last_frame >= FRAME_MS) && (!flip || uint32_t(now) - flip >= FLIP_HOLD_MS)) {
    ps.frame_started = true;
    ps.last_frame = now;
    for (int i = 0; i < u.frame_count; ++i) bump_frame_counter(u.frame[i]);
  }
  if (u.trace) trace_framebuffer(ps, now);
  consume_push_buffer(ps, now);
  if (u.trace && nv2a_word(PCRTC_START) != ps.last_crtc) {
    ps.last_crtc = nv2a_word(PCRTC_START);
    vxm_log("  [NV2A] PCRTC_START = 0x%08X\n", ps.last_crtc);
  }
}

void* ack_thread(void*) {
  PassState ps;
  ps.report_ms = u.report_ms;
  ps.wrap_trace = u.wrap_trace;
  ps.last_report_ms = GetTickCount64();
  while (!u.stop.load()) {
    bool handed;
    {
      std::lock_guard<std::mutex> g(u.mirrors_lock);
      handed = u.handed_over;
      if (handed) {
        serve_ack_list();
      } else {
        t_in_pass = true;
        aperture_pass(ps);
        t_in_pass = false;
      }
      if (!u.apu_trapped && g_layout.mcpx && !owned(APU_COUNTER))
        guest_write32(APU_COUNTER, guest_read32(APU_COUNTER) + 1);
    }
    guest_write32(TICK_EXPORT, uint32_t(xbox_BootTickCount64()));
    // A yield alone would keep a whole core busy polling.
    sleep_us(handed ? 1000 : 100);
  }
  return nullptr;
}

// Numbers in C notation separated by single commas, at most LIST_MAX; with
// `pairs`, each may carry ":value". Stops at the first character that is not
// part of a number.
int parse_list(const char* name, size_t max_chars, bool pairs, uint32_t* first, uint32_t* second) {
  const char* text = getenv(name);
  if (!text) return 0;
  char buf[192];
  size_t n = strnlen(text, max_chars);
  memcpy(buf, text, n);
  buf[n] = '\0';
  int count = 0;
  const char* p = buf;
  while (count < int(LIST_MAX) && isdigit(static_cast<unsigned char>(*p))) {
    char* end;
    first[count] = uint32_t(strtoul(p, &end, 0));
    second[count] = 0;
    p = end;
    if (pairs && *p == ':' && isdigit(static_cast<unsigned char>(p[1]))) {
      second[count] = uint32_t(strtoul(p + 1, &end, 0));
      p = end;
    }
    count++;
    if (*p != ',') break;
    p++;
  }
  return count;
}

// The AC97 page is read-only between writes: a store faults, completes on a
// writable page under single-step, and the step then clears every channel's
// reset bit and write-protects the page again. Runs in the signal handler.
thread_local bool t_ac97_pending;

int32_t ac97_write_trap(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  uint8_t* page = guest_ptr(XBOX_AC97_PAGE);
  auto at = reinterpret_cast<uint8_t*>(rec->parameters[1]);
  if (rec->code == W32_EXCEPTION_ACCESS_VIOLATION && rec->parameter_count >= 2 && rec->parameters[0] == 1 &&
      at >= page && at < page + 4096) {
    if (mprotect(page, 4096, PROT_READ | PROT_WRITE) != 0) return W32_EXCEPTION_CONTINUE_SEARCH;
    t_ac97_pending = true;
    info->context->flags |= 0x100;
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  }
  if (rec->code == W32_EXCEPTION_SINGLE_STEP && t_ac97_pending) {
    t_ac97_pending = false;
    for (uint32_t ch = 0; ch < 8; ++ch) page[0x10B + 0x10 * ch] &= uint8_t(~2u);
    mprotect(page, 4096, PROT_READ);
    info->context->flags &= ~0x100u;
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  }
  return W32_EXCEPTION_CONTINUE_SEARCH;
}

int add_mirror(Mirror* list, int* count, const Mirror& m) {
  std::lock_guard<std::mutex> g(u.mirrors_lock);
  if (*count >= int(MIRROR_MAX)) return -1;
  list[(*count)++] = m;
  return 0;
}

}  // namespace

bool guest_word_usable(uint32_t va) {
  if (!g_layout.ready || va < g_regs.fs_base) return false;
  if (uint64_t(va) + 4 <= g_layout.map_size) return true;
  return g_layout.contig && va >= XBOX_CONTIG_BASE && va <= XBOX_CONTIG_BASE + XBOX_CONTIG_SIZE - 4;
}

void aperture_reset(void) {
  std::lock_guard<std::mutex> g(u.mirrors_lock);
  u.apu_trapped = false;
  u.ack_count = u.poke_count = 0;
  u.fence_count = u.counter_count = u.frame_count = 0;
  u.owned_count = 0;
  u.last_flip = 0;
  u.stop = 0;
  u.handed_over = false;
  u.trace = vxm_env_set("RECOMP_NV2A_TRACE") || vxm_env_set("RECOMP_PB_SCAN") || vxm_env_set("RECOMP_PB_EXEC");
}

void aperture_set_apu_trapped(void) { u.apu_trapped = true; }
uint8_t xbox_ApuMmioTrapped(void) { return u.apu_trapped; }

void aperture_parse_lists(void) {
  uint32_t unused[LIST_MAX];
  u.ack_count = parse_list("RECOMP_DSP_ACK", 127, false, u.ack, unused);
  u.poke_count = parse_list("RECOMP_POKE", 191, true, u.poke_va, u.poke_value);
  if (u.ack_count) vxm_log("  DSP ack: %d command word(s) will be completed immediately\n", u.ack_count);
  if (u.poke_count) vxm_log("  POKE: holding %d guest global(s) -- bring-up probe, not a fix\n", u.poke_count);
}

bool aperture_start(void) {
  u.stop = 0;
  u.report_ms = vxm_env_int("RECOMP_PB_REPORT_MS", 10000);
  if (u.report_ms < 100) u.report_ms = 100;
  u.wrap_trace = vxm_env_set("RECOMP_PB_WRAP_TRACE");
  int rc = pthread_create(&u.thread, nullptr, ack_thread, nullptr);
  if (rc != 0) {
    vxm_log("  WARNING: NV2A acknowledge thread not started (pthread_create: %s)\n", strerror(rc));
    return false;
  }
  pthread_setname_np(u.thread, "xbox-nv2a-ack");
  u.running = true;
  return true;
}

void aperture_stop(void) {
  if (!u.running) return;
  u.stop = 1;
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  if (pthread_timedjoin_np(u.thread, nullptr, &deadline) != 0) {
    // Its memory is about to go: never release it under a running thread.
    vxm_log("  WARNING: NV2A acknowledge thread did not stop within 1000 ms; waiting\n");
    pthread_join(u.thread, nullptr);
  }
  u.running = false;
}

bool ac97_trap_arm(void) {
  if (u.ac97_handler) return true;
  u.ac97_handler = AddVectoredExceptionHandler(1, ac97_write_trap);
  DWORD old;
  if (u.ac97_handler && VirtualProtect(guest_ptr(XBOX_AC97_PAGE), 4096, W32_PAGE_READONLY, &old)) return true;
  if (u.ac97_handler) RemoveVectoredExceptionHandler(u.ac97_handler);
  u.ac97_handler = nullptr;
  return false;
}

void ac97_trap_disarm(void) {
  if (!u.ac97_handler) return;
  RemoveVectoredExceptionHandler(u.ac97_handler);
  u.ac97_handler = nullptr;
}

namespace {

// Under the lock.
void claim(uint32_t base, uint32_t size) {
  for (int i = 0; i < u.owned_count; ++i)
    if (u.owned[i].lo == base && u.owned[i].end == uint64_t(base) + size) return;
  if (u.owned_count < int(OWNED_MAX)) {
    u.owned[u.owned_count++] = Window{base, uint64_t(base) + size};
    return;
  }
  // Never seen with the few device models there are; the window's words
  // stay the kernel's then, which the line makes visible.
  vxm_log("  WARNING: device window 0x%08X+0x%X not recorded: %d windows are owned already\n", base, size,
          int(OWNED_MAX));
}

}  // namespace

// The lock is the barrier: a pass that was running when the hand-over began
// has ended when it is taken, and every later pass sees the hand-over.
void* xbox_Nv2aAperture(void) {
  VcpuHostSection host;
  std::lock_guard<std::mutex> g(u.mirrors_lock);
  u.handed_over = true;
  u.fence_count = 0;
  claim(XBOX_NV2A_BASE, XBOX_NV2A_SIZE);
  return g_layout.nv2a;
}

void xbox_DeviceWindowClaim(uint32_t base, uint32_t size) {
  if (size == 0) return;
  VcpuHostSection host;
  std::lock_guard<std::mutex> g(u.mirrors_lock);
  claim(base, size);
}

bool device_word_or(uint32_t va, uint32_t bits) {
  std::lock_guard<std::mutex> g(u.mirrors_lock);
  if (!g_layout.ready || owned(va)) return false;
  guest_write32(va, guest_read32(va) | bits);
  return true;
}

int xbox_Nv2aMirrorFence(uint32_t device, uint32_t put_offset, uint32_t get_offset) {
  if (add_mirror(u.fence, &u.fence_count, Mirror{device, put_offset, get_offset}) != 0) return -1;
  vxm_log("  NV2A fence mirror: device at 0x%08X, PUT +0x%X -> *(GET +0x%X)\n", device, put_offset, get_offset);
  return 0;
}

int xbox_Nv2aMirrorCounter(uint32_t device, uint32_t source_offset, uint32_t target_offset) {
  if (add_mirror(u.counter, &u.counter_count, Mirror{device, source_offset, target_offset}) != 0) return -1;
  vxm_log("  NV2A counter mirror: device at 0x%08X, +0x%X -> +0x%X\n", device, source_offset, target_offset);
  return 0;
}

int xbox_Nv2aFrameCounter(uint32_t device, uint32_t counter_offset) {
  if (add_mirror(u.frame, &u.frame_count, Mirror{device, counter_offset, 0}) != 0) return -1;
  vxm_log("  Frame counter: device at 0x%08X, count +0x%X @ %d Hz\n", device, counter_offset, int(FRAME_HZ));
  return 0;
}

void xbox_Nv2aFrameCounterFlip(void) {
  uint32_t now = GetTickCount();
  u.last_flip = now ? now : 1;
  // The CPU executor flips from inside the thread's own pass, lock held.
  std::unique_lock<std::mutex> g(u.mirrors_lock, std::defer_lock);
  if (!t_in_pass) g.lock();
  for (int i = 0; i < u.frame_count; ++i) bump_frame_counter(u.frame[i]);
}
