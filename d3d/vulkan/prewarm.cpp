// The prewarm thread: every module and pipeline the shipped seed and the
// player's recipe file describe is made before play needs it; later the
// same thread's slot makes every known pipeline again for a new sample
// count.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

namespace {

// Prewarm reads recipes from the seed file and then from the player's file, builds the shader
// modules, then the pipelines that need them, and last the same pipelines at the wanted sample
// count. The maps are shared with other threads, so cache_lock_ is held for lookups and insertions
// but not while compiling. Another thread may therefore add the same key in between; the later
// result is then destroyed. Setting stop_ ends the work between two items.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Vulkan's sample flags equal the counts they stand for, so s can be tested against the mask
// directly. Asking for 8 with a mask of 7 gives 4; 0 or less gives 1.
int32_t ReduceSamples(int32_t s, VkSampleCountFlags mask) {
  while (s > 1 && !(mask & static_cast<VkSampleCountFlags>(s))) s >>= 1;
  return s < 1 ? 1 : s;
}

bool CanOpen(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f) fclose(f);
  return f != nullptr;
}

}  // namespace

// Returns true only when this call put the key into pipelines_. It returns false if the key is
// there already, if either module is missing or null, or if another thread was first. Even on true
// *made can be null: a failed build is stored too and is not repeated here.
bool VulkanBackend::MakeAbsentPipeline(const PipelineKey& key, VkPipeline* made) {
  VkShaderModule vs, ps;
  {
    HostLocked hold(cache_lock_);
    auto v = modules_.find(key.vs), f = modules_.find(key.ps);
    if (pipelines_.count(key) || v == modules_.end() || f == modules_.end() || !v->second || !f->second) return false;
    vs = v->second;
    ps = f->second;
  }
  *made = MakePipeline(key, vs, ps);
  HostLocked hold(cache_lock_);
  if (pipelines_.try_emplace(key, *made).second) return true;
  if (*made) d_.vkDestroyPipeline(dev_, *made, nullptr);
  return false;
}

uint64_t VertexRecipeKey(const uint8_t* head, const uint32_t* words, uint32_t n) {
  const std::vector<uint32_t> program(words, words + n);
  // The program's hash, combined with the first two bytes, seeds a hash over the next eight. A set
  // byte 10 changes the key, so the variant passed through QuadHlsl gets a key of its own.
  uint64_t key = Hash(head + 2, 8, ProgramHash(program) ^ FileValue<uint16_t>(head));
  if (head[10]) key ^= 0xC3C30000ull;
  return key;
}

std::string VulkanBackend::SeedPath() {
  if (const char* seed = getenv("VXM_D3D_SEED")) return seed;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length it returned is what ends the path.
  std::string folder(exe, static_cast<size_t>(n));
  folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  const std::string installed = folder + "/../share/Vexmoor/d3d-seed.bin";
  // The second path is returned without a test; if nothing is there, the read in Prewarm fails and
  // the seed is skipped.
  return CanOpen(installed) ? installed : folder + "/share/Vexmoor/d3d-seed.bin";
}

