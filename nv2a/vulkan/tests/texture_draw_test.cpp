// A textured quad through the whole renderer on lavapipe: PGRAPH's own
// methods set a target, a vertex array with texture coordinates, a swizzled
// texture on stage 0 and a final combiner that outputs it; the picture
// downloaded into guest memory equals the texels, pixel for texel. Validation with synchronization validation is on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "nv2a/device/tests/device_fixture.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/textures.h"

namespace {

constexpr uint32_t DMA = 0x10;
constexpr uint32_t COLOR_AT = 0x100000, TEXELS_AT = 0x300000, QUAD_AT = 0x800000;
constexpr uint32_t SIDE = 16;

struct TexturedVertex {
  float x, y, z;
  float u, v;
};

class TextureDrawTest : public nv2a_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_config.renderer = PGRAPH_RENDERER_VULKAN;
    g_config.validation = vxm_env_set("NV2A_VK_VALIDATION");
    g_config.surface_scale = 1;
    pgraph_init(d_);
    nv2a_vk_set_draws_off(0);
    pg_ = &d_->pgraph;
    ASSERT_TRUE(pgraph_try_configured_renderer(pg_));
    ASSERT_EQ(pg_->renderer->type, PGRAPH_RENDERER_VULKAN);
    const uint32_t obj[3] = {0x3D, 0x7FFFFFF, 0};
    memcpy(ramin_.data() + DMA, obj, sizeof obj);
    pg_->regs[0x160] = 0x97;  // subchannel 0 holds the 3D class
    // Colour, zeta, vertex A and the two texture DMA objects.
    for (uint32_t m : {0x194u, 0x198u, 0x19Cu, 0x1A8u, 0x184u, 0x188u}) send(m, {DMA});
  }
  void TearDown() override {
    if (pg_) pgraph_destroy(pg_);
    DeviceTest::TearDown();
  }
  void send(uint32_t method, std::vector<uint32_t> words) {
    std::lock_guard<std::mutex> hold(pg_->lock);
    for (size_t at = 0; at < words.size();)
      at += pgraph_method(d_, 0, method + 4 * static_cast<uint32_t>(at), words[at],
                          words.data() + at, words.size() - at, words.size() - at, true);
  }
  NV2APgraphState* pg_ = nullptr;
};

// Each pixel of a 16 x 16 target shows the texel under its centre.
TEST_F(TextureDrawTest, AQuadShowsItsTexturePixelForTexel) {
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < SIDE * SIDE * 4; i++) vram_[TEXELS_AT + i] = static_cast<uint8_t>(rng());
  // Positions pass through; the final combiner outputs texture 0 (D) and
  // its alpha (G); stage 0 projects 2-D coordinates.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      const float v = i == j ? 1.0f : 0.0f;
      memcpy(&pg_->vertex_constants[i][j], &v, 4);
    }
  pgraph_reg_set(pg_, 0xFB4, 0);
  pgraph_reg_set(pg_, 0x1944, 0x00000008);
  pgraph_reg_set(pg_, 0x1948, 0x00001800);
  pgraph_reg_set(pg_, 0x1A44, 0x0FFF0000);
  pgraph_reg_set(pg_, 0x1A64, 0x0FFF0000);
  pgraph_reg_set(pg_, 0x194C, 0xFu << 26);
  send(0x1E70, {1});
  // A8R8G8B8 target of 16 x 16; Z24S8 unused (no depth or stencil test).
  send(0x200, {SIDE << 16, SIDE << 16, 8u | 2u << 4 | 1u << 8, SIDE * 4 | (SIDE * 4) << 16, COLOR_AT, 0});
  // Stage 0: swizzled A8R8G8B8 16 x 16, one level, border from the register,
  // enabled, nearest, clamped.
  send(0x1B00, {TEXELS_AT, 1u | 1u << 3 | 2u << 4 | 0x06u << 8 | 1u << 16 | 4u << 20 | 4u << 24,
                0x00030303, 1u << 30 | 0xFFFu << 6, 0, 0x01010000, 0, SIDE << 16 | SIDE});
  const TexturedVertex quad[6] = {{0, 0, 0, 0, 0},   {16, 0, 0, 1, 0},  {16, 16, 0, 1, 1},
                                  {0, 0, 0, 0, 0},   {16, 16, 0, 1, 1}, {0, 16, 0, 0, 1}};
  memcpy(vram_ + QUAD_AT, quad, sizeof quad);
  send(0x1720, {QUAD_AT});
  send(0x1744, {QUAD_AT + 12});  // attribute 9: texture coordinates 0
  send(0x1760, {2u | 3u << 4 | 20u << 8});
  send(0x1784, {2u | 2u << 4 | 20u << 8});
  send(0x17FC, {5});  // triangles
  send(0x1810, {5u << 24});
  send(0x17FC, {0});
  NV2AVkRendererState* r = pgraph_vk_state(pg_);
  ASSERT_NE(r->texture_bindings[0], nullptr);
  ASSERT_NE(r->texture_bindings[0], &r->textures->dummy);
  pgraph_vk_finish(pg_, NV2A_VK_FINISH_FLUSH);
  pgraph_vk_download_surface(d_, r->surfaces->color_binding, true);

  // A8R8G8B8 texels are the colour words as stored, in the swizzled order.
  int wrong = 0;
  for (uint32_t y = 0; y < SIDE; y++) {
    for (uint32_t x = 0; x < SIDE; x++) {
      const uint8_t* swz = vram_ + TEXELS_AT;
      const NV2ASwizzleMasks m = nv2a_swizzle_masks(SIDE, SIDE, 1);
      uint32_t want;
      memcpy(&want, swz + 4 * nv2a_swizzle_position(m, x, y, 0), 4);
      uint32_t got;
      memcpy(&got, vram_ + COLOR_AT + (y * SIDE + x) * 4, 4);
      if (got != want && wrong++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got << " want " << want;
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
