// Rtl services: the guest's critical sections mapped onto recursive host
// locks found again from the record's address, status-code conversion, time
// fields and rips.
#include <cstdio>
#include <cstring>

#include "kernel/kernel_calls.h"
#include "kernel/rtl.h"
#include "runtime/log.h"
#include "runtime/win32_except.h"
#include "runtime/win32_io.h"
#include "runtime/win32_thread.h"

namespace {

enum : uint32_t {
  CONTENTION_REPORTS = 16,
  CALLER_WORDS = 256,
  CONTENTION_CALLERS = 10,
  WATCH_CALLERS = 8,
  STATUS_UNMAPPED = 317,
};

struct GuestLockEntry {
  uintptr_t key;  // host address of the guest record; 0 free
  CRITICAL_SECTION lock;
  uint32_t caller;  // guest return address of the latest acquiring call
  uint32_t holder;  // host thread id, 0 when free
  int64_t depth;
};

struct CsState {
  GuestLockEntry entries[XBOX_CS_ENTRIES];
  SRWLOCK table{};
  uint32_t used;
  bool full;  // a record found no entry: the shared lock serves the rest
  INIT_ONCE shared_once{};
  CRITICAL_SECTION shared;
  LONG enters, leaves, contentions;
  uint32_t crt_table, crt_count;
};
CsState s;

BOOL init_shared(INIT_ONCE*, void*, void**) {
  InitializeCriticalSection(&s.shared);
  return 1;
}

CRITICAL_SECTION* shared_lock() {
  InitOnceExecuteOnce(&s.shared_once, init_shared, nullptr, nullptr);
  return &s.shared;
}

bool single_mode() {
  static const bool on = [] {
    const char* v = getenv("RECOMP_CS_MODE");
    const bool single = v && strcmp(v, "single") == 0;
    if (single) vxm_log("  [CS] RECOMP_CS_MODE=single: every guest lock shares one recursive lock\n");
    return single;
  }();
  return on;
}

uint32_t guest_of(uintptr_t key) { return uint32_t(key - g_xbox_mem_offset); }

GuestLockEntry* find_entry(uintptr_t key) {
  const uint32_t home = uint32_t((key >> 4) % XBOX_CS_ENTRIES);
  AcquireSRWLockShared(&s.table);
  GuestLockEntry* found = nullptr;
  for (uint32_t i = 0; i < XBOX_CS_ENTRIES; ++i) {
    GuestLockEntry& e = s.entries[(home + i) % XBOX_CS_ENTRIES];
    if (e.key == key) found = &e;
    if (e.key == key || e.key == 0) break;
  }
  ReleaseSRWLockShared(&s.table);
  if (found) return found;
  AcquireSRWLockExclusive(&s.table);
  for (uint32_t i = 0; i < XBOX_CS_ENTRIES && !found; ++i) {
    GuestLockEntry& e = s.entries[(home + i) % XBOX_CS_ENTRIES];
    if (e.key == key) found = &e;
    if (e.key == 0) {
      InitializeCriticalSection(&e.lock);
      __atomic_store_n(&e.key, key, __ATOMIC_RELEASE);
      ++s.used;
      found = &e;
    }
  }
  const bool first_overflow = !found && !s.full;
  if (!found) s.full = true;
  ReleaseSRWLockExclusive(&s.table);
  if (first_overflow)
    xbox_log(0, "RTL", "critical-section table full at %d entries; further locks share one lock",
             int(XBOX_CS_ENTRIES));
  return found;
}

int crt_index(uint32_t guest) {
  for (uint32_t i = 0; s.crt_table && i < s.crt_count; ++i)
    if (guest_read32(s.crt_table + 8 * i) == guest) return int(i);
  return -1;
}

void print_guest_callers(uint32_t limit) {
  const uint32_t esp = g_regs.esp;
  if (esp == 0 || g_xbox_code_hi == 0) return;
  uint32_t shown = 0;
  for (uint32_t i = 0; i < CALLER_WORDS && shown < limit; ++i) {
    const uint32_t w = guest_read32(esp + 4 * i);
    if (w >= g_xbox_code_lo && w < g_xbox_code_hi) {
      vxm_log("  [CS]     guest 0x%08X\n", w);
      ++shown;
    }
  }
}

struct TraceSwitches {
  const char* crt;  // RECOMP_CS_TRACE_CRT, null when unset
  uint32_t watch;
};

const TraceSwitches& trace_switches() {
  static const TraceSwitches t{getenv("RECOMP_CS_TRACE_CRT"),
                               uint32_t(vxm_env_int("RECOMP_CS_WATCH", 0))};
  return t;
}

void cs_trace(const char* name, uintptr_t key) {
  const TraceSwitches& t = trace_switches();
  if (!t.crt) return;
  const uint32_t guest = guest_of(key);
  const unsigned long tid = GetCurrentThreadId();
  const int index = crt_index(guest);
  if (t.watch && guest == t.watch) {
    vxm_log("  [CSWATCH] t%-6lu %s 0x%08X\n", tid, name, guest);
    print_guest_callers(WATCH_CALLERS);
  }
  if (strcmp(t.crt, "all") == 0)
    vxm_log("  [CSTRACE] t%-6lu %-4s 0x%08X idx %d\n", tid, name, guest, index);
  else if (index >= 0)
    vxm_log("  [CSTRACE] t%-6lu %-4s lock %d\n", tid, name, index);
}

GuestLockEntry* entry_of(CRITICAL_SECTION* lock) {
  return lock == &s.shared ? nullptr : reinterpret_cast<GuestLockEntry*>(
                                           reinterpret_cast<char*>(lock) - offsetof(GuestLockEntry, lock));
}

void record_holder(CRITICAL_SECTION* lock) {
  if (GuestLockEntry* e = entry_of(lock)) {
    e->caller = g_xbox_kernel_caller;
    e->holder = GetCurrentThreadId();
    e->depth++;
  }
}

void report_contention(CRITICAL_SECTION* lock, uintptr_t key) {
  const uint32_t guest = guest_of(key);
  vxm_log("  [CS] thread %lu waiting on guest lock 0x%08X (held by thread %lu)\n",
          static_cast<unsigned long>(GetCurrentThreadId()), guest, static_cast<unsigned long>(lock->OwningThread));
  const int index = crt_index(guest);
  if (index >= 0) vxm_log("  [CS]   that is CRT lock %d\n", index);
  if (GuestLockEntry* e = entry_of(lock))
    if (e->holder)
      vxm_log("  [CS]   holder thread %lu took it at guest 0x%08X (depth %ld)\n", static_cast<unsigned long>(e->holder),
              e->caller, static_cast<long>(e->depth));
  const long enters = __atomic_load_n(&s.enters, __ATOMIC_RELAXED), leaves = __atomic_load_n(&s.leaves, __ATOMIC_RELAXED);
  vxm_log("  [CS] enters=%ld leaves=%ld (outstanding %ld)\n", enters, leaves, enters - leaves);
  print_guest_callers(CONTENTION_CALLERS);
}

}  // namespace

