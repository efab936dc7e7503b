// The SIGUSR1 thread sampler with its RAM and memory dumps, and the SIGPROF
// profiler of host code. A SIGUSR1 from outside only wakes the sampler
// thread, which does the work (it takes locks and prints with stdio, which a
// handler must not: the thread it interrupted may hold them). Each sampled
// thread reports itself in its handler: every line is formatted into a
// local buffer and written with write(2).
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/time.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/crash.h"
#include "kernel/debug_watch.h"
#include "nv2a/device/nv2a.h"
#include "runtime/entry_tools.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "runtime/vcpu.h"
#include "runtime/win32_thread.h"

// Programs without the GPU model keep this empty default (the sampler calls
// it only while the model runs); the model's own definition replaces it.
__attribute__((weak)) void nv2a_vk_sample_threads(void) {}

namespace {

// One more than the list request asks for, because initiate appends the boot thread after the
// registry's threads.
constexpr int SAMPLE_THREADS = W32_THREAD_REGISTRY + 1;
constexpr int SAMPLE_WAIT_S = 2;
constexpr int SAMPLE_BT_FRAMES = 48;
constexpr uint32_t RAM_LOW_BYTES = 0x04000000, RAM_CONTIG_VA = 0x80000000u, RAM_CONTIG_BYTES = 0x08000000;
// Room for 1048576 samples, which at one per millisecond of CPU time lasts about 17 minutes. Later
// ticks are still counted but not stored.
constexpr uint64_t PROFILE_SAMPLES = 0x100000;
constexpr int PROFILE_SHOWN = 40;
constexpr long PROFILE_INTERVAL_US = 1000;

struct SamplerState {
  std::atomic<int> sem_ready{0};  // 0 none, 2 being made, 1 both semaphores ready
  sem_t wake;                     // posted by the handler for each outside SIGUSR1
  // Posted by a sampled thread once its report is written. The sampler waits on it before
  // signalling the next thread, which keeps the reports apart.
  sem_t answered;
  std::atomic<uint32_t> rounds{0};
  // Used by the sampler thread alone, so it needs no atomic.
  int ram_dumps = 0;
};

// samples stays null unless profiling was asked for, and vxm_profile_report takes null as nothing
// to do. count can run past the array, so readers must clamp it.
struct ProfilerState {
  uint64_t* samples = nullptr;
  std::atomic<uint64_t> count{0};
  sem_t report_now;
};

struct ProfileGroup {
  // Borrowed from the loaded module's symbol data or a literal; it is neither copied nor freed.
  const char* name;
  uint64_t count;
};

SamplerState sp;
ProfilerState pf;

// FNV-1a over the bytes. The cast to uint8_t makes the result independent of whether char is
// signed.
uint32_t name_hash(const char* s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<uint8_t>(*s)) * 16777619u;
  return h;
}

// A detached helper thread; false when it cannot start.
bool start_detached(void* (*fn)(void*), void* arg) {
  pthread_t t;
  if (pthread_create(&t, nullptr, fn, arg) != 0) return false;
  pthread_detach(t);
  return true;
}

// Runs inside the signal handler on the sampled thread, so pthread_self and the backtrace describe
// that thread. A thread without a VCPU record is shown with priority -99.
void sample_self() {
  const pthread_t self = pthread_self();
  VcpuRecord* r = vcpu_self();
  const int prio = r ? vcpu_get_priority(r) : -99;
  const GuestRegs& g = g_regs;
  {
    SigText t;
    t.str("[SAMPLE] ").str(g_vxm_boot_thread && pthread_equal(self, g_vxm_boot_thread) ? "boot" : "guest");
    t.str(" thread ").hex_lower(static_cast<uint64_t>(self)).str(" prio ").sdec(prio);
    t.str(r && vcpu_holds_cpu() ? " (running)" : "").str(": esp=").hex(g.esp, 8).str(" eax=").hex(g.eax, 8);
    t.str(" ecx=").hex(g.ecx, 8).str(" edx=").hex(g.edx, 8).str(" ebx=").hex(g.ebx, 8);
    t.str(" esi=").hex(g.esi, 8).str(" edi=").hex(g.edi, 8).chr('\n');
  }
  void* frames[SAMPLE_BT_FRAMES];
  // The fd variant writes straight to standard error; backtrace_symbols would allocate its result,
  // which a handler must not do.
  backtrace_symbols_fd(frames, backtrace(frames, SAMPLE_BT_FRAMES), 2);
}

