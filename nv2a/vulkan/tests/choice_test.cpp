// Decisions that need no device: the device choice and feature check from
// injected records, the buffer sizes, staging arithmetic, and the memory
// layer's flush ranges on a made-up non-coherent memory type.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv2a/vulkan/renderer.h"

namespace {

// Feeds fixed inputs to the renderer's decision functions and compares the answers, mostly through
// case tables whose row name or values are traced on failure. Feature and device choices take
// plain records, starting here from a record with ten features on and the rest zero, from which
// cases switch some off. The staging tests run on a renderer state whose buffer is a host vector.
// The memory layer test fills a function table with fakes that log flushed ranges in one shared
// global, which has to be cleared before each check.
VkPhysicalDeviceFeatures all_features() {
  VkPhysicalDeviceFeatures f = {};
  f.depthClamp = f.fillModeNonSolid = f.geometryShader = f.occlusionQueryPrecise = VK_TRUE;
  f.samplerAnisotropy = f.shaderClipDistance = f.shaderTessellationAndGeometryPointSize = VK_TRUE;
  f.wideLines = f.largePoints = f.textureCompressionBC = VK_TRUE;
  return f;
}

// Before any device was checked there is no answer, not an empty one; then
// only required features count, in table order.
TEST(FeatureCheck, MissingTextFollowsTheRequiredFeatures) {
  // Must run ahead of the first pgraph_vk_check_features call in the process: after a check the
  // function returns text, and the empty text then means that nothing required is missing.
  EXPECT_EQ(nv2a_vk_missing_draw_features(), nullptr);
  const struct {
    const char* name;
    // Up to two features to switch off, as pointers to members; null slots are skipped. The last
    // row lists shaderClipDistance first yet expects depthClamp first, which shows that the text
    // does not follow the order of removal.
    VkBool32 VkPhysicalDeviceFeatures::*off[2];
    bool accepted;
    const char* text;
  } cases[] = {
      {"complete", {nullptr, nullptr}, true, ""},
      {"no wideLines", {&VkPhysicalDeviceFeatures::wideLines, nullptr}, true, ""},
      {"no geometryShader", {&VkPhysicalDeviceFeatures::geometryShader, nullptr}, false,
       "geometryShader"},
      {"two missing",
       {&VkPhysicalDeviceFeatures::shaderClipDistance, &VkPhysicalDeviceFeatures::depthClamp},
       false, "depthClamp, shaderClipDistance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VkPhysicalDeviceFeatures supported = all_features();
    for (auto off : c.off) {
      if (off) supported.*off = VK_FALSE;
    }
    VkPhysicalDeviceFeatures enabled;
    // Filled with ones so that a field the check fails to write cannot pass for a cleared one in
    // the memcmp below. The struct holds only VkBool32 fields, so no padding bytes disturb that
    // comparison.
    memset(&enabled, 0xFF, sizeof enabled);
    EXPECT_EQ(pgraph_vk_check_features(&supported, &enabled), c.accepted);
    ASSERT_NE(nv2a_vk_missing_draw_features(), nullptr);
    EXPECT_STREQ(nv2a_vk_missing_draw_features(), c.text);
    // Enabled is the device's support for the ten features, nothing else.
    EXPECT_EQ(memcmp(&enabled, &supported, sizeof enabled), 0);
  }
}

constexpr VkPhysicalDeviceType DISCRETE = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr VkPhysicalDeviceType INTEGRATED = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr uint32_t V13 = VK_API_VERSION_1_3;

TEST(DeviceChoice, Table) {
  const struct {
    const char* name;
    // A false in either of the two trailing flags, or an API version of 1.0, rules a candidate out
    // whatever its type: a CPU device at 1.3 beats a discrete one at 1.0.
    std::vector<NV2AVkDeviceCandidate> devices;
    const char* preferred;
    // Index into devices, or -1 when no candidate is suitable. A preferred name outranks the
    // device type, but only if the device it selects is suitable; otherwise the choice goes on as
    // if no name had been given.
    int chosen;
  } cases[] = {
      {"discrete wins over integrated",
       {{"igpu", INTEGRATED, V13, true, true}, {"dgpu", DISCRETE, V13, true, true}}, nullptr, 1},
      {"the later of two preferred names",
       {{"same", INTEGRATED, V13, true, true}, {"same", INTEGRATED, V13, true, true}}, "same", 1},
      {"preferred beats discrete",
       {{"dgpu", DISCRETE, V13, true, true}, {"igpu", INTEGRATED, V13, true, true}}, "igpu", 1},
      {"unsuitable preferred falls back",
       {{"dgpu", DISCRETE, V13, true, true}, {"igpu", INTEGRATED, V13, true, false}}, "igpu", 0},
      {"the later preferred is unsuitable: no earlier namesake",
       {{"same", INTEGRATED, V13, true, true}, {"same", INTEGRATED, V13, false, true}}, "same", 0},
      {"Vulkan 1.0 is not suitable",
       {{"old", DISCRETE, VK_API_VERSION_1_0, true, true}, {"cpu", VK_PHYSICAL_DEVICE_TYPE_CPU,
                                                            V13, true, true}},
       nullptr, 1},
      {"none suitable", {{"a", DISCRETE, V13, false, true}, {"b", DISCRETE, V13, true, false}},
       nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pgraph_vk_choose_device(c.devices.data(), static_cast<int>(c.devices.size()),
                                      c.preferred),
              c.chosen);
  }
}

// ---- Buffer sizes and staging -------------------------------------------------------------

constexpr VkDeviceSize MIB = 1024 * 1024;
constexpr VkDeviceSize VRAM = 128 * MIB;

TEST(BufferSizes, ExactSizesAndTheNoDrawsShrink) {
  // Indexed by buffer number, so the order must match the NV2A_VK_BUF_ values. Entry 6 is the VRAM
  // size passed in and moves with that argument.
  const VkDeviceSize expected[NV2A_VK_BUF_COUNT] = {
      64 * MIB,  64 * MIB, 8 * MIB,  8 * MIB,       209714800, 209714800,
      VRAM, 1342174720, 1342174720, 32 * MIB, 8 * MIB,  8 * MIB};
  VkDeviceSize sizes[NV2A_VK_BUF_COUNT];
  pgraph_vk_buffer_sizes(VRAM, 1, nullptr, false, sizes);
  for (int i = 0; i < NV2A_VK_BUF_COUNT; i++) EXPECT_EQ(sizes[i], expected[i]) << i;
  pgraph_vk_buffer_sizes(VRAM, 1, nullptr, true, sizes);
  for (int i = 0; i < NV2A_VK_BUF_COUNT; i++) {
    // With draws off these six drop to 1 MiB, for example entry 7 from 1342174720 bytes to
    // 1048576, while the other six keep their full size.
    const bool shrunk = i == 2 || i == 3 || i == 4 || i == 5 || i == 7 || i == 8;
    EXPECT_EQ(sizes[i], shrunk ? MIB : expected[i]) << i;
  }
  // The text is read as a number and any non-zero value switches draws off, so "10" counts like
  // "1" while a word such as "yes" does not.
  EXPECT_TRUE(pgraph_vk_no_draws_from("1"));
  EXPECT_TRUE(pgraph_vk_no_draws_from("10"));
  EXPECT_FALSE(pgraph_vk_no_draws_from("0"));
  EXPECT_FALSE(pgraph_vk_no_draws_from("yes"));
  EXPECT_FALSE(pgraph_vk_no_draws_from(""));
  EXPECT_FALSE(pgraph_vk_no_draws_from(nullptr));
}

TEST(BufferSizes, ComputeSizeFollowsShadowAndSurfaceScale) {
  constexpr VkDeviceSize Z = 286720;
  const struct {
    int scale;
    const char* shadow;
    // The rows fit 8 * max((1024 * scale)^2, Z * shadow^2). At scale 1 with shadow "2", 4 * 286720
    // = 1146880 beats 1048576, giving 9175040 bytes; at scale 4 the surface side, 4096^2, wins
    // over the same shadow value.
    VkDeviceSize bytes;
  } cases[] = {
      {1, nullptr, 8 * 1024 * 1024},  // 1024^2 beats Z
      {1, "1", 8 * 1024 * 1024},
      {1, "0", 8 * 1024 * 1024},
      {1, "x", 8 * 1024 * 1024},
      {1, "2", 8 * 4 * Z},
      {1, "25", 8 * 100 * Z},     // capped at 10
      {1, "10", 8 * 100 * Z},
      {2, nullptr, 8 * 2048 * 2048},
      {0, nullptr, 8 * 1024 * 1024},  // a scale below 1 counts as 1
      {4, "2", 8 * 4096 * 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + " " + (c.shadow ? c.shadow : "unset"));
    EXPECT_EQ(pgraph_vk_compute_buffer_size(c.scale, c.shadow), c.bytes);
  }
}

// A renderer state with one staging buffer in host memory, no device.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg.renderer_state = &r;
    NV2AVkBuffer& b = r.storage_buffers[NV2A_VK_BUF_UNIFORM_STAGING];
    b.mapped = memory.data();
    // The capacity the space checks work against; the vector behind it is larger, so the limit
    // comes from this field and not from the memory.
    b.size = 512;
  }
  NV2AVkBuffer& buffer() { return r.storage_buffers[NV2A_VK_BUF_UNIFORM_STAGING]; }
  NV2APgraphState pg;
  NV2AVkRendererState r{};
  std::vector<uint8_t> memory = std::vector<uint8_t>(1024);
};

