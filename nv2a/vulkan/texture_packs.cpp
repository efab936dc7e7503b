// Replacement textures and dumps. Ids come from content and shape; files
// are found once by a scan of the replacement folder; pictures registered in
// memory live in 96 slots reused round robin; PNG dumps are encoded and
// written on the "texdump" thread, never on a rendering thread.
#include <dirent.h>
#include <pthread.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <volk.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <strings.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/device/nv2a_texture.h"
#include "nv2a/vulkan/texpack.h"
#include "runtime/vcpu.h"

namespace {

// Gives textures 64-bit ids, finds replacement pictures for those ids in a folder or in memory,
// and writes seen textures out as PNG or raw files. init() reads the environment once, scans the
// folder and starts the dump thread; functions that call only tp() work with whatever is already
// there. An id with top byte 0xFE can name a memory slot, which is tried before the file map. One
// mutex guards slots, dump sets and queue, while slot ids and the slot count are also atomic for
// lookups without it. Dump callers convert and queue texels; the thread encodes, writes and frees
// them.
constexpr int SLOTS = 96;

// Matched by guest address, length and content hash. pixels is a malloc'ed copy of width * height
// * 4 bytes that the slot owns until it is overwritten.
struct Slot {
  uint64_t address;
  uint64_t hash;
  std::atomic<uint64_t> id;  // read without the mutex by the liveness test
  uint32_t length;
  int width, height;
  uint8_t* pixels;
};

// pixels is malloc'ed R, G, B, A data owned by the item, so whoever pops it must free it.
struct DumpItem {
  uint64_t id;
  int width, height;
  uint8_t* pixels;
};

struct Texpack {
  std::once_flag once;
  std::string replace_dir, dump_dir;
  std::unordered_map<uint64_t, std::string> files;  // filled once, read-only after
  int dds_count = 0;

  std::mutex lock;  // slots, the dump sets and the queue
  Slot slots[SLOTS] = {};
  // Slots below this count are filled. It only grows, up to SLOTS.
  std::atomic<int> used{0};
  uint32_t round_robin = 0;
  // Ids enter before their file is written and are not removed, so an id is tried once per run
  // even if the write fails.
  std::unordered_set<uint64_t> dumped, dumped_raw;
  int raw_switch = -1;  // unknown, then 0 or 1
  std::deque<DumpItem> queue;
  std::condition_variable queued, drained;
  // Items queued or still being written. An empty queue alone would not show that the last file is
  // finished.
  int in_flight = 0;

  std::atomic<NV2ATexpackGenerator> generator{nullptr};
};

// Reads no environment and scans nothing: the folders and the file map stay empty until init() has
// run.
Texpack& tp() {
  static Texpack* t = new Texpack;  // lives as long as the dump thread
  return *t;
}

// At least 5 characters are required, so a bare ".dds" does not count.
bool ends_with_dds(const std::string& path) {
  return path.size() >= 5 && strcasecmp(path.c_str() + path.size() - 4, ".dds") == 0;
}

// "0123456789abcdef.png" in any letter case: the id, else 0 and false.
bool parse_name(const char* name, uint64_t* id, bool* dds) {
  // 16 digits plus a 4 character extension. Checking the length first keeps the fixed indexes
  // below inside the string.
  if (strlen(name) != 20) return false;
  for (int i = 0; i < 16; i++)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  const char* ext = name + 16;
  const bool png = strcasecmp(ext, ".png") == 0;
  *dds = strcasecmp(ext, ".dds") == 0;
  // id is written only after this test, so look at the result before using it.
  if (!png && !*dds) return false;
  *id = strtoull(std::string(name, 16).c_str(), nullptr, 16);
  return true;
}

// Fills t.files and recurses; an unreadable folder adds nothing. Runs only inside init()'s
// call_once, which is why the map is changed without the mutex. Of two PNG files with one id the
// first found stays; of two DDS files the last found wins.
void scan(Texpack& t, const std::string& folder, int depth) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = readdir(dir)) {
    // Also skips "." and "..", which would otherwise send the recursion back into the same
    // folders.
    if (e->d_name[0] == '.') continue;
    const std::string path = folder + "/" + e->d_name;
    if (path.size() > 1399) continue;
    uint64_t id;
    bool dds;
    if (parse_name(e->d_name, &id, &dds)) {
      auto it = t.files.find(id);
      // dds_count counts ids served by a DDS file, not DDS files: a PNG followed by two DDS files
      // of the same id adds 1.
      if (it == t.files.end()) {
        t.files.emplace(id, path);
        if (dds) t.dds_count++;
      } else if (dds) {
        // A DDS file wins over a PNG file of the same id.
        if (!ends_with_dds(it->second)) t.dds_count++;
        it->second = path;
      }
      continue;
    }
    struct stat st;
    // The root has depth 0, so root/a/b/c/d is still read and root/a/b/c/d/e is not. stat follows
    // symbolic links, and the depth limit also ends link cycles.
    if (depth <= 3 && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) scan(t, path, depth + 1);
  }
  closedir(dir);
}

