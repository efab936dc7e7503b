/*
 * Builds and tears down what the back end's tests run on, and reads pictures and files back for
 * them. OwnDeviceTest writes the layer settings and sets the environment in SetUp, so Start must
 * come after it; TearDown destroys the back end and then searches the validation log. Read points
 * the back end's dump folder at the test's own, dumps, and parses the files with ReadPnm.
 * SharedTest brings up the renderer first and lets go of its back end before the renderer is torn
 * down.
 */
#include "d3d/vulkan/tests/backend_fixture.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace vt {

bool WaitFor(const std::function<bool()>& ok, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts, and `ok` runs at least once even with `ms` 0.
  return ok();
}

GuestRam::GuestRam() { xbox_SetGuestRamForTest(RAM); }
GuestRam::~GuestRam() { xbox_SetGuestRamForTest(0); }

gpu::Surface MakeSurface(uint32_t at, uint32_t data, uint32_t w, uint32_t h, uint32_t format) {
  // Rows are rounded up to 64 bytes: w = 20 needs 80 bytes and gets a pitch of 128.
  const uint32_t pitch = (w * 4 + 63) / 64 * 64;
  // The last word holds width - 1 in bits 0 to 11, height - 1 from bit 12 and pitch / 64 - 1 from
  // bit 24, so neither side may be 0 or above 4096. 640 x 480 gives 0x271DF27F.
  const uint32_t words[5] = {0x00050001, data, 0, format << 8 | 0x29, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
  for (int i = 0; i < 5; i++) guest_write32(at + 4 * i, words[i]);
  return {at, data, words[3], words[4]};
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::map<std::string, std::string> ReadFolder(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files[e->d_name] = ReadFile(dir + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

Picture ReadPnm(const std::string& path) {
  Picture p;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return p;
  char kind[3] = {};
  unsigned w = 0, h = 0, max = 0;
  // Just one newline may stand between the maximum and the pixels; the next byte is already
  // picture data.
  if (fscanf(f, "%2s %u %u %u", kind, &w, &h, &max) == 4 && fgetc(f) == '\n' && max == 255) {
    const size_t per = kind[1] == '6' ? 3 : 1;
    p.rgb.resize(static_cast<size_t>(w) * h * per);
    if (fread(p.rgb.data(), 1, p.rgb.size(), f) == p.rgb.size()) {
      p.width = w;
      p.height = h;
    } else {
      // A short file leaves width and height at 0, so no caller sees half a picture.
      p.rgb.clear();
    }
  }
  fclose(f);
  return p;
}

void OwnDeviceTest::SetUp() {
  // Errors and synchronization hazards go to a file this fixture reads.
  std::ofstream s(dir_ / "vk_layer_settings.txt");
  s << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    << "khronos_validation.report_flags = error,warn\n"
    << "khronos_validation.log_filename = " << (dir_ / "validation.log") << "\n"
    << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
  // Closed here so the text is on disk before the loader and layer look for it in Start.
  s.close();
  layers_ = std::make_unique<testkit::EnvVar>("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
  settings_ = std::make_unique<testkit::EnvVar>("VK_LAYER_SETTINGS_PATH", dir_.path().c_str());
  renderer_ = std::make_unique<testkit::EnvVar>("VXM_RENDERER", nullptr);
  sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", "1");
}

void OwnDeviceTest::Start() {
  b = std::make_unique<VulkanBackend>();
  ASSERT_TRUE(b->Init(640, 480));
  ASSERT_FALSE(b->shared_);
}

void OwnDeviceTest::TearDown() {
  // The back end goes first, so messages raised while it is destroyed are in the log too.
  b.reset();
  const std::string log = ValidationLog();
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(log.find("SYNC-HAZARD"), std::string::npos) << log;
}

Picture OwnDeviceTest::Read(Target& target) {
  const std::string saved = b->dump_dir_;
  b->dump_dir_ = dir_.path();
  b->DumpTarget(target, "read");
  b->dump_dir_ = saved;
  Picture p = ReadPnm(dir_ / "read.ppm");
  p.alpha = ReadPnm(dir_ / "read.ppm.alpha.pgm").rgb;
  // Removed so that a later Read whose dump writes nothing can't pick up this picture.
  std::remove((dir_ / "read.ppm").c_str());
  std::remove((dir_ / "read.ppm.alpha.pgm").c_str());
  return p;
}

void SharedTest::SetUp() {
  renderer_ = std::make_unique<testkit::EnvVar>("VXM_RENDERER", "d3d");
  ASSERT_EQ(bring_up_instance(), "");
}

void SharedTest::TearDown() {
  b.reset();
  VkRendererTest::TearDown();
}

}  // namespace vt
