// Cost of one kernel call (lookup of the synthetic address, trampoline,
// host-code section, bridge, stdcall pop) against the floor of a translated
// stdcall function doing the same guest work, called indirectly through a
// function pointer as the game calls its imports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kernel/kernel.h"
#include "tests/kit/xbe_writer.h"

namespace {

constexpr uint32_t kThunks = 0x20400, kEvent = 0x40000, kStack = 0x00F00000;

// mov eax,[esp+4] / xor ecx,ecx / xchg [eax+4],ecx / mov eax,ecx / ret 4:
// what the KeResetEvent bridge does to a guest event.
void reset_in_guest() {
  const uint32_t event = guest_read32(g_regs.esp + 4);
  g_regs.eax = __atomic_exchange_n(reinterpret_cast<uint32_t*>(guest_ptr(event + 4)), 0u, __ATOMIC_SEQ_CST);
  g_regs.esp += 8;
}

bool boot() {
  testkit::XbeSpec spec;
  spec.entry = 0x11000;
  spec.thunks = {0x80000000u | 138};
  spec.thunk_va = kThunks;
  testkit::XbeSectionSpec text{".text", 0x11000, 0x1000, testkit::XBE_SECTION_EXEC, {}};
  text.data.assign(0x10, 0xC3);
  testkit::XbeSectionSpec data{".data", 0x20000, 0x1000, testkit::XBE_SECTION_WRITABLE, {}};
  spec.sections = {text, data};
  const std::vector<uint8_t> xbe = testkit::xbe_write(spec);
  if (xbox_MemoryLayoutInit(xbe.data(), xbe.size()) != 1) return false;
  xbox_kernel_init();
  xbox_kernel_bridge_init();
  const uint8_t header[16] = {0, 0, 4, 0, 1};  // a guest event: Type 0, Size 4, set
  for (uint32_t i = 0; i < 16; ++i) guest_write8(kEvent + i, header[i]);
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = kStack;
  return true;
}

void BM_TranslatedCall(benchmark::State& state) {
  recomp_func_t volatile target = reset_in_guest;
  for (auto _ : state) {
    recomp_push32(kEvent);
    recomp_push32(0x11F00);
    target();
    benchmark::DoNotOptimize(g_regs.eax);
  }
}

void BM_KernelCall(benchmark::State& state) {
  const uint32_t import = guest_read32(kThunks);
  for (auto _ : state) {
    recomp_push32(kEvent);
    recomp_icall(import, 0x11F00);
    benchmark::DoNotOptimize(g_regs.eax);
  }
  if (g_regs.esp != kStack) state.SkipWithError("kernel call left the stack unbalanced");
}

BENCHMARK(BM_TranslatedCall);
BENCHMARK(BM_KernelCall);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!boot()) {
    fprintf(stderr, "bench_kernel_call: the synthetic executable was refused\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.ns("BM_TranslatedCall");
  const double kernel = reporter.ns("BM_KernelCall");
  if (floor > 0 && kernel > 0) printf("kernel call / translated stdcall call: %.1fx\n", kernel / floor);
  benchmark::Shutdown();
  xbox_MemoryLayoutShutdown();
  return 0;
}
