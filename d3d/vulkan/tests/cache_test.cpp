// The cache files on lavapipe: the scene set cold, warm and after damage
// (identical pictures, nothing made again when warm, lost records made
// again), SPIR-V records that fail the validator, pipeline-cache saves
// driven by presents, the prewarm's summary, and the re-make for a sample
// count.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "tests/kit/layout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gpu::vkb::PipelineKey;
using gpu::vkb::Recipe;

std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files[e->d_name] = vt::ReadFile(dir + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

Bytes ReadBytes(const std::string& path) {
  Bytes b;
  gpu::vkb::ReadWholeFile(path, b);
  return b;
}

void WriteBytes(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

std::vector<Recipe> Recipes(const Bytes& file) {
  std::vector<Recipe> out;
  if (file.size() >= 8) gpu::vkb::ScanRecipes(file, true, &out);
  return out;
}

// The last words of every key of a "spirv.bin".
std::map<uint64_t, std::vector<uint32_t>> Spirv(const Bytes& file) {
  std::map<uint64_t, std::vector<uint32_t>> out;
  if (file.size() >= 8)
    gpu::vkb::ScanSpirv(file.data(), file.size(), [&](uint64_t key, size_t at, uint32_t n) {
      out[key].resize(n);
      memcpy(out[key].data(), &file[at], 4ull * n);
    });
  return out;
}

std::set<std::string> RecipeSet(const std::vector<Recipe>& records) {
  std::set<std::string> out;
  for (const Recipe& r : records)
    out.insert(std::string(1, r.kind) + std::to_string(r.key) + ":" +
               std::string(r.payload.begin(), r.payload.end()));
  return out;
}

class CacheTest : public vt::OwnDeviceTest {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    ASSERT_TRUE(layout_.ok());
    cache_ = std::make_unique<testkit::EnvVar>("VXM_D3D_CACHE", (dir_ / "cache").c_str());
    seed_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SEED", (dir_ / "no-seed.bin").c_str());
    record_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SEED_RECORD", nullptr);
  }
  void WaitPrewarm() {
    for (int i = 0; i < 60000 && !b->prewarm_done_; i++) usleep(1000);
    ASSERT_EQ(b->prewarm_done_.load(), 1);
  }
  // Every scene (or the first `n`), each presented as a frame of its own and
  // dumped into folder `name`; the back end stays for the caller.
  std::map<std::string, std::string> Scenes(const std::string& name, bool wait, size_t n = 1000) {
    const std::string dir = dir_ / name;
    mkdir(dir.c_str(), 0755);
    Start();
    if (wait) WaitPrewarm();
    b->dump_dir_ = dir;
    scenes::Kit kit;
    kit.out = b.get();
    for (size_t i = 0; i < scenes::All().size() && i < n; i++) {
      const gpu::State s = scenes::All()[i].draw(kit);
      b->Present(s.render_target);
    }
    return Files(dir);
  }
  uint32_t Pipelines(uint32_t samples) {
    std::lock_guard<std::mutex> hold(b->cache_lock_);
    uint32_t n = 0;
    for (const auto& [key, p] : b->pipelines_) n += key.samples == samples && p;
    return n;
  }
  std::string Cache(const char* file) { return dir_ / (std::string("cache/") + file); }

  testkit::Layout layout_{testkit::layout_spec()};
  std::unique_ptr<testkit::EnvVar> cache_, seed_, record_;
};

TEST_F(CacheTest, ColdWarmAndDamaged) {
  const auto cold = Scenes("cold", true);
  ASSERT_EQ(cold.size(), 2 * scenes::All().size());
  b.reset();
  const Bytes spirv = ReadBytes(Cache("spirv.bin")), recipes = ReadBytes(Cache("recipes.bin"));
  const auto cold_spirv = Spirv(spirv);
  const auto cold_recipes = RecipeSet(Recipes(recipes));
  ASSERT_FALSE(cold_spirv.empty());
  ASSERT_FALSE(cold_recipes.empty());
  const Bytes blob = ReadBytes(Cache("pipelines.bin"));
  ASSERT_FALSE(blob.empty());

  {
    SCOPED_TRACE("warm");
    // Shaders made in the background, no frame budget: anything not made
    // ahead would be left out of its first frame.
    sync_.reset();
    sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", nullptr);
    testkit::EnvVar budget("VXM_D3D_COMPILE_BUDGET_MS", "0"), hitch("VXM_D3D_HITCHLOG", "1");
    testing::internal::CaptureStderr();
    const auto warm = Scenes("warm", true);
    const uint32_t worker = b->worker_made_;
    b.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(warm == cold) << "warm pictures differ";
    EXPECT_EQ(worker, 0u);
    // No draw left out. Point sprites' shaders have no recipes (their texts
    // are the draw's own), so their frame alone may still spend its time
    // making them from the SPIR-V file.
    EXPECT_EQ(log.find("draws left out"), std::string::npos) << log;
    size_t sprite_frame = 0;
    for (size_t i = 0; i < scenes::All().size(); i++)
      if (std::string(scenes::All()[i].name) == "point sprite") sprite_frame = i + 1;
    const std::string allowed = "[HITCH] frame " + std::to_string(sprite_frame) + ": ";
    for (size_t at = log.find("[HITCH]"); at != std::string::npos; at = log.find("[HITCH]", at + 1))
      EXPECT_EQ(log.compare(at, allowed.size(), allowed), 0) << log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(log.find("[DEFER]"), std::string::npos) << log;
    EXPECT_NE(log.find("[D3D] shader cache: "), std::string::npos) << log;
    EXPECT_EQ(ReadBytes(Cache("spirv.bin")), spirv) << "nothing compiled again";
    sync_.reset();  // before the next is made: each puts back what it found
    sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", "1");
  }
  for (uint32_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE("damage seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const size_t cut_spirv = 8 + rng() % (spirv.size() - 8), cut_recipes = 8 + rng() % (recipes.size() - 8);
    const Bytes s(spirv.begin(), spirv.begin() + static_cast<long>(cut_spirv));
    const Bytes r(recipes.begin(), recipes.begin() + static_cast<long>(cut_recipes));
    WriteBytes(Cache("spirv.bin"), s);
    WriteBytes(Cache("recipes.bin"), r);
    WriteBytes(Cache("pipelines.bin"), blob);
    const size_t keep_s = gpu::vkb::ScanSpirv(s.data(), s.size(), [](uint64_t, size_t, uint32_t) {});
    const size_t keep_r = gpu::vkb::ScanRecipes(r, true, nullptr);
    const auto pictures = Scenes("damaged" + std::to_string(seed), true);
    b.reset();
    for (const auto& [name, bytes] : cold) {
      auto it = pictures.find(name);
      EXPECT_TRUE(it != pictures.end() && it->second == bytes) << name << " differs after damage";
    }
    const Bytes s2 = ReadBytes(Cache("spirv.bin")), r2 = ReadBytes(Cache("recipes.bin"));
    ASSERT_GE(s2.size(), keep_s);
    ASSERT_GE(r2.size(), keep_r);
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + static_cast<long>(keep_s), s2.begin()))
        << "records before the damage are kept";
    EXPECT_TRUE(std::equal(r.begin(), r.begin() + static_cast<long>(keep_r), r2.begin()));
    EXPECT_EQ(Spirv(s2), cold_spirv) << "every lost shader made again";
    const auto again = RecipeSet(Recipes(r2));
    for (const std::string& rec : cold_recipes) EXPECT_TRUE(again.count(rec)) << "a recipe is lost: " << rec[0];
  }
}

