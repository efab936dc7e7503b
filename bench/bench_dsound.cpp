// A DirectSound call the host engine serves, through the real wrapper (the
// hook's switch, argument copy and return), against its floor: one host-code
// section around a direct engine call with the same arguments (target: at
// most 1.5x).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "bench/ratio_reporter.h"
#include "d3d/front/dsound/d3d_dsound.h"
#include "devices/audio/audio.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"
#include "tests/kit/layout.h"

extern "C" void sub_0037B7D8(void);  // IDirectSoundBuffer_GetStatus, row 4

namespace {

constexpr int kGetStatus = 4;
constexpr uint32_t kStack = 0x00200000;

// A guest with one sound buffer; its GetStatus arguments on the guest stack.
struct Rig {
  testkit::Layout layout{testkit::layout_spec()};
  uint32_t words[8] = {};
  Rig() {
    const uint32_t scratch = xbox_HeapAlloc(0x100, 16);
    memset(guest_ptr(scratch), 0, 0x100);
    guest_write32(scratch + 8, 4096);  // description: 4096 bytes, no format
    uint32_t args[8] = {0, scratch, scratch + 0x80}, result = 0;
    dsound_hle_call(28, ds_funcs[28].address, args, &result);  // CreateSoundBuffer
    words[0] = guest_read32(scratch + 0x80);
    words[1] = scratch + 0x84;
    guest_write32(kStack + 4, words[0]);
    guest_write32(kStack + 8, words[1]);
  }
};

void BM_WrapperHandled(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    g_regs.esp = kStack;
    sub_0037B7D8();
    benchmark::DoNotOptimize(g_regs.eax);
  }
  if (g_regs.esp != kStack + 12) state.SkipWithError("the wrapper did not return as the library would");
}

void BM_Floor(benchmark::State& state) {
  Rig rig;
  const uint32_t address = static_cast<uint32_t>(ds_funcs[kGetStatus].address);
  for (auto _ : state) {
    uint32_t result = 0;
    compat_host_enter();
    dsound_hle_call(kGetStatus, address, rig.words, &result);
    compat_host_leave();
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_WrapperHandled);
BENCHMARK(BM_Floor);

}  // namespace

int main(int argc, char** argv) {
  setenv("VXM_AUDIO", "0", 1);
  unsetenv("VXM_AUDIO_ENGINE");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("handled DirectSound call through the wrapper / host section and engine call",
                       "BM_WrapperHandled", "BM_Floor", 1.5);
  benchmark::Shutdown();
  return 0;
}
