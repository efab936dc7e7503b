// The display render and the image blit on lavapipe: the renderer started
// from the registry, a colour surface bound and cleared through PGRAPH's
// methods, the display image read back and compared with the guest's
// picture (rows bottom up, through the gamma table and the overlay), and
// blits checked byte for byte on guest memory. Validation with
// synchronization validation is on; any message fails the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "nv2a/vulkan/display.h"
#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/tests/method_fixture.h"

namespace {

constexpr uint32_t DMA = nv2a_test::METHOD_DMA;
constexpr uint32_t COLOR_AT = 0x100000;
constexpr uint32_t OVERLAY_AT = 0x600000;
constexpr uint32_t SRC_AT = 0x800000;
constexpr uint32_t DST_AT = 0x900000;
constexpr uint32_t RED = 0xFFC02010;    // A, R, G, B
constexpr uint32_t GREEN = 0xFF10C020;

class DisplayTest : public nv2a_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    nv2a_test::start_vulkan_renderer(d_, ramin_, scale_);
    if (HasFatalFailure()) return;
    pg_ = &d_->pgraph;
    r_ = pgraph_vk_state(pg_);
    ASSERT_NE(r_->display, nullptr);
    d_->vga.cr[0x39] = 0xFF;
  }

  void TearDown() override {
    if (pg_) pgraph_destroy(pg_);
    g_config.surface_scale = 1;
    DeviceTest::TearDown();
  }

  void send(uint32_t method, const std::vector<uint32_t>& words) { nv2a_test::send_methods(d_, method, words); }

  // A linear A8R8G8B8 surface of w x h with the given pitch at COLOR_AT, its
  // top half cleared GREEN and the rest RED; the display mode matches it.
  void picture(uint32_t w, uint32_t h, uint32_t pitch, uint32_t display_pitch) {
    w_ = w;
    h_ = h;
    pitch_ = pitch;
    send(0x200, {w << 16, h << 16, 8u | 2u << 4 | 1u << 8, pitch | pitch << 16, COLOR_AT, COLOR_AT});
    send(0x1D98, {0x0FFF0000, 0x0FFF0000});
    send(0x1D8C, {0, RED, 0xF0});
    send(0x1D98, {0x0FFF0000, (h / 2 - 1) << 16});
    send(0x1D8C, {0, GREEN, 0xF0});
    d_->vga.width = static_cast<int32_t>(w);
    d_->vga.height = static_cast<int32_t>(h);
    d_->vga.pitch = display_pitch;
    d_->pcrtc.start = COLOR_AT;
  }

  bool render() {
    std::lock_guard<std::mutex> hold(pg_->lock);
    return pgraph_vk_render_display(pg_);
  }

  // The display image's R, G, B, A words as stored (rows bottom up).
  std::vector<uint32_t> display_pixels() {
    const NV2AVkDisplayImage di = pgraph_vk_display_image(r_);
    std::vector<uint32_t> out;
    if (!di.image) return out;
    const VkDeviceSize bytes = VkDeviceSize{di.width} * di.height * 4;
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    const NV2AVkAllocationCreateInfo ai = {NV2A_VK_ALLOC_HOST_ACCESS_RANDOM | NV2A_VK_ALLOC_MAPPED,
                                           NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
    VkBuffer buffer;
    NV2AVkAllocation alloc;
    NV2AVkAllocationInfo info = {};
    EXPECT_EQ(nv2a_vk_mem_create_buffer(r_->allocator, &bi, &ai, &buffer, &alloc, &info), VK_SUCCESS);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg_);
    layout(cmd, di.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {di.width, di.height, 1};
    vkCmdCopyImageToBuffer(cmd, di.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    VkBufferMemoryBarrier hb = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    hb.buffer = buffer;
    hb.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr,
                         1, &hb, 0, nullptr);
    layout(cmd, di.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    pgraph_vk_end_single_time_commands(pg_, cmd);
    nv2a_vk_mem_invalidate(r_->allocator, alloc, 0, VK_WHOLE_SIZE);
    out.resize(size_t{di.width} * di.height);
    memcpy(out.data(), info.mapped_data, bytes);
    nv2a_vk_mem_destroy_buffer(r_->allocator, buffer, alloc);
    return out;
  }

  static void layout(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
  }

  // 0xAARRGGBB of a guest pixel as R, G, B, A bytes, each channel through
  // the ramp.
  static uint32_t rgba(uint32_t argb, const uint8_t* ramp = nullptr) {
    uint32_t r = argb >> 16 & 0xFF, g = argb >> 8 & 0xFF, b = argb & 0xFF;
    if (ramp) {
      r = ramp[r];
      g = ramp[g];
      b = ramp[b];
    }
    return r | g << 8 | b << 16 | (argb & 0xFF000000u);
  }

  float push_float(const char* name) {
    const NV2AUniformLayout& l = r_->display->module->push_constants;
    for (size_t i = 0; i < l.num_members; i++)
      if (strcmp(l.members[i].name, name) == 0) {
        float f;
        memcpy(&f, l.values + l.members[i].offset, 4);
        return f;
      }
    ADD_FAILURE() << "no push constant " << name;
    return 0;
  }

  // The blit registers; the DMA object covers all of guest memory.
  void blit(uint32_t format, uint32_t op, uint32_t w, uint32_t h, uint32_t src_pitch = 256,
            uint32_t dst_pitch = 256, uint32_t dst_at = DST_AT) {
    pg_->blit_surfaces = {0, DMA, DMA, format, src_pitch, dst_pitch, SRC_AT, dst_at};
    pg_->image_blit = {0, 0, op, 2, 1, 3, 4, w, h};
    std::lock_guard<std::mutex> hold(pg_->lock);
    pgraph_vk_image_blit(d_);
  }
  uint8_t* at(uint64_t a) { return vram_ + a; }

  NV2APgraphState* pg_ = nullptr;
  NV2AVkRendererState* r_ = nullptr;
  uint32_t scale_ = 1;
  uint32_t w_ = 0, h_ = 0, pitch_ = 0;
};

class ScaledDisplayTest : public DisplayTest {
 protected:
  void SetUp() override {
    scale_ = 2;
    DisplayTest::SetUp();
  }
};

// The picture comes out upright in guest rows, bottom up in the image, at
// the guest size with an all-zero palette taken as the identity.
TEST_F(DisplayTest, ScannedOutSurfaceThroughIdentityAndRamp) {
  picture(64, 32, 256, 256);
  memset(d_->prmdio.palette, 0, sizeof d_->prmdio.palette);
  ASSERT_TRUE(render());
  std::vector<uint32_t> px = display_pixels();
  ASSERT_EQ(px.size(), 64u * 32u);
  for (uint32_t g = 0; g < 32; g++) {
    SCOPED_TRACE(g);
    const uint32_t want = rgba(g < 16 ? GREEN : RED);
    EXPECT_EQ(px[(31 - g) * 64 + 5], want);
    EXPECT_EQ(px[(31 - g) * 64 + 63], want);
  }
  // A ramp in the DAC palette (one non-zero byte suffices to leave the
  // identity) goes through every channel.
  uint8_t ramp[256];
  for (int j = 0; j < 256; j++) {
    ramp[j] = static_cast<uint8_t>(255 - j);
    memset(&d_->prmdio.palette[3 * j], ramp[j], 3);
  }
  ASSERT_TRUE(render());
  px = display_pixels();
  EXPECT_EQ(px[31 * 64], rgba(GREEN, ramp));
  EXPECT_EQ(px[0], rgba(RED, ramp));
  EXPECT_FLOAT_EQ(push_float("line_offset"), 1.0f);
}

// Without a colour surface at the scanout the render leaves the picture alone.
TEST_F(DisplayTest, NoSurfaceAtTheScanoutRendersNothing) {
  picture(64, 32, 256, 256);
  d_->pcrtc.start = 0x4000000;
  EXPECT_FALSE(render());
  EXPECT_EQ(pgraph_vk_display_image(r_).image, VK_NULL_HANDLE);
}

// A display pitch half the surface's shows every other surface row.
TEST_F(DisplayTest, SurfacePitchTwiceTheDisplayPitch) {
  picture(64, 32, 256, 128);
  ASSERT_TRUE(render());
  EXPECT_FLOAT_EQ(push_float("line_offset"), 2.0f);
}

// 640 x 480 at scale 2 makes a 1280 x 960 image; an interlaced mode doubles
// the height.
TEST_F(ScaledDisplayTest, DisplayImageAtTheSurfaceScale) {
  picture(640, 480, 2560, 2560);
  ASSERT_TRUE(render());
  NV2AVkDisplayImage di = pgraph_vk_display_image(r_);
  EXPECT_EQ(di.width, 1280u);
  EXPECT_EQ(di.height, 960u);
  const std::vector<uint32_t> px = display_pixels();
  EXPECT_EQ(px[959 * 1280 + 7], rgba(GREEN));
  EXPECT_EQ(px[3 * 1280 + 1000], rgba(RED));
  d_->vga.cr[0x39] = 0x00;
  ASSERT_TRUE(render());
  di = pgraph_vk_display_image(r_);
  EXPECT_EQ(di.width, 1280u);
  EXPECT_EQ(di.height, 1920u);
}

// The overlay: white YUV (235, 128, 128) in its output rectangle (bounds
// included at pixel centres), the colour key choosing where it shows.
TEST_F(DisplayTest, OverlayRectangleAndColourKey) {
  picture(640, 480, 2560, 2560);
  for (uint32_t i = 0; i < 32 * 8; i += 4) {
    const uint8_t yuyv[4] = {235, 128, 235, 128};
    memcpy(at(OVERLAY_AT + i), yuyv, 4);
  }
  uint32_t* regs = d_->pvideo.regs;
  regs[0x700] = 1;
  regs[0x900] = OVERLAY_AT;
  regs[0x920] = 0;
  regs[0x928] = 16 | 8 << 16;
  regs[0x930] = 0;
  regs[0x938] = regs[0x940] = 0x100000;
  regs[0x948] = 100 | 300 << 16;
  regs[0x950] = 16 | 8 << 16;
  regs[0x958] = 32;
  struct Case {
    const char* name;
    uint32_t format_bits;  // bit 20: colour key
    uint32_t key;
    bool shows;
  };
  const Case cases[] = {{"no key", 0, 0, true},
                        {"key of the surface colour", 1u << 20, RED & 0xFFFFFF, true},
                        {"other key", 1u << 20, 0x123456, false}};
  // The colour key is compared before the table; the overlay goes through
  // it too. A palette written as the identity draws as the all-zero one.
  uint8_t identity[256], ramp[256];
  for (int j = 0; j < 256; j++) {
    identity[j] = static_cast<uint8_t>(j);
    ramp[j] = static_cast<uint8_t>(255 - j);
  }
  const struct {
    const char* name;
    const uint8_t* table;  // null: the all-zero palette
  } palettes[] = {{"zero palette", nullptr}, {"identity palette", identity}, {"ramp", ramp}};
  for (const auto& palette : palettes) {
    SCOPED_TRACE(palette.name);
    for (int j = 0; j < 256; j++)
      memset(&d_->prmdio.palette[3 * j], palette.table ? palette.table[j] : 0, 3);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      regs[0x958] = 32 | c.format_bits;
      regs[0xB00] = c.key;
      ASSERT_TRUE(render());
      ASSERT_TRUE(r_->display->overlay.enabled);
      const std::vector<uint32_t> px = display_pixels();
      auto guest = [&](uint32_t x, uint32_t y) { return px[(479 - y) * 640 + x]; };
      const uint32_t red = rgba(RED, palette.table);
      const uint32_t overlay = c.shows ? rgba(0xFFFFFFFFu, palette.table) : red;
      EXPECT_EQ(guest(100, 300), overlay);
      EXPECT_EQ(guest(115, 307), overlay);
      EXPECT_EQ(guest(99, 300), red);
      EXPECT_EQ(guest(116, 300), red);
      EXPECT_EQ(guest(100, 308), red);
    }
  }
  // Register 0x928 = all ones: no overlay even with buffer 0 in use; the
  // dummy texture takes its binding.
  memset(d_->prmdio.palette, 0, sizeof d_->prmdio.palette);
  regs[0x928] = 0xFFFFFFFF;
  ASSERT_TRUE(render());
  EXPECT_FALSE(r_->display->overlay.enabled);
  EXPECT_EQ(display_pixels()[(479 - 300) * 640 + 100], rgba(RED));
}

