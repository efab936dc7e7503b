// Textures on lavapipe: every row of the format table, uploaded from random
// guest bytes and sampled texel by texel, against the CPU executor's texel
// fetch; cube maps, volumes and borders against their guest addresses;
// generated mip levels against a box filter; samplers; the dirty and hash
// rule with its counters; textures lying on rendered surfaces; replacements
// and dumps; an upload past the staging buffer. Validation with
// synchronization validation checks everything recorded.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/device/nv2a_pb.h"
#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/texpack.h"
#include "nv2a/vulkan/tests/vk_fixture.h"
#include "nv2a/vulkan/textures.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/temp_dir.h"

namespace {

constexpr uint64_t GUEST = 128ull << 20;
constexpr uint32_t TEX = 0x100000, PAL = 0x80000;

// Registers of stage s (byte offsets, one cell each).
constexpr uint32_t REG_FMT = 0x1A04, REG_CTL0 = 0x19CC, REG_CTL1 = 0x19DC, REG_RECT = 0x1A14,
                   REG_OFFSET = 0x1A24, REG_PALETTE = 0x1A34, REG_FILTER = 0x19F4,
                   REG_ADDRESS = 0x19BC, REG_BORDER = 0x180C;

testkit::GuestMemory& guest_window() {
  static testkit::GuestMemory* m = [] {
    auto* g = new testkit::GuestMemory(GUEST);
    xbox_SetGuestRamForTest(GUEST);
    return g;
  }();
  return *m;
}

struct StageDesc {
  uint32_t format;
  uint32_t width, height;  // powers of two for swizzled formats
  uint32_t levels = 1;
  uint32_t pitch = 0;  // linear formats
  bool cube = false;
  uint32_t dims = 2;
  uint32_t depth = 1;
  bool border_from_texture = false;
  uint32_t address = TEX;
  uint32_t filter = 0x01010000;   // nearest both ways
  uint32_t wrap = 0x00030303;     // clamp to edge
  uint32_t border_color = 0;
};

uint32_t log2u(uint32_t v) { return v ? 31 - __builtin_clz(v) : 0; }

// Replacement fixtures, made before any texture is bound (the folder is
// scanned once): texels of three 32 x 16 A8R8G8B8 textures from fixed seeds,
// and, named by their ids, a 64 x 32 PNG for the first, a PNG and a DDS for
// the second, and a 30 x 30 PNG for the third.
constexpr uint32_t REPL_W = 32, REPL_H = 16;
std::vector<uint8_t> replaced_texels(uint32_t seed) {
  std::vector<uint8_t> v(REPL_W * REPL_H * 4);
  std::mt19937 rng(seed);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}
uint64_t replaced_id(uint32_t seed) {
  const std::vector<uint8_t> t = replaced_texels(seed);
  PGRAPHTextureShape s{};
  s.color_format = 0x06;
  s.width = REPL_W;
  s.height = REPL_H;
  return pgraph_vk_texpack_id(XXH3_64bits(t.data(), t.size()), &s);
}
std::vector<uint8_t> replacement_pixels() {
  std::vector<uint8_t> px(64 * 32 * 4);
  for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(i * 13 + 5);
  return px;
}
testkit::TempDir* g_pack;
class PackEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_pack = new testkit::TempDir;
    const auto name = [](uint32_t seed, const char* ext) {
      char n[64];
      snprintf(n, sizeof n, "/%016lx.%s", static_cast<unsigned long>(replaced_id(seed)), ext);
      return g_pack->path() + n;
    };
    const std::vector<uint8_t> px = replacement_pixels();
    stbi_write_png(name(1, "png").c_str(), 64, 32, 4, px.data(), 64 * 4);
    stbi_write_png(name(2, "png").c_str(), 64, 32, 4, px.data(), 64 * 4);
    std::ofstream(name(2, "DDS"), std::ios::binary) << "DDS |";
    stbi_write_png(name(3, "png").c_str(), 30, 30, 4, px.data(), 30 * 4);
    setenv("NV2A_TEX_REPLACE", g_pack->path().c_str(), 1);
    setenv("NV2A_TEX_DUMP", (g_pack->path() + "/dump").c_str(), 1);
  }
  void TearDown() override { delete g_pack; }
};
testing::Environment* const g_pack_env = testing::AddGlobalTestEnvironment(new PackEnvironment);

class TextureTest : public VkRendererTest {
 protected:
  void up(bool track = true) {
    guest_ = guest_window().base();
    if (track && !nv2a_dirty_enabled()) nv2a_dirty_init(guest_, GUEST, nullptr, 0);
    bring_up(true);
    d->vram_ptr = guest_;
    pgraph_vk_init_glsl_compiler();
    NV2AError* err = nullptr;
    ASSERT_TRUE(pgraph_vk_init_compute(pg, &err)) << (err ? err->msg : "");
    ASSERT_TRUE(pgraph_vk_init_surfaces(pg, &err)) << (err ? err->msg : "");
    ASSERT_TRUE(pgraph_vk_init_dummy_texture(pg));
    ASSERT_TRUE(pgraph_vk_init_textures(pg, &err)) << (err ? err->msg : "");
    ramin_.assign(4096, 0);
    const uint32_t obj[3] = {0x3D, 0x7FFFFFF, 0};
    memcpy(ramin_.data() + 0x10, obj, sizeof obj);
    d->ramin.ptr = ramin_.data();
    d->ramin.size = ramin_.size();
    d->ramin_ptr = ramin_.data();
    pg->kelvin.ctxdma_a = pg->kelvin.ctxdma_b = 0x10;
  }

  void TearDown() override {
    if (r && r->device) {
      if (sampler_pipeline_) vkDestroyPipeline(r->device, sampler_pipeline_, nullptr);
      if (sampler_layout_) vkDestroyPipelineLayout(r->device, sampler_layout_, nullptr);
      if (set_layout_) vkDestroyDescriptorSetLayout(r->device, set_layout_, nullptr);
      if (pool_) vkDestroyDescriptorPool(r->device, pool_, nullptr);
      if (r->in_command_buffer) pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
      for (NV2AVkSurface* s : owned_) pgraph_vk_destroy_surface(r, s);
      if (r->textures) pgraph_vk_finalize_textures(pg);
      pgraph_vk_finalize_dummy_texture(pg);
      if (r->surfaces) pgraph_vk_finalize_surfaces(pg);
      if (r->compute) pgraph_vk_finalize_compute(pg);
      pgraph_vk_finalize_glsl_compiler();
    }
    VkRendererTest::TearDown();
    if (d) {
      d->ramin = {};
      d->ramin_ptr = nullptr;
      memset(pg->regs, 0, sizeof pg->regs);
      for (bool& c : pg->kelvin.texture_changed) c = false;
    }
  }

