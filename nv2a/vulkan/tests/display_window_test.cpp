// The display image on screen: the whole renderer from the registry with the
// program window in a private Xvfb, a two-colour surface cleared through
// PGRAPH's methods, rendered to the display image and presented. The
// window's screenshot, the NV2A_CAPTURE file and the guest surface must
// agree (identity gamma), and with a ramp in the DAC palette the screenshot
// is the surface through the ramp. Screenshots are kept as artifacts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/vulkan/display.h"
#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/tests/method_fixture.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"

namespace {

constexpr const char* TITLE = "vxm display test";
constexpr uint32_t COLOR_AT = 0x100000;
constexpr uint32_t W = 640, H = 480;

bool wait_for(const std::function<bool()>& ok, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

// Reads a binary PPM as 0xRRGGBB words.
std::vector<uint32_t> read_ppm(const std::string& path, int* w, int* h) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int max = 0;
  f >> magic >> *w >> *h >> max;
  f.get();
  std::vector<uint32_t> out;
  if (magic != "P6" || *w <= 0 || *h <= 0) return out;
  std::vector<uint8_t> rgb(static_cast<size_t>(*w) * *h * 3);
  f.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  if (!f) return out;
  for (size_t i = 0; i < rgb.size(); i += 3) out.push_back(uint32_t{rgb[i]} << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return out;
}

std::atomic<int> s_overlay_frames{0};  // frames the overlay loop still draws
std::vector<uint32_t> s_overlay_base;  // the still under the overlay's first frame

}  // namespace

extern "C" uint8_t nv2a_overlay_wanted(void) { return s_overlay_frames.load() > 0; }

extern "C" uint8_t nv2a_overlay_frame(uint32_t* dst, int32_t width, int32_t height, const uint32_t* base) {
  const size_t n = static_cast<size_t>(width) * height;
  if (s_overlay_base.empty()) s_overlay_base.assign(base, base + n);
  memcpy(dst, base, n * 4);
  return s_overlay_frames.fetch_sub(1) > 1;
}

namespace {

class DisplayWindowTest : public nv2a_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    capture_ = std::string(VXM_ARTIFACT_DIR) + "/display_capture_";
    setenv("NV2A_CAPTURE", capture_.c_str(), 1);
    x_ = std::make_unique<testkit::XvfbServer>("1024x768x24");
    ASSERT_TRUE(x_->ok()) << x_->error();
    setenv("DISPLAY", x_->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(nv2a_window_create(TITLE, W, H, 0, 1, 4.0 / 3.0), 0);
    input_ = std::make_unique<testkit::XTestInput>(x_->display());
    ASSERT_TRUE(input_->ok());
    nv2a_test::start_vulkan_renderer(d_, ramin_, 1);
    if (HasFatalFailure()) return;
    pg_ = &d_->pgraph;
  }
  void TearDown() override {
    if (pg_) pgraph_destroy(pg_);
    DeviceTest::TearDown();
  }

  void send(uint32_t method, const std::vector<uint32_t>& words) { nv2a_test::send_methods(d_, method, words); }

  // Four bands of colour down a 640 x 480 A8R8G8B8 surface (Z24S8 unused),
  // scanned out.
  void picture() {
    send(0x200, {W << 16, H << 16, 8u | 2u << 4 | 1u << 8, 4 * W | 4 * W << 16, COLOR_AT, COLOR_AT});
    const uint32_t bands[4] = {0xFF10C020, 0xFFC02010, 0xFF2040E0, 0xFFF0F0F0};
    for (uint32_t i = 0; i < 4; i++) {
      send(0x1D98, {0x0FFF0000, (i * H / 4) | ((i + 1) * H / 4 - 1) << 16});
      send(0x1D8C, {0, bands[i], 0xF0});
    }
    d_->vga.width = W;
    d_->vga.height = H;
    d_->vga.pitch = 4 * W;
    d_->vga.cr[0x39] = 0xFF;
    d_->pcrtc.start = COLOR_AT;
  }

