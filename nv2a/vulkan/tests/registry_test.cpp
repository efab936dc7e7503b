// The renderer through the model's registry on lavapipe: start, a switch to
// the Null renderer and back through the configuration, teardown. The
// validation layer reports any object left when the device goes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nv2a/vulkan/renderer.h"

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = nv2a_vk_state();
    d->vram.size = 128ull << 20;
    g_config.renderer = PGRAPH_RENDERER_VULKAN;
    g_config.validation = vxm_env_set("NV2A_VK_VALIDATION");
    g_config.surface_scale = 1;
    pgraph_init(d);
  }
  // Plays the FIFO thread until the configured renderer runs.
  void switch_to(int32_t id) {
    std::atomic_ref<int32_t>(g_config.renderer).store(id);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> hold(d->pfifo.lock);
        pgraph_process_pending(d);
        if (d->pgraph.renderer && d->pgraph.renderer->type == static_cast<uint32_t>(id) &&
            d->pgraph.renderer_switch_phase == PGRAPH_SWITCH_IDLE)
          return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the switch to renderer " << id << " did not happen";
  }
  NV2ADeviceState* d = nullptr;
};

TEST_F(RegistryTest, StartSwitchToNullAndBackThenFinalize) {
  pgraph_init_thread(d);
  ASSERT_NE(d->pgraph.renderer, nullptr);
  EXPECT_STREQ(d->pgraph.renderer->name, "Vulkan");
  EXPECT_EQ(d->pgraph.renderer->type, PGRAPH_RENDERER_VULKAN);
  ASSERT_NE(pgraph_vk_state(&d->pgraph), nullptr);
  EXPECT_EQ(nv2a_vk_share(nullptr), 1);

  switch_to(PGRAPH_RENDERER_NULL);
  EXPECT_EQ(d->pgraph.renderer_state, nullptr);
  EXPECT_EQ(nv2a_vk_share(nullptr), 0);

  switch_to(PGRAPH_RENDERER_VULKAN);
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(nv2a_vk_share(nullptr), 1);
  // Work reaches the device after the switch back.
  pgraph_vk_begin_command_buffer(&d->pgraph);
  pgraph_vk_renderer_flip_stall(d);
  EXPECT_EQ(r->queue_submits, 1u);

  pgraph_destroy(&d->pgraph);
  EXPECT_EQ(d->pgraph.renderer_state, nullptr);
}

}  // namespace
