// The draw path on lavapipe (own device, no validation), per frame of 2000
// draws: unchanged state (shared shaders, 4 unchanged textures, equal
// constants) and a varied frame (50 textures, 20 shader combinations), each
// against recording the same Vulkan commands directly; and the rebuild of a
// changed 1024 x 1024 texture against decoding it plus a copy of the bytes.
// Every frame ends with a flush (submission and wait) in both.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

#include "bench/ratio_reporter.h"
#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/hud.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace {

using gpu::vkb::VulkanBackend;

constexpr uint32_t DRAWS = 2000;

std::unique_ptr<VulkanBackend> g_b;
gpu::State g_state;
uint32_t g_next = 0x00400000;
uint32_t g_textures[50];
uint32_t g_big = 0, g_big_data = 0;

uint8_t* Host(uint32_t at) { return guest_ptr(at | 0x80000000u); }
uint32_t Alloc(uint32_t bytes) {
  const uint32_t at = g_next;
  g_next += (bytes + 0xFFF) & ~0xFFFu;
  return at;
}
uint32_t Header(uint32_t common, uint32_t data, uint32_t format = 0) {
  const uint32_t at = Alloc(20);
  const uint32_t words[5] = {common, data, 0, format, 0};
  memcpy(guest_ptr(at), words, 20);
  return at;
}
uint32_t Texture(uint32_t log2, uint32_t argb, uint32_t* data_at = nullptr) {
  const uint32_t n = 1u << (2 * log2);
  const uint32_t at = Alloc(n * 4);
  for (uint32_t i = 0; i < n; i++) memcpy(Host(at) + 4 * i, &argb, 4);
  if (data_at) *data_at = at;
  return Header(0x00040001, at, 0x06 << 8 | 1 << 16 | log2 << 20 | log2 << 24 | 0x29);
}

void Frame(benchmark::State& state, bool varied) {
  VulkanBackend& b = *g_b;
  gpu::State s = g_state;
  for (auto _ : state) {
    for (uint32_t i = 0; i < DRAWS; i++) {
      if (varied) {
        for (int t = 0; t < 4; t++) s.texture[t] = g_textures[(i + 13 * t) % 50];
        s.texture_state[1][12] = 2 + i % 20;  // the combination of stage 1
      }
      b.Draw(s, 6, 0, 4, nullptr);
    }
    b.Flush();
  }
  state.counters["passes"] = benchmark::Counter(static_cast<double>(b.passes_) / state.iterations());
  b.passes_ = 0;
  if (b.drawn_ == 0) state.SkipWithError("nothing drawn");
  b.drawn_ = 0;
}
void BM_FrameUnchanged(benchmark::State& state) { Frame(state, false); }
void BM_FrameVaried(benchmark::State& state) { Frame(state, true); }