// Every record's entry point flipped to an id past the bound: each is
// compiled again, and the layer (which validates every module made) sees
// no invalid module.
TEST_F(CacheTest, RecordsFailingTheValidatorAreCompiledAgain) {
  const auto cold = Scenes("cold", true, 3);
  b.reset();
  Bytes file = ReadBytes(Cache("spirv.bin"));
  const auto before = Spirv(file);
  size_t at = 8, flipped = 0;
  while (at + 12 <= file.size()) {
    uint32_t n;
    memcpy(&n, &file[at + 8], 4);
    uint32_t* w = reinterpret_cast<uint32_t*>(&file[at + 12]);
    for (size_t i = 5; i < n; i += w[i] >> 16) {
      if ((w[i] & 0xFFFF) == 15) {  // OpEntryPoint
        w[i + 2] ^= 1u << 12;
        flipped++;
        break;
      }
    }
    at += 12 + 4ull * n;
  }
  ASSERT_EQ(flipped, before.size());
  WriteBytes(Cache("spirv.bin"), file);
  testing::internal::CaptureStderr();
  const auto again = Scenes("again", true, 3);
  b.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(again == cold);
  EXPECT_NE(log.find("is not valid SPIR-V, compiled again"), std::string::npos) << log;
  const Bytes after = ReadBytes(Cache("spirv.bin"));
  EXPECT_EQ(Spirv(after), before) << "the fresh records replace the damaged ones";
  EXPECT_GT(after.size(), file.size());
}

