// Surfaces on lavapipe: guest bytes through upload and download come back
// unchanged for every colour and zeta format, swizzled and linear, at several
// scales; the depth-stencil passes against a CPU model of the guest's Z24S8
// word; banded transfers past the staging buffers; binding, reuse, overlap
// retirement, expiry and pruning. Validation with synchronization validation
// is the oracle for what is recorded.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kernel/paths.h"
#include "nv2a/device/nv2a_dirty.h"
#include "runtime/win32_io.h"
#include "tests/kit/temp_dir.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/reports.h"
#include "nv2a/vulkan/vertex.h"
#include "nv2a/vulkan/tests/vk_fixture.h"

namespace {

constexpr uint64_t GUEST = 128ull << 20;

// One guest memory for the whole process: the dirty tracker, once started
// on it, keeps watching it. Shared, as the guest's RAM is, so that the
// tracker can open its writable second view.
uint8_t* guest_memory() {
  static uint8_t* p = static_cast<uint8_t*>(
      mmap(nullptr, GUEST, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return p;
}

class SurfaceTest : public VkRendererTest {
 protected:
  // track: dirty tracking on the guest memory, and lazy downloads as
  // NV2A_LAZY_DOWNLOAD says.
  void up(bool force_d32 = false, bool track = false) {
    guest_ = guest_memory();
    ASSERT_NE(guest_, MAP_FAILED);
    if (track) {
      nv2a_dirty_init(guest_, GUEST, nullptr, 0);
      ASSERT_TRUE(nv2a_dirty_enabled());
    }
    ASSERT_EQ(madvise(guest_, GUEST, MADV_REMOVE), 0);
    pgraph_vk_lazy_downloads_reset();
    bring_up(true);
    d->vram_ptr = guest_;
    pgraph_vk_init_glsl_compiler();
    NV2AError* err = nullptr;
    ASSERT_TRUE(pgraph_vk_init_compute(pg, &err)) << (err ? err->msg : "");
    pgraph_vk_force_d32s8(force_d32);
    const bool ok = pgraph_vk_init_surfaces(pg, &err);
    pgraph_vk_force_d32s8(false);
    ASSERT_TRUE(ok) << (err ? err->msg : "");
  }

  void TearDown() override {
    if (r && r->surfaces) {
      for (NV2AVkSurface* s : owned_) pgraph_vk_destroy_surface(r, s);
      pgraph_vk_finalize_surfaces(pg);
    }
    if (r && r->compute) pgraph_vk_finalize_compute(pg);
    if (r && r->device) pgraph_vk_finalize_glsl_compiler();
    VkRendererTest::TearDown();
  }

  // Takes everything down so that up() can start again.
  void restart() {
    TearDown();
    owned_.clear();
    guest_ = nullptr;
    r = nullptr;
  }

  NV2AVkSurface* make(const NV2AVkSurfaceFormat& fmt, bool color, uint64_t addr, uint32_t w,
                      uint32_t h, uint32_t pitch, uint32_t scale, bool swizzle) {
    NV2AVkSurface* s = pgraph_vk_create_surface(pg, fmt, color, addr, w, h, pitch, scale);
    EXPECT_NE(s, nullptr);
    if (s) {
      s->swizzle = swizzle;
      owned_.push_back(s);
    }
    return s;
  }

  void fill_random(uint64_t addr, uint64_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint64_t i = 0; i < size; i += 4) {
      const uint32_t v = rng();
      memcpy(guest_ + addr + i, &v, std::min<uint64_t>(4, size - i));
    }
  }

  // Copies one aspect of the image out (w x h texels of bpp bytes).
  std::vector<uint8_t> read_image(NV2AVkSurface* s, VkImageAspectFlags aspect, uint32_t bpp) {
    const uint32_t w = s->width * s->scale, h = s->height * s->scale;
    const VkDeviceSize size = static_cast<VkDeviceSize>(w) * h * bpp;
    NV2AVkAllocation alloc;
    void* mapped = nullptr;
    VkBuffer buf = host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &alloc, &mapped);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    const VkImageLayout att = s->color ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                       : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format, att,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region = {};
    region.imageSubresource = {aspect, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &region);
    transfer_to_host_barrier(cmd, buf);
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, att);
    pgraph_vk_end_single_time_commands(pg, cmd);
    nv2a_vk_mem_invalidate(r->allocator, alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(static_cast<const uint8_t*>(mapped),
                             static_cast<const uint8_t*>(mapped) + size);
    nv2a_vk_mem_destroy_buffer(r->allocator, buf, alloc);
    return out;
  }

  // Writes one aspect of the image from texels (w x h at the scaled size).
  void write_image(NV2AVkSurface* s, VkImageAspectFlags aspect, const std::vector<uint8_t>& data) {
    const uint32_t w = s->width * s->scale, h = s->height * s->scale;
    NV2AVkAllocation alloc;
    void* mapped = nullptr;
    VkBuffer buf = host_buffer(data.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &alloc, &mapped);
    memcpy(mapped, data.data(), data.size());
    nv2a_vk_mem_flush(r->allocator, alloc, 0, VK_WHOLE_SIZE);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    const VkImageLayout att = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format, att,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region = {};
    region.imageSubresource = {aspect, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cmd, buf, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, att);
    pgraph_vk_end_single_time_commands(pg, cmd);
    nv2a_vk_mem_destroy_buffer(r->allocator, buf, alloc);
  }

  struct RoundTrip {
    bool color;
    uint32_t format;
    uint32_t width, height, pad;
    bool swizzle;
    uint32_t scale;
  };

  // Random guest bytes survive upload then download, row padding untouched.
  void round_trip(const RoundTrip& c, uint32_t seed) {
    const NV2AVkSurfaceFormat* fmt =
        c.color ? pgraph_vk_color_format(c.format) : pgraph_vk_zeta_format(r, c.format);
    ASSERT_NE(fmt, nullptr);
    const uint32_t row = c.width * fmt->bytes_per_pixel;
    const uint32_t pitch = c.swizzle ? row : row + c.pad;
    const uint64_t addr = 0x10000;
    const uint64_t size = static_cast<uint64_t>(pitch) * c.height;
    SCOPED_TRACE(testing::Message() << (c.color ? "color " : "zeta ") << c.format << " "
                                    << c.width << "x" << c.height << " scale " << c.scale
                                    << (c.swizzle ? " swizzled" : " linear"));
    fill_random(addr, size, seed);
    std::vector<uint8_t> want(guest_ + addr, guest_ + addr + size);
    NV2AVkSurface* s = pgraph_vk_create_surface(pg, *fmt, c.color, addr, c.width, c.height,
                                                pitch, c.scale);
    ASSERT_NE(s, nullptr);
    s->swizzle = c.swizzle;
    pgraph_vk_upload_surface_data(d, s, true);
    for (uint32_t y = 0; y < c.height; y++) memset(guest_ + addr + y * pitch, 0xCD, row);
    pgraph_vk_download_surface(d, s, true);
    EXPECT_EQ(memcmp(guest_ + addr, want.data(), size), 0);
    pgraph_vk_destroy_surface(r, s);
  }

  uint8_t* guest_ = nullptr;
  std::vector<NV2AVkSurface*> owned_;
};

uint32_t float_bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// The guest word's depth as the D32 image holds it: the next float above.
uint32_t d32_of(uint32_t word) {
  return float_bits(static_cast<float>(word >> 8) / 16777216.0f) + 1;
}

}  // namespace

