// The program window and the presenter on lavapipe: a private Xvfb, the real
// SDL window with its Vulkan surface, external pictures presented into it and
// read back with XGetImage, the window keys sent through XTest, and the
// pacer's timed hand-overs. Windowless cases run the same procedures with no
// surface.
#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/tests/vk_fixture.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* TITLE = "vxm presenter test";

// Guards s_modes_changed, which the mode hook fills and the tests read. Entries stay for the life
// of the process and tests index them from 0, so such a test relies on no mode change having come
// before it.
std::mutex s_hook_lock;
std::vector<int32_t> s_modes_changed;

// One picture shown by the pacer. The thread tells a show made inside a hand-over from one made on
// another thread, which is how ThousandTimedHandOvers excuses an early one.
struct Show {
  uint64_t image;
  uint64_t now_us;
  std::thread::id thread;
};
std::mutex s_show_lock;
std::vector<Show> s_shows;

// Installed with set_show_seam. It can run on the handing thread or on another one, so the
// thread's id is taken here, at the moment of showing, and the list is changed under the lock.
void record_show(uint64_t image, uint64_t now_us) {
  std::lock_guard<std::mutex> l(s_show_lock);
  s_shows.push_back({image, now_us, std::this_thread::get_id()});
}

// Returns a copy, so a test can walk the records while further pictures are being shown.
std::vector<Show> shows() {
  std::lock_guard<std::mutex> l(s_show_lock);
  return s_shows;
}

// Polls ok some 10 ms apart and returns at the first success. The last call after the deadline
// counts a condition that came true during the final sleep, and means ok runs at least once even
// with ms at 0. Callers put work such as pumping and presenting into ok, so it must bear being
// repeated.
bool wait_for(const std::function<bool()>& ok, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

// A varied, exact test pattern: 0xAARRGGBB words, so bytes B, G, R, A.
uint32_t pattern(int x, int y) {
  // For (1, 2) the channels are 7 + 6 = 13, 1 ^ 2 = 3 and 10 + 11 = 21, giving 0xFF0D0315. Red
  // changes by 7 from one column to the next, so a picture displaced by a single pixel sideways
  // does not match.
  return 0xFF000000u | static_cast<uint32_t>((x * 7 + y * 3) & 0xFF) << 16 |
         static_cast<uint32_t>((x ^ y) & 0xFF) << 8 | static_cast<uint32_t>((y * 5 + 11) & 0xFF);
}

struct Picture {
  VkImage image = VK_NULL_HANDLE;
  NV2AVkAllocation alloc = nullptr;
  int32_t w = 0, h = 0;
  // The integer form in which the presenter takes an image; a null image gives 0, which is what
  // the tests hand over to withdraw a picture.
  uint64_t handle() const { return reinterpret_cast<uint64_t>(image); }
};

}  // namespace

// The test program supplies this hook in the shell's place. It takes s_hook_lock, which is not
// recursive, so a test must not hold that lock while it pumps or presents.
extern "C" void nv2a_window_mode_changed(int32_t mode) {
  std::lock_guard<std::mutex> l(s_hook_lock);
  s_modes_changed.push_back(mode);
}