TEST_F(CacheTest, PipelineSavesFollowPresents) {
  Start();
  scenes::Kit kit;
  kit.out = b.get();
  const std::string path = Cache("pipelines.bin");
  const gpu::State s = scenes::FlatQuads(kit);
  ASSERT_GT(b->made_since_save_.load(), 0u);
  auto present_at = [&](uint32_t frame) {
    b->frame_no_ = frame - 1;
    b->Present(s.render_target);
    ASSERT_EQ(b->frame_no_, frame);
    if (b->save_thread_.joinable()) b->save_thread_.join();
  };
  present_at(3600);
  EXPECT_FALSE(access(path.c_str(), F_OK) == 0) << "nothing before frame 3601";
  present_at(3601);
  EXPECT_TRUE(access(path.c_str(), F_OK) == 0);
  EXPECT_EQ(b->last_save_frame_, 3601u);
  remove(path.c_str());
  present_at(3601 + 30000);
  EXPECT_FALSE(access(path.c_str(), F_OK) == 0) << "no save without new pipelines";
  scenes::CombinerQuad(kit);
  ASSERT_GT(b->made_since_save_.load(), 0u);
  present_at(3601 + 18000);
  EXPECT_FALSE(access(path.c_str(), F_OK) == 0) << "the next save only after more than 18,000 frames";
  present_at(3601 + 18001);
  EXPECT_TRUE(access(path.c_str(), F_OK) == 0);
  // One save at a time: a running save keeps the next from starting.
  remove(path.c_str());
  scenes::Stencil(kit);
  b->saving_ = true;
  present_at(3601 + 18001 + 18001);
  EXPECT_EQ(b->last_save_frame_, 3601u + 18001);
  b->saving_ = false;
  EXPECT_FALSE(access(path.c_str(), F_OK) == 0);
  b.reset();
  EXPECT_TRUE(access(path.c_str(), F_OK) == 0) << "written at exit";
}

// Guards against the exit leaving the back end's threads running into the
// driver's exit destructors, waiting without bound for a busy one, or saving
// the pipeline cache beside a thread still at work on it: a busy thread
// (counted as the helpers count themselves) keeps the save away until the
// bound, then the next stop ends every thread and saves a whole file.
TEST_F(CacheTest, StopForExitEndsTheThreadsWithinItsBound) {
  Start();
  scenes::Kit kit;
  kit.out = b.get();
  const gpu::State s = scenes::FlatQuads(kit);
  const std::string path = Cache("pipelines.bin");
  b->frame_no_ = 3600;
  b->Present(s.render_target);  // starts a save on a thread of its own
  b->save_thread_.join();
  remove(path.c_str());

  b->helpers_busy_++;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b->StopForExit(50));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[D3D] exit with the shader cache's threads still busy after 50 ms"), std::string::npos) << log;
  EXPECT_FALSE(access(path.c_str(), F_OK) == 0) << "no save beside a busy thread";
  for (std::thread* t : {&b->prewarm_thread_, &b->compile_thread_, &b->save_thread_}) EXPECT_FALSE(t->joinable());

  b->helpers_busy_--;
  EXPECT_TRUE(b->StopForExit(5000));
  const Bytes blob = ReadBytes(path);
  ASSERT_GE(blob.size(), 8u);
  uint32_t header[2];
  memcpy(header, blob.data(), 8);
  EXPECT_EQ(header[1], 1u) << "a driver's header, version one";
  EXPECT_FALSE(access((path + ".tmp").c_str(), F_OK) == 0);
}

