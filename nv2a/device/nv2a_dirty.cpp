// Page-protection dirty tracker of the contiguous window and its alias.
//
// Every per-page array changes under one spin lock. The write-fault handler
// takes it on the faulting thread inside the signal handler; that is safe
// because no code holding the lock touches tracked memory (a fault cannot
// arrive on a thread that holds it), and the entry points enter a host-code
// section first so that a guest thread is never preempted while holding it.
// Protection changes go straight to mprotect: VirtualProtect would call our
// own hook back.
#include "nv2a/device/nv2a_dirty.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_except.h"
#include "runtime/win32_memory.h"

namespace {

constexpr uint32_t MAX_PAGES = NV2A_DIRTY_MAX_WINDOW / NV2A_DIRTY_PAGE;
constexpr uint32_t HOT_AFTER = 6;            // faults in one second before a page turns hot
constexpr uint32_t RESET_EVERY_CALLS = 1024;  // test-and-clear calls between clock reads
constexpr uint64_t RESET_MS = 1000;
constexpr uint32_t CPU_CLIENTS = 5;  // clients 0 to 4 see the GPU thread's writes too

struct Tracker {
  std::atomic<bool> enabled{false};
  uint8_t* window = nullptr;
  uint8_t* alias = nullptr;
  uint64_t window_length = 0, alias_length = 0;
  uint32_t pages = 0, alias_pages = 0;
  // A third view of the window's pages that is never protected; null when
  // the window is not a shared mapping of one file.
  uint8_t* writer = nullptr;
  size_t writer_length = 0;
  std::atomic<bool> gpu_thread_set{false};
  pthread_t gpu_thread{};
  std::atomic<NV2ADirtyGpuFaultHandler> gpu_handler{nullptr};
  std::atomic<uint64_t> stolen{0};
  std::atomic<uint32_t> calls{0};
  std::atomic<uint64_t> last_reset_ms{0};
  bool handler_installed = false;
  std::atomic_flag lock = ATOMIC_FLAG_INIT;

  alignas(64) uint8_t armed[MAX_PAGES];
  alignas(64) uint8_t gpu_owned[MAX_PAGES];
  alignas(64) uint8_t hot[MAX_PAGES];
  alignas(64) uint8_t faults[MAX_PAGES];
  alignas(64) uint32_t stamp[MAX_PAGES];
  alignas(64) uint8_t client[NV2A_DIRTY_CLIENTS][MAX_PAGES];
};

Tracker t;

// Set when a fault was resumed because the page already allowed the access
// (another thread or a release got there first); the same fault again means
// something else protects the page, and it is passed on instead of looping.
constinit thread_local uint64_t t_retried = 0;

int32_t retry_once(uint64_t address) {
  if (t_retried == address) {
    t_retried = 0;
    return W32_EXCEPTION_CONTINUE_SEARCH;
  }
  t_retried = address;
  return W32_EXCEPTION_CONTINUE_EXECUTION;
}

// Per-page bytes eight at a time.
constexpr uint32_t GROUP = 8;
constexpr uint64_t ALL_SET = 0x0101010101010101ull;
bool whole_group(uint32_t page, uint32_t last) { return page % GROUP == 0 && page + GROUP - 1 <= last; }
uint64_t load8(const uint8_t* bytes, uint32_t page) {
  uint64_t v;
  memcpy(&v, bytes + page, sizeof v);
  return v;
}
void store8(uint8_t* bytes, uint32_t page, uint64_t v) { memcpy(bytes + page, &v, sizeof v); }

class SpinGuard {
 public:
  SpinGuard() {
    for (int spins = 0; t.lock.test_and_set(std::memory_order_acquire); ++spins) {
      if (spins < 64) __builtin_ia32_pause();
      else sched_yield();
    }
  }
  ~SpinGuard() { t.lock.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
};

uint64_t coarse_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool on_gpu_thread() {
  return t.gpu_thread_set.load(std::memory_order_acquire) && pthread_equal(pthread_self(), t.gpu_thread);
}

int page_protection(uint32_t page) {
  if (t.gpu_owned[page]) return PROT_NONE;
  return t.armed[page] ? PROT_READ : PROT_READ | PROT_WRITE;
}

// Pages first to last (inclusive) of the window, and of the alias where it
// covers them, get `prot`.
void protect_run(uint32_t first, uint32_t last, int prot) {
  const size_t length = static_cast<size_t>(last - first + 1) * NV2A_DIRTY_PAGE;
  mprotect(t.window + static_cast<size_t>(first) * NV2A_DIRTY_PAGE, length, prot);
  if (first < t.alias_pages) {
    const uint32_t alias_last = last < t.alias_pages ? last : t.alias_pages - 1;
    mprotect(t.alias + static_cast<size_t>(first) * NV2A_DIRTY_PAGE,
             static_cast<size_t>(alias_last - first + 1) * NV2A_DIRTY_PAGE, prot);
  }
}

// Coalesces consecutive pages into one protection call per run.
class RunProtector {
 public:
  explicit RunProtector(int prot) : prot_(prot) {}
  ~RunProtector() { flush(); }
  RunProtector(const RunProtector&) = delete;
  RunProtector& operator=(const RunProtector&) = delete;
  void add(uint32_t page) {
    if (open_ && page == last_ + 1) {
      last_ = page;
      return;
    }
    flush();
    open_ = true;
    first_ = last_ = page;
  }
  void flush() {
    if (open_) protect_run(first_, last_, prot_);
    open_ = false;
  }

