// The end-of-frame HUD analysis at 50 and at 2048 rectangles against the
// least any pairing needs: one pass over all n(n-1)/2 pairs doing only the
// overlap test.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/ratio_reporter.h"
#include "d3d/vulkan/hud.h"

namespace {

using gpu::vkb::HudRect;

// HUD-like rectangles: small icons in rows and columns over a 640 x 480
// screen, a few tall gauges, a few large boxes; the same every run.
std::vector<HudRect> Stream(size_t n) {
  std::vector<HudRect> r;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFF;
  };
  for (size_t i = 0; i < n; i++) {
    const float x = static_cast<float>(next() % 620), y = static_cast<float>(next() % 460);
    const uint32_t kind = next() % 16;
    const float w = kind == 0 ? 20 : kind == 1 ? 200 : static_cast<float>(8 + next() % 32);
    const float h = kind == 0 ? 120 : kind == 1 ? 160 : static_cast<float>(8 + next() % 24);
    r.push_back({x, x + w, y, y + h, static_cast<uint32_t>(i), -1, -1});
  }
  return r;
}

void BM_PairsFloor(benchmark::State& state) {
  const std::vector<HudRect> r = Stream(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint32_t hits = 0;
    for (size_t a = 0; a < r.size(); a++)
      for (size_t b = a + 1; b < r.size(); b++)
        hits +=
            r[a].x0 - 10 <= r[b].x1 && r[b].x0 - 10 <= r[a].x1 && r[a].y0 - 14 <= r[b].y1 && r[b].y0 - 14 <= r[a].y1;
    benchmark::DoNotOptimize(hits);
  }
}

void BM_Analysis(benchmark::State& state) {
  const std::vector<HudRect> r = Stream(static_cast<size_t>(state.range(0)));
  gpu::vkb::HudState s;
  uint32_t frame = 1;
  for (auto _ : state) {
    s.rects = r;
    gpu::vkb::HudAnalyse(s, 640, 480, frame++, false, false);
    benchmark::DoNotOptimize(s.groups.data());
  }
}

BENCHMARK(BM_PairsFloor)->Arg(50)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Analysis)->Arg(50)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("HUD analysis of 50 rectangles / the overlap test of every pair", "BM_Analysis/50",
                       "BM_PairsFloor/50", 3);
  reporter.print_ratio("HUD analysis of 2048 rectangles / the overlap test of every pair", "BM_Analysis/2048",
                       "BM_PairsFloor/2048", 3);
  return 0;
}