TEST_F(CacheTest, WrittenAtExitWithoutPipelinesAndRefusedBlobReplaced) {
  mkdir((dir_ / "cache").c_str(), 0755);
  const Bytes junk(100, 0xA5);
  WriteBytes(Cache("pipelines.bin"), junk);
  Start();
  ASSERT_NE(b->pipeline_cache_, VK_NULL_HANDLE) << "a refused blob gives an empty cache";
  b.reset();
  const Bytes blob = ReadBytes(Cache("pipelines.bin"));
  ASSERT_GE(blob.size(), 16u);
  uint32_t header[2];
  memcpy(header, blob.data(), 8);
  EXPECT_EQ(header[1], 1u) << "a driver's header, version one";
}

// "pipelines.bin" is the driver's blob for this very device (header,
// vendor, device and cache UUID), and the next start's cache is made from
// it: the driver hands back the same header.
TEST_F(CacheTest, PipelineBlobIsTheDevicesAndLoadsBack) {
  Start();
  scenes::Kit kit;
  kit.out = b.get();
  scenes::FlatQuads(kit);
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(b->phys_, &props);
  b.reset();
  const Bytes blob = ReadBytes(Cache("pipelines.bin"));
  VkPipelineCacheHeaderVersionOne header;
  ASSERT_GE(blob.size(), sizeof header);
  memcpy(&header, blob.data(), sizeof header);
  EXPECT_GE(header.headerSize, sizeof header);
  EXPECT_LE(header.headerSize, blob.size());
  EXPECT_EQ(header.headerVersion, VK_PIPELINE_CACHE_HEADER_VERSION_ONE);
  EXPECT_EQ(header.vendorID, props.vendorID);
  EXPECT_EQ(header.deviceID, props.deviceID);
  EXPECT_EQ(memcmp(header.pipelineCacheUUID, props.pipelineCacheUUID, VK_UUID_SIZE), 0);

  Start();
  size_t size = 0;
  ASSERT_EQ(b->d_.vkGetPipelineCacheData(b->dev_, b->pipeline_cache_, &size, nullptr), VK_SUCCESS);
  Bytes loaded(size);
  ASSERT_EQ(b->d_.vkGetPipelineCacheData(b->dev_, b->pipeline_cache_, &size, loaded.data()), VK_SUCCESS);
  ASSERT_GE(loaded.size(), sizeof header);
  EXPECT_EQ(memcmp(loaded.data(), blob.data(), sizeof header), 0);
}

TEST_F(CacheTest, NoFolderKeepsThePipelineCacheInMemory) {
  cache_.reset();
  testkit::EnvVar own("VXM_D3D_CACHE", nullptr), nv2a("NV2A_SHADER_CACHE", nullptr);
  Start();
  EXPECT_TRUE(b->cache_dir_.empty());
  EXPECT_NE(b->pipeline_cache_, VK_NULL_HANDLE);
  scenes::Kit kit;
  kit.out = b.get();
  scenes::FlatQuads(kit);
  b.reset();
  EXPECT_TRUE(Files(dir_.path()).count("cache") == 0);
}

// Without the cache files the compile worker still runs: a pipeline left
// to it under a zero budget appears in a later frame.
TEST_F(CacheTest, NoCacheStillMakesDeferredPipelines) {
  sync_.reset();
  sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", nullptr);
  testkit::EnvVar budget("VXM_D3D_COMPILE_BUDGET_MS", "0"), off("VXM_D3D_NO_CACHE", "1");
  Start();
  EXPECT_EQ(b->pipeline_cache_, VK_NULL_HANDLE);
  EXPECT_FALSE(b->prewarm_thread_.joinable());
  scenes::Kit kit;
  kit.out = b.get();
  uint32_t frame = 0;
  for (uint32_t f = 1; f <= 500 && !frame; f++) {
    const gpu::State s = scenes::FlatQuads(kit);
    if (b->drawn_ > 0) frame = f;
    b->Present(s.render_target);
    usleep(10000);
  }
  EXPECT_GT(frame, 1u);
}

