// Fixtures of the back end's tests on lavapipe: guest surfaces in a bare RAM
// window, a back end on its own device with the validation layer enabled
// through the loader's environment and a settings file (its log is read at
// teardown), a back end on the NV2A renderer's shared device, and PPM reading
// for pictures read back through DumpTarget.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "d3d/vulkan/vulkan_private.h"
#include "nv2a/vulkan/tests/vk_fixture.h"
#include "tests/kit/env_var.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/temp_dir.h"

namespace vt {

using gpu::vkb::Target;
using gpu::vkb::VulkanBackend;

constexpr uint32_t RAM = 16u << 20;
constexpr uint32_t FMT_COLOUR = 0x12;  // linear A8R8G8B8
constexpr uint32_t FMT_DEPTH = 0x2E;   // linear D24S8

// RAM from guest 0, declared to the guest-memory queries.
class GuestRam {
 public:
  GuestRam();
  ~GuestRam();

 private:
  testkit::GuestMemory mem_{RAM};
};

// A surface header at `at` describing w x h of `format` at `data`.
gpu::Surface MakeSurface(uint32_t at, uint32_t data, uint32_t w, uint32_t h, uint32_t format = FMT_COLOUR);

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;    // 3 bytes a pixel
  std::vector<uint8_t> alpha;  // with VXM_D3D_DUMP_ALPHA: one byte a pixel
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
// P6 or P5 (one byte a pixel in rgb then); empty on any error.
Picture ReadPnm(const std::string& path);

// Polls `ok` until it holds or `ms` milliseconds pass; its last value. The
// limit only bounds a failure: a loaded machine may be slow.
bool WaitFor(const std::function<bool()>& ok, int ms);

// Text of the whole file ("" when missing).
std::string ReadFile(const std::string& path);
// Every file of a folder (not those beginning with '.') by name, with its text.
std::map<std::string, std::string> ReadFolder(const std::string& dir);

// A back end on its own lavapipe device, validated through the loader.
class OwnDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Makes and starts the back end (fails the test when Init fails).
  void Start();
  // The target's picture read back through DumpTarget.
  Picture Read(Target& target);
  // The validation layer's log so far.
  std::string ValidationLog() const { return ReadFile(dir_ / "validation.log"); }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::EnvVar> layers_, settings_, renderer_, sync_;
  std::unique_ptr<VulkanBackend> b;
};

// A back end on the NV2A renderer's device (VXM_RENDERER "d3d").
class SharedTest : public VkRendererTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<testkit::EnvVar> renderer_;
  std::unique_ptr<VulkanBackend> b;
};

}  // namespace vt