// Waits for one thread's report, but gives up after two seconds so that a thread which cannot take
// the signal does not stall the round. The deadline is absolute and computed once, so retries
// after EINTR do not lengthen the wait.
void wait_answer() {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += SAMPLE_WAIT_S;
  while (sem_timedwait(&sp.answered, &deadline) != 0 && errno == EINTR) {
  }
}

// "stem.N" into out without stdio.
void dump_name(char* out, size_t cap, const char* stem, int n) {
  // The 13 spare bytes cover the dot, up to ten digits and the terminator, so a long stem is cut
  // short and the number still fits.
  size_t len = 0;
  for (; stem[len] && len + 13 < cap; ++len) out[len] = stem[len];
  out[len++] = '.';
  char digits[12];
  // Digits come out lowest first and are copied back in reverse: 120 is collected as 0, 2, 1. The
  // do loop makes 0 yield one digit. n must not be negative.
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (d) out[len++] = digits[--d];
  out[len] = '\0';
}

// Each round writes a new file, stem.0, then stem.1 and so on, with the low range first and the
// range at 0x80000000 after it. Numbering restarts with the process and O_TRUNC replaces older
// files. A failed open skips the dump without a message.
void ram_dump() {
  const char* stem = getenv("VXM_DUMP_RAM");
  if (!stem || !*stem) return;
  char name[4096];
  dump_name(name, sizeof(name), stem, sp.ram_dumps++);
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  recomp_guest_dump(fd, 0, RAM_LOW_BYTES);
  recomp_guest_dump(fd, RAM_CONTIG_VA, RAM_CONTIG_BYTES);
  close(fd);
  SigText(2).str("[DUMP] RAM -> ").str(name).chr('\n');
}

// One "address:length" entry at *p; false when it is not of that form.
bool dump_entry(const char** p, uint32_t* va, uint32_t* len) {
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal for both numbers. *p advances
  // only when the entry is complete, so the caller then finds the separator there.
  char* end = nullptr;
  *va = static_cast<uint32_t>(strtoul(*p, &end, 0));
  if (end == *p || *end != ':') return false;
  const char* q = end + 1;
  *len = static_cast<uint32_t>(strtoul(q, &end, 0));
  if (end == q) return false;
  *p = end;
  return true;
}

// Handles comma-separated entries and stops at the first malformed one. Lines are always 16 bytes
// wide, so the length is rounded up: a length of 20 prints two full lines.
void memory_dumps() {
  const char* p = getenv("VXM_DUMP");
  if (!p || !*p) return;
  uint32_t va, len;
  while (dump_entry(&p, &va, &len)) {
    for (uint32_t off = 0; off < len; off += 16) {
      uint8_t bytes[16];
      bool ok[16];
      for (uint32_t i = 0; i < 16; ++i) ok[i] = recomp_guest_peek(va + off + i, &bytes[i], 1) != 0;
      SigText t;
      t.str("[DUMP] ").hex(va + off, 8).chr(':');
      for (uint32_t i = 0; i < 16; ++i) {
        t.chr(' ');
        if (ok[i]) t.hex(bytes[i], 2);
        else t.str("??");
      }
      t.str("  ");
      for (uint32_t i = 0; i < 16; ++i) t.chr(ok[i] && bytes[i] >= 0x20 && bytes[i] <= 0x7E ? char(bytes[i]) : '.');
      t.chr('\n');
    }
    if (*p != ',') break;
    ++p;
  }
}

