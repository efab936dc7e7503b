// The cache files: "spirv.bin" (SPIR-V by the hash of its text),
// "recipes.bin" (what every module and pipeline is made from), the driver's
// "pipelines.bin", and the seed-record file. Damaged tails are cut off at
// open; records are appended and flushed one by one, so a crash loses at
// most the record being written.
#include <spirv-tools/libspirv.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

namespace {

bool IsMagic(const uint8_t* file, size_t size, size_t at) {
  return size - at >= 8 && memcmp(file + at, CACHE_MAGIC, 8) == 0;
}

// The structure of `n` words stored at `p`, read unaligned: header, first
// word, instruction lengths none 0 and the last ending exactly at the end.
bool WellFormed(const uint8_t* p, size_t n) {
  if (n < 5 || FileValue<uint32_t>(p) != 0x07230203u) return false;
  size_t at = 5;
  while (at < n) {
    const uint32_t count = FileValue<uint32_t>(p + 4 * at) >> 16;
    if (count == 0 || count > n - at) return false;
    at += count;
  }
  return true;
}

// Reads the whole file into the storage `place` gives for its size.
bool ReadInto(const std::string& path, const std::function<uint8_t*(size_t)>& place) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? ftell(f) : -1;
  ok = size >= 0 && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    const size_t n = static_cast<size_t>(size);
    ok = fread(place(n), 1, n, f) == n;
  }
  fclose(f);
  return ok;
}

// Writes `size` bytes to `path`.tmp and renames it over `path`; the
// temporary file goes when anything fails, leaving `path` as it was.
bool ReplaceFile(const std::string& path, const void* data, size_t size) {
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool written = fwrite(data, 1, size, f) == size;
  const bool closed = fclose(f) == 0;
  if (written && closed && rename(tmp.c_str(), path.c_str()) == 0) return true;
  remove(tmp.c_str());
  return false;
}

// A file that does not begin with the magic is deleted (started afresh);
// one whose records stop before its end is cut back to the good prefix.
void CheckFile(const std::string& dir, const char* name, const uint8_t* file, size_t size,
               const std::function<size_t()>& scan) {
  const std::string path = dir + "/" + name;
  if (size == 0) return;
  if (size < 8 || memcmp(file, CACHE_MAGIC, 8) != 0) {
    remove(path.c_str());
    return;
  }
  const size_t end = scan();
  if (end >= size) return;
  vxm_log("[D3D] shader cache: %s damaged at %zu of %zu bytes, kept up to there\n", name, end, size);
  ReplaceFile(path, file, end);
}

FILE* OpenAppend(const std::string& path) {
  FILE* f = fopen(path.c_str(), "ab");
  if (!f) return nullptr;
  fseek(f, 0, SEEK_END);
  if (ftell(f) == 0) {
    fwrite(CACHE_MAGIC, 1, 8, f);
    fflush(f);
  }
  return f;
}

void WriteRecipe(FILE* f, char kind, uint64_t key, const void* payload, uint32_t length) {
  fwrite(&kind, 1, 1, f);
  fwrite(&key, 8, 1, f);
  fwrite(&length, 4, 1, f);
  fwrite(payload, 1, length, f);
  fflush(f);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  const bool ok = ReadInto(path, [&](size_t n) {
    out.resize(n);
    return out.data();
  });
  if (!ok) out.clear();
  return ok;
}

bool ReadFileWords(const std::string& path, FileWords& out) {
  out = {};
  const bool ok = ReadInto(path, [&](size_t n) {
    // Not zero-filled: every byte is read over.
    out.words.reset(new uint32_t[(n + 3) / 4]);
    out.size = n;
    return reinterpret_cast<uint8_t*>(out.words.get());
  });
  if (!ok) out = {};
  return ok;
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SpirvWellFormed(const uint32_t* words, size_t n) {
  return WellFormed(reinterpret_cast<const uint8_t*>(words), n);
}

bool SpirvValid(const std::vector<uint32_t>& words) {
  // One validator a thread: making it costs as much as a small module's
  // validation. Friendly names serve only the messages, which nobody reads,
  // and building them costs a third of the time.
  struct Validator {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_1};
    spvtools::ValidatorOptions options;
    Validator() {
      tools.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&, const char*) {});
      options.SetFriendlyNames(false);
    }
  };
  thread_local Validator v;
  return v.tools.Validate(words.data(), words.size(), v.options);
}

