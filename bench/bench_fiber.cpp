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

// The title's guest thread: main fiber and one fiber whose body switches
// back every round, so each main-side switch call is one round trip.
void BM_GuestFiberSwitch(benchmark::State& state) {
  constexpr uint32_t kTib = 0x40000, kTls = 0x40100, kBlock = 0x40200, kMain = 0x50000;
  constexpr uint32_t kFiber = 0x2FFFC0, kArgs = 0x60000;
  testkit::GuestMemory mem;
  recomp_dispatch_init();
  std::thread t([&] {
    testkit::reset_regs(0x00F00000);
    g_regs.fs_base = kTib;
    guest_write32(kTib + 4, kTls);
    guest_write32(TITLE_FIBER_TLS_INDEX, 0);
    guest_write32(kTls, kBlock);
    guest_write32(kBlock + 8, kMain);
    guest_write32(kFiber, kMain);
    guest_write32(kFiber + 4, TITLE_FIBER_BODY);
    guest_write32(kFiber + 8, kArgs);
    guest_write32(kArgs + TITLE_PP_PEER, kMain);
    guest_write32(kArgs + TITLE_PP_ROUNDS, 0xFFFFFFFF);
    guest_write32(kArgs + TITLE_PP_KEY, 1);
    uint32_t arg = kFiber;
    for (auto _ : state) recomp_call_guest(TITLE_FIBER_SWITCH, &arg, 1, 0x11F00);
    if (guest_read32(kArgs + TITLE_PP_ERRORS) != 0) state.SkipWithError("fiber state mixed up");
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
