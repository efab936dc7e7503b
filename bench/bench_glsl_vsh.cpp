// Vertex-shader generation against compiling its text with glslang, for a
// 40-slot vertex program and a fixed-function state with four lights:
// generation should stay a small part of a shader miss.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/ratio_reporter.h"
#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/vulkan/renderer.h"

namespace {

// 40 slots of a skinning-and-lighting style program: dot products of the
// inputs with constants, a paired RSQ, MADs into the outputs.
PGRAPHVshState program_state() {
  PGRAPHVshState s{};
  s.surface_scale_factor = 1;
  s.point_size = 1.0f;
  s.fog_enable = 1;
  s.fog_mode = 1;
  s.specular_enable = 1;
  s.program_length = 40;
  uint32_t x = 0x2468ACE1u;
  for (uint32_t i = 0; i < 40; i++) {
    // A deterministic spread of defined slots: MAC 1-12, every ILU, outputs
    // written through out_orb.
    x = x * 1664525u + 1013904223u;
    const uint32_t mac = 1 + i % 12, ilu = i % 8;
    s.program_data[i][1] = ilu << 25 | mac << 21 | (i * 3 % 96) << 13 | (i % 16) << 9 | 0x1B;
    s.program_data[i][2] = (x & 0xF0000000u) | 1u << 26 | 0x1B << 17 | (i % 12) << 13 | 2u << 11 |
                           0x1B << 2;
    s.program_data[i][3] = 1u << 30 | 3u << 28 | 0xCu << 24 | (i % 12) << 20 | 0x3u << 16 |
                           (i % 4 == 0 ? (0xFu << 12 | 1u << 11 | (3 + i % 10) << 3) : 0) |
                           (i == 39 ? 1u : 0u);
  }
  return s;
}

PGRAPHVshState ff_state() {
  PGRAPHVshState s{};
  s.surface_scale_factor = 1;
  s.point_size = 1.0f;
  s.fixed_function = 1;
  s.skinning = 3;
  s.normalize = 1;
  s.lighting = 1;
  s.light[0] = 1;
  s.light[1] = 2;
  s.light[2] = 3;
  s.light[3] = 2;
  s.specular_enable = 1;
  s.fog_enable = 1;
  s.fog_mode = 3;
  s.foggen = 2;
  s.texgen[0][0] = 3;
  s.texgen[0][1] = 3;
  s.texture_matrix_enable[0] = 1;
  return s;
}

const PGRAPHVshGlslOptions kOpts{1, 0, 1, 0, 0};

void gen(benchmark::State& state, const PGRAPHVshState& s) {
  for (auto _ : state) {
    PGRAPHShaderText* t = pgraph_glsl_gen_vsh(&s, kOpts);
    benchmark::DoNotOptimize(t->data);
    pgraph_shader_text_unref(t);
  }
}

void compile(benchmark::State& state, const PGRAPHVshState& s) {
  PGRAPHShaderText* t = pgraph_glsl_gen_vsh(&s, kOpts);
  pgraph_vk_init_glsl_compiler();
  pgraph_vk_shader_cache_set_dir(nullptr);
  for (auto _ : state) {
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(NV2A_GLSL_STAGE_VERTEX, t->data);
    if (!spv) {
      state.SkipWithError("the vertex shader does not compile");
      break;
    }
    nv2a_spirv_free(spv);
  }
  pgraph_vk_finalize_glsl_compiler();
  pgraph_shader_text_unref(t);
}

void BM_GenVshProgram(benchmark::State& state) { gen(state, program_state()); }
void BM_CompileVshProgram(benchmark::State& state) { compile(state, program_state()); }
void BM_GenVshFixed(benchmark::State& state) { gen(state, ff_state()); }
void BM_CompileVshFixed(benchmark::State& state) { compile(state, ff_state()); }

BENCHMARK(BM_GenVshProgram);
BENCHMARK(BM_CompileVshProgram);
BENCHMARK(BM_GenVshFixed);
BENCHMARK(BM_CompileVshFixed);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("40-slot program: generation / its glslang compile", "BM_GenVshProgram",
                       "BM_CompileVshProgram", 0.02);
  reporter.print_ratio("four-light fixed function: generation / its glslang compile",
                       "BM_GenVshFixed", "BM_CompileVshFixed", 0.02);
  benchmark::Shutdown();
  return 0;
}