size_t ScanSpirv(const uint8_t* file, size_t size,
                 const std::function<void(uint64_t key, size_t at, uint32_t n)>& record) {
  size_t at = 8;
  while (size - at >= 12) {
    if (IsMagic(file, size, at)) {
      at += 8;
      continue;
    }
    const uint32_t n = FileValue<uint32_t>(file + at + 8);
    const uint8_t* words = file + at + 12;
    if (n == 0 || n > (size - at - 12) / 4 || !WellFormed(words, n)) return at;
    record(FileValue<uint64_t>(file + at), at + 12, n);
    at += 12 + static_cast<size_t>(n) * 4;
  }
  return at;  // short of the size with 1 to 11 bytes left over
}

size_t ScanRecipes(const std::vector<uint8_t>& file, bool check_kinds, std::vector<Recipe>* records) {
  size_t at = 8;
  while (file.size() - at >= 13) {
    if (IsMagic(file.data(), file.size(), at)) {
      at += 8;
      continue;
    }
    const char kind = static_cast<char>(file[at]);
    if (check_kinds && !strchr("VWFPK", kind)) return at;
    const uint32_t length = FileValue<uint32_t>(&file[at + 9]);
    if (length > file.size() - at - 13) return at;
    if (records) {
      records->push_back(Recipe{kind, FileValue<uint64_t>(&file[at + 1]), {}});
      records->back().payload.assign(file.begin() + static_cast<ptrdiff_t>(at + 13),
                                     file.begin() + static_cast<ptrdiff_t>(at + 13 + length));
    }
    at += 13 + length;
  }
  return at;
}

void VulkanBackend::CacheOpen() {
  std::vector<uint8_t> blob;
  CacheOpenFiles(blob);
  CachePipelineCache(blob);
  if (!vxm_env_set("VXM_D3D_NO_PREWARM")) prewarm_thread_ = Helper([this] { Prewarm(); });
}

void VulkanBackend::CacheOpenFiles(std::vector<uint8_t>& blob) {
  blob.clear();
  const char* own = getenv("VXM_D3D_CACHE");
  const char* nv2a = getenv("NV2A_SHADER_CACHE");
  cache_dir_ = own ? own : nv2a ? std::string(nv2a) + "/d3d" : std::string();
  // The parents too: the NV2A renderer makes its own folder only when it
  // compiles, which it never does while the Direct3D back end draws.
  if (!cache_dir_.empty() && !MakeFolders(cache_dir_))
    vxm_log("[D3D] shader cache: cannot make %s: %s\n", cache_dir_.c_str(), strerror(errno));
  if (!cache_dir_.empty()) {
    // The words stay where they were read: the map points into the file.
    ReadFileWords(cache_dir_ + "/spirv.bin", spirv_read_);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(spirv_read_.words.get());
    CheckFile(cache_dir_, "spirv.bin", bytes, spirv_read_.size, [&] {
      // Buckets for records far smaller than a typical module: rehashing
      // costs more than the empty buckets.
      spirv_.reserve(spirv_read_.size / 256);
      return ScanSpirv(bytes, spirv_read_.size, [&](uint64_t key, size_t at, uint32_t n) {
        // A later record of a key replaces an earlier one.
        SpirvWords& entry = spirv_[key];
        entry = SpirvWords{spirv_read_.words.get() + at / 4, n, true, {}};
      });
    });
    std::vector<uint8_t> recipes;
    ReadWholeFile(cache_dir_ + "/recipes.bin", recipes);
    CheckFile(cache_dir_, "recipes.bin", recipes.data(), recipes.size(),
              [&] { return ScanRecipes(recipes, true, nullptr); });
    recipes_file_ = OpenAppend(cache_dir_ + "/recipes.bin");
    spirv_file_ = OpenAppend(cache_dir_ + "/spirv.bin");
    ReadWholeFile(cache_dir_ + "/pipelines.bin", blob);
  }
  if (const char* seed = getenv("VXM_D3D_SEED_RECORD")) seed_file_ = OpenAppend(seed);
}