// The overlay registers: steps, clamped input size, refused empty sizes.
TEST(DisplayOverlay, RegistersToOverlay) {
  EXPECT_FLOAT_EQ(pgraph_vk_overlay_scale(0x100000, 640), 1.0f);
  EXPECT_FLOAT_EQ(pgraph_vk_overlay_scale(0x80000, 640), 0.5015625f);
  std::vector<uint32_t> regs(0x1000, 0);
  regs[0x700] = 1;
  regs[0x928] = 720 | 480 << 16;
  regs[0x938] = 0x80000;
  regs[0x940] = 0x100000;
  regs[0x950] = 640 | 480 << 16;
  regs[0x930] = 5 | 3 << 17;
  NV2AVkOverlay o = pgraph_vk_overlay_from_regs(regs.data());
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.in_width, 321u);  // floor(640 x 0.5015625 + 0.5)
  EXPECT_EQ(o.in_height, 480u);
  EXPECT_EQ(o.in_s, 5u);
  EXPECT_EQ(o.in_t, 3u);
  struct Case {
    const char* name;
    uint32_t reg, value;
  };
  const Case off[] = {{"no overlay word", 0x928, 0xFFFFFFFF},
                      {"buffer not in use", 0x700, 0},
                      {"input width 0", 0x928, 0 | 480 << 16},
                      {"input height 0", 0x928, 720},
                      {"output size 0", 0x950, 0}};
  for (const Case& c : off) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> r = regs;
    r[c.reg] = c.value;
    EXPECT_FALSE(pgraph_vk_overlay_from_regs(r.data()).enabled);
  }
}

