// The NV2A Vulkan renderer's costs against floors measured in the same run on
// the same lavapipe device: a shader-cache hit against a cold compile of the
// same three stages, an empty finish against a bare submit with a fence wait,
// the memory layer's buffer against raw create, allocate and bind, and the
// resident memory the renderer adds over a bare device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/ratio_reporter.h"
#include "nv2a/vulkan/renderer.h"
#include "tests/kit/temp_dir.h"

namespace {

// Times shader compilation, queue submission and buffer creation, each beside its floor, and
// reports memory separately. The shader benchmarks need only the GLSL compiler and switch its
// cache directory on and off; the others share the renderer in g_vk, which start_renderer() fills
// before they run. The memory figures come from two readings main takes before the benchmarks,
// first with a bare device and then with the renderer, so that order must stay.
const int STAGES[3] = {NV2A_GLSL_STAGE_VERTEX, NV2A_GLSL_STAGE_GEOMETRY,
                       NV2A_GLSL_STAGE_FRAGMENT};
// TEXTS[i] is compiled as STAGES[i], so the two arrays must keep the same order. The loops and
// texture reads give the compiler some real work.
const char* const TEXTS[3] = {
    "#version 460\nlayout(location = 0) in vec4 p;\nlayout(location = 0) out vec4 c;\n"
    "layout(set = 0, binding = 0) uniform U { mat4 m[8]; } u;\n"
    "void main() { vec4 q = p; for (int i = 0; i < 8; i++) q = u.m[i] * q; gl_Position = q; "
    "c = q * 0.5; }\n",
    "#version 460\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices = 3) out;\n"
    "layout(location = 0) in vec4 c[];\nlayout(location = 0) out vec4 o;\n"
    "void main() { for (int i = 0; i < 3; i++) { gl_Position = gl_in[i].gl_Position; o = c[i]; "
    "EmitVertex(); } EndPrimitive(); }\n",
    "#version 460\nlayout(location = 0) in vec4 c;\nlayout(location = 0) out vec4 o;\n"
    "layout(set = 0, binding = 1) uniform sampler2D t[4];\n"
    "void main() { vec4 a = c; for (int i = 0; i < 4; i++) a *= texture(t[i], c.xy + "
    "float(i)); o = clamp(a, 0.0, 1.0); }\n",
};

// Aborts on a failed compile, since timing failures would give a meaningless ratio. The caller
// owns each returned module and frees it here, so the free is part of both timings.
void compile_set() {
  for (int i = 0; i < 3; i++) {
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv_cached(STAGES[i], TEXTS[i]);
    if (!spv) abort();
    nv2a_spirv_free(spv);
  }
}

void BM_ShaderColdCompile(benchmark::State& state) {
  // Without a cache directory, the cached entry point has to compile on each iteration.
  pgraph_vk_shader_cache_set_dir(nullptr);
  for (auto _ : state) compile_set();
}

// The first compile_set() fills an empty directory and is not timed. The compile counter is then
// compared once, after the loop, so a single miss in any iteration marks the whole result as an
// error. The cache is detached from the directory before TempDir goes out of scope.
void BM_ShaderCacheHit(benchmark::State& state) {
  testkit::TempDir dir;
  pgraph_vk_shader_cache_set_dir(dir.path().c_str());
  compile_set();
  const uint64_t compiles = pgraph_vk_glsl_compile_count();
  for (auto _ : state) compile_set();
  if (pgraph_vk_glsl_compile_count() != compiles) state.SkipWithError("a hit compiled");
  pgraph_vk_shader_cache_set_dir(nullptr);
}

// One renderer on lavapipe for the device benchmarks, without validation.
struct Renderer {
  NV2ADeviceState* d;
  NV2APgraphState* pg;
  NV2AVkRendererState* r;
};
Renderer g_vk;

// The second field of statm is the resident size in pages, and the factor 4 converts 4 KiB pages
// to KiB: 25600 pages give 102400 KiB. Returns 0 if the file can't be opened or parsed.
long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * 4;
}

// Resident memory with a device made by plain Vulkan calls, which is then
// destroyed again.
long bare_device_kib() {
  if (volkInitialize() != VK_SUCCESS) return -1;
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ii = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ii.pApplicationInfo = &app;
  VkInstance instance;
  if (vkCreateInstance(&ii, nullptr, &instance) != VK_SUCCESS) return -1;
  // volk fills the instance and device entry points here, so the calls below depend on it; no
  // separate device load is needed.
  volkLoadInstance(instance);
  // A count of 1 asks for the first device only, even if the loader knows more.
  uint32_t n = 1;
  VkPhysicalDevice pd;
  vkEnumeratePhysicalDevices(instance, &n, &pd);
  const float priority = 1;
  VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  q.queueCount = 1;
  q.pQueuePriorities = &priority;
  VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &q;
  VkDevice device;
  if (vkCreateDevice(pd, &di, nullptr, &device) != VK_SUCCESS) return -1;
  // Read while the device still exists, as its driver allocations are what is being measured.
  const long resident = resident_kib();
  vkDestroyDevice(device, nullptr);
  vkDestroyInstance(instance, nullptr);
  return resident;
}