void VulkanBackend::CachePipelineCache(const std::vector<uint8_t>& blob) {
  VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  ci.initialDataSize = blob.size();
  ci.pInitialData = blob.empty() ? nullptr : blob.data();
  if (d_.vkCreatePipelineCache(dev_, &ci, nullptr, &pipeline_cache_) == VK_SUCCESS) return;
  pipeline_cache_ = VK_NULL_HANDLE;
  ci.initialDataSize = 0;
  ci.pInitialData = nullptr;
  if (!VKB_CHECK(d_.vkCreatePipelineCache(dev_, &ci, nullptr, &pipeline_cache_))) pipeline_cache_ = VK_NULL_HANDLE;
}

void VulkanBackend::CacheRecipe(char kind, uint64_t key, const void* payload, uint32_t length, FILE* file) {
  HostLocked hold(cache_lock_);
  if (file) {
    WriteRecipe(file, kind, key, payload, length);
    return;
  }
  if (recipes_file_) WriteRecipe(recipes_file_, kind, key, payload, length);
  if (!seed_file_) return;
  if (kind != 'V') {
    WriteRecipe(seed_file_, kind, key, payload, length);
    return;
  }
  // The seed holds none of the game's code: a program is named by its place
  // in the player's own executable, and one not found there is left out.
  if (!seed_xbe_read_) {
    seed_xbe_read_ = true;
    if (const char* xbe = getenv("NV2A_SHADER_SEED_XBE")) ReadWholeFile(xbe, seed_xbe_);
  }
  const uint8_t* head = static_cast<const uint8_t*>(payload);
  if (length < 15 || seed_xbe_.empty()) return;
  const uint32_t n = FileValue<uint32_t>(head + 11);
  if (n == 0 || length != 15 + 4ull * n) return;
  const void* found = memmem(seed_xbe_.data(), seed_xbe_.size(), head + 15, 4ull * n);
  if (!found) return;
  uint8_t w[19];
  memcpy(w, head, 11);
  const uint32_t offset = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - seed_xbe_.data());
  memcpy(w + 11, &offset, 4);
  memcpy(w + 15, &n, 4);
  WriteRecipe(seed_file_, 'W', key, w, sizeof w);
}

void VulkanBackend::CacheSavePipelines() {
  if (cache_dir_.empty() || !pipeline_cache_) return;
  VkPipelineCache merged = VK_NULL_HANDLE;
  VkPipelineCacheCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  if (VKB_CHECK(d_.vkCreatePipelineCache(dev_, &ci, nullptr, &merged)) &&
      !VKB_CHECK(d_.vkMergePipelineCaches(dev_, merged, 1, &pipeline_cache_))) {
    d_.vkDestroyPipelineCache(dev_, merged, nullptr);
    merged = VK_NULL_HANDLE;
  }
  const VkPipelineCache source = merged ? merged : pipeline_cache_;
  size_t size = 0;
  if (VKB_CHECK(d_.vkGetPipelineCacheData(dev_, source, &size, nullptr)) && size) {
    std::vector<uint8_t> data(size);
    if (VKB_CHECK(d_.vkGetPipelineCacheData(dev_, source, &size, data.data())))
      ReplaceFile(cache_dir_ + "/pipelines.bin", data.data(), size);
  }
  if (merged) d_.vkDestroyPipelineCache(dev_, merged, nullptr);
}

void VulkanBackend::CacheSavePipelinesSoon(uint32_t frame) {
  if (made_since_save_.load() == 0) return;
  const uint32_t wait = last_save_frame_ == 0 ? 3600 : 18000;
  if (frame - last_save_frame_ <= wait) return;
  if (saving_.exchange(true)) return;
  if (save_thread_.joinable()) save_thread_.join();
  last_save_frame_ = frame;
  made_since_save_ = 0;
  save_thread_ = Helper([this] {
    CacheSavePipelines();
    saving_ = false;
  });
}

void VulkanBackend::CacheClose() {
  if (save_thread_.joinable()) save_thread_.join();
  if (dev_) {
    last_save_frame_ = frame_no_;
    made_since_save_ = 0;
    CacheSavePipelines();
  }
  for (FILE** f : {&spirv_file_, &recipes_file_, &seed_file_}) {
    if (*f) fclose(*f);
    *f = nullptr;
  }
}

}  // namespace gpu::vkb
