// Replacement pictures and their loader (see texpack_loader.h).
#include "d3d/vulkan/texpack_loader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "d3d/vulkan/vulkan_private.h"
#include "nv2a/vulkan/texpack.h"

namespace gpu::vkb {

namespace {

// Returns an empty picture instead of null, so the refusal can be cached and the file is not read
// again at each lookup.
std::shared_ptr<PackPic> Refused(uint64_t hash) {
  vxm_log("[D3D] texture pack: %016llx.dds is not DXT1/3/5 nor 32-bit\n", static_cast<unsigned long long>(hash));
  return std::make_shared<PackPic>();
}

bool AllOpaque(const uint8_t* bgra, size_t bytes) {
  for (size_t i = 3; i < bytes; i += 4)
    if (bgra[i] != 255) return false;
  return true;
}

}  // namespace

// Picks a kind from the header (0 for 32-bit pixels, 1 to 3 for DXT1, DXT3 and DXT5), counts the
// levels that are wholly present, then copies them and converts where needed. Pixels come out as
// B, G, R, A.
std::shared_ptr<PackPic> ParseDds(uint64_t hash, const uint8_t* file, size_t size, bool blocks_ok) {
  // The size test comes first; the header reads below all stay within these 128 bytes.
  if (size < 128 || memcmp(file, "DDS ", 4) != 0 || FileValue<uint32_t>(file + 4) != 124) return Refused(hash);
  const uint32_t flags = FileValue<uint32_t>(file + 8), height = FileValue<uint32_t>(file + 12), width = FileValue<uint32_t>(file + 16);
  uint32_t mips = (flags & 0x20000) ? FileValue<uint32_t>(file + 28) : 1;
  if (mips == 0) mips = 1;
  const uint32_t pf_flags = FileValue<uint32_t>(file + 80), bits = FileValue<uint32_t>(file + 88), red_mask = FileValue<uint32_t>(file + 92);
  const bool has_code = (pf_flags & 0x4) != 0;
  // Without the code flag the string stays empty, so leftover bytes in that field cannot select a
  // format.
  const std::string code = has_code ? std::string(reinterpret_cast<const char*>(file + 84), 4) : std::string();
  int kind = -1;
  bool swap = false, force_alpha = false;
  size_t data_at = 128;
  if (code == "DXT1") {
    kind = 1;
  } else if (code == "DXT3") {
    kind = 2;
  } else if (code == "DXT5") {
    kind = 3;
  } else if (code == "DX10") {
    // The DXGI format at 128 and the data at 148 serve every extended row.
    if (size < 148) return Refused(hash);
    data_at = 148;
    switch (FileValue<uint32_t>(file + 128)) {
      case 71: case 72: kind = 1; break;
      case 74: case 75: kind = 2; break;
      case 77: case 78: kind = 3; break;
      case 28: case 29: kind = 0; swap = true; break;
      case 87: case 91: kind = 0; break;
      default: break;
    }
  } else if (!has_code && (pf_flags & 0x40) && bits == 32) {
    kind = 0;
    // A red mask of 0xFF means red is in the first byte.
    swap = red_mask == 0xFF;
    force_alpha = !(pf_flags & 0x1);
  }
  // This limit also bounds the level arithmetic below.
  if (kind < 0 || width < 1 || width > 16384 || height < 1 || height > 16384) return Refused(hash);
  // Ends as the whole part of the base-2 logarithm of the larger side: 300 gives 8, so at most 9
  // levels.
  uint32_t log2 = 0;
  while ((2u << log2) <= std::max(width, height)) log2++;
  const uint32_t levels = std::min(mips, log2 + 1);
  auto pic = std::make_shared<PackPic>();
  uint64_t at = 0;
  const uint64_t have = size - data_at;
  for (uint32_t l = 0; l < levels; l++) {
    const uint64_t w = std::max(1u, width >> l), h = std::max(1u, height >> l);
    // Blocks are rounded up: a 10 x 6 DXT5 level is 3 * 2 * 16 = 96 bytes.
    const uint64_t bytes = kind == 0 ? w * h * 4 : ((w + 3) / 4) * ((h + 3) / 4) * (kind == 1 ? 8 : 16);
    // Levels lie back to back, so the first one that does not fit ends the chain.
    if (at + bytes > have) break;
    pic->offsets.push_back(at);
    at += bytes;
  }
  if (pic->offsets.empty()) return Refused(hash);
  pic->levels = static_cast<uint32_t>(pic->offsets.size());
  pic->width = width;
  pic->height = height;
  pic->kind = static_cast<uint8_t>(kind);
  pic->ok = 1;
  // levels and kind stay set while data and offsets are empty, so a user must not index offsets by
  // levels here. Such an entry costs nothing in the cache budget.
  if (std::max(width, height) > 8192) {
    // Kept for its size alone: the draw path refuses it as too large.
    pic->offsets.clear();
    return pic;
  }
  // Copied, because Load frees the file's bytes right after parsing.
  pic->data.assign(file + data_at, file + data_at + at);
  if (kind == 0) {
    for (size_t i = 0; i + 3 < pic->data.size(); i += 4) {
      if (swap) std::swap(pic->data[i], pic->data[i + 2]);
      if (force_alpha) pic->data[i + 3] = 255;
    }
    pic->opaque = AllOpaque(pic->data.data(), pic->data.size());
  } else {
    pic->opaque = kind == 1;
  }
  if (kind != 0 && !blocks_ok) {
    std::vector<uint8_t> decoded, level;
    std::vector<uint64_t> offsets;
    for (uint32_t l = 0; l < pic->levels; l++) {
      const uint32_t w = std::max(1u, width >> l), h = std::max(1u, height >> l);
      DecodeBlocks(kind, pic->data.data() + pic->offsets[l], w, h, level);
      // The offset is taken before the level is appended. The new list is kept apart because the
      // loop still reads the block offsets in pic.
      offsets.push_back(decoded.size());
      decoded.insert(decoded.end(), level.begin(), level.end());
    }
    pic->kind = 0;
    // Only the pixels of level 0 decide here.
    pic->opaque = AllOpaque(decoded.data(), static_cast<size_t>(width) * height * 4);
    pic->data = std::move(decoded);
    pic->offsets = std::move(offsets);
  }
  return pic;
}

// Takes a null pointer or an empty size as a failed load and returns a picture with ok 0. The
// pixels are copied and stay the caller's to free.
std::shared_ptr<PackPic> PackFromRgba(const uint8_t* pixels, int width, int height) {
  auto pic = std::make_shared<PackPic>();
  if (!pixels || width <= 0 || height <= 0) return pic;
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  pic->data.assign(pixels, pixels + bytes);
  for (size_t i = 0; i < bytes; i += 4) std::swap(pic->data[i], pic->data[i + 2]);
  pic->kind = 0;
  pic->width = static_cast<uint32_t>(width);
  pic->height = static_cast<uint32_t>(height);
  pic->levels = 1;
  pic->offsets = {0};
  pic->opaque = AllOpaque(pic->data.data(), bytes);
  pic->ok = 1;
  // As in ParseDds, a picture past 8192 keeps its size but no data.
  if (std::max(width, height) > 8192) {
    pic->data.clear();
    pic->offsets.clear();
  }
  return pic;
}

uint64_t PackBudget(const char* text) {
  const long long mb = text ? strtoll(text, nullptr, 10) : 0;
  return mb >= 1 ? static_cast<uint64_t>(mb & 0x7FFFFFFF) << 20 : 1024ull << 20;
}

PackLoader::PackLoader(bool blocks, uint64_t bytes) : blocks_ok(blocks), budget(bytes) {
  // Started in the body, when the members that Work uses have been constructed.
  worker_ = std::thread(&PackLoader::Work, this);
}

PackLoader::~PackLoader() {
  {
    std::lock_guard<std::mutex> hold(mutex);
    // Set under the mutex, so the worker cannot miss the wake-up between testing stop and going to
    // sleep. A load in progress is finished before join returns; hashes still queued are dropped.
    stop = true;
  }
  cv.notify_all();
  worker_.join();
}

// Unlike Lookup, a miss here does not queue a load.
std::shared_ptr<PackPic> PackLoader::Cached(uint64_t hash) {
  HostLocked hold(mutex);
  return CachedLocked(hash);
}

// The caller must hold the mutex. A hit also renews the entry's place in the eviction order.
std::shared_ptr<PackPic> PackLoader::CachedLocked(uint64_t hash) {
  auto it = cache.find(hash);
  if (it == cache.end()) return nullptr;
  it->second.used = ++uses;
  return it->second.picture;
}

// Does not wait for a load: a miss returns null, and the caller has to ask again later.
std::shared_ptr<PackPic> PackLoader::Lookup(uint64_t hash) {
  HostLocked hold(mutex);
  if (std::shared_ptr<PackPic> pic = CachedLocked(hash)) return pic;
  // A hash stays in wanted from here until Store, even after it has left the queue, so asking
  // again during its load does not queue it twice.
  if (wanted.insert(hash).second) {
    queue.push_back(hash);
    cv.notify_one();
  }
  return nullptr;
}

void PackLoader::Work() {
  for (;;) {
    uint64_t hash;
    {
      std::unique_lock<std::mutex> hold(mutex);
      cv.wait(hold, [&] { return stop || !queue.empty(); });
      if (stop) return;
      hash = queue.front();
      queue.pop_front();
    }
    // Runs without the lock, so reading and decoding do not hold up Lookup.
    Store(hash, Load(hash));
  }
}

std::shared_ptr<PackPic> PackLoader::Load(uint64_t hash) {
  {
    HostLocked hold(mutex);
    loads++;
  }
  // Kind 2 is read as raw DDS bytes and parsed here; other kinds arrive as decoded pixels, or
  // null.
  if (pgraph_vk_texpack_kind(hash) == 2) {
    size_t length = 0;
    uint8_t* bytes = pgraph_vk_texpack_read(hash, &length);
    if (!bytes) return std::make_shared<PackPic>();
    std::shared_ptr<PackPic> pic = ParseDds(hash, bytes, length, blocks_ok);
    pgraph_vk_texpack_free_read(bytes);
    return pic;
  }
  int width = 0, height = 0;
  uint8_t* pixels = pgraph_vk_texpack_load(hash, &width, &height);
  std::shared_ptr<PackPic> pic = PackFromRgba(pixels, width, height);
  if (pixels) pgraph_vk_texpack_free(pixels);
  return pic;
}

void PackLoader::Store(uint64_t hash, std::shared_ptr<PackPic> picture) {
  HostLocked hold(mutex);
  // Done under the same lock as the insertion below, so a Lookup finds the hash either wanted or
  // cached and cannot queue it in between.
  wanted.erase(hash);
  auto it = cache.find(hash);
  if (it != cache.end()) total -= it->second.picture->data.size();
  // Must read the size before picture is moved from in the next step.
  total += picture->data.size();
  cache[hash] = Entry{std::move(picture), ++uses};
  // The entry just stored is never picked, so it stays even when it alone exceeds the budget. The
  // size test guarantees that another entry exists for the search to find.
  while (total > budget && cache.size() > 1) {
    auto oldest = cache.end();
    for (auto e = cache.begin(); e != cache.end(); ++e)
      if (e->first != hash && (oldest == cache.end() || e->second.used < oldest->second.used)) oldest = e;
    total -= oldest->second.picture->data.size();
    // Drops only the cache's reference; whoever still holds the shared pointer keeps the picture.
    cache.erase(oldest);
  }
}

}  // namespace gpu::vkb
