// The shader state's dirty check on an unchanged state (what every draw pays)
// against a bytewise compare of the record, and pixel-shader generation
// against compiling the text it makes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/ratio_reporter.h"
#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/device/nv2a_private.h"
#include "nv2a/vulkan/renderer.h"

namespace {

// A state as a game leaves it between draws: four combiner stages, two
// textures, fog, fixed function.
NV2APgraphState* drawing_state() {
  // The initializer runs once, on the first call, and the object is never freed. Every caller gets
  // the same pointer, so a benchmark that wrote to these registers would change the input of those
  // that run after it.
  static NV2APgraphState* pg = [] {
    auto* p = new NV2APgraphState();
    p->surface_layout.zeta_format = 2;
    p->open_primitive = 5;
    p->regs[0x1940] = 4 | 1u << 12;
    // Each stage's registers lie 4 bytes apart: k = 3 writes 0x190C, 0x192C, 0x18CC and 0x18EC.
    // Only the first of the four values differs from stage to stage.
    for (uint32_t k = 0; k < 4; k++) {
      p->regs[0x1900 + 4 * k] = 0x08040C00 + k;
      p->regs[0x1920 + 4 * k] = 0xC0 | 0xD00;
      p->regs[0x18C0 + 4 * k] = 0x18141C00;
      p->regs[0x18E0 + 4 * k] = 0xC0;
    }
    p->regs[0x1944] = 0x000C0020 | 0x03u << 24;
    p->regs[0x1948] = 0x00001C00;
    p->regs[0x199C] = 1 | 1u << 5;
    p->regs[0x19CC] = p->regs[0x19D0] = 1u << 30;
    p->regs[0x1A04] = p->regs[0x1A08] = 0x06u << 8 | 2u << 6 | 1u << 3;
    p->regs[0x1958] = 1u << 8 | 1u << 7;
    return p;
  }();
  return pg;
}

void BM_Memcmp2768(benchmark::State& state) {
  auto a = std::make_unique<PGRAPHShaderState>();
  auto b = std::make_unique<PGRAPHShaderState>();
  // Equal bytes throughout, padding included, so memcmp has to read the whole record; an early
  // difference would end it sooner and lower the floor.
  memset(a.get(), 0x5A, sizeof *a);
  memset(b.get(), 0x5A, sizeof *b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.get());
    benchmark::DoNotOptimize(b.get());
    benchmark::DoNotOptimize(memcmp(a.get(), b.get(), sizeof *a));
  }
}

// Per draw: the check, and a capture only when it says so (never here).
void BM_DirtyCheckUnchanged(benchmark::State& state) {
  NV2APgraphState* pg = drawing_state();
  PGRAPHShaderState s = pgraph_glsl_get_shader_state(pg);
  // Cleared after the capture, so that the loop starts with s matching pg and no change pending.
  pgraph_clear_dirty_reg_map(pg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pg);
    if (pgraph_glsl_check_shader_state_dirty(pg, &s)) s = pgraph_glsl_get_shader_state(pg);
    benchmark::DoNotOptimize(s.psh.combiner_control);
  }
}

PGRAPHPshState typical_pixel_state() { return pgraph_glsl_get_shader_state(drawing_state()).psh; }

void BM_GenPsh(benchmark::State& state) {
  const PGRAPHPshState s = typical_pixel_state();
  for (auto _ : state) {
    PGRAPHShaderText* t = pgraph_glsl_gen_psh(&s, PGRAPHPshGlslOptions{1, {}, 1}, 2);
    benchmark::DoNotOptimize(t->data);
    pgraph_shader_text_unref(t);
  }
}

void BM_CompilePsh(benchmark::State& state) {
  const PGRAPHPshState s = typical_pixel_state();
  // Made once, outside the timed loop, from the same state and options as in BM_GenPsh, so the
  // ratio sets generation and compilation of one shader side by side.
  PGRAPHShaderText* t = pgraph_glsl_gen_psh(&s, PGRAPHPshGlslOptions{1, {}, 1}, 2);
  pgraph_vk_init_glsl_compiler();
  // The timed call goes through the shader cache, and a hit would time a lookup instead of a
  // compile.
  pgraph_vk_shader_cache_set_dir(nullptr);
  for (auto _ : state) {
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv_cached(NV2A_GLSL_STAGE_FRAGMENT, t->data);
    // SkipWithError does not leave the loop by itself; the break does, and still reaches the
    // cleanup below.
    if (!spv) {
      state.SkipWithError("the typical pixel shader does not compile");
      break;
    }
    nv2a_spirv_free(spv);
  }
  pgraph_vk_finalize_glsl_compiler();
  pgraph_shader_text_unref(t);
}

BENCHMARK(BM_Memcmp2768);
BENCHMARK(BM_DirtyCheckUnchanged);
BENCHMARK(BM_GenPsh);
BENCHMARK(BM_CompilePsh);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ratios need the times the reporter gathered, so they come after the run, and the names must
  // match the registered functions.
  reporter.print_ratio("dirty check of an unchanged state / memcmp 2768 bytes",
                       "BM_DirtyCheckUnchanged", "BM_Memcmp2768", 2);
  reporter.print_ratio("pixel shader generation / its glslang compile", "BM_GenPsh",
                       "BM_CompilePsh", 0.02);
  benchmark::Shutdown();
  return 0;
}
