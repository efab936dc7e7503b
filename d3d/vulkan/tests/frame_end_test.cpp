// Visibility results, render quality and the bookkeeping of the frame's end.
#include <thread>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "runtime/recomp.h"
#include "tests/kit/child.h"

namespace {

using gpu::vkb::VIS_STAMP;
using vt::OwnDeviceTest;

class FrameEndTest : public OwnDeviceTest {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    Start();
  }
  vt::GuestRam ram_;
};

// A test with no draws writes 0 pixels, a zero word and the stamp once the
// slot that ended it has been read back.
TEST_F(FrameEndTest, VisibilityTestWithoutDrawsReportsZero) {
  const uint32_t record = 0x2000;
  memset(guest_ptr(record), 0xAA, 16);
  b->BeginVisibilityTest();
  b->EndVisibilityTest(record);
  b->Present({});
  EXPECT_EQ(guest_read32(record + 8), 0xAAAAAAAAu);  // its slot is still in flight
  b->Present({});
  EXPECT_EQ(guest_read64(record), VIS_STAMP);
  EXPECT_EQ(guest_read32(record + 8), 0u);
  EXPECT_EQ(guest_read32(record + 12), 0u);
  // A record outside guest memory is reported, not written.
  b->BeginVisibilityTest();
  b->EndVisibilityTest(0xFFFFFFF8);
  testing::internal::CaptureStderr();
  b->Flush();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("outside guest memory"), std::string::npos);
}

// A reader polling the stamp never sees it paired with a stale count.
TEST_F(FrameEndTest, PollingReaderNeverSeesAStaleCount) {
  const uint32_t record = 0x3000;
  constexpr uint32_t ROUNDS = 3000;
  std::atomic<uint32_t> round{0}, checked{0}, bad{0};
  std::thread reader([&] {
    for (uint32_t r = 1; r <= ROUNDS; r++) {
      while (round.load() != r) std::this_thread::yield();
      const auto* stamp = reinterpret_cast<const std::atomic<uint64_t>*>(guest_ptr(record));
      while (stamp->load(std::memory_order_acquire) != VIS_STAMP) {
      }
      if (guest_read32(record + 8) != r * 7) bad++;
      checked = r;
    }
  });
  for (uint32_t r = 1; r <= ROUNDS; r++) {
    memset(guest_ptr(record), 0, 8);
    guest_write32(record + 8, 0xFFFFFFFF);
    b->vis_sums_[r] = r * 7.0;
    b->vis_ended_[0].push_back({r, record});
    round = r;
    b->ReadVisibility(0);
    while (checked.load() != r) std::this_thread::yield();
  }
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
}

// Past 256 sums only tests older than every listed or open test are dropped.
TEST_F(FrameEndTest, VisSumsOverflowKeepsOpenAndPendingTests) {
  for (uint32_t t = 1; t <= 300; t++) b->vis_sums_[t] = t;
  b->vis_queries_[1].push_back({250, 1.0f});
  b->vis_ended_[0].push_back({260, 0});
  b->DropStaleSums();
  EXPECT_EQ(b->vis_sums_.size(), 51u);
  EXPECT_EQ(b->vis_sums_.begin()->first, 250u);
  b->vis_queries_[1].clear();
  b->vis_ended_[0].clear();
  for (uint32_t t = 1; t <= 300; t++) b->vis_sums_[t] = t;
  b->vis_on_ = true;
  b->vis_test_ = 299;
  b->DropStaleSums();
  EXPECT_EQ(b->vis_sums_.size(), 2u);
  b->vis_on_ = false;
  b->DropStaleSums();  // 256 or fewer: kept
  EXPECT_EQ(b->vis_sums_.size(), 2u);
}

// Sample counts fall to what the device's attachments support (lavapipe: 1
// and 4).
TEST_F(FrameEndTest, SampleCountsFallToSupportedOnes) {
  const struct {
    int32_t asked, got;
  } rows[] = {{1, 1}, {2, 1}, {4, 4}, {8, 4}};
  for (const auto& row : rows) {
    nv2a_set_quality(2, 16, 3, row.asked);
    b->ReadQuality();
    EXPECT_EQ(b->samples_, row.got) << row.asked;
    EXPECT_EQ(b->render_scale_, 2);
    EXPECT_EQ(b->shadow_scale_, 3);
    EXPECT_EQ(b->anisotropy_, 16);
  }
}

