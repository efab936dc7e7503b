// Frame slots, the upload ring, descriptor binding, retirement and the fence
// wait.
#include <sys/wait.h>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "tests/kit/child.h"

namespace {

using gpu::vkb::RING_HALF;
using vt::OwnDeviceTest;

// Frames alternate between the two slots, each frame waiting only for the
// frame before the last.
TEST_F(OwnDeviceTest, TwoSlotsAlternate) {
  Start();
  const gpu::Surface none{};
  EXPECT_EQ(b->slot_, 0);
  for (int i = 1; i <= 5; i++) {
    b->Present(none);
    EXPECT_EQ(b->slot_, i % 2);
    EXPECT_TRUE(b->recording_);
    EXPECT_TRUE(b->in_flight_[(i + 1) % 2]);
    EXPECT_FALSE(b->in_flight_[i % 2]);
    EXPECT_EQ(b->presents_, static_cast<uint32_t>(i));
    EXPECT_EQ(b->frame_no_, static_cast<uint32_t>(i));
  }
}

// A full half flushes once and the frame goes on in the same slot, from the
// half's start; the uploads land in the slot's own half.
TEST_F(OwnDeviceTest, FortyMegabyteUploadsFlushOnceInTheSameSlot) {
  Start();
  b->Present({});
  ASSERT_EQ(b->slot_, 1);
  const uint32_t submits = b->submits_;
  std::vector<uint8_t> mib(1u << 20, 0x5A);
  for (int i = 0; i < 40; i++) {
    VkDeviceSize at = 0;
    ASSERT_TRUE(b->Upload(mib.data(), mib.size(), 256, &at));
    EXPECT_GE(at, RING_HALF);
    EXPECT_LE(at + mib.size(), 2 * RING_HALF);
  }
  EXPECT_EQ(b->flushes_, 1u);
  EXPECT_EQ(b->submits_, submits + 1);
  EXPECT_EQ(b->slot_, 1);
  EXPECT_EQ(b->ring_used_, 8u << 20);
}

// A request larger than a half is refused before anything is written.
TEST_F(OwnDeviceTest, RequestLargerThanAHalfIsRefusedWithoutAWrite) {
  Start();
  memset(b->ring_ptr_, 0xC3, 2 * RING_HALF);
  std::vector<uint8_t> big((33u << 20), 0x11);
  VkDeviceSize at = 12345;
  EXPECT_FALSE(b->Upload(big.data(), big.size(), 16, &at));
  EXPECT_EQ(at, 12345u);
  EXPECT_EQ(b->ring_used_, 0u);
  EXPECT_EQ(b->flushes_, 0u);
  for (size_t i = 0; i < 2 * RING_HALF; i += 4096) ASSERT_EQ(b->ring_ptr_[i], 0xC3) << i;
  // Exactly a half still fits.
  EXPECT_TRUE(b->RingAlloc(RING_HALF, 16, &at));
}

// Flush twice in a row: the second submits an empty recording and waits.
TEST_F(OwnDeviceTest, FlushTwiceInARow) {
  Start();
  const uint32_t submits = b->submits_;
  b->Flush();
  b->Flush();
  EXPECT_EQ(b->submits_, submits + 2);
  EXPECT_TRUE(b->recording_);
  EXPECT_FALSE(b->in_flight_[0]);
  EXPECT_FALSE(b->in_flight_[1]);
}

// A split recording is submitted ahead of the slot's main buffer, and the
// extra buffer is reused in a later frame.
TEST_F(OwnDeviceTest, SplitRecordingsAreSubmittedAndReused) {
  Start();
  b->SplitRecording();
  b->SplitRecording();
  EXPECT_EQ(b->extra_used_[0], 2u);
  EXPECT_EQ(b->pre_submit_.size(), 2u);
  b->Present({});
  b->Present({});
  EXPECT_EQ(b->extra_used_[0], 0u);
  b->SplitRecording();
  EXPECT_EQ(b->extra_cmds_[0].size(), 2u);
  b->Flush();
}

// An image retired mid-frame lives until its frame's fence has been waited
// for; destroying it earlier would be flagged by the validation layer.
TEST_F(OwnDeviceTest, RetiredImageOutlivesItsFrame) {
  Start();
  gpu::vkb::Image img;
  ASSERT_TRUE(b->MakeImage(img, VK_FORMAT_B8G8R8A8_UNORM, 8, 8, 1, 1, false, false,
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1));
  b->Transition(img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkClearColorValue c = {};
  VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  b->d_.vkCmdClearColorImage(b->cmd_, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c, 1, &range);
  b->Retire(img);
  EXPECT_EQ(img.image, VK_NULL_HANDLE);
  ASSERT_EQ(b->retired_.size(), 1u);
  b->Present({});  // its frame is submitted, not yet waited for
  EXPECT_EQ(b->retired_.size(), 1u);
  b->Present({});  // that slot's fence has been waited for
  EXPECT_TRUE(b->retired_.empty());
}

// Without push descriptors a set per bind comes from the slot's pools: 2000
// binds make a second pool after 1024 sets, and the pools are reset with
// the slot.
TEST_F(OwnDeviceTest, TwoThousandBindsMakeASecondPool) {
  testkit::EnvVar no_push("VXM_D3D_NO_PUSH", "1");
  testing::internal::CaptureStderr();
  Start();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::output_count(out, "[D3D] no push descriptors: a descriptor set per draw\n"), 1u);
  EXPECT_FALSE(b->push_desc_);
  gpu::vkb::VulkanBackend::Writes writes;
  b->BaseWrites(writes);
  const VkWriteDescriptorSet* w = writes.w;
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(b->BindDescriptors(10, w)) << i;
  EXPECT_EQ(b->desc_pools_[0].size(), 2u);
  EXPECT_EQ(b->desc_pool_next_[0], 1u);
  b->Present({});
  b->Present({});
  EXPECT_EQ(b->desc_pool_next_[0], 0u);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(b->BindDescriptors(10, w));
  EXPECT_EQ(b->desc_pools_[0].size(), 2u);
  b->Flush();
}

// ---- The fence wait ----------------------------------------------------------------

// Timeouts go on in one-second slices with a line every ten seconds; success
// returns; a lost device is fatal with the call named.
TEST(FenceWait, ResultTable) {
  int calls = 0;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(gpu::vkb::WaitSliced(
      [&](uint64_t timeout) {
        EXPECT_EQ(timeout, 1000000000u);
        return ++calls <= 25 ? VK_TIMEOUT : VK_SUCCESS;
      },
      1));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 26);
  EXPECT_EQ(out,
            "[D3D] frame slot 1: still waiting for the GPU after 10 s\n"
            "[D3D] frame slot 1: still waiting for the GPU after 20 s\n");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(gpu::vkb::WaitSliced([](uint64_t) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; }, 0));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("vkWaitForFences failed (-2)"), std::string::npos);

  const testkit::ChildResult lost = testkit::run_child([] {
    gpu::vkb::WaitSliced([](uint64_t) { return VK_ERROR_DEVICE_LOST; }, 0);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(lost.status));
  EXPECT_EQ(WEXITSTATUS(lost.status), 1);
  EXPECT_EQ(lost.output, "[D3D] The Vulkan device was lost (vkWaitForFences).\n");
}

}  // namespace