 private:
  int prot_;
  bool open_ = false;
  uint32_t first_ = 0, last_ = 0;
};

// Under the lock: arms a page no client watches yet. An owned page stays
// inaccessible; it is only marked, so its release makes it read-only.
void arm(uint32_t page, RunProtector& run) {
  if (t.armed[page]) return;
  t.armed[page] = 1;
  if (!t.gpu_owned[page]) run.add(page);
}

void mark_all(uint32_t page) {
  ++t.stamp[page];
  for (uint32_t c = 0; c < NV2A_DIRTY_CLIENTS; ++c) t.client[c][page] = 1;
}

// The page of a host address in the window or the alias; -1 outside.
int64_t host_page(uint64_t address) {
  const uint64_t w = reinterpret_cast<uint64_t>(t.window), a = reinterpret_cast<uint64_t>(t.alias);
  if (address - w < t.window_length) return static_cast<int64_t>((address - w) / NV2A_DIRTY_PAGE);
  if (t.alias && address - a < t.alias_length) return static_cast<int64_t>((address - a) / NV2A_DIRTY_PAGE);
  return -1;
}

// The pages of [host, host + length) inside view v (0 window, 1 alias);
// false when the range misses it.
bool clip_pages(int v, uint64_t host, uint64_t length, uint32_t* first, uint32_t* last) {
  const uint64_t lo = reinterpret_cast<uint64_t>(v == 0 ? t.window : t.alias);
  const uint64_t size = v == 0 ? t.window_length : t.alias_length;
  const uint64_t end = host + length;  // exclusive
  if (!lo || size == 0 || length == 0 || end < host || end <= lo || host >= lo + size) return false;
  const uint64_t from = host > lo ? host : lo, to = end < lo + size ? end : lo + size;
  *first = static_cast<uint32_t>((from - lo) / NV2A_DIRTY_PAGE);
  *last = static_cast<uint32_t>((to - 1 - lo) / NV2A_DIRTY_PAGE);
  return true;
}

// Physical range to pages, clipped to the window; false when empty.
bool physical_pages(uint64_t address, uint64_t length, uint32_t* first, uint32_t* last) {
  if (length == 0 || address / NV2A_DIRTY_PAGE >= t.pages) return false;
  const uint64_t end_page = (address + length - 1) / NV2A_DIRTY_PAGE;
  *first = static_cast<uint32_t>(address / NV2A_DIRTY_PAGE);
  *last = end_page >= t.pages || address + length - 1 < address ? t.pages - 1 : static_cast<uint32_t>(end_page);
  return true;
}

// Resumes the faulting instruction.
constexpr int32_t RESUME = W32_EXCEPTION_CONTINUE_EXECUTION;
constexpr int32_t NOT_OURS = W32_EXCEPTION_CONTINUE_SEARCH;

int32_t owned_page_fault(uint32_t page, bool is_write) {
  if (!on_gpu_thread())
    if (NV2ADirtyGpuFaultHandler h = t.gpu_handler.load(std::memory_order_acquire))
      h(static_cast<uint64_t>(page) * NV2A_DIRTY_PAGE, NV2A_DIRTY_PAGE, is_write ? 1 : 0, 1);
  SpinGuard g;
  if (t.gpu_owned[page]) {
    // Nobody released it: the CPU takes it back, the renderer's copy is lost.
    t.gpu_owned[page] = 0;
    t.stolen.fetch_add(1, std::memory_order_relaxed);
    protect_run(page, page, page_protection(page));
  }
  return RESUME;
}

int32_t write_fault(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  if (rec->code != W32_EXCEPTION_ACCESS_VIOLATION || rec->parameter_count < 2 ||
      !t.enabled.load(std::memory_order_acquire))
    return NOT_OURS;
  const uint64_t address = rec->parameters[1];
  const int64_t found = host_page(address);
  if (found < 0) return NOT_OURS;
  const uint32_t page = static_cast<uint32_t>(found);
  const bool is_write = rec->parameters[0] != 0;
  if (__atomic_load_n(&t.gpu_owned[page], __ATOMIC_RELAXED)) {
    t_retried = 0;
    return owned_page_fault(page, is_write);
  }
  // Only ownership takes read access away: a release raced this fault.
  if (!is_write) return retry_once(address);
  {
    SpinGuard g;
    if (!t.gpu_owned[page]) {
      if (!t.armed[page]) return retry_once(address);  // another thread got here first
      t_retried = 0;
      ++t.stamp[page];
      const uint32_t clients = on_gpu_thread() ? CPU_CLIENTS : NV2A_DIRTY_CLIENTS;
      for (uint32_t c = 0; c < clients; ++c) t.client[c][page] = 1;
      if (t.faults[page] >= HOT_AFTER) t.hot[page] = 1;
      if (t.faults[page] < 255) ++t.faults[page];
      t.armed[page] = 0;
      protect_run(page, page, page_protection(page));
      return RESUME;
    }
  }
  // Owned since the first look: the renderer goes first after all.
  t_retried = 0;
  return owned_page_fault(page, is_write);
}

// Hot pages were written all along without faults: they count as changed
// once more, then start over as ordinary pages.
void reset_hot_if_due() {
  if (t.calls.fetch_add(1, std::memory_order_relaxed) % RESET_EVERY_CALLS != 0) return;
  const uint64_t now = coarse_ms();
  if (now - t.last_reset_ms.load(std::memory_order_relaxed) < RESET_MS) return;
  t.last_reset_ms.store(now, std::memory_order_relaxed);
  SpinGuard g;
  for (uint32_t p = 0; p < t.pages; ++p) {
    if (t.hot[p]) {
      ++t.stamp[p];
      for (uint32_t c = 0; c < CPU_CLIENTS; ++c) t.client[c][p] = 1;
    }
  }
  memset(t.hot, 0, t.pages);
  memset(t.faults, 0, t.pages);
}

// The answers without tracking.
int untracked_answer(uint32_t client) {
  static const bool surf_dirty = vxm_env_set("NV2A_SURF_DIRTY");
  if (client == 6) return 0;
  if (client == 5) return surf_dirty ? 1 : 0;
  return 1;
}

void dirty_pages(uint32_t first, uint32_t last) {
  VcpuHostSection section;
  SpinGuard g;
  RunProtector run(PROT_READ | PROT_WRITE);
  for (uint32_t p = first; p <= last; ++p) {
    mark_all(p);
    if (t.armed[p] || t.gpu_owned[p]) {
      t.armed[p] = 0;
      t.gpu_owned[p] = 0;
      run.add(p);
    }
  }
}

// True when [window, window + length) is one shared mapping of consecutive
// offsets of one file, so that a duplicate of its first page's mapping
// shows all of it.
bool one_shared_file(uintptr_t window, size_t length) {
  FILE* f = fopen("/proc/self/maps", "re");
  if (!f) return false;
  char* line = nullptr;
  size_t cap = 0;
  uintptr_t covered = window;
  const uintptr_t end = window + length;
  unsigned long long file_base = 0, inode = 0;
  unsigned dev_major = 0, dev_minor = 0;
  bool ok = true, first = true;
  while (ok && covered < end && getline(&line, &cap, f) > 0) {
    uintptr_t b, e;
    char perms[5] = {};
    unsigned long long offset, ino;
    unsigned major, minor;
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %llx %x:%x %llu", &b, &e, perms, &offset, &major,
               &minor, &ino) != 7)
      continue;
    if (e <= covered) continue;
    const unsigned long long base = offset - (b - window);  // file offset of the window's start
    if (b > covered || perms[3] != 's' || ino == 0) ok = false;
    else if (first) {
      file_base = base, inode = ino, dev_major = major, dev_minor = minor;
      first = false;
    } else if (base != file_base || ino != inode || major != dev_major || minor != dev_minor) {
      ok = false;
    }
    covered = e;
  }
  free(line);
  fclose(f);
  return ok && covered >= end;
}