void VulkanBackend::Prewarm() {
  std::vector<Recipe> list;
  std::vector<uint8_t> file;
  const std::string seed = SeedPath();
  if (!seed.empty() && ReadWholeFile(seed, file) && file.size() > 20 && memcmp(file.data(), CACHE_MAGIC, 8) == 0)
    ScanRecipes(file, false, &list);
  // Entries below this index came from the seed, the rest from the player's file. The last loop
  // uses it to add seed pipelines to the player's file when they are not yet recorded there.
  const size_t seeds = list.size();
  std::unordered_set<PipelineKey, PipelineKeyHash, PipelineKeyEq> recorded;
  if (!cache_dir_.empty() && ReadWholeFile(cache_dir_ + "/recipes.bin", file) && file.size() >= 8 &&
      memcmp(file.data(), CACHE_MAGIC, 8) == 0) {
    ScanRecipes(file, false, &list);
    for (size_t i = seeds; i < list.size(); i++) {
      if (list[i].kind == 'K' && list[i].payload.size() == sizeof(PipelineKey))
        recorded.insert(FileValue<PipelineKey>(list[i].payload.data()));
    }
  }
  {
    HostLocked hold(cache_lock_);
    for (const Recipe& r : list) {
      if (r.kind == 'K' && r.payload.size() == sizeof(PipelineKey))
        known_pipelines_.insert(FileValue<PipelineKey>(r.payload.data()));
    }
  }

  const auto start = std::chrono::steady_clock::now();
  uint32_t shaders = 0, pipelines = 0;
  bool xbe_read = false;
  std::vector<uint8_t> xbe;
  for (const Recipe& r : list) {
    // Pipelines wait for the second loop, since MakeAbsentPipeline needs both of their modules in
    // place.
    if (r.kind == 'K') continue;
    if (stop_) return;
    {
      HostLocked hold(cache_lock_);
      if (modules_.count(r.key)) continue;
    }
    const uint8_t* p = r.payload.data();
    const size_t size = r.payload.size();
    std::string text;
    bool vertex = true;
    if (r.kind == 'F' && size == 39) {
      FixedKey fixed;
      memcpy(&fixed, p + 11, sizeof fixed);
      text = FixedVertexHlsl(FileValue<uint16_t>(p), p[2] != 0, FileValue<uint64_t>(p + 3), fixed);
      if (p[2]) text = QuadHlsl(text);
    } else if (r.kind == 'P' && size == sizeof(PixelKey)) {
      text = PixelHlsl(FileValue<PixelKey>(p));
      vertex = false;
    } else if ((r.kind == 'V' && size > 14 && size == 15 + 4ull * FileValue<uint32_t>(p + 11)) ||
               (r.kind == 'W' && size == 19)) {
      // A V recipe carries its program in the payload from byte 15, so 100 words make 415 bytes. A
      // W recipe holds just an offset and a word count into a separate file.
      std::vector<uint32_t> words;
      if (r.kind == 'V') {
        words.resize(FileValue<uint32_t>(p + 11));
        memcpy(words.data(), p + 15, words.size() * 4);
      } else {
        if (!xbe_read) {
          // Set before the attempt, so a file that cannot be read is not tried again for each
          // recipe.
          xbe_read = true;
          if (const char* path = getenv("NV2A_SHADER_SEED_XBE")) ReadWholeFile(path, xbe);
        }
        // 64-bit values keep the bounds check from wrapping: 0xFFFFFFF0 plus 32 bytes is
        // 0x100000010, not 0x10.
        const uint64_t offset = FileValue<uint32_t>(p + 11), n = FileValue<uint32_t>(p + 15);
        if (offset + 4 * n > xbe.size()) continue;
        words.resize(n);
        memcpy(words.data(), xbe.data() + offset, n * 4);
      }
      // The key is worked out again from the words found, so a recipe whose program does not match
      // them is skipped.
      if (VertexRecipeKey(p, words.data(), static_cast<uint32_t>(words.size())) != r.key) continue;
      text = VertexProgramHlsl(words, FileValue<uint16_t>(p), FileValue<uint64_t>(p + 2));
      if (p[10]) text = QuadHlsl(text);
    } else {
      continue;
    }
    std::vector<uint32_t> spirv;
    // A failed compile is stored as a null module; MakeAbsentPipeline then refuses pipelines that
    // use it.
    VkShaderModule module = CompileCached(text, vertex, spirv) ? MakeModule(spirv) : VK_NULL_HANDLE;
    HostLocked hold(cache_lock_);
    if (!modules_.try_emplace(r.key, module).second) {
      if (module) d_.vkDestroyShaderModule(dev_, module, nullptr);
    } else {
      shaders++;
    }
  }
  for (size_t i = 0; i < list.size(); i++) {
    const Recipe& r = list[i];
    if (r.kind != 'K') continue;
    if (stop_) return;
    if (r.payload.size() != sizeof(PipelineKey)) continue;
    const PipelineKey key = FileValue<PipelineKey>(r.payload.data());
    VkPipeline pipeline;
    if (!MakeAbsentPipeline(key, &pipeline)) continue;
    pipelines++;
    if (pipeline) made_since_save_++;
    if (i < seeds && !recorded.count(key) && recipes_file_) CacheRecipe('K', 0, &key, sizeof key, recipes_file_);
  }
  prewarm_shaders_ = shaders;
  prewarm_pipelines_ = pipelines;
  const double seconds = Since(start);
  prewarm_us_ = static_cast<uint64_t>(seconds * 1e6);
  vxm_log("[D3D] shader cache: %u shaders and %u pipelines made ahead in %.1f s\n", shaders, pipelines, seconds);

  int32_t msaa = 1;
  nv2a_quality_get(nullptr, nullptr, nullptr, &msaa);
  const int32_t samples = ReduceSamples(msaa, sample_mask_);
  // This has to be set before the call, as MakeForSamples stops once samples_target_ differs from
  // its count.
  samples_target_ = samples;
  MakeForSamples(samples);
  prewarm_done_ = 1;
}

void VulkanBackend::MakeForSamples(int32_t count) {
  // The keys are gathered first because MakeAbsentPipeline takes the lock itself and inserts into
  // the map walked here.
  std::vector<PipelineKey> keys;
  {
    HostLocked hold(cache_lock_);
    for (const auto& [key, pipeline] : pipelines_) {
      const int32_t b = static_cast<int32_t>(key.samples);
      // Sample counts 0 and 1 both mean no multisampling, so neither is remade for the other.
      if (b == count || (count <= 1 && b <= 1)) continue;
      PipelineKey k = key;
      k.samples = static_cast<uint32_t>(count);
      // Keys that differ only in their sample count can yield the same k twice, such as 1x and 2x
      // entries when going to 4x; MakeAbsentPipeline turns the second away.
      if (!pipelines_.count(k)) keys.push_back(k);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  uint32_t made = 0;
  for (const PipelineKey& key : keys) {
    if (stop_ || samples_target_ != count) break;
    VkPipeline pipeline;
    if (MakeAbsentPipeline(key, &pipeline)) made++;
  }
  if (made)
    vxm_log("[D3D] shader cache: %u pipelines made for %ux anti-aliasing in %.1f s\n", made,
            static_cast<unsigned>(count), Since(start));
}

}  // namespace gpu::vkb
