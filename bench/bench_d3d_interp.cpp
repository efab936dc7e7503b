// Frame interpolation's cost on the render thread. The pairing of frames of
// 500, 2000 and 5000 draws against building that frame's snapshot list (the
// copies any pairing must read), and an in-between picture's replay of a
// 2000-draw frame against the normal replay of the same frame, into the
// Vulkan back end on lavapipe (own device, no validation) and, for the
// interpolation's own cost, into an inner back end that draws nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <random>

#include "bench/ratio_reporter.h"
#include "d3d/front/recorded_private.h"
#include "d3d/shaders/tests/vsh_encode.h"
#include "d3d/vulkan/vulkan_private.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace {

uint64_t g_now = 1000000;
uint64_t Now() { return g_now; }
int32_t Hz() { return 120; }

constexpr uint32_t kVb = 0x00300000, kVbData = 0x00310000, kTarget = 0x00300100, kTargetData = 0x00400000;
gpu::Surface g_target;

// oPos from v0, oD0 from c4.
std::vector<uint32_t> Program() {
  shadertest::Instr pos, colour;
  pos.mac = colour.mac = 1;
  pos.input = 0;
  pos.a = {shadertest::SRC_INPUT};
  colour.constant = 4;
  colour.a = {shadertest::SRC_CONST3};
  pos.out_mask = colour.out_mask = 0xF;
  colour.out_reg = 3;
  colour.last = true;
  return shadertest::Program({pos, colour});
}

// A frame of `n` draws as a game makes them: a third through vertex programs
// with a constant of their own, the rest fixed function; 200 meshes (vertex
// counts) under 64 textures, every object a little further on each frame.
struct Scene {
  std::vector<gpu::State> states;
  std::vector<uint32_t> starts, counts;  // each mesh its own vertices
  std::shared_ptr<gpu::VertexShader> vs = std::make_shared<gpu::VertexShader>();
  Scene(uint32_t n, int frame) {
    vs->handle = 0x10001;
    vs->program = Program();
    vs->registers[0] = {0, 0, 0x32};
    vs->strides[0] = 12;
    std::mt19937 rng(7);
    states.resize(n);
    starts.resize(n);
    counts.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      gpu::State& s = states[i];
      const uint32_t mesh = rng() % 200, texture = rng() % 64;
      const float x = float(rng() % 1000) / 100, z = 5 + float(rng() % 1000) / 100;
      for (int m : {2, 3, 16, 256})
        for (int k = 0; k < 4; ++k) s.transform[m][k][k] = 1;
      s.transform[3][2][3] = 1;
      s.transform[3][3][3] = 0;
      s.transform[256][3][0] = x + 0.01f * float(frame);
      s.transform[256][3][2] = z;
      s.texture[0] = 0x1000 + 0x100 * texture;
      starts[i] = mesh * 3;
      counts[i] = 3 + 3 * (mesh % 6);
      s.stream[0] = {kVb, 12};
      s.render_target = g_target;
      s.viewport = {0, 0, 640, 480, 0, 1};
      if (i % 3 == 0) {
        s.vertex_shader = vs;
        s.vertex_shader_handle = 0x10001;
        s.vs_constant[4][0] = x + 0.01f * float(frame);
      } else {
        s.vertex_shader_handle = 0x002;
      }
    }
  }
};

// The last frame's snapshot list of `n` draws.
struct Lists {
  gpu::InterpFrames f{gpu::InterpSettings{}};
  explicit Lists(uint32_t n) {
    gpu::HeaderView headers;
    Scene scene(n, 0);
    for (uint32_t i = 0; i < n; ++i) f.TakeSnapshot(scene.states[i], headers, 5, scene.starts[i], scene.counts[i], nullptr);
    f.EndFrame();
  }
};

void BM_Snapshots(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  Scene scene(n, 1);
  gpu::InterpFrames f{gpu::InterpSettings{}};
  gpu::HeaderView headers;
  for (auto _ : state) {
    f.ClearCurrent();
    for (uint32_t i = 0; i < n; ++i) f.TakeSnapshot(scene.states[i], headers, 5, scene.starts[i], scene.counts[i], nullptr);
    benchmark::DoNotOptimize(f.current.data());
  }
}

void BM_PairDraws(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(0));
  Lists lists(n);
  gpu::InterpFrames& f = lists.f;
  gpu::HeaderView headers;
  Scene scene(n, 1);
  for (uint32_t i = 0; i < n; ++i) f.TakeSnapshot(scene.states[i], headers, 5, scene.starts[i], scene.counts[i], nullptr);
  bool ok = false;
  for (auto _ : state) ok = f.PairDraws();
  state.counters["matched"] = double(f.matched) / n;
  state.counters["interpolated"] = ok;
}

