// The unit's switches read once, set for this binary: RECOMP_APU_MIXDOWN_ALL=0
// (only bins 0 and 1 reach the output, without the reverb) and
// RECOMP_APU_RESAMPLE=sinc; the virtual CPU is on, so the interrupt line goes
// to the kernel.
#include <cmath>
#include <cstring>

#include "devices/audio/tests/apu_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace audiot {
namespace {

class ApuEnvTest : public UnitTest {};

TEST_F(ApuEnvTest, MixdownOfTheFrontPairOnly) {
  float bins[APU_BINS][APU_FRAME] = {};
  for (uint32_t b = 0; b < 11; ++b)
    for (uint32_t i = 0; i < APU_FRAME; ++i) bins[b][i] = 0.01f * float(b + 1);
  s_->frame = 0;
  mcpx_apu_dsp_frame(s_, bins);
  for (uint32_t i = 0; i < APU_FRAME; ++i) {
    EXPECT_EQ(s_->block[2 * i], int16_t(0.01f * 32767.0f));
    EXPECT_EQ(s_->block[2 * i + 1], int16_t(0.02f * 32767.0f));
  }
}

// The 16-tap Kaiser-windowed sinc: a slow sine at half speed (ratio 2) comes
// out as the sine at the output rate, a constant stays constant.
TEST_F(ApuEnvTest, SincResampling) {
  const uint32_t data = alloc(0x4000);
  map_pages(data, 4);
  const double w = 2 * M_PI / 400;
  for (uint32_t i = 0; i < 8192; ++i) guest_write16(data + 2 * i, uint16_t(int16_t(std::lrint(16000 * std::sin(w * i)))));
  setup_voice(4, SIZE_16 | CONT_2 | FMT_LOOP, 0, 7999);
  word(4, V_NEXT) = 0xFFFF | uint32_t(uint16_t(-4096)) << 16;
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  voice_on(4);
  const std::vector<float> out = run(40);
  // Primed with 9 samples, the filter's centre (history slot 7) is the first
  // one: output f is input f / 2.
  double worst = 0;
  for (size_t f = 64; f < out.size() / 2; ++f) {
    const double ideal = 16000 / 32768.0 * std::sin(w * (double(f) / 2));
    worst = std::max(worst, std::fabs(out[2 * f] - ideal));
  }
  EXPECT_LT(worst, 2e-3) << "against an amplitude of 0.49";
}

// Status bit 4 with enable 0x11 raises the kernel's line 5; acknowledging
// lowers it.
TEST_F(ApuEnvTest, InterruptLineReachesTheKernel) {
  const auto lines = [] {
    char text[512];
    xbox_kernel_debug_counts(text, sizeof text, 0);
    const char* at = strstr(text, "lines ");
    return at ? strtoul(at + 6, nullptr, 16) : ~0ul;
  };
  mcpx_apu_mmio_write(s_, APU_INT_ENABLE, 0x11, 4);
  mcpx_apu_mmio_write(s_, APU_FECTL, 0x20, 4);
  mcpx_apu_mmio_write(s_, APU_INT_STATUS, 0, 4);
  EXPECT_EQ(lines() & (1u << 5), 1u << 5);
  mcpx_apu_mmio_write(s_, APU_FECTL, 0, 4);
  mcpx_apu_mmio_write(s_, APU_INT_STATUS, 0x11, 4);
  EXPECT_EQ(lines() & (1u << 5), 0u);
}

}  // namespace
}  // namespace audiot