// Encoder callback: appends, so the picture comes out whole however many pieces it arrives in.
void write_png_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// Runs until the process ends.
void dump_thread(Texpack* t) {
  pthread_setname_np(pthread_self(), "texdump");
  for (;;) {
    DumpItem item;
    {
      std::unique_lock<std::mutex> hold(t->lock);
      // The predicate covers spurious wakeups and items queued before the wait began.
      t->queued.wait(hold, [t] { return !t->queue.empty(); });
      item = t->queue.front();
      t->queue.pop_front();
    }
    // The mutex is free during encoding and file output, so threads that queue dumps do not wait
    // for the disk.
    std::vector<uint8_t> png;
    if (stbi_write_png_to_func(write_png_bytes, &png, item.width, item.height, 4, item.pixels,
                               item.width * 4)) {
      char path[1100];
      // Zero padding to 16 digits gives the name form parse_name accepts, so a dump can be placed
      // in a replacement folder unchanged.
      const int n = snprintf(path, sizeof path, "%s/%016lx.png", t->dump_dir.c_str(),
                             static_cast<unsigned long>(item.id));
      if (n > 0 && n < static_cast<int>(sizeof path)) {
        if (FILE* f = fopen(path, "wb")) {
          fwrite(png.data(), 1, png.size(), f);
          fclose(f);
        }
      }
    }
    free(item.pixels);
    std::lock_guard<std::mutex> hold(t->lock);
    // Lowered after the file is closed and also after a failed write; otherwise
    // pgraph_vk_texpack_wait_dumps would return early or wait forever.
    t->in_flight--;
    t->drained.notify_all();
  }
}

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the empty
// prefix before a leading slash. Folders that exist just make mkdir fail, which is ignored.
void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

Texpack& init() {
  Texpack& t = tp();
  // Callers that arrive during the scan wait for it to end, so later lookups can read the file map
  // and folder names without the mutex.
  std::call_once(t.once, [&t] {
    const char* replace = getenv("NV2A_TEX_REPLACE");
    if (replace && *replace) {
      t.replace_dir.assign(replace, strnlen(replace, 1023));
      scan(t, t.replace_dir, 0);
      fprintf(stderr, "nv2a: %d replacement textures in %s (%d DDS)\n",
              static_cast<int>(t.files.size()), t.replace_dir.c_str(), t.dds_count);
    }
    const char* dump = getenv("NV2A_TEX_DUMP");
    if (dump && *dump) {
      t.dump_dir.assign(dump, strnlen(dump, 1023));
      make_dirs(t.dump_dir);
      std::thread(dump_thread, &t).detach();
      fprintf(stderr, "nv2a: dumping textures to %s\n", t.dump_dir.c_str());
    }
  });
  return t;
}

