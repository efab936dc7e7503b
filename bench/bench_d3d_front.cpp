// The Direct3D resource layer: level decoding against a plain copy of the
// same bytes, CPU vertex conversion against a copy of its source, and a
// direct vertex binding whose cost must not grow with the span it covers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "d3d/front/d3d_front.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"

namespace {

// Guest memory is 32 MiB, and the blocks placed in it must not overlap: the texels end at 0x100000
// + 4 MiB = 0x500000, below the vertices at 0x800000, and the widest vertex span, 65,536 x 16
// bytes, ends at 0x900000.
constexpr uint32_t RAM = 32u << 20;
constexpr uint32_t HDR = 0x2000, VB = 0x2100, TEXELS = 0x100000, VERTS = 0x800000;
constexpr uint32_t LEVEL = 1024 * 1024 * 4;

// Builds the texture header in guest memory and has the front end parse it, so guest RAM must be
// set up first. Each call overwrites the same header.
gpu::TextureDesc Describe(uint32_t format) {
  guest_write32(HDR, 0x00040001);
  guest_write32(HDR + 4, TEXELS);
  // The two tens are base-2 logarithms of the sides, 1 << 10 = 1024; with format 0x06 the word
  // comes to 0x0AA10620.
  guest_write32(HDR + 12, format << 8 | 1u << 16 | 10u << 20 | 10u << 24 | 0x20);
  guest_write32(HDR + 16, 0);
  gpu::TextureDesc d;
  gpu::Describe(HDR, d);
  return d;
}

// The floor for all three decoders. The 16-bit formats have only 2 MiB of texels, yet are measured
// against this same 4 MiB copy.
void BM_Memcpy4MiB(benchmark::State& st) {
  std::vector<uint8_t> out(LEVEL);
  for (auto _ : st) {
    memcpy(out.data(), guest_ptr(TEXELS), LEVEL);
    benchmark::DoNotOptimize(out.data());
  }
}

void Decode(benchmark::State& st, uint32_t format) {
  const gpu::TextureDesc d = Describe(format);
  std::vector<uint8_t> out;
  uint32_t pitch;
  for (auto _ : st) {
    gpu::DecodeLevel(d, 0, 0, guest_ptr(TEXELS), nullptr, out, pitch);
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_DecodeA8R8G8B8(benchmark::State& st) { Decode(st, 0x06); }
void BM_DecodeR5G6B5(benchmark::State& st) { Decode(st, 0x05); }
void BM_DecodeA4R4G4B4(benchmark::State& st) { Decode(st, 0x04); }

// Three registers (position, colour, one 2-float set) behind a stride the
// GPU cannot fetch.
constexpr uint32_t CPU_VERTICES = 10000, CPU_STRIDE = 26;

void CpuState(gpu::State& state) {
  guest_write32(VB, 0x80000001);
  guest_write32(VB + 4, VERTS);
  // Position takes 12 bytes, colour 4 and one texture set 8, 24 in all, so the stride of 26 leaves
  // two spare bytes and puts every second vertex off a 4-byte boundary.
  state.vertex_shader_handle = 0x2 | 0x40 | 0x100;
  state.stream[0] = {VB, CPU_STRIDE};
}

void BM_CpuSourceCopy(benchmark::State& st) {
  std::vector<uint8_t> out(CPU_VERTICES * CPU_STRIDE);
  for (auto _ : st) {
    memcpy(out.data(), guest_ptr(VERTS), out.size());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_AssembleCpu(benchmark::State& st) {
  auto state = std::make_unique<gpu::State>();
  CpuState(*state);
  gpu::Assembled out;
  for (auto _ : st) {
    gpu::Assemble(*state, 1, 0, CPU_VERTICES, nullptr, out);
    benchmark::DoNotOptimize(out.vertices.data());
  }
}

// 16,384 indices over a span of 16 or 65,536 vertices, both bound in place.
void Direct(benchmark::State& st, uint32_t span) {
  auto state = std::make_unique<gpu::State>();
  guest_write32(VB, 0x80000001);
  guest_write32(VB + 4, VERTS);
  state->vertex_shader_handle = 0x2 | 0x40;
  state->stream[0] = {VB, 16};
  std::vector<uint16_t> indices(16384);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint16_t(i * 7919 % span);
  // Index 0 is already 0, so forcing the highest index makes the span exact. With 65,536 the
  // second index would otherwise be 7919; with 16 it is 15 either way, as 7919 % 16 = 15.
  indices[1] = uint16_t(span - 1);
  gpu::Assembled out;
  for (auto _ : st) {
    gpu::Assemble(*state, 5, 0, uint32_t(indices.size() - 1), indices.data(), out);
    benchmark::DoNotOptimize(out.bindings[0].data);
  }
}
void BM_DirectSpan16(benchmark::State& st) { Direct(st, 16); }
void BM_DirectSpan65536(benchmark::State& st) { Direct(st, 65536); }

BENCHMARK(BM_Memcpy4MiB);
BENCHMARK(BM_DecodeA8R8G8B8);
BENCHMARK(BM_DecodeR5G6B5);
BENCHMARK(BM_DecodeA4R4G4B4);
BENCHMARK(BM_CpuSourceCopy);
BENCHMARK(BM_AssembleCpu);
BENCHMARK(BM_DirectSpan16);
BENCHMARK(BM_DirectSpan65536);

void Ratio(const RatioReporter& r, const char* what, const char* a, const char* floor, const char* target) {
  const double x = r.ns(a), f = r.ns(floor);
  // Prints nothing when either time is not above zero, which also rules out dividing by a zero
  // floor. The target is only text; no result is compared with it.
  if (x > 0 && f > 0) printf("%s: %.2fx%s\n", what, x / f, target);
}

}  // namespace

int main(int argc, char** argv) {
  testkit::GuestMemory memory(RAM);
  xbox_SetGuestRamForTest(RAM);
  // Wrapping multiplication spreads the values over 32 bits, the same in every run: offset 0 gives
  // 0, offset 4 gives 0x78DDE6C4.
  for (uint32_t i = 0; i < LEVEL; i += 4) guest_write32(TEXELS + i, i * 2654435761u);
  for (uint32_t i = 0; i < CPU_VERTICES * CPU_STRIDE + 4096; i += 4) guest_write32(VERTS + i, 0x3F800000 + i);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Ratio(reporter, "decode 1024x1024 A8R8G8B8 / memcpy 4 MiB", "BM_DecodeA8R8G8B8", "BM_Memcpy4MiB", " (target <= 3x)");
  Ratio(reporter, "decode 1024x1024 R5G6B5 / memcpy 4 MiB", "BM_DecodeR5G6B5", "BM_Memcpy4MiB", " (target <= 6x)");
  Ratio(reporter, "decode 1024x1024 A4R4G4B4 / memcpy 4 MiB", "BM_DecodeA4R4G4B4", "BM_Memcpy4MiB", " (target <= 6x)");
  Ratio(reporter, "CPU vertex conversion, 10,000 x 3 registers / memcpy of the source", "BM_AssembleCpu",
        "BM_CpuSourceCopy", "");
  Ratio(reporter, "direct binding, span 65,536 / span 16", "BM_DirectSpan65536", "BM_DirectSpan16",
        " (target <= 1.2x)");
  benchmark::Shutdown();
  xbox_SetGuestRamForTest(0);
  return 0;
}
