/*
 * Builds a standalone audio unit over guest memory and lets a test drive it frame by frame. The
 * set-up allocates the voice, scatter-gather, segment and notifier tables and points the unit's
 * registers at them; the helpers then fill those tables, so they work only after it has run.
 */
#include "devices/audio/tests/apu_fixture.h"

#include <cstring>
#include <random>

#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace audiot {

void UnitTest::SetUp() {
  ASSERT_TRUE(guest_.ok());
  s_ = mcpx_apu_init_standalone(xbox_GetMemoryBase());
  ASSERT_NE(s_, nullptr);
  voices_ = alloc(APU_VOICES * 128);
  sg_ = alloc(0x1000);
  segments_ = alloc(0x1000);
  notifier_ = alloc(0x10000);
  set_reg(s_, APU_VOICE_ARRAY, voices_);
  set_reg(s_, APU_SG_TABLE, sg_);
  set_reg(s_, APU_SEGMENT_LISTS, segments_);
  set_reg(s_, APU_FE_NOTIFIER, notifier_);
}

void UnitTest::TearDown() {
  mcpx_apu_shutdown(s_);
  s_ = nullptr;
}

uint32_t UnitTest::alloc(uint32_t bytes) {
  const uint32_t a = xbox_HeapAlloc(bytes, 4096);
  EXPECT_NE(a, 0u);
  memset(guest_ptr(a), 0, bytes);
  return a;
}

void UnitTest::map_pages(uint32_t data, uint32_t pages, uint32_t first) {
  // Entries are 8 bytes apart and only the first word, the page address, is written.
  for (uint32_t i = 0; i < pages; ++i) guest_write32(sg_ + (first + i) * 8, data + i * 4096);
}

uint32_t& UnitTest::word(uint32_t voice, uint32_t offset) {
  return *reinterpret_cast<uint32_t*>(guest_ptr(voices_ + voice * 128 + offset));
}

void UnitTest::setup_voice(uint32_t voice, uint32_t format, uint32_t base, uint32_t end, uint32_t volume) {
  // Wipes the whole descriptor, so changes through word() must come after this call.
  memset(guest_ptr(voices_ + voice * 128), 0, 128);
  word(voice, V_BINS) = 0u | 1u << 5 | 31u << 10 | 31u << 16 | 31u << 21 | 31u << 26;
  word(voice, V_FORMAT) = format | 31u | 31u << 5;
  word(voice, V_BASE) = base;
  word(voice, V_END) = end;
  // The 12-bit attenuation goes in twice, for outputs 0 and 1: 1280 (0x500, -20 dB) gives
  // 0x500F500F.
  word(voice, V_VOL) = (volume & 0xFFF) << 4 | (volume & 0xFFF) << 20 | 0xF000F;
  word(voice, V_VOL + 4) = 0xFFFFFFFFu;
  word(voice, V_VOL + 8) = 0xFFFFFFFFu;
  word(voice, V_HRTF) = 0xFFFF;
  // The low half ends the voice list; the high half, the pitch, stays 0.
  word(voice, V_NEXT) = 0xFFFF;
}

std::vector<float> UnitTest::run(uint32_t frames, bool output) {
  std::vector<float> out;
  // Held for the whole run, so the unit's frame thread cannot slip a frame in between.
  std::lock_guard<std::mutex> g(s_->lock);
  for (uint32_t f = 0; f < frames; ++f) {
    float bins[APU_BINS][APU_FRAME] = {};
    mcpx_apu_vp_frame(s_, bins);
    for (uint32_t i = 0; i < APU_FRAME; ++i) out.push_back(bins[0][i]), out.push_back(bins[1][i]);
    if (output) {
      mcpx_apu_dsp_frame(s_, bins);
      mcpx_apu_monitor_frame(s_);
    }
    s_->frame++;
  }
  return out;
}

std::vector<uint8_t> adpcm_block(uint32_t seed, unsigned channels, uint8_t index) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(36 * channels);
  for (uint8_t& v : b) v = uint8_t(rng());
  // Overwritten after the random fill, so blocks of one seed differ only in their index bytes.
  for (unsigned c = 0; c < channels; ++c) b[4 * c + 2] = index, b[4 * c + 3] = 0;
  return b;
}

}  // namespace audiot
