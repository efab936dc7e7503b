// The two audio engines against real time: one 512-frame block of the host
// mixer with 64 playing voices (resampled, positional with HRTF, reverb on)
// against the block's 10.7 ms (target: at most 0.1), the audio unit's frame
// work for one second of audio with 64 active voices against that second
// (target: at most 0.1), and the frames the unit's paced thread produces in
// 10 s of wall time against 48000 per second (the deadline pacing should
// keep it within 1 %).
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "bench/ratio_reporter.h"
#include "devices/audio/dsound_private.h"
#include "devices/audio/tests/apu_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kVoices = 64;
// Stays negative until BM_UnitPacedRate has run, so main can leave out the line when a filter
// skipped that benchmark.
double s_rate = -1;

// Pads the arguments with zeros to eight words. The copy has no bounds check, so a list must not
// exceed eight.
uint32_t call(uint32_t op, std::initializer_list<uint32_t> args) {
  uint32_t a[8] = {}, result = 0;
  std::copy(args.begin(), args.end(), a);
  dsound_hle_call(op, 0, a, &result);
  return result;
}

// Arguments travel as 32-bit words, so a float is passed by its bit pattern, not converted to an
// integer.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

void BM_MixerBlock512(benchmark::State& state) {
  audiot::Guest guest;
  dsound::Engine& e = dsound::engine();
  e.started = true;  // the benchmark mixes; no device, no mixer thread
  // Index entries step by two, so the last of the 1891 is 3780. The coefficients take 3783 records
  // of 32 bytes, numbered 0 to 3782.
  const uint32_t index = xbox_HeapAlloc(61 * 31 * 2, 16), coeffs = xbox_HeapAlloc(61 * 31 * 2 * 32 + 32, 16);
  for (uint32_t k = 0; k < 61 * 31; ++k) guest_write16(index + 2 * k, uint16_t(2 * k));
  for (uint32_t n = 0; n < 61 * 31 * 2 + 1; ++n)
    for (uint32_t b = 0; b < 32; ++b) guest_write8(coeffs + 32 * n + b, uint8_t((n * 7 + b * 13) & 0x9F));
  dsound_hle_set_hrtf_tables(index, coeffs);
  dsound_hle_set_positional(3);
  // One scratch block serves all voices: description at 0, format at 0x40, returned handle at
  // 0x80, mix bins from 0x90, reverb at 0x100.
  const uint32_t scratch = xbox_HeapAlloc(0x200, 16);
  const uint32_t reverb[12] = {uint32_t(-1000), uint32_t(-100), 0, fbits(1.49f), fbits(0.83f), uint32_t(-2602),
                               fbits(0.007f), 200, fbits(0.011f), fbits(100), fbits(100), fbits(5000)};
  memcpy(guest_ptr(scratch + 0x100), reverb, sizeof reverb);
  call(32, {0, scratch + 0x100});
  std::vector<uint32_t> buffers;
  for (int v = 0; v < kVoices; ++v) {
    memset(guest_ptr(scratch), 0, 0x60);
    guest_write32(scratch + 4, 0x10);
    // 44100 bytes are 22050 mono 16-bit samples, one second at the format's 22050 Hz.
    guest_write32(scratch + 8, 44100);
    guest_write32(scratch + 12, scratch + 0x40);
    guest_write16(scratch + 0x40, 1), guest_write16(scratch + 0x42, 1), guest_write32(scratch + 0x44, 22050);
    guest_write16(scratch + 0x4C, 2), guest_write16(scratch + 0x4E, 16);
    call(28, {0, scratch, scratch + 0x80});
    const uint32_t o = guest_read32(scratch + 0x80);
    const uint32_t data = e.buffers.at(o)->data;
    for (uint32_t i = 0; i < 22050; ++i) guest_write16(data + 2 * i, uint16_t(int16_t(8000 * std::sin(i * 0.01 * (v + 1)))));
    // Mix bins 0, 1 and the reverb send.
    guest_write32(scratch + 0x90, 3), guest_write32(scratch + 0x94, scratch + 0xA0);
    const uint32_t pairs[6] = {0, 0, 1, 0, 10, uint32_t(-600)};
    memcpy(guest_ptr(scratch + 0xA0), pairs, sizeof pairs);
    call(18, {o, scratch + 0x90});
    call(6, {o, 0, 0, 1});
    buffers.push_back(o);
  }
  std::vector<float> out(512 * 6);
  float angle = 0;
  for (auto _ : state) {
    angle += 0.05f;
    // Each voice moves on a circle of radius 5, one radian from its neighbour, so no block reuses
    // the last positions. These 64 calls are part of the measured time.
    for (int v = 0; v < kVoices; ++v)
      call(20, {buffers[v], fbits(5 * std::cos(angle + v)), fbits(0.5f), fbits(5 * std::sin(angle + v))});
    dsound::mix(out.data(), 512);
    benchmark::DoNotOptimize(out.data());
  }
  // The engine outlives this function, which the library may call again with more iterations.
  // Buffers left behind would be mixed with the next run's 64.
  std::lock_guard<std::mutex> g(e.lock);
  e.buffers.clear();
  e.free_objects.clear();
  e.free_data.clear();
}