void close_writer() {
  if (t.writer) munmap(t.writer, t.writer_length);
  t.writer = nullptr;
  t.writer_length = 0;
}

// A download lands through this view while its pages are still owned: no
// guest thread sees them before their bytes are final, and none of its
// writes can be overwritten by the copy.
void open_writer(void* window, size_t length) {
  if (!one_shared_file(reinterpret_cast<uintptr_t>(window), length)) return;
  void* view = mremap(window, 0, length, MREMAP_MAYMOVE);
  if (view == MAP_FAILED) return;
  if (mprotect(view, length, PROT_READ | PROT_WRITE) != 0) {
    munmap(view, length);
    return;
  }
  t.writer = static_cast<uint8_t*>(view);
  t.writer_length = length;
}

// Under the lock: ownership counts drop; pages no longer owned get their
// access back, one protection call per run of pages that end with the same
// access (not one, and a TLB shootdown, each).
void release_pages(uint32_t first, uint32_t last) {
  RunProtector readable(PROT_READ), writable(PROT_READ | PROT_WRITE);
  for (uint32_t p = first; p <= last; ++p) {
    if (!t.gpu_owned[p] || --t.gpu_owned[p] != 0) continue;
    if (t.armed[p]) readable.add(p);
    else writable.add(p);
  }
}

}  // namespace

