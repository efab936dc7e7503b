// The bring-up on lavapipe and the share record other renderers poll.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "nv2a/vulkan/tests/vk_fixture.h"

namespace {

using ShareTest = VkRendererTest;

// A poller must never see status 1 with a partly written record, and 0 must
// leave its record alone.
TEST_F(ShareTest, PollerSeesZeroThenOneWithACompleteRecord) {
  std::atomic<bool> start{false};
  std::atomic<int> zeros{0}, bad{0};
  NV2AVkShare seen;
  std::thread poller([&] {
    start = true;
    NV2AVkShare rec;
    // Until the status leaves 0: the bring-up below makes it 1.
    for (;;) {
      memset(&rec, 0xAB, sizeof rec);
      const int status = nv2a_vk_share(&rec);
      if (status == 0) {
        zeros++;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&rec);
        for (size_t i = 0; i < sizeof rec; i++) {
          if (p[i] != 0xAB) bad++;
        }
      } else if (status == 1) {
        if (!rec.instance || !rec.physical_device || !rec.device || !rec.queue ||
            rec.api_version < VK_API_VERSION_1_1)
          bad++;
        seen = rec;
        return;
      } else {
        bad++;
        return;
      }
    }
  });
  while (!start) std::this_thread::yield();
  while (zeros == 0) std::this_thread::yield();
  bring_up(false);
  poller.join();
  EXPECT_EQ(bad, 0);
  ASSERT_EQ(nv2a_vk_share(nullptr), 1);
  EXPECT_EQ(seen.instance, reinterpret_cast<VkInstance_T*>(r->instance));
  EXPECT_EQ(seen.device, reinterpret_cast<VkDevice_T*>(r->device));
  EXPECT_EQ(seen.queue, reinterpret_cast<VkQueue_T*>(r->queue));
  EXPECT_EQ(seen.queue_family, r->queue_family);
  EXPECT_EQ(seen.api_version, r->api_version);
  // lavapipe: Vulkan 1.3 with both features, and push descriptors.
  EXPECT_GE(seen.api_version, VK_API_VERSION_1_3);
  EXPECT_EQ(seen.dynamic_rendering_usable, 1);
  EXPECT_EQ(seen.push_descriptors, 1);
  EXPECT_TRUE(r->custom_border_color);
  EXPECT_FALSE(r->memory_budget);
  EXPECT_TRUE(r->debug_utils);
  ASSERT_NE(nv2a_vk_missing_draw_features(), nullptr);
  EXPECT_STREQ(nv2a_vk_missing_draw_features(), "");
  EXPECT_STREQ(g_config.preferred_device, r->device_properties.deviceName);
}

// The system loader's lookup, minus the instance-version query: a Vulkan 1.0
// loader.
PFN_vkGetInstanceProcAddr g_real = nullptr;
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL loader_without_version(VkInstance instance,
                                                                const char* name) {
  if (strcmp(name, "vkEnumerateInstanceVersion") == 0) return nullptr;
  return g_real(instance, name);
}

TEST_F(ShareTest, LoaderWithoutVersionQueryFailsAndSaysSo) {
  void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  g_real = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
  nv2a_vk_set_custom_loader(loader_without_version);
  const std::string err = bring_up_instance();
  nv2a_vk_set_custom_loader(nullptr);
  EXPECT_EQ(err, "Failed to initialize Vulkan renderer: Vulkan 1.1 or higher is required");
  EXPECT_EQ(nv2a_vk_share(nullptr), -1);
  EXPECT_EQ(r->instance, VK_NULL_HANDLE);
  dlclose(lib);
}

// NV2A_VK_NO13 caps the instance at 1.2; the two extensions then carry
// dynamic rendering and synchronization2, and the record still says usable.
TEST_F(ShareTest, No13GivesAVulkan12InstanceWithTheExtensions) {
  setenv("NV2A_VK_NO13", "1", 1);
  ASSERT_EQ(pgraph_vk_version_cap(), VK_API_VERSION_1_2) << "read before this test set it";
  testing::internal::CaptureStderr();
  bring_up(false);
  const std::string out = testing::internal::GetCapturedStderr();
  NV2AVkShare share;
  ASSERT_EQ(nv2a_vk_share(&share), 1);
  EXPECT_EQ(VK_API_VERSION_MINOR(share.api_version), 2u);
  EXPECT_EQ(share.dynamic_rendering_usable, 1);
  EXPECT_NE(out.find("- VK_KHR_dynamic_rendering\n"), std::string::npos) << out;
  EXPECT_NE(out.find("- VK_KHR_synchronization2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("through extensions (Vulkan 1.2)"), std::string::npos) << out;
  EXPECT_NE(vkCmdBeginRendering, nullptr);
  EXPECT_NE(vkCmdPipelineBarrier2, nullptr);
}

// Without a validation switch no layer and no messenger are made.
TEST_F(ShareTest, ValidationOffMakesNoMessenger) {
  unsetenv("NV2A_VK_VALIDATION");
  bring_up(false);
  EXPECT_FALSE(r->debug_utils);
  EXPECT_EQ(r->debug_messenger, VK_NULL_HANDLE);
}

}  // namespace