TEST_F(SurfaceTest, EveryFormatRoundTripsAtEveryScale) {
  up();
  uint32_t seed = 1;
  for (uint32_t scale : {1u, 2u, 3u}) {
    for (bool swizzle : {false, true}) {
      for (uint32_t f : {1u, 3u, 4u, 8u, 9u, 10u})
        round_trip({true, f, 64, 32, 12, swizzle, scale}, seed++);
      for (uint32_t f : {1u, 2u}) round_trip({false, f, 64, 32, 12, swizzle, scale}, seed++);
    }
  }
  // Odd sizes: stencil words of partial groups and single-wide workgroups.
  round_trip({false, 2, 37, 5, 4, false, 2}, seed++);
  round_trip({true, 9, 37, 5, 3, false, 3}, seed++);
}

TEST_F(SurfaceTest, D32S8RoundTripsWhenD24S8IsMissing) {
  up(true);
  ASSERT_EQ(pgraph_vk_zeta_format(r, 2)->vk_format, VK_FORMAT_D32_SFLOAT_S8_UINT);
  uint32_t seed = 100;
  for (uint32_t scale : {1u, 2u, 3u})
    for (bool swizzle : {false, true}) round_trip({false, 2, 64, 32, 8, swizzle, scale}, seed++);
}

// Unpack: each scaled texel holds its guest pixel's depth (D24: the word's
// upper 24 bits; D32: the next float above depth / 2^24) and stencil.
TEST_F(SurfaceTest, UnpackMatchesTheGuestWordModel) {
  for (bool d32 : {false, true}) {
    up(d32);
    for (uint32_t scale : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << (d32 ? "D32S8" : "D24S8") << " scale " << scale);
      const uint32_t w = 24, h = 10;
      fill_random(0, w * h * 4, scale);
      std::vector<uint32_t> words(w * h);
      memcpy(words.data(), guest_, w * h * 4);
      words[0] = 0xFFFFFF00u | 0x5A;  // depth 1.0
      words[1] = 0x000000FFu;         // depth 0
      memcpy(guest_, words.data(), 8);
      NV2AVkSurface* s = make(*pgraph_vk_zeta_format(r, 2), false, 0, w, h, w * 4, scale, false);
      pgraph_vk_upload_surface_data(d, s, true);
      const auto depth = read_image(s, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
      const auto stencil = read_image(s, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
      const uint32_t sw = w * scale;
      for (uint32_t y = 0; y < h * scale; y++) {
        for (uint32_t x = 0; x < sw; x++) {
          const uint32_t word = words[(y / scale) * w + x / scale];
          uint32_t got;
          memcpy(&got, &depth[(y * sw + x) * 4], 4);
          const uint32_t want = d32 ? d32_of(word) : word >> 8;
          ASSERT_EQ(d32 ? got : got & 0xFFFFFF, want) << x << "," << y;
          ASSERT_EQ(stencil[y * sw + x], word & 0xFF) << x << "," << y;
        }
      }
      uint32_t one;
      memcpy(&one, &depth[0], 4);
      if (d32) {
        EXPECT_EQ(one, float_bits(1.0f));
      }
    }
    restart();
  }
}

// Pack: the guest word is depth << 8 | stencil of texel (x s, y s).
TEST_F(SurfaceTest, PackMatchesTheGuestWordModel) {
  for (bool d32 : {false, true}) {
    up(d32);
    for (uint32_t scale : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << (d32 ? "D32S8" : "D24S8") << " scale " << scale);
      const uint32_t w = 20, h = 9, sw = w * scale, sh = h * scale;
      std::mt19937 rng(scale + (d32 ? 10 : 0));
      std::vector<uint32_t> depth24(sw * sh);
      std::vector<uint8_t> depth(sw * sh * 4), stencil(sw * sh);
      for (uint32_t i = 0; i < sw * sh; i++) {
        depth24[i] = rng() & 0xFFFFFF;
        stencil[i] = static_cast<uint8_t>(rng());
        const uint32_t v = d32 ? d32_of(depth24[i] << 8) : depth24[i];
        memcpy(&depth[i * 4], &v, 4);
      }
      if (d32) {  // depth 1.0 packs to 0xFFFFFF
        depth24[0] = 0xFFFFFF;
        const uint32_t one = float_bits(1.0f);
        memcpy(&depth[0], &one, 4);
      }
      NV2AVkSurface* s = make(*pgraph_vk_zeta_format(r, 2), false, 0x1000, w, h, w * 4 + 8,
                              scale, false);
      write_image(s, VK_IMAGE_ASPECT_DEPTH_BIT, depth);
      write_image(s, VK_IMAGE_ASPECT_STENCIL_BIT, stencil);
      pgraph_vk_download_surface(d, s, true);
      for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
          const uint32_t i = y * scale * sw + x * scale;
          uint32_t got;
          memcpy(&got, guest_ + 0x1000 + y * (w * 4 + 8) + x * 4, 4);
          ASSERT_EQ(got, depth24[i] << 8 | stencil[i]) << x << "," << y;
        }
      }
    }
    restart();
  }
}

TEST(ComputeWorkgroups, LargestPowerOfTwoDividingTheCount) {
  const struct {
    uint64_t n;
    uint32_t size;
  } cases[] = {{640 * 480, 1024}, {100, 4}, {0, 1024}, {7, 1}, {2048, 1024}, {96, 32}};
  for (const auto& c : cases) EXPECT_EQ(pgraph_vk_compute_workgroup_size(c.n), c.size) << c.n;
}

