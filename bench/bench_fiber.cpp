// Fiber switch cost against glibc swapcontext on the same machine (the floor;
// target at most 0.5x): the bare host context switch, and the whole guest
// fiber switch of the test title through the lookup chain. One iteration is a
// round trip (there and back).
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/fiber.h"
#include "bench/pingpong_fibers.h"
#include "bench/ratio_reporter.h"
#include "tests/kit/guest_memory.h"
#include "tests/title/title_fibers.h"

namespace {

void* s_main_sp;
void* s_fiber_sp;
ucontext_t s_main_uc;
ucontext_t s_fiber_uc;

void ctx_partner() {
  for (;;) vxm_ctx_switch(&s_fiber_sp, s_main_sp);
}

void uc_partner() {
  for (;;) swapcontext(&s_fiber_uc, &s_main_uc);
}

void BM_CtxSwitch(benchmark::State& state) {
  static uint8_t stack[64 * 1024];
  s_fiber_sp = vxm_ctx_prepare(stack, sizeof(stack), ctx_partner);
  for (auto _ : state) vxm_ctx_switch(&s_main_sp, s_fiber_sp);
}

void BM_Swapcontext(benchmark::State& state) {
  static uint8_t stack[64 * 1024];
  getcontext(&s_fiber_uc);
  s_fiber_uc.uc_stack.ss_sp = stack;
  s_fiber_uc.uc_stack.ss_size = sizeof(stack);
  s_fiber_uc.uc_link = nullptr;
  makecontext(&s_fiber_uc, uc_partner, 0);
  for (auto _ : state) swapcontext(&s_main_uc, &s_fiber_uc);
}

// The title's guest thread with its ping-pong fibers.
void BM_GuestFiberSwitch(benchmark::State& state) {
  const PingPongFibers f = {0x40000, 0x40100, 0x40200, 0x50000, 0x2FFFC0, 0x60000, 0x00F00000};
  testkit::GuestMemory mem;
  recomp_dispatch_init();
  std::thread t([&] {
    pingpong_fibers_setup(f);
    for (auto _ : state) pingpong_fibers_round(f);
    if (guest_read32(f.args + TITLE_PP_ERRORS) != 0) state.SkipWithError("fiber state mixed up");
  });
  t.join();
}

BENCHMARK(BM_Swapcontext);
BENCHMARK(BM_CtxSwitch);
BENCHMARK(BM_GuestFiberSwitch);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double uc = reporter.ns("BM_Swapcontext");
  const double ctx = reporter.ns("BM_CtxSwitch");
  const double guest = reporter.ns("BM_GuestFiberSwitch");
  if (uc > 0 && ctx > 0)
    printf("vxm_ctx_switch / swapcontext: %.2fx (target <= 0.5x)\n", ctx / uc);
  if (uc > 0 && guest > 0)
    printf("guest fiber switch (save, lookup, restore) / swapcontext: %.2fx\n", guest / uc);
  benchmark::Shutdown();
  return 0;
}
