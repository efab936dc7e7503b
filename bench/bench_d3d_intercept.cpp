// The interception's cost per call through the real wrappers against one
// uncontended lock plus one host-code section, and the draw-time refresh of
// the mirror against a plain copy of the bytes it reads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "d3d/front/d3d_front.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"
#include "tests/kit/guest_memory.h"

extern "C" {
// Each row of the table declares the wrapper and defines an original that does nothing but return:
// it pops the 4-byte return address and the arguments. With 8 bytes of arguments esp rises by 12;
// with a count of zero or below, by 4.
#define X(row, addr, name, bytes, r1, r2, r3) \
  void sub_##addr(void);                      \
  void d3d_orig_##addr(void) { g_regs.esp += 4u + ((bytes) > 0 ? (bytes) : 0); }
#include "d3d/front/d3d_rows.inc"
#undef X
void d3d_orig_001A0BB0(void) { g_regs.esp += 4; }
void sub_0030E060(void) { g_regs.esp += 4; }
}

namespace {

constexpr uint32_t RAM = 16u << 20;
constexpr uint32_t STACK = 0x00E00000, MATRIX = 0x00E10000, DEVICE = 0x00E20000;

void Call(void (*wrapper)(), uint32_t eax, uint32_t edx) {
  // Set afresh for each call, so the stack pointer cannot drift whatever the wrapper pops.
  g_regs.esp = STACK;
  g_regs.eax = eax;
  g_regs.edx = edx;
  g_regs.ecx = 0x304;
  wrapper();
}

void BM_LockAndSection(benchmark::State& st) {
  std::mutex m;
  for (auto _ : st) {
    compat_host_enter();
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
    compat_host_leave();
  }
}
void BM_ObservedSetTransform(benchmark::State& st) {
  for (auto _ : st) Call(sub_003C7160, 0, MATRIX);
}
void BM_TakenSetRenderStateSimple(benchmark::State& st) {
  for (auto _ : st) Call(sub_003C5C60, 0, 0x55);
}
void BM_SeenZBias(benchmark::State& st) {
  // Main has already made this same call once, so the loop measures only the path of a row seen
  // before.
  for (auto _ : st) Call(sub_003C5920, 0, 0);
}

// What the refresh reads: 74 + 92 + 88 words, the constant shadow, 10
// matrices and the material.
void BM_RefreshBytesCopy(benchmark::State& st) {
  // The blocks are packed end to end: 74 words end at 296, 92 more at 664, 88 more at 1016, and
  // the last block ends at 4728 + 68 = 4796, within the 8192 bytes.
  std::vector<uint8_t> out(8192);
  for (auto _ : st) {
    memcpy(out.data(), guest_ptr(0x003D8548), 74 * 4);
    memcpy(out.data() + 296, guest_ptr(0x003E9278), 92 * 4);
    memcpy(out.data() + 664, guest_ptr(0x003D5D10), 88 * 4);
    memcpy(out.data() + 1016, guest_ptr(0x003D8678), 3072);
    memcpy(out.data() + 4088, guest_ptr(DEVICE + 0xC60), 640);
    memcpy(out.data() + 4728, guest_ptr(DEVICE + 0xF00), 68);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_DrawRefresh(benchmark::State& st) {
  // Three vertices into a back end that draws nothing, which leaves mainly the refresh to be
  // timed.
  for (auto _ : st) gpu::d3d_hle_draw(4, 0, 3, nullptr);
}

BENCHMARK(BM_LockAndSection);
BENCHMARK(BM_ObservedSetTransform);
BENCHMARK(BM_TakenSetRenderStateSimple);
BENCHMARK(BM_SeenZBias);
BENCHMARK(BM_RefreshBytesCopy);
BENCHMARK(BM_DrawRefresh);

// With repetitions (best interleaved on a loaded machine) the medians.
double Ns(const RatioReporter& r, const std::string& name) {
  // With repetitions the library reports a median under the name plus _median; without them that
  // lookup gives nothing above zero and the plain name is used.
  const double median = r.ns(name + "_median");
  return median > 0 ? median : r.ns(name);
}

void Ratio(const RatioReporter& r, const char* what, const char* a, const char* floor, const char* target) {
  const double x = Ns(r, a), f = Ns(r, floor);
  if (x > 0 && f > 0) printf("%s: %.2fx%s\n", what, x / f, target);
}

}  // namespace

// The back-end factory is defined here so that the interception gets one that draws nothing and no
// GPU work enters the times.
std::unique_ptr<gpu::Backend> gpu::CreateBackend() { return std::make_unique<gpu::NullBackend>(true); }

int main(int argc, char** argv) {
  setenv("VXM_RENDERER", "d3d", 1);
  testkit::GuestMemory memory(RAM);
  xbox_SetGuestRamForTest(RAM);
  // Points the guest's device word at DEVICE, the block whose matrices and material the copy
  // benchmark reads at 0xC60 and 0xF00.
  guest_write32(0x003D83C8, DEVICE);
  for (uint32_t i = 0; i < 92; ++i) guest_write32(0x003E9278 + 4 * i, 0x300 + 4 * (i % 64));
  Call(sub_003C5920, 0, 0);  // the set-up, outside the measurement
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Ratio(reporter, "observed SetTransform / lock + host section", "BM_ObservedSetTransform", "BM_LockAndSection",
        " (target <= 2x)");
  Ratio(reporter, "taken SetRenderState_Simple / lock + host section", "BM_TakenSetRenderStateSimple",
        "BM_LockAndSection", " (target <= 2x)");
  Ratio(reporter, "row already seen / lock + host section", "BM_SeenZBias", "BM_LockAndSection",
        " (target <= 1.2x)");
  Ratio(reporter, "draw refresh / memcpy of its bytes", "BM_DrawRefresh", "BM_RefreshBytesCopy", " (target <= 2x)");
  benchmark::Shutdown();
  xbox_SetGuestRamForTest(0);
  return 0;
}