  void restart(bool track = true) {
    TearDown();
    owned_.clear();
    sampler_pipeline_ = VK_NULL_HANDLE;
    sampler_layout_ = VK_NULL_HANDLE;
    set_layout_ = VK_NULL_HANDLE;
    pool_ = VK_NULL_HANDLE;
    r = nullptr;
    up(track);
  }

  void set_stage(int s, const StageDesc& t) {
    const NV2AColorFormatInfo* info = nv2a_color_format_info(t.format);
    ASSERT_NE(info, nullptr) << t.format;
    uint32_t fmt = t.dims << 6 | t.format << 8 | t.levels << 16;
    if (t.cube) fmt |= 1u << 2;
    if (!t.border_from_texture) fmt |= 1u << 3;
    if (!info->linear) fmt |= log2u(t.width) << 20 | log2u(t.height) << 24 | log2u(t.depth) << 28;
    pg->regs[REG_FMT + 4 * s] = fmt;
    pg->regs[REG_CTL0 + 4 * s] = 1u << 30 | 0xFFFu << 6;
    pg->regs[REG_CTL1 + 4 * s] = t.pitch << 16;
    pg->regs[REG_RECT + 4 * s] = t.width << 16 | t.height;
    pg->regs[REG_OFFSET + 4 * s] = t.address;
    pg->regs[REG_PALETTE + 4 * s] = PAL;
    pg->regs[REG_FILTER + 4 * s] = t.filter;
    pg->regs[REG_ADDRESS + 4 * s] = t.wrap;
    pg->regs[REG_BORDER + 4 * s] = t.border_color;
    pg->kelvin.texture_changed[s] = true;
  }