// At alignment 256 the offset 5 moves up to 256, leaving exactly 256 of the 512 bytes, so 257 is
// refused. At alignment 1 nothing is skipped and 5 + 507 = 512 is the last fit.
TEST_F(StagingTest, HasSpaceForCountsTheAlignedOffset) {
  buffer().offset = 5;
  EXPECT_TRUE(pgraph_vk_buffer_has_space_for(&pg, NV2A_VK_BUF_UNIFORM_STAGING, 256, 256));
  EXPECT_FALSE(pgraph_vk_buffer_has_space_for(&pg, NV2A_VK_BUF_UNIFORM_STAGING, 257, 256));
  EXPECT_TRUE(pgraph_vk_buffer_has_space_for(&pg, NV2A_VK_BUF_UNIFORM_STAGING, 507, 1));
  EXPECT_FALSE(pgraph_vk_buffer_has_space_for(&pg, NV2A_VK_BUF_UNIFORM_STAGING, 508, 1));
}

TEST_F(StagingTest, AppendAlignsEachChunk) {
  buffer().offset = 5;
  // With no chunks the call only reports where the next one would start, 5 rounded up to 16, and
  // leaves the offset alone.
  EXPECT_EQ(pgraph_vk_append_to_buffer(&pg, NV2A_VK_BUF_UNIFORM_STAGING, nullptr, nullptr, 0, 16),
            16u);
  EXPECT_EQ(buffer().offset, 5u);
  uint8_t a[3] = {1, 2, 3}, b[2] = {4, 5};
  void* data[] = {a, b};
  VkDeviceSize sizes[] = {3, 2};
  // The first chunk lands at 16 and ends at 19, the second is aligned up to 32 and ends at 34. The
  // return value is the start of the first chunk, and the new offset is the unaligned end of the
  // last.
  EXPECT_EQ(pgraph_vk_append_to_buffer(&pg, NV2A_VK_BUF_UNIFORM_STAGING, data, sizes, 2, 16), 16u);
  EXPECT_EQ(buffer().offset, 34u);
  EXPECT_EQ(memcmp(memory.data() + 16, a, 3), 0);
  EXPECT_EQ(memcmp(memory.data() + 32, b, 2), 0);
}