TEST(DisplayOverlay, YuvConversion) {
  EXPECT_EQ(pgraph_vk_yuv_to_rgba(16, 128, 128), 0xFF000000u);
  EXPECT_EQ(pgraph_vk_yuv_to_rgba(235, 128, 128), 0xFFFFFFFFu);
  EXPECT_EQ(pgraph_vk_yuv_to_rgba(0, 128, 128), 0xFF000000u);  // clamped below
}

TEST(DisplayGamma, ZeroPaletteIsIdentityElsePalette) {
  uint8_t palette[768] = {};
  uint8_t table[1024];
  pgraph_vk_gamma_table(palette, table);
  for (int j = 0; j < 256; j++) {
    EXPECT_EQ(table[4 * j], j);
    EXPECT_EQ(table[4 * j + 2], j);
    EXPECT_EQ(table[4 * j + 3], 255);
  }
  palette[767] = 9;  // the last entry's blue
  pgraph_vk_gamma_table(palette, table);
  EXPECT_EQ(table[4 * 255 + 2], 9);
  EXPECT_EQ(table[4 * 200], 0);
  EXPECT_EQ(table[4 * 255 + 3], 255);
}

// ---- Image blit ---------------------------------------------------------------------

class BlitTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 0x10000; i++) {
      *at(SRC_AT + i) = static_cast<uint8_t>(rng());
      *at(DST_AT + i) = static_cast<uint8_t>(rng());
    }
    before_.assign(at(DST_AT), at(DST_AT) + 0x10000);
  }
  // Source pixel (x, y) of the rectangle at (2, 1), destination at (3, 4).
  uint8_t* src_px(uint32_t x, uint32_t y, uint32_t b, uint32_t pitch = 256) {
    return at(SRC_AT + (1 + y) * pitch + (2 + x) * b);
  }
  uint64_t dst_off(uint32_t x, uint32_t y, uint32_t b, uint32_t pitch = 256) {
    return (4 + y) * pitch + (3 + x) * b;
  }
  std::vector<uint8_t> before_;
};

