// The whole Vulkan renderer from the registry over the device fixture's guest
// memory, set up through PGRAPH's own methods: one DMA object over all of
// guest memory, the 3D class on subchannel 0.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "nv2a/device/tests/device_fixture.h"
#include "nv2a/vulkan/renderer.h"

namespace nv2a_test {

constexpr uint32_t METHOD_DMA = 0x10;  // the DMA object's PRAMIN offset

// One run of incrementing method words on subchannel 0.
inline void send_methods(NV2ADeviceState* d, uint32_t method, const std::vector<uint32_t>& words) {
  std::lock_guard<std::mutex> hold(d->pgraph.lock);
  size_t at = 0;
  while (at < words.size())
    at += pgraph_method(d, 0, method + 4 * static_cast<uint32_t>(at), words[at], words.data() + at,
                        words.size() - at, words.size() - at, true);
}

// The renderer at that scale with colour writes on and every DMA slot on the
// one object; fails the test when it does not start.
inline void start_vulkan_renderer(NV2ADeviceState* d, std::vector<uint8_t>& ramin, uint32_t scale) {
  g_config.renderer = PGRAPH_RENDERER_VULKAN;
  g_config.validation = vxm_env_set("NV2A_VK_VALIDATION");
  g_config.surface_scale = static_cast<int>(scale);
  pgraph_init(d);
  nv2a_vk_set_draws_off(0);
  ASSERT_TRUE(pgraph_try_configured_renderer(&d->pgraph));
  ASSERT_EQ(d->pgraph.renderer->type, PGRAPH_RENDERER_VULKAN);
  const uint32_t obj[3] = {0x3D, 0x7FFFFFF, 0};
  memcpy(ramin.data() + METHOD_DMA, obj, sizeof obj);
  d->pgraph.regs[0x160] = 0x97;
  for (uint32_t m : {0x184u, 0x188u, 0x194u, 0x198u, 0x19Cu, 0x1A8u}) send_methods(d, m, {METHOD_DMA});
  pgraph_reg_set(&d->pgraph, 0x194C, 0xFu << 26);  // colour writes: clears mark the surface drawn
}

}  // namespace nv2a_test