// The prewarm of a seed and a recipe file made from a cold run.
class PrewarmTest : public CacheTest {
 protected:
  // The records of a cold run of the first `n` scenes, the cache emptied.
  std::vector<Recipe> ColdRecords(size_t n) {
    Scenes("cold", true, n);
    b.reset();
    const auto records = Recipes(ReadBytes(Cache("recipes.bin")));
    for (const char* f : {"spirv.bin", "recipes.bin", "pipelines.bin"}) remove(Cache(f).c_str());
    return records;
  }
  static Bytes File(const std::vector<Recipe>& records) {
    Bytes out(gpu::vkb::CACHE_MAGIC, gpu::vkb::CACHE_MAGIC + 8);
    for (const Recipe& r : records) {
      out.push_back(static_cast<uint8_t>(r.kind));
      const uint32_t len = static_cast<uint32_t>(r.payload.size());
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&r.key), reinterpret_cast<const uint8_t*>(&r.key) + 8);
      out.insert(out.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
      out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
  }
  // The counts a prewarm of `records` should give: distinct module keys,
  // and pipelines whose two modules are among them.
  static std::pair<uint32_t, uint32_t> Expected(const std::vector<Recipe>& records) {
    std::set<uint64_t> modules;
    for (const Recipe& r : records)
      if (r.kind != 'K') modules.insert(r.key);
    std::set<std::string> pipelines;
    for (const Recipe& r : records) {
      if (r.kind != 'K') continue;
      PipelineKey k;
      memcpy(&k, r.payload.data(), sizeof k);
      if (modules.count(k.vs) && modules.count(k.ps)) pipelines.insert(std::string(r.payload.begin(), r.payload.end()));
    }
    return {static_cast<uint32_t>(modules.size()), static_cast<uint32_t>(pipelines.size())};
  }
  std::pair<uint32_t, uint32_t> Prewarmed() {
    testkit::EnvVar seed("VXM_D3D_SEED", (dir_ / "seed.bin").c_str());
    Start();
    WaitPrewarm();
    const std::pair<uint32_t, uint32_t> counts{b->prewarm_shaders_, b->prewarm_pipelines_};
    b.reset();
    return counts;
  }
};

TEST_F(PrewarmTest, SeedAndRecipes) {
  const auto records = ColdRecords(scenes::All().size());
  ASSERT_FALSE(records.empty());
  // The seed holds the first half, the recipe file the rest.
  const size_t half = records.size() / 2;
  const std::vector<Recipe> seed(records.begin(), records.begin() + static_cast<long>(half));
  const std::vector<Recipe> rest(records.begin() + static_cast<long>(half), records.end());
  WriteBytes(dir_ / "seed.bin", File(seed));
  WriteBytes(Cache("recipes.bin"), File(rest));
  EXPECT_EQ(Prewarmed(), Expected(records));
  // The seed's pipelines that were made and were missing from the recipe
  // file were appended to it, each once, after the file's own records.
  std::set<uint64_t> modules;
  for (const Recipe& r : records)
    if (r.kind != 'K') modules.insert(r.key);
  std::vector<std::string> want;
  std::set<std::string> in_rest;
  for (const Recipe& r : rest)
    if (r.kind == 'K') in_rest.insert(std::string(r.payload.begin(), r.payload.end()));
  for (const Recipe& r : seed) {
    if (r.kind != 'K') continue;
    PipelineKey k;
    memcpy(&k, r.payload.data(), sizeof k);
    const std::string bytes(r.payload.begin(), r.payload.end());
    if (modules.count(k.vs) && modules.count(k.ps) && !in_rest.count(bytes)) want.push_back(bytes);
  }
  ASSERT_FALSE(want.empty());
  const auto after = Recipes(ReadBytes(Cache("recipes.bin")));
  ASSERT_EQ(after.size(), rest.size() + want.size());
  std::multiset<std::string> added, wanted(want.begin(), want.end());
  for (size_t i = rest.size(); i < after.size(); i++) {
    EXPECT_EQ(after[i].kind, 'K');
    added.insert(std::string(after[i].payload.begin(), after[i].payload.end()));
  }
  EXPECT_EQ(added, wanted);
}

TEST_F(PrewarmTest, NothingToMakeStillRunsTheSampleCountStep) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Prewarmed(), std::make_pair(0u, 0u));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[D3D] shader cache: 0 shaders and 0 pipelines made ahead in "), std::string::npos) << log;
}