// The pointer stays valid because the map does not change after the scan.
const std::string* file_of(Texpack& t, uint64_t id) {
  if (t.replace_dir.empty()) return nullptr;
  auto it = t.files.find(id);
  return it == t.files.end() ? nullptr : &it->second;
}

// The slot of a live in-memory id, or -1.
int live_slot(Texpack& t, uint64_t id) {
  if ((id >> 56) != 0xFE) return -1;
  const int slot = static_cast<int>((id >> 48) & 0xFF);
  // Rejects slot numbers not filled yet, including 96 to 255, which the id's 8 bits can hold but
  // the array cannot. The acquire load pairs with the release store in pgraph_vk_texpack_register.
  if (slot >= t.used.load(std::memory_order_acquire)) return -1;
  // Compares the whole id: once a slot holds another picture, ids of the old one are dead.
  return t.slots[slot].id == id ? slot : -1;
}

// Repeats the top bits in the low ones so that full scale stays full: 5-bit 31 becomes 248 | 7 =
// 255, and 16 becomes 128 | 4 = 132.
uint32_t widen(uint32_t v, uint32_t bits) {
  return bits == 5 ? (v << 3 | v >> 2) : (v << 2 | v >> 4);
}

// One texel of a dump format to R, G, B, A; false for another format.
bool texel_rgba(uint32_t format, const uint8_t* p, uint8_t out[4]) {
  uint32_t v = 0;
  switch (format) {
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
      // Low byte first: bytes 00 F8 make 0xF800, whose red field 31 widens to 255.
      v = p[0] | p[1] << 8;
      out[0] = widen(v >> 11, 5), out[1] = widen((v >> 5) & 63, 6), out[2] = widen(v & 31, 5);
      out[3] = 255;
      return true;
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
      v = p[0] | p[1] << 8;
      out[0] = widen((v >> 10) & 31, 5), out[1] = widen((v >> 5) & 31, 5);
      out[2] = widen(v & 31, 5), out[3] = (v & 0x8000) ? 255 : 0;
      return true;
    case VK_FORMAT_R8_UNORM:
      out[0] = p[0], out[1] = out[2] = 0, out[3] = 255;
      return true;
    case VK_FORMAT_R8G8_UNORM:
      out[0] = p[0], out[1] = p[1], out[2] = 0, out[3] = 255;
      return true;
    case VK_FORMAT_R8G8B8A8_UNORM:
      memcpy(out, p, 4);
      return true;
    case VK_FORMAT_B8G8R8A8_UNORM:
      out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = p[3];
      return true;
    case VK_FORMAT_A4R4G4B4_UNORM_PACK16:
      v = p[0] | p[1] << 8;
      // Times 17 spreads 0 to 15 over 0 to 255: 8 gives 136, 15 gives 255.
      out[0] = ((v >> 8) & 15) * 17, out[1] = ((v >> 4) & 15) * 17, out[2] = (v & 15) * 17;
      out[3] = (v >> 12) * 17;
      return true;
    default: return false;
  }
}

// Valid only for formats texel_rgba accepts; the default covers its 16-bit ones.
uint32_t texel_bytes(uint32_t format) {
  switch (format) {
    case VK_FORMAT_R8_UNORM: return 1;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_UNORM: return 4;
    default: return 2;
  }
}

uint8_t swizzle(int32_t s, int channel, const uint8_t rgba[4]) {
  switch (s) {
    case VK_COMPONENT_SWIZZLE_ZERO: return 0;
    case VK_COMPONENT_SWIZZLE_ONE: return 255;
    case VK_COMPONENT_SWIZZLE_R: return rgba[0];
    case VK_COMPONENT_SWIZZLE_G: return rgba[1];
    case VK_COMPONENT_SWIZZLE_B: return rgba[2];
    case VK_COMPONENT_SWIZZLE_A: return rgba[3];
    default: return rgba[channel];  // identity
  }
}

}  // namespace