// Copies of 1, 2 and 4-byte formats; formats 6 and 7 force byte 3 of each
// copied pixel; nothing outside the rectangle changes.
TEST_F(BlitTest, CopyPerFormat) {
  struct Case {
    uint32_t format, b;
    int alpha;  // -1: copied
  };
  for (const Case c : {Case{1, 1, -1}, Case{4, 2, -1}, Case{10, 4, -1}, Case{7, 4, 0xFF}, Case{6, 4, 0}}) {
    SCOPED_TRACE(c.format);
    memcpy(at(DST_AT), before_.data(), before_.size());
    blit(c.format, 3, 10, 6);
    std::vector<uint8_t> want = before_;
    for (uint32_t y = 0; y < 6; y++)
      for (uint32_t x = 0; x < 10; x++) {
        memcpy(&want[dst_off(x, y, c.b)], src_px(x, y, c.b), c.b);
        if (c.alpha >= 0) want[dst_off(x, y, c.b) + 3] = static_cast<uint8_t>(c.alpha);
      }
    EXPECT_EQ(0, memcmp(want.data(), at(DST_AT), want.size()));
  }
}

// Blend with beta 1.0 in the upper half: k = 16256, about half and half,
// byte 3 kept.
TEST_F(BlitTest, BlendWithBeta) {
  pg_->beta.beta = 0x3F800000;
  blit(10, 2, 4, 2);
  for (uint32_t y = 0; y < 2; y++)
    for (uint32_t x = 0; x < 4; x++)
      for (uint32_t c = 0; c < 4; c++) {
        const uint32_t s = src_px(x, y, 4)[c], t = before_[dst_off(x, y, 4) + c];
        const uint32_t want = c == 3 ? t : (16256 * s + t * (32640 - 16256)) / 32640;
        EXPECT_EQ(*at(DST_AT + dst_off(x, y, 4) + c), want) << x << "," << y << "," << c;
      }
}

