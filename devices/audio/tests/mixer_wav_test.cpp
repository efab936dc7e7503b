// Without a device the mixer keeps real time on a thread of its own, and the
// WAV dump follows it; a dump that would overflow its header is closed whole.
#include <cstring>

#include "devices/audio/audio.h"
#include "devices/audio/dsound_private.h"
#include "devices/audio/tests/audio_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace {

TEST(MixerWav, DumpGrowsInBlocksOf480Frames) {
  audiot::Guest guest;
  ASSERT_TRUE(guest.ok());
  testkit::TempDir dir;
  const std::string path = dir / "mix.wav";
  audiot::Env wav("VXM_DSOUND_WAV", path.c_str());
  const uint32_t desc = xbox_HeapAlloc(0x100, 16);
  guest_write32(desc + 8, 9600);  // a silent buffer: the engine starts its output
  uint32_t args[8] = {0, desc, desc + 0x80}, result = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(dsound_hle_call(28, 0, args, &result), 1);
  uint32_t play[8] = {guest_read32(desc + 0x80), 0, 0, 1};
  dsound_hle_call(6, 0, play, &result);
  audiot::Wav w;
  std::vector<uint32_t> sizes;
  EXPECT_TRUE(testkit::eventually([&] {
    if (audiot::read_wav(path, &w) && (sizes.empty() || sizes.back() != w.data_size)) sizes.push_back(w.data_size);
    return sizes.size() >= 4;
  }));
  {
    // The layout goes away with the test; the mixer thread does not.
    std::lock_guard<std::mutex> g(dsound::engine().lock);
    dsound::engine().buffers.clear();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DSOUND] host mixer without a device (sound off)"), std::string::npos) << err;
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.format, 1);
  for (uint32_t size : sizes) EXPECT_EQ(size % (480 * 4), 0u) << size;
  EXPECT_EQ(w.riff_size, w.data_size + 36);
}

TEST(MixerWav, FullDumpClosesWithAValidHeader) {
  testkit::TempDir dir;
  const std::string path = dir / "full.wav";
  audio::WavDump dump;
  ASSERT_TRUE(dump.open(path.c_str(), 6));
  dump.limit = 3 * 480 * 12;  // three blocks of 5.1
  std::vector<int16_t> block(480 * 6, 7);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) dump.append(block.data(), 480);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(dump.is_open());
  EXPECT_NE(err.find("WAV dump full after 1440 frames"), std::string::npos) << err;
  audiot::Wav w;
  ASSERT_TRUE(audiot::read_wav(path, &w));
  EXPECT_EQ(w.data_size, 3u * 480 * 12);
  EXPECT_EQ(w.riff_size, w.data_size + 36);
  EXPECT_EQ(w.samples.size(), 3u * 480 * 6);
  EXPECT_EQ(audiot::run("sox --i -s " + path), "1440\n") << "sox reads the closed file";
}

}  // namespace
