// The pipeline lookup on lavapipe against the hashing it is meant to avoid or
// do once: an unchanged lookup against one XXH3 of a key (the whole per-draw
// bind beside it), a changed key that hits the cache against one XXH3 plus a
// bin walk by hand, and the prewarm's threads against one thread building
// the same recorded pipelines.
#include <benchmark/benchmark.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "nv2a/vulkan/pipelines.h"
#include "tests/kit/temp_dir.h"

namespace {

NV2ADeviceState* g_d;
NV2APgraphState* g_pg;
NV2AVkRendererState* g_r;

constexpr uint32_t KEY_REG = 0x1AA4;  // tells keys apart, no pipeline state

void mark_dirty(uint32_t reg) { g_pg->dirty_regs[reg >> 8] |= 1ull << ((reg & 0xFF) / 4); }

bool start(NV2AError** err) {
  g_d = nv2a_vk_state();
  g_d->vram.size = 128ull << 20;
  g_pg = &g_d->pgraph;
  g_r = new NV2AVkRendererState{};
  g_pg->renderer_state = g_r;
  g_config.validation = 0;
  g_config.surface_scale = 1;
  pgraph_vk_init_instance(g_pg, err);
  if (*err || !pgraph_vk_init_command_buffers(g_pg, err) || !pgraph_vk_init_buffers(g_d, err) ||
      !pgraph_vk_init_finish_sync(g_pg, err))
    return false;
  pgraph_vk_init_shaders(g_pg);
  pgraph_vk_init_pipelines(g_pg);
  g_r->color_format = VK_FORMAT_B8G8R8A8_UNORM;
  g_r->num_vertex_binding_descriptions = 1;
  g_r->vertex_binding_descriptions[0] = {0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
  for (uint32_t i = 0; i < 16; i++)
    g_r->vertex_attribute_descriptions[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
  g_r->num_vertex_attribute_descriptions = 16;
  return pgraph_vk_lookup_pipeline(g_pg, false);
}

void stop() {
  pgraph_vk_finish(g_pg, NV2A_VK_FINISH_FLUSH);
  pgraph_vk_finalize_pipelines(g_pg);
  pgraph_vk_finalize_shaders(g_pg);
  pgraph_vk_finalize_buffers(g_d);
  pgraph_vk_finalize_finish_sync(g_pg);
  pgraph_vk_finalize_command_buffers(g_pg);
  pgraph_vk_finalize_instance(g_pg);
}

void BM_KeyHash(benchmark::State& state) {
  NV2APipelineKey key;
  memset(&key, 1, sizeof key);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(XXH3_64bits(&key, sizeof key));
  }
}

void BM_LookupUnchanged(benchmark::State& state) {
  pgraph_vk_lookup_pipeline(g_pg, false);
  for (auto _ : state) benchmark::DoNotOptimize(pgraph_vk_lookup_bound_pipeline(g_pg));
}

void BM_PerDrawBind(benchmark::State& state) {
  for (auto _ : state) pgraph_vk_bind_shaders(g_pg);
}

// The floor of a changed key: one hash and the walk of its bin, by hand.
void BM_KeyHashAndBinWalk(benchmark::State& state) {
  const NV2APipelineKey& key = g_r->pipeline_entry->key;
  NV2ALru* lru = &g_r->pipelines->lru;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    const uint64_t h = XXH3_64bits(&key, sizeof key);
    NV2ALruNode* hit = nullptr;
    for (NV2ALruNode* n = lru->bins[h & (NV2A_LRU_BINS - 1)]; n && !hit; n = n->bin.next) {
      if (n->hash == h &&
          memcmp(&reinterpret_cast<NV2AVkPipelineEntry*>(n)->key, &key, sizeof key) == 0)
        hit = n;
    }
    benchmark::DoNotOptimize(hit);
  }
}

// Two keys that alternate: every lookup builds and hashes a key and hits.
void BM_ChangedStateHit(benchmark::State& state) {
  for (uint32_t v : {0u, 1u}) {
    g_pg->regs[KEY_REG] = v;
    mark_dirty(KEY_REG);
    pgraph_vk_lookup_bound_pipeline(g_pg);
  }
  uint32_t v = 0;
  for (auto _ : state) {
    g_pg->regs[KEY_REG] = v ^= 1;
    mark_dirty(KEY_REG);
    benchmark::DoNotOptimize(pgraph_vk_lookup_bound_pipeline(g_pg));
  }
}

BENCHMARK(BM_KeyHash);
BENCHMARK(BM_LookupUnchanged);
BENCHMARK(BM_PerDrawBind);
BENCHMARK(BM_KeyHashAndBinWalk);
BENCHMARK(BM_ChangedStateHit);

// Seconds to prewarm the files of dir with the threads that `processors`
// gets, on a fresh driver pipeline cache.
double prewarm_seconds(int processors, int* threads) {
  pgraph_vk_finalize_pipelines(g_pg);
  pgraph_vk_prewarm_set_processors(processors);
  const auto t0 = std::chrono::steady_clock::now();
  pgraph_vk_init_pipelines(g_pg);
  *threads = pgraph_vk_prewarm_threads_started();
  pgraph_vk_prewarm_wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Records n distinct draw pipelines (real blend differences) into dir.
void record(const std::string& dir, int n) {
  setenv("NV2A_SHADER_CACHE", dir.c_str(), 1);
  pgraph_vk_finalize_pipelines(g_pg);
  pgraph_vk_init_pipelines(g_pg);
  for (int i = 0; i < n; i++) {
    g_pg->regs[0x1804] = 1u << 3 | static_cast<uint32_t>(i % 16) << 4 | static_cast<uint32_t>(i / 16 % 16) << 8;
    mark_dirty(0x1804);
    pgraph_vk_lookup_pipeline(g_pg, false);
  }
  pgraph_vk_finish(g_pg, NV2A_VK_FINISH_FLUSH);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  unsetenv("NV2A_SHADER_CACHE");
  unsetenv("NV2A_NO_PREWARM");
  NV2AError* err = nullptr;
  if (!start(&err)) {
    fprintf(stderr, "bench_nv2a_pipelines: %s\n", err ? err->msg : "no pipeline");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("unchanged pipeline lookup / one XXH3 of the key", "BM_LookupUnchanged",
                       "BM_KeyHash", 0.5);
  const double bind = reporter.ns("BM_PerDrawBind"), hash = reporter.ns("BM_KeyHash");
  if (bind > 0 && hash > 0)
    printf("whole per-draw bind (uniform packing and hashing) / one XXH3 of the key: %.4gx\n",
           bind / hash);
  reporter.print_ratio("changed key hitting the cache / XXH3 plus bin walk", "BM_ChangedStateHit",
                       "BM_KeyHashAndBinWalk", 2.0);

  // Prewarm: once only (it builds every record twice at most).
  const int n = getenv("VXM_PREWARM_N") ? atoi(getenv("VXM_PREWARM_N")) : 48;
  testkit::TempDir dir;
  pgraph_vk_shader_cache_set_dir(dir.path().c_str());
  record(dir.path(), n);
  int threads = 0;
  prewarm_seconds(1, &threads);  // fills the SPIR-V file cache for both runs
  const double one = prewarm_seconds(1, &threads);
  const int procs = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const double many = prewarm_seconds(procs, &threads);
  printf("prewarm of %d pipelines: %.3f s on 1 thread, %.3f s on %d threads: %.3gx\n", n, one,
         many, threads, many / one);
  unsetenv("NV2A_SHADER_CACHE");
  pgraph_vk_shader_cache_set_dir(nullptr);
  stop();
  return 0;
}