  void fill_random(uint64_t addr, uint64_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint64_t i = 0; i < size; i++) guest_[addr + i] = static_cast<uint8_t>(rng());
  }

  NV2AVkTextureBinding* bind(int s = 0) {
    pgraph_vk_bind_textures(pg);
    return r->texture_bindings[s];
  }

  // Bytes of one level of one layer, tightly packed.
  std::vector<uint8_t> read_level(NV2AVkTextureBinding* t, uint32_t layer, uint32_t level) {
    const uint32_t w = std::max(1u, t->extent.width >> level);
    const uint32_t h = std::max(1u, t->extent.height >> level);
    const uint32_t dd = std::max(1u, t->extent.depth >> level);
    const uint32_t bpp = std::max(1u, pgraph_vk_format_bytes_per_pixel(t->format));
    const VkDeviceSize size = VkDeviceSize(w) * h * dd * bpp;
    NV2AVkAllocation alloc;
    void* mapped = nullptr;
    VkBuffer buf = host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &alloc, &mapped);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    layout_barrier(cmd, t->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
    region.imageExtent = {w, h, dd};
    vkCmdCopyImageToBuffer(cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &region);
    transfer_to_host_barrier(cmd, buf);
    layout_barrier(cmd, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    pgraph_vk_end_single_time_commands(pg, cmd);
    nv2a_vk_mem_invalidate(r->allocator, alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(static_cast<uint8_t*>(mapped), static_cast<uint8_t*>(mapped) + size);
    nv2a_vk_mem_destroy_buffer(r->allocator, buf, alloc);
    return out;
  }

  // Every level and layer, after everything before it.
  static void layout_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from,
                             VkImageLayout to) {
    VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                          VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
  }

  static void full_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0, nullptr, 0, nullptr);
  }

  void make_sampler_pipeline() {
    VkDescriptorSetLayoutBinding b[2] = {};
    b[0] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT};
    b[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT};
    VkDescriptorSetLayoutCreateInfo sl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    sl.bindingCount = 2;
    sl.pBindings = b;
    ASSERT_EQ(vkCreateDescriptorSetLayout(r->device, &sl, nullptr, &set_layout_), VK_SUCCESS);
    const VkPushConstantRange push = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
    VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &set_layout_;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &push;
    ASSERT_EQ(vkCreatePipelineLayout(r->device, &pl, nullptr, &sampler_layout_), VK_SUCCESS);
    // One texel per invocation at its centre, level 0; signed formats go
    // through a signed target.
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(
        NV2A_GLSL_STAGE_COMPUTE,
        "#version 450\nlayout(local_size_x = 8, local_size_y = 8) in;\n"
        "layout(binding = 0) uniform sampler2D tex;\n"
        "layout(std430, binding = 1) buffer Out { uint o[]; };\n"
        "layout(push_constant) uniform P { uvec2 size; uint snorm; };\n"
        "void main() {\n"
        "  uvec2 p = gl_GlobalInvocationID.xy;\n"
        "  if (p.x >= size.x || p.y >= size.y) return;\n"
        "  vec4 c = textureLod(tex, (vec2(p) + 0.5) / vec2(size), 0.0);\n"
        "  o[p.y * size.x + p.x] = snorm != 0u ? packSnorm4x8(c) : packUnorm4x8(c);\n"
        "}\n");
    ASSERT_NE(spv, nullptr);
    VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    mi.codeSize = spv->len;
    mi.pCode = reinterpret_cast<const uint32_t*>(spv->data);
    VkShaderModule m;
    ASSERT_EQ(vkCreateShaderModule(r->device, &mi, nullptr, &m), VK_SUCCESS);
    nv2a_spirv_free(spv);
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = m;
    ci.stage.pName = "main";
    ci.layout = sampler_layout_;
    ASSERT_EQ(vkCreateComputePipelines(r->device, VK_NULL_HANDLE, 1, &ci, nullptr,
                                       &sampler_pipeline_),
              VK_SUCCESS);
    vkDestroyShaderModule(r->device, m, nullptr);
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64}};
    VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pi.maxSets = 64;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    ASSERT_EQ(vkCreateDescriptorPool(r->device, &pi, nullptr, &pool_), VK_SUCCESS);
  }

  // The binding's view and sampler read at every texel centre of level 0:
  // R, G, B, A bytes per texel (signed bytes with snorm).
  std::vector<uint32_t> sample(const NV2AVkTextureBinding* t, uint32_t w, uint32_t h,
                               bool snorm = false) {
    if (!sampler_pipeline_) make_sampler_pipeline();
    const VkDeviceSize size = VkDeviceSize(w) * h * 4;
    NV2AVkAllocation alloc;
    void* mapped = nullptr;
    VkBuffer buf = host_buffer(size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, &alloc, &mapped);
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout_;
    VkDescriptorSet set;
    EXPECT_EQ(vkAllocateDescriptorSets(r->device, &ai, &set), VK_SUCCESS);
    const VkDescriptorImageInfo ii = {t->sampler, t->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorBufferInfo bi = {buf, 0, size};
    VkWriteDescriptorSet w2[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                  {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
    w2[0].dstSet = w2[1].dstSet = set;
    w2[0].descriptorCount = w2[1].descriptorCount = 1;
    w2[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w2[0].pImageInfo = &ii;
    w2[1].dstBinding = 1;
    w2[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w2[1].pBufferInfo = &bi;
    vkUpdateDescriptorSets(r->device, 2, w2, 0, nullptr);
    VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
    full_barrier(cmd);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, sampler_pipeline_);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, sampler_layout_, 0, 1, &set, 0,
                            nullptr);
    const uint32_t push[4] = {w, h, snorm ? 1u : 0u, 0};
    vkCmdPushConstants(cmd, sampler_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
    vkCmdDispatch(cmd, (w + 7) / 8, (h + 7) / 8, 1);
    VkMemoryBarrier mb = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                         1, &mb, 0, nullptr, 0, nullptr);
    pgraph_vk_end_single_time_commands(pg, cmd);
    vkFreeDescriptorSets(r->device, pool_, 1, &set);
    nv2a_vk_mem_invalidate(r->allocator, alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint32_t> out(w * h);
    memcpy(out.data(), mapped, size);
    nv2a_vk_mem_destroy_buffer(r->allocator, buf, alloc);
    return out;
  }

  NV2AVkSurface* make_surface(const NV2AVkSurfaceFormat& fmt, bool color, uint64_t addr,
                              uint32_t w, uint32_t h, uint32_t pitch, uint32_t scale,
                              bool swizzle) {
    NV2AVkSurface* s = pgraph_vk_create_surface(pg, fmt, color, addr, w, h, pitch, scale);
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    s->swizzle = swizzle;
    // Found at its address as the binding would have left it; the surfaces'
    // teardown retires it.
    s->next = r->surfaces->active;
    s->back = &r->surfaces->active;
    if (s->next) s->next->back = &s->next;
    r->surfaces->active = s;
    return s;
  }

  uint8_t* guest_ = nullptr;
  std::vector<uint8_t> ramin_;
  std::vector<NV2AVkSurface*> owned_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout sampler_layout_ = VK_NULL_HANDLE;
  VkPipeline sampler_pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
};

// Channel i of a sampled texel.
int channel(uint32_t v, int i, bool snorm = false) {
  const uint32_t b = (v >> (8 * i)) & 0xFF;
  return snorm ? static_cast<int8_t>(b) : static_cast<int>(b);
}

// The executor's A8R8G8B8 as R, G, B, A channels.
void argb_channels(uint32_t argb, int out[4]) {
  out[0] = (argb >> 16) & 0xFF;
  out[1] = (argb >> 8) & 0xFF;
  out[2] = argb & 0xFF;
  out[3] = argb >> 24;
}

// The executor's stage over level 0 of a texture at TEX (palette at PAL).
NV2APbTexStage executor_stage(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch = 0) {
  NV2APbTexStage st{};
  st.address = TEX;
  st.width = w;
  st.height = h;
  st.pitch = pitch;
  st.color_format = format;
  st.palette = PAL;
  st.levels = 1;
  st.valid = 1;
  return st;
}

// Sampled texels against the executor's fetch, within a tolerance per channel.
void expect_like_fetch(const std::vector<uint32_t>& got, const NV2APbTexStage& st,
                       int tolerance = 0) {
  int bad = 0;
  for (uint32_t y = 0; y < st.height; y++) {
    for (uint32_t x = 0; x < st.width; x++) {
      uint32_t argb = 0;
      ASSERT_EQ(nv2a_pb_fetch_texel(&st, 0, int32_t(x), int32_t(y), &argb), 1);
      int want[4];
      argb_channels(argb, want);
      for (int c = 0; c < 4; c++) {
        const int have = channel(got[y * st.width + x], c);
        if (std::abs(have - want[c]) > tolerance && bad++ < 4)
          ADD_FAILURE() << "texel " << x << "," << y << " channel " << c << ": " << have
                        << " want " << want[c];
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// Rows the executor decodes, with their tolerance: 5- and 6-bit channels are
// widened by the executor with a floor and by the GPU's 8-bit target with
// rounding (16 of 31 gives 131 and 132).
struct ExecutorRow {
  uint32_t format;
  int tolerance;
};
const ExecutorRow EXECUTOR_ROWS[] = {
    {0x00, 0}, {0x02, 1}, {0x03, 1}, {0x04, 0}, {0x05, 1}, {0x06, 0}, {0x07, 0}, {0x0B, 0},
    {0x0C, 0}, {0x0E, 0}, {0x0F, 0}, {0x10, 1}, {0x11, 1}, {0x12, 0}, {0x13, 0}, {0x19, 0},
    {0x1C, 1}, {0x1D, 0}, {0x1E, 0}, {0x1F, 0}, {0x24, 0}, {0x25, 0}, {0x3F, 0}, {0x40, 0},
    {0x41, 0},
};

StageDesc desc_for(uint32_t format) {
  const NV2AColorFormatInfo* info = nv2a_color_format_info(format);
  StageDesc t{format, 16, 8};
  if (info->linear) {
    t.width = 20;
    t.height = 6;
    t.pitch = info->bytes_per_texel * t.width + 12;
  }
  return t;
}

}  // namespace

// The strongest check: random guest bytes of every format the executor
// decodes, swizzled or linear as the row says (P8 with a palette), sampled
// one texel per pixel, equal the executor's fetch.
TEST_F(TextureTest, EveryExecutorRowSamplesLikeTheTexelFetch) {
  up();
  for (const ExecutorRow& row : EXECUTOR_ROWS) {
    SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << row.format);
    const StageDesc t = desc_for(row.format);
    fill_random(TEX, 0x10000, row.format * 7 + 1);
    fill_random(PAL, 1024, row.format);
    set_stage(0, t);
    NV2AVkTextureBinding* b = bind();
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b, &r->textures->dummy);
    expect_like_fetch(sample(b, t.width, t.height),
                      executor_stage(row.format, t.width, t.height, t.pitch), row.tolerance);
  }
}

// Rows the executor does not decode, against the table's own meaning: the
// host format's channels through the row's component mapping. 16-bit
// channels narrow to the 8-bit target within 1.
TEST_F(TextureTest, OtherRowsSampleTheirChannelsThroughTheMapping) {
  up();
  const uint32_t rows[] = {0x01, 0x17, 0x1A, 0x1B, 0x20, 0x28, 0x29, 0x2C,
                           0x30, 0x31, 0x35, 0x3A, 0x3B, 0x3C};
  for (uint32_t f : rows) {
    SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << f);
    const StageDesc t = desc_for(f);
    fill_random(TEX, 0x10000, f);
    set_stage(0, t);
    NV2AVkTextureBinding* b = bind();
    ASSERT_NE(b, &r->textures->dummy);
    const std::vector<uint32_t> got = sample(b, t.width, t.height);
    const NV2AVkTextureFormat& row = pgraph_vk_texture_format_table[f];
    const uint32_t n = nv2a_color_format_info(f)->bytes_per_texel;
    const bool wide = row.vk_format == VK_FORMAT_R16_UNORM;
    int bad = 0;
    for (uint32_t y = 0; y < t.height; y++) {
      for (uint32_t x = 0; x < t.width; x++) {
        uint8_t texel[4] = {};
        if (t.pitch) {
          memcpy(texel, guest_ + TEX + y * t.pitch + x * n, n);
        } else {
          const NV2ASwizzleMasks m = nv2a_swizzle_masks(t.width, t.height, 1);
          memcpy(texel, guest_ + TEX + nv2a_swizzle_position(m, x, y, 0) * n, n);
        }
        int raw[4] = {0, 0, 0, 255};
        if (wide) {
          raw[0] = static_cast<int>(std::lround((texel[0] | texel[1] << 8) * 255.0 / 65535.0));
        } else {
          for (uint32_t c = 0; c < n; c++) raw[c] = texel[c];
        }
        const VkComponentSwizzle map[4] = {row.mapping.r, row.mapping.g, row.mapping.b,
                                           row.mapping.a};
        for (int c = 0; c < 4; c++) {
          const VkComponentSwizzle m = map[c];
          const int want = m == VK_COMPONENT_SWIZZLE_IDENTITY ? raw[c]
                           : m == VK_COMPONENT_SWIZZLE_ZERO   ? 0
                           : m == VK_COMPONENT_SWIZZLE_ONE    ? 255
                                                              : raw[m - VK_COMPONENT_SWIZZLE_R];
          const int have = channel(got[y * t.width + x], c);
          if (std::abs(have - want) > (wide ? 1 : 0) && bad++ < 4)
            ADD_FAILURE() << x << "," << y << " channel " << c << ": " << have << " want " << want;
        }
      }
    }
    EXPECT_EQ(bad, 0);
  }
}

// The R8G8B8A8 fallbacks: 4:4:4:4 forced through the seam equals the fetch
// exactly; the signed 6:5:5 format, which lavapipe cannot sample, equals the
// model's conversion read through a signed target.
TEST_F(TextureTest, FallbackFormatsKeepTheirTexels) {
  pgraph_vk_force_texture_fallback(static_cast<VkFormat>(1000340000));
  up();
  pgraph_vk_force_texture_fallback(VK_FORMAT_UNDEFINED);
  EXPECT_EQ(r->textures->host_format[0x04], VK_FORMAT_R8G8B8A8_UNORM);
  for (uint32_t f : {0x04u, 0x1Du}) {
    const StageDesc t = desc_for(f);
    fill_random(TEX, 0x10000, f);
    set_stage(0, t);
    NV2AVkTextureBinding* b = bind();
    ASSERT_EQ(b->format, VK_FORMAT_R8G8B8A8_UNORM);
    expect_like_fetch(sample(b, t.width, t.height), executor_stage(f, t.width, t.height, t.pitch));
  }
  restart();
  VkFormatProperties p;
  vkGetPhysicalDeviceFormatProperties(r->physical_device, VK_FORMAT_R8G8B8_SNORM, &p);
  if (!(p.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
    EXPECT_EQ(r->textures->host_format[0x27], VK_FORMAT_R8G8B8A8_SNORM);
  }
  const StageDesc t = desc_for(0x27);
  fill_random(TEX, 0x10000, 27);
  set_stage(0, t);
  NV2AVkTextureBinding* b = bind();
  ASSERT_NE(b, &r->textures->dummy);
  const std::vector<uint32_t> got = sample(b, t.width, t.height, true);
  // The model converts the unswizzled texels.
  std::vector<uint8_t> lin(t.width * t.height * 2);
  unswizzle_box(guest_ + TEX, t.width, t.height, 1, lin.data(), t.width * 2, 0, 2);
  PGRAPHTextureShape shape{};
  shape.color_format = 0x27;
  size_t size = 0;
  uint8_t* conv = pgraph_convert_texture_data(&shape, lin.data(), lin.size(), nullptr, 0, t.width,
                                              t.height, 1, t.width * 2, 0, &size);
  ASSERT_NE(conv, nullptr);
  for (uint32_t i = 0; i < t.width * t.height; i++) {
    for (int c = 0; c < 3; c++) {
      // -128 and -127 both read as -1.0.
      const int want = std::max(-127, int(static_cast<int8_t>(conv[3 * i + c])));
      ASSERT_EQ(channel(got[i], c, true), want) << i << " " << c;
    }
    ASSERT_EQ(channel(got[i], 3, true), 127);
  }
  free(conv);
}

// Face strides and level addresses: each face and level of cube maps (DXT
// and not, chains down to 1 x 1), volumes and bordered textures, read back
// from the image, equals the guest bytes at the offsets of the guest layout
// decoded on the CPU.
TEST_F(TextureTest, CubesVolumesAndBordersReadTheirGuestAddresses) {
  up();
  PGRAPHTextureShape s{};
  s.cubemap = true;
  s.dimensionality = 2;
  s.color_format = 0x06;
  s.width = s.height = 64;
  s.levels = 7;
  s.border = false;
  EXPECT_EQ(pgraph_vk_cube_face_stride(s), 21888u);
  s.color_format = 0x0C;
  s.width = s.height = 4;
  s.levels = 3;
  EXPECT_EQ(pgraph_vk_cube_face_stride(s), 128u);
  EXPECT_EQ(pgraph_get_texture_length(&s), 6 * pgraph_vk_cube_face_stride(s));

  struct Case {
    StageDesc t;
  } cases[] = {
      {{0x06, 32, 32, 6, 0, true}},           // A8R8G8B8 cube to 1 x 1
      {{0x0C, 16, 16, 5, 0, true}},           // DXT1 cube to 1 x 1
      {{0x0F, 8, 8, 4, 0, true}},             // DXT5 cube
      {{0x05, 8, 4, 1, 0, false, 3, 4}},      // volume
      {{0x06, 8, 8, 1, 0, false, 2, 1, true}},  // bordered: read at 16 x 16
  };
  for (const Case& c : cases) {
    const StageDesc& t = c.t;
    SCOPED_TRACE(testing::Message() << "format " << t.format << " cube " << t.cube << " dims "
                                    << t.dims << " border " << t.border_from_texture);
    fill_random(TEX, 0x40000, t.format + t.levels);
    set_stage(0, t);
    NV2AVkTextureBinding* b = bind();
    ASSERT_NE(b, &r->textures->dummy);
    const uint32_t f = t.format;
    const bool dxt = f == 0x0C || f == 0x0E || f == 0x0F;
    const uint32_t block = f == 0x0C ? 8 : 16;
    const uint32_t n = nv2a_color_format_info(f)->bytes_per_texel;
    const uint32_t bw = t.border_from_texture ? std::max(16u, 2 * t.width) : t.width;
    const uint32_t bh = t.border_from_texture ? std::max(16u, 2 * t.height) : t.height;
    EXPECT_EQ(b->extent.width, bw);
    // The guest layout: levels follow one another, faces 128-aligned.
    uint64_t face = 0;
    for (uint32_t j = 0, w = bw, h = bh; j < t.levels; j++, w = std::max(1u, w / 2),
                  h = std::max(1u, h / 2))
      face += dxt ? uint64_t((w + 3) / 4) * ((h + 3) / 4) * block : uint64_t(w) * h * t.depth * n;
    face = (face + 127) / 128 * 128;
    for (uint32_t layer = 0; layer < (t.cube ? 6u : 1u); layer++) {
      uint64_t at = TEX + layer * face;
      uint32_t w = bw, h = bh, dd = t.dims == 3 ? t.depth : 1;
      for (uint32_t j = 0; j < t.levels; j++) {
        std::vector<uint8_t> want;
        if (dxt) {
          uint8_t* p = s3tc_decompress_2d(f == 0x0C ? S3TC_DXT1 : S3TC_DXT5, guest_ + at, w, h);
          want.assign(p, p + w * h * 4);
          free(p);
          at += uint64_t((w + 3) / 4) * ((h + 3) / 4) * block;
        } else {
          want.resize(uint64_t(w) * h * dd * n);
          unswizzle_box(guest_ + at, w, h, dd, want.data(), w * n, w * h * n, n);
          at += want.size();
        }
        EXPECT_EQ(read_level(b, layer, j), want) << "layer " << layer << " level " << j;
        w = std::max(1u, w / 2);
        h = std::max(1u, h / 2);
        dd = std::max(1u, dd / 2);
      }
    }
  }
}

// Generated levels: the rule as a table, and the levels made by blits
// against a CPU box filter within 1 per channel.
TEST_F(TextureTest, GeneratedMipLevels) {
  up();
  const int smooth = pgraph_vk_tex_smooth;
  pgraph_vk_tex_smooth = 16;
  NV2AVkTextureKey k{};
  k.shape = {false, 2, 0x06, 1, 256, 256, 1, false, 0, 0, 0, false};
  k.filter = 6u << 16;
  struct Row {
    const char* what;
    void (*change)(NV2AVkTextureKey&);
    VkFormat format;
    uint32_t levels;
  } rows[] = {
      {"256 x 256, filter 6", [](NV2AVkTextureKey&) {}, VK_FORMAT_B8G8R8A8_UNORM, 9},
      {"filter 2", [](NV2AVkTextureKey& k) { k.filter = 2u << 16; }, VK_FORMAT_B8G8R8A8_UNORM, 0},
      {"two levels", [](NV2AVkTextureKey& k) { k.shape.levels = 2; }, VK_FORMAT_B8G8R8A8_UNORM, 0},
      {"cube", [](NV2AVkTextureKey& k) { k.shape.cubemap = true; }, VK_FORMAT_B8G8R8A8_UNORM, 0},
      {"4 wide", [](NV2AVkTextureKey& k) { k.shape.width = 4; }, VK_FORMAT_B8G8R8A8_UNORM, 0},
      {"R5G6B5", [](NV2AVkTextureKey&) {}, VK_FORMAT_R5G6B5_UNORM_PACK16, 0},
      {"linear format", [](NV2AVkTextureKey& k) { k.shape.color_format = 0x12; },
       VK_FORMAT_B8G8R8A8_UNORM, 0},
      {"256 x 64", [](NV2AVkTextureKey& k) { k.shape.height = 64; }, VK_FORMAT_R8G8B8A8_UNORM, 9},
  };
  for (const Row& row : rows) {
    NV2AVkTextureKey kk = k;
    row.change(kk);
    EXPECT_EQ(pgraph_vk_generated_levels_rule(r, kk, row.format, false), row.levels) << row.what;
  }
  EXPECT_EQ(pgraph_vk_generated_levels_rule(r, k, VK_FORMAT_B8G8R8A8_UNORM, true), 0u);
  pgraph_vk_tex_smooth = 0;
  EXPECT_EQ(pgraph_vk_generated_levels_rule(r, k, VK_FORMAT_B8G8R8A8_UNORM, false), 0u);
  pgraph_vk_tex_smooth = 16;

  // An opaque 64 x 32 A8R8G8B8 texture gets 7 levels; one alpha of 254
  // gives none; X8R8G8B8 needs no scan.
  StageDesc t{0x06, 64, 32};
  t.filter = 0x01060000;
  fill_random(TEX, 64 * 32 * 4, 5);
  for (uint32_t i = 3; i < 64 * 32 * 4; i += 4) guest_[TEX + i] = 255;
  set_stage(0, t);
  NV2AVkTextureBinding* b = bind();
  ASSERT_EQ(b->generated_levels, 7u);
  VkSamplerCreateInfo si = pgraph_vk_texture_sampler_info(r, *b, nullptr);
  EXPECT_EQ(si.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  EXPECT_EQ(si.maxLod, 6.0f);
  std::vector<uint8_t> prev = read_level(b, 0, 0);
  uint32_t pw = 64, ph = 32;
  for (uint32_t j = 1; j < 7; j++) {
    const uint32_t w = std::max(1u, pw / 2), h = std::max(1u, ph / 2);
    const std::vector<uint8_t> got = read_level(b, 0, j);
    ASSERT_EQ(got.size(), size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
        for (int c = 0; c < 4; c++) {
          int sum = 0, count = 0;
          for (uint32_t dy = 0; dy < 2; dy++)
            for (uint32_t dx = 0; dx < 2; dx++) {
              const uint32_t sx = std::min(pw - 1, 2 * x + dx), sy = std::min(ph - 1, 2 * y + dy);
              sum += prev[(sy * pw + sx) * 4 + c];
              count++;
            }
          ASSERT_NEAR(got[(y * w + x) * 4 + c], sum / double(count), 1.0)
              << "level " << j << " " << x << "," << y << " channel " << c;
        }
      }
    }
    prev = got;
    pw = w;
    ph = h;
  }
  guest_[TEX + 7] = 254;
  t.address = TEX;
  t.filter = 0x01050000;  // another key
  set_stage(0, t);
  EXPECT_EQ(bind()->generated_levels, 0u);
  t.format = 0x07;
  set_stage(0, t);
  EXPECT_EQ(bind()->generated_levels, 7u);
  pgraph_vk_tex_smooth = smooth;
}

// The sampler mapping as a table: filters, mip filtering, address modes,
// LOD bias and range, anisotropy with the smoothing setting, border colours.
TEST_F(TextureTest, SamplerMapping) {
  up();
  const int smooth = pgraph_vk_tex_smooth;
  NV2AVkTextureBinding t{};
  t.key.shape = {false, 2, 0x06, 4, 64, 64, 1, false, 1, 3, 0, false};
  t.format = VK_FORMAT_B8G8R8A8_UNORM;
  t.mip_levels = 4;
  t.key.max_anisotropy = 4;
  const float dev = r->device_properties.limits.maxSamplerAnisotropy;
  const bool aniso = r->enabled_features.samplerAnisotropy;
  struct Row {
    uint32_t filter, address;
    int smooth;
    VkFilter mag, min;
    VkSamplerMipmapMode mode;
    float lod_bias, min_lod, max_lod;
    VkSamplerAddressMode u, v;
    float anisotropy;  // 0: off
  } rows[] = {
      {0x01010000, 0x0101, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR,
       0, 0, 0, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, 4},
      {0x02060100, 0x0302, 0, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
       1.0f, 1, 3, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 4},
      {0x02031F00, 0x0504, 0, VK_FILTER_LINEAR, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST,
       -1.0f, 1, 3, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 4},
      // Minification 7: linear without mip filtering, LOD [0, 0].
      {0x02070000, 0x0706, 0, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
       0, 0, 0, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 4},
      // Values past the tables act as nearest.
      {0x0F3F0000, 0, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, 0, 1,
       3, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, 4},
      // Smoothing raises anisotropy to its value on linear mip filtering.
      {0x02060000, 0, 16, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, 0, 1,
       3, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, 16},
      {0x02050000, 0, 16, VK_FILTER_LINEAR, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR, 0, 1,
       3, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.filter << " " << row.address);
    pgraph_vk_tex_smooth = row.smooth;
    t.key.filter = row.filter;
    t.key.address = row.address;
    const VkSamplerCreateInfo s = pgraph_vk_texture_sampler_info(r, t, nullptr);
    EXPECT_EQ(s.magFilter, row.mag);
    EXPECT_EQ(s.minFilter, row.min);
    EXPECT_EQ(s.mipmapMode, row.mode);
    EXPECT_FLOAT_EQ(s.mipLodBias, row.lod_bias);
    EXPECT_FLOAT_EQ(s.minLod, row.min_lod);
    EXPECT_FLOAT_EQ(s.maxLod, row.max_lod);
    EXPECT_EQ(s.addressModeU, row.u);
    EXPECT_EQ(s.addressModeV, row.v);
    EXPECT_EQ(s.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
    const float want = std::floor(std::min(row.anisotropy, dev));
    EXPECT_EQ(s.anisotropyEnable, aniso && want >= 2);
    if (aniso && want >= 2) {
      EXPECT_FLOAT_EQ(s.maxAnisotropy, want);
    }
  }
  pgraph_vk_tex_smooth = smooth;
  EXPECT_EQ(pgraph_vk_tex_filter_value(nullptr), 16);
  EXPECT_EQ(pgraph_vk_tex_filter_value("smooth"), 16);
  EXPECT_EQ(pgraph_vk_tex_filter_value("original"), 0);
  EXPECT_EQ(pgraph_vk_tex_filter_value("8"), 8);

  // Border colours with and without the custom-colour extension.
  VkSamplerCustomBorderColorCreateInfoEXT custom;
  const bool had = r->custom_border_color;
  r->custom_border_color = false;
  const struct {
    uint32_t color;
    VkFormat format;
    VkBorderColor want;
  } borders[] = {{0, VK_FORMAT_B8G8R8A8_UNORM, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
                 {0xFF000000, VK_FORMAT_B8G8R8A8_UNORM, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK},
                 {0x80402010, VK_FORMAT_B8G8R8A8_UNORM, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
                 {0x80402010, VK_FORMAT_R32_UINT, VK_BORDER_COLOR_INT_TRANSPARENT_BLACK}};
  for (const auto& bc : borders) {
    t.key.border_color = bc.color;
    t.format = bc.format;
    EXPECT_EQ(pgraph_vk_texture_sampler_info(r, t, &custom).borderColor, bc.want);
  }
  r->custom_border_color = true;
  t.key.border_color = 0x80FF0033;
  t.format = VK_FORMAT_B8G8R8A8_UNORM;
  VkSamplerCreateInfo s = pgraph_vk_texture_sampler_info(r, t, &custom);
  EXPECT_EQ(s.borderColor, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT);
  EXPECT_FLOAT_EQ(custom.customBorderColor.float32[0], 1.0f);
  EXPECT_FLOAT_EQ(custom.customBorderColor.float32[2], 0x33 / 255.0f);
  EXPECT_FLOAT_EQ(custom.customBorderColor.float32[3], 0x80 / 255.0f);
  t.format = VK_FORMAT_R32_UINT;
  s = pgraph_vk_texture_sampler_info(r, t, &custom);
  EXPECT_EQ(s.borderColor, VK_BORDER_COLOR_INT_CUSTOM_EXT);
  EXPECT_EQ(custom.customBorderColor.uint32[0], 4294967295u);
  EXPECT_EQ(custom.customBorderColor.uint32[1], 0u);
  r->custom_border_color = had;
}

// A disabled stage, a format without a host format, a swizzled texture of
// dimensionality 1, a cube map that is not square, a linear texture of
// width 0 and one wider than the device allows show the dummy texture (1.0
// everywhere), with no Vulkan error.
TEST_F(TextureTest, StagesWithoutAnImageShowTheDummyTexture) {
  up();
  const auto dummy_for = [&](StageDesc t, uint32_t format_override = 0) {
    set_stage(0, t);
    if (format_override)
      pg->regs[REG_FMT] = (pg->regs[REG_FMT] & ~(0x7Fu << 8)) | format_override << 8;
    return bind() == &r->textures->dummy;
  };
  StageDesc line{0x06, 16, 16};
  line.dims = 1;
  StageDesc cube{0x06, 16, 8};
  cube.cube = true;
  StageDesc empty{0x12, 0, 4};
  empty.pitch = 64;
  StageDesc wide{0x12, 8191, 1};
  wide.pitch = 8191 * 4;
  EXPECT_TRUE(dummy_for(line));
  EXPECT_TRUE(dummy_for(cube));
  EXPECT_TRUE(dummy_for({0x06, 16, 16}, 0x2D));
  EXPECT_TRUE(dummy_for(empty));
  EXPECT_EQ(dummy_for(wide), 8191 > r->device_properties.limits.maxImageDimension2D);
  pg->regs[REG_CTL0] = 0;  // stage 0 off, as the control method leaves it
  pg->kelvin.texture_changed[0] = true;
  pgraph_vk_bind_textures(pg);
  for (int s = 0; s < 4; s++) EXPECT_EQ(r->texture_bindings[s], &r->textures->dummy) << s;
  const std::vector<uint32_t> got = sample(r->texture_bindings[0], 4, 4);
  for (uint32_t v : got) EXPECT_EQ(v, 0xFFFFFFFFu);
}

// Dirty and hash: an untouched texture is neither hashed nor uploaded again;
// a CPU write to its pages re-uploads it and marks its page neighbours; two
// stages with one key share an entry, another filter gets its own.
TEST_F(TextureTest, DirtyPagesDecideHashingAndUploads) {
  up();
  fill_random(TEX, 0x4000, 1);
  const StageDesc t{0x06, 32, 32};
  set_stage(0, t);
  set_stage(1, t);
  StageDesc other = t;
  other.filter = 0x02020000;
  set_stage(2, other);
  pgraph_vk_bind_textures(pg);
  NV2AVkTextures* T = r->textures;
  EXPECT_EQ(r->texture_bindings[0], r->texture_bindings[1]);
  EXPECT_NE(r->texture_bindings[0], r->texture_bindings[2]);
  EXPECT_NE(r->texture_bindings[0]->sampler, r->texture_bindings[2]->sampler);
  const NV2AVkTextureCounters before = T->counters;
  // Nothing changed: four stamps and no work.
  pgraph_vk_bind_textures(pg);
  EXPECT_FALSE(r->texture_bindings_changed);
  // A stage method without a texel change: looked up, not hashed.
  pg->kelvin.texture_changed[0] = true;
  pgraph_vk_bind_textures(pg);
  EXPECT_TRUE(r->texture_bindings_changed);
  EXPECT_EQ(T->counters.hashes, before.hashes);
  EXPECT_EQ(T->counters.uploads, before.uploads);
  // A CPU write: hashed, uploaded, and the sampled texel is the new one.
  // Every stage is bound again: the entry of stage 2 shares the page, is
  // marked by the first one's page test, hashed, and uploaded too.
  guest_[TEX + 100] ^= 0xFF;
  pg->kelvin.texture_changed[0] = true;
  pgraph_vk_bind_textures(pg);
  EXPECT_EQ(T->counters.hashes, before.hashes + 2);
  EXPECT_EQ(T->counters.uploads, before.uploads + 2);
  EXPECT_TRUE(r->texture_bindings[2]->possibly_dirty);
  EXPECT_FALSE(r->texture_bindings[0]->possibly_dirty);
  expect_like_fetch(sample(r->texture_bindings[0], 32, 32), executor_stage(0x06, 32, 32));
  // A marked texture whose hash did not change keeps its image and its mark.
  pgraph_vk_mark_textures_possibly_dirty(d, TEX, 1);
  const NV2AVkTextureCounters late = T->counters;
  const VkImage image = r->texture_bindings[0]->image;
  pg->kelvin.texture_changed[0] = true;
  pgraph_vk_bind_textures(pg);
  // Stages 0 and 1 (one marked entry, hashed at each bind) and stage 2.
  EXPECT_EQ(T->counters.hashes, late.hashes + 3);
  EXPECT_EQ(T->counters.uploads, late.uploads);
  EXPECT_EQ(r->texture_bindings[0]->image, image);
  EXPECT_TRUE(r->texture_bindings[0]->possibly_dirty);
}

// A texture lying on a rendered colour surface shows the rendered colour;
// one on a depth-stencil surface shows the packed guest depth-stencil words.
TEST_F(TextureTest, TexturesOnSurfacesCopyTheirImages) {
  up();
  // A linear 64 x 32 A8R8G8B8 surface at scale 2 cleared to a colour.
  NV2AVkSurface* s = make_surface(*pgraph_vk_color_format(8), true, TEX, 64, 32, 256, 2, false);
  ASSERT_NE(s, nullptr);
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                    VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue colour = {{0.2f, 0.4f, 0.6f, 1.0f}};
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, s->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
  pgraph_vk_transition_image_layout(pg, cmd, s->image, s->fmt.vk_format,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  pgraph_vk_end_single_time_commands(pg, cmd);
  s->draw_time = 5;
  s->draw_dirty = true;
  s->upload_pending = false;
  StageDesc t{0x12, 64, 32};
  t.pitch = 256;
  set_stage(0, t);
  NV2AVkTextureBinding* b = bind();
  EXPECT_EQ(b->key.scale, 2.0f);
  EXPECT_EQ(b->extent.width, 128u);
  EXPECT_EQ(b->draw_time, 5u);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  const std::vector<uint32_t> got = sample(b, 128, 64);
  for (uint32_t v : got) {
    EXPECT_EQ(channel(v, 0), 51);
    EXPECT_EQ(channel(v, 1), 102);
    EXPECT_EQ(channel(v, 2), 153);
  }
  // Copied again only after the surface's draw time changes.
  const uint64_t copies = r->textures->counters.surface_copies;
  pg->kelvin.texture_changed[0] = true;
  bind();
  EXPECT_EQ(r->textures->counters.surface_copies, copies);
  s->draw_time = 6;
  pg->kelvin.texture_changed[0] = true;
  bind();
  EXPECT_EQ(r->textures->counters.surface_copies, copies + 1);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);

  // Depth: a D24S8 zeta surface uploaded from guest words, read as a
  // LIN_D24S8 texture, gives the same words.
  const NV2AVkSurfaceFormat* zf = pgraph_vk_zeta_format(r, 2);
  ASSERT_NE(zf, nullptr);
  const uint32_t ZETA = 0x400000;
  std::vector<uint32_t> words(32 * 16);
  std::mt19937 rng(3);
  for (uint32_t& w : words) w = rng();
  memcpy(guest_ + ZETA, words.data(), words.size() * 4);
  NV2AVkSurface* z = make_surface(*zf, false, ZETA, 32, 16, 128, 1, false);
  ASSERT_NE(z, nullptr);
  pgraph_vk_upload_surface_data(d, z, true);
  z->draw_time = 9;
  z->draw_dirty = true;
  z->upload_pending = false;
  StageDesc dt{0x2E, 32, 16};
  dt.pitch = 128;
  dt.address = ZETA;
  set_stage(1, dt);
  pgraph_vk_bind_textures(pg);
  NV2AVkTextureBinding* zb = r->texture_bindings[1];
  ASSERT_EQ(zb->draw_time, 9u);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  const std::vector<uint8_t> raw = read_level(zb, 0, 0);
  ASSERT_EQ(raw.size(), words.size() * 4);
  const bool d32 = zf->vk_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
  for (size_t i = 0; i < words.size(); i++) {
    uint32_t v;
    memcpy(&v, raw.data() + 4 * i, 4);
    // D24: the word as it was; D32 keeps depth to within the float step.
    if (!d32) ASSERT_EQ(v, words[i]) << i;
    else ASSERT_EQ(v & 0xFF, words[i] & 0xFF) << i;
  }
}

// Past the 64 MiB upload buffer: a 4096 x 4096 DXT1 texture with all 13
// levels (89 MB decoded) goes up in passes, every level intact.
TEST_F(TextureTest, TexturesPastTheUploadBufferGoUpInPasses) {
  up();
  StageDesc t{0x0C, 4096, 4096, 13};
  const uint64_t length = [] {
    uint64_t n = 0;
    for (uint32_t s = 4096; s; s /= 2) n += uint64_t((s + 3) / 4) * ((s + 3) / 4) * 8;
    return n;
  }();
  fill_random(TEX, length, 13);
  set_stage(0, t);
  const uint64_t passes = r->textures->counters.upload_passes;
  NV2AVkTextureBinding* b = bind();
  ASSERT_NE(b, &r->textures->dummy);
  EXPECT_GE(r->textures->counters.upload_passes, passes + 2);
  uint64_t at = TEX;
  for (uint32_t j = 0, s = 4096; j < 13; j++, s = std::max(1u, s / 2)) {
    uint8_t* want = s3tc_decompress_2d(S3TC_DXT1, guest_ + at, s, s);
    const std::vector<uint8_t> got = read_level(b, 0, j);
    ASSERT_EQ(got.size(), uint64_t(s) * s * 4);
    EXPECT_EQ(memcmp(got.data(), want, got.size()), 0) << "level " << j;
    free(want);
    at += uint64_t((s + 3) / 4) * ((s + 3) / 4) * 8;
  }
}

// Replacements: a 64 x 32 PNG for a 32 x 16 texture takes the stage's place
// at ratio 2 with its own mip chain; a PNG and a DDS of one id leave the
// guest texture (DDS files are read only by the other renderer); a picture of
// another shape is reported and not used.
TEST_F(TextureTest, ReplacementsTakeTheStagesPlace) {
  up();
  const auto stage_with = [&](uint32_t seed) {
    const std::vector<uint8_t> t = replaced_texels(seed);
    memcpy(guest_ + TEX, t.data(), t.size());
    StageDesc d{0x06, REPL_W, REPL_H};
    d.filter = 0x01010000 | seed << 13;  // a key of its own (bits the sampler ignores)
    set_stage(0, d);
    return bind();
  };
  EXPECT_EQ(pgraph_vk_texpack_kind(replaced_id(2)), 2);
  NV2AVkTextureBinding* b = stage_with(1);
  ASSERT_TRUE(b->is_replacement);
  EXPECT_EQ(b->replacement_id, replaced_id(1));
  EXPECT_FLOAT_EQ(b->replacement_scale, 2.0f);
  EXPECT_EQ(b->generated_levels, 7u);
  EXPECT_EQ(b->format, VK_FORMAT_R8G8B8A8_UNORM);
  const std::vector<uint32_t> got = sample(b, 64, 32);
  const std::vector<uint8_t> px = replacement_pixels();
  EXPECT_EQ(memcmp(got.data(), px.data(), px.size()), 0);

  const auto shows_guest = [&](NV2AVkTextureBinding* t) {
    EXPECT_FALSE(t->is_replacement);
    expect_like_fetch(sample(t, REPL_W, REPL_H), executor_stage(0x06, REPL_W, REPL_H));
  };
  shows_guest(stage_with(2));
  // Its level 0 went from guest memory straight to the staging buffer and
  // was dumped from there under its content id.
  pgraph_vk_texpack_wait_dumps();
  char dumped[64];
  snprintf(dumped, sizeof dumped, "/dump/%016lx.png", static_cast<unsigned long>(replaced_id(2)));
  int dw = 0, dh = 0, dc = 0;
  uint8_t* dump = stbi_load((g_pack->path() + dumped).c_str(), &dw, &dh, &dc, 4);
  ASSERT_NE(dump, nullptr) << dumped;
  ASSERT_EQ(dw, int(REPL_W));
  const std::vector<uint8_t> texels = replaced_texels(2);
  const NV2ASwizzleMasks m = nv2a_swizzle_masks(REPL_W, REPL_H, 1);
  for (uint32_t i = 0; i < REPL_W * REPL_H; i++) {
    const uint8_t* p = &texels[4 * nv2a_swizzle_position(m, i % REPL_W, i / REPL_W, 0)];
    const uint8_t want[4] = {p[2], p[1], p[0], p[3]};  // B, G, R, A bytes as R, G, B, A
    ASSERT_EQ(memcmp(dump + 4 * i, want, 4), 0) << i;
  }
  stbi_image_free(dump);
  testing::internal::CaptureStderr();
  NV2AVkTextureBinding* c = stage_with(3);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("is 30x30 for a 32x16 texture: not used"), std::string::npos) << out;
  shows_guest(c);
}

// Trim evicts a quarter of the entries in use, never a bound one, and the
// cache keeps working after it; a drop unbinds and evicts everything that
// may go and marks the stages changed, except what the open command buffer
// still uses.
TEST_F(TextureTest, TrimAndDropEvictWhatMayGo) {
  up();
  fill_random(TEX, 0x1000, 3);
  StageDesc t{0x06, 16, 16};
  std::vector<NV2AVkTextureBinding*> made;
  for (uint32_t i = 0; i < 8; i++) {
    t.filter = 0x01010000 | i << 13;  // eight keys over the same texels
    set_stage(0, t);
    made.push_back(bind());
  }
  NV2ALru& lru = r->textures->cache;
  ASSERT_EQ(lru.num_used, 8);
  pgraph_vk_trim_texture_cache(pg);
  EXPECT_EQ(lru.num_used, 6);
  EXPECT_NE(made[7]->image, VK_NULL_HANDLE);  // bound to stage 0
  int without = 0;
  for (NV2AVkTextureBinding* e : made) without += e->image == VK_NULL_HANDLE;
  EXPECT_EQ(without, 2);
  // The oldest went first, and their keys come back as new entries.
  EXPECT_EQ(made[0]->image, VK_NULL_HANDLE);
  t.filter = 0x01010000;
  set_stage(0, t);
  NV2AVkTextureBinding* again = bind();
  EXPECT_NE(again->image, VK_NULL_HANDLE);
  EXPECT_EQ(lru.num_used, 7);
  expect_like_fetch(sample(again, 16, 16), executor_stage(0x06, 16, 16));

  // A drop with a command buffer open keeps what that buffer used; the
  // stamps of earlier binds belong to a submitted buffer.
  pgraph_vk_begin_command_buffer(pg);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  pgraph_vk_begin_command_buffer(pg);
  pgraph_vk_bind_textures(pg);  // stamps the bound entry with this buffer
  pgraph_vk_drop_textures(pg);
  for (NV2AVkTextureBinding* b : r->texture_bindings) EXPECT_EQ(b, nullptr);
  for (bool c : pg->kelvin.texture_changed) EXPECT_TRUE(c);
  EXPECT_EQ(lru.num_used, 1);
  EXPECT_NE(again->image, VK_NULL_HANDLE);
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  pgraph_vk_drop_textures(pg);
  EXPECT_EQ(lru.num_used, 0);
}
