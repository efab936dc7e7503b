// The menus' two per-picture loops against their floors: uploading a
// 1024 x 1024 picture into a guest texture (swizzled, x offsets from the
// table) against memcpy of the same 4 MiB, and the presenter's opaque
// conversion four pixels at a time against the one-pixel rule.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench/ratio_reporter.h"
#include "game/menus/menus.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace {

constexpr int SIDE = 1024;
// main fills both before any benchmark runs. The upload and the memcpy share this picture and this
// texture, so their ratio compares the same 4 MiB.
vxm_guest_tex s_tex;
std::vector<uint32_t> s_picture;

void BM_TextureUpload(benchmark::State& state) {
  for (auto _ : state) {
    vxm_guest_texture_upload(&s_tex, s_picture.data());
    benchmark::ClobberMemory();
  }
  // Counted in 64 bits: at 4 MiB a pass, 512 passes already exceed a 32-bit int.
  state.SetBytesProcessed(int64_t(state.iterations()) * SIDE * SIDE * 4);
}
BENCHMARK(BM_TextureUpload);

void BM_Memcpy4MiB(benchmark::State& state) {
  uint8_t* dst = guest_ptr(s_tex.pixels);
  for (auto _ : state) {
    std::memcpy(dst, s_picture.data(), size_t(SIDE) * SIDE * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * SIDE * SIDE * 4);
}
BENCHMARK(BM_Memcpy4MiB);

// A frame-rate picture's worth of pixels, premultiplied.
std::vector<uint32_t> overlay_pixels() {
  std::vector<uint32_t> p(512 * 64);
  // The fixed seed gives both conversion benchmarks the same pixels.
  std::mt19937 rng(7);
  for (uint32_t& v : p) {
    // The grey level c never exceeds alpha, as premultiplied colour requires, and is 0 when alpha
    // is 0. With a = 0x80 and c = 0x40 the pixel is 0x80404040.
    const uint32_t a = rng() & 0xFF, c = a ? rng() % (a + 1) : 0;
    v = a << 24 | c * 0x010101u;
  }
  return p;
}

void BM_OpaqueFourPixels(benchmark::State& state) {
  const std::vector<uint32_t> src = overlay_pixels();
  std::vector<uint32_t> dst(src.size());
  for (auto _ : state) {
    // The 32768 pixels divide evenly by four, so no odd pixels are left at the end.
    vxm_fps_opaque(src.data(), dst.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpaqueFourPixels);

void BM_OpaqueOnePixel(benchmark::State& state) {
  const std::vector<uint32_t> src = overlay_pixels();
  std::vector<uint32_t> dst(src.size());
  for (auto _ : state) {
    for (size_t i = 0; i < src.size(); ++i) dst[i] = vxm_fps_opaque_pixel(src[i]);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpaqueOnePixel);

}  // namespace

int main(int argc, char** argv) {
  testkit::Layout layout(testkit::layout_spec());
  // The texture is created only once the layout is up, since its pixels live in guest memory;
  // layout must outlive the benchmarks for the same reason.
  if (!layout.ok() || !vxm_guest_texture_create(&s_tex, SIDE, SIDE, 0x2A)) {
    fprintf(stderr, "no guest memory for the texture\n");
    return 1;
  }
  s_picture.resize(size_t(SIDE) * SIDE);
  // The multiplier is odd, so the product cut to 32 bits is different for every index.
  for (size_t i = 0; i < s_picture.size(); ++i) s_picture[i] = uint32_t(i * 2654435761u);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("1024 x 1024 upload / memcpy of 4 MiB", "BM_TextureUpload", "BM_Memcpy4MiB", 4.0);
  // Slow over fast here, so higher is better: 30 us against 10 us prints 3x. Testing both times
  // first avoids a division by zero.
  const double four = reporter.ns("BM_OpaqueFourPixels"), one = reporter.ns("BM_OpaqueOnePixel");
  if (four > 0 && one > 0) printf("opaque conversion, one-pixel rule / four at a time: %.4gx (at least 2x)\n", one / four);
  benchmark::Shutdown();
  return 0;
}
