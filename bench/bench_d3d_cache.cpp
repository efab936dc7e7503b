// The cache files: the making time of a start of the scene set's shaders
// and pipelines warm against cold (lavapipe, own device, no validation),
// and the scene pipelines made with the loaded pipeline cache against none;
// opening a "spirv.bin" of 100,000 records against reading the file;
// validating a cached module against compiling its text. And a 2048 x 2048
// DXT5 replacement picture from request to ready against reading its file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "d3d/vulkan/texpack_loader.h"
#include "d3d/vulkan/vulkan_private.h"
#include "tests/kit/layout.h"
#include "tests/kit/temp_dir.h"

namespace {

using gpu::vkb::VulkanBackend;

testkit::TempDir* g_dir = nullptr;

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A start of the scene set into `cache`, the prewarm awaited. Returns the
// making time in microseconds: the prewarm's (its summary's time) and the
// driving thread's (each frame's, read before its present resets it).
uint64_t SceneStart(const std::string& cache, std::unique_ptr<VulkanBackend>& b, uint64_t* prewarm_us) {
  setenv("VXM_D3D_CACHE", cache.c_str(), 1);
  b = std::make_unique<VulkanBackend>();
  if (!b->Init(640, 480)) return 0;
  while (!b->prewarm_done_) std::this_thread::sleep_for(std::chrono::microseconds(200));
  scenes::Kit kit;
  kit.out = b.get();
  uint64_t frames_us = 0;
  for (const scenes::Scene& scene : scenes::All()) {
    const gpu::Surface target = scene.draw(kit).render_target;
    frames_us += b->frame_make_us_;
    b->Present(target);
  }
  *prewarm_us = b->prewarm_us_;
  return b->prewarm_us_ + frames_us;
}

// The iteration's time is the making time alone; the prewarm's share and
// the whole start (Init to destruction) are counters beside it.
void SceneStartMaking(benchmark::State& state, bool warm) {
  const std::string cache = *g_dir / (warm ? "warm" : "cold");
  std::unique_ptr<VulkanBackend> b;
  uint64_t prewarm_us = 0;
  if (warm) {
    testkit::remove_tree(cache);
    SceneStart(cache, b, &prewarm_us);  // filled once, outside the timing
    b.reset();
  }
  double prewarm_ms = 0, start_ms = 0;
  for (auto _ : state) {
    if (!warm) testkit::remove_tree(cache);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t making_us = SceneStart(cache, b, &prewarm_us);
    if (!b->dev_) state.SkipWithError("no Vulkan device");
    b.reset();
    start_ms += MsSince(start);
    prewarm_ms += static_cast<double>(prewarm_us) / 1000.0;
    state.SetIterationTime(static_cast<double>(making_us) / 1e6);
  }
  state.counters["prewarm_ms"] = benchmark::Counter(prewarm_ms, benchmark::Counter::kAvgIterations);
  state.counters["start_ms"] = benchmark::Counter(start_ms, benchmark::Counter::kAvgIterations);
}
void BM_SceneMakingCold(benchmark::State& state) { SceneStartMaking(state, false); }
void BM_SceneMakingWarm(benchmark::State& state) { SceneStartMaking(state, true); }

// Every pipeline of a warm start made again, with the pipeline cache loaded
// from "pipelines.bin" (argument 1) or none: what the driver's cache saves.
void BM_ScenePipelines(benchmark::State& state) {
  const std::string cache = *g_dir / "pipelines";
  std::unique_ptr<VulkanBackend> b;
  uint64_t prewarm_us;
  testkit::remove_tree(cache);
  SceneStart(cache, b, &prewarm_us);
  b.reset();
  SceneStart(cache, b, &prewarm_us);
  if (!b->dev_) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  size_t blob = 0;
  b->d_.vkGetPipelineCacheData(b->dev_, b->pipeline_cache_, &blob, nullptr);
  const VkPipelineCache loaded = b->pipeline_cache_;
  if (!state.range(0)) b->pipeline_cache_ = VK_NULL_HANDLE;
  for (auto _ : state) {
    for (const auto& [key, made] : b->pipelines_) {
      VkPipeline p = b->MakePipeline(key, b->modules_.at(key.vs), b->modules_.at(key.ps));
      if (p) b->d_.vkDestroyPipeline(b->dev_, p, nullptr);
    }
  }
  b->pipeline_cache_ = loaded;
  state.counters["pipelines"] = static_cast<double>(b->pipelines_.size());
  state.counters["blob_bytes"] = static_cast<double>(blob);
}

constexpr uint32_t RECORDS = 100000;

// 100,000 records of 64 words laid out like compiled modules, about four
// words an instruction (the scene set's modules average 4.4): a header, a
// capability, a memory model, decorations and two no-operations.
std::string BigSpirv() {
  const std::string dir = *g_dir / "big";
  const std::string path = dir + "/spirv.bin";
  if (access(path.c_str(), F_OK) == 0) return dir;
  gpu::vkb::MakeFolders(dir);
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(gpu::vkb::CACHE_MAGIC, 1, 8, f);
  std::vector<uint32_t> words = {0x07230203u, 0x00010300u, 0, 2, 0, 0x00020011u, 1, 0x0003000Eu, 0, 1};
  for (uint32_t location = 0; words.size() + 4 <= 62; location++)
    words.insert(words.end(), {0x00040047u, 1, 30, location});  // OpDecorate %1 Location
  words.resize(64, 0x00010000u);                                // OpNop
  const uint32_t n = 64;
  for (uint64_t key = 1; key <= RECORDS; key++) {
    fwrite(&key, 8, 1, f);
    fwrite(&n, 4, 1, f);
    fwrite(words.data(), 4, n, f);
  }
  fclose(f);
  return dir;
}

void BM_CacheOpen(benchmark::State& state) {
  const std::string dir = BigSpirv();
  setenv("VXM_D3D_CACHE", dir.c_str(), 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<VulkanBackend>();
    state.ResumeTiming();
    std::vector<uint8_t> blob;
    b->CacheOpenFiles(blob);
    state.PauseTiming();
    if (b->spirv_.size() != RECORDS) state.SkipWithError("records lost");
    b.reset();  // the maps' release is not part of the open
    state.ResumeTiming();
  }
}

void BM_ReadFile(benchmark::State& state) {
  const std::string path = BigSpirv() + "/spirv.bin";
  for (auto _ : state) {
    gpu::vkb::FileWords file;
    gpu::vkb::ReadFileWords(path, file);
    benchmark::DoNotOptimize(file.words.get());
  }
}

std::string Text() {
  gpu::FixedKey key{};
  return gpu::FixedVertexHlsl(0x0209, false, 0, key);
}

void BM_Validate(benchmark::State& state) {
  std::vector<uint32_t> words;
  vkr::Compile(Text(), true, words, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(gpu::vkb::SpirvValid(words));
}

void BM_Compile(benchmark::State& state) {
  const std::string text = Text();
  for (auto _ : state) {
    std::vector<uint32_t> words;
    benchmark::DoNotOptimize(vkr::Compile(text, true, words, nullptr));
  }
}

constexpr uint64_t PACK = 0xAA;
std::string g_pack_file;

// A 2048 x 2048 DXT5 file with its 12 levels.
void WritePack(const std::string& folder) {
  std::vector<uint8_t> file(128, 0);
  const uint32_t head[] = {0x20534444u, 124, 0x20000, 2048, 2048, 0, 0, 12};
  memcpy(file.data(), head, sizeof head);
  const uint32_t pf[] = {4, 0x35545844u};  // four-character code "DXT5"
  memcpy(&file[80], pf, sizeof pf);
  for (uint32_t l = 0; l < 12; l++) {
    const size_t side = std::max(1u, 2048u >> l), blocks = ((side + 3) / 4) * ((side + 3) / 4);
    file.resize(file.size() + blocks * 16, static_cast<uint8_t>(l));
  }
  g_pack_file = folder + "/00000000000000aa.dds";
  FILE* f = fopen(g_pack_file.c_str(), "wb");
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
}

void BM_PackRequestToReady(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto loader = std::make_unique<gpu::vkb::PackLoader>(true, 1ull << 30);
    state.ResumeTiming();
    loader->Lookup(PACK);
    while (!loader->Lookup(PACK)) std::this_thread::yield();
    state.PauseTiming();
    loader.reset();
    state.ResumeTiming();
  }
}

void BM_PackReadFile(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    gpu::vkb::ReadWholeFile(g_pack_file, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}

BENCHMARK(BM_SceneMakingCold)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneMakingWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScenePipelines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackRequestToReady)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackReadFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  unsetenv("VXM_RENDERER");
  unsetenv("NV2A_SHADER_CACHE");
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  testkit::TempDir dir;
  g_dir = &dir;
  setenv("VXM_D3D_SEED", (dir / "no-seed.bin").c_str(), 1);
  // Before anything asks the replacement service, which reads its folder once.
  gpu::vkb::MakeFolders(dir / "pack");
  WritePack(dir / "pack");
  setenv("NV2A_TEX_REPLACE", (dir / "pack").c_str(), 1);
  testkit::Layout layout{testkit::layout_spec()};
  if (!layout.ok()) {
    fprintf(stderr, "bench_d3d_cache: no memory layout\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("making time of the scene set, warm start / cold start", "BM_SceneMakingWarm/manual_time",
                       "BM_SceneMakingCold/manual_time", 0.05);
  // No target: where the warm making time goes on a driver whose cache
  // keeps no pipelines.
  reporter.print_ratio("scene pipelines, with the loaded pipeline cache / without", "BM_ScenePipelines/1",
                       "BM_ScenePipelines/0", 1);
  reporter.print_ratio("CacheOpen of 100,000 records / reading the file", "BM_CacheOpen", "BM_ReadFile", 3);
  reporter.print_ratio("validating a cached module / compiling its text", "BM_Validate", "BM_Compile", 0.10);
  reporter.print_ratio("2048 x 2048 DXT5 pack picture, request to ready / reading its file", "BM_PackRequestToReady",
                       "BM_PackReadFile", 2);
  benchmark::Shutdown();
  return 0;
}
