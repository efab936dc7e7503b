// Cost of an indirect guest call through the flat array, against a direct
// guest call (the floor) and against the same call resolved by the sorted
// table search. Target: indirect at most 3x direct.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/ratio_reporter.h"

#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"

extern const uint32_t bench_row_step;

extern "C" __attribute__((noinline)) void bench_leaf(void) {
  RECOMP_ENTRY(0x00011000);
  g_regs.eax += 1;
  RECOMP_RET(0);
}

namespace {

constexpr uint32_t kStack = 0x00100000;
constexpr int kTargets = 256;

testkit::GuestMemory& memory() {
  static testkit::GuestMemory mem(4u << 20);
  return mem;
}

uint32_t target(int i) { return 0x00011000 + static_cast<uint32_t>(i * 37 % 11579) * bench_row_step; }

void prepare() {
  memory();
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = kStack;
}

void BM_DirectCall(benchmark::State& state) {
  prepare();
  for (auto _ : state) recomp_call(bench_leaf, 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

// Runs before the flat array exists, so lookups take the binary search.
void BM_IndirectCallSearch(benchmark::State& state) {
  prepare();
  int i = 0;
  for (auto _ : state) recomp_icall(target(i++ & (kTargets - 1)), 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

void BM_IndirectCallFlat(benchmark::State& state) {
  prepare();
  if (!recomp_dispatch_init()) state.SkipWithError("flat array could not be built");
  int i = 0;
  for (auto _ : state) recomp_icall(target(i++ & (kTargets - 1)), 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

BENCHMARK(BM_DirectCall);
BENCHMARK(BM_IndirectCallSearch);
BENCHMARK(BM_IndirectCallFlat);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double direct = reporter.ns("BM_DirectCall");
  if (direct > 0) {
    double flat = reporter.ns("BM_IndirectCallFlat"), search = reporter.ns("BM_IndirectCallSearch");
    printf("indirect (flat array) / direct: %.2fx (target <= 3x)\n", flat / direct);
    printf("indirect (table search) / direct: %.2fx\n", search / direct);
    printf("table search / flat array: %.2fx\n", search / flat);
  }
  benchmark::Shutdown();
  return 0;
}
