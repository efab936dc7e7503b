// The seeded hash against a plain XOR fold of the same bytes, and shader text
// generation against compiling the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/vsh_encode.h"

namespace {

using namespace shadertest;

constexpr size_t KEY = 340;  // a pixel-shader key

std::vector<uint8_t> Key() {
  std::vector<uint8_t> key(KEY);
  for (size_t i = 0; i < KEY; i++) key[i] = static_cast<uint8_t>(i * 131 + 7);
  return key;
}

void BM_Hash340(benchmark::State& state) {
  const std::vector<uint8_t> key = Key();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::Hash(key.data(), key.size(), 0x14650FB0739D0383ull));
}

// The floor: every byte read once, a word at a time, into a 64-bit fold.
void BM_XorFold340(benchmark::State& state) {
  const std::vector<uint8_t> key = Key();
  for (auto _ : state) {
    const uint8_t* p = key.data();
    benchmark::DoNotOptimize(p);
    uint64_t h = 0;
    for (size_t i = 0; i + 8 <= KEY; i += 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      h ^= w;
    }
    uint64_t tail = 0;
    memcpy(&tail, p + KEY / 8 * 8, KEY % 8);
    benchmark::DoNotOptimize(h ^ tail);
  }
}

std::vector<uint32_t> Program64() {
  std::vector<Instr> program;
  for (uint32_t k = 0; k < 64; k++) {
    Instr i;
    i.mac = 1 + k % 12;
    i.ilu = k % 3 == 0 ? 1 + k % 7 : 0;
    i.input = k % 4;
    i.constant = (k * 37) % 192;
    i.a = {SRC_INPUT, 0, static_cast<uint8_t>(k * 29)};
    i.b = {SRC_CONST, 0, IDENTITY};
    i.c = {SRC_TEMP, k % 12, static_cast<uint8_t>(k * 53)};
    i.mac_mask = 1 + k % 15;
    i.ilu_mask = 15 - k % 15;
    i.temp = k % 12;
    i.out_mask = k % 2 ? 0xF : 0;
    i.out_reg = 9 + k % 4;
    i.last = k == 63;
    program.push_back(i);
  }
  return Program(program);
}

gpu::FixedKey FourLights() {
  gpu::FixedKey key{};
  key.words[0] = 0xF | 1u << 8;
  key.words[1] = 1 | 2 << 2 | 3 << 4 | 2 << 6;
  key.words[2] = 1 << 4 | 3 << 8 | 3 << 12;
  return key;
}

void BM_VertexProgramHlsl64(benchmark::State& state) {
  const std::vector<uint32_t> words = Program64();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::VertexProgramHlsl(words, 0xF, 0));
}

void BM_CompileVertexProgram64(benchmark::State& state) {
  const std::string text = gpu::VertexProgramHlsl(Program64(), 0xF, 0);
  std::vector<uint32_t> spirv;
  for (auto _ : state) {
    if (!vkr::Compile(text, true, spirv, nullptr)) state.SkipWithError("the program does not compile");
  }
}

void BM_FixedVertexHlslFourLights(benchmark::State& state) {
  const gpu::FixedKey key = FourLights();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::FixedVertexHlsl(0x21F, false, 0, key));
}

void BM_CompileFixedFourLights(benchmark::State& state) {
  const std::string text = gpu::FixedVertexHlsl(0x21F, false, 0, FourLights());
  std::vector<uint32_t> spirv;
  for (auto _ : state) {
    if (!vkr::Compile(text, true, spirv, nullptr)) state.SkipWithError("the text does not compile");
  }
}

BENCHMARK(BM_Hash340);
BENCHMARK(BM_XorFold340);
BENCHMARK(BM_VertexProgramHlsl64);
BENCHMARK(BM_CompileVertexProgram64);
BENCHMARK(BM_FixedVertexHlslFourLights);
BENCHMARK(BM_CompileFixedFourLights);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("hash of 340 bytes / XOR fold", "BM_Hash340", "BM_XorFold340", 3);
  reporter.print_ratio("64-instruction program text / its compilation", "BM_VertexProgramHlsl64",
                       "BM_CompileVertexProgram64", 0.02);
  reporter.print_ratio("four-light fixed text / its compilation", "BM_FixedVertexHlslFourLights",
                       "BM_CompileFixedFourLights", 0.02);
  benchmark::Shutdown();
  return 0;
}
