// The hook entry points every intercepted Direct3D call passes: present-time
// work, the kick-off size, traces, time hiding from the game's CPU meter, the
// dispatch into the renderer and the watchdog.
#include <time.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "d3d/front/d3d_front.h"
#include "d3d/front/hle_private.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

extern "C" {

const d3d_func d3d_funcs[D3D_ROWS] = {
#define X(row, addr, name, bytes, r1, r2, r3) {0x##addr, name, bytes, {r1, r2, r3, ""}},
#include "d3d/front/d3d_rows.inc"
#undef X
};

d3d_handler_t d3d_handlers[D3D_ROWS];
std::atomic<int32_t> d3d_current_row{-1};
std::atomic<int64_t> d3d_hook_stamp_ms{0};

}  // extern "C"

namespace {

// Guest words of the game this file reads or writes.
constexpr uint32_t CPU_STAMP = 0x00D21680;  // u64 base of the CPU-load meter
constexpr uint32_t CPU_LOAD = 0x00D21698;   // float, the CPU-load figure
constexpr uint32_t KICKOFF_SIZE = 0x003D9588;
constexpr uint32_t PUSH_SIZE = 0x003D958C;

struct HookTiming {
  bool swap_seen = false;
  uint32_t depth = 0;
  uint64_t entry_tsc = 0;  // 0: do not compensate
  uint32_t entry_low = 0;
};
thread_local HookTiming t_timing;

struct Switches {
  bool active = false;
  bool watchdog = false;
  bool cpu_load = false;
  long long trace = 0;
  int burn = 0, jitter = 0, spike = 0, period = 0;
};

// Written only on the game's threads.
struct HookState {
  double ratio = 0;  // guest ticks per host tick, 0 until measured
  uint64_t host_base = 0, guest_base = 0;
  bool based = false;
  long long pushdump = -1;  // -1: not read
  uint32_t trace_calls[D3D_ROWS] = {};
  uint32_t second_calls[D3D_ROWS] = {};
  time_t last_second = 0;
};
HookState s;

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void d3d_watchdog_main() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int32_t row = d3d_current_row.load(std::memory_order_relaxed);
    unsigned long presents = static_cast<unsigned long>(__atomic_load_n(gpu::Hooks().host_presents, __ATOMIC_RELAXED));
    if (row < 0 || row >= int32_t(D3D_ROWS)) {
      vxm_log("[D3D] watchdog: presenter frames %lu; title thread %s%s (%ld ms)\n", presents, "outside the hooks",
              "", 0L);
    } else {
      long ms = static_cast<long>(NowMs() - d3d_hook_stamp_ms.load(std::memory_order_relaxed));
      vxm_log("[D3D] watchdog: presenter frames %lu; title thread %s%s (%ld ms)\n", presents, "in ",
              d3d_funcs[row].name, ms);
    }
  }
}

std::atomic<const Switches*> s_switches{nullptr};

const Switches& ReadSwitches() {
  static const Switches sw = [] {
    Switches w;
    const char* r = getenv("VXM_RENDERER");
    w.active = r && (std::strcmp(r, "d3d") == 0 || std::strcmp(r, "mirror") == 0);
    w.watchdog = vxm_env_set("VXM_D3D_WATCHDOG");
    w.cpu_load = vxm_env_int("VXM_CPU_LOAD", 0) != 0;
    w.trace = vxm_env_int("VXM_D3D_TRACE", 0);
    if (const char* b = getenv("VXM_TEST_SWAP_BURN_US"))
      std::sscanf(b, "%d:%d:%d:%d", &w.burn, &w.jitter, &w.spike, &w.period);
    if (w.watchdog) {
      try {
        std::thread(d3d_watchdog_main).detach();
      } catch (...) {
        // The watchdog is a diagnostic; the game goes on without it.
      }
    }
    return w;
  }();
  s_switches.store(&sw, std::memory_order_release);
  return sw;
}

// Every hook asks; after the first read it is one load.
[[gnu::always_inline]] inline const Switches& Sw() {
  const Switches* sw = s_switches.load(std::memory_order_acquire);
  return sw ? *sw : ReadSwitches();
}

bool GuestFits(uint32_t va, uint64_t bytes) { return xbox_guest_fits_inline(va, bytes); }

