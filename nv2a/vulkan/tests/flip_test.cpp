// Flip accounting, early present, the pending-work pump and the quality change
// on a renderer state without a device (a finish with no open command buffer
// touches no Vulkan object). The surfaces and the display answer through the
// renderer's display seam; the windowless presenter counts presents.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nv2a/vulkan/renderer.h"

namespace {

constexpr uint64_t A = 0x00100000;
constexpr uint64_t B = 0x00300000;
constexpr uint64_t SURFACE_SIZE = 0x00100000;

uint64_t g_bound = 0;  // guest address of the bound colour surface, 0: none
int g_renders = 0;
int64_t g_now_ns = 1000000000;

bool bound_surface(NV2ADeviceState*, uint64_t* addr, uint64_t* size) {
  *addr = g_bound;
  *size = SURFACE_SIZE;
  return g_bound != 0;
}
bool display_render(NV2ADeviceState*, uint64_t) {
  g_renders++;
  return true;
}
int64_t fake_now(void) { return g_now_ns; }

class FlipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = nv2a_vk_state();
    pg = &d->pgraph;
    r = new NV2AVkRendererState{};
    r->surface_scale = 1;
    r->shadow_scale = 1;
    pg->renderer_state = r;
    saved_seam = pgraph_vk_display_seam;
    pgraph_vk_display_seam.bound_color_surface = bound_surface;
    pgraph_vk_display_seam.display_render = display_render;
    nv2a_clock_override(fake_now);
    nv2a_pcrtc_start_writes = 0;
    nv2a_present_due_us = 0;
    nv2a_vblank_us = 0;
    nv2a_early_presents = 0;
    g_bound = 0;
  }
  void TearDown() override {
    nv2a_clock_override(nullptr);
    pgraph_vk_display_seam = saved_seam;
    pg->renderer_state = nullptr;
    delete r;
    unsetenv("NV2A_EARLY_PRESENT");
    unsetenv("NV2A_PACE_PRESENT");
  }
  void switches(const char* early, const char* pace) {
    if (early) setenv("NV2A_EARLY_PRESENT", early, 1);
    if (pace) setenv("NV2A_PACE_PRESENT", pace, 1);
    pgraph_vk_early_present_reset();
  }
  // A flip stall, after a scanout-start write when the game made one.
  void flip(bool scanout_write) {
    if (scanout_write) nv2a_pcrtc_start_writes++;
    pgraph_vk_renderer_flip_stall(d);
  }
  // The FIFO thread's pump, PFIFO lock held as it holds it.
  void pump() {
    std::lock_guard<std::mutex> hold(d->pfifo.lock);
    pgraph_vk_renderer_process_pending(d);
  }
  // A present the vertical blank asks for, with the scanout at that address.
  void vblank_sync(uint64_t scanout) {
    d->pcrtc.start = scanout;
    pg->present_request = 1;
    pump();
    EXPECT_EQ(pg->present_request, 0);
    EXPECT_EQ(pg->present_complete.flag, 1);
  }
  uint64_t presents() { return nv2a_host_vk_present_count(); }

  NV2ADeviceState* d = nullptr;
  NV2APgraphState* pg = nullptr;
  NV2AVkRendererState* r = nullptr;
  NV2AVkDisplaySeam saved_seam;
};

// A frame is steady while every flip stall came with a scanout write; one
// stall without a write marks the following frames unsteady.
TEST_F(FlipTest, SteadyFramesFollowTheScanoutWrites) {
  switches(nullptr, nullptr);
  flip(true);
  EXPECT_TRUE(pgraph_vk_flip_stats().steady);
  flip(true);
  EXPECT_TRUE(pgraph_vk_flip_stats().steady);
  flip(false);
  EXPECT_FALSE(pgraph_vk_flip_stats().steady);
  flip(true);
  EXPECT_FALSE(pgraph_vk_flip_stats().steady);
  EXPECT_EQ(pgraph_vk_flip_stats().flip_stalls, 4);
  EXPECT_EQ(pgraph_vk_flip_stats().fill, 4);
  for (int i = 0; i < 200; i++) flip(true);
  EXPECT_EQ(pgraph_vk_flip_stats().fill, 120);
  // The unsteady entries have left the ring of 120.
  EXPECT_TRUE(pgraph_vk_flip_stats().steady);
}

// A fifth distinct scanout address drops the oldest; a known one is not
// added again. Every plain sync renders and presents.
TEST_F(FlipTest, FifthScanoutAddressDropsTheOldest) {
  switches(nullptr, nullptr);
  const uint64_t before = presents();
  for (uint64_t a : {A, B, A + 0x1000, B + 0x1000, A, A + 0x2000}) vblank_sync(a);
  const NV2AVkFlipStats s = pgraph_vk_flip_stats();
  ASSERT_EQ(s.recent_count, 4);
  const uint64_t want[4] = {B, A + 0x1000, B + 0x1000, A + 0x2000};
  for (int i = 0; i < 4; i++) EXPECT_EQ(s.recent[i], want[i]) << i;
  EXPECT_EQ(presents() - before, 6u);
  EXPECT_EQ(g_renders, 6);
}