TEST(Quality, ScaleParseTable) {
  const struct {
    const char* text;
    int32_t scale;
  } rows[] = {{"0", 1}, {"abc", 1}, {"25", 10}, {"3", 3}, {"-4", 1}, {"10", 10}};
  for (const auto& row : rows) EXPECT_EQ(gpu::vkb::ParseScale(row.text), row.scale) << row.text;
}

// VXM_D3D_SCALE overrides the settings' render scale.
TEST_F(OwnDeviceTest, ScaleOverride) {
  testkit::EnvVar scale("VXM_D3D_SCALE", "25");
  Start();
  EXPECT_EQ(b->render_scale_, 10);
}

// VXM_D3D_QUALITY_FLIP alternates every N x 60 frames from the first read.
TEST_F(OwnDeviceTest, QualityFlipAlternatesByFrame) {
  testkit::EnvVar flip("VXM_D3D_QUALITY_FLIP", "2");
  nv2a_set_quality(1, 0, 1, 1);
  Start();
  const struct {
    uint32_t frame;
    bool flipped;
  } rows[] = {{0, false}, {119, false}, {120, true}, {239, true}, {240, false}, {360, true}};
  for (const auto& row : rows) {
    b->frame_no_ = row.frame;
    b->ReadQuality();
    EXPECT_EQ(b->render_scale_, row.flipped ? 3 : 1) << row.frame;
    EXPECT_EQ(b->samples_, row.flipped ? 4 : 1) << row.frame;
  }
}

// The statistics lines every 60 frames, the texture statistics every 60
// presents, and the frame dump of every frame (VXM_D3D_DUMP_EVERY 0 as 1).
TEST_F(OwnDeviceTest, StatisticsAndFrameDumps) {
  testkit::EnvVar stats("VXM_D3D_STATS", "1");
  testkit::EnvVar texstats("VXM_D3D_TEXSTATS", "1");
  testkit::EnvVar dump("VXM_D3D_DUMP", dir_.path().c_str());
  testkit::EnvVar from("VXM_D3D_DUMP_FROM", "58");
  testkit::EnvVar count("VXM_D3D_DUMP_COUNT", "2");
  testkit::EnvVar every("VXM_D3D_DUMP_EVERY", "0");
  vt::GuestRam ram;
  Start();
  gpu::State s;
  s.render_target = vt::MakeSurface(0x1000, 0x00100000, 64, 64);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 61; i++) {
    b->Clear(s, 0, nullptr, 0xF0, 0xFF204060, 1, 0);
    b->Draw(s, 5, 0, 3, nullptr);
    b->Present(s.render_target);
  }
  const std::string out = testing::internal::GetCapturedStderr();
  // The draw has no vertex data: it is counted as not assembled.
  EXPECT_EQ(testkit::output_count(out, "[D3D] frame 60: 1 draws (1 not assembled, 0 no target, 0 no pipeline, 0 "
                                       "drawn), front 00100000; draws by target:\n"),
            1u)
      << out;
  EXPECT_EQ(testkit::output_count(out, "[D3D] render passes 1; per frame over the last 60: GPU "), 1u) << out;
  EXPECT_EQ(testkit::output_count(out, "[D3D] constants reused 0, copied 0\n"), 1u);
  EXPECT_EQ(testkit::output_count(out, "[TEXSTATS] frame 1: 0 textures, ~0 MB, 0 evicted; 1 targets, ~0 MB\n"), 1u)
      << out;
  EXPECT_EQ(testkit::output_count(out, "[TEXSTATS] frame 61: "), 1u);
  EXPECT_EQ(testkit::output_count(out, "[TEXSTATS] heap0 usage "), 2u);
  EXPECT_GT(b->gpu_ns_ + b->stat_frames_, 0u);
  for (const char* name : {"frame_00057.ppm", "frame_00060.ppm"}) EXPECT_EQ(vt::ReadFile(dir_ / name), "") << name;
  for (const char* name : {"frame_00058.ppm", "frame_00059.ppm"}) {
    const vt::Picture p = vt::ReadPnm(dir_ / name);
    ASSERT_EQ(p.width, 64u) << name;
    EXPECT_EQ(p.at(1, 1)[0], 0x20);
  }
}