// Once a frame; kept out of the hook so every other call keeps a small frame.
[[gnu::noinline]] void PresentWork() {
  const Switches& sw = Sw();
  if (!sw.cpu_load && GuestFits(CPU_LOAD, 4)) {
    float load;
    std::memcpy(&load, guest_ptr(CPU_LOAD), 4);
    if (load > 80.0f) {
      load = 80.0f;
      std::memcpy(guest_ptr(CPU_LOAD), &load, 4);
    }
  }
  gpu::Hooks().frame_tick();
  uint64_t host = __rdtsc(), guest = xbox_ReadTimeStampCounter();
  if (!s.based) {
    s.based = true;
    s.host_base = host;
    s.guest_base = guest;
  } else if ((host - s.host_base > 100000000ull || guest - s.guest_base > 73333333ull) && host != s.host_base) {
    s.ratio = double(guest - s.guest_base) / double(host - s.host_base);
  }
  t_timing.swap_seen = true;
  recomp_load_sample(0);
  recomp_load_report();
  if (sw.burn > 0) {
    int64_t until = sw.burn + (sw.jitter > 0 ? rand() % sw.jitter : 0) +
                    (sw.period > 0 && rand() % sw.period == 0 ? sw.spike : 0);
    int64_t start = NowUs();
    while (NowUs() - start < until) {
    }
  }
}

bool RecordingWanted() {
  const auto& h = gpu::Hooks();
  if (const char* t = getenv("VXM_D3D_THREAD")) return std::strcmp(t, "0") != 0;
  bool interp;
  if (const char* i = getenv("VXM_INTERP")) interp = std::strcmp(i, "0") != 0;
  else interp = h.pc_setting(45) != 0;
  return h.pc_setting(30) != 0 || interp;
}

[[gnu::noinline]] void KickOff() {
  long long kb = 0;
  if (const char* k = getenv("VXM_D3D_KICKOFF_KB")) kb = std::strtoll(k, nullptr, 10);
  else if (Sw().active && RecordingWanted()) kb = 256;
  if (kb < 4 || kb > 512 || !GuestFits(KICKOFF_SIZE, 8)) return;
  uint32_t title = guest_read32(KICKOFF_SIZE), push = guest_read32(PUSH_SIZE);
  uint64_t bytes = uint64_t(kb) * 1024;
  if (bytes > title && bytes * 4 <= push) {
    vxm_log("[D3D] kick-off every %u KB (the title's %u)\n", unsigned(kb), title / 1024);
    guest_write32(KICKOFF_SIZE, uint32_t(bytes));
  }
}

[[gnu::noinline]] void PushDump() {
  if (s.pushdump < 0) s.pushdump = vxm_env_int("VXM_D3D_PUSHDUMP", 0);
  if (s.pushdump <= 0 || !GuestFits(g_regs.esp + 4, 8)) return;
  --s.pushdump;
  uint32_t record = guest_read32(g_regs.esp + 4), fixup = guest_read32(g_regs.esp + 8);
  if (!GuestFits(record, 16)) {
    vxm_log("[PUSH] buffer %08X outside guest memory\n", record);
    return;
  }
  uint32_t data = guest_read32(record + 4) | 0x80000000u, size = guest_read32(record + 12);
  vxm_log("[PUSH] buffer %08X: data %08X, %u bytes, fixup %08X\n", record, data, size, fixup);
  if (size < 4) return;
  uint32_t readable = size < 0x1004 ? size : 0x1004;
  if (!GuestFits(data, readable)) {
    vxm_log("[PUSH] data %08X outside guest memory\n", data);
    return;
  }
  for (uint32_t off = 0;;) {
    uint32_t h = guest_read32(data + off);
    if ((h & 0xE0000003u) == 0x20000000u) {
      vxm_log("   %04X jump %08X\n", off, h & 0x1FFFFFFCu);
      return;
    }
    uint32_t n = (h >> 18) & 0x7FF;
    char line[256];
    int len = std::snprintf(line, sizeof line, "   %04X sub %u method %04X x%u%s:", off, (h >> 13) & 7, h & 0x1FFC,
                            n, (h & 0x40000000u) ? " (same)" : "");
    for (uint32_t i = 0; i < n && i < 8; ++i) {
      uint32_t at = off + 4 + 4 * i;
      uint32_t w = at + 4 <= readable ? guest_read32(data + at) : 0;
      len += std::snprintf(line + len, sizeof line - size_t(len), " %08X", w);
    }
    vxm_log("%s%s\n", line, n >= 9 ? " ..." : "");
    uint64_t next = uint64_t(off) + 4ull * n + 4;
    if (next > 0xFFF || next + 4 > size) return;
    off = uint32_t(next);
  }
}

