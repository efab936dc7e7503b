// Costs of the NV2A model's fault paths and register access against floors
// measured in the same run: a trapped register read and the first write to
// an armed page against the bare fault round trip (a SIGSEGV on an
// inaccessible page whose handler only skips the instruction), a direct
// register read against an uncontended mutex, and a test-and-clear of 64 MiB
// of clean pages against reading one byte per page from seven arrays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a.h"
#include "nv2a/device/nv2a_dirty.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t WRITE_WINDOW = 32u << 20;  // pages the first-write bench re-arms per round
constexpr size_t SCAN_WINDOW = 64u << 20;
constexpr uint32_t SCAN_PAGES = SCAN_WINDOW / PAGE;

uint8_t* g_aperture = nullptr;
uint8_t* g_inaccessible = nullptr;
uint8_t* g_write_window = nullptr;
uint8_t* g_scan_window = nullptr;

// mov ecx, [rax]: two bytes, the same instruction for the floor and the trap.
inline uint32_t load_through_rax(const void* p) {
  uint32_t v;
  asm volatile("movl (%%rax), %%ecx" : "=c"(v) : "a"(p) : "memory");
  return v;
}

// Puts a plain SIGSEGV handler in place of the runtime's for one benchmark.
class ScopedSegvHandler {
 public:
  explicit ScopedSegvHandler(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction sa = {};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_);
  }
  ~ScopedSegvHandler() { sigaction(SIGSEGV, &previous_, nullptr); }
  ScopedSegvHandler(const ScopedSegvHandler&) = delete;
  ScopedSegvHandler& operator=(const ScopedSegvHandler&) = delete;

 private:
  struct sigaction previous_ = {};
};

void skip_two_bytes(int, siginfo_t*, void* uc) {
  static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP] += 2;
}

void BM_BareFaultRoundTrip(benchmark::State& state) {
  ScopedSegvHandler skip(skip_two_bytes);
  for (auto _ : state) benchmark::DoNotOptimize(load_through_rax(g_inaccessible));
}

void BM_TrappedRegisterRead(benchmark::State& state) {
  for (auto _ : state) {
    const uint32_t v = load_through_rax(g_aperture);
    benchmark::DoNotOptimize(v);
    if (v != 0x02A000A3) state.SkipWithError("the trapped load did not read PMC 0");
  }
}

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}

void BM_RegisterRead32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nv2a_reg_read32(0));
}

void unprotect_page(int, siginfo_t* info, void*) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t(PAGE - 1);
  mprotect(reinterpret_cast<void*>(page), PAGE, PROT_READ | PROT_WRITE);
}

// What any write tracker pays at least: the write fault and one mprotect,
// with nothing else in the handler. Here mprotect alone costs about one bare
// fault, which puts this floor near 3x the bare fault.
void BM_BareWriteFaultUnprotect(benchmark::State& state) {
  ScopedSegvHandler handler(unprotect_page);
  size_t next = WRITE_WINDOW;
  for (auto _ : state) {
    if (next == WRITE_WINDOW) {
      state.PauseTiming();
      mprotect(g_write_window, WRITE_WINDOW, PROT_READ);
      next = 0;
      state.ResumeTiming();
    }
    *static_cast<volatile uint8_t*>(g_write_window + next) = 1;
    next += PAGE;
  }
}

// Writes each armed page of the window once per round; a round starts over
// on a fresh tracker so that no page turns hot (seven faults a second).
void BM_FirstWriteToArmedPage(benchmark::State& state) {
  const int saved = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY);
  size_t next = WRITE_WINDOW;
  for (auto _ : state) {
    if (next == WRITE_WINDOW) {
      state.PauseTiming();
      dup2(null_fd, 2);
      nv2a_dirty_init(g_write_window, WRITE_WINDOW, nullptr, 0);
      dup2(saved, 2);
      nv2a_dirty_test_and_clear(0, WRITE_WINDOW, 0);
      next = 0;
      state.ResumeTiming();
    }
    *static_cast<volatile uint8_t*>(g_write_window + next) = 1;
    next += PAGE;
  }
  close(null_fd);
  close(saved);
}

void BM_SevenPageArrays(benchmark::State& state) {
  static std::vector<uint8_t> arrays[7];
  for (auto& a : arrays) a.assign(SCAN_PAGES, 0);
  for (auto _ : state) {
    unsigned any = 0;
    for (uint32_t p = 0; p < SCAN_PAGES; ++p)
      for (const auto& a : arrays) any |= a[p];
    benchmark::DoNotOptimize(any);
    benchmark::ClobberMemory();
  }
}

void BM_TestAndClearCleanWindow(benchmark::State& state) {
  nv2a_dirty_init(g_scan_window, SCAN_WINDOW, nullptr, 0);
  nv2a_dirty_test_and_clear(0, SCAN_WINDOW, 4);
  for (auto _ : state) {
    const int dirty = nv2a_dirty_test_and_clear(0, SCAN_WINDOW, 4);
    benchmark::DoNotOptimize(dirty);
    if (dirty) state.SkipWithError("a clean window reported dirty");
  }
}

BENCHMARK(BM_BareFaultRoundTrip);
BENCHMARK(BM_TrappedRegisterRead);
BENCHMARK(BM_MutexLockUnlock);
BENCHMARK(BM_RegisterRead32);
BENCHMARK(BM_BareWriteFaultUnprotect);
BENCHMARK(BM_FirstWriteToArmedPage);
BENCHMARK(BM_SevenPageArrays);
BENCHMARK(BM_TestAndClearCleanWindow);

bool start_model() {
  const std::vector<uint8_t> xbe = testkit::xbe_write(testkit::layout_spec());
  NV2AStartParams params = {};
  params.null_renderer = 1;
  if (xbox_MemoryLayoutInit(xbe.data(), xbe.size()) != 1 || xbox_Nv2aVkStart(&params) != 0) return false;
  g_aperture = guest_ptr(XBOX_NV2A_BASE);
  auto map = [](size_t size, int prot) {
    void* p = mmap(nullptr, size, prot, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  };
  g_inaccessible = map(PAGE, PROT_NONE);
  g_write_window = map(WRITE_WINDOW, PROT_READ | PROT_WRITE);
  g_scan_window = map(SCAN_WINDOW, PROT_READ | PROT_WRITE);
  return g_inaccessible && g_write_window && g_scan_window;
}

void ratio(const RatioReporter& r, const char* what, const char* name, const char* floor, double limit) {
  const double n = r.ns(name), f = r.ns(floor);
  if (n > 0 && f > 0) printf("%s: %.2fx (at most %.1fx)\n", what, n / f, limit);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_model()) {
    fprintf(stderr, "bench_nv2a: the model did not start\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio(reporter, "trapped register read / bare fault", "BM_TrappedRegisterRead", "BM_BareFaultRoundTrip", 1.5);
  ratio(reporter, "nv2a_reg_read32 / mutex lock+unlock", "BM_RegisterRead32", "BM_MutexLockUnlock", 3);
  ratio(reporter, "first write to an armed page / bare fault", "BM_FirstWriteToArmedPage", "BM_BareFaultRoundTrip",
        2);
  ratio(reporter, "first write to an armed page / write fault + mprotect alone", "BM_FirstWriteToArmedPage",
        "BM_BareWriteFaultUnprotect", 2);
  ratio(reporter, "test-and-clear of 64 MiB / seven page arrays", "BM_TestAndClearCleanWindow",
        "BM_SevenPageArrays", 3);
  benchmark::Shutdown();
  return 0;
}
