// The audio unit's SDL output on SDL's dummy driver: the queue starts playing
// with the sixth block, the pause drops it, and the WAV dump holds exactly
// what the voice processor and the mixdown make of a voice.
#include <cmath>
#include <cstring>

#include "devices/audio/tests/apu_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace audiot {
namespace {

class ApuOutTest : public UnitTest {
 protected:
  testkit::TempDir dir_;
  std::string path_ = dir_ / "unit.wav";
  Env wav_{"VXM_DSOUND_WAV", path_.c_str()};
};

TEST_F(ApuOutTest, QueueStartsAtTheSixthBlockAndTheDumpMatches) {
  ASSERT_EQ(apu_sdl_out_active(), 1) << "SDL's dummy driver opens";
  const uint32_t data = alloc(0x4000);
  map_pages(data, 4);
  std::vector<int16_t> pcm(8192);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(20000 * std::sin(double(i) * 0.05));
  memcpy(guest_ptr(data), pcm.data(), pcm.size() * 2);
  setup_voice(2, SIZE_16 | CONT_2 | FMT_LOOP, 0, 8191, 1280);
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  voice_on(2);
  for (int block = 1; block <= 6; ++block) {
    run(8, true);
    if (block < 6) {
      EXPECT_EQ(apu_sdl_out_queued_frames(), -1) << "block " << block;
    }
  }
  EXPECT_GE(apu_sdl_out_queued_frames(), 0) << "playing from the sixth block";

  Wav w;
  ASSERT_TRUE(read_wav(path_, &w));
  EXPECT_EQ(w.data_size, 6u * 256 * 4);
  EXPECT_EQ(w.riff_size, w.data_size + 36);
  ASSERT_EQ(w.samples.size(), 6u * 256 * 2);
  const float gain = std::pow(10.0f, -1280.0f / 1280) / 1.0f * 1.0f;
  for (size_t i = 0; i < 6 * 256; ++i) {
    const float x = std::fmin(std::fmax(pcm[i] / 32768.0f * gain, -1.0f), 1.0f);
    const int16_t expect = int16_t(x * 32767.0f);
    ASSERT_EQ(w.samples[2 * i], expect) << i;
    ASSERT_EQ(w.samples[2 * i + 1], expect) << i;
  }

  apu_host_pause(1);
  EXPECT_EQ(apu_sdl_out_queued_frames(), -1) << "paused: queue dropped";
  apu_host_pause(0);
  run(8 * 5, true);
  EXPECT_EQ(apu_sdl_out_queued_frames(), -1);
  run(8, true);
  EXPECT_GE(apu_sdl_out_queued_frames(), 0) << "plays again from the sixth new block";
}

}  // namespace
}  // namespace audiot