// The same commands recorded directly, with one pipeline and the views of
// the first draw.
void BM_FrameFloor(benchmark::State& state) {
  VulkanBackend& b = *g_b;
  b.Draw(g_state, 6, 0, 4, nullptr);
  const gpu::vkb::PipelineKey* key = nullptr;
  VkPipeline pipeline = VK_NULL_HANDLE;
  for (const auto& [k, p] : b.pipelines_) {
    if (p && k.attr_mask) {
      key = &k;
      pipeline = p;
    }
  }
  if (!key) {
    state.SkipWithError("no pipeline");
    return;
  }
  gpu::vkb::Target* colour = b.FindTarget(g_state.render_target, false);
  // The constants and vertices of the draw path's own draw, uploaded once.
  const gpu::vkb::DrawData& d = b.DrawRecord();
  VulkanBackend::Writes w;
  b.BaseWrites(w);
  VkDeviceSize vc = 0, dc = 0, vb = 0;
  b.Flush();
  b.Upload(d.vc.bytes.data(), d.vc.bytes.size(), 256, &vc);
  b.Upload(d.dc.bytes.data(), d.dc.bytes.size(), 256, &dc);
  b.Upload(d.assembled.bindings[0].data, d.assembled.bindings[0].size, 16, &vb);
  w.buffers[0] = {b.ring_, vc, d.vc.bytes.size()};
  w.buffers[1] = {b.ring_, dc, d.dc.bytes.size()};
  const VkViewport viewport = {0, 480, 640, -480, 0, 1};
  const VkRect2D scissor = {{0, 0}, {640, 480}};
  for (auto _ : state) {
    b.OpenPass(colour, nullptr);
    for (uint32_t i = 0; i < DRAWS; i++) {
      b.d_.vkCmdBindPipeline(b.cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      b.BindDescriptors(10, w.w);
      b.d_.vkCmdSetViewport(b.cmd_, 0, 1, &viewport);
      b.d_.vkCmdSetScissor(b.cmd_, 0, 1, &scissor);
      b.d_.vkCmdBindVertexBuffers(b.cmd_, 0, 1, &b.ring_, &vb);
      b.d_.vkCmdDraw(b.cmd_, 4, 1, 0, 0);
    }
    b.Flush();
  }
}

// One texel changes per iteration: the texture is hashed, decoded and
// uploaded again. As in the game, each frame ends with its submission (the
// end of Present), so the GPU's copy runs beside the next frame's work; back
// to back, eight rebuilds fill a ring half and wait for the GPU's copies.
void TextureRebuild(benchmark::State& state, bool frames) {
  VulkanBackend& b = *g_b;
  gpu::State s = g_state;
  s.texture[0] = g_big;
  uint32_t n = 0;
  b.frame_no_++;
  b.Draw(s, 6, 0, 4, nullptr);  // the other stages' textures are made
  const uint32_t uploads = b.DrawRecord().uploads;
  for (auto _ : state) {
    Host(g_big_data)[0]++;  // never the content of the last build
    n++;
    b.frame_no_++;  // contents are hashed once a frame
    b.Draw(s, 6, 0, 4, nullptr);
    if (frames) b.SubmitFrame();
  }
  b.Flush();
  if (b.DrawRecord().uploads - uploads != n) {
    fprintf(stderr, "uploads %u of %u, drawn %u\n", b.DrawRecord().uploads - uploads, n, b.drawn_);
    state.SkipWithError("not rebuilt every time");
  }
}
void BM_TextureRebuild(benchmark::State& state) { TextureRebuild(state, true); }
void BM_TextureRebuildBackToBack(benchmark::State& state) { TextureRebuild(state, false); }

void BM_TextureRebuildFloor(benchmark::State& state) {
  gpu::TextureDesc desc;
  gpu::Describe(g_big, desc);
  std::vector<uint8_t> out, copy(1024 * 1024 * 4);
  uint32_t pitch = 0, n = 0;
  for (auto _ : state) {
    Host(g_big_data)[0] = static_cast<uint8_t>(++n);
    gpu::DecodeLevel(desc, 0, 0, guest_ptr(desc.data), nullptr, out, pitch);
    memcpy(copy.data(), out.data(), out.size());
    benchmark::DoNotOptimize(copy.data());
  }
}

// The HUD layout of the frame's quad at 16:9 alone, and the whole frame of
// 2000 such draws with the layout in it.
void BM_HudLayout(benchmark::State& state) {
  gpu::vkb::HudState hud;
  for (uint32_t i = 0; i < 50; i++)
    hud.rects.push_back({20.f * (i % 25), 20.f * (i % 25) + 12, 40.f * (i / 25), 40.f * (i / 25) + 12, i, -1, -1});
  gpu::vkb::HudAnalyse(hud, 640, 480, 1, false, false);
  gpu::vkb::HudLayoutIn in;
  in.frame_no = 2;
  in.has_box = true;
  in.x1 = in.y1 = 2;
  in.textured = true;
  in.shape = 0.75f;
  uint32_t draws_3d = 0;
  for (auto _ : state) {
    const gpu::vkb::HudLayoutOut o = gpu::vkb::HudLayout(hud, in, draws_3d);
    benchmark::DoNotOptimize(o.ext[0]);
    in.index++;
  }
}

void BM_FrameHud(benchmark::State& state) {
  gpu::Peek peek;
  peek.hud_shape = 0.75f;
  g_b->UsePeek(peek);
  Frame(state, false);
}

BENCHMARK(BM_FrameFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameVaried)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextureRebuildFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextureRebuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextureRebuildBackToBack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HudLayout);
BENCHMARK(BM_FrameHud)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  unsetenv("VXM_RENDERER");
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  // The software driver filters anisotropically at many times the cost of a
  // GPU, which would swamp what is measured here: plain filtering unless asked.
  setenv("NV2A_TEX_FILTER", "original", 0);
  testkit::Layout layout{testkit::layout_spec()};
  if (!layout.ok()) {
    fprintf(stderr, "bench_d3d_draw: no memory layout\n");
    return 1;
  }
  g_b = std::make_unique<VulkanBackend>();
  if (!g_b->Init(640, 480)) {
    fprintf(stderr, "bench_d3d_draw: no Vulkan device\n");
    return 1;
  }
  // A 640 x 480 target, a small screen-space quad of diffuse colour
  // modulated by four 16 x 16 textures.
  gpu::State& s = g_state;
  const uint32_t rt_data = Alloc(640 * 480 * 4);
  const uint32_t rt = Alloc(20);
  const uint32_t rt_words[5] = {0x00050001, rt_data, 0, 0x12 << 8 | 0x29, 639 | 479 << 12 | (640 * 4 / 64 - 1) << 24};
  memcpy(guest_ptr(rt), rt_words, 20);
  s.render_target = {rt, rt_data, rt_words[3], rt_words[4]};
  s.viewport = {0, 0, 640, 480, 0, 1};
  s.method[0x358 / 4] = 0x01010101;
  for (int t = 0; t < 4; t++) {
    s.texture_state[t][12] = 4;  // modulate
    s.texture_state[t][14] = 2;
    s.texture_state[t][15] = t ? 1 : 0;
    s.texture_state[t][16] = 2;
    s.texture_state[t][18] = 0;
  }
  s.vertex_shader_handle = 0x144;
  // Two pixels: the GPU's share stays small next to the recording.
  const float v[28] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 0, 1, 0, 0, 2, 0, 1, 0, 0, 1, 2, 2, 0, 1, 0, 1, 1};
  float vb[28];
  memcpy(vb, v, sizeof vb);
  for (int i = 0; i < 4; i++) memcpy(&vb[7 * i + 4], "\xFF\xFF\xFF\xFF", 4);
  const uint32_t vdata = Alloc(sizeof vb);
  memcpy(Host(vdata), vb, sizeof vb);
  s.stream[0] = {Header(1, vdata), 28};
  for (uint32_t i = 0; i < 50; i++) g_textures[i] = Texture(4, 0xFF000000u | i * 0x050301);
  for (int t = 0; t < 4; t++) s.texture[t] = g_textures[t];
  g_big = Texture(10, 0xFF808080, &g_big_data);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("frame of 2000 unchanged draws / the same commands recorded", "BM_FrameUnchanged",
                       "BM_FrameFloor", 4);
  const double varied = reporter.ns("BM_FrameVaried"), floor = reporter.ns("BM_FrameFloor");
  if (varied > 0 && floor > 0)
    printf("frame of 2000 draws over 50 textures and 20 combinations / the same floor: %.4gx\n", varied / floor);
  reporter.print_ratio("rebuild of a changed 1024 x 1024 texture / decode and copy", "BM_TextureRebuild",
                       "BM_TextureRebuildFloor", 2);
  const double back = reporter.ns("BM_TextureRebuildBackToBack"), rebuild_floor = reporter.ns("BM_TextureRebuildFloor");
  if (back > 0 && rebuild_floor > 0)
    printf("the same back to back (a ring half of rebuilds waits for the GPU's copies) / decode and copy: %.4gx\n",
           back / rebuild_floor);
  const double hud_layout = reporter.ns("BM_HudLayout"), hud_frame = reporter.ns("BM_FrameHud");
  // The layout is reported in ns, the frame in ms.
  if (hud_layout > 0 && hud_frame > 0)
    printf("HUD layout of a draw / the whole draw: %.3f %% (under 10 %%)\n",
           100 * hud_layout / (hud_frame * 1e6 / DRAWS));
  printf("constants reused %u, copied %u\n", g_b->consts_reused_, g_b->consts_copied_);
  g_b->Flush();
  g_b.reset();
  benchmark::Shutdown();
  return 0;
}