void nv2a_dirty_init(void* window, size_t window_length, void* alias, size_t alias_length) {
  t.enabled.store(false, std::memory_order_release);
  const char* env = getenv("NV2A_DIRTY_TRACK");
  if ((env && env[0] == '0') || sysconf(_SC_PAGESIZE) != NV2A_DIRTY_PAGE || !window) return;
  if (window_length > NV2A_DIRTY_MAX_WINDOW) window_length = NV2A_DIRTY_MAX_WINDOW;
  if (!alias) alias_length = 0;
  close_writer();
  open_writer(window, window_length);
  if (alias_length > window_length) alias_length = window_length;
  {
    SpinGuard g;
    t.window = static_cast<uint8_t*>(window);
    t.window_length = window_length;
    t.alias = alias_length ? static_cast<uint8_t*>(alias) : nullptr;
    t.alias_length = alias_length;
    t.pages = static_cast<uint32_t>(window_length / NV2A_DIRTY_PAGE);
    t.alias_pages = static_cast<uint32_t>(alias_length / NV2A_DIRTY_PAGE);
    memset(t.armed, 0, sizeof t.armed);
    memset(t.gpu_owned, 0, sizeof t.gpu_owned);
    memset(t.hot, 0, sizeof t.hot);
    memset(t.faults, 0, sizeof t.faults);
    memset(t.stamp, 0, sizeof t.stamp);
    memset(t.client, 1, sizeof t.client);
    t.stolen.store(0);
    t.last_reset_ms.store(coarse_ms());
  }
  if (!t.handler_installed) {
    t.handler_installed = true;
    AddVectoredExceptionHandler(1, write_fault);
  }
  win32_ProtectHook = nv2a_dirty_protect_hook;
  t.enabled.store(true, std::memory_order_release);
  fprintf(stderr, "[NV2A] dirty tracking: %u pages%s%s\n", t.pages, t.alias ? " (+ tiled alias)" : "",
          t.writer ? "" : ", no writable second view");
}