CRITICAL_SECTION* xbox_guest_cs_lookup(const void* record) {
  if (single_mode()) return record ? shared_lock() : nullptr;
  if (!record) return nullptr;
  GuestLockEntry* e = find_entry(reinterpret_cast<uintptr_t>(record));
  return e ? &e->lock : shared_lock();
}

CRITICAL_SECTION* xbox_RtlInitializeCriticalSection(void* record) { return xbox_guest_cs_lookup(record); }

void xbox_RtlEnterCriticalSection(void* record) {
  CRITICAL_SECTION* lock = xbox_guest_cs_lookup(record);
  if (!lock) return;
  const uintptr_t key = reinterpret_cast<uintptr_t>(record);
  InterlockedIncrement(&s.enters);
  cs_trace("take", key);
  if (TryEnterCriticalSection(lock)) {
    record_holder(lock);
    return;
  }
  const LONG n = InterlockedIncrement(&s.contentions);
  if (n <= LONG(CONTENTION_REPORTS)) report_contention(lock, key);
  EnterCriticalSection(lock);
  record_holder(lock);
  if (n <= LONG(CONTENTION_REPORTS))
    vxm_log("  [CS] thread %lu acquired 0x%08X\n", static_cast<unsigned long>(GetCurrentThreadId()), guest_of(key));
}