// Resident memory with the renderer up goes to *resident_kib.
bool start_renderer(long* resident) {
  g_vk.d = nv2a_vk_state();
  g_vk.d->vram.size = 128ull << 20;
  g_vk.pg = &g_vk.d->pgraph;
  g_vk.r = new NV2AVkRendererState{};
  g_vk.pg->renderer_state = g_vk.r;
  // Set before the instance is created, so that validation adds neither time nor memory to the
  // results.
  g_config.validation = 0;
  g_config.surface_scale = 1;
  NV2AError* err = nullptr;
  pgraph_vk_init_instance(g_vk.pg, &err);
  // pgraph_vk_init_instance reports failure through err alone, the others also by returning false.
  // The chain stops at the first failure, and *resident is then left as it was.
  if (err || !pgraph_vk_init_command_buffers(g_vk.pg, &err) ||
      !pgraph_vk_init_buffers(g_vk.d, &err) || !pgraph_vk_init_finish_sync(g_vk.pg, &err)) {
    fprintf(stderr, "bench_nv2a_vulkan: %s\n", err ? err->msg : "no renderer");
    return false;
  }
  *resident = resident_kib();
  return true;
}

void BM_EmptyFinish(benchmark::State& state) {
  for (auto _ : state) {
    pgraph_vk_begin_command_buffer(g_vk.pg);
    pgraph_vk_finish(g_vk.pg, NV2A_VK_FINISH_FLUSH);
  }
}

// Borrows the renderer's own command buffer and fence, which is possible only while the renderer
// has no recording open; BM_EmptyFinish finishes each one it begins. The fence wait ends every
// iteration, so the buffer is no longer in use when it is begun again, and the fence must be reset
// before each submit.
void BM_BareSubmitWithFence(benchmark::State& state) {
  NV2AVkRendererState* r = g_vk.r;
  VkCommandBuffer cmd = r->command_buffer;
  VkFence fence = r->command_buffer_fence;
  for (auto _ : state) {
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &begin);
    vkEndCommandBuffer(cmd);
    vkResetFences(r->device, 1, &fence);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    vkQueueSubmit(r->queue, 1, &submit, fence);
    vkWaitForFences(r->device, 1, &fence, VK_TRUE, UINT64_MAX);
  }
}

constexpr VkDeviceSize BUFFER_BYTES = 64 * 1024;

VkBufferCreateInfo buffer_info() {
  VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = BUFFER_BYTES;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  return info;
}

void BM_MemoryLayerBuffer(benchmark::State& state) {
  const VkBufferCreateInfo info = buffer_info();
  // Dedicated memory gives each buffer its own device allocation, the same work BM_RawBuffer does
  // by hand. Carving buffers out of a shared block would not compare like with like.
  const NV2AVkAllocationCreateInfo ci = {NV2A_VK_ALLOC_DEDICATED_MEMORY,
                                         NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  for (auto _ : state) {
    VkBuffer b;
    NV2AVkAllocation a;
    nv2a_vk_mem_create_buffer(g_vk.r->allocator, &info, &ci, &b, &a, nullptr);
    nv2a_vk_mem_destroy_buffer(g_vk.r->allocator, b, a);
  }
}

void BM_RawBuffer(benchmark::State& state) {
  const VkBufferCreateInfo info = buffer_info();
  VkDevice device = g_vk.r->device;
  for (auto _ : state) {
    VkBuffer b;
    vkCreateBuffer(device, &info, nullptr, &b);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, b, &req);
    VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver may require more than the 64 KiB asked for, so the allocation uses its figure.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex =
        nv2a_vk_mem_find_type(nv2a_vk_mem_properties(g_vk.r->allocator), req.memoryTypeBits,
                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkDeviceMemory m;
    vkAllocateMemory(device, &alloc, nullptr, &m);
    vkBindBufferMemory(device, b, m, 0);
    vkDestroyBuffer(device, b, nullptr);
    vkFreeMemory(device, m, nullptr);
  }
}

// One unit for all: the reporter keeps times in each benchmark's own unit.
BENCHMARK(BM_ShaderColdCompile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShaderCacheHit)->Unit(benchmark::kMicrosecond);
// Benchmarks run in the order they are registered, so each floor runs just before the cost it is
// compared with.
BENCHMARK(BM_BareSubmitWithFence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyFinish)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryLayerBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pgraph_vk_init_glsl_compiler();
  // The GLSL compiler is already up, so its memory is in both readings and cancels out of the
  // difference.
  const long bare_kib = bare_device_kib();
  long renderer_kib = 0;
  if (bare_kib < 0 || !start_renderer(&renderer_kib)) {
    fprintf(stderr, "bench_nv2a_vulkan: no Vulkan device\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("shader cache hit / cold compile", "BM_ShaderCacheHit",
                       "BM_ShaderColdCompile", 1.0 / 50);
  reporter.print_ratio("empty finish / bare submit with fence wait", "BM_EmptyFinish",
                       "BM_BareSubmitWithFence", 1.5);
  reporter.print_ratio("memory layer 64 KiB buffer / raw create+allocate+bind", "BM_MemoryLayerBuffer",
                       "BM_RawBuffer", 1.2);
  // The difference is taken in KiB before dividing, so it can be 1 MiB off the two rounded
  // figures: 102399 and 204800 KiB print as 99 and 200 MiB, but 100 MiB more.
  printf("resident memory: with a bare lavapipe device %ld MiB, with the renderer %ld MiB: "
         "%ld MiB more (at most 256 MiB more)\n",
         bare_kib / 1024, renderer_kib / 1024, (renderer_kib - bare_kib) / 1024);
  // The instance goes last of the renderer's parts, because the others need its device to release
  // their objects.
  pgraph_vk_finalize_buffers(g_vk.d);
  pgraph_vk_finalize_finish_sync(g_vk.pg);
  pgraph_vk_finalize_command_buffers(g_vk.pg);
  pgraph_vk_finalize_instance(g_vk.pg);
  pgraph_vk_finalize_glsl_compiler();
  benchmark::Shutdown();
  return 0;
}
