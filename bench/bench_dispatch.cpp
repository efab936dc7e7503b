// Cost of an indirect guest call through the lookup chain, two ways:
// (a) monomorphic: many target addresses that all name one leaf, against a
//     direct call (the floor; target at most 3x), and against the same call
//     resolved by the sorted table search;
// (b) a random sequence over 256 distinct leaves, against the same sequence
//     called through a plain array of function pointers (the machine's own
//     floor for an unpredictable indirect call; target at most 1.5x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench/ratio_reporter.h"

#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"

extern const uint32_t bench_row_step;
extern const uint32_t bench_spread;
extern const uint32_t bench_distinct_va[256];
extern const recomp_func_t bench_distinct_fn[256];
extern "C" void bench_leaf_0(void);

namespace {

constexpr uint32_t kStack = 0x00100000;
constexpr int kTargets = 256;
constexpr int kSequence = 4096;

testkit::GuestMemory& memory() {
  static testkit::GuestMemory mem(4u << 20);
  return mem;
}

// Rows that name leaf 0 (every row not a multiple of the spread).
uint32_t mono_target(int i) {
  const uint32_t row = static_cast<uint32_t>(i * 37 % 11578) | 1u;
  return 0x00011000 + (row % bench_spread ? row : row + 1) * bench_row_step;
}

// One random order over the distinct leaves, shared by both sides of (b).
const std::vector<uint8_t>& sequence() {
  static const std::vector<uint8_t> seq = [] {
    std::mt19937 rng(12345);
    std::vector<uint8_t> v(kSequence);
    for (uint8_t& x : v) x = static_cast<uint8_t>(rng() % kTargets);
    return v;
  }();
  return seq;
}

void prepare() {
  memory();
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = kStack;
}

void BM_DirectCall(benchmark::State& state) {
  prepare();
  for (auto _ : state) recomp_call(bench_leaf_0, 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

// Runs before the flat array exists, so lookups take the binary search.
void BM_IndirectCallSearch(benchmark::State& state) {
  prepare();
  int i = 0;
  for (auto _ : state) recomp_icall(mono_target(i++ & (kTargets - 1)), 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

void BM_IndirectCallFlat(benchmark::State& state) {
  prepare();
  if (!recomp_dispatch_init()) state.SkipWithError("flat array could not be built");
  int i = 0;
  for (auto _ : state) recomp_icall(mono_target(i++ & (kTargets - 1)), 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

void BM_RandomPlainArray(benchmark::State& state) {
  prepare();
  const uint8_t* seq = sequence().data();
  int i = 0;
  for (auto _ : state) recomp_call(bench_distinct_fn[seq[i++ & (kSequence - 1)]], 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

void BM_RandomIcall(benchmark::State& state) {
  prepare();
  if (!recomp_dispatch_init()) state.SkipWithError("flat array could not be built");
  const uint8_t* seq = sequence().data();
  int i = 0;
  for (auto _ : state) recomp_icall(bench_distinct_va[seq[i++ & (kSequence - 1)]], 0x1234);
  benchmark::DoNotOptimize(g_regs.eax);
}

BENCHMARK(BM_DirectCall);
BENCHMARK(BM_IndirectCallSearch);
BENCHMARK(BM_IndirectCallFlat);
BENCHMARK(BM_RandomPlainArray);
BENCHMARK(BM_RandomIcall);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double direct = reporter.ns("BM_DirectCall");
  if (direct > 0) {
    const double flat = reporter.ns("BM_IndirectCallFlat"), search = reporter.ns("BM_IndirectCallSearch");
    printf("(a) monomorphic indirect (flat array) / direct: %.2fx (target <= 3x)\n", flat / direct);
    printf("    indirect (table search) / direct: %.2fx\n", search / direct);
    printf("    table search / flat array: %.2fx\n", search / flat);
  }
  const double plain = reporter.ns("BM_RandomPlainArray"), icall = reporter.ns("BM_RandomIcall");
  if (plain > 0 && icall > 0)
    printf("(b) random targets: recomp_icall / plain function-pointer array: %.2fx (target <= 1.5x)\n",
           icall / plain);
  benchmark::Shutdown();
  return 0;
}