// One recorded 2000-draw frame held for its in-between pictures, after a
// first frame that gives the pairing its partners.
struct Held {
  std::unique_ptr<gpu::Recorded> rec;
  explicit Held(std::unique_ptr<gpu::Backend> inner) {
    gpu::g_interp.store(3);
    rec = std::make_unique<gpu::Recorded>(std::move(inner), false);
    gpu::g_header_view = &rec->headers_;
    for (int frame = 0; frame < 2; ++frame) {
      Scene scene(2000, frame);
      for (uint32_t i = 0; i < 2000; ++i) rec->Draw(scene.states[i], 5, scene.starts[i], scene.counts[i], nullptr);
      rec->Present({});
      while (std::unique_ptr<gpu::RecordedBatch> b = rec->TakeQueued()) {
        rec->ReplayBatch(*b);
        if (frame == 0) rec->BatchReplayed(std::move(b));
        else rec->held_.push_back(std::move(b));
      }
      g_now += 16667;
    }
    rec->frames_.PairDraws();
    rec->t_ = 0.5f;
  }
};

std::unique_ptr<gpu::Backend> Inner(bool vulkan) {
  if (!vulkan) return std::make_unique<gpu::NullBackend>(true);
  auto b = std::make_unique<gpu::vkb::VulkanBackend>();
  if (!b->Init(640, 480)) {
    fprintf(stderr, "bench_d3d_interp: no Vulkan device\n");
    exit(1);
  }
  return b;
}

// Each picture ends with its present and the wait for the GPU.
void BM_NormalReplay(benchmark::State& state) {
  Held h(Inner(state.range(0)));
  gpu::Recorded& r = *h.rec;
  r.active_ = false;  // no snapshots
  for (auto _ : state) {
    r.replay_ = r.frame_start_;
    r.headers_ = r.frame_start_headers_;
    for (auto& b : r.held_) r.ReplayBatch(*b);
    r.inner_->Flush();
  }
}

void BM_InterpolatedReplay(benchmark::State& state) {
  Held h(Inner(state.range(0)));
  for (auto _ : state) {
    h.rec->ReplayInterpolated();
    h.rec->inner_->Flush();
  }
  state.counters["matched"] = h.rec->frames_.matched;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gpu::Neighbours() = gpu::WithoutFifo(gpu::Neighbours());
  gpu::Neighbours().now_us = Now;
  gpu::Neighbours().refresh_hz = Hz;
  unsetenv("VXM_D3D_THREAD");
  testkit::Layout layout{testkit::layout_spec()};
  if (!layout.ok()) {
    fprintf(stderr, "bench_d3d_interp: no memory layout\n");
    return 1;
  }
  static const float vertices[621 * 3] = {};
  memcpy(guest_ptr(kVbData | 0x80000000u), vertices, sizeof vertices);
  const uint32_t words[3] = {1, kVbData, 0};
  memcpy(guest_ptr(kVb), words, 12);
  const uint32_t target[5] = {0x00050001, kTargetData, 0, 0x12 << 8 | 0x29, 639 | 479 << 12 | (640 * 4 / 64 - 1) << 24};
  memcpy(guest_ptr(kTarget), target, 20);
  g_target = {kTarget, kTargetData, target[3], target[4]};
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  unsetenv("VXM_RENDERER");

  RatioReporter reporter;
  for (int n : {500, 2000, 5000}) {
    benchmark::RegisterBenchmark("BM_Snapshots", BM_Snapshots)->Arg(n)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_PairDraws", BM_PairDraws)->Arg(n)->Unit(benchmark::kMicrosecond);
  }
  for (int vulkan : {1, 0}) {
    benchmark::RegisterBenchmark("BM_NormalReplay", BM_NormalReplay)->Arg(vulkan)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_InterpolatedReplay", BM_InterpolatedReplay)
        ->Arg(vulkan)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("pairing 500 draws / their snapshots", "BM_PairDraws/500", "BM_Snapshots/500", 2);
  reporter.print_ratio("pairing 2000 draws / their snapshots", "BM_PairDraws/2000", "BM_Snapshots/2000", 2);
  reporter.print_ratio("pairing 5000 draws / their snapshots", "BM_PairDraws/5000", "BM_Snapshots/5000", 2);
  reporter.print_ratio("in-between replay / normal replay of 2000 draws into Vulkan", "BM_InterpolatedReplay/1",
                       "BM_NormalReplay/1", 1.3);
  reporter.print_ratio("the same into a back end that draws nothing (the interpolation's own cost)",
                       "BM_InterpolatedReplay/0", "BM_NormalReplay/0", 1.3);
  gpu::g_header_view = nullptr;
  gpu::g_interp.store(0);
  benchmark::Shutdown();
  return 0;
}
