// The recording back end on lavapipe (own device, no validation), per frame of
// 2000 draws with one changed render state each: recording on the game thread
// (threaded mode, the render thread replaying into the Vulkan back end) and
// capture mode (recorded and replayed inline), each against drawing the same
// frame directly. Also the hand-over-to-drawn latency of a steady 60 frames
// per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/ratio_reporter.h"
#include "d3d/front/recorded_private.h"
#include "d3d/front/tests/forward_backend.h"
#include "d3d/vulkan/draw.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace {

using gpu::vkb::VulkanBackend;

constexpr uint32_t DRAWS = 2000;

std::unique_ptr<VulkanBackend> g_b;
gpu::State g_state;


template <typename Draw>
void Frames(benchmark::State& state, gpu::Backend& b, Draw draw) {
  gpu::State s = g_state;
  for (auto _ : state) {
    for (uint32_t i = 0; i < DRAWS; i++) {
      s.render_state[10] = i & 1;  // one small state change per draw
      draw(s);
    }
    b.Flush();
  }
}

void BM_Direct(benchmark::State& state) {
  Frames(state, *g_b, [](const gpu::State& s) { g_b->Draw(s, 6, 0, 4, nullptr); });
}

std::unique_ptr<gpu::Recorded> Recorder(bool threaded) {
  if (threaded) unsetenv("VXM_D3D_THREAD");
  else setenv("VXM_D3D_THREAD", "capture", 1);
  return std::make_unique<gpu::Recorded>(std::make_unique<gpu::ForwardBackend>(*g_b));
}

// Game-thread time only: the render thread draws meanwhile; each frame ends
// with the hand-over and the wait for the previous one, as the game's does.
void BM_Recording(benchmark::State& state) {
  auto r = Recorder(true);
  gpu::State s = g_state;
  for (auto _ : state) {
    for (uint32_t i = 0; i < DRAWS; i++) {
      s.render_state[10] = i & 1;
      r->Draw(s, 6, 0, 4, nullptr);
    }
    state.PauseTiming();
    r->Flush();
    r->previous_present_seq_ = r->submitted_.load();
    r->FrameWait();
    state.ResumeTiming();
  }
}

void BM_Capture(benchmark::State& state) {
  auto r = Recorder(false);
  Frames(state, *r, [&](const gpu::State& s) { r->Draw(s, 6, 0, 4, nullptr); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  unsetenv("VXM_RENDERER");
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  setenv("NV2A_PACE_LOG", "1", 1);
  gpu::Neighbours() = gpu::WithoutFifo(gpu::Neighbours());
  testkit::Layout layout{testkit::layout_spec()};
  if (!layout.ok()) {
    fprintf(stderr, "bench_d3d_record: no memory layout\n");
    return 1;
  }
  g_b = std::make_unique<VulkanBackend>();
  if (!g_b->Init(640, 480)) {
    fprintf(stderr, "bench_d3d_record: no Vulkan device\n");
    return 1;
  }
  // A 640 x 480 target and a two-pixel screen-space quad of diffuse colour.
  gpu::State& s = g_state;
  const uint32_t rt_data = 0x00400000, rt = 0x00300000, vheader = 0x00300100, vdata = 0x00300200;
  const uint32_t rt_words[5] = {0x00050001, rt_data, 0, 0x12 << 8 | 0x29, 639 | 479 << 12 | (640 * 4 / 64 - 1) << 24};
  memcpy(guest_ptr(rt), rt_words, 20);
  s.render_target = {rt, rt_data, rt_words[3], rt_words[4]};
  s.viewport = {0, 0, 640, 480, 0, 1};
  s.vertex_shader_handle = 0x44;  // position (pretransformed) and diffuse
  float vb[20] = {0, 0, 0, 1, 0, 2, 0, 0, 1, 0, 0, 2, 0, 1, 0, 2, 2, 0, 1, 0};
  for (int i = 0; i < 4; i++) memcpy(&vb[5 * i + 4], "\xFF\xFF\xFF\xFF", 4);
  memcpy(guest_ptr(vdata | 0x80000000u), vb, sizeof vb);
  const uint32_t vwords[3] = {1, vdata, 0};
  memcpy(guest_ptr(vheader), vwords, 12);
  s.stream[0] = {vheader, 20};

  RatioReporter reporter;
  benchmark::RegisterBenchmark("BM_Direct", BM_Direct)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Recording", BM_Recording)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Capture", BM_Capture)->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("recording a draw (game thread) / drawing it directly", "BM_Recording", "BM_Direct", 0.5);
  reporter.print_ratio("capture mode (record and replay inline) / drawing directly", "BM_Capture", "BM_Direct", 1.3);
  if (g_b->drawn_ == 0) fprintf(stderr, "bench_d3d_record: nothing was drawn\n");

  // Hand-over to drawn at 60 frames per second: the render thread's pace
  // report (every 2 s) gives the mean and the maximum.
  {
    auto r = Recorder(true);
    gpu::State st = g_state;
    const auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 330; ++frame) {
      for (uint32_t i = 0; i < 200; i++) {
        st.render_state[10] = i & 1;
        r->Draw(st, 6, 0, 4, nullptr);
      }
      r->Flush();
      r->previous_present_seq_ = r->submitted_.load();
      r->FrameWait();
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * (frame + 1)));
    }
  }
  g_b->Flush();
  g_b.reset();
  benchmark::Shutdown();
  return 0;
}