// Past the 64 MiB staging buffers and the compute buffers: whole-row bands,
// grown compute buffers.
TEST_F(SurfaceTest, LargeSurfacesRoundTripInBands) {
  up();
  const VkDeviceSize compute_before = r->storage_buffers[NV2A_VK_BUF_COMPUTE_IN].size;
  round_trip({true, 4, 4096, 4200, 0, false, 1}, 7);  // 68.8 MB
  round_trip({false, 2, 1920, 1080, 64, false, 1}, 8);
  EXPECT_GT(r->storage_buffers[NV2A_VK_BUF_COMPUTE_IN].size, compute_before);
  EXPECT_EQ(pgraph_vk_band_rows(4096 * 4, 64ull << 20), 4096u);
  EXPECT_EQ(pgraph_vk_band_rows(0, 64ull << 20), UINT32_MAX);
}

namespace {

// Binding through the surface update with PGRAPH's state as the methods
// leave it; one DMA object at base 0 serves colour and zeta.
class SurfaceBindTest : public SurfaceTest {
 protected:
  void up_bind(bool track = false) {
    up(false, track);
    ramin_.assign(4096, 0);
    const uint32_t obj[3] = {0x3D, 0xFFFFFFF, 0};
    memcpy(ramin_.data() + 0x10, obj, sizeof obj);
    d->ramin.ptr = ramin_.data();
    d->ramin.size = ramin_.size();
    d->ramin_ptr = ramin_.data();
    pg->kelvin.ctxdma_color = pg->kelvin.ctxdma_zeta = 0x10;
    pg->regs[0x194C] = 0xFu << 26 | 0x3u << 24;
    pg->kelvin.surface_kind = 1;
  }
  void TearDown() override {
    SurfaceTest::TearDown();
    if (d) {
      d->ramin = {};
      d->ramin_ptr = nullptr;
      pg->surface_layout = {};
      pg->kelvin.color_surface = {};
      pg->kelvin.zeta_surface = {};
    }
  }
  // A linear colour (and zeta) target of w x h at the offsets.
  void target(uint32_t color_format, uint32_t zeta_format, uint32_t w, uint32_t h,
              uint64_t color_offset, uint64_t zeta_offset) {
    PGRAPHSurfaceLayout& l = pg->surface_layout;
    l.color_format = color_format;
    l.zeta_format = zeta_format;
    l.clip_width = w;
    l.clip_height = h;
    // The offset and pitch methods flag a changed binding.
    pg->kelvin.color_surface.binding_changed = true;
    pg->kelvin.zeta_surface.binding_changed = true;
    pg->kelvin.color_surface.offset = color_offset;
    pg->kelvin.color_surface.pitch = w * 4;
    pg->kelvin.zeta_surface.offset = zeta_offset;
    pg->kelvin.zeta_surface.pitch = w * 4;
  }
  NV2AVkSurfaces* ss() { return r->surfaces; }
  std::vector<uint8_t> ramin_;
};

}  // namespace

TEST_F(SurfaceBindTest, BindsReusesAndRetiresOverlaps) {
  up_bind();
  target(4, 2, 64, 32, 0x100000, 0x200000);
  pgraph_vk_surface_update(d, true, true, true);
  NV2AVkSurface* color = ss()->color_binding;
  ASSERT_NE(color, nullptr);
  ASSERT_NE(ss()->zeta_binding, nullptr);
  EXPECT_EQ(color->addr, 0x100000u);
  EXPECT_EQ(ss()->zeta_binding->addr, 0x200000u);
  EXPECT_EQ(pg->kelvin.surface_binding_width, 64);
  EXPECT_EQ(pgraph_vk_surface_count(r, false), 2);

  // Unchanged shape and memory: nothing happens.
  ss()->framebuffer_dirty = false;
  pgraph_vk_surface_update(d, true, true, true);
  EXPECT_EQ(ss()->color_binding, color);
  EXPECT_FALSE(ss()->framebuffer_dirty);

  // A new binding at the same address and layout reuses the record.
  pg->kelvin.color_surface.binding_changed = true;
  pgraph_vk_surface_update(d, true, true, true);
  EXPECT_EQ(ss()->color_binding, color);
  EXPECT_EQ(pgraph_vk_surface_count(r, false), 2);

  // A colour surface overlapping the old one retires it to the cache.
  target(4, 2, 64, 32, 0x100000 + 64 * 4 * 8, 0x200000);
  pgraph_vk_surface_update(d, true, true, true);
  EXPECT_NE(ss()->color_binding, nullptr);
  EXPECT_EQ(pgraph_vk_surface_get(d, 0x100000), nullptr);
  EXPECT_EQ(pgraph_vk_surface_count(r, true), 1);
  EXPECT_EQ(pgraph_vk_surface_get_within(d, 0x100000 + 64 * 4 * 9), ss()->color_binding);

  // Same format and size again: the retired images come back from the cache.
  target(4, 2, 64, 32, 0x300000, 0x200000);
  pgraph_vk_surface_update(d, true, true, true);
  EXPECT_EQ(ss()->color_binding, color);
  EXPECT_EQ(pgraph_vk_surface_count(r, true), 0);
  EXPECT_EQ(pgraph_vk_surface_count(r, false), 3);
}