// The unit's frame work as its thread does it, without the pacing sleeps.
class UnitRig : public audiot::UnitTest {
 public:
  void TestBody() override {}
  void up() { SetUp(); }
  void down() { TearDown(); }
  // All voices loop over the same 0x8000 samples, which fill the 16 mapped pages; 0x7FFF is the
  // last sample's index.
  void voices() {
    const uint32_t data = alloc(0x10000);
    map_pages(data, 16);
    for (uint32_t i = 0; i < 0x8000; ++i) guest_write16(data + 2 * i, uint16_t(int16_t(9000 * std::sin(i * 0.02))));
    mcpx_apu_set_hrtf(1);
    set_reg(s_, APU_TOP_2D, 0xFFFF);
    for (uint32_t v = 0; v < kVoices; ++v) {
      setup_voice(v, audiot::SIZE_16 | audiot::CONT_2 | audiot::FMT_LOOP, 0, 0x7FFF, 200);
      // The shift drops the sign extension: voice 0 gets -1000, which is 0xFC18 in the upper half,
      // and voice 63 gets 1331.
      word(v, audiot::V_NEXT) = 0xFFFF | uint32_t(int16_t(v * 37 - 1000)) << 16;  // resampled
      word(v, audiot::V_FLT_REL) = 1u << 16;                                   // DLS2 filter
      word(v, 116) = 0x4000E000u;
      method(0x2F8, v);
      method(0x160, v % 8);
      method(0x31C, v % 8);  // an HRTF entry
      voice_on(v);
    }
    // Fills the eight entries the voices share through v % 8. Every byte of the pattern grows by e
    // without a carry, so entry 7 holds 0x17273747.
    for (uint32_t e = 0; e < 8; ++e) {
      method(0x160, e);
      for (uint32_t k = 0; k < 16; ++k) method(0x400 + 4 * k, 0x10203040u + e * 0x01010101u);
    }
  }
  MCPXAPUState* state() { return s_; }
};

void BM_UnitSecond(benchmark::State& state) {
  UnitRig rig;
  rig.up();
  rig.voices();
  MCPXAPUState* s = rig.state();
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(s->lock);
    // A frame is 32 samples, so 1500 frames make 48000 samples, one second. The bins start at zero
    // for each frame and carry the voices' output to the DSP step.
    for (int f = 0; f < 1500; ++f) {
      float bins[APU_BINS][APU_FRAME] = {};
      mcpx_apu_vp_frame(s, bins);
      mcpx_apu_dsp_frame(s, bins);
      s->frame++;
    }
  }
  // voices() turned this on through a setter that takes no unit, so it is turned off before
  // another benchmark runs.
  mcpx_apu_set_hrtf(0);
  rig.down();
}

void BM_UnitPacedRate(benchmark::State& state) {
  UnitRig rig;
  rig.up();
  MCPXAPUState* s = rig.state();
  mcpx_apu_mmio_write(s, APU_FECTL, 0, 4);
  mcpx_apu_mmio_write(s, APU_SECTL, 0x18, 4);
  for (auto _ : state) {
    const auto frames = [s] {
      std::lock_guard<std::mutex> g(s->lock);
      return s->frame;
    };
    // Lets the thread settle before the first count; this wait is not in the reported time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint32_t f0 = frames();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const uint32_t f1 = frames();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Dividing by the measured time, not the nominal 10 s, keeps a late wake-up out of the rate:
    // 15000 frames in 10 s give 1.0.
    s_rate = (f1 - f0) * 32.0 / (48000.0 * seconds);
    state.SetIterationTime(seconds);
  }
  rig.down();
}

BENCHMARK(BM_MixerBlock512);
BENCHMARK(BM_UnitSecond);
BENCHMARK(BM_UnitPacedRate)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  setenv("VXM_AUDIO", "0", 1);
  setenv("RECOMP_VCPU", "0", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A zero time skips the line. The divisor is the block's length in nanoseconds, about 10.67
  // million, so a block mixed in 533,333 ns prints 0.05.
  if (const double ns = reporter.ns("BM_MixerBlock512"))
    printf("host mixer, 512 frames of 64 voices (resampled, HRTF, reverb) / 10.7 ms of audio: %.4f (target <= 0.1)\n",
           ns / (512e9 / 48000));
  if (const double ns = reporter.ns("BM_UnitSecond"))
    printf("audio unit, 1500 frames of 64 voices / one second of audio: %.4f (target <= 0.1)\n", ns / 1e9);
  if (s_rate >= 0) printf("audio unit, paced frames over 10 s / 48000 per second: %.4f (target within 1%%)\n", s_rate);
  benchmark::Shutdown();
  return 0;
}