int nv2a_dirty_enabled(void) { return t.enabled.load(std::memory_order_acquire) ? 1 : 0; }

void nv2a_dirty_set_gpu_thread(void) {
  t.gpu_thread = pthread_self();
  t.gpu_thread_set.store(true, std::memory_order_release);
}

void nv2a_dirty_dma_write(void* host, uint32_t length) {
  if (!nv2a_dirty_enabled()) return;
  for (int v = 0; v < 2; ++v) {
    uint32_t first, last;
    if (!clip_pages(v, reinterpret_cast<uint64_t>(host), length, &first, &last)) continue;
    NV2ADirtyGpuFaultHandler h = t.gpu_handler.load(std::memory_order_acquire);
    if (h && !on_gpu_thread()) {
      bool owned = false;
      for (uint32_t p = first; p <= last && !owned; ++p) owned = __atomic_load_n(&t.gpu_owned[p], __ATOMIC_RELAXED);
      if (owned)
        h(static_cast<uint64_t>(first) * NV2A_DIRTY_PAGE,
          static_cast<uint64_t>(last - first + 1) * NV2A_DIRTY_PAGE, 1, 1);
    }
    dirty_pages(first, last);
  }
}

void nv2a_dirty_protect_hook(void* host, size_t length) {
  if (!nv2a_dirty_enabled()) return;
  for (int v = 0; v < 2; ++v) {
    uint32_t first, last;
    if (clip_pages(v, reinterpret_cast<uint64_t>(host), length, &first, &last)) dirty_pages(first, last);
  }
}

int nv2a_dirty_test_and_clear(uint64_t address, uint64_t length, uint32_t client) {
  if (!nv2a_dirty_enabled()) return untracked_answer(client);
  uint32_t first, last;
  if (client >= NV2A_DIRTY_CLIENTS || !physical_pages(address, length, &first, &last)) return 0;
  VcpuHostSection section;
  reset_hot_if_due();
  const bool surface_client = client == 5 || client == 6;
  const bool partial_first = client == 3 && address % NV2A_DIRTY_PAGE != 0;
  const bool partial_last = client == 3 && (address + length) % NV2A_DIRTY_PAGE != 0;
  int dirty = 0;
  SpinGuard g;
  // Arm first, then clear: a write between the two waits for the lock in
  // the fault handler and marks the page again. Groups of eight armed pages
  // that are not hot (the common case) are passed over a word at a time.
  {
    RunProtector run(PROT_READ);
    for (uint32_t p = first; p <= last;) {
      if (whole_group(p, last) && load8(t.hot, p) == 0 && load8(t.armed, p) == ALL_SET) {
        p += GROUP;
        continue;
      }
      if (t.hot[p]) dirty |= !surface_client;
      else arm(p, run);
      ++p;
    }
  }
  uint8_t* bits = t.client[client];
  for (uint32_t p = first; p <= last;) {
    const bool edge = (partial_first && p == first) || (partial_last && p + GROUP - 1 >= last);
    if (whole_group(p, last) && !edge && (surface_client || load8(t.hot, p) == 0)) {
      if (load8(bits, p) != 0) {
        store8(bits, p, 0);
        dirty = 1;
      }
      p += GROUP;
      continue;
    }
    if ((!t.hot[p] || surface_client) && bits[p]) {
      dirty = 1;
      if (!((p == first && partial_first) || (p == last && partial_last))) bits[p] = 0;
    }
    ++p;
  }
  return dirty;
}