uint32_t RegisterByName(const char* name) {
  static constexpr struct {
    const char* name;
    uint32_t GuestRegs::*reg;
  } kRegs[] = {{"eax", &GuestRegs::eax}, {"ebx", &GuestRegs::ebx}, {"ecx", &GuestRegs::ecx},
               {"edx", &GuestRegs::edx}, {"esi", &GuestRegs::esi}, {"edi", &GuestRegs::edi}};
  for (const auto& r : kRegs)
    if (std::strcmp(r.name, name) == 0) return g_regs.*r.reg;
  return 0;
}

// Called when the trace is on.
[[gnu::noinline]] void Trace(int32_t row) {
  const Switches& sw = Sw();
  const d3d_func& f = d3d_funcs[row];
  if (s.trace_calls[row] < sw.trace) {
    ++s.trace_calls[row];
    char line[512];
    int len = std::snprintf(line, sizeof line, "[D3D] %-46s", f.name);
    for (int i = 0; i < 3; ++i)
      if (f.regs[i][0])
        len += std::snprintf(line + len, sizeof line - size_t(len), " a%d(%s)=%08X", i + 1, f.regs[i],
                             RegisterByName(f.regs[i]));
    len += std::snprintf(line + len, sizeof line - size_t(len), " stack:");
    int n = f.stack_bytes < 0 ? 4 : (f.stack_bytes / 4 < 6 ? f.stack_bytes / 4 : 6);
    for (int i = 0; i < n; ++i) {
      uint32_t at = g_regs.esp + 4 + 4 * uint32_t(i);
      len += std::snprintf(line + len, sizeof line - size_t(len), " %08X", GuestFits(at, 4) ? guest_read32(at) : 0);
    }
    uint32_t from = GuestFits(g_regs.esp, 4) ? guest_read32(g_regs.esp) : 0;
    vxm_log("%s  (from %08X)\n", line, from);
  }
  ++s.second_calls[row];
  time_t now = time(nullptr);
  if (now != s.last_second) {
    s.last_second = now;
    char line[8192];
    int len = std::snprintf(line, sizeof line, "[D3D] calls/s:");
    for (uint32_t r = 0; r < D3D_ROWS; ++r) {
      if (!s.second_calls[r]) continue;
      if (size_t(len) < sizeof line)
        len += std::snprintf(line + len, sizeof line - size_t(len), " %s=%u", d3d_funcs[r].name, s.second_calls[r]);
      s.second_calls[r] = 0;
    }
    vxm_log("%s\n", line);
  }
}

HookRegisters Capture() {
  return {g_regs.eax, g_regs.ecx, g_regs.edx, g_regs.ebx, g_regs.esp, g_regs.ebp, g_regs.esi, g_regs.edi};
}

uint32_t StampLow() { return GuestFits(CPU_STAMP, 8) ? guest_read32(CPU_STAMP) : 0; }

[[gnu::always_inline]] inline void BeginTiming(const Switches& sw) {
  HookTiming& t = t_timing;
  if (t.depth++ == 0 && t.swap_seen) {
    t.entry_tsc = sw.cpu_load ? 0 : __rdtsc();
    t.entry_low = StampLow();
  }
}

// The outermost call of a thread that has presented hides its time.
[[gnu::noinline]] void HideTime(const HookTiming& t) {
  if (!t.entry_tsc || s.ratio == 0 || !GuestFits(CPU_STAMP, 8)) return;
  if (guest_read32(CPU_STAMP) != t.entry_low) return;
  uint64_t hidden = static_cast<uint64_t>(double(__rdtsc() - t.entry_tsc) * s.ratio);
  guest_write64(CPU_STAMP, guest_read64(CPU_STAMP) + hidden);
}

[[gnu::always_inline]] inline void EndTiming() {
  HookTiming& t = t_timing;
  if (t.depth == 0) return;
  if (--t.depth == 0 && t.swap_seen) HideTime(t);
}

[[gnu::noinline]] void StampNow() { d3d_hook_stamp_ms.store(NowMs(), std::memory_order_relaxed); }

// The clock read stays out of line so the hooks keep a small frame.
[[gnu::always_inline]] inline void MarkRow(const Switches& sw, int32_t row) {
  d3d_current_row.store(row, std::memory_order_relaxed);
  if (sw.watchdog) StampNow();
}

