// Binding of the executable's kernel imports and the kernel-call trampoline.
// Every function import becomes the synthetic guest address XBOX_THUNK_VA +
// 4 * slot; an indirect call there reaches the trampoline through the last
// step of the lookup chain, which runs the slot's bridge in a host-code
// section and pops the export's stdcall arguments.
#include <cstdio>
#include <cstring>

#include "kernel/bridges_private.h"
#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_sync.h"

// Guest return address of the kernel call this thread is making, set by the trampoline before the
// bridge runs; 0 if the guest had no stack pointer.
thread_local uint32_t g_xbox_kernel_caller;

namespace {

enum : uint32_t {
  EXTRA_THUNKS = 16,  // words below the table that may hold more imports
  SUMMARY_MS = 2000,
  SUMMARY_MIN_CALLS = 200,
  SUMMARY_LINES = 6,
  SUMMARY_CLOCK_EVERY = 64,
};

struct Binding {
  uint32_t table_va;
  uint32_t count;
  // Borrowed, not copied, so the table must live as long as binding may run. An entry of 0 leaves
  // the ordinal as it is.
  const uint16_t* remap;
  uint32_t remap_length;
  KernelThunkSlot slots[XBOX_KERNEL_THUNKS];
};

// Kernel calls run while their thread holds the virtual CPU, so these need no
// lock; the counters are still atomic for threads that run unattached.
struct CallState {
  int32_t total;
  uint64_t per_ordinal[XBOX_KERNEL_THUNKS];
  uint64_t last_summary_ms;  // 0: none yet
  // Last value reported under watch_all, so an unchanged word isn't printed again before every
  // call.
  uint32_t watch_last;
};

// Read on the first kernel call.
struct Switches {
  int64_t log_from;
  int64_t log_budget;
  uint32_t watch_va;  // 0: no watch
  bool watch_all;
};

Binding s_bind;
CallState s_calls;
// Carries the slot from recomp_lookup_kernel to the trampoline, which takes no arguments. The
// trampoline must run on the same thread, before another kernel lookup there replaces the value.
thread_local uint32_t t_slot;

const Switches& switches() {
  static const Switches s = [] {
    const long long budget = vxm_env_int("RECOMP_KERNEL_LOG_BUDGET", 200);
    return Switches{vxm_env_int("RECOMP_KERNEL_LOG_FROM", 0), budget < 1 ? 0 : budget,
                    static_cast<uint32_t>(vxm_env_int("RECOMP_KERNEL_WATCH", 0)),
                    vxm_env_set("RECOMP_KERNEL_WATCH_ALL")};
  }();
  return s;
}

// Both ends are included: a start of 1000 with a budget of 200 covers calls 1000 to 1200. Calls
// are numbered from 1, so the defaults cover 1 to 200.
bool window_open(int32_t total) {
  const Switches& sw = switches();
  return sw.log_from <= total && total - sw.log_from <= sw.log_budget;
}

int32_t total_calls() { return __atomic_load_n(&s_calls.total, __ATOMIC_RELAXED); }

void print_summary(uint32_t ordinal, uint32_t slot) {
  vxm_log("  [KERNEL] summary: %d total calls, latest ordinal %u (slot %d) esp=0x%08X\n", total_calls(),
          ordinal, static_cast<int>(slot), g_regs.esp);
  // Marks ordinals already printed, so each pass picks the largest count left. Equal counts go to
  // the lower ordinal, and ordinals with no calls are not listed.
  bool listed[XBOX_KERNEL_THUNKS] = {};
  for (uint32_t line = 0; line < SUMMARY_LINES; ++line) {
    uint32_t best = XBOX_KERNEL_THUNKS;
    uint64_t best_count = 0;
    for (uint32_t o = 0; o < XBOX_KERNEL_THUNKS; ++o) {
      const uint64_t c = __atomic_load_n(&s_calls.per_ordinal[o], __ATOMIC_RELAXED);
      if (!listed[o] && c > best_count) {
        best = o;
        best_count = c;
      }
    }
    if (best == XBOX_KERNEL_THUNKS) break;
    listed[best] = true;
    vxm_log("  [KERNEL]   ordinal %3d x%llu\n", static_cast<int>(best),
            static_cast<unsigned long long>(best_count));
  }
}

// The clock is read on the first call and then every SUMMARY_CLOCK_EVERY
// calls: a summary may come that many calls late, a clock read per call
// would double the cost of a kernel call.
void maybe_summarise(int32_t total, uint32_t ordinal, uint32_t slot) {
  if (s_calls.last_summary_ms == 0) {
    const uint64_t now = GetTickCount64();
    // Zero means that no time has been stored yet, so a clock that really reads 0 is stored as 1.
    s_calls.last_summary_ms = now ? now : 1;
    return;
  }
  // The earliest call that can print is number 256, the first multiple of 64 above 200.
  if (total <= static_cast<int32_t>(SUMMARY_MIN_CALLS) || total % SUMMARY_CLOCK_EVERY != 0) return;
  const uint64_t now = GetTickCount64();
  if (now - s_calls.last_summary_ms < SUMMARY_MS) return;
  print_summary(ordinal, slot);
  s_calls.last_summary_ms = now ? now : 1;
}

void bind_function(uint32_t slot, uint32_t ordinal) {
  KernelThunkSlot& s = s_bind.slots[slot];
  const int32_t args = stdcall_args_for_ordinal(ordinal);
  s.ordinal = ordinal;
  s.bridge = bridge_for_ordinal(ordinal);
  // A negative size means that the ordinal has no known argument size. It is stored as 0 bytes to
  // pop, and this flag keeps the difference for the trampoline's warning.
  s.no_size = args < 0;
  s.args = args < 0 ? 0 : args;
  s.warned = 0;
}

// The words [lo, hi) stay writable while the binding rewrites them; the
// protection found on the first page is put back afterwards.
struct WritableWords {
  void* at = nullptr;
  size_t length = 0;
  DWORD old = 0;
  bool changed = false;
  WritableWords(uint32_t lo, uint32_t hi) : at(guest_ptr(lo)), length(hi - lo) {
    changed = VirtualProtect(at, length, W32_PAGE_READWRITE, &old) != 0;
  }
  ~WritableWords() {
    DWORD ignored = 0;
    // If the first change failed, old holds no real protection, so nothing is put back.
    if (changed && old != W32_PAGE_READWRITE) VirtualProtect(at, length, old, &ignored);
  }
};

uint32_t bind_extra_thunks() {
  uint32_t bound = 0;
  // Walks down from the word just below the table and stops before it would leave the image's base
  // address.
  for (uint32_t k = 1; k <= EXTRA_THUNKS && s_bind.table_va >= XBOX_XBE_BASE + 4 * k; ++k) {
    const uint32_t va = s_bind.table_va - 4 * k;
    const uint32_t word = guest_read32(va);
    // The top bit marks an import by ordinal. Other words are skipped without ending the search.
    if (!(word & 0x80000000u)) continue;
    // Numbered past the main table so that the two can't collide: with a count of 120, the word
    // just below the table gets slot 121.
    const uint32_t slot = s_bind.count + k;
    if (slot >= XBOX_KERNEL_THUNKS) break;
    const uint32_t ordinal = word & 0x7FFFFFFFu;
    bind_function(slot, ordinal);
    guest_write32(va, XBOX_THUNK_VA + 4 * slot);
    vxm_log("  [KERNEL] extra thunk at 0x%08X: ordinal %u (slot %d)\n", va, ordinal, static_cast<int>(slot));
    ++bound;
  }
  return bound;
}

}  // namespace

