// Dispatch table lookups: the sorted table from the generated code, the flat
// array built from it once, the manual hook with its optional histogram, and
// the reports for targets that are not code or cannot be resolved.
#include <sys/mman.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "runtime/log.h"
#include "runtime/recomp.h"

recomp_func_t g_recomp_frame_hook = nullptr;
recomp_func_t* g_recomp_flat = nullptr;
uint32_t g_recomp_flat_slots = 0;
int g_recomp_icall_hist = -1;

namespace {

constexpr uint32_t kHistSlots = 8192;
constexpr uint32_t kNotCodeMax = 16;

struct DispatchState {
  uint32_t hist_keys[kHistSlots];
  std::atomic<uint32_t> hist_counts[kHistSlots];
  uint64_t hist_overflow;  // transfers not counted because every slot is taken
  int64_t hist_last_report;

  uint32_t not_code_va[kNotCodeMax];
  uint64_t not_code_count[kNotCodeMax];
  uint32_t not_code_used;
};

DispatchState s;

const DispatchEntry* table() { return &recomp_dispatch_count ? recomp_dispatch_table : nullptr; }
uint32_t table_count() { return &recomp_dispatch_count ? recomp_dispatch_count : 0; }

recomp_func_t search_table(uint32_t va) {
  const DispatchEntry* t = table();
  uint32_t lo = 0, hi = table_count();
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (t[mid].va < va) {
      lo = mid + 1;
    } else if (t[mid].va > va) {
      hi = mid;
    } else {
      return t[mid].fn;
    }
  }
  return nullptr;
}

void hist_report(int64_t now) {
  s.hist_last_report = now;
  fprintf(stderr, "[ICALLS] last 5 s:\n");
  for (int n = 0; n < 30; ++n) {
    uint32_t best = 0, best_count = 0;
    for (uint32_t i = 0; i < kHistSlots; ++i) {
      uint32_t c = s.hist_counts[i].load(std::memory_order_relaxed);
      if (c > best_count) {
        best = i;
        best_count = c;
      }
    }
    if (best_count == 0) break;
    fprintf(stderr, "  %8u  0x%08X\n", best_count, s.hist_keys[best]);
    s.hist_counts[best].store(0, std::memory_order_relaxed);
  }
  if (s.hist_overflow) {
    fprintf(stderr, "  %8" PRIu64 "  (targets not counted: table full)\n", s.hist_overflow);
    s.hist_overflow = 0;
  }
  for (auto& c : s.hist_counts) c.store(0, std::memory_order_relaxed);
  fflush(stderr);
}

void hist_count(uint32_t t) {
  uint32_t i = (t * 6577u) & (kHistSlots - 1);
  // Bounded probe: once every slot holds another address the transfer is only
  // counted as overflow instead of probing for ever.
  uint32_t probes = 0;
  while (s.hist_keys[i] != t && s.hist_keys[i] != 0) {
    if (++probes == kHistSlots) {
      ++s.hist_overflow;
      i = kHistSlots;
      break;
    }
    i = (i + 1) & (kHistSlots - 1);
  }
  if (i < kHistSlots) {
    s.hist_keys[i] = t;
    s.hist_counts[i].fetch_add(1, std::memory_order_relaxed);
  }
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (now - s.hist_last_report >= 5) hist_report(now);
}

}  // namespace

int recomp_dispatch_init(void) {
  if (__atomic_load_n(&g_recomp_flat, __ATOMIC_ACQUIRE)) return 1;
  const DispatchEntry* t = table();
  uint32_t n = table_count();
  // Nothing to build for an empty table, and a table below the base keeps
  // the search: both are success, the lookup works without the array.
  if (n == 0 || t[0].va < RECOMP_FLAT_BASE) return 1;
  const uint32_t slots = t[n - 1].va - RECOMP_FLAT_BASE + 1;
  // Anonymous mapping: zero-filled, and only the pages holding rows are touched.
  void* mem = mmap(nullptr, static_cast<size_t>(slots) * sizeof(recomp_func_t),
                   PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return 0;
  auto* flat = static_cast<recomp_func_t*>(mem);
  for (uint32_t i = 0; i < n; ++i) flat[t[i].va - RECOMP_FLAT_BASE] = t[i].fn;
  g_recomp_flat_slots = slots;
  __atomic_store_n(&g_recomp_flat, flat, __ATOMIC_RELEASE);
  return 1;
}

recomp_func_t recomp_lookup(uint32_t va) {
  recomp_func_t* flat = __atomic_load_n(&g_recomp_flat, __ATOMIC_ACQUIRE);
  if (flat) {
    uint32_t i = va - RECOMP_FLAT_BASE;
    return i < g_recomp_flat_slots ? flat[i] : nullptr;
  }
  return search_table(va);
}

recomp_func_t recomp_lookup_manual(uint32_t va) {
  int on = __atomic_load_n(&g_recomp_icall_hist, __ATOMIC_RELAXED);
  if (__builtin_expect(on < 0, 0)) {
    on = vxm_env_set("VXM_ICALL_HIST") ? 1 : 0;
    __atomic_store_n(&g_recomp_icall_hist, on, __ATOMIC_RELAXED);
  }
  if (on) hist_count(va);
  return va == RECOMP_GPU_FRAME_VA ? g_recomp_frame_hook : nullptr;
}

uint64_t recomp_dispatch_flat_bytes(void) {
  return __atomic_load_n(&g_recomp_flat, __ATOMIC_ACQUIRE)
             ? static_cast<uint64_t>(g_recomp_flat_slots) * sizeof(recomp_func_t)
             : 0;
}

int recomp_get_count(void) { return static_cast<int>(table_count()); }

int recomp_call_all(void) {
  const DispatchEntry* t = table();
  uint32_t n = table_count();
  // A row may name a function the program does not link (a weak reference).
  int called = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!t[i].fn) continue;
    t[i].fn();
    ++called;
  }
  return called;
}

void recomp_icall_not_code_log(uint32_t target) {
  uint32_t i = 0;
  while (i < s.not_code_used && s.not_code_va[i] != target) ++i;
  if (i == s.not_code_used) {
    if (s.not_code_used == kNotCodeMax) return;
    s.not_code_va[i] = target;
    s.not_code_count[i] = 0;
    ++s.not_code_used;
  }
  uint64_t n = ++s.not_code_count[i];
  if (!vxm_is_power_of_ten(n)) return;
  uint32_t ret = 0;
  if (g_regs.esp != 0 && g_xbox_mem_offset != 0) ret = guest_read32(g_regs.esp);
  fprintf(stderr,
          "[ICALL] target 0x%08X is not code -- skipped %llu time(s) (null or wild function "
          "pointer, at call #%llu, returning to 0x%08X)\n",
          target, static_cast<unsigned long long>(n),
          static_cast<unsigned long long>(g_icall_count), ret);
  fflush(stderr);
}

void recomp_icall_fail_log(uint32_t target) {
  fprintf(stderr, "[ICALL] Failed to resolve VA 0x%08X (total calls: %llu)\n", target,
          static_cast<unsigned long long>(g_icall_count));
  fprintf(stderr, "  Recent ICALL targets:\n");
  uint32_t idx = g_icall_trace_idx;
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t e = g_icall_trace[(idx + i) & 15];
    if (e) fprintf(stderr, "    [%2u] 0x%08X\n", i, e);
  }
  fflush(stderr);
}
