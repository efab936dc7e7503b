// The 3D class's texture decoding and constant upload against copies of the
// same bytes measured in the same run: unswizzling a 256 x 256 texture of
// 4-byte texels against memcpy of its 256 KiB, decoding a 1024 x 1024 DXT5
// texture against memcpy of its 4 MiB output, and a 32-word constant upload
// through pgraph_method against memcpy of the words into the constant file.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "nv2a/device/nv2a_private.h"
#include "nv2a/device/nv2a_texture.h"

namespace {

constexpr uint32_t SIDE = 256;
constexpr size_t TEXTURE_BYTES = SIDE * SIDE * 4;
constexpr uint32_t DXT_SIDE = 1024;
constexpr size_t DXT_OUT_BYTES = size_t{DXT_SIDE} * DXT_SIDE * 4;

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The floor of the texture benchmarks: a copy of that many bytes.
void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> src = random_bytes(n);
  std::vector<uint8_t> dst(n);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void BM_Unswizzle256x256x4(benchmark::State& state) {
  const std::vector<uint8_t> src = random_bytes(TEXTURE_BYTES);
  std::vector<uint8_t> dst(TEXTURE_BYTES);
  for (auto _ : state) {
    unswizzle_box(src.data(), SIDE, SIDE, 1, dst.data(), SIDE * 4, TEXTURE_BYTES, 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

void BM_S3tcDxt5_1024(benchmark::State& state) {
  const std::vector<uint8_t> blocks =
      random_bytes(s3tc_data_length(S3TC_DXT5, DXT_SIDE, DXT_SIDE, 1));
  for (auto _ : state) {
    uint8_t* out = s3tc_decompress_2d(S3TC_DXT5, blocks.data(), DXT_SIDE, DXT_SIDE);
    benchmark::DoNotOptimize(out);
    free(out);
  }
}

// A device state over a small window with the graphics engine started and
// subchannel 0 bound to the 3D class.
NV2ADeviceState* kelvin_device() {
  static NV2ADeviceState* d = [] {
    static std::vector<uint8_t> ramin(0x100000);
    NV2AVkInitParams params = {};
    params.vram = static_cast<uint8_t*>(
        mmap(nullptr, 0x8000000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    params.vram_size = 0x8000000;
    params.ramin = ramin.data();
    params.render_scale = 1;
    nv2a_device_setup(&params);
    NV2ADeviceState* dev = nv2a_vk_state();
    pgraph_init(dev);
    dev->pgraph.regs[0x160] = 0x97;
    return dev;
  }();
  return d;
}

std::vector<uint32_t> constant_words() {
  std::vector<uint32_t> w(32);
  for (uint32_t i = 0; i < 32; i++) w[i] = 0x3F800000 + i;
  return w;
}

void BM_MemcpyConstants32Words(benchmark::State& state) {
  NV2APgraphState& pg = kelvin_device()->pgraph;
  const std::vector<uint32_t> words = constant_words();
  for (auto _ : state) {
    memcpy(pg.vertex_constants[8], words.data(), 32 * 4);
    benchmark::ClobberMemory();
  }
}

void BM_ConstantUpload32Words(benchmark::State& state) {
  NV2ADeviceState* d = kelvin_device();
  NV2APgraphState& pg = d->pgraph;
  // Two uploads that differ in their first row, alternated so that each run
  // changes a value, as a real upload does, from words written long before.
  std::vector<uint32_t> runs[2] = {constant_words(), constant_words()};
  runs[1][0] ^= 1;
  std::lock_guard<std::mutex> lk(pg.lock);
  uint32_t round = 0;
  for (auto _ : state) {
    const std::vector<uint32_t>& words = runs[round++ & 1];
    pg.regs[0xFC4] = 8 << 8;  // constant load pointer 8
    benchmark::DoNotOptimize(pgraph_method(d, 0, 0x0B80, words[0], words.data(), 32, 32, true));
  }
}

BENCHMARK(BM_Memcpy)->Arg(TEXTURE_BYTES)->Arg(DXT_OUT_BYTES);
BENCHMARK(BM_Unswizzle256x256x4);
BENCHMARK(BM_S3tcDxt5_1024);
BENCHMARK(BM_MemcpyConstants32Words);
BENCHMARK(BM_ConstantUpload32Words);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("unswizzle 256x256x4 / memcpy 256 KiB", "BM_Unswizzle256x256x4",
                       "BM_Memcpy/" + std::to_string(TEXTURE_BYTES), 4);
  reporter.print_ratio("DXT5 1024x1024 decode / memcpy 4 MiB", "BM_S3tcDxt5_1024",
                       "BM_Memcpy/" + std::to_string(DXT_OUT_BYTES), 10);
  reporter.print_ratio("32-word constant upload / memcpy", "BM_ConstantUpload32Words",
                       "BM_MemcpyConstants32Words", 10);
  benchmark::Shutdown();
  return 0;
}