// Must run before xbox_kernel_bridge_init, which reads both values. An address of 0 changes
// nothing, and a count of 0 keeps the earlier count.
void xbox_kernel_set_thunk_address(uint32_t va, uint32_t count) {
  if (va == 0) return;
  s_bind.table_va = va;
  if (count > XBOX_KERNEL_THUNKS) {
    vxm_log("  Kernel thunk bridge: XBE declares %u thunk slots, clamping to %d\n", count,
            static_cast<int>(XBOX_KERNEL_THUNKS));
    count = XBOX_KERNEL_THUNKS;
  }
  if (count != 0) s_bind.count = count;
}

void xbox_kernel_get_thunk_address(uint32_t* va, uint32_t* count) {
  if (va) *va = s_bind.table_va;
  if (count) *count = s_bind.count;
}

void xbox_kernel_set_ordinal_remap(const uint16_t* table, uint32_t length) {
  s_bind.remap = table;
  s_bind.remap_length = table ? length : 0;
}

const KernelThunkSlot* xbox_kernel_slot(uint32_t slot) {
  return slot < XBOX_KERNEL_THUNKS ? &s_bind.slots[slot] : nullptr;
}

void xbox_kernel_bridge_init(void) {
  if (g_xbox_mem_offset == 0) {
    vxm_log("  Kernel thunk bridge: no guest memory; nothing bound\n");
    return;
  }
  memset(s_bind.slots, 0, sizeof(s_bind.slots));
  xbox_objects_reset();
  xbox_thread_objects_reset();
  const uint32_t table = s_bind.table_va;
  const uint32_t count = table ? s_bind.count : 0;
  vxm_log("  Kernel thunk bridge: resolving %d entries at 0x%08X\n", static_cast<int>(count), table);
  // Done before the table test, so the data exports are written even when there are no imports to
  // bind.
  xbox_data_exports_write();
  vxm_log("  Kernel data exports: initialized at Xbox VA 0x%08X\n", XBOX_KERNEL_DATA);
  if (table == 0 || count == 0) return;

  const uint32_t below = table >= XBOX_XBE_BASE + 4 * EXTRA_THUNKS ? 4 * EXTRA_THUNKS : 0;
  // Lives to the end of the function because bind_extra_thunks also writes guest words. The range
  // therefore normally starts 64 bytes below the table, 16 words of 4 bytes.
  WritableWords writable(table - below, table + 4 * count);
  uint32_t handled = 0, bound = 0, stubs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t va = table + 4 * i;
    const uint32_t word = guest_read32(va);
    if (!(word & 0x80000000u)) continue;  // not an ordinal import; the slot number stays i
    uint32_t ordinal = word & 0x7FFFFFFFu;
    if (s_bind.remap && ordinal < s_bind.remap_length && s_bind.remap[ordinal] != 0)
      ordinal = s_bind.remap[ordinal];
    s_bind.slots[i].ordinal = ordinal;
    ++handled;
    // A data import gets the address of the variable itself, since the guest reads it instead of
    // calling it. It must be tested before bind_function, which would give it a callable address.
    if (const uint32_t data = xbox_data_export_va(ordinal)) {
      guest_write32(va, data);
      ++bound;
      continue;
    }
    bind_function(i, ordinal);
    // The address encodes the table position: entry 5 gets XBOX_THUNK_VA + 20, and
    // recomp_lookup_kernel divides the 20 by 4 to get slot 5 back.
    guest_write32(va, XBOX_THUNK_VA + 4 * i);
    if (s_bind.slots[i].bridge) {
      ++bound;
    } else {
      ++stubs;
      vxm_log("  [KERNEL] unbridged function thunk: ordinal %lu (slot %u, VA 0x%08X)\n",
              static_cast<unsigned long>(ordinal), i, va);
    }
  }
  bind_extra_thunks();
  vxm_log("  Kernel thunk bridge: %d/%d resolved (%d bridged, %d stub)\n", static_cast<int>(handled),
          static_cast<int>(count), static_cast<int>(bound), static_cast<int>(stubs));
  if (handled != 0)
    vxm_log("  Synthetic VA range: 0x%08X-0x%08X\n", XBOX_THUNK_VA, XBOX_THUNK_VA + 4 * handled - 4);
}

