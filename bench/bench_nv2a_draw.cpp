// CPU cost of one NV2A draw with unchanged state through the Vulkan draw
// path on lavapipe (no validation): begin, one draw-arrays range of three
// vertices with three vertex arrays, end, as PGRAPH's methods make them. The
// floor is bare recording of the vertex-buffer bind and the draw into the
// same open render pass. Guest memory is dirty-tracked, as in the program, so
// unchanged vertex pages are only marked.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/vulkan/renderer.h"

namespace {

constexpr uint64_t GUEST = 128ull << 20;
constexpr uint32_t DMA = 0x10;
constexpr uint32_t COLOR_AT = 0x100000;
constexpr uint32_t VERTICES_AT = 0x800000;
constexpr int BATCH = 256;  // draws per command buffer; the finish is not timed

NV2ADeviceState* d;
NV2APgraphState* pg;
NV2AVkRendererState* r;
uint8_t* guest;
std::vector<uint8_t> ramin(0x100000);

uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

void send(uint32_t method, uint32_t word) {
  std::lock_guard<std::mutex> hold(pg->lock);
  pgraph_method(d, 0, method, word, &word, 1, 1, true);
}

bool start() {
  guest = static_cast<uint8_t*>(
      mmap(nullptr, GUEST, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (guest == MAP_FAILED) return false;
  NV2AVkInitParams params = {};
  params.vram = guest;
  params.vram_size = GUEST;
  params.ramin = ramin.data();
  params.render_scale = 1;
  nv2a_device_setup(&params);
  nv2a_dirty_init(guest, GUEST, nullptr, 0);
  d = nv2a_vk_state();
  pg = &d->pgraph;
  g_config.renderer = PGRAPH_RENDERER_VULKAN;
  g_config.validation = 0;
  g_config.surface_scale = 1;
  pgraph_init(d);
  nv2a_vk_set_draws_off(0);
  if (!pgraph_try_configured_renderer(pg) || pg->renderer->type != PGRAPH_RENDERER_VULKAN) {
    fprintf(stderr, "bench_nv2a_draw: no Vulkan renderer\n");
    return false;
  }
  r = pgraph_vk_state(pg);
  const uint32_t obj[3] = {0x3D, 0x7FFFFFF, 0};
  memcpy(ramin.data() + DMA, obj, sizeof obj);
  pg->regs[0x160] = 0x97;
  for (uint32_t m : {0x194u, 0x198u, 0x19Cu}) send(m, DMA);
  // Identity transform, the diffuse colour out, every window pixel in.
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) pg->vertex_constants[i][j] = bits(i == j ? 1.0f : 0.0f);
  pgraph_reg_set(pg, 0x1944, 0x00000004);
  pgraph_reg_set(pg, 0x1948, 0x00001400);
  pgraph_reg_set(pg, 0x1A44, 0x0FFF0000);
  pgraph_reg_set(pg, 0x1A64, 0x0FFF0000);
  pgraph_reg_set(pg, 0x194C, 0xFu << 26);
  // A 640 x 480 A8R8G8B8 target; Z24S8 unused (no depth or stencil test).
  send(0x200, 640u << 16);
  send(0x204, 480u << 16);
  send(0x208, 8u | 2u << 4 | 1u << 8);
  send(0x20C, 640u * 4);
  send(0x210, COLOR_AT);
  // Position, diffuse and one texture coordinate, 24 bytes a vertex.
  const struct {
    float x, y, z;
    uint32_t color;
    float u, v;
  } tri[3] = {{10, 10, 0, 0xFFFFFFFF, 0, 0}, {20, 10, 0, 0xFFFFFFFF, 1, 0},
              {10, 20, 0, 0xFFFFFFFF, 0, 1}};
  memcpy(guest + VERTICES_AT, tri, sizeof tri);
  send(0x1720, VERTICES_AT);
  send(0x172C, VERTICES_AT + 12);
  send(0x1744, VERTICES_AT + 16);
  send(0x1760, 2u | 3u << 4 | 24u << 8);
  send(0x176C, 0u | 4u << 4 | 24u << 8);
  send(0x1784, 2u | 2u << 4 | 24u << 8);
  return true;
}

void stop() {
  pgraph_destroy(pg);
  munmap(guest, GUEST);
}

void draw() {
  send(0x17FC, 5);
  send(0x1810, 2u << 24);
  send(0x17FC, 0);
}

// Every BATCH draws the command buffer is submitted outside the timing and a
// new one opened by a draw.
void next_batch(benchmark::State& state, int* n) {
  if (++*n % BATCH) return;
  state.PauseTiming();
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  draw();
  state.ResumeTiming();
}

void BM_Draw(benchmark::State& state) {
  draw();  // pipeline, framebuffer and vertex pages made once
  int n = 0;
  for (auto _ : state) {
    draw();
    next_batch(state, &n);
  }
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
}

// The floor: binding the draw's three vertex buffers and one draw, recorded
// into the render pass the draw path left open.
void BM_BareRecording(benchmark::State& state) {
  draw();
  const VkBuffer ram = r->storage_buffers[NV2A_VK_BUF_VERTEX_RAM].buffer;
  const VkBuffer buffers[3] = {ram, ram, ram};
  const VkDeviceSize offsets[3] = {VERTICES_AT, VERTICES_AT + 12, VERTICES_AT + 16};
  int n = 0;
  for (auto _ : state) {
    vkCmdBindVertexBuffers(r->command_buffer, 0, 3, buffers, offsets);
    vkCmdDraw(r->command_buffer, 3, 1, 0, 0);
    next_batch(state, &n);
  }
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
}

BENCHMARK(BM_Draw)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BareRecording)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("draw with unchanged state / bare bind and draw recording", "BM_Draw",
                       "BM_BareRecording", 10);
  stop();
  benchmark::Shutdown();
  return 0;
}
