// The seeded hash against a plain XOR fold of the same bytes, and shader text
// generation against compiling the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "d3d/front/d3d_front.h"
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/vsh_encode.h"

namespace {

using namespace shadertest;

// Pairs each piece of shader-cache work with a reference loop and prints the two times as a ratio.
// Builders turn fixed formulas into keys and programs before the timed loop starts, so the loops
// cover just hashing, key making, text generation or compilation. A generator benchmark and its
// compile partner call the same builder with the same arguments, and the two must change together
// for their ratio to mean anything. The reporter collects times during the run, and main then
// looks them up by benchmark name.
constexpr size_t KEY = 340;  // a pixel-shader key

std::vector<uint8_t> Key() {
  std::vector<uint8_t> key(KEY);
  // The cast keeps the low byte: i = 0, 1, 2 give 7, 138, 13. Since 131 is odd, 256 neighbouring
  // bytes all differ before the pattern repeats.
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
    // Passing the pointer through here stops the compiler from assuming the bytes are unchanged
    // and folding them once outside the loop.
    benchmark::DoNotOptimize(p);
    uint64_t h = 0;
    // 340 bytes make 42 whole words, which end at byte 336.
    for (size_t i = 0; i + 8 <= KEY; i += 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      h ^= w;
    }
    // Starts at zero because the copy fills just 340 % 8 = 4 of its 8 bytes.
    uint64_t tail = 0;
    memcpy(&tail, p + KEY / 8 * 8, KEY % 8);
    benchmark::DoNotOptimize(h ^ tail);
  }
}

// Compiles the same text over and over.
void CompileLoop(benchmark::State& state, const std::string& text, bool vertex) {
  std::vector<uint32_t> spirv;
  for (auto _ : state) {
    if (!vkr::Compile(text, vertex, spirv, nullptr)) state.SkipWithError("the text does not compile");
  }
}

// Builds a program that varies its operations, operands and masks from one instruction to the
// next. The remainders keep each field in a fixed range: k = 9 gives mac 10, ilu 3 and constant
// 333 % 192 = 141.
std::vector<uint32_t> Program64() {
  std::vector<Instr> program;
  for (uint32_t k = 0; k < 64; k++) {
    Instr i;
    i.mac = 1 + k % 12;
    i.ilu = k % 3 == 0 ? 1 + k % 7 : 0;
    i.input = k % 4;
    i.constant = (k * 37) % 192;
    // The cast wraps the product to a byte, so k = 9 gives 261 - 256 = 5.
    i.a = {SRC_INPUT, 0, static_cast<uint8_t>(k * 29)};
    i.b = {SRC_CONST, 0, IDENTITY};
    i.c = {SRC_TEMP, k % 12, static_cast<uint8_t>(k * 53)};
    i.mac_mask = 1 + k % 15;
    i.ilu_mask = 15 - k % 15;
    i.temp = k % 12;
    // Even instructions have an empty output mask; the odd ones name register 10 or 12.
    i.out_mask = k % 2 ? 0xF : 0;
    i.out_reg = 9 + k % 4;
    // True for the final instruction alone; a change of the loop count must change this too.
    i.last = k == 63;
    program.push_back(i);
  }
  return Program(program);
}

gpu::FixedKey FourLights() {
  gpu::FixedKey key{};
  // The braces above zero the words not set here. The three set words come to 0x10F, 0xB9 and
  // 0x3310; the second packs 1, 2, 3, 2 into two-bit fields from the bottom up.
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
  // The text is generated once, as the argument, so the loop times compilation alone.
  CompileLoop(state, gpu::VertexProgramHlsl(Program64(), 0xF, 0), true);
}

void BM_FixedVertexHlslFourLights(benchmark::State& state) {
  const gpu::FixedKey key = FourLights();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::FixedVertexHlsl(0x21F, false, 0, key));
}

void BM_CompileFixedFourLights(benchmark::State& state) {
  CompileLoop(state, gpu::FixedVertexHlsl(0x21F, false, 0, FourLights()), true);
}

// ---- Pixel shaders ----------------------------------------------------------------------

constexpr uint64_t KEY_SEED = 0x14650FB0739D0383ull;

// Four enabled fixed-function stages on 2D textures, alpha kill on one.
const gpu::State& FixedState() {
  // Built on the first call and shared by later ones, which is why callers fetch it before their
  // timed loop.
  static const std::unique_ptr<gpu::State> state = [] {
    auto s = std::make_unique<gpu::State>();
    for (uint32_t t = 0; t < 4; t++) {
      uint32_t* ts = s->texture_state[t];
      ts[12] = 4 + t;
      ts[13] = 0;
      ts[14] = 2;
      ts[15] = 1;
      ts[16] = 2;
      ts[18] = 2;
      ts[20] = 1;
    }
    s->texture_state[1][11] = 4;
    // The array is indexed by word, so the byte offset is divided by four.
    s->method[0x037C / 4] = 0x1D01;
    return s;
  }();
  return *state;
}

const gpu::TexInfo TEX[4] = {{1, 0, 0, 0}, {1, 1, 0, 16}, {3, 0, 0, 0}, {1, 0, 0, 4}};

// The key of one draw and its hash, as the draw path makes them.
void BM_MakePixelKeyAndHash(benchmark::State& state) {
  const gpu::State& s = FixedState();
  for (auto _ : state) {
    const gpu::PixelKey key = gpu::MakePixelKey(s, TEX);
    // Hashes the whole object, so any padding bytes would count towards the result as well.
    benchmark::DoNotOptimize(gpu::Hash(&key, sizeof key, KEY_SEED));
  }
}

