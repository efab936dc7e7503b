// Init in both modes, the share handshake and teardown of back ends that
// never started.
#include <sys/wait.h>

#include <cstring>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "nv2a/vulkan/presenter.h"
#include "tests/kit/child.h"

namespace {

using vt::OwnDeviceTest;
using vt::SharedTest;
using vt::VulkanBackend;

// The shared device is used as it is, the NV2A renderer stops drawing while
// the back end lives and draws again afterwards, and the external picture is
// withdrawn at destruction.
TEST_F(SharedTest, InitUsesTheNv2aDeviceAndGivesItBackAtDestruction) {
  nv2a_vk_set_draws_off(0);
  b = std::make_unique<VulkanBackend>();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(b->Init(640, 480));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(b->shared_);
  EXPECT_EQ(b->dev_, r->device);
  EXPECT_EQ(b->queue_, r->queue);
  const std::string line = std::string("[D3D] vulkan: ") + r->device_properties.deviceName +
                           " (the NV2A renderer's device)\n";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(nv2a_vk_draws_off(), 1);
  const uint64_t before = nv2a_present_now_us();
  b->Flush();
  b.reset();
  EXPECT_EQ(nv2a_vk_draws_off(), 0);
  EXPECT_GE(nv2a_ext_set_us, before);
  EXPECT_EQ(nv2a_present::current().image, 0u);
}

// A Vulkan 1.2 shared device reaches dynamic rendering and synchronization2
// through the extensions' entry points; a pass, a clear and a flush stay
// validation-clean.
TEST_F(SharedTest, DISABLED_No13DrawsThroughTheExtensionEntryPoints) {
  ASSERT_EQ(pgraph_vk_version_cap(), VK_API_VERSION_1_2) << "NV2A_VK_NO13 must be set for this test";
  vt::GuestRam ram;
  b = std::make_unique<VulkanBackend>();
  ASSERT_TRUE(b->Init(640, 480));
  EXPECT_LT(b->api_, VK_API_VERSION_1_3);
  EXPECT_EQ(b->d_.vkCmdBeginRendering,
            reinterpret_cast<PFN_vkCmdBeginRendering>(vkGetDeviceProcAddr(b->dev_, "vkCmdBeginRenderingKHR")));
  gpu::State state;
  state.render_target = vt::MakeSurface(0x1000, 0x00100000, 640, 480);
  b->Clear(state, 0, nullptr, 0xF0, 0xFF336699, 1.0f, 0);
  b->Flush();
  b->Present(state.render_target);
  b->Present(state.render_target);
}

// VXM_RENDERER other than "d3d": an own instance and device, named without
// the shared suffix, and the NV2A renderer keeps drawing.
TEST_F(OwnDeviceTest, OwnDeviceForEveryOtherRendererValue) {
  for (const char* value : {static_cast<const char*>(nullptr), "mirror", "nv2a", ""}) {
    SCOPED_TRACE(value ? value : "(unset)");
    testkit::EnvVar renderer("VXM_RENDERER", value);
    nv2a_vk_set_draws_off(0);
    testing::internal::CaptureStderr();
    Start();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(b->inst_, VK_NULL_HANDLE);
    EXPECT_NE(out.find(std::string("[D3D] vulkan: ") + b->device_name_ + "\n"), std::string::npos) << out;
    EXPECT_EQ(nv2a_vk_draws_off(), 0);
    // The device facts are what was enabled.
    EXPECT_EQ(b->anisotropy_ok_, b->enabled_.samplerAnisotropy != 0);
    EXPECT_TRUE(b->push_desc_);
    b.reset();
  }
}

// The validation log this fixture reads is live: a bad flag is reported
// there.
TEST_F(OwnDeviceTest, ValidationLogReportsErrors) {
  Start();
  VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  fci.flags = 0x80;
  VkFence fence = VK_NULL_HANDLE;
  b->d_.vkCreateFence(b->dev_, &fci, nullptr, &fence);
  if (fence) b->d_.vkDestroyFence(b->dev_, fence, nullptr);
  b.reset();
  EXPECT_NE(ValidationLog().find("VUID-VkFenceCreateInfo-flags-parameter"), std::string::npos);
  std::remove((dir_ / "validation.log").c_str());
}

// ---- The handshake ---------------------------------------------------------------

NV2AVkShare g_fake;
int g_fake_status;
int FakeShare(NV2AVkShare* share) {
  if (g_fake_status == 1 && share) *share = g_fake;
  return g_fake_status;
}

struct HandshakeRow {
  const char* name;
  int status;
  uint8_t usable;
  const char* fatal;  // null: no fatal line, Init returns false with the retry flag
};

// The two fatal messages end the process with status 1; status 0 asks for a
// retry and makes nothing.
TEST(Handshake, StatusTable) {
  testkit::EnvVar renderer("VXM_RENDERER", "d3d");
  const HandshakeRow rows[] = {
      {"not ready", 0, 1, nullptr},
      {"failed", -1, 1, "[D3D] No Vulkan device could be used.\n"},
      {"no dynamic rendering", 1, 0,
       "[D3D] The GPU's Vulkan driver has no dynamic rendering or synchronization2 (Vulkan 1.3's, or as "
       "extensions).\n"},
  };
  for (const HandshakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const testkit::ChildResult child = testkit::run_child([&] {
      gpu::vkb::g_share_query = FakeShare;
      g_fake_status = row.status;
      g_fake = {};
      g_fake.dynamic_rendering_usable = row.usable;
      gpu::g_init_retry = 0;
      VulkanBackend backend;
      const bool ok = backend.Init(640, 480);
      if (ok || backend.dev_ || backend.inst_) return 3;
      return gpu::g_init_retry ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    if (row.fatal) {
      EXPECT_EQ(WEXITSTATUS(child.status), 1);
      EXPECT_EQ(child.output, row.fatal);
    } else {
      EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.output;
      EXPECT_EQ(child.output, "");
    }
  }
}

// Status 1 with a usable record: Init succeeds on the real share.
TEST_F(SharedTest, StatusOneStartsAndRetriesUntilReady) {
  gpu::vkb::g_share_query = FakeShare;
  g_fake_status = 0;
  gpu::g_init_retry = 0;
  b = std::make_unique<VulkanBackend>();
  EXPECT_FALSE(b->Init(640, 480));
  EXPECT_EQ(gpu::g_init_retry, 1);
  gpu::vkb::g_share_query = nv2a_vk_share;
  EXPECT_TRUE(b->Init(640, 480));
}

// A back end whose Init asked for a retry or failed is destroyed touching
// only what was made; a thousand cycles leak nothing (sanitizer build).
TEST(Teardown, AfterRetryAndAfterFailure) {
  {
    testkit::EnvVar renderer("VXM_RENDERER", "d3d");
    gpu::vkb::g_share_query = FakeShare;
    g_fake_status = 0;
    for (int i = 0; i < 1000; i++) {
      VulkanBackend backend;
      ASSERT_FALSE(backend.Init(640, 480));
    }
    gpu::vkb::g_share_query = nv2a_vk_share;
  }
  testkit::EnvVar renderer("VXM_RENDERER", nullptr);
  testkit::EnvVar icd("VK_ICD_FILENAMES", "/nonexistent/icd.json");
  testkit::EnvVar drivers("VK_DRIVER_FILES", "/nonexistent/icd.json");
  for (int i = 0; i < 3; i++) {
    VulkanBackend backend;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.Init(640, 480));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.find("[D3D] vulkan: no Vulkan 1.3 device\n") != std::string::npos ||
                out.find("[D3D] vulkan: vkCreateInstance(&ci, nullptr, &inst_) failed") != std::string::npos)
        << out;
  }
}

}  // namespace