// One sampling round, on the sampler thread. Threads are signalled one at a time, and a failed
// pthread_kill is not waited for because no answer would come. The model, kernel and memory output
// follows once the thread reports are done or timed out.
void initiate() {
  pthread_t list[SAMPLE_THREADS];
  int n = compat_thread_list(list, W32_THREAD_REGISTRY);
  if (g_vxm_boot_thread) list[n++] = g_vxm_boot_thread;
  const pthread_t self = pthread_self();
  for (int i = 0; i < n; ++i) {
    if (pthread_equal(list[i], self)) continue;
    if (pthread_kill(list[i], SIGUSR1) == 0) wait_answer();
  }
  if (g_vxm_gpu_model) nv2a_vk_sample_threads();
  xbox_PeekSample("sample");
  compat_suspend_dump();
  ram_dump();
  memory_dumps();
}

void* sampler_thread(void*) {
  // Its own SIGUSR1 would only sample the sampler.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  for (;;) {
    // sem_wait also fails when a signal interrupts it, so only a return of 0 counts as a wake-up.
    while (sem_wait(&sp.wake) != 0) {
    }
    initiate();
    fflush(stderr);
    // Raised after the flush, so whoever sees the count grow knows that the round's stdio output
    // has been flushed.
    sp.rounds.fetch_add(1);
  }
  return nullptr;
}

// ---- Profiler -----------------------------------------------------------------

void on_prof(int, siginfo_t*, void* uc) {
  // SIGPROF may arrive on several threads at once; the atomic increment gives each handler its own
  // index. No other data is ordered by it, so relaxed is enough.
  const uint64_t i = pf.count.fetch_add(1, std::memory_order_relaxed);
  if (i < PROFILE_SAMPLES)
    pf.samples[i] = static_cast<uint64_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
}

void stop_timer() {
  // A zero it_value disarms the timer.
  itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
}

// SIGINT and SIGTERM only wake the reporter: the report resolves symbols and
// allocates, which a signal handler must not.
void on_stop_signal(int) {
  stop_timer();
  sem_post(&pf.report_now);
}

void* reporter_thread(void*) {
  while (sem_wait(&pf.report_now) != 0) {
  }
  vxm_profile_report();
  // _exit skips the atexit handlers, so the report registered there is not printed a second time.
  _exit(0);
}

// The delay in seconds travels in the pointer value itself. The process keeps running after this
// report.
void* timed_report_thread(void* arg) {
  sleep(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
  stop_timer();
  vxm_profile_report();
  return nullptr;
}

}  // namespace

// Tells the two uses of SIGUSR1 apart by si_code: kill from outside gives SI_USER, while the
// sampler's pthread_kill gives another code and leads to sample_self. errno is restored because
// the interrupted code may be about to read it.
void vxm_sample_signal(int, siginfo_t* info, void*) {
  const int saved = errno;
  if (info && info->si_code == SI_USER) {
    if (sp.sem_ready.load() == 1) sem_post(&sp.wake);
  } else {
    sample_self();
    if (sp.sem_ready.load() == 1) sem_post(&sp.answered);
  }
  errno = saved;
}

int vxm_sample_install(void) {
  // The first backtrace call may load a library and allocate. Making it here keeps that out of the
  // signal handler.
  void* frame[1];
  backtrace(frame, 1);
  int expected = 0;
  // Only the first caller creates the semaphores and the thread. State 2 stops the handler from
  // posting to semaphores still being made, and a failed start returns to 0 so a later call can
  // try again.
  if (sp.sem_ready.compare_exchange_strong(expected, 2)) {
    sem_init(&sp.wake, 0, 0);
    sem_init(&sp.answered, 0, 0);
    if (!start_detached(sampler_thread, nullptr)) {
      sp.sem_ready.store(0);
      // pthread_create returns its error instead of setting errno, which the caller expects to
      // find set.
      errno = EAGAIN;
      return -1;
    }
    sp.sem_ready.store(1);
  }
  struct sigaction sa = {};
  sa.sa_sigaction = vxm_sample_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets restartable system calls in a sampled thread resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  return sigaction(SIGUSR1, &sa, nullptr);
}

uint32_t vxm_sample_rounds(void) { return sp.rounds.load(); }

