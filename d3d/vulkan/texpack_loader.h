// Replacement pictures of the game's textures (texture packs): one decoded
// picture, the DDS reader, and the loader with its worker, queue and
// byte-bounded least-recently-used cache. Pictures come through the NV2A
// renderer's replacement service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace gpu::vkb {

struct PackPic {
  uint8_t ok = 0;
  uint8_t kind = 0;  // 0 B, G, R, A bytes; 1, 2, 3 DXT1, DXT3, DXT5 blocks
  uint32_t width = 0, height = 0;
  uint32_t levels = 0;
  uint8_t opaque = 0;
  std::vector<uint8_t> data;       // every level, level 0 first
  std::vector<uint64_t> offsets;   // of each level in data
};

// A DDS file of the replacement `hash`; ok = 0 (and a line) when it cannot
// be used. Block pictures are decoded when the device lacks BC sampling.
std::shared_ptr<PackPic> ParseDds(uint64_t hash, const uint8_t* file, size_t size, bool blocks_ok);
// R, G, B, A pixels as a one-level picture.
std::shared_ptr<PackPic> PackFromRgba(const uint8_t* pixels, int width, int height);
// VXM_TEXPACK_CACHE_MB: MiB when 1 or more (low 31 bits), else 1024 MiB.
uint64_t PackBudget(const char* text);

class PackLoader {
 public:
  PackLoader(bool blocks_ok, uint64_t budget);
  ~PackLoader();
  PackLoader(const PackLoader&) = delete;
  PackLoader& operator=(const PackLoader&) = delete;

  // The cached picture (counted as used), or none with the hash queued
  // unless it is wanted already.
  std::shared_ptr<PackPic> Lookup(uint64_t hash);
  // The cached picture (counted as used), or none; queues nothing.
  std::shared_ptr<PackPic> Cached(uint64_t hash);
  // Reads and decodes one replacement through the service; never fails.
  std::shared_ptr<PackPic> Load(uint64_t hash);
  void Store(uint64_t hash, std::shared_ptr<PackPic> picture);

  struct Entry {
    std::shared_ptr<PackPic> picture;
    uint64_t used = 0;
  };
  const bool blocks_ok;
  const uint64_t budget;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<uint64_t> queue;
  std::set<uint64_t> wanted;
  std::unordered_map<uint64_t, Entry> cache;
  uint64_t total = 0, uses = 0;
  uint64_t loads = 0;  // Load calls (tests)
  bool stop = false;

 private:
  std::shared_ptr<PackPic> CachedLocked(uint64_t hash);
  void Work();
  std::thread worker_;
};

}  // namespace gpu::vkb