namespace {

class PresenterTest : public VkRendererTest {
 protected:
  // A private X server and the program window in it, then the device.
  void open_window(int32_t w, int32_t h, int32_t mode, int32_t vsync, double aspect,
                   const char* screen = "1920x1200x24") {
    x_ = std::make_unique<testkit::XvfbServer>(screen);
    ASSERT_TRUE(x_->ok()) << x_->error();
    // SDL reads both variables when its video side starts, so they are set before the window is
    // created. The X server has to be running by then, since its display name is what goes in.
    setenv("DISPLAY", x_->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(nv2a_window_create(TITLE, w, h, mode, vsync, aspect), 0);
    input_ = std::make_unique<testkit::XTestInput>(x_->display());
    ASSERT_TRUE(input_->ok());
    // No renderer buffers are needed here; the command buffers that come along in either case
    // serve make_picture.
    bring_up(false);
  }
  void TearDown() override {
    // Taken out first, so that shows during the teardown are no longer recorded.
    nv2a_present::set_show_seam(nullptr);
    if (r && r->device) {
      // Vulkan wants the device's queues left alone during vkDeviceWaitIdle, hence the queue lock.
      // Once the device is idle no submitted command still reads the pictures, and they can be
      // destroyed.
      nv2a_vk_queue_lock();
      vkDeviceWaitIdle(r->device);
      nv2a_vk_queue_unlock();
      for (Picture& p : pictures_) nv2a_vk_mem_destroy_image(r->allocator, p.image, p.alloc);
    }
    pictures_.clear();
    nv2a_host_vk_finalize();  // its buffers go before the fixture counts allocations
    VkRendererTest::TearDown();
  }

  // A B8G8R8A8 picture of the pattern (or one colour), left in the
  // transfer-source layout as the other renderer hands it over.
  Picture make_picture(int32_t w, int32_t h, uint32_t colour = 0) {
    // The fixture keeps a copy of the returned Picture and destroys the image in TearDown, so a
    // test must not destroy it. A colour of 0 selects the pattern; opaque black is asked for as
    // 0xFF000000.
    Picture p;
    p.w = w;
    p.h = h;
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_B8G8R8A8_UNORM;
    ii.extent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Written once by the upload below, then read by the presenter as a transfer source; no view
    // or sampling of this image is provided for.
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
    EXPECT_EQ(nv2a_vk_mem_create_image(r->allocator, &ii, &ci, &p.image, &p.alloc, nullptr), VK_SUCCESS);
    const VkDeviceSize bytes = static_cast<VkDeviceSize>(w) * h * 4;
    NV2AVkAllocation salloc;
    void* mapped = nullptr;
    const VkBuffer staging = host_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &salloc, &mapped);
    // Rows are packed without padding, which matches the row length of 0 in the copy region.
    uint32_t* px = static_cast<uint32_t*>(mapped);
    for (int32_t y = 0; y < h; y++)
      for (int32_t xx = 0; xx < w; xx++) px[static_cast<size_t>(y) * w + xx] = colour ? colour : pattern(xx, y);
    // The CPU's writes must be flushed before the copy is submitted, in case the staging memory is
    // not host-coherent.
    nv2a_vk_mem_flush(r->allocator, salloc, 0, VK_WHOLE_SIZE);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    // Starting from UNDEFINED drops the old contents, which is fine because the copy overwrites
    // the full extent.
    pgraph_vk_transition_image_layout(pg, cmd, p.image, ii.format, VK_IMAGE_LAYOUT_UNDEFINED,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = ii.extent;
    vkCmdCopyBufferToImage(cmd, staging, p.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    pgraph_vk_transition_image_layout(pg, cmd, p.image, ii.format, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    pgraph_vk_end_single_time_commands(pg, cmd);
    // Freeing the staging buffer here counts on pgraph_vk_end_single_time_commands returning after
    // the copy has run; read_back depends on the same.
    nv2a_vk_mem_destroy_buffer(r->allocator, staging, salloc);
    pictures_.push_back(p);
    return p;
  }

  // NV2A-side presents until one reached the drawing step (an acquire with
  // time-out 0 may find every image queued).
  void present_nv2a() {
    // Success is measured against the count on entry, so earlier presents do not satisfy the wait.
    const uint64_t before = nv2a_host_presents;
    EXPECT_TRUE(wait_for([&] {
      nv2a_host_vk_present(d);
      return nv2a_host_presents > before;
    }, 5000));
  }

  unsigned long x_window() {
    unsigned long w = 0;
    // The window may take a moment to appear on the server, so a result of 0 is retried. If it
    // stays 0 the test is marked failed and 0 is returned.
    EXPECT_TRUE(wait_for([&] { return (w = input_->find_window(TITLE)) != 0; }, 5000));
    return w;
  }

  // Presents (NV2A side) and pumps until the screenshot satisfies ok.
  bool present_until(const std::string& name, const std::function<bool(const std::vector<uint32_t>&, int, int)>& ok,
                     std::vector<uint32_t>* shot, int* w, int* h) {
    // Each round handles window events, presents, waits for the queue and takes a new screenshot.
    // The picture file and *shot, *w and *h are overwritten every time, so after a failure they
    // hold the last attempt, which is what the messages report.
    const unsigned long win = x_window();
    const std::string path = std::string(VXM_ARTIFACT_DIR) + "/" + name + ".png";
    return wait_for([&] {
      nv2a_window_pump();
      nv2a_host_vk_present(d);
      // vkQueueWaitIdle needs the queue to itself. It covers the GPU's work but not the moment
      // when the X server shows the result, which is why a screenshot that does not match yet
      // leads to another round.
      nv2a_vk_queue_lock();
      vkQueueWaitIdle(r->queue);
      nv2a_vk_queue_unlock();
      *shot = input_->screenshot(win, path, w, h);
      return !shot->empty() && ok(*shot, *w, *h);
    }, 5000);
  }

  std::unique_ptr<testkit::XvfbServer> x_;
  std::unique_ptr<testkit::XTestInput> input_;
  std::vector<Picture> pictures_;
};

// ---- Presenting into the window ------------------------------------------------------

struct LetterboxCase {
  // Becomes part of the gtest name, where letters, digits and underscores are accepted, and of the
  // screenshot's file name.
  const char* name;
  double aspect;
  int32_t pic_w, pic_h;  // exactly the letterbox rectangle of 640 x 480: 1:1
};

class Letterbox : public PresenterTest, public testing::WithParamInterface<LetterboxCase> {};

// The picture has the exact size of its letterbox rectangle, so it must arrive unscaled, pixel for
// pixel. In the 16_9 case the picture covers 360 of the 480 rows and the remaining 120 must be
// black.
TEST_P(Letterbox, ExternalPictureExactInItsRectangle) {
  const LetterboxCase& c = GetParam();
  open_window(640, 480, 0, 1, c.aspect);
  nv2a_host_vk_present(d);  // the presenter learns the NV2A side
  const Picture p = make_picture(c.pic_w, c.pic_h);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  int32_t rx, ry, rw, rh;
  std::vector<uint32_t> shot;
  int w = 0, h = 0;
  auto matches = [&](const std::vector<uint32_t>& s, int sw, int sh) {
    // The position comes from the presenter's own answer for the size of the screenshot, while the
    // rectangle's size is checked against the case. A wrong size thus fails before a pixel is
    // compared.
    nv2a_present_picture_rect(sw, sh, &rx, &ry, &rw, &rh);
    if (rw != c.pic_w || rh != c.pic_h) return false;
    for (int y = 0; y < sh; y++)
      for (int x = 0; x < sw; x++) {
        const bool in = x >= rx && x < rx + rw && y >= ry && y < ry + rh;
        // The screenshot's words carry 0xRRGGBB with a zero top byte, so the pattern's alpha is
        // masked off.
        const uint32_t want = in ? pattern(x - rx, y - ry) & 0xFFFFFF : 0;
        if (s[static_cast<size_t>(y) * sw + x] != want) return false;
      }
    return true;
  };
  EXPECT_TRUE(present_until(std::string("present_") + c.name, matches, &shot, &w, &h))
      << "window " << w << "x" << h << ", rectangle " << rx << "," << ry << " " << rw << "x" << rh;
  EXPECT_GT(nv2a_host_presents, 0u);
  // Equal counters mean that the latest picture handed over was also presented, not just recorded.
  EXPECT_EQ(nv2a_ext_presented, nv2a_ext_pictures);
  // Withdraws the picture before TearDown destroys its image.
  nv2a_present_set_external(0, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Aspects, Letterbox,
                         testing::Values(LetterboxCase{"4_3", 4.0 / 3.0, 640, 480},
                                         LetterboxCase{"16_9", 16.0 / 9.0, 640, 360}),
                         [](const testing::TestParamInfo<LetterboxCase>& i) { return std::string(i.param.name); });

// 1280 x 960 into a 320 x 240 window: two halving blits, then 1:1. Each
// halving of exactly 2:1 takes the mean of a 2 x 2 block (within 1 per
// channel for the filter's rounding).
TEST_F(PresenterTest, LargePictureIsHalvedInSteps) {
  open_window(320, 240, 0, 1, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(1280, 960);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  // Halves both sides. Adding 2 before the division rounds to the nearest value: 1, 2, 2 and 2 sum
  // to 7, and (7 + 2) / 4 is 2 for a mean of 1.75.
  auto halve = [](const std::vector<uint32_t>& in, int w, int h) {
    std::vector<uint32_t> out(static_cast<size_t>(w / 2) * (h / 2));
    for (int y = 0; y < h / 2; y++)
      for (int x = 0; x < w / 2; x++) {
        uint32_t v = 0;
        for (int shift : {16, 8, 0}) {
          uint32_t sum = 0;
          for (int dy = 0; dy < 2; dy++)
            for (int dx = 0; dx < 2; dx++) sum += in[static_cast<size_t>(2 * y + dy) * w + 2 * x + dx] >> shift & 0xFF;
          v |= ((sum + 2) / 4) << shift;
        }
        out[static_cast<size_t>(y) * (w / 2) + x] = v;
      }
    return out;
  };
  std::vector<uint32_t> ref(1280 * 960);
  for (int y = 0; y < 960; y++)
    for (int x = 0; x < 1280; x++) ref[static_cast<size_t>(y) * 1280 + x] = pattern(x, y) & 0xFFFFFF;
  // Goes 1280 x 960 to 640 x 480 to 320 x 240, rounding after each step as the blits do; one 4 x 4
  // mean would round once and could differ.
  ref = halve(halve(ref, 1280, 960), 640, 480);
  std::string mismatch;
  std::vector<uint32_t> shot;
  int w = 0, h = 0;
  EXPECT_TRUE(present_until("downscale_steps", [&](const std::vector<uint32_t>& px, int sw, int sh) {
    // The size is checked first, because the loop below indexes ref by the screenshot's length.
    if (sw != 320 || sh != 240) return false;
    for (size_t i = 0; i < px.size(); i++)
      for (int shift : {16, 8, 0}) {
        const int a = static_cast<int>(px[i] >> shift & 0xFF), b = static_cast<int>(ref[i] >> shift & 0xFF);
        if (std::abs(a - b) > 1) {
          // The index is turned back into column and row. The text of the last differing round
          // stays here for the failure message.
          mismatch = std::to_string(i % 320) + "," + std::to_string(i / 320) + ": " + std::to_string(a) +
                     " not " + std::to_string(b);
          return false;
        }
      }
    return true;
  }, &shot, &w, &h)) << mismatch;
  nv2a_present_set_external(0, 0, 0);
}

// The exact-area pass against a CPU reference computed in double: each
// output pixel is the coverage-weighted mean of its source footprint.
struct AreaCase {
  const char* name;
  int32_t pic_w, pic_h;
  int max_halvings;  // 0 sends the full-size picture to the area pass
  int32_t win_w, win_h;
};

// The area pass and the layer compile their shaders through the renderer's
// compiler.
class ShaderPresenterTest : public PresenterTest {
 protected:
  void open_with_compiler(int32_t w, int32_t h) {
    // The aspect is that of the window itself, so the picture rectangle fills it without bars and
    // the whole screenshot can be compared.
    open_window(w, h, 0, 1, static_cast<double>(w) / h);
    pgraph_vk_init_glsl_compiler();
    // Marks the compiler as usable for the presenter's shaders, and tells TearDown that it has to
    // be finalized.
    r->glsl_compiler = true;
  }
  void TearDown() override {
    // The limit belongs to the presenter and not to the fixture, so a value set by one test would
    // carry over to the next.
    nv2a_present::set_max_halvings(4);
    // Read before the base TearDown, which deletes r. The compiler itself goes last, after the
    // presenter and the device.
    const bool compiler = r && r->glsl_compiler;
    PresenterTest::TearDown();
    if (compiler) pgraph_vk_finalize_glsl_compiler();
  }
};

class AreaDownscale : public ShaderPresenterTest, public testing::WithParamInterface<AreaCase> {};

// Maps each output pixel back to a rectangle of the source and averages the texels under it,
// weighted by the overlap. From 1000 to 640 columns a pixel is 1.5625 texels wide: output column 0
// takes texel 0 with weight 1 and texel 1 with weight 0.5625.
std::vector<uint32_t> exact_area(const std::vector<uint32_t>& src, int sw, int sh, int rw, int rh) {
  std::vector<uint32_t> out(static_cast<size_t>(rw) * rh);
  const double kx = static_cast<double>(sw) / rw, ky = static_cast<double>(sh) / rh;
  for (int oy = 0; oy < rh; oy++)
    for (int ox = 0; ox < rw; ox++) {
      const double lx = ox * kx, hx = (ox + 1) * kx, ly = oy * ky, hy = (oy + 1) * ky;
      double sum[3] = {0, 0, 0}, total = 0;
      // floor and ceil take in the texels that are only partly covered at both ends of the
      // footprint.
      for (int y = static_cast<int>(std::floor(ly)); y < static_cast<int>(std::ceil(hy)); y++)
        for (int x = static_cast<int>(std::floor(lx)); x < static_cast<int>(std::ceil(hx)); x++) {
          // Width of the overlap times its height, each being the smaller upper edge less the
          // larger lower edge.
          const double w = (std::min(hx, x + 1.0) - std::max(lx, 1.0 * x)) * (std::min(hy, y + 1.0) - std::max(ly, 1.0 * y));
          // Rounding in double can push the last footprint a hair past the edge, and ceil then
          // names a texel that does not exist. The index is clamped, and that texel's weight is
          // close to 0.
          const uint32_t v = src[static_cast<size_t>(std::min(y, sh - 1)) * sw + std::min(x, sw - 1)];
          for (int c = 0; c < 3; c++) sum[c] += w * (v >> (8 * c) & 0xFF);
          total += w;
        }
      uint32_t v = 0;
      // Divides by the weights actually summed instead of kx * ky, so rounding in the edges does
      // not shift the mean.
      for (int c = 0; c < 3; c++) v |= static_cast<uint32_t>(std::lround(sum[c] / total)) << (8 * c);
      out[static_cast<size_t>(oy) * rw + ox] = v;
    }
  return out;
}

// Compares the three colour channels with a tolerance of 1. A difference in size returns false
// without touching *mismatch, and mismatch may be null when just the answer is wanted.
bool within_one(const std::vector<uint32_t>& px, int sw, int sh, const std::vector<uint32_t>& ref, int rw, int rh,
                std::string* mismatch) {
  if (sw != rw || sh != rh) return false;
  for (size_t i = 0; i < px.size(); i++)
    for (int shift : {16, 8, 0}) {
      const int a = static_cast<int>(px[i] >> shift & 0xFF), b = static_cast<int>(ref[i] >> shift & 0xFF);
      if (std::abs(a - b) > 1) {
        if (mismatch)
          *mismatch = std::to_string(i % sw) + "," + std::to_string(i / sw) + ": " + std::to_string(a) + " not " +
                      std::to_string(b);
        return false;
      }
    }
  return true;
}

TEST_P(AreaDownscale, MatchesTheExactAreaMean) {
  const AreaCase& c = GetParam();
  open_with_compiler(c.win_w, c.win_h);
  // Set before the first present, so that no frame is made under the previous limit.
  nv2a_present::set_max_halvings(c.max_halvings);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(c.pic_w, c.pic_h);
  std::vector<uint32_t> ref(static_cast<size_t>(c.pic_w) * c.pic_h);
  for (int y = 0; y < c.pic_h; y++)
    for (int x = 0; x < c.pic_w; x++) ref[static_cast<size_t>(y) * c.pic_w + x] = pattern(x, y) & 0xFFFFFF;
  // The reference is averaged straight from the full-size pattern in one step, whatever number of
  // halvings the case permits.
  ref = exact_area(ref, c.pic_w, c.pic_h, c.win_w, c.win_h);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  std::string mismatch;
  std::vector<uint32_t> shot;
  int w = 0, h = 0;
  auto matches = [&](const std::vector<uint32_t>& px, int sw, int sh) {
    return within_one(px, sw, sh, ref, c.win_w, c.win_h, &mismatch);
  };
  EXPECT_TRUE(present_until(std::string("area_") + c.name, matches, &shot, &w, &h)) << mismatch;
  // One case has the limit 4, so the switch off and on again is tested once, on the picture of
  // 1000 x 750.
  if (c.max_halvings == 4) {
    // Without the pass (a linear blit) the picture differs; with it again, the
    // full-size copy is made anew and must be the one the pass reads.
    r->glsl_compiler = false;
    // Differing from the reference counts as success here, but the size must be right, so a
    // screenshot of the wrong size is not taken for a changed picture.
    EXPECT_TRUE(present_until(std::string("area_off_") + c.name, [&](const std::vector<uint32_t>& px, int sw, int sh) {
      return sw == c.win_w && sh == c.win_h && !within_one(px, sw, sh, ref, c.win_w, c.win_h, nullptr);
    }, &shot, &w, &h));
    r->glsl_compiler = true;
    EXPECT_TRUE(present_until(std::string("area_again_") + c.name, matches, &shot, &w, &h)) << mismatch;
  }
  nv2a_present_set_external(0, 0, 0);
}

// The source to output ratios across and down are 4 and 4, 1.5625 and 1.5625, 3 and 3, and 2 and
// 1.5625, so whole and fractional footprints both occur.
INSTANTIATE_TEST_SUITE_P(Sizes, AreaDownscale,
                         testing::Values(AreaCase{"2560x1920_to_640x480", 2560, 1920, 0, 640, 480},
                                         AreaCase{"1000x750_to_640x480", 1000, 750, 4, 640, 480},
                                         // An odd integer ratio (a last tap of one texel), and one
                                         // axis whole with the other fractional.
                                         AreaCase{"1920x1440_to_640x480", 1920, 1440, 0, 640, 480},
                                         AreaCase{"1280x750_to_640x480", 1280, 750, 0, 640, 480}),
                         [](const testing::TestParamInfo<AreaCase>& i) { return std::string(i.param.name); });

TEST_F(PresenterTest, BlankShowsOnlyTheClearColour) {
  open_window(320, 240, 0, 3, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  // White, so that any part of the picture showing through the blanking differs from the clear
  // colour in every channel.
  const Picture p = make_picture(320, 240, 0xFFFFFFFFu);
  // Blanking is on before the picture is handed over, so the picture has no chance to appear
  // first.
  nv2a_present_set_blank(1);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  const uint64_t blank_before = nv2a_host_present_blank;
  std::vector<uint32_t> shot;
  int w, h;
  EXPECT_TRUE(present_until("present_blank", [](const std::vector<uint32_t>& s, int, int) {
    for (uint32_t v : s)
      if (v != 0) return false;
    return true;
  }, &shot, &w, &h));
  EXPECT_EQ(nv2a_host_present_blank, blank_before);  // a picture exists: not a blank present
  nv2a_present_set_blank(0);
  EXPECT_TRUE(present_until("present_unblank", [](const std::vector<uint32_t>& s, int, int) {
    // One pixel is enough: the picture is a single colour and fills the window.
    return s[0] == 0xFFFFFF;
  }, &shot, &w, &h));
}

TEST_F(PresenterTest, ResizeRebuildsTheSwapchain) {
  open_window(640, 480, 0, 1, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  int w = 0, h = 0;
  ASSERT_EQ(nv2a_window_extent(&w, &h), 0);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // The X server answers a resize later, so the new extent is polled below while pumping delivers
  // the window's events and presenting lets the presenter react.
  SDL_SetWindowSize(nv2a_present::window(), 800, 520);
  EXPECT_TRUE(wait_for([&] {
    nv2a_window_pump();
    nv2a_host_vk_present(d);
    return nv2a_window_extent(&w, &h) == 0 && w == 800 && h == 520;
  }, 5000)) << w << "x" << h;
}

// ---- Window keys --------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  int32_t start_mode;
  std::vector<std::vector<const char*>> presses;  // keys held together, in order
  std::vector<int32_t> modes;                     // nv2a_window_mode_changed after each
};

class WindowKeys : public PresenterTest, public testing::WithParamInterface<KeyCase> {};

// After each press three things must agree: the hook was told the mode, nv2a_window_mode returns
// the same one, and a return to windowed mode brings back the size measured at the start.
TEST_P(WindowKeys, SwitchModesAndTellTheShell) {
  const KeyCase& c = GetParam();
  open_window(640, 480, c.start_mode, 1, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  const unsigned long win = x_window();
  int w0 = 0, h0 = 0;
  const int start = nv2a_window_mode(&w0, &h0);
  EXPECT_EQ(start, c.start_mode);
  for (size_t i = 0; i < c.presses.size(); i++) {
    // Focus is given again before each press, as the key must reach the window also after a mode
    // change.
    input_->focus(win, 10, 10);
    for (const char* k : c.presses[i]) input_->key(k, true);
    // Keys are let go in reverse order, so for Alt and Return the sequence is Alt down, Return
    // down, Return up, Alt up, and Alt is held for as long as Return is.
    for (auto it = c.presses[i].rbegin(); it != c.presses[i].rend(); ++it) input_->key(*it, false);
    EXPECT_TRUE(wait_for([&] {
      nv2a_window_pump();
      nv2a_host_vk_present(d);
      // Locked after the pump and the present, because the hook takes the same lock.
      std::lock_guard<std::mutex> l(s_hook_lock);
      return s_modes_changed.size() > i;
    }, 5000)) << "press " << i;
    std::lock_guard<std::mutex> l(s_hook_lock);
    // Stops the test when the wait above ran out, as the index below would lie past the end of the
    // list.
    ASSERT_GT(s_modes_changed.size(), i);
    EXPECT_EQ(s_modes_changed[i], c.modes[i]) << "press " << i;
    int w = 0, h = 0;
    EXPECT_EQ(nv2a_window_mode(&w, &h), c.modes[i]) << "press " << i;
    // The borderless case is left out: it goes from 2 to 1 and back to 2, and has no windowed size
    // to return to.
    if (c.modes[i] == 0 && c.start_mode == 0) {
      EXPECT_EQ(w, w0);  // back at the remembered windowed size
      EXPECT_EQ(h, h0);
    }
  }
  // The swapchain follows every change; FIFO is not held with vsync 1.
  EXPECT_TRUE(wait_for([&] {
    nv2a_window_pump();
    nv2a_host_vk_present(d);
    return nv2a_host_presents > 0;
  }, 2000));
}

// In each case the first press leads to mode 1 and the second back to the starting mode, 0 or 2.
INSTANTIATE_TEST_SUITE_P(
    Keys, WindowKeys,
    testing::Values(KeyCase{"F11_windowed", 0, {{"F11"}, {"F11"}}, {1, 0}},
                    KeyCase{"AltReturn_windowed", 0, {{"Alt_L", "Return"}, {"Alt_L", "Return"}}, {1, 0}},
                    KeyCase{"F11_borderless", 2, {{"F11"}, {"F11"}}, {1, 2}}),
    [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// A window bigger than the display's usable room keeps its shape: 3840 x
// 2160 on 1920 x 1040 is made 1848 x 1040 (no window manager: no borders).
TEST_F(PresenterTest, OversizedWindowIsFittedToTheDisplay) {
  // Height is the tighter side: 1040 / 2160 is about 0.481 against 1920 / 3840 = 0.5. The width
  // becomes 3840 * 1040 / 2160 = 1848.9, cut to 1848.
  open_window(3840, 2160, 0, 1, 4.0 / 3.0, "1920x1040x24");
  int w = 0, h = 0;
  EXPECT_TRUE(wait_for([&] {
    nv2a_window_pump();
    return nv2a_window_mode(&w, &h) == 0 && w == 1848 && h == 1040;
  }, 3000)) << w << "x" << h;
  int x = -1, y = -1;
  SDL_GetWindowPosition(nv2a_present::window(), &x, &y);
  // The fitted window is centred across, (1920 - 1848) / 2 = 36 from the left, and starts at the
  // top because it uses the full height.
  EXPECT_EQ(x, (1920 - 1848) / 2);
  EXPECT_EQ(y, 0);
}

// SDL_PushEvent runs the filter: 1 lets the event through, 0 drops it.
TEST_F(PresenterTest, MouseFilterDropsMotionThatFollowsAWindowChange) {
  open_window(320, 240, 0, 1, 4.0 / 3.0);
  for (int i = 0; i < 20; i++) nv2a_window_pump();  // the window settles
  // Pushes a motion event with just its source and relative movement set, and returns SDL's
  // answer, from which the filter's decision is read. The order of the calls below matters, since
  // the filter remembers what came before.
  auto motion = [](uint32_t which, int xrel, int yrel) {
    SDL_Event e = {};
    e.type = SDL_MOUSEMOTION;
    e.motion.which = which;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    return SDL_PushEvent(&e);
  };
  auto window_event = [](uint8_t what) {
    SDL_Event e = {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return SDL_PushEvent(&e);
  };
  EXPECT_EQ(motion(0, 3, 0), 0);  // the first motion seen
  EXPECT_EQ(motion(0, 3, 0), 1);
  EXPECT_EQ(motion(0, 0, 0), 0);  // no relative movement
  // The window event itself gets through; its effect is on the motion that follows.
  EXPECT_EQ(window_event(SDL_WINDOWEVENT_FOCUS_GAINED), 1);
  EXPECT_EQ(motion(0, 0, 2), 0);  // right after the focus came back
  EXPECT_EQ(motion(0, 0, 2), 1);
  // The same zero movement from source 0 was dropped above, so the source's number alone makes the
  // difference.
  EXPECT_EQ(motion(0x5C51, 0, 0), 1);  // the shell's test input always passes
  nv2a_mouse_filter_install();  // forgets the snapshot
  EXPECT_EQ(motion(0, 1, 1), 0);
  EXPECT_EQ(motion(0, 1, 1), 1);
  SDL_Event e;
  // Empties the queue of the events that were let through.
  while (SDL_PollEvent(&e)) {
  }
}

// Return without Alt reaches the shell's event hook only.
TEST_F(PresenterTest, ReturnAloneChangesNoMode) {
  open_window(640, 480, 0, 1, 4.0 / 3.0);
  const unsigned long win = x_window();
  input_->focus(win, 10, 10);
  input_->key("Return", true);
  input_->key("Return", false);
  // That nothing happens cannot be waited for, so the window is pumped for about 300 ms to give an
  // unwanted mode change time to show.
  for (int i = 0; i < 30; i++) {
    nv2a_window_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int w, h;
  EXPECT_EQ(nv2a_window_mode(&w, &h), 0);
  std::lock_guard<std::mutex> l(s_hook_lock);
  // The mode alone would not reveal a switch there and back, so the hook must not have been called
  // either.
  EXPECT_TRUE(s_modes_changed.empty());
}

// ---- Frame-rate text -------------------------------------------------------------------

// The glyphs the texts of a window without flips use, as the built-in font
// draws them (an independent copy): "-- FPS", then "0 FPS  0.0 ms  max 0.0".
const uint8_t* test_glyph(char c) {
  // A glyph is seven rows from the top, one byte each, with bit 0x10 as the leftmost of five
  // columns; fps_reference reads them in this way.
  static const std::pair<char, std::array<uint8_t, 7>> font[] = {
      {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
      {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
      {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}},
      {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}}, {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}},
      {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
  };
  for (const auto& g : font)
    if (g.first == c) return g.second.data();
  // Null marks a character without a glyph here, which fps_reference draws as an empty cell.
  return nullptr;
}

// The text at scale s: (6 len + 5) s x 13 s of dark grey, white s x s blocks.
uint32_t fps_reference(const std::string& text, int x, int y, int s) {
  // Works in blocks of s x s pixels with a margin of three blocks at the left and the top. At s =
  // 2 the pixel (6, 6) gives u = 0 and row = 0, the first glyph's top left block. Across, 3 + 6
  // len + 2 blocks make up the box; down, 3 + 7 + 3.
  const int u = x / s - 3, row = y / s - 3;
  // The left margin is settled first, because dividing a negative u by 6 would round towards 0 and
  // land in the first glyph.
  if (u < 0) return 0x181818;
  const size_t k = static_cast<size_t>(u / 6);
  const int c = u % 6;
  const uint8_t* g = k < text.size() ? test_glyph(text[k]) : nullptr;
  // Column 5 of a cell is the gap between two characters, and rows outside 0 to 6 are margin.
  if (g && c >= 0 && c < 5 && row >= 0 && row < 7 && (g[row] & (0x10 >> c))) return 0xFFFFFF;
  return 0x181818;
}

class FpsText : public PresenterTest, public testing::WithParamInterface<int> {};

TEST_P(FpsText, BuiltInGlyphsInTheWindow) {
  const int height = GetParam();
  // The block size is a 360th of the height, held between 2 and 8: 480 gives 1, raised to 2, and
  // 1080 gives 3.
  const int s = std::max(2, std::min(8, height / 360));
  open_window(height * 4 / 3, height, 0, 1, 4.0 / 3.0);
  nv2a_present_set_show_fps(1);
  std::string mismatch;
  std::vector<uint32_t> shot;
  int w = 0, h = 0;
  EXPECT_TRUE(present_until("fps_" + std::to_string(height), [&](const std::vector<uint32_t>& px, int sw, int sh) {
    if (sh != height) return false;
    char buf[48];
    // The text is asked for again in each round, as it can change between presents; the reference
    // must follow what the presenter would draw now.
    nv2a_present_fps_text(buf, sizeof buf);
    const std::string text = buf;
    for (char ch : text)
      if (ch != ' ' && ch != '-' && !test_glyph(ch)) return false;
    const int tw = s * (6 * static_cast<int>(text.size()) + 5);
    // Goes two pixels beyond the box to the right and below, where the window must be black, so a
    // box drawn too large is noticed.
    for (int y = 0; y < 13 * s + 2; y++)
      for (int x = 0; x < tw + 2; x++) {
        const uint32_t want = x < tw && y < 13 * s ? fps_reference(text, x, y, s) : 0;
        if (px[static_cast<size_t>(y) * sw + x] != want) {
          mismatch = "'" + text + "' at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                     std::to_string(px[static_cast<size_t>(y) * sw + x]) + " not " + std::to_string(want);
          return false;
        }
      }
    return true;
  }, &shot, &w, &h)) << "scale " << s << ", window " << w << "x" << h << ", " << mismatch;
}

INSTANTIATE_TEST_SUITE_P(Heights, FpsText, testing::Values(480, 1080));

// Width of the picture nv2a_fps_render hands out; at 0 the hook declines and the built-in font is
// drawn.
int32_t s_hook_width = 0;

}  // namespace

// The menus' picture: a plain colour of the width the test asks for.
extern "C" bool nv2a_fps_render(const char*, int32_t, uint32_t* dst, int32_t, int32_t, int32_t* w,
                                int32_t* h) {
  if (s_hook_width == 0) return false;
  // Rows follow each other at the picture's own width, 20 of them, with no padding up to the
  // window's width.
  for (int i = 0; i < s_hook_width * 20; i++) dst[i] = 0xFF3366CCu;
  *w = s_hook_width;
  *h = 20;
  return true;
}

namespace {

TEST_F(PresenterTest, FpsHookPictureAndSuppression) {
  open_window(640, 480, 0, 1, 4.0 / 3.0);
  nv2a_present_set_show_fps(1);
  std::vector<uint32_t> shot;
  int w = 0, h = 0;
  // The checks take the first pixel and the last one, (99, 19), and then the neighbours just
  // outside, (100, 19) and (0, 20), so both edges are pinned down.
  s_hook_width = 100;  // fits: drawn as given
  EXPECT_TRUE(present_until("fps_hook", [](const std::vector<uint32_t>& px, int sw, int) {
    return px[0] == 0x3366CC && px[static_cast<size_t>(19) * sw + 99] == 0x3366CC &&
           px[static_cast<size_t>(19) * sw + 100] == 0 && px[static_cast<size_t>(20) * sw] == 0;
  }, &shot, &w, &h));
  // One pixel more than the 640 of the window; the dark grey at the corner is the background of
  // the built-in text.
  s_hook_width = 641;  // wider than the window: the built-in font instead
  EXPECT_TRUE(present_until("fps_hook_refused", [](const std::vector<uint32_t>& px, int, int) {
    return px[0] == 0x181818;
  }, &shot, &w, &h));
  // With the text marked as drawn elsewhere, neither the hook's picture nor the built-in one may
  // appear, so the corner goes black.
  nv2a_fps_drawn_outside = 1;
  EXPECT_TRUE(present_until("fps_outside", [](const std::vector<uint32_t>& px, int, int) {
    return px[0] == 0;
  }, &shot, &w, &h));
  // A global of the presenter, put back so that later tests get their text.
  nv2a_fps_drawn_outside = 0;
}

// ---- The pacer ----------------------------------------------------------------------------

// The other renderer's 1000 timed hand-overs at 60 Hz into the window: each
// picture shown once, in hand-over order, never before its due time unless a
// ninth hand-over showed it on the handing thread.
TEST_F(PresenterTest, ThousandTimedHandOvers) {
  open_window(320, 240, 0, 0, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  std::vector<Picture> pool;
  // Twelve pictures take turns, so neighbours in the sequence have different handles and a swap is
  // noticed. The greys stay within a byte: 11 * 0x15 is 231.
  for (int i = 0; i < 12; i++) pool.push_back(make_picture(160, 120, 0xFF000000u | (i * 0x151515u)));
  nv2a_present::set_show_seam(record_show);
  constexpr int N = 1000;
  constexpr int64_t PERIOD = 16667;
  std::vector<int64_t> due(N);
  // The first picture is due 50 ms from now, which leaves room for handing it over 20 ms ahead.
  const int64_t start = static_cast<int64_t>(nv2a_present_now_us()) + 50000;
  const uint32_t pictures_before = nv2a_ext_pictures;
  for (int i = 0; i < N; i++) {
    // Computed from the start and not from the previous hand-over, so delays in this loop do not
    // add up. The thousand pictures span about 16.7 s.
    due[i] = start + i * PERIOD;
    // Handed over some 20 ms ahead, as a renderer finishing early would.
    const int64_t at = due[i] - 20000;
    const int64_t now = static_cast<int64_t>(nv2a_present_now_us());
    if (at > now) std::this_thread::sleep_for(std::chrono::microseconds(at - now));
    const Picture& p = pool[i % pool.size()];
    nv2a_present_set_external_at(p.handle(), p.w, p.h, due[i]);
    // Handles window events about every 0.8 s during the long run.
    if (i % 50 == 0) nv2a_window_pump();
  }
  ASSERT_TRUE(wait_for([] { return shows().size() >= static_cast<size_t>(N); }, 5000));
  const std::vector<Show> seen = shows();
  // The wait ends at N or more; the exact count shows that no picture was shown twice.
  ASSERT_EQ(seen.size(), static_cast<size_t>(N));
  const std::thread::id handing = std::this_thread::get_id();
  int early_by_ninth = 0;
  for (int i = 0; i < N; i++) {
    ASSERT_EQ(seen[i].image, pool[i % pool.size()].handle()) << "picture " << i << " out of order";
    // An early show is accepted on this thread alone, as that is where a hand-over to a full queue
    // shows the oldest picture. On the pacer's thread it is a failure.
    if (static_cast<int64_t>(seen[i].now_us) < due[i]) {
      EXPECT_EQ(seen[i].thread, handing) << "picture " << i << " shown "
                                         << due[i] - static_cast<int64_t>(seen[i].now_us) << " us early";
      early_by_ninth++;
    }
  }
  // Unsigned subtraction, so the difference is right even if the counter wraps.
  EXPECT_EQ(nv2a_ext_pictures - pictures_before, static_cast<uint32_t>(N));
  // The last show may have found no free swapchain image, so one more completed present lets the
  // counters meet.
  present_nv2a();
  EXPECT_EQ(nv2a_ext_presented, nv2a_ext_pictures);
  // Put in the report for information; no limit is set on it.
  RecordProperty("early_by_ninth_hand_over", early_by_ninth);
  nv2a_present_set_external(0, 0, 0);
}

// The queue's edges, windowless: hand-overs only record pictures until the
// NV2A side presented; then they present at once.
class PacerEdges : public PresenterTest {
 protected:
  // Leaves out the NV2A-side present on purpose: until a test makes one, hand-overs are recorded
  // without being presented.
  void SetUp() override {
    open_window(160, 120, 0, 1, 4.0 / 3.0);
    nv2a_present::set_show_seam(record_show);
    for (int i = 0; i < 10; i++) pics.push_back(make_picture(8, 8, 0xFF000000u | i));
  }
  std::vector<uint64_t> shown_images() {
    std::vector<uint64_t> out;
    for (const Show& s : shows()) out.push_back(s.image);
    return out;
  }
  // Turns indexes into pics to image handles, so an expected order reads as {0, 1, 2}.
  std::vector<uint64_t> handles(std::initializer_list<int> idx) {
    std::vector<uint64_t> out;
    for (int i : idx) out.push_back(pics[i].handle());
    return out;
  }
  // An absolute time on the presenter's clock, us from now; a negative value lies in the past.
  int64_t later(int64_t us) { return static_cast<int64_t>(nv2a_present_now_us()) + us; }
  std::vector<Picture> pics;
};

TEST_F(PacerEdges, NinthHandOverShowsTheOldestAtOnce) {
  // Due a minute ahead, so no picture comes due by itself during the test and what is shown
  // results from the calls. The first eight fill the queue and the ninth pushes out picture 0.
  for (int i = 0; i < 9; i++) nv2a_present_set_external_at(pics[i].handle(), 8, 8, later(60000000));
  EXPECT_EQ(shown_images(), handles({0}));
  EXPECT_EQ(nv2a_present::queue_length(), 8);
  // Shows the eight that remain in order, without waiting for their due times.
  nv2a_present_flush_held();
  EXPECT_EQ(shown_images(), handles({0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PacerEdges, EarlierDueTimeTakesTheLastQueuedOne) {
  const int64_t first = later(300000);
  nv2a_present_set_external_at(pics[0].handle(), 8, 8, first);
  // Asked for 200 ms before the picture queued ahead of it. Order wins over the due time, so it is
  // held until at least first.
  nv2a_present_set_external_at(pics[1].handle(), 8, 8, later(100000));
  ASSERT_TRUE(wait_for([&] { return shows().size() == 2; }, 5000));
  const std::vector<Show> s = shows();
  EXPECT_EQ(shown_images(), handles({0, 1}));
  EXPECT_GE(static_cast<int64_t>(s[1].now_us), first);
}

TEST_F(PacerEdges, PastDueTimeShownAtTheNextLook) {
  nv2a_present_set_external_at(pics[0].handle(), 8, 8, later(-5000));
  EXPECT_TRUE(wait_for([&] { return shows().size() == 1; }, 5000));
}

TEST_F(PacerEdges, SetExternalDropsOrShowsTheQueue) {
  for (int i = 0; i < 3; i++) nv2a_present_set_external_at(pics[i].handle(), 8, 8, later(60000000));
  // A zero handle withdraws the current picture as well as the queue, as the check of current()
  // shows.
  nv2a_present_set_external(0, 0, 0);  // dropped unseen
  EXPECT_TRUE(shown_images().empty());
  EXPECT_EQ(nv2a_present::queue_length(), 0);
  EXPECT_EQ(nv2a_present::current().image, 0u);
  for (int i = 3; i < 6; i++) nv2a_present_set_external_at(pics[i].handle(), 8, 8, later(60000000));
  nv2a_present_set_external(pics[6].handle(), 8, 8);  // the queue first, in order
  EXPECT_EQ(shown_images(), handles({3, 4, 5, 6}));
  EXPECT_EQ(nv2a_present::current().image, pics[6].handle());
}

TEST_F(PacerEdges, RecordedOnlyBeforeTheFirstNv2aPresentAndWhileQualityWaits) {
  // The counters belong to the presenter, so the test compares with their value on entry.
  const uint32_t presented = nv2a_ext_presented;
  nv2a_present_set_external(pics[0].handle(), 8, 8);
  EXPECT_EQ(nv2a_ext_presented, presented);  // nothing learned of the NV2A side yet
  EXPECT_NE(nv2a_ext_pictures, nv2a_ext_presented);
  nv2a_host_vk_present(d);
  nv2a_present_set_external(pics[1].handle(), 8, 8);
  EXPECT_EQ(nv2a_ext_presented, nv2a_ext_pictures);  // presents at once now
  // A change of quality stays pending until the next NV2A-side present, and a picture handed over
  // meanwhile is recorded but not presented.
  nv2a_set_quality(1, 0, 1, 1);
  nv2a_present_set_external(pics[2].handle(), 8, 8);
  EXPECT_NE(nv2a_ext_presented, nv2a_ext_pictures);  // waits for the change
  present_nv2a();  // applies it and shows the picture
  EXPECT_EQ(nv2a_ext_presented, nv2a_ext_pictures);
  nv2a_present_set_external(pics[3].handle(), 8, 8);
  EXPECT_EQ(nv2a_ext_presented, nv2a_ext_pictures);
}

// Run with NV2A_PACE=tick by its own test entry (tests/CMakeLists.txt).
TEST_F(PacerEdges, DISABLED_PaceTickNeverPresentsByItself) {
  ASSERT_STREQ(getenv("NV2A_PACE"), "tick");
  nv2a_host_vk_present(d);
  nv2a_present_set_external(pics[0].handle(), 8, 8);
  // Its due time has passed by 1 ms, so the pacer shows it without delay; being shown still leaves
  // ext_presented at 0.
  nv2a_present_set_external_at(pics[1].handle(), 8, 8, later(-1000));
  ASSERT_TRUE(wait_for([&] { return shows().size() == 2; }, 5000));
  EXPECT_EQ(nv2a_ext_presented, 0u);
  EXPECT_NE(nv2a_ext_pictures, nv2a_ext_presented);
  present_nv2a();  // the vblank thread's present
  EXPECT_EQ(nv2a_ext_presented, nv2a_ext_pictures);
}

}  // namespace

// ---- The overlay loop ------------------------------------------------------------------------

namespace {

std::atomic<int> s_overlay_frames_wanted{0};  // 0: the overlay is not open
std::atomic<int> s_overlay_frames{0};
// Holds nv2a_vblank_hold as the last overlay frame saw it; -1 means that no frame ran.
std::atomic<int> s_hold_during{-1};
// Runs inside nv2a_overlay_frame, in the middle of a present. A test that captures its locals must
// clear it before they go out of scope.
std::function<void(int)> s_overlay_seen;  // called from the frame hook with its index

}  // namespace

extern "C" uint8_t nv2a_overlay_wanted(void) { return s_overlay_frames_wanted.load() > 0; }

// The base with a green band at (20, 20, 100 x 50), for the frames asked for.
extern "C" uint8_t nv2a_overlay_frame(uint32_t* dst, int32_t width, int32_t height, const uint32_t* base) {
  // Index of this frame, from 0.
  const int n = s_overlay_frames.fetch_add(1);
  s_hold_during.store(nv2a_vblank_hold);
  memcpy(dst, base, static_cast<size_t>(width) * height * 4);
  // Writes up to column 119 and row 69, so the frame must be at least 120 x 70.
  for (int y = 20; y < 70; y++)
    for (int x = 20; x < 120; x++) dst[static_cast<size_t>(y) * width + x] = 0xFF00FF00u;
  if (s_overlay_seen) s_overlay_seen(n);
  // With 6 wanted, the frame of index 5 gives 6 < 6 and ends the loop. Setting the wish to 0 keeps
  // the next present from opening the overlay again.
  const bool keep = n + 1 < s_overlay_frames_wanted.load();
  if (!keep) s_overlay_frames_wanted.store(0);
  return keep;
}

namespace {

TEST_F(PresenterTest, OverlayDrawsOverTheAreaAveragedStill) {
  open_window(640, 480, 0, 1, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(320, 240);  // doubled into the 640 x 480 rectangle
  nv2a_present_set_external(p.handle(), p.w, p.h);
  const unsigned long win = x_window();
  bool matched = false;
  std::string mismatch;
  // Takes its screenshots from within the loop, while the overlay is on screen. Frames 0 and 1 are
  // passed over so that an overlay frame has been handed on by then; the frames look alike, so it
  // does not matter which one is caught.
  s_overlay_seen = [&](int n) {
    if (n < 2 || matched) return;
    // Frame n - 1 is on its way to the screen.
    matched = wait_for([&] {
      int w = 0, h = 0;
      const std::vector<uint32_t> shot =
          input_->screenshot(win, std::string(VXM_ARTIFACT_DIR) + "/overlay.png", &w, &h);
      if (shot.empty() || w != 640 || h != 480) return false;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          const bool band = x >= 20 && x < 120 && y >= 20 && y < 70;
          // Doubling the size makes every source pixel a 2 x 2 block, hence the halved coordinates
          // outside the band.
          const uint32_t want = band ? 0x00FF00 : pattern(x / 2, y / 2) & 0xFFFFFF;
          if (shot[static_cast<size_t>(y) * w + x] != want) {
            mismatch = std::to_string(x) + "," + std::to_string(y);
            return false;
          }
        }
      return true;
    }, 3000);
  };
  s_overlay_frames_wanted.store(6);
  nv2a_host_vk_present(d);  // the loop runs inside this present
  s_overlay_seen = nullptr;
  EXPECT_EQ(s_overlay_frames.load(), 6);
  EXPECT_TRUE(matched) << "first difference at " << mismatch;
  // The vblank hold must be on while the overlay runs, and off again after the present has
  // returned.
  EXPECT_EQ(s_hold_during.load(), 1);
  EXPECT_EQ(nv2a_vblank_hold, 0);
  nv2a_present_set_external(0, 0, 0);
}

TEST_F(PresenterTest, OverlayWithoutAPictureIsNotEntered) {
  open_window(320, 240, 0, 1, 4.0 / 3.0);
  s_overlay_frames_wanted.store(3);
  // A present has to go through first, otherwise a count of 0 overlay frames would prove nothing.
  const uint64_t before = nv2a_host_presents;
  EXPECT_TRUE(wait_for([&] {
    nv2a_host_vk_present(d);
    return nv2a_host_presents > before;
  }, 5000));
  EXPECT_EQ(s_overlay_frames.load(), 0);
  // Withdraws the wish, which the frame hook would otherwise have cleared.
  s_overlay_frames_wanted.store(0);
}

// A 640 x 480 still in a 1280 x 720 window at 4/3 fills (160, 0, 960, 720),
// each output pixel from exactly one source pixel; a reduction averages.
TEST(OverlayAreaAverage, EnlargesAndReduces) {
  std::vector<uint32_t> src(640 * 480);
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 640; x++) src[static_cast<size_t>(y) * 640 + x] = pattern(x, y);
  std::vector<uint32_t> base(1280 * 720, 0xFF000000u);
  int32_t x0, y0, rw, rh;
  // Height limits the picture: 720 * 4 / 3 = 960 columns, and (1280 - 960) / 2 = 160 for the left
  // bar.
  nv2a_present::picture_rect(4.0 / 3.0, 1280, 720, &x0, &y0, &rw, &rh);
  ASSERT_EQ(std::vector<int32_t>({x0, y0, rw, rh}), std::vector<int32_t>({160, 0, 960, 720}));
  nv2a_overlay_area_average(src.data(), 640, 480, base.data(), 1280, x0, y0, rw, rh);
  // Steps of 7 and 5 take samples from the whole area. Enlarging by 1.5 truncates the source
  // position: output column 5 comes from 5 * 640 / 960 = 3.
  for (int y = 0; y < 720; y += 7)
    for (int x = 0; x < 960; x += 5)
      ASSERT_EQ(base[static_cast<size_t>(y) * 1280 + 160 + x], src[static_cast<size_t>(y * 480 / 720) * 640 + x * 640 / 960])
          << x << "," << y;
  EXPECT_EQ(base[0], 0xFF000000u);  // the bars stay black
  // 4 x 4 to 2 x 2: each output is the truncated mean of a 2 x 2 block.
  const uint32_t small[16] = {0xFF000000, 0xFF030303, 0xFF101010, 0xFF101010, 0xFF000000, 0xFF000000,
                              0xFF101010, 0xFF101011, 0xFFFF0000, 0xFFFF0000, 0, 0,
                              0xFFFF0000, 0xFFFE0000, 0, 0};
  uint32_t out[4] = {};
  // The lower right block is 0 in all four words yet comes out as 0xFF000000, so the result is
  // opaque whatever the source's alpha. At the upper right, blue is (3 * 16 + 17) / 4 = 16.25, cut
  // to 16.
  nv2a_overlay_area_average(small, 4, 4, out, 2, 0, 0, 2, 2);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4),
            std::vector<uint32_t>({0xFF000000u, 0xFF101010u, 0xFFFE0000u, 0xFF000000u}));  // 254.75 truncates
}

}  // namespace

// ---- Frame capture -------------------------------------------------------------------------

namespace {

// A file that cannot be opened gives an empty vector, as an empty file does, so the tests use it
// to ask whether a capture has been written yet.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// A binary PPM of w x h whose pixel (x, y) is colour(x, y) as 0xRRGGBB.
std::vector<uint8_t> ppm(int w, int h, const std::function<uint32_t(int, int)>& colour) {
  // A 64 x 48 picture has 13 header bytes and 64 * 48 * 3 = 9216 colour bytes, 9229 in total.
  const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const uint32_t c = colour(x, y);
      out.push_back(static_cast<uint8_t>(c >> 16));
      out.push_back(static_cast<uint8_t>(c >> 8));
      out.push_back(static_cast<uint8_t>(c));
    }
  return out;
}

TEST_F(PresenterTest, F9WritesTheNext120PicturesTopDown) {
  char tmpl[] = "/tmp/vxm-capture-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // HOME points to a new directory before the window is opened, so the captures land there and no
  // older file can pass for a result.
  setenv("HOME", home.c_str(), 1);
  open_window(320, 240, 0, 1, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(64, 48);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  input_->tap(x_window(), "F9");
  const std::string dir = home + "/vxm-frames/";
  auto file = [&](int i) {
    char name[32];
    // Counts from 0, so 120 pictures are f000.ppm to f119.ppm.
    snprintf(name, sizeof name, "f%03d.ppm", i);
    return dir + name;
  };
  EXPECT_TRUE(wait_for([&] {
    nv2a_window_pump();
    nv2a_host_vk_present(d);
    // The files are numbered in order, so the last one having content ends the wait.
    return read_bytes(file(119)).size() > 0;
  }, 20000));
  for (int i = 0; i < 20; i++) nv2a_host_vk_present(d);  // and no more after those
  EXPECT_TRUE(read_bytes(file(120)).empty());
  // The capture has the picture's 64 x 48, not the window's 320 x 240, and its first row is the
  // picture's top row.
  const std::vector<uint8_t> want = ppm(64, 48, [](int x, int y) { return pattern(x, y) & 0xFFFFFF; });
  EXPECT_TRUE(read_bytes(file(0)) == want);
  EXPECT_TRUE(read_bytes(file(119)) == want);
  nv2a_present_set_external(0, 0, 0);
  std::filesystem::remove_all(home);
}

// Run with NV2A_CAPTURE, NV2A_CAPTURE_EVERY=1 and NV2A_CAPTURE_SCALE=2 by its
// own test entry: each present writes the truncated 2 x 2 box mean.
TEST_F(PresenterTest, DISABLED_CaptureScaleGivesTheBoxMean) {
  const char* prefix = getenv("NV2A_CAPTURE");
  ASSERT_NE(prefix, nullptr);
  // Left in place, an earlier file of the same size would end the wait below at once.
  std::remove((std::string(prefix) + "000.ppm").c_str());  // a file of an earlier run
  std::filesystem::create_directories(std::filesystem::path(prefix).parent_path());
  open_window(320, 240, 0, 1, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(64, 48);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  const std::vector<uint8_t> want = ppm(32, 24, [](int x, int y) {
    uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
      uint32_t sum = 0;
      for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++) sum += pattern(2 * x + dx, 2 * y + dy) >> shift & 0xFF;
      // Truncated and not rounded: 1, 2, 2 and 2 give 7 / 4 = 1.
      out |= (sum / 4) << shift;
    }
    return out;
  });
  EXPECT_TRUE(wait_for([&] {
    nv2a_host_vk_present(d);
    // The size is polled, so a file that is still being written is not compared; the content is
    // checked once afterwards.
    return read_bytes(std::string(prefix) + "000.ppm").size() == want.size();
  }, 5000));
  EXPECT_TRUE(read_bytes(std::string(prefix) + "000.ppm") == want);
  nv2a_present_set_external(0, 0, 0);
}

}  // namespace

// ---- The layer -----------------------------------------------------------------------------

namespace {

// What the three layer hooks below answer, and what they were asked. The presenter reads it
// through the hooks and the tests set it up, with lock around the exchange.
struct LayerHooks {
  std::mutex lock;
  bool wanted = false;
  std::vector<uint32_t> picture;  // premultiplied 0xAARRGGBB; empty: no picture
  int32_t w = 0, h = 0;
  // Tells one content of the picture from the next; the presenter asks for changed rectangles when
  // it moves on, and leaves the layer alone when it stays.
  uint32_t generation = 0;
  std::vector<std::array<int32_t, 4>> changed;
  bool all_changed = false;  // answers more than asked for
  // Size of the buffer the presenter last offered, as passed to nv2a_overlay_picture.
  size_t capacity = 0;
  int changed_calls = 0;
};
LayerHooks s_layer;

}  // namespace

extern "C" uint8_t nv2a_layer_wanted(void) {
  std::lock_guard<std::mutex> l(s_layer.lock);
  return s_layer.wanted;
}

extern "C" uint8_t nv2a_overlay_picture(int32_t, int32_t, uint32_t* dst, size_t capacity, int32_t* w, int32_t* h,
                                        uint32_t* generation) {
  std::lock_guard<std::mutex> l(s_layer.lock);
  s_layer.capacity = capacity;
  if (s_layer.picture.empty()) return 0;
  // Copies the words that are really there, not w * h of them, which lets
  // OversizedPictureIsRefused claim a large size with a single word.
  memcpy(dst, s_layer.picture.data(), s_layer.picture.size() * 4);
  *w = s_layer.w;
  *h = s_layer.h;
  *generation = s_layer.generation;
  return 1;
}

extern "C" uint32_t nv2a_overlay_changed(int32_t* rects, uint32_t max_count) {
  std::lock_guard<std::mutex> l(s_layer.lock);
  s_layer.changed_calls++;
  // An answer above max_count says that the list did not fit, and nothing is written to rects.
  if (s_layer.all_changed) return max_count + 1;
  uint32_t n = 0;
  // Writes at most max_count rectangles of four numbers, left, top, right and bottom, but returns
  // how many there are.
  for (const auto& r : s_layer.changed)
    if (n < max_count) memcpy(rects + 4 * n++, r.data(), sizeof r);
  return static_cast<uint32_t>(s_layer.changed.size());
}

namespace {

// A premultiplied picture with alpha from 0 to 255 across it.
uint32_t layer_pixel(int x, int y, int variant) {
  // Colours are scaled by alpha, so no channel exceeds it. At (10, 10) of variant 0 alpha is 80
  // and red 110, green 130 and blue 140 become 34, 40 and 43: 0x5022282B. Another variant shifts
  // alpha by 97, so every pixel differs.
  const uint32_t a = static_cast<uint32_t>(x * 3 + y * 5 + variant * 97) & 0xFF;
  const uint32_t r = static_cast<uint32_t>(x * 11 + variant * 50) & 0xFF, g = static_cast<uint32_t>(y * 13) & 0xFF,
                 b = static_cast<uint32_t>((x + y) * 7 + variant * 30) & 0xFF;
  return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

// Premultiplied layer over an opaque 0xRRGGBB picture, rounded.
uint32_t over(uint32_t layer, uint32_t under) {
  // The layer's colour is already scaled, so just the picture is weighted, by what alpha leaves.
  // Layer 0x80400000 over red 255 gives 64 + 255 * 127 / 255 = 191.
  const double keep = (255 - (layer >> 24)) / 255.0;
  uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    const double c = (layer >> shift & 0xFF) + (under >> shift & 0xFF) * keep;
    out |= static_cast<uint32_t>(std::min(255L, std::lround(c))) << shift;
  }
  return out;
}

class LayerTest : public ShaderPresenterTest {
 protected:
  // Window, picture and layer share this size, so nothing is scaled and a layer pixel meets the
  // picture pixel of the same coordinates.
  static constexpr int W = 320, H = 240;
  void TearDown() override {
    {
      // The hooks are silenced first, and the lock is given back before the base TearDown, as the
      // hooks take it too.
      std::lock_guard<std::mutex> l(s_layer.lock);
      s_layer.wanted = false;
      s_layer.picture.clear();
    }
    ShaderPresenterTest::TearDown();
  }
  void set_layer(const std::vector<uint32_t>& picture, uint32_t generation,
                 std::vector<std::array<int32_t, 4>> changed = {}, bool all = false) {
    // Changes the full set under one lock, so a hook does not see a new picture with an old
    // generation. An empty picture leaves the layer wanted but without content.
    std::lock_guard<std::mutex> l(s_layer.lock);
    s_layer.wanted = true;
    s_layer.picture = picture;
    s_layer.w = W;
    s_layer.h = H;
    s_layer.generation = generation;
    s_layer.changed = std::move(changed);
    s_layer.all_changed = all;
  }
  static std::vector<uint32_t> variant(int v) {
    std::vector<uint32_t> out(static_cast<size_t>(W) * H);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) out[static_cast<size_t>(y) * W + x] = layer_pixel(x, y, v);
    return out;
  }
  // Presents until the window shows the layer blended over the picture
  // (within 1 per channel); an empty layer: the picture alone, exactly.
  bool shows(const std::string& name, const std::vector<uint32_t>& layer) {
    std::vector<uint32_t> shot;
    int w = 0, h = 0;
    const bool ok = present_until(name, [&](const std::vector<uint32_t>& px, int sw, int sh) {
      if (sw != W || sh != H) return false;
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
          const uint32_t under = pattern(x, y) & 0xFFFFFF;
          const uint32_t got = px[static_cast<size_t>(y) * W + x];
          // Without a layer there is no blending to round, so the picture has to match exactly.
          if (layer.empty()) {
            if (got != under) return mismatch(x, y, got, under);
            continue;
          }
          const uint32_t want = over(layer[static_cast<size_t>(y) * W + x], under);
          for (int shift : {16, 8, 0})
            if (std::abs(static_cast<int>(got >> shift & 0xFF) - static_cast<int>(want >> shift & 0xFF)) > 1)
              return mismatch(x, y, got, want);
        }
      return true;
    }, &shot, &w, &h);
    if (!ok) ADD_FAILURE() << name << ": " << mismatch_;
    return ok;
  }
  // Notes the difference and returns false, so the comparison can record and reject in one
  // statement; the last note goes into the failure message.
  bool mismatch(int x, int y, uint32_t got, uint32_t want) {
    char buf[96];
    snprintf(buf, sizeof buf, "at %d,%d: %06x not %06x", x, y, got, want);
    mismatch_ = buf;
    return false;
  }
  std::string mismatch_;
};

TEST_F(LayerTest, DirtyRectanglesReachTheScreen) {
  open_with_compiler(W, H);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(W, H);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  EXPECT_TRUE(shows("layer_unwanted", {}));
  EXPECT_EQ(nv2a_present::layer_state(), 0);  // never set up while not wanted

  const std::vector<uint32_t> a = variant(0), b = variant(1), c = variant(2);
  set_layer(a, 1);
  EXPECT_TRUE(shows("layer_first", a));  // nothing uploaded before: the whole picture
  EXPECT_EQ(nv2a_present::layer_state(), 1);
  EXPECT_EQ(s_layer.capacity, 14745600u);

  // The buffer holds all of b, but only the changed rectangles (clamped, the
  // empty one skipped) reach the layer image.
  const std::vector<std::array<int32_t, 4>> rects = {
      {10, 10, 50, 40}, {100, 60, 180, 121}, {5, 5, 5, 9}, {300, 200, 400, 300}, {-20, 230, 8, 260}};
  // The expected screen: a, with b inside the rectangles cut to the window. The fourth rectangle
  // shrinks to columns 300 to 319 and rows 200 to 239, the last one to columns 0 to 7 and rows 230
  // to 239.
  std::vector<uint32_t> mixed = a;
  for (const auto& r : rects)
    for (int y = std::max(r[1], 0); y < std::min(r[3], H); y++)
      for (int x = std::max(r[0], 0); x < std::min(r[2], W); x++)
        mixed[static_cast<size_t>(y) * W + x] = b[static_cast<size_t>(y) * W + x];
  set_layer(b, 2, rects);
  EXPECT_TRUE(shows("layer_rects", mixed));

  // The same generation again uploads nothing.
  const int calls = s_layer.changed_calls;
  // The number of questions about changed rectangles must stay the same while presents go on,
  // which shows that the generation alone decides.
  for (int i = 0; i < 4; i++) nv2a_host_vk_present(d);
  EXPECT_EQ(s_layer.changed_calls, calls);

  set_layer(c, 3, {}, true);  // more rectangles than asked for: the whole picture
  EXPECT_TRUE(shows("layer_all", c));
  // The hook now offers b under a new generation, but names no rectangle, so c must stay on the
  // screen.
  set_layer(b, 4, {});  // none changed: the layer stays as it was
  EXPECT_TRUE(shows("layer_none_changed", c));

  set_layer({}, 4);  // no picture: no layer drawn
  EXPECT_TRUE(shows("layer_no_picture", {}));
  nv2a_present_set_external(0, 0, 0);
}

// A picture bigger than the upload buffer is refused, never copied.
TEST_F(LayerTest, OversizedPictureIsRefused) {
  open_with_compiler(W, H);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(W, H);
  nv2a_present_set_external(p.handle(), p.w, p.h);
  {
    std::lock_guard<std::mutex> l(s_layer.lock);
    s_layer.wanted = true;
    s_layer.picture.assign(1, 0xFFFFFFFFu);  // the hook copies one word but claims 4000 x 4000
    // The claim amounts to 4000 * 4000 * 4 = 64,000,000 bytes, more than the capacity of
    // 14,745,600 checked in the test above.
    s_layer.w = s_layer.h = 4000;
    s_layer.generation = 1;
  }
  // The picture must appear alone and unchanged, with no trace of the white word.
  EXPECT_TRUE(shows("layer_oversized", {}));
}

// ---- Latency lines -----------------------------------------------------------------------

// Run with NV2A_FPS_LOG=1 and NV2A_PACE_LOG=1 by its own test entry: each
// external present prints a [PACE] line (the first 400), every 120th a [LAT]
// summary.
TEST_F(PresenterTest, DISABLED_LatencyAndPaceLines) {
  ASSERT_NE(getenv("NV2A_FPS_LOG"), nullptr);
  ASSERT_NE(getenv("NV2A_PACE_LOG"), nullptr);
  open_window(160, 120, 0, 0, 4.0 / 3.0);
  nv2a_host_vk_present(d);
  const Picture p = make_picture(160, 120);
  // Capture starts after the first present, so what it holds comes from the external pictures.
  testing::internal::CaptureStderr();
  int presented = 0;
  for (int i = 0; i < 20000 && presented < 121; i++) {
    const uint64_t before = nv2a_host_presents;
    nv2a_present_set_external(p.handle(), p.w, p.h);
    // A hand-over that found no free image does not raise the count; it is tried again 1 ms later,
    // up to 20000 attempts in all.
    if (nv2a_host_presents > before)
      presented++;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Ends the capture before the first check that can leave the test, so stderr works again in
  // either case.
  const std::string err = testing::internal::GetCapturedStderr();
  fputs(err.c_str(), stderr);  // validation messages stay visible to the test's checks
  ASSERT_EQ(presented, 121);
  // The time after the tick may be negative, a present just before it; the age may not.
  const std::regex pace(R"(\[PACE\] present at -?[0-9]+\.[0-9] after the tick, age [0-9]+\.[0-9])");
  const std::regex lat(
      R"(\[LAT\] picture age at present: avg ([0-9]+\.[0-9]) ms, max ([0-9]+\.[0-9]) ms; )"
      R"(presents ([0-9]+\.[0-9])-([0-9]+\.[0-9]) ms apart; [0-9]+ dropped \(images all queued\))");
  int paces = 0, lats = 0;
  size_t at = 0;
  while (at < err.size()) {
    // find returns npos for a last line without a line break, and min turns that into the end of
    // the text.
    const size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    // Lines with another beginning, such as validation messages, are passed over.
    if (line.rfind("[PACE]", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, pace)) << line;
      paces++;
    } else if (line.rfind("[LAT]", 0) == 0) {
      ASSERT_TRUE(std::regex_match(line, m, lat)) << line;
      // The groups are the mean and largest age, then the smallest and largest distance between
      // presents.
      EXPECT_LE(std::stod(m[1]), std::stod(m[2])) << line;  // the mean age is at most the largest
      EXPECT_LE(std::stod(m[3]), std::stod(m[4])) << line;
      lats++;
    }
  }
  // 121 lies below the limit of 400, so every present has its line. The summary comes with the
  // 120th, and one present more shows that it is not repeated straight away.
  EXPECT_EQ(paces, 121);
  EXPECT_EQ(lats, 1);
  nv2a_present_set_external(0, 0, 0);
}

}  // namespace