int vxm_profile_start(void) {
  const char* v = getenv("VXM_PROFILE");
  if (!v) return 0;
  // The buffer must exist before the handler and timer are set up, since on_prof stores into it
  // without a null check.
  pf.samples = static_cast<uint64_t*>(calloc(PROFILE_SAMPLES, sizeof(uint64_t)));
  if (!pf.samples) return -1;
  sem_init(&pf.report_now, 0, 0);
  struct sigaction sa = {};
  sa.sa_sigaction = on_prof;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(SIGPROF, &sa, nullptr) != 0) return -1;
  itimerval it = {};
  it.it_interval.tv_usec = PROFILE_INTERVAL_US;
  it.it_value.tv_usec = PROFILE_INTERVAL_US;
  if (setitimer(ITIMER_PROF, &it, nullptr) != 0) return -1;
  atexit(vxm_profile_report);
  const long secs = strtol(v, nullptr, 10);
  // Text that is not a number parses as 0, and values below 2 start no timed report; the exit and
  // signal reports remain.
  if (secs >= 2) start_detached(timed_report_thread, reinterpret_cast<void*>(static_cast<uintptr_t>(secs)));
  if (!start_detached(reporter_thread, nullptr)) return -1;
  struct sigaction stop = {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  return 1;
}

void vxm_profile_report(void) {
  if (!pf.samples) return;
  // count includes ticks that found the buffer full, so it is limited to what was stored.
  const uint64_t n = std::min<uint64_t>(pf.count.load(), PROFILE_SAMPLES);
  if (n == 0) return;
  if (const char* raw = getenv("VXM_PROFILE_RAW")) {
    if (FILE* f = fopen(raw, "w")) {
      for (uint64_t i = 0; i < n; ++i) {
        // Raw lines hold the module path and the offset from its load address, which stays
        // comparable between runs when modules load elsewhere. Addresses in no known module are
        // left out.
        Dl_info dl = {};
        if (dladdr(reinterpret_cast<void*>(pf.samples[i]), &dl) && dl.dli_fname)
          fprintf(f, "%s %lx\n", dl.dli_fname,
                  static_cast<unsigned long>(pf.samples[i] - reinterpret_cast<uint64_t>(dl.dli_fbase)));
      }
      fclose(f);
    }
  }
  // Groups by name in order of first appearance, found through a hash of
  // the name; the stable sort keeps that order among equal counts.
  uint32_t slots = 1;
  while (slots < 2 * n) slots <<= 1;
  // Sized for the worst case, in which every sample has a different name.
  auto* groups = static_cast<ProfileGroup*>(calloc(n, sizeof(ProfileGroup)));
  // The slot count is a power of two and at least 2 * n, so masking replaces a modulo and probing
  // always reaches an empty slot: 1000 samples give 2048 slots. Storing index + 1 lets calloc's
  // zero mean empty.
  auto* table = static_cast<uint32_t*>(calloc(slots, sizeof(uint32_t)));  // group index + 1
  if (!groups || !table) {
    free(groups);
    free(table);
    return;
  }
  uint32_t used = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Dl_info dl = {};
    const char* name = "?";
    // Without a symbol the module path serves as the name, so all such samples of one module share
    // a group.
    if (dladdr(reinterpret_cast<void*>(pf.samples[i]), &dl))
      name = dl.dli_sname ? dl.dli_sname : dl.dli_fname ? dl.dli_fname : "?";
    uint32_t h = name_hash(name) & (slots - 1);
    while (table[h] && strcmp(groups[table[h] - 1].name, name) != 0) h = (h + 1) & (slots - 1);
    if (!table[h]) {
      groups[used].name = name;
      table[h] = ++used;
    }
    ++groups[table[h] - 1].count;
  }
  std::stable_sort(groups, groups + used,
                   [](const ProfileGroup& a, const ProfileGroup& b) { return a.count > b.count; });
  fprintf(stderr, "[PROFILE] %lu samples (1 ms of CPU each)\n", static_cast<unsigned long>(n));
  // Percentages are of the stored samples, not of every tick counted.
  for (uint32_t i = 0; i < used && i < PROFILE_SHOWN; ++i)
    fprintf(stderr, "  %5.1f%%  %s\n", 100.0 * static_cast<double>(groups[i].count) / static_cast<double>(n),
            groups[i].name);
  fflush(stderr);
  free(groups);
  free(table);
}