void xbox_RtlLeaveCriticalSection(void* record) {
  CRITICAL_SECTION* lock = xbox_guest_cs_lookup(record);
  if (!lock) return;
  InterlockedIncrement(&s.leaves);
  cs_trace("drop", reinterpret_cast<uintptr_t>(record));
  if (GuestLockEntry* e = entry_of(lock)) {
    if (e->depth <= 1) {
      e->depth = 0;
      e->holder = 0;
    } else {
      e->depth--;
    }
  }
  LeaveCriticalSection(lock);
}

int xbox_RtlTryEnterCriticalSection(void* record) {
  CRITICAL_SECTION* lock = xbox_guest_cs_lookup(record);
  if (!lock) return 0;
  if (!TryEnterCriticalSection(lock)) return 0;
  InterlockedIncrement(&s.enters);
  record_holder(lock);
  return 1;
}

void xbox_SetCrtLockTable(uint32_t va, uint32_t count) {
  s.crt_table = va;
  s.crt_count = va ? count : 0;
}

uint32_t xbox_cs_entries_used(void) { return __atomic_load_n(&s.used, __ATOMIC_RELAXED); }
int xbox_cs_table_full(void) { return __atomic_load_n(&s.full, __ATOMIC_RELAXED) ? 1 : 0; }

// ---- Status codes, time fields, rips ------------------------------------------------

uint32_t xbox_RtlNtStatusToDosError(uint32_t status) {
  struct Row {
    uint32_t status, error;
  };
  static const Row rows[] = {
      {0x00000000, 0},    {0x00000103, 997},  {0x80000005, 234},  {0x80000006, 18},   {0xC0000001, 31},
      {0xC0000002, 120},  {0xC0000008, 6},    {0xC000000D, 87},   {0xC000000F, 2},    {0xC0000011, 38},
      {0xC0000017, 8},    {0xC0000021, 1455}, {0xC0000022, 5},    {0xC0000034, 2},    {0xC0000035, 183},
      {0xC000003A, 3},    {0xC000009A, 1450}, {0xC00000BB, 50},   {0xC0000120, 1223},
  };
  for (const Row& r : rows)
    if (r.status == status) return r.error;
  xbox_log(1, "RTL", "RtlNtStatusToDosError: unmapped status 0x%08X", status);
  return STATUS_UNMAPPED;
}

uint8_t xbox_RtlTimeFieldsToTime(const XboxTimeFields* f, int64_t* time) {
  if (!f || !time) return 0;
  if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 || f->hour > 23 || f->minute > 59 ||
      f->second > 59 || f->milliseconds > 999 || f->year < 1601)
    return 0;
  SYSTEMTIME st{f->year, f->month, f->weekday, f->day, f->hour, f->minute, f->second, f->milliseconds};
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  *time = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
  return 1;
}

uint8_t xbox_RtlTimeToTimeFields(const int64_t* time, XboxTimeFields* f) {
  if (!time || !f) return 0;
  const FILETIME ft{uint32_t(uint64_t(*time)), uint32_t(uint64_t(*time) >> 32)};
  SYSTEMTIME st{};
  const BOOL ok = FileTimeToSystemTime(&ft, &st);
  if (!ok) {
    *f = XboxTimeFields{};
    return 0;
  }
  *f = XboxTimeFields{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
                      st.wDayOfWeek};
  return 1;
}

void xbox_RtlRip(const char* api, const char* expression, const char* message) {
  xbox_log(0, "RTL", "RtlRip: %s - %s: %s", api ? api : "?", expression ? expression : "?",
           message ? message : "?");
}

void xbox_RtlUnwind(void) {}