// Without NV2A_EARLY_PRESENT a flip stall never presents, yet it finishes and
// counts.
TEST_F(FlipTest, NoEarlyPresentWithoutTheSwitch) {
  switches(nullptr, nullptr);
  vblank_sync(A);
  vblank_sync(B);
  g_bound = A;
  const uint64_t before = presents();
  for (int i = 0; i < 3; i++) flip(true);
  EXPECT_EQ(presents(), before);
  EXPECT_EQ(nv2a_early_presents, 0u);
  EXPECT_EQ(r->finish_tail_runs, 3u);
  EXPECT_EQ(pgraph_vk_flip_stats().flip_stalls, 3);
}

// With pacing off the early picture is shown at once, and the next sync for
// that address shows nothing more.
TEST_F(FlipTest, EarlyPresentWithoutPacingShowsAtOnce) {
  switches("1", "0");
  vblank_sync(A);
  vblank_sync(B);  // the scanout now shows B; the game draws into A
  g_bound = A;
  nv2a_vblank_us = g_now_ns / 1000 - 100;
  const uint64_t before = presents();
  flip(true);
  EXPECT_EQ(nv2a_early_presents, 1u);
  EXPECT_EQ(presents(), before + 1);
  EXPECT_EQ(nv2a_present_due_us, 0u);
  EXPECT_TRUE(pgraph_vk_flip_stats().presented);
  vblank_sync(A);  // the flip reached the scanout: already on screen
  EXPECT_EQ(presents(), before + 1);
  EXPECT_FALSE(pgraph_vk_flip_stats().presented);
  vblank_sync(B);
  EXPECT_EQ(presents(), before + 2);
}

// With pacing on the early picture waits for its due time, which the pump
// then meets; a scanout that never reaches it is given up after the fourth
// sync.
TEST_F(FlipTest, PacedEarlyPresentWaitsForItsDueTime) {
  switches("1", nullptr);
  vblank_sync(A);
  vblank_sync(B);
  g_bound = A;
  nv2a_vblank_us = g_now_ns / 1000 - 100;
  const uint64_t before = presents();
  flip(true);
  EXPECT_EQ(nv2a_early_presents, 1u);
  EXPECT_EQ(presents(), before);
  EXPECT_EQ(nv2a_present_due_us, nv2a_vblank_us + 500);
  pump();  // not due yet
  EXPECT_EQ(presents(), before);
  g_now_ns += 1000 * 1000;
  pump();
  EXPECT_EQ(presents(), before + 1);
  EXPECT_EQ(nv2a_present_due_us, 0u);
  // The scanout stays on B: three misses show nothing, the fourth gives up.
  for (int i = 0; i < 3; i++) vblank_sync(B);
  EXPECT_EQ(presents(), before + 1);
  vblank_sync(B);
  EXPECT_EQ(presents(), before + 2);
  EXPECT_FALSE(pgraph_vk_flip_stats().presented);
}

// A quality change asks for a download and a flush; only a smoothing change
// drops textures; scales are kept within 1 to 10.
TEST_F(FlipTest, QualityChangeRequestsDownloadAndFlush) {
  pgraph_vk_apply_quality(d, 1, 0, 1);
  EXPECT_EQ(pg->flush_pending, 0) << "nothing changed";
  pgraph_vk_apply_quality(d, 1, 0, 4);
  EXPECT_EQ(pg->flush_pending, 1);
  EXPECT_TRUE(r->download_dirty_surfaces_pending);
  EXPECT_FALSE(r->drop_textures);
  EXPECT_EQ(pgraph_vk_shadow_scale, 4);
  pump();
  EXPECT_EQ(pg->flush_pending, 0);
  EXPECT_EQ(pg->flush_complete.flag, 1);
  EXPECT_EQ(r->dirty_surfaces_download_complete.flag, 1);
  EXPECT_FALSE(r->download_dirty_surfaces_pending);

  pgraph_vk_apply_quality(d, 0, 1, 11);
  EXPECT_EQ(r->surface_scale, 1);
  EXPECT_EQ(r->shadow_scale, 10);
  EXPECT_TRUE(r->drop_textures);
  pgraph_vk_apply_quality(d, 11, 1, 0);
  EXPECT_EQ(r->surface_scale, 10);
  EXPECT_EQ(r->shadow_scale, 1);
  EXPECT_EQ(g_config.surface_scale, 10);
  pump();
  EXPECT_FALSE(r->drop_textures);
}

// Slot 12 arms the download, slot 13 returns once the pump has done it.
TEST_F(FlipTest, DownloadBeforeStateSaveCompletesThroughThePump) {
  pgraph_vk_renderer_request_download(d);
  EXPECT_EQ(r->dirty_surfaces_download_complete.flag, 0);
  pump();
  pgraph_vk_renderer_wait_download(d);
  EXPECT_EQ(pgraph_vk_renderer_framebuffer_surface(d), 0);
}

}  // namespace