// Null means that the address is outside the synthetic range. Inside it, the lookup also records
// the slot, so it is more than a query.
recomp_func_t recomp_lookup_kernel(uint32_t va) {
  if (va < XBOX_THUNK_VA || va > XBOX_THUNK_VA_LAST) return nullptr;
  t_slot = (va - XBOX_THUNK_VA) / 4;
  return xbox_kernel_trampoline;
}

bool xbox_kernel_log_window(void) { return window_open(total_calls()); }

void xbox_kernel_trampoline(void) {
  // Must be matched by compat_host_leave on every way out, the bad-slot return included.
  compat_host_enter();
  const uint32_t slot = t_slot;
  if (slot >= XBOX_KERNEL_THUNKS) {
    vxm_log("  [KERNEL] bad slot %d\n", static_cast<int>(slot));
    g_regs.eax = 0;
    g_regs.esp += 4;
    return compat_host_leave();
  }
  KernelThunkSlot& s = s_bind.slots[slot];
  const uint32_t ordinal = s.ordinal;
  const int32_t total = __atomic_add_fetch(&s_calls.total, 1, __ATOMIC_RELAXED);
  if (ordinal < XBOX_KERNEL_THUNKS) __atomic_add_fetch(&s_calls.per_ordinal[ordinal], 1, __ATOMIC_RELAXED);
  if (window_open(total))
    vxm_log("  [KERNEL] #%d: ordinal %u (slot %d) esp=0x%08X ret=0x%08X tid %lu\n", total, ordinal,
            static_cast<int>(slot), g_regs.esp, g_regs.esp ? guest_read32(g_regs.esp) : 0,
            static_cast<unsigned long>(GetCurrentThreadId()));
  maybe_summarise(total, ordinal, slot);

  // Has to be read before the next line moves esp past the return address. From there on esp
  // points at the export's first argument.
  g_xbox_kernel_caller = g_regs.esp ? guest_read32(g_regs.esp) : 0;
  g_regs.esp += 4;
  const uint32_t watch = switches().watch_va;
  const uint32_t before = watch ? guest_read32(watch) : 0;
  // Catches changes made between kernel calls, while the comparison after the bridge catches those
  // made during one.
  if (watch && switches().watch_all && before != s_calls.watch_last) {
    vxm_log("  [KWATCH] 0x%08X = %08X before ordinal %u (call #%d)\n", watch, before, ordinal, total);
    s_calls.watch_last = before;
  }

  if (s.bridge) {
    s.bridge();
  } else {
    // The exchange lets only the first call through a slot print the warning, even if two threads
    // arrive together.
    if (!__atomic_exchange_n(&s.warned, 1, __ATOMIC_RELAXED)) {
      vxm_log("  [KERNEL] WARNING: no bridge for ordinal %u (slot %d), returning 0\n", ordinal,
              static_cast<int>(slot));
      if (s.no_size)
        vxm_log("  [KERNEL]   ordinal %u has no entry in stdcall_args_for_ordinal(). If it takes "
                "arguments, this call is corrupting the caller's stack -- add its argument size "
                "there before anything else.\n",
                ordinal);
    }
    g_regs.eax = 0;
  }
  // Popped only now because the bridge reads its arguments through esp. With 12 bytes of
  // arguments, and a bridge that leaves esp alone, it ends 16 above its value on entry, 4 of them
  // for the return address.
  g_regs.esp += static_cast<uint32_t>(s.args);

  if (watch) {
    const uint32_t after = guest_read32(watch);
    if (after != before)
      vxm_log("  [KWATCH] ordinal %u changed Xbox VA 0x%08X: %08X -> %08X\n", ordinal, watch, before, after);
  }
  if (window_open(total_calls())) vxm_log("  [KERNEL] → returned 0x%08X\n", g_regs.eax);
  compat_host_leave();
}