TEST_F(SurfaceBindTest, TargetsWithoutAFormatStayUnboundAndTheRestGoesOn) {
  up_bind();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; i++) {
    for (uint32_t f : {0u, 2u, 5u, 6u, 7u, 11u}) {
      target(f, 2, 64, 32, 0x100000, 0x200000);
      pg->kelvin.color_surface.binding_changed = true;
      pgraph_vk_surface_update(d, true, true, true);
      EXPECT_EQ(ss()->color_binding, nullptr) << f;
      EXPECT_NE(ss()->zeta_binding, nullptr) << f;
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  for (const char* f : {"0x0\n", "0x2\n", "0x5\n", "0x6\n", "0x7\n", "0xb\n"}) {
    const std::string line = std::string("nv2a: unimplemented color surface format ") + f;
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << line << " more than once";
  }
  // Zeta values other than 1 and 2 leave the zeta target unbound.
  target(4, 3, 64, 32, 0x100000, 0x200000);
  pg->kelvin.zeta_surface.binding_changed = true;
  pgraph_vk_surface_update(d, true, true, true);
  EXPECT_NE(ss()->color_binding, nullptr);
  EXPECT_EQ(ss()->zeta_binding, nullptr);
  // A surface leaving guest memory is refused.
  target(4, 0, 1024, 1024, (128u << 20) - 4096, 0);
  pgraph_vk_surface_update(d, true, true, false);
  EXPECT_EQ(ss()->color_binding, nullptr);
}

TEST_F(SurfaceBindTest, ScaleChoice) {
  up_bind();
  g_config.surface_scale = 2;
  pgraph_vk_shadow_scale = 3;
  const struct {
    uint32_t color_format, w, h;
    bool color_write;
    uint32_t scale;
  } cases[] = {{4, 640, 480, true, 2}, {0, 512, 512, false, 3}, {4, 256, 256, true, 1}};
  uint64_t at = 0x100000;
  for (const auto& c : cases) {
    target(c.color_format, 2, c.w, c.h, at, at + 0x200000);
    at += 0x400000;
    pgraph_vk_surface_update(d, true, c.color_write, true);
    EXPECT_EQ(pgraph_vk_get_surface_scale_factor(d), c.scale) << c.w;
    ASSERT_NE(ss()->zeta_binding, nullptr);
    EXPECT_EQ(ss()->zeta_binding->scale, c.scale);
  }
  g_config.surface_scale = 1;
  pgraph_vk_shadow_scale = 1;
}

TEST_F(SurfaceBindTest, UnusedSurfacesExpireAndTheCacheKeepsTen) {
  up_bind();
  for (uint32_t i = 0; i < 12; i++) {
    target(4, 0, 32 + 8 * i, 16, 0x100000 + i * 0x10000, 0);
    pgraph_vk_surface_update(d, true, true, false);
  }
  EXPECT_EQ(pgraph_vk_surface_count(r, false), 12);
  for (int frame = 1; frame <= max_surface_frame_time_delta; frame++) {
    ss()->frame_time++;
    pgraph_vk_surface_update(d, true, true, false);
    if (frame < max_surface_frame_time_delta) {
      EXPECT_EQ(pgraph_vk_surface_count(r, false), 12) << frame;
    }
  }
  // The bound one stays; the eleven others are retired and one is pruned.
  EXPECT_EQ(pgraph_vk_surface_count(r, false), 1);
  EXPECT_EQ(pgraph_vk_surface_count(r, true), num_invalid_surfaces_to_keep);
}

namespace {

constexpr uint32_t RED = 0xFFFF0000;  // B8G8R8A8 bytes 00 00 FF FF

// Lazy downloads with the dirty tracker's real faults; a thread plays the
// FIFO thread's pending-work step.
class LazyDownloadTest : public SurfaceBindTest {
 protected:
  void TearDown() override {
    stop_fifo();
    SurfaceBindTest::TearDown();
    unsetenv("NV2A_LAZY_DOWNLOAD");
  }
  void start_fifo() {
    stop_ = false;
    fifo_ = std::thread([this] {
      nv2a_dirty_set_gpu_thread();
      while (!stop_.load()) {
        {
          std::lock_guard<std::mutex> hold(d->pfifo.lock);
          if (__atomic_load_n(&d->pfifo.halt, __ATOMIC_ACQUIRE)) saw_halt_ = true;
          pgraph_vk_renderer_process_pending(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop_fifo() {
    if (!fifo_.joinable()) return;
    stop_ = true;
    fifo_.join();
  }
  // A bound 64 x 32 A8R8G8B8 surface at addr that the GPU cleared to red.
  NV2AVkSurface* drawn_surface(uint64_t addr) {
    target(4, 0, 64, 32, addr, 0);
    pgraph_vk_surface_update(d, true, true, false);
    NV2AVkSurface* s = ss()->color_binding;
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue red = {{1.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &red, 1, &range);
    pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    pgraph_vk_end_single_time_commands(pg, cmd);
    s->draw_dirty = true;
    pg->kelvin.color_surface.drawn = true;
    return s;
  }
  // Drawing done: the surface update in download mode.
  void finish_drawing() { pgraph_vk_surface_update(d, false, true, false); }
  uint32_t word(uint64_t addr) {
    uint32_t v;
    memcpy(&v, const_cast<const uint8_t*>(guest_) + addr, 4);
    asm volatile("" ::: "memory");
    return v;
  }

  std::thread fifo_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_halt_{false};
};

}  // namespace

TEST_F(LazyDownloadTest, AReadOfAGpuOwnedSurfaceWaitsForItsDownload) {
  up_bind(true);
  ASSERT_TRUE(pgraph_vk_lazy_downloads());
  NV2AVkSurface* a = drawn_surface(0x100000);
  ASSERT_NE(a, nullptr);
  finish_drawing();
  EXPECT_TRUE(a->gpu_owned);
  EXPECT_TRUE(a->draw_dirty);
  // Bound elsewhere, a second surface, drawn and finished too.
  NV2AVkSurface* b = drawn_surface(0x180000);
  ASSERT_NE(b, nullptr);
  finish_drawing();
  ASSERT_TRUE(b->gpu_owned);

  start_fifo();
  EXPECT_EQ(word(0x100000 + 64 * 4 * 31 + 60 * 4), RED);  // blocks until downloaded
  EXPECT_FALSE(a->draw_dirty);
  EXPECT_FALSE(a->gpu_owned);
  EXPECT_FALSE(a->upload_pending);
  // A write downloads first, keeps the written byte and schedules an upload.
  guest_[0x180000 + 4] = 0x12;
  stop_fifo();
  EXPECT_TRUE(b->upload_pending);
  EXPECT_FALSE(b->draw_dirty);
  EXPECT_EQ(word(0x180000), RED);
  EXPECT_EQ(word(0x180004), (RED & ~0xFFu) | 0x12);
  EXPECT_EQ(nv2a_dirty_gpu_stolen(), 0u);
}

TEST_F(LazyDownloadTest, LazyDownloadZeroDownloadsAtOnce) {
  setenv("NV2A_LAZY_DOWNLOAD", "0", 1);
  up_bind(true);
  ASSERT_FALSE(pgraph_vk_lazy_downloads());
  NV2AVkSurface* a = drawn_surface(0x100000);
  ASSERT_NE(a, nullptr);
  finish_drawing();
  EXPECT_FALSE(a->gpu_owned);
  EXPECT_FALSE(a->draw_dirty);
  EXPECT_EQ(word(0x100000), RED);
}

// A CPU write over a draw-dirty surface's memory wins over the rendering when
// the range is read as texture or vertex data; without one the rendering is
// downloaded.
TEST_F(LazyDownloadTest, ACpuOverwriteDropsRenderingAtARangeRead) {
  up_bind(true);
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwritten" : "not overwritten");
    const uint64_t addr = overwrite ? 0x200000 : 0x100000;
    NV2AVkSurface* s = drawn_surface(addr);
    ASSERT_NE(s, nullptr);
    if (overwrite) guest_[addr + 8] = 0x34;
    pgraph_vk_download_surfaces_in_range_if_dirty(pg, addr + 4096, 16);
    EXPECT_FALSE(s->draw_dirty);
    EXPECT_EQ(s->upload_pending, overwrite);
    EXPECT_EQ(word(addr), overwrite ? 0u : RED);
    EXPECT_EQ(guest_[addr + 8], overwrite ? 0x34 : 0x00);
  }
}

// A scale change from another thread: the FIFO side downloads what was drawn,
// retires every surface and takes the new scale, all while halted.
TEST_F(LazyDownloadTest, ScaleChangeFromAnotherThreadHaltsAndFlushes) {
  setenv("NV2A_LAZY_DOWNLOAD", "0", 1);
  up_bind();
  NV2AVkSurface* s = drawn_surface(0x100000);
  ASSERT_NE(s, nullptr);
  start_fifo();
  std::thread([&] { pgraph_vk_set_surface_scale_factor(d, 2); }).join();
  stop_fifo();
  EXPECT_TRUE(saw_halt_.load());
  EXPECT_EQ(d->pfifo.halt, 0);
  EXPECT_EQ(g_config.surface_scale, 2);
  EXPECT_EQ(pgraph_vk_get_surface_scale_factor(d), 2u);
  EXPECT_EQ(pgraph_vk_surface_count(r, false), 0);
  EXPECT_EQ(pgraph_vk_surface_count(r, true), 0);
  EXPECT_EQ(ss()->color_binding, nullptr);
  EXPECT_EQ(word(0x100000), RED);
  g_config.surface_scale = 1;
}

// A kernel file read into an owned surface's memory goes through the DMA
// write hook: the rendering is downloaded first, then the file's bytes land
// over it, and the surface is marked for upload.
TEST_F(LazyDownloadTest, AFileReadIntoAGpuOwnedSurfaceDownloadsFirst) {
  up_bind(true);
  NV2AVkSurface* s = drawn_surface(0x100000);
  ASSERT_NE(s, nullptr);
  finish_drawing();
  ASSERT_TRUE(s->gpu_owned);

  testkit::TempDir dir;
  const std::string path = dir.path() + "/data.bin";
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const int wfd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(write(wfd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(wfd);
  HANDLE file = w32_open_handle(open(path.c_str(), O_RDONLY), path.c_str());
  ASSERT_NE(file, nullptr);

  auto* saved = xbox_GuestDmaWriteHook;
  xbox_GuestDmaWriteHook = nv2a_dirty_dma_write;
  start_fifo();
  const uint64_t at = 0x100000 + 1000;
  XboxIoStatusBlock iosb = {};
  const int64_t offset = 0;
  const uint32_t status = xbox_NtReadFile(file, nullptr, nullptr, nullptr, &iosb, guest_ + at,
                                          static_cast<uint32_t>(bytes.size()), &offset);
  stop_fifo();
  xbox_GuestDmaWriteHook = saved;
  CloseHandle(file);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(iosb.Information, bytes.size());
  EXPECT_EQ(memcmp(guest_ + at, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(word(0x100000), RED);
  EXPECT_EQ(word(0x100000 + 64 * 4 * 31), RED);
  EXPECT_FALSE(s->gpu_owned);
  EXPECT_FALSE(s->draw_dirty);
  EXPECT_TRUE(s->upload_pending);
}

// Another guest thread writes a page of an owned surface while its download
// runs, between the device copy and the rows reaching guest memory: the
// write is kept (it waits for the download), never overwritten by it.
namespace {
struct RacingWrite {
  uint8_t* at = nullptr;
  uint8_t value = 0;
  std::atomic<bool> faulted{false}, written{false};
  std::thread writer;
};
RacingWrite* g_race = nullptr;

void race_fault_handler(uint64_t addr, uint64_t len, int write, int not_gpu_thread) {
  if (write && g_race) g_race->faulted.store(true);
  pgraph_vk_gpu_fault_handler(addr, len, write, not_gpu_thread);
}

// Starts the writer once and waits until its write landed or it faulted.
void race_copy_hook(NV2AVkSurface*) {
  RacingWrite* w = g_race;
  if (!w || w->writer.joinable()) return;
  w->writer = std::thread([w] {
    *static_cast<volatile uint8_t*>(w->at) = w->value;
    w->written.store(true);
  });
  while (!w->written.load() && !w->faulted.load()) std::this_thread::yield();
}
}  // namespace

TEST_F(LazyDownloadTest, AGuestWriteDuringTheDownloadSurvives) {
  up_bind(true);
  ASSERT_TRUE(pgraph_vk_lazy_downloads());
  nv2a_dirty_set_gpu_fault_handler(race_fault_handler);
  pgraph_vk_download_copy_hook = race_copy_hook;
  start_fifo();
  constexpr uint64_t ADDR = 0x100000, AT = ADDR + 4096 + 8;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RacingWrite race;
    race.at = guest_ + AT;
    race.value = static_cast<uint8_t>(0x40 + i);
    NV2AVkSurface* s;
    {
      std::lock_guard<std::mutex> hold(d->pfifo.lock);  // as the FIFO thread draws
      s = drawn_surface(ADDR);
      if (s) finish_drawing();
    }
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->gpu_owned);
    g_race = &race;
    EXPECT_EQ(word(ADDR), RED);  // the read that downloads
    ASSERT_TRUE(race.writer.joinable());
    race.writer.join();
    g_race = nullptr;
    EXPECT_EQ(guest_[AT], race.value);
    EXPECT_EQ(word(AT - 8), RED);
    EXPECT_EQ(word(AT + 4), RED);
    EXPECT_FALSE(s->gpu_owned);
  }
  stop_fifo();
  pgraph_vk_download_copy_hook = nullptr;
  nv2a_dirty_set_gpu_fault_handler(pgraph_vk_gpu_fault_handler);
  EXPECT_EQ(nv2a_dirty_gpu_stolen(), 0u);
}

namespace {

// The vertex mirror and the attribute records; guest memory and one DMA
// object at base 0 as for the surfaces.
class VertexTest : public SurfaceBindTest {
 protected:
  void TearDown() override {
    pgraph_vk_set_vertex_copies(true);
    for (PGRAPHVertexAttr& a : pg->vertex_attrs) a = {};
    SurfaceBindTest::TearDown();
  }
  uint8_t* mirror() { return r->storage_buffers[NV2A_VK_BUF_VERTEX_RAM].mapped; }
  bool page(uint64_t p) { return (r->uploaded_bitmap[p / 64] >> (p % 64)) & 1; }
};

}  // namespace

TEST_F(VertexTest, RamUpdatesWriteInPlaceOrStageBehindRecordedDraws) {
  up_bind();
  std::vector<uint8_t> bytes(100, 0xAB);
  // No page in use: written at once, pages 1 and 2 marked.
  pgraph_vk_update_vertex_ram_buffer(pg, 0x1FF0, bytes.data(), bytes.size());
  EXPECT_EQ(memcmp(mirror() + 0x1FF0, bytes.data(), bytes.size()), 0);
  EXPECT_FALSE(page(0));
  EXPECT_TRUE(page(1));
  EXPECT_TRUE(page(2));
  EXPECT_FALSE(page(3));

  // In use by the open command buffer: staged at a multiple of 256 and copied
  // by the GPU; the mapped mirror keeps the old bytes until then.
  pgraph_vk_begin_command_buffer(pg);
  r->vertex_copy_offset = 10;
  std::vector<uint8_t> next(100, 0xCD);
  pgraph_vk_update_vertex_ram_buffer(pg, 0x2000, next.data(), next.size());
  EXPECT_EQ(r->vertex_copy_offset, 256u + 100u);
  EXPECT_EQ(memcmp(r->storage_buffers[NV2A_VK_BUF_VERTEX_COPY_STAGING].mapped + 256, next.data(),
                   next.size()),
            0);
  EXPECT_EQ(mirror()[0x2000], 0xAB);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_VERTEX_BUFFER_DIRTY], 0u);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  EXPECT_EQ(mirror()[0x2000], 0xCD);
  EXPECT_EQ(mirror()[0x1FF0], 0xAB);

  // Copies off, or the staging buffer full: a finish, then in place.
  const struct {
    bool copies;
    VkDeviceSize staged;
  } cases[] = {{false, 0}, {true, r->storage_buffers[NV2A_VK_BUF_VERTEX_COPY_STAGING].size - 50}};
  uint8_t value = 1;
  for (const auto& c : cases) {
    pgraph_vk_set_vertex_copies(c.copies);
    std::vector<uint8_t> b(100, value);
    pgraph_vk_update_vertex_ram_buffer(pg, 0x5000, b.data(), b.size());
    pgraph_vk_begin_command_buffer(pg);
    r->vertex_copy_offset = c.staged;
    const uint32_t finishes = r->finish_counts[NV2A_VK_FINISH_VERTEX_BUFFER_DIRTY];
    b.assign(100, ++value);
    pgraph_vk_update_vertex_ram_buffer(pg, 0x5000, b.data(), b.size());
    EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_VERTEX_BUFFER_DIRTY], finishes + 1) << c.copies;
    EXPECT_EQ(mirror()[0x5000], value) << c.copies;
    EXPECT_TRUE(page(5));
    ++value;
  }
}

// After a GPU-side copy the range's pages count as in use: a later write to
// them stages again (or finishes) instead of landing before the copy.
TEST_F(VertexTest, AStagedCopyIsNotOvertakenByALaterInPlaceWrite) {
  up_bind();
  std::vector<uint8_t> a(64, 1), b(64, 2), c(64, 3);
  pgraph_vk_begin_command_buffer(pg);
  pgraph_vk_update_vertex_ram_buffer(pg, 0x3000, a.data(), a.size());  // marks page 3
  pgraph_vk_update_vertex_ram_buffer(pg, 0x3000, b.data(), b.size());  // staged
  r->uploaded_bitmap[0] &= ~(1ull << 3);  // as if only the copy used the page
  pgraph_vk_update_vertex_ram_buffer(pg, 0x4000 - 16, c.data(), 32);    // pages 3 and 4
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  EXPECT_EQ(mirror()[0x3000], 2);
  EXPECT_EQ(mirror()[0x4000 - 16], 3);
}

TEST_F(VertexTest, AttributesBindByTypeAndFeedUniformsOtherwise) {
  up_bind();
  pg->kelvin.ctxdma_vertex_a = 0x10;
  float* f = reinterpret_cast<float*>(guest_ + 0x8000);
  for (int i = 0; i < 64; i++) f[i] = static_cast<float>(i);
  guest_[0x9000] = 10;
  guest_[0x9001] = 20;
  guest_[0x9002] = 30;
  guest_[0x9003] = 40;
  const struct {
    uint32_t format, components, stride;
    uint64_t offset;
    VkFormat vk;
    bool bound, uniform, swizzle, packed;
  } cases[] = {
      {2, 3, 12, 0x8000, VK_FORMAT_R32G32B32_SFLOAT, true, false, false, false},
      {0, 4, 4, 0x9000, VK_FORMAT_R8G8B8A8_UNORM, true, false, true, false},
      {6, 1, 4, 0x9000, VK_FORMAT_R32_SINT, true, false, false, true},
      {2, 2, 0, 0x8010, VK_FORMAT_UNDEFINED, false, true, false, false},  // stride 0
      {2, 0, 8, 0x8000, VK_FORMAT_UNDEFINED, false, true, false, false},  // no components
      {3, 2, 8, 0x8000, VK_FORMAT_UNDEFINED, false, true, false, false},  // unknown type
  };
  for (unsigned i = 0; i < std::size(cases); i++) {
    PGRAPHVertexAttr& a = pg->vertex_attrs[i];
    a.format = cases[i].format;
    a.components = cases[i].components;
    a.stride = cases[i].stride;
    a.offset = cases[i].offset;
    a.component_size = cases[i].format == 2 ? 4 : 1;
    a.inline_value[0] = -7.0f;
  }
  testing::internal::CaptureStderr();
  pgraph_vk_bind_vertex_attributes(d, 2, 5, false, 0, 3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown vertex type: 0x3\n"),
            std::string::npos);
  uint32_t bound = 0;
  for (unsigned i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r->vertex_attribute_to_binding[i] >= 0, c.bound);
    EXPECT_EQ((pg->kelvin.uniform_attr_mask >> i) & 1, c.uniform ? 1 : 0);
    EXPECT_EQ((pg->kelvin.swizzle_attr_mask >> i) & 1, c.swizzle ? 1 : 0);
    EXPECT_EQ((pg->kelvin.packed_attr_mask >> i) & 1, c.packed ? 1 : 0);
    if (c.bound) {
      const VkVertexInputAttributeDescription& ad = r->vertex_attribute_descriptions[bound];
      EXPECT_EQ(ad.location, i);
      EXPECT_EQ(ad.format, c.vk);
      EXPECT_EQ(r->vertex_binding_descriptions[ad.binding].stride, c.stride);
      EXPECT_EQ(r->vertex_attribute_offsets[i], c.offset);
      bound++;
    }
  }
  EXPECT_EQ(r->num_vertex_attribute_descriptions, bound);
  // The provoking element's value: (provoking - first) elements in.
  EXPECT_EQ(pg->vertex_attrs[0].inline_value[0], 3.0f);
  // Stride 0 reads the first element; no components keeps the old value.
  EXPECT_EQ(pg->vertex_attrs[3].inline_value[0], 4.0f);
  EXPECT_EQ(pg->vertex_attrs[4].inline_value[0], -7.0f);
  EXPECT_EQ(r->num_vertex_ranges, 4);
  EXPECT_EQ(r->vertex_ranges[0].offset, 0x8000u + 2 * 12);
  EXPECT_EQ(r->vertex_ranges[0].size, 4u * 12);
}

TEST_F(VertexTest, InlineBufferAttributesTakeTheLastVertex) {
  up_bind();
  std::vector<float> buffer(3 * 4);
  for (size_t i = 0; i < buffer.size(); i++) buffer[i] = static_cast<float>(i);
  pg->vertex_attrs[0].inline_buffer = buffer.data();
  pg->vertex_attrs[0].inline_buffer_filled = true;
  pg->vertex_attrs[3].inline_buffer = buffer.data();
  pg->vertex_attrs[3].inline_buffer_filled = true;
  pg->kelvin.inline_buffer_vertices = 3;
  pgraph_vk_bind_vertex_attributes_inline(d);
  EXPECT_EQ(r->num_vertex_binding_descriptions, 2u);
  EXPECT_EQ(r->vertex_binding_descriptions[1].stride, 16u);
  EXPECT_EQ(r->vertex_attribute_descriptions[1].location, 3u);
  EXPECT_EQ(r->vertex_attribute_descriptions[1].format, VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(pg->vertex_attrs[3].inline_value[0], 8.0f);
  EXPECT_EQ(pg->vertex_attrs[3].inline_value[3], 11.0f);
  EXPECT_EQ(pg->kelvin.uniform_attr_mask, 0xFFFF & ~0x9);
  pg->kelvin.inline_buffer_vertices = 0;
}

namespace {

// Occlusion counts of real draws: a test pipeline fills rectangles of a
// colour surface inside precise occlusion queries in the draw command buffer.
class ReportTest : public SurfaceBindTest {
 protected:
  void up_reports(uint32_t scale) {
    up_bind();
    NV2AError* err = nullptr;
    ASSERT_TRUE(pgraph_vk_init_reports(pg, &err)) << (err ? err->msg : "");
    pg->ctxdma_report = 0x10;
    pg->kelvin.surface_scale_factor = scale;
    surface_ = make(*pgraph_vk_color_format(4), true, 0x100000, W, H, W * 4, scale, false);
    ASSERT_NE(surface_, nullptr);
    make_pipeline();
  }
  void TearDown() override {
    if (r && r->device) {
      if (pipeline_) vkDestroyPipeline(r->device, pipeline_, nullptr);
      if (layout_) vkDestroyPipelineLayout(r->device, layout_, nullptr);
      if (framebuffer_) vkDestroyFramebuffer(r->device, framebuffer_, nullptr);
      if (pass_) vkDestroyRenderPass(r->device, pass_, nullptr);
      if (r->reports) pgraph_vk_finalize_reports(pg);
    }
    pg->ctxdma_report = 0;
    pg->kelvin.surface_scale_factor = 0;
    SurfaceBindTest::TearDown();
  }

  VkShaderModule module(int stage, const char* text) {
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(stage, text);
    EXPECT_NE(spv, nullptr);
    if (!spv) return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = spv->len;
    info.pCode = reinterpret_cast<const uint32_t*>(spv->data);
    VkShaderModule m = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateShaderModule(r->device, &info, nullptr, &m), VK_SUCCESS);
    nv2a_spirv_free(spv);
    return m;
  }

  void make_pipeline() {
    const uint32_t w = W * surface_->scale, h = H * surface_->scale;
    VkAttachmentDescription att = {};
    att.format = VK_FORMAT_B8G8R8A8_UNORM;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att.initialLayout = att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub = {};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency dep = {};
    dep.srcSubpass = VK_SUBPASS_EXTERNAL;
    dep.dstSubpass = 0;
    dep.srcStageMask = dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    rp.attachmentCount = 1;
    rp.pAttachments = &att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    rp.dependencyCount = 1;
    rp.pDependencies = &dep;
    ASSERT_EQ(vkCreateRenderPass(r->device, &rp, nullptr, &pass_), VK_SUCCESS);
    VkFramebufferCreateInfo fb = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fb.renderPass = pass_;
    fb.attachmentCount = 1;
    fb.pAttachments = &surface_->image_view;
    fb.width = w;
    fb.height = h;
    fb.layers = 1;
    ASSERT_EQ(vkCreateFramebuffer(r->device, &fb, nullptr, &framebuffer_), VK_SUCCESS);
    const VkPushConstantRange push = {VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &push;
    ASSERT_EQ(vkCreatePipelineLayout(r->device, &pl, nullptr, &layout_), VK_SUCCESS);
    VkShaderModule vs = module(NV2A_GLSL_STAGE_VERTEX,
        "#version 450\nlayout(push_constant) uniform P { vec4 rect; };\n"
        "void main() {\n"
        "  vec2 c[6] = vec2[](rect.xy, vec2(rect.z, rect.y), rect.zw, rect.xy, rect.zw,\n"
        "                     vec2(rect.x, rect.w));\n"
        "  gl_Position = vec4(c[gl_VertexIndex], 0.0, 1.0);\n"
        "}\n");
    VkShaderModule fs = module(NV2A_GLSL_STAGE_FRAGMENT,
        "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n");
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    const VkViewport viewport = {0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
    const VkRect2D scissor = {{0, 0}, {w, h}};
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.pViewports = &viewport;
    vp.scissorCount = 1;
    vp.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend = {};
    blend.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vi;
    info.pInputAssemblyState = &ia;
    info.pViewportState = &vp;
    info.pRasterizationState = &rs;
    info.pMultisampleState = &ms;
    info.pColorBlendState = &cb;
    info.layout = layout_;
    info.renderPass = pass_;
    EXPECT_EQ(vkCreateGraphicsPipelines(r->device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_),
              VK_SUCCESS);
    vkDestroyShaderModule(r->device, vs, nullptr);
    vkDestroyShaderModule(r->device, fs, nullptr);
  }

  // One query around a filled rectangle of w x h image pixels at (x, y), as
  // the draw path starts a query when one is needed.
  void draw_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    pgraph_vk_ensure_command_buffer(pg);
    VkCommandBuffer cmd = r->command_buffer;
    const float iw = static_cast<float>(W * surface_->scale), ih = static_cast<float>(H * surface_->scale);
    const float rect[4] = {x / iw * 2 - 1, y / ih * 2 - 1, (x + w) / iw * 2 - 1,
                           (y + h) / ih * 2 - 1};
    const uint32_t q = r->num_queries_in_flight++;
    vkCmdResetQueryPool(cmd, r->query_pool, q, 1);
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = pass_;
    begin.framebuffer = framebuffer_;
    begin.renderArea = {{0, 0}, {W * surface_->scale, H * surface_->scale}};
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBeginQuery(cmd, r->query_pool, q, VK_QUERY_CONTROL_PRECISE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    vkCmdPushConstants(cmd, layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof rect, rect);
    vkCmdDraw(cmd, 6, 1, 0, 0);
    vkCmdEndQuery(cmd, r->query_pool, q);
    vkCmdEndRenderPass(cmd);
    r->reports->new_query_needed = false;
  }

  uint32_t report(uint32_t at) {
    uint32_t v;
    memcpy(&v, guest_ + at + 8, 4);
    return v;
  }

  static constexpr uint32_t W = 200, H = 100;
  NV2AVkSurface* surface_ = nullptr;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

}  // namespace

// A 100 x 50 rectangle reports 5000 at scale 1 and at scale 2 (20000
// samples divided by 4).
TEST_F(ReportTest, ARectangleReportsItsGuestPixels) {
  for (uint32_t scale : {1u, 2u}) {
    SCOPED_TRACE(scale);
    up_reports(scale);
    pgraph_vk_clear_report_value(d);
    draw_rect(10 * scale, 20 * scale, 100 * scale, 50 * scale);
    pgraph_vk_get_report(d, 0x1000);
    EXPECT_TRUE(r->reports->new_query_needed);
    pgraph_vk_finish(pg, NV2A_VK_FINISH_STALLED);
    EXPECT_EQ(report(0x1000), 5000u);
    EXPECT_EQ(r->num_queries_in_flight, 0u);
    EXPECT_EQ(r->reports->head, nullptr);
    restart();
  }
}

TEST_F(ReportTest, QueuedRequestsResolveInOrderAtTheFinish) {
  up_reports(1);
  memset(guest_ + 0x1000, 0xEE, 0x100);
  pgraph_vk_clear_report_value(d);
  draw_rect(0, 0, 100, 50);  // 5000
  draw_rect(0, 0, 10, 10);   // 100
  draw_rect(5, 5, 20, 1);    // 20
  pgraph_vk_get_report(d, 0x1000);
  pgraph_vk_get_report(d, 0x1010);  // no draw between: the same sum
  draw_rect(0, 0, 7, 1);  // after the last request: still summed
  pgraph_vk_finish(pg, NV2A_VK_FINISH_STALLED);
  EXPECT_EQ(report(0x1000), 5120u);
  EXPECT_EQ(report(0x1010), 5120u);
  // While draws are off a report is removed without a write; its queries
  // still count.
  nv2a_vk_set_draws_off(1);
  pgraph_vk_get_report(d, 0x1020);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_STALLED);
  nv2a_vk_set_draws_off(0);
  EXPECT_EQ(report(0x1020), 0xEEEEEEEEu);
  EXPECT_EQ(r->reports->head, nullptr);
  // The sum survives the finish until a reset.
  pgraph_vk_get_report(d, 0x1030);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_STALLED);
  EXPECT_EQ(report(0x1030), 5127u);
  pgraph_vk_clear_report_value(d);
  pgraph_vk_get_report(d, 0x1040);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_STALLED);
  EXPECT_EQ(report(0x1040), 0u);
}

TEST_F(ReportTest, ScaledCountsDivideBySquaredScale) {
  up_reports(2);
  pgraph_vk_clear_report_value(d);
  draw_rect(0, 0, 5, 2);  // 10 samples
  pgraph_vk_get_report(d, 0x1000);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_STALLED);
  EXPECT_EQ(report(0x1000), 2u);
}

// Slot 17 finishes only with requests queued, a command buffer open and the
// push buffer drained.
TEST_F(ReportTest, PendingReportsFinishOnlyWhenDrained) {
  up_reports(1);
  const uint32_t before = r->finish_counts[NV2A_VK_FINISH_STALLED];
  pgraph_vk_begin_command_buffer(pg);
  pgraph_vk_process_pending_reports(d);  // empty queue
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_STALLED], before);
  pgraph_vk_get_report(d, 0x1000);
  d->pfifo.regs[0x1240] = 0x100;  // put ahead of get
  pgraph_vk_process_pending_reports(d);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_STALLED], before);
  d->pfifo.regs[0x1240] = 0;
  pgraph_vk_process_pending_reports(d);
  EXPECT_EQ(r->finish_counts[NV2A_VK_FINISH_STALLED], before + 1);
  EXPECT_EQ(r->reports->head, nullptr);
}
