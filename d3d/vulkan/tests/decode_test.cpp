// The CPU decoder of DXT1/3/5 blocks against lavapipe sampling the same
// blocks, against the NV2A model's S3TC decoder, and on the truncation rows.
#include <cstdlib>
#include <random>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "nv2a/device/nv2a_texture.h"

namespace {

using gpu::vkb::DecodeBlocks;

std::vector<uint8_t> RandomBlocks(int kind, uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t bytes = ((w + 3) / 4) * ((h + 3) / 4) * (kind == 1 ? 8 : 16);
  std::vector<uint8_t> blocks(bytes);
  for (uint8_t& v : blocks) v = static_cast<uint8_t>(rng());
  // Half of the DXT1 blocks take the three-colour mode (c0 <= c1).
  if (kind == 1) {
    for (size_t i = 0; i < bytes; i += 16) std::swap(blocks[i + 1], blocks[i + 3]), blocks[i + 1] &= 0x7F,
                                                   blocks[i + 3] |= 0x80;
  }
  return blocks;
}

// 5-bit 16 widens to 131 and 6-bit 32 to 129: truncated, not rounded. A
// c0 <= c1 block's index 3 is transparent black.
TEST(DecodeBlocks, TruncationAndTransparentRows) {
  const uint16_t c = 16 << 11 | 32 << 5 | 16;
  uint8_t block[8] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c),
                      static_cast<uint8_t>(c >> 8), 0xC0, 0, 0, 0};
  std::vector<uint8_t> out;
  DecodeBlocks(1, block, 4, 4, out);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out[4], 131);  // texel 1: index 0, blue
  EXPECT_EQ(out[5], 129);
  EXPECT_EQ(out[6], 131);
  EXPECT_EQ(out[7], 255);
  for (int ch = 0; ch < 4; ch++) EXPECT_EQ(out[3 * 4 + ch], 0);  // texel 3: index 3
  // A 3 x 2 picture writes only its texels.
  DecodeBlocks(1, block, 3, 2, out);
  EXPECT_EQ(out.size(), 24u);
}

// The same texels as the NV2A model's decoder (R, G, B, A order there).
TEST(DecodeBlocks, MatchesTheModelsDecoder) {
  const struct {
    int kind, s3tc;
  } kinds[] = {{1, S3TC_DXT1}, {2, S3TC_DXT3}, {3, S3TC_DXT5}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::vector<uint8_t> blocks = RandomBlocks(k.kind, 64, 32, 7u + k.kind);
    std::vector<uint8_t> ours;
    DecodeBlocks(k.kind, blocks.data(), 64, 32, ours);
    uint8_t* theirs = s3tc_decompress_2d(k.s3tc, blocks.data(), 64, 32);
    ASSERT_NE(theirs, nullptr);
    for (size_t t = 0; t < 64 * 32; t++) {
      const uint8_t want[4] = {theirs[t * 4 + 2], theirs[t * 4 + 1], theirs[t * 4], theirs[t * 4 + 3]};
      ASSERT_EQ(memcmp(&ours[t * 4], want, 4), 0) << "texel " << t;
    }
    free(theirs);
  }
}

class DecodeSampleTest : public vt::OwnDeviceTest {
 protected:
  vt::GuestRam ram_;
};

// lavapipe sampling the blocks: exact on transparent texels, and within 2
// per channel elsewhere. lavapipe widens 5:6:5 by bit replication and rounds
// its thirds, where the decoder truncates both: each step differs by at
// most 1 (measured: 2 at most, 1 on most texels).
TEST_F(DecodeSampleTest, MatchesLavapipeSampling) {
  Start();
  ASSERT_TRUE(b->bc_ok_);
  const struct {
    int kind;
    VkFormat format;
  } kinds[] = {{1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK}, {2, VK_FORMAT_BC2_UNORM_BLOCK}, {3, VK_FORMAT_BC3_UNORM_BLOCK}};
  b->may_defer_ = false;
  const VkShaderModule vs = b->ShaderModule(gpu::vkb::FILL_VS, gpu::vkb::FillVsText, true);
  const VkShaderModule ps = b->ShaderModule(gpu::vkb::FILL_PS, gpu::vkb::FillPsText, false);
  ASSERT_TRUE(vs && ps);
  const VkPipeline pipeline = b->Pipeline(gpu::vkb::FillKey(1));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  uint32_t n = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::vector<uint8_t> blocks = RandomBlocks(k.kind, 32, 32, 100u + k.kind);
    struct Retiring {
      vt::VulkanBackend* b;
      gpu::vkb::Image tex;
      ~Retiring() { b->Retire(tex); }
    } hold{b.get(), {}};
    gpu::vkb::Image& tex = hold.tex;
    ASSERT_TRUE(b->MakeImage(tex, k.format, 32, 32, 1, 1, false, false,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1));
    VkDeviceSize at = 0;
    ASSERT_TRUE(b->Upload(blocks.data(), blocks.size(), 16, &at));
    b->Transition(tex, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy region = {};
    region.bufferOffset = at;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {32, 32, 1};
    b->d_.vkCmdCopyBufferToImage(b->cmd_, b->ring_, tex.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    b->Transition(tex, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

    const gpu::Surface s = vt::MakeSurface(0x1000 + 0x40 * n, 0x00100000 + 0x00100000 * n, 32, 32);
    n++;
    vt::Target* t = b->TargetFor(s, false);
    b->OpenPass(t, nullptr);
    b->d_.vkCmdBindPipeline(b->cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    gpu::vkb::VulkanBackend::Writes w;
    b->BaseWrites(w);
    w.images[0].imageView = tex.view;
    ASSERT_TRUE(b->BindDescriptors(10, w.w));
    const VkViewport vp = {0, 0, 32, 32, 0, 1};
    const VkRect2D sc = {{0, 0}, {32, 32}};
    b->d_.vkCmdSetViewport(b->cmd_, 0, 1, &vp);
    b->d_.vkCmdSetScissor(b->cmd_, 0, 1, &sc);
    b->d_.vkCmdDraw(b->cmd_, 3, 1, 0, 0);
    const vt::Picture p = Read(*t);
    ASSERT_EQ(p.alpha.size(), 32u * 32u);
    std::vector<uint8_t> ours;
    DecodeBlocks(k.kind, blocks.data(), 32, 32, ours);
    int transparent = 0;
    for (uint32_t y = 0; y < 32; y++) {
      for (uint32_t x = 0; x < 32; x++) {
        const uint8_t* o = &ours[(y * 32 + x) * 4];
        const uint8_t* g = p.at(x, y);
        const int got[4] = {g[2], g[1], g[0], p.alpha[y * 32 + x]};
        const bool clear = k.kind == 1 && o[3] == 0;
        transparent += clear;
        for (int ch = 0; ch < 4; ch++) {
          if (clear) ASSERT_EQ(got[ch], 0) << x << "," << y << " channel " << ch;
          else ASSERT_NEAR(got[ch], o[ch], 2) << x << "," << y << " channel " << ch;
        }
      }
    }
    if (k.kind == 1) EXPECT_GT(transparent, 0);
  }
}

}  // namespace