TEST_F(PrewarmTest, WordsPastTheExecutableAndWrongKeysAreSkipped) {
  // The vertex-program scene: a 'V' recipe.
  auto records = ColdRecords(scenes::All().size());
  auto v = std::find_if(records.begin(), records.end(), [](const Recipe& r) { return r.kind == 'V'; });
  ASSERT_NE(v, records.end());
  const Bytes xbe(64, 0);
  WriteBytes(dir_ / "default.xbe", xbe);
  testkit::EnvVar exe("NV2A_SHADER_SEED_XBE", (dir_ / "default.xbe").c_str());
  const std::vector<Recipe> without = [&] {
    std::vector<Recipe> r;
    for (const Recipe& x : records)
      if (x.key != v->key || x.kind == 'K') r.push_back(x);
    return r;
  }();
  for (const char* how : {"past the end", "wrong key"}) {
    SCOPED_TRACE(how);
    std::vector<Recipe> seed = records;
    Recipe& w = *std::find_if(seed.begin(), seed.end(), [](const Recipe& r) { return r.kind == 'V'; });
    if (std::strcmp(how, "past the end") == 0) {
      uint32_t n;
      memcpy(&n, &w.payload[11], 4);
      w.kind = 'W';
      w.payload.resize(19);
      const uint32_t offset = 64 - 4 * n + 4;  // one word past the end
      memcpy(&w.payload[11], &offset, 4);
      memcpy(&w.payload[15], &n, 4);
    } else {
      w.key ^= 0x100;
    }
    WriteBytes(dir_ / "seed.bin", File(seed));
    for (const char* f : {"spirv.bin", "recipes.bin", "pipelines.bin"}) remove(Cache(f).c_str());
    EXPECT_EQ(Prewarmed(), Expected(without));
  }
}

TEST_F(CacheTest, MakeForSamples) {
  Scenes("cold", true);
  ASSERT_TRUE(b->sample_mask_ & VK_SAMPLE_COUNT_4_BIT);
  const uint32_t base = Pipelines(0) + Pipelines(1);
  ASSERT_GT(base, 0u);
  {
    SCOPED_TRACE("a key of sample count 0 against a target of 1");
    b->samples_target_ = 1;
    const size_t before = b->pipelines_.size();
    b->MakeForSamples(1);
    EXPECT_EQ(b->pipelines_.size(), before);
  }
  {
    SCOPED_TRACE("1 to 4 and back");
    b->samples_target_ = 4;
    b->MakeForSamples(4);
    EXPECT_EQ(Pipelines(4), base);
    b->samples_target_ = 1;
    b->MakeForSamples(1);
    EXPECT_EQ(Pipelines(4), base) << "pipelines made for 4 stay";
  }
}

// Through ReadQuality: 4 and then 1 at once stops the first re-make; what it
// made stays, and a later 4 makes only the rest.
TEST_F(CacheTest, QuickQualityChangesStopTheRunningRemake) {
  Scenes("cold", true);
  const uint32_t base = Pipelines(0) + Pipelines(1);
  ASSERT_GT(base, 1u);
  ASSERT_EQ(b->quality_samples_, 1);
  nv2a_set_quality(1, 0, 1, 4);
  b->ReadQuality();
  ASSERT_EQ(b->samples_target_.load(), 4);
  for (int i = 0; i < 60000 && Pipelines(4) == 0; i++) usleep(100);
  nv2a_set_quality(1, 0, 1, 1);
  b->ReadQuality();
  if (b->prewarm_thread_.joinable()) b->prewarm_thread_.join();
  const uint32_t made = Pipelines(4);
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, base);
  testing::internal::CaptureStderr();
  nv2a_set_quality(1, 0, 1, 4);
  b->ReadQuality();
  if (b->prewarm_thread_.joinable()) b->prewarm_thread_.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Pipelines(4), base);
  if (made < base) {
    EXPECT_NE(log.find("[D3D] shader cache: " + std::to_string(base - made) + " pipelines made for 4x anti-aliasing"),
              std::string::npos)
        << log;
  }
  nv2a_set_quality(1, 0, 1, 1);
}

}  // namespace