// A destination crossing a tile limit: only the rows before it and the part
// of the next row up to it.
TEST_F(BlitTest, DestinationCrossingATileLimit) {
  const uint64_t start = DST_AT + dst_off(0, 0, 4);
  d_->pfb.regs[0x240] = 1;
  d_->pfb.regs[0x244] = static_cast<uint32_t>(start + 3 * 256 + 31);
  blit(10, 3, 16, 10);
  d_->pfb.regs[0x240] = 0;
  std::vector<uint8_t> want = before_;
  for (uint32_t y = 0; y < 3; y++) memcpy(&want[dst_off(0, y, 4)], src_px(0, y, 4), 64);
  memcpy(&want[dst_off(0, 3, 4)], src_px(0, 3, 4), 32);
  EXPECT_EQ(0, memcmp(want.data(), at(DST_AT), want.size()));
}

// Formats without a size, unknown operations and rectangles past guest
// memory move nothing and do not crash.
TEST_F(BlitTest, RefusedBlitsLeaveMemory) {
  blit(2, 3, 10, 6);
  blit(10, 5, 10, 6);
  pg_->blit_surfaces = {0, DMA, DMA, 10, 4096, 4096, SRC_AT, 0x7FFF000};
  pg_->image_blit = {0, 0, 3, 0, 0, 0, 0, 1024, 64};
  {
    std::lock_guard<std::mutex> hold(pg_->lock);
    pgraph_vk_image_blit(d_);
  }
  EXPECT_EQ(0, memcmp(before_.data(), at(DST_AT), before_.size()));
}

// A blit over a whole drawn surface discards its drawing; one over part of
// it downloads the drawing first.
TEST_F(BlitTest, WholeSurfaceDiscardedPartDownloaded) {
  picture(16, 8, 64, 64);
  NV2AVkSurface* s = r_->surfaces->color_binding;
  ASSERT_NE(s, nullptr);
  pgraph_vk_finish(pg_, NV2A_VK_FINISH_FLUSH);
  memset(at(COLOR_AT), 0, 64 * 8);
  pg_->blit_surfaces = {0, DMA, DMA, 10, 64, 64, SRC_AT, COLOR_AT};
  pg_->image_blit = {0, 0, 3, 0, 0, 0, 0, 16, 8};
  {
    std::lock_guard<std::mutex> hold(pg_->lock);
    pgraph_vk_image_blit(d_);
  }
  EXPECT_EQ(0, memcmp(at(COLOR_AT), at(SRC_AT), 64 * 8));
  EXPECT_FALSE(s->draw_dirty);
  EXPECT_TRUE(s->upload_pending);

  // Draw again, then cover rows 0-3 only: rows 4-7 come from the surface.
  send(0x1D98, {0x0FFF0000, 0x0FFF0000});
  send(0x1D8C, {0, RED, 0xF0});
  pgraph_vk_finish(pg_, NV2A_VK_FINISH_FLUSH);
  EXPECT_TRUE(s->draw_dirty);
  pg_->image_blit = {0, 0, 3, 0, 0, 0, 0, 16, 4};
  {
    std::lock_guard<std::mutex> hold(pg_->lock);
    pgraph_vk_image_blit(d_);
  }
  EXPECT_EQ(0, memcmp(at(COLOR_AT), at(SRC_AT), 64 * 4));
  uint32_t v;
  memcpy(&v, at(COLOR_AT + 64 * 6 + 8), 4);
  EXPECT_EQ(v, RED);
}

}  // namespace
