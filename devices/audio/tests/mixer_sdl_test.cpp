// The host mixer on an SDL device (SDL's dummy driver, 5.1 asked for with
// VXM_AUDIO_CHANNELS=6 for this binary): SDL's callback thread mixes the
// playing buffers.
#include <cstring>

#include "devices/audio/audio.h"
#include "devices/audio/dsound_private.h"
#include "devices/audio/tests/audio_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace {

TEST(MixerSdl, CallbackMixesIn51) {
  audiot::Guest guest;
  ASSERT_TRUE(guest.ok());
  const uint32_t scratch = xbox_HeapAlloc(0x200, 16);
  guest_write32(scratch + 8, 96000);
  uint32_t args[8] = {0, scratch, scratch + 0x80}, result = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(dsound_hle_call(28, 0, args, &result), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DSOUND] host mixer: dummy, 48 kHz 5.1"), std::string::npos) << err;
  const uint32_t object = guest_read32(scratch + 0x80);
  uint32_t speakers[8] = {0, scratch + 0x100};
  dsound_hle_call(30, 0, speakers, &result);
  EXPECT_EQ(guest_read32(scratch + 0x100), 0x00010002u);
  uint32_t play[8] = {object, 0, 0, 1};
  dsound_hle_call(6, 0, play, &result);
  const auto cursor = [&] {
    std::lock_guard<std::mutex> g(dsound::engine().lock);
    return dsound::engine().buffers.at(object)->cursor;
  };
  EXPECT_TRUE(testkit::eventually([&] { return cursor() >= 1024; })) << "SDL's thread mixes";
  std::lock_guard<std::mutex> g(dsound::engine().lock);
  dsound::engine().buffers.clear();  // the layout goes; SDL's thread stays
}

}  // namespace
