// The CPU executor's rasterisers and texel fetch against plain memory work in
// the same run: a large flat screen-space triangle against memset of the same
// pixels (target: at most 10x), a transformed, textured triangle through two
// combiner stages against the flat fill of the same area (target: at most
// 20x), and the DXT1 fetch with a warm block cache against a 32-bit load from
// an already decoded array (target: at most 4x) through the public fetch
// (inline for a warm texel inside the texture, else the stage set up at every
// call); for information also through a stage resolved once, one texel a call
// and eight a call (as the transformed-triangle rasteriser fetches a row's
// nearest texels).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "tests/kit/guest_memory.h"

namespace {

constexpr uint32_t RAM = 16u << 20;
constexpr uint32_t SURF = 0x400000;
constexpr uint32_t TEX = 0x200000;
constexpr uint32_t SIDE = 1024;
// Pixels whose centres lie inside the half-square triangle below.
constexpr int64_t TRIANGLE_PIXELS = int64_t(SIDE) * (SIDE + 1) / 2;

NV2APbExecState& x = g_nv2a_pb;

testkit::GuestMemory& guest() {
  static testkit::GuestMemory mem(RAM);
  static const bool ready = [] {
    xbox_SetGuestRamForTest(RAM);
    return true;
  }();
  (void)ready;
  return mem;
}

void surface() {
  guest();
  memset(&g_nv2a_pb, 0, sizeof g_nv2a_pb);
  x.color_mask = 0x01010101;
  x.clip_w = x.clip_h = SIDE;
  x.surface_format = 5;
  x.color_pitch = 4 * SIDE;
  x.color_offset = SURF;
}

void BM_MemsetPixels(benchmark::State& state) {
  std::vector<uint32_t> pixels(TRIANGLE_PIXELS);
  for (auto _ : state) {
    memset(pixels.data(), 0x5A, pixels.size() * 4);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemsetPixels);

void BM_FlatTriangle(benchmark::State& state) {
  surface();
  const float a[2] = {0, 0}, b[2] = {SIDE, 0}, c[2] = {0, SIDE};
  for (auto _ : state) nv2a_pb_raster_triangle(a, b, c, 0xFF336699, nullptr);
}
BENCHMARK(BM_FlatTriangle);

void BM_TexturedCombinedTriangle(benchmark::State& state) {
  surface();
  std::vector<uint32_t> texels(256 * 256);
  for (uint32_t i = 0; i < texels.size(); i++) texels[i] = 0xFF000000u | i * 2654435761u >> 8;
  memcpy(guest().base() + TEX, texels.data(), texels.size() * 4);
  x.stages[0] = {TEX, 256, 256, 0, 0x06, 1, 1, 0, 1, 0, 0, 1};
  x.rc_control_set = 1;
  x.rc.control = 2;
  x.rc.stage_program = 1;
  // Stage 0: R0 = texture 0 x diffuse; stage 1: R0 = R0 + specular.
  x.rc.color_icw[0] = 8u << 24 | 4u << 16;
  x.rc.color_ocw[0] = 12u << 4;
  x.rc.color_icw[1] = 12u << 24 | (0u | 1u << 5) << 16 | 5u << 8 | (0u | 1u << 5);
  x.rc.color_ocw[1] = 12u << 8;
  float v[3][8][4] = {};
  const float pos[3][2] = {{0, 0}, {SIDE, 0}, {0, SIDE}};
  for (int k = 0; k < 3; k++) {
    v[k][0][0] = pos[k][0];
    v[k][0][1] = pos[k][1];
    v[k][0][3] = 1 + 0.5f * static_cast<float>(k);
    for (int c = 0; c < 4; c++) v[k][1][c] = 0.8f;
    v[k][4][0] = pos[k][0] / SIDE * 4;
    v[k][4][1] = pos[k][1] / SIDE * 4;
    v[k][4][3] = 1;
  }
  for (auto _ : state) nv2a_pb_clip_triangle(v[0], v[1], v[2]);
}
BENCHMARK(BM_TexturedCombinedTriangle);

constexpr int TEX_SIDE = 64;

void BM_DecodedLoad(benchmark::State& state) {
  std::vector<uint32_t> decoded(TEX_SIDE * TEX_SIDE, 0x12345678);
  uint32_t sum = 0;
  for (auto _ : state) {
    for (int vv = 0; vv < TEX_SIDE; vv++)
      for (int u = 0; u < TEX_SIDE; u++) {
        benchmark::DoNotOptimize(decoded.data());
        sum += decoded[vv * TEX_SIDE + u];
      }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_DecodedLoad);

// A TEX_SIDE x TEX_SIDE DXT1 texture of fixed bytes in guest memory.
NV2APbTexStage dxt1_texture() {
  guest();
  for (uint32_t i = 0; i < TEX_SIDE * TEX_SIDE / 2; i++) guest().base()[TEX + i] = static_cast<uint8_t>(i * 37);
  return {TEX, TEX_SIDE, TEX_SIDE, 0, 0x0C, 0, 0, 0, 1, 0, 0, 1};
}

void BM_FetchDxt1Warm(benchmark::State& state) {
  const NV2APbTexStage st = dxt1_texture();
  uint32_t sum = 0, c = 0;
  for (auto _ : state) {
    for (int vv = 0; vv < TEX_SIDE; vv++)
      for (int u = 0; u < TEX_SIDE; u++) {
        nv2a_pb_fetch_texel(&st, 0, u, vv, &c);
        sum += c;
      }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_FetchDxt1Warm);

// The same texels as the rasterisers fetch them: the stage resolved once.
void BM_FetchDxt1WarmResolved(benchmark::State& state) {
  const NV2APbTexStage st = dxt1_texture();
  NV2APbTexFetch f;
  nv2a_pb_tex_resolve(&st, &f);
  uint32_t sum = 0, c = 0;
  for (auto _ : state) {
    for (int vv = 0; vv < TEX_SIDE; vv++)
      for (int u = 0; u < TEX_SIDE; u++) {
        f.fetch(&f, 0, u, vv, &c);
        sum += c;
      }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_FetchDxt1WarmResolved);

// The same texels eight at a time, as the transformed-triangle rasteriser
// fetches a row's nearest texels.
void BM_FetchDxt1WarmEach(benchmark::State& state) {
  const NV2APbTexStage st = dxt1_texture();
  NV2APbTexFetch f;
  nv2a_pb_tex_resolve(&st, &f);
  int32_t us[TEX_SIDE], vs[TEX_SIDE];
  uint32_t out[8], sum = 0;
  for (int i = 0; i < TEX_SIDE; i++) us[i] = i;
  for (auto _ : state) {
    for (int vv = 0; vv < TEX_SIDE; vv++) {
      for (int i = 0; i < 8; i++) vs[i] = vv;
      for (int u = 0; u < TEX_SIDE; u += 8) {
        f.fetch_each(&f, 0, us + u, vs, 0xFF, out);
        for (uint32_t c : out) sum += c;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_FetchDxt1WarmEach);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("flat screen-space fill against memset", "BM_FlatTriangle", "BM_MemsetPixels", 10);
  reporter.print_ratio("transformed textured triangle, two combiner stages, against the flat fill",
                       "BM_TexturedCombinedTriangle", "BM_FlatTriangle", 20);
  reporter.print_ratio("DXT1 fetch (warm cache) against a decoded load", "BM_FetchDxt1Warm", "BM_DecodedLoad", 4);
  // The rasterisers' ways to the same texels, shown beside the target.
  const auto informative = [&](const char* what, const char* name, const char* floor) {
    const double n = reporter.ns(name), f = reporter.ns(floor);
    if (n > 0 && f > 0) printf("%s: %.4gx (informative, no target)\n", what, n / f);
  };
  informative("DXT1 fetch of a resolved stage (warm cache) against a decoded load", "BM_FetchDxt1WarmResolved",
              "BM_DecodedLoad");
  informative("DXT1 fetch of a resolved stage, eight texels a call (warm cache), against a decoded load",
              "BM_FetchDxt1WarmEach", "BM_DecodedLoad");
  return 0;
}