// The floor: 340 bytes copied out of the state and XOR-folded.
void BM_CopyAndFold340(benchmark::State& state) {
  const auto* source = reinterpret_cast<const uint8_t*>(FixedState().texture_state);
  for (auto _ : state) {
    const uint8_t* p = source;
    benchmark::DoNotOptimize(p);
    uint8_t copy[KEY];
    memcpy(copy, p, KEY);
    // Forces the copy to exist in memory; otherwise the compiler could fold straight from the
    // source and drop the memcpy.
    benchmark::DoNotOptimize(copy);
    uint64_t h = 0;
    for (size_t i = 0; i + 8 <= KEY; i += 8) {
      uint64_t w;
      memcpy(&w, copy + i, 8);
      h ^= w;
    }
    uint32_t tail;
    // Starts at byte 336, right after the 42 words, which holds only while KEY % 8 is 4. With 344
    // bytes it would fold the last four twice.
    memcpy(&tail, copy + KEY - 4, 4);
    benchmark::DoNotOptimize(h ^ tail);
  }
}

// Eight general stages reading every register kind, and a final combiner.
gpu::PixelKey CombinerKey8() {
  gpu::PixelKey k;
  // Clears padding as well as fields, so whatever is not set below is zero.
  memset(&k, 0, sizeof k);
  k.program = 1;
  k.combiners = 8 | 0x1000 | 0x10000;
  static const uint8_t inputs[12] = {0x0C, 0x1D, 0x28, 0x84, 0x09, 0x45, 0x2C, 0xCB, 0x01, 0x22, 0x13, 0x6D};
  // Packs four table entries, three apart and wrapping at 12, with the first in the top byte.
  // word(0, 0) takes entries 0, 3, 6, 9 and gives 0x0C842C22; word(0, 5) takes 5, 8, 11, 2 and
  // gives 0x45016D28.
  auto word = [](uint32_t n, uint32_t shift) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 4; i++) w = w << 8 | inputs[(n + 3 * i + shift) % 12];
    return w;
  };
  for (uint32_t n = 0; n < 8; n++) {
    k.rgb_in[n] = word(n, 0);
    k.alpha_in[n] = word(n, 5);
    // The low bits are the same for each stage and the upper ones vary with n: n = 3 gives 0x1ACCD
    // here and 0x40CD for alpha.
    k.rgb_out[n] = 0xC0 | 0xD | 0xC00 | (n % 4) << 15 | (n & 1) << 13;
    k.alpha_out[n] = 0xC0 | 0xD | (n & 2) << 13;
  }
  k.final_abcd = 0x0C0D0E04;
  k.final_efg = 0x0C041C80;
  // Five-bit fields holding 1, 1, 3, 1, the same as the first members of the TEX entries.
  k.tex_modes = 1 | 1 << 5 | 3 << 10 | 1 << 15;
  for (int s = 0; s < 4; s++) k.tex[s] = TEX[s];
  return k;
}

gpu::PixelKey FixedKey4() { return gpu::MakePixelKey(FixedState(), TEX); }

void BM_PixelHlslCombiners8(benchmark::State& state) {
  const gpu::PixelKey k = CombinerKey8();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::PixelHlsl(k));
}

void BM_CompilePixelCombiners8(benchmark::State& state) {
  CompileLoop(state, gpu::PixelHlsl(CombinerKey8()), false);
}

void BM_PixelHlslFixed4(benchmark::State& state) {
  const gpu::PixelKey k = FixedKey4();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::PixelHlsl(k));
}

void BM_CompilePixelFixed4(benchmark::State& state) {
  CompileLoop(state, gpu::PixelHlsl(FixedKey4()), false);
}

// Registration runs before main and takes the function's name, so renaming a function means
// changing the strings passed to print_ratio.
BENCHMARK(BM_Hash340);
BENCHMARK(BM_XorFold340);
BENCHMARK(BM_VertexProgramHlsl64);
BENCHMARK(BM_CompileVertexProgram64);
BENCHMARK(BM_FixedVertexHlslFourLights);
BENCHMARK(BM_CompileFixedFourLights);
BENCHMARK(BM_MakePixelKeyAndHash);
BENCHMARK(BM_CopyAndFold340);
BENCHMARK(BM_PixelHlslCombiners8);
BENCHMARK(BM_CompilePixelCombiners8);
BENCHMARK(BM_PixelHlslFixed4);
BENCHMARK(BM_CompilePixelFixed4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The first name is the numerator and the second the denominator, as in the label.
  reporter.print_ratio("hash of 340 bytes / XOR fold", "BM_Hash340", "BM_XorFold340", 3);
  reporter.print_ratio("64-instruction program text / its compilation", "BM_VertexProgramHlsl64",
                       "BM_CompileVertexProgram64", 0.02);
  reporter.print_ratio("four-light fixed text / its compilation", "BM_FixedVertexHlslFourLights",
                       "BM_CompileFixedFourLights", 0.02);
  reporter.print_ratio("pixel key and its hash / copying and folding 340 bytes", "BM_MakePixelKeyAndHash",
                       "BM_CopyAndFold340", 3);
  reporter.print_ratio("8-stage combiner text / its compilation", "BM_PixelHlslCombiners8",
                       "BM_CompilePixelCombiners8", 0.02);
  reporter.print_ratio("4-stage fixed-function text / its compilation", "BM_PixelHlslFixed4", "BM_CompilePixelFixed4",
                       0.02);
  benchmark::Shutdown();
  return 0;
}