void nv2a_dirty_set(uint64_t address, uint64_t length, uint32_t client) {
  uint32_t first, last;
  if (!nv2a_dirty_enabled() || client >= NV2A_DIRTY_CLIENTS || !physical_pages(address, length, &first, &last))
    return;
  VcpuHostSection section;
  SpinGuard g;
  for (uint32_t p = first; p <= last; ++p) {
    ++t.stamp[p];
    t.client[client][p] = 1;
  }
}

int nv2a_dirty_stamp(const void* host, size_t length, uint64_t* out) {
  if (!nv2a_dirty_enabled() || length == 0) return 0;
  const uint64_t start = reinterpret_cast<uint64_t>(host);
  const int64_t first = host_page(start), last = host_page(start + length - 1);
  // Both ends in the same view: the window and the alias are far apart.
  if (first < 0 || last < first || start + length - 1 < start) return 0;
  VcpuHostSection section;
  SpinGuard g;
  RunProtector run(PROT_READ);
  uint64_t sum = 0;
  int result = 1;
  for (int64_t p = first; p <= last; ++p) {
    if (t.hot[p]) {
      result = 0;
      break;
    }
    arm(static_cast<uint32_t>(p), run);
    sum += t.stamp[p];
  }
  *out = sum;
  return result;
}

void nv2a_dirty_gpu_own(uint64_t address, uint64_t length) {
  uint32_t first, last;
  if (!nv2a_dirty_enabled() || !physical_pages(address, length, &first, &last)) return;
  VcpuHostSection section;
  SpinGuard g;
  RunProtector run(PROT_NONE);
  for (uint32_t p = first; p <= last; ++p) {
    if (t.gpu_owned[p] == 255) continue;
    if (t.gpu_owned[p]++ == 0) run.add(p);
  }
}

void nv2a_dirty_gpu_release(uint64_t address, uint64_t length) {
  uint32_t first, last;
  if (!nv2a_dirty_enabled() || !physical_pages(address, length, &first, &last)) return;
  VcpuHostSection section;
  SpinGuard g;
  release_pages(first, last);
}

uint8_t* nv2a_dirty_gpu_writer(uint64_t address, uint64_t length) {
  if (!nv2a_dirty_enabled() || !t.writer || address > t.writer_length ||
      length > t.writer_length - address)
    return nullptr;
  return t.writer + address;
}

void nv2a_dirty_gpu_release_written(uint64_t address, uint64_t length) {
  uint32_t first, last;
  if (!nv2a_dirty_enabled() || !physical_pages(address, length, &first, &last)) return;
  VcpuHostSection section;
  SpinGuard g;
  // What the GPU thread's write faults would have recorded had it written
  // through the window.
  for (uint32_t p = first; p <= last; ++p) {
    if (!t.armed[p]) continue;
    ++t.stamp[p];
    for (uint32_t c = 0; c < CPU_CLIENTS; ++c) t.client[c][p] = 1;
    t.armed[p] = 0;
  }
  release_pages(first, last);
}

void nv2a_dirty_set_gpu_fault_handler(NV2ADirtyGpuFaultHandler handler) {
  t.gpu_handler.store(handler, std::memory_order_release);
}

uint64_t nv2a_dirty_gpu_stolen(void) { return t.stolen.load(std::memory_order_relaxed); }

int memory_region_test_and_clear_dirty(void*, uint64_t address, uint64_t length, uint32_t client) {
  return nv2a_dirty_test_and_clear(address, length, client);
}

void memory_region_set_client_dirty(void*, uint64_t address, uint64_t length, uint32_t client) {
  nv2a_dirty_set(address, length, client);
}