// ---- Memory layer on a made-up device -------------------------------------------------------

struct Fake {
  // Ranges from flushes and invalidates alike, in call order, since one fake serves both entry
  // points.
  std::vector<VkMappedMemoryRange> flushed;
  std::vector<uint8_t> memory = std::vector<uint8_t>(1000);
} g_fake;

VKAPI_ATTR void VKAPI_CALL fake_props(VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
  *p = {};
  // The atom that the expected ranges are rounded to; changing it changes the wanted offsets and
  // sizes in the test's table.
  p->limits.nonCoherentAtomSize = 64;
}
VKAPI_ATTR void VKAPI_CALL fake_mem_props(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* p) {
  *p = {};
  p->memoryTypeCount = 1;
  // Host-visible without the coherent bit, which is what obliges the memory layer to issue
  // explicit flushes and invalidates.
  p->memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  p->memoryHeapCount = 1;
  p->memoryHeaps[0].size = 1 << 20;
}
// The handle is an arbitrary non-null value that the fakes never dereference.
VKAPI_ATTR VkResult VKAPI_CALL fake_alloc(VkDevice, const VkMemoryAllocateInfo*,
                                          const VkAllocationCallbacks*, VkDeviceMemory* m) {
  *m = reinterpret_cast<VkDeviceMemory>(0x1000);
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_free(VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) {}
// Ignores the offset and size asked for and returns the start of the 1000-byte vector.
VKAPI_ATTR VkResult VKAPI_CALL fake_map(VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize,
                                        VkMemoryMapFlags, void** p) {
  *p = g_fake.memory.data();
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_unmap(VkDevice, VkDeviceMemory) {}
VKAPI_ATTR VkResult VKAPI_CALL fake_flush(VkDevice, uint32_t n, const VkMappedMemoryRange* r) {
  g_fake.flushed.insert(g_fake.flushed.end(), r, r + n);
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_create_buffer(VkDevice, const VkBufferCreateInfo*,
                                                  const VkAllocationCallbacks*, VkBuffer* b) {
  *b = reinterpret_cast<VkBuffer>(0x2000);
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy_buffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {}
VKAPI_ATTR VkResult VKAPI_CALL fake_bind(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_requirements(VkDevice, VkBuffer, VkMemoryRequirements* r) {
  // Deliberately no multiple of the 64-byte atom: the last atom starts at 960 and would run to
  // 1024, past the end, which is the clipping case below.
  r->size = 1000;
  r->alignment = 64;
  // Bit 0 allows memory type 0, the one type that fake_mem_props reports.
  r->memoryTypeBits = 1;
}

// Flushes of non-coherent memory cover whole atoms and never pass the end.
TEST(MemoryLayer, FlushRangesAreRoundedToAtomsAndClipped) {
  // Entries not filled in below stay null, so a memory layer path that needs a further Vulkan call
  // must get a fake here first.
  NV2AVkFunctions fn = {};
  fn.get_physical_device_properties = fake_props;
  fn.get_physical_device_memory_properties = fake_mem_props;
  fn.allocate_memory = fake_alloc;
  fn.free_memory = fake_free;
  fn.map_memory = fake_map;
  fn.unmap_memory = fake_unmap;
  fn.flush_mapped_memory_ranges = fake_flush;
  fn.invalidate_mapped_memory_ranges = fake_flush;
  fn.create_buffer = fake_create_buffer;
  fn.destroy_buffer = fake_destroy_buffer;
  fn.bind_buffer_memory = fake_bind;
  fn.get_buffer_memory_requirements = fake_requirements;
  NV2AVkAllocatorCreateInfo info = {};
  info.physical_device = reinterpret_cast<VkPhysicalDevice>(0x10);
  info.device = reinterpret_cast<VkDevice>(0x20);
  info.functions = &fn;
  NV2AVkAllocator a = nullptr;
  ASSERT_EQ(nv2a_vk_mem_create_allocator(&info, &a), VK_SUCCESS);
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = 1000;
  const NV2AVkAllocationCreateInfo ci = {NV2A_VK_ALLOC_HOST_ACCESS_RANDOM,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  VkBuffer buffer;
  NV2AVkAllocation alloc;
  ASSERT_EQ(nv2a_vk_mem_create_buffer(a, &bi, &ci, &buffer, &alloc, nullptr), VK_SUCCESS);
  const struct {
    // The start rounds down and the end rounds up: 3 + 100 = 103 becomes 0 to 128, and 100 + 1 =
    // 101 becomes 64 to 128. Vulkan accepts a size that is no multiple of the atom only when the
    // range reaches the end of the memory, hence VK_WHOLE_SIZE for 960 + 100.
    VkDeviceSize offset, size, want_offset, want_size;
  } cases[] = {
      {3, 100, 0, 128},
      {64, 64, 64, 64},
      {0, VK_WHOLE_SIZE, 0, VK_WHOLE_SIZE},
      {960, 100, 960, VK_WHOLE_SIZE},  // would pass the end: to the end
      {100, 1, 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    g_fake.flushed.clear();
    EXPECT_EQ(nv2a_vk_mem_flush(a, alloc, c.offset, c.size), VK_SUCCESS);
    ASSERT_EQ(g_fake.flushed.size(), 1u);
    EXPECT_EQ(g_fake.flushed[0].offset, c.want_offset);
    EXPECT_EQ(g_fake.flushed[0].size, c.want_size);
  }
  // Drops the last case's range, which would otherwise make the emptiness check fail. An
  // invalidate that starts at the end still reports success but makes no driver call.
  g_fake.flushed.clear();
  EXPECT_EQ(nv2a_vk_mem_invalidate(a, alloc, 1000, 4), VK_SUCCESS);  // past the end: nothing
  EXPECT_TRUE(g_fake.flushed.empty());
  NV2AVkBudget budget[VK_MAX_MEMORY_HEAPS];
  nv2a_vk_mem_get_heap_budgets(a, budget);
  // Usage counts the bytes allocated from the heap, here the one 1000-byte buffer, and returns to
  // 0 once that is destroyed.
  EXPECT_EQ(budget[0].usage, 1000u);
  nv2a_vk_mem_destroy_buffer(a, buffer, alloc);
  EXPECT_EQ(nv2a_vk_mem_allocation_count(a), 0u);
  nv2a_vk_mem_get_heap_budgets(a, budget);
  EXPECT_EQ(budget[0].usage, 0u);
  // Comes last because the count and budget queries above still need the allocator, and its buffer
  // has to be gone by then.
  nv2a_vk_mem_destroy_allocator(a);
}

}  // namespace