extern "C" {

void pgraph_vk_texpack_set_generator(NV2ATexpackGenerator generator) {
  tp().generator.store(generator);
}

void pgraph_vk_texpack_generate(uint32_t guest_address, const uint8_t* texels, size_t length,
                                uint32_t color_format, uint32_t width, uint32_t height,
                                const uint8_t* palette) {
  // Loaded once into g, so a change to null on another thread cannot fall between the test and the
  // call.
  if (NV2ATexpackGenerator g = tp().generator.load())
    g(guest_address, texels, length, color_format, width, height, palette);
}

bool pgraph_vk_texpack_active(void) {
  Texpack& t = init();
  return !t.dump_dir.empty() || !t.replace_dir.empty() || t.used.load() > 0 ||
         t.generator.load() != nullptr;
}

// Copies the picture, so the caller keeps its own buffer. An address already registered reuses its
// slot, and the new content hash gives it a new id.
void pgraph_vk_texpack_register(uint32_t guest_address, const uint8_t* guest_bytes, size_t length,
                                const uint8_t* pixels, int width, int height) {
  if (width <= 0 || height <= 0 || !pixels) return;
  const uint64_t hash = XXH3_64bits(guest_bytes, length);
  Texpack& t = init();
  const size_t bytes = size_t(width) * size_t(height) * 4;
  auto* copy = static_cast<uint8_t*>(malloc(bytes));
  if (!copy) return;
  memcpy(copy, pixels, bytes);
  {
    VcpuHostSection host;
    std::lock_guard<std::mutex> hold(t.lock);
    const int used = t.used.load();
    int slot = -1;
    for (int i = 0; i < used && slot < 0; i++)
      if (t.slots[i].address == guest_address) slot = i;
    bool fresh = false;
    if (slot < 0 && used < SLOTS) {
      slot = used;
      fresh = true;
    } else if (slot < 0) {
      // All slots are taken: the next one in turn loses its picture.
      slot = static_cast<int>(t.round_robin++ % SLOTS);
    }
    Slot& s = t.slots[slot];
    // Null in a fresh slot, which free accepts.
    free(s.pixels);
    s.address = guest_address;
    s.hash = hash;
    // 0xFE, then 8 bits of slot, then the low 48 bits of the hash: slot 5 with hash
    // 0x1122334455667788 gives 0xFE05334455667788.
    s.id.store(0xFE00000000000000ull | uint64_t(slot) << 48 | (hash & 0xFFFFFFFFFFFFull));
    s.length = static_cast<uint32_t>(length);
    s.width = width;
    s.height = height;
    s.pixels = copy;
    // Published last, so a reader that sees the new count also sees a complete slot.
    if (fresh) t.used.store(used + 1, std::memory_order_release);
  }
  // Marked after the slot is complete and the mutex released, so whoever reacts to it can find the
  // new id.
  memory_region_set_client_dirty(nullptr, guest_address, length, 4);
}

uint64_t pgraph_vk_texpack_mem_id(uint32_t guest_address, const uint8_t* guest_bytes,
                                  size_t length) {
  Texpack& t = tp();
  const int used = t.used.load(std::memory_order_acquire);
  for (int i = 0; i < used; i++) {
    VcpuHostSection host;
    std::lock_guard<std::mutex> hold(t.lock);
    const Slot& s = t.slots[i];
    // Address and length are compared first, so only a matching slot costs a hash of the guest
    // bytes. Bytes changed since registration give 0, which is no memory id.
    if (s.address != guest_address || s.length != length) continue;
    if (XXH3_64bits(guest_bytes, length) == s.hash) return s.id;
  }
  return 0;
}

// Hashes four 64-bit values written low byte first, so the id does not depend on host byte order.
// Equal content with another format, width or height gets another id.
uint64_t pgraph_vk_texpack_id(uint64_t content_hash, const PGRAPHTextureShape* shape) {
  uint8_t record[32];
  const uint64_t v[4] = {content_hash, shape->color_format, shape->width, shape->height};
  for (int i = 0; i < 4; i++)
    for (int b = 0; b < 8; b++) record[8 * i + b] = static_cast<uint8_t>(v[i] >> (8 * b));
  return XXH3_64bits(record, sizeof record);
}

bool pgraph_vk_texpack_is_mem(uint64_t id) { return live_slot(tp(), id) >= 0; }

bool pgraph_vk_texpack_has(uint64_t id) {
  Texpack& t = init();
  return live_slot(t, id) >= 0 || file_of(t, id) != nullptr;
}

// 0 for no replacement, 1 for a picture pgraph_vk_texpack_load decodes, 2 for a DDS file, which
// pgraph_vk_texpack_read returns as raw bytes.
int pgraph_vk_texpack_kind(uint64_t id) {
  Texpack& t = init();
  if (live_slot(t, id) >= 0) return 1;
  const std::string* path = file_of(t, id);
  if (!path) return 0;
  return ends_with_dds(*path) ? 2 : 1;
}

bool pgraph_vk_texpack_picture_size(uint64_t id, int* width, int* height) {
  Texpack& t = tp();
  if (int slot = live_slot(t, id); slot >= 0) {
    VcpuHostSection host;
    std::lock_guard<std::mutex> hold(t.lock);
    *width = t.slots[slot].width;
    *height = t.slots[slot].height;
    return true;
  }
  const std::string* path = file_of(t, id);
  int comp;
  if (!path || ends_with_dds(*path) || !stbi_info(path->c_str(), width, height, &comp)) return false;
  return true;
}

// Returns malloc'ed R, G, B, A pixels that the caller releases with pgraph_vk_texpack_free, or
// null, leaving width and height unwritten.
uint8_t* pgraph_vk_texpack_load(uint64_t id, int* width, int* height) {
  Texpack& t = tp();
  if (int slot = live_slot(t, id); slot >= 0) {
    VcpuHostSection host;
    std::lock_guard<std::mutex> hold(t.lock);
    const Slot& s = t.slots[slot];
    const size_t bytes = size_t(s.width) * size_t(s.height) * 4;
    // A copy, because registering into this slot again frees its pixels.
    auto* copy = static_cast<uint8_t*>(malloc(bytes));
    if (!copy) return nullptr;
    memcpy(copy, s.pixels, bytes);
    *width = s.width;
    *height = s.height;
    return copy;
  }
  const std::string* path = file_of(t, id);
  if (!path || ends_with_dds(*path)) return nullptr;
  // Player files: the size comes from the header, before any pixel is decoded.
  int w = 0, h = 0, comp = 0;
  if (!stbi_info(path->c_str(), &w, &h, &comp)) {
    fprintf(stderr, "nv2a: cannot read %s: %s\n", path->c_str(), stbi_failure_reason());
    return nullptr;
  }
  if (w > NV2A_TEXPACK_MAX_SIDE || h > NV2A_TEXPACK_MAX_SIDE) {
    fprintf(stderr, "nv2a: cannot read %s: %dx%d is larger than %d per side\n", path->c_str(), w,
            h, NV2A_TEXPACK_MAX_SIDE);
    return nullptr;
  }
  uint8_t* pixels = stbi_load(path->c_str(), &w, &h, &comp, 4);
  if (!pixels) {
    fprintf(stderr, "nv2a: cannot read %s: %s\n", path->c_str(), stbi_failure_reason());
    return nullptr;
  }
  *width = w;
  *height = h;
  return pixels;
}

// Looks in the file map only, so a memory id gives null. length is written only on success.
uint8_t* pgraph_vk_texpack_read(uint64_t id, size_t* length) {
  Texpack& t = tp();
  const std::string* path = file_of(t, id);
  FILE* f = path ? fopen(path->c_str(), "rb") : nullptr;
  uint8_t* bytes = nullptr;
  long size = -1;
  if (f && fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    // An empty file still gets a 1 byte block, so it returns non-null with length 0 instead of
    // counting as a failure.
    bytes = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (bytes && fread(bytes, 1, size, f) != static_cast<size_t>(size)) {
      free(bytes);
      bytes = nullptr;
    }
  }
  if (f) fclose(f);
  if (!bytes) {
    fprintf(stderr, "nv2a: cannot read the replacement %016lx\n", static_cast<unsigned long>(id));
    return nullptr;
  }
  *length = static_cast<size_t>(size);
  return bytes;
}

void pgraph_vk_texpack_free(uint8_t* pixels) { free(pixels); }  // stb and the slots use malloc
void pgraph_vk_texpack_free_read(uint8_t* bytes) { free(bytes); }

// Tries a zero texel, so the list of dump formats lives in texel_rgba alone.
bool pgraph_vk_texpack_format_ok(uint32_t vk_format) {
  uint8_t scratch[4] = {};
  const uint8_t zero[4] = {};
  return texel_rgba(vk_format, zero, scratch);
}

void pgraph_vk_texpack_dump(uint64_t id, const uint8_t* texels, int width, int height,
                            uint32_t vk_format, const int32_t mapping[4]) {
  Texpack& t = init();
  if (width <= 0 || height <= 0 || t.dump_dir.empty() || !pgraph_vk_texpack_format_ok(vk_format))
    return;
  {
    VcpuHostSection host;
    std::lock_guard<std::mutex> hold(t.lock);
    // An early exit that saves converting a texture already dumped.
    if (t.dumped.count(id)) return;
  }
  const size_t count = size_t(width) * size_t(height);
  auto* pixels = static_cast<uint8_t*>(malloc(count * 4));
  if (!pixels) return;
  const uint32_t n = texel_bytes(vk_format);
  for (size_t i = 0; i < count; i++) {
    uint8_t rgba[4];
    texel_rgba(vk_format, texels + i * n, rgba);
    // Applies the view's component mapping, so the PNG shows the channels as a shader would sample
    // them.
    for (int c = 0; c < 4; c++) pixels[4 * i + c] = swizzle(mapping[c], c, rgba);
  }
  VcpuHostSection host;
  std::lock_guard<std::mutex> hold(t.lock);
  // The mutex was free during conversion, so another thread may have queued this id meanwhile; the
  // later one drops its pixels.
  if (!t.dumped.insert(id).second) {
    free(pixels);
    return;
  }
  t.queue.push_back({id, width, height, pixels});
  t.in_flight++;
  t.queued.notify_one();
}

// Unlike PNG dumps, the file is written on the calling thread, outside the mutex.
void pgraph_vk_texpack_dump_raw(uint64_t id, const uint8_t* guest_bytes, size_t length) {
  Texpack& t = init();
  {
    VcpuHostSection host;
    std::lock_guard<std::mutex> hold(t.lock);
    // Decided on the first call and kept; without a dump folder it is 0.
    if (t.raw_switch < 0) t.raw_switch = !t.dump_dir.empty() && getenv("NV2A_TEX_DUMP_RAW");
    if (!t.raw_switch || !t.dumped_raw.insert(id).second) return;
  }
  char path[1100];
  const int n = snprintf(path, sizeof path, "%s/%016lx.raw", t.dump_dir.c_str(),
                         static_cast<unsigned long>(id));
  if (n <= 0 || n >= static_cast<int>(sizeof path)) return;
  if (FILE* f = fopen(path, "wb")) {
    fwrite(guest_bytes, 1, length, f);
    fclose(f);
  }
}

// Returns at once when nothing was queued, including when no dump thread was started.
void pgraph_vk_texpack_wait_dumps(void) {
  Texpack& t = tp();
  std::unique_lock<std::mutex> hold(t.lock);
  t.drained.wait(hold, [&t] { return t.in_flight == 0; });
}

}  // extern "C"