inline void LockedRowWork(int32_t row) { gpu::LockedWorkOnGuestRegs(uint32_t(row)); }
template <int32_t R>
inline void LockedRowWork(std::integral_constant<int32_t, R>) {
  gpu::LockedWork<uint32_t(R)>();
}

// The row's work once the set-up has run; the take is the caller's.
template <class Row>
[[gnu::always_inline]] inline void ReadyWork(Row row) {
  {
    VcpuHostSection host;
    LockedRowWork(row);
  }
  if (row == int32_t(D3D_ROW_SWAP)) d3d_hle_frame_wait();
}

// Any row before the set-up, through the dispatch's entry point.
[[gnu::noinline]] int32_t DispatchCall(int32_t row) {
  HookRegisters regs = Capture();
  int32_t taken;
  {
    VcpuHostSection host;
    taken = d3d_hle_call(uint32_t(row), &regs);
  }
  if (row == int32_t(D3D_ROW_SWAP)) d3d_hle_frame_wait();
  if (taken) {
    g_regs.eax = regs.eax;
    g_regs.esp = regs.esp;
  }
  return taken;
}

// The hook's steps, for a row known at run time (the exported entry point)
// or at compile time (a wrapper's own instance, where the row's tests fold).
// The switches come from the caller, read first (the present work reads
// them first too), so that a wrapper reads them once for both hooks.
template <class Row>
[[gnu::always_inline]] inline int32_t Hook(Row row, const Switches& sw) {
  if (row == int32_t(D3D_ROW_SWAP)) PresentWork();
  MarkRow(sw, row);
  if (row == int32_t(D3D_ROW_CREATE_DEVICE)) KickOff();
  if (row == int32_t(D3D_ROW_RUN_PUSH)) PushDump();
  if (sw.active) {
    BeginTiming(sw);
    int32_t taken;
    if (gpu::g_dispatch.d3d_hle_ready) {
      // A row already seen has nothing to mirror: the take alone, without
      // the section and the mutex, which would only find the same.
      if (!gpu::g_fast.d3d_seen[row].load(std::memory_order_relaxed)) ReadyWork(row);
      taken = gpu::g_fast.d3d_take[row];
      if (taken) {
        g_regs.eax = 0;
        g_regs.esp += uint32_t(gpu::g_fast.d3d_take_pop[row]) + 4;
      }
    } else {
      taken = DispatchCall(row);
    }
    if (taken) {
      d3d_current_row.store(-1, std::memory_order_relaxed);
      EndTiming();
      return 1;
    }
  }
  if (sw.trace > 0) Trace(row);
  d3d_current_row.store(-1, std::memory_order_relaxed);
  d3d_handler_t handler = d3d_handlers[row];
  if (!handler) return 0;
  int32_t r = handler();
  if (r && sw.active) EndTiming();
  return r;
}

// Out of line: most rows have no after-work and then need no frame.
[[gnu::noinline]] void AfterCall(int32_t row) {
  HookRegisters regs = Capture();
  VcpuHostSection host;
  d3d_hle_after(uint32_t(row), &regs);
}

template <class Row>
[[gnu::always_inline]] inline void After(Row row, const Switches& sw) {
  if (!sw.active || uint32_t(row) >= D3D_ROWS) return;
  MarkRow(sw, row);
  if (gpu::AfterWork(uint32_t(row))) AfterCall(row);
  EndTiming();
  d3d_current_row.store(-1, std::memory_order_relaxed);
}

}  // namespace

extern "C" int32_t d3d_hook(int32_t row) {
  if (uint32_t(row) >= D3D_ROWS) return 0;
  return Hook(row, Sw());
}

extern "C" void d3d_after(int32_t row) { After(row, Sw()); }

namespace gpu {

// One instance per row: the hook, the game's code and the after-hook in one
// frame, with the row's tests decided when compiled. The extra call layers
// and row tests were a fifth of an observed call's instructions.
template <int32_t R>
void d3d_wrap(void (*orig)()) {
  using Row = std::integral_constant<int32_t, R>;
  static_assert(uint32_t(R) < D3D_ROWS);
  const Switches& sw = Sw();
  if (Hook(Row{}, sw)) return;
  orig();
  After(Row{}, sw);
}

#define X(row, addr, name, bytes, r1, r2, r3) template void d3d_wrap<row>(void (*)());
#include "d3d/front/d3d_rows.inc"
#undef X

}  // namespace gpu

extern "C" void d3d_visibility_hook(void) {
  VcpuHostSection host;
  d3d_visibility_begin();
}