  // The guest surface as 0xRRGGBB, after everything drawn reached it.
  std::vector<uint32_t> guest_surface() {
    std::lock_guard<std::mutex> hold(pg_->lock);
    pgraph_vk_finish(pg_, NV2A_VK_FINISH_FLUSH);
    NV2AVkSurface* s = pgraph_vk_state(pg_)->surfaces->color_binding;
    if (s) pgraph_vk_download_surface(d_, s, true);
    std::vector<uint32_t> out(size_t{W} * H);
    memcpy(out.data(), vram_ + COLOR_AT, out.size() * 4);
    for (uint32_t& v : out) v &= 0xFFFFFF;
    return out;
  }

  // Renders and presents until the window shows want (within 1 per channel).
  bool shows(const std::vector<uint32_t>& want, const std::string& name) {
    unsigned long win = 0;
    EXPECT_TRUE(wait_for([&] { return (win = input_->find_window(TITLE)) != 0; }, 10000));
    std::vector<uint32_t> shot;
    int w = 0, h = 0;
    const std::string path = std::string(VXM_ARTIFACT_DIR) + "/" + name + ".png";
    return wait_for([&] {
      {
        std::lock_guard<std::mutex> hold(pg_->lock);
        if (!pgraph_vk_render_display(pg_)) return false;
      }
      nv2a_window_pump();
      nv2a_host_vk_present(d_);
      nv2a_vk_queue_lock();
      vkQueueWaitIdle(pgraph_vk_state(pg_)->queue);
      nv2a_vk_queue_unlock();
      shot = input_->screenshot(win, path, &w, &h);
      return w == static_cast<int>(W) && h == static_cast<int>(H) && within_one(shot, want);
    }, 20000);
  }

  static bool within_one(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      for (int c = 0; c < 24; c += 8) {
        const int d = static_cast<int>(a[i] >> c & 0xFF) - static_cast<int>(b[i] >> c & 0xFF);
        if (d > 1 || d < -1) return false;
      }
    return true;
  }

  std::unique_ptr<testkit::XvfbServer> x_;
  std::unique_ptr<testkit::XTestInput> input_;
  NV2APgraphState* pg_ = nullptr;
  std::string capture_;
};

// The screenshot of a 640 x 480 window at 4:3 equals the guest surface and
// the capture file; a ramp in the palette reaches the screen.
TEST_F(DisplayWindowTest, ScreenshotEqualsCaptureAndSurfaceThroughTheRamp) {
  picture();
  const std::vector<uint32_t> surface = guest_surface();
  for (int j = 0; j < 256; j++) memset(&d_->prmdio.palette[3 * j], j, 3);
  EXPECT_TRUE(shows(surface, "display_identity"));
  nv2a_present_capture();
  int cw = 0, ch = 0;
  const std::vector<uint32_t> captured = read_ppm(capture_ + "000.ppm", &cw, &ch);
  EXPECT_EQ(cw, static_cast<int>(W));
  EXPECT_EQ(ch, static_cast<int>(H));
  EXPECT_TRUE(within_one(captured, surface));

  std::vector<uint32_t> ramped = surface;
  auto ramp = [](uint32_t v) { return (v * v + 127) / 255; };  // a gamma of 2
  for (int j = 0; j < 256; j++)
    memset(&d_->prmdio.palette[3 * j], static_cast<int>(ramp(static_cast<uint32_t>(j))), 3);
  for (uint32_t& v : ramped) v = ramp(v >> 16 & 0xFF) << 16 | ramp(v >> 8 & 0xFF) << 8 | ramp(v & 0xFF);
  EXPECT_TRUE(shows(ramped, "display_ramp"));
}

}  // namespace

namespace {

// The overlay menu opened over the NV2A picture freezes the display image
// upright with its colours: the still equals the guest surface (the window's
// rectangle is the picture's own size).
TEST_F(DisplayWindowTest, OverlayFreezesTheDisplayImage) {
  picture();
  const std::vector<uint32_t> surface = guest_surface();
  for (int j = 0; j < 256; j++) memset(&d_->prmdio.palette[3 * j], j, 3);
  ASSERT_TRUE(shows(surface, "display_before_overlay"));
  s_overlay_base.clear();
  s_overlay_frames.store(2);
  nv2a_host_vk_present(d_);  // the loop runs inside this present
  EXPECT_EQ(s_overlay_frames.load(), 0);
  ASSERT_EQ(s_overlay_base.size(), surface.size());
  size_t wrong = 0;
  for (size_t i = 0; i < surface.size(); i++) wrong += (s_overlay_base[i] & 0xFFFFFF) != surface[i];
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