// Textures unused for more than the age are retired and freed after their
// frame; VXM_D3D_NO_EVICT keeps them.
TEST_F(FrameEndTest, EvictionByAge) {
  gpu::vkb::TextureEntry& e = b->textures_[0x1234];
  ASSERT_TRUE(b->MakeImage(e.image, VK_FORMAT_B8G8R8A8_UNORM, 4, 4, 1, 1, false, false, VK_IMAGE_USAGE_SAMPLED_BIT, 1));
  e.used = 100;
  b->presents_ = 1900;
  EXPECT_EQ(b->EvictTextures(1800), 0u);
  b->no_evict_ = true;
  b->presents_ = 1901;
  EXPECT_EQ(b->EvictTextures(1800), 0u);
  b->no_evict_ = false;
  EXPECT_EQ(b->EvictTextures(1800), 1u);
  EXPECT_TRUE(b->textures_.empty());
  EXPECT_EQ(b->retired_.size(), 1u);
  b->Present({});
  b->Present({});
  EXPECT_TRUE(b->retired_.empty());
}

// While holding, a texture lives 1800 presents per picture of a recorded
// frame: the eviction of every 60th present uses that age.
TEST_F(FrameEndTest, EvictionAgeWhileHolding) {
  gpu::vkb::TextureEntry& e = b->textures_[0x1234];
  ASSERT_TRUE(b->MakeImage(e.image, VK_FORMAT_B8G8R8A8_UNORM, 4, 4, 1, 1, false, false, VK_IMAGE_USAGE_SAMPLED_BIT, 1));
  e.used = 0;
  b->SetHold(true);
  b->Pictures(2);
  b->presents_ = 3540;  // 3540 > 1800, not above 3600
  b->Present({});
  EXPECT_EQ(b->textures_.size(), 1u);
  b->presents_ = 3660;
  b->Present({});
  EXPECT_TRUE(b->textures_.empty());
}

// vxm_frame_done_2d: at least one draw, fewer than 30 of them 3D and no draw
// with the HUD in play; both counters start again at every present.
TEST_F(FrameEndTest, FrameDone2dTable) {
  const gpu::ShellHooks& h = gpu::Hooks();
  const struct {
    uint32_t draws, draws_3d;
    bool hud;
    int32_t done;
  } rows[] = {{10, 29, false, 1}, {40, 30, false, 0}, {0, 0, false, 0}, {1, 0, false, 1}, {5, 2, true, 0}};
  for (const auto& r : rows) {
    *h.frame_draws = r.draws;
    *h.frame_3d_draws = r.draws_3d;
    b->hud_seen_ = r.hud;
    b->Present({});
    EXPECT_EQ(*h.frame_done_2d, r.done) << r.draws << " " << r.draws_3d << " " << r.hud;
    EXPECT_EQ(*h.frame_draws, 0u);
    EXPECT_EQ(*h.frame_3d_draws, 0u);
    EXPECT_FALSE(b->hud_seen_);
  }
}

// The allocator refuses requests past its live-allocation limit before the
// driver sees them, and counts blocks and allocations.
TEST_F(FrameEndTest, AllocatorLimitAndCounts) {
  NV2AVkStatistics st;
  nv2a_vk_mem_get_statistics(b->vma_, &st);
  EXPECT_EQ(st.allocation_count, nv2a_vk_mem_allocation_count(b->vma_));
  EXPECT_EQ(st.block_count, st.allocation_count);
  EXPECT_GT(st.block_bytes, 0u);
  EXPECT_TRUE(nv2a_vk_mem_allocation_flags(b->vma_, b->ring_mem_) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  EXPECT_TRUE(nv2a_vk_mem_allocation_flags(b->vma_, b->blank_.mem) & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  EXPECT_EQ(nv2a_vk_mem_allocation_flags(b->vma_, nullptr), 0u);
  nv2a_vk_mem_set_allocation_limit(b->vma_, st.allocation_count);
  gpu::vkb::Image img;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b->MakeImage(img, VK_FORMAT_B8G8R8A8_UNORM, 4, 4, 1, 1, false, false, VK_IMAGE_USAGE_SAMPLED_BIT, 1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed (-10)"), std::string::npos);
  EXPECT_EQ(nv2a_vk_mem_allocation_count(b->vma_), st.allocation_count);
  nv2a_vk_mem_set_allocation_limit(b->vma_, st.allocation_count + 1);
  ASSERT_TRUE(b->MakeImage(img, VK_FORMAT_B8G8R8A8_UNORM, 4, 4, 1, 1, false, false, VK_IMAGE_USAGE_SAMPLED_BIT, 1));
  b->DestroyImage(img);
}

}  // namespace
