// "states.bin" and "pipelines.bin": the draw pipelines play needed, recorded
// in the shader cache folder, read back (with the seed files) at start-up and
// built once by background threads so that the driver's pipeline cache holds
// them before play asks again. Every record read is checked before it can
// reach pipeline creation: the files come from the user's folder.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nv2a/vulkan/pipelines.h"

namespace {

// Remembers draw pipelines across runs and rebuilds them early. While the game draws,
// pgraph_vk_record_pipeline appends an unseen key to two files: the shader state goes to one, and
// the rest of the key, with the state's hash, to the other. At start-up
// pgraph_vk_init_pipeline_files loads both, then starts detached threads that take record numbers
// from a shared counter, join each record with its state and build the pipeline. The struct g
// holds the open files and the counters, so init comes before recording, and finalize, which waits
// for the threads, before another init.
constexpr char STATES_MAGIC[4] = {'D', '2', 'T', 'S'};
constexpr char PIPELINES_MAGIC[4] = {'E', '2', 'I', 'P'};
constexpr size_t HEADER = 12;
constexpr size_t PROGRAM_DATA_AT = 208;
constexpr size_t PROGRAM_DATA_SIZE = sizeof(PGRAPHVshState::program_data);
static_assert(offsetof(PGRAPHShaderState, vsh.program_data) == PROGRAM_DATA_AT);
static_assert(PROGRAM_DATA_SIZE == 2176);

// One renderer per process: the open files and the prewarm's shared values.
struct Prewarm {
  FILE* states = nullptr;
  FILE* pipelines = nullptr;
  std::unordered_set<uint64_t> seen_states, seen_pipelines;
  NV2AVkRendererState* r = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> built{0};
  uint64_t start_us = 0;
  int processors = 0;  // test seam; 0: the system's count
  int started = 0;
};
Prewarm g;

// What one start-up's threads read; the last thread frees it, so a later
// start-up never shares it.
struct PrewarmRun {
  NV2AVkPipelineFiles* files;
  uint64_t count;
  uint32_t scale;
  NV2AVkRendererState* r;
};

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void write_header(FILE* f, const char magic[4]) {
  uint8_t h[HEADER];
  memcpy(h, magic, 4);
  const uint32_t sizes[2] = {sizeof(NV2APipelineKey), sizeof(PGRAPHShaderState)};
  memcpy(h + 4, sizes, 8);
  fwrite(h, 1, HEADER, f);
  fflush(f);
}

// Compares struct sizes as well as the magic, so files written with another key or state size are
// refused. On success the file stands at its first record, where the loader goes on reading.
bool header_ok(FILE* f, const char magic[4]) {
  uint8_t h[HEADER];
  if (fread(h, 1, HEADER, f) != HEADER || memcmp(h, magic, 4) != 0) return false;
  uint32_t sizes[2];
  memcpy(sizes, h + 4, 8);
  return sizes[0] == sizeof(NV2APipelineKey) && sizes[1] == sizeof(PGRAPHShaderState);
}

bool mkdir_p(const std::string& path) {
  std::string part;
  // Runs one step past the last character so that the last folder is made too: "/a/b" makes "/a",
  // then "/a/b". A folder that exists counts as made.
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool in(uint32_t v, std::initializer_list<uint32_t> set) {
  for (uint32_t s : set)
    if (v == s) return true;
  return false;
}

// The vertex formats the attribute binding produces.
bool vertex_format_ok(uint32_t f) {
  return in(f, {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8B8_UNORM,
                VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16G16_SNORM,
                VK_FORMAT_R16G16B16_SNORM, VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_R32_SFLOAT,
                VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R16_SSCALED, VK_FORMAT_R16G16_SSCALED,
                VK_FORMAT_R16G16B16_SSCALED, VK_FORMAT_R16G16B16A16_SSCALED,
                VK_FORMAT_R32_SINT});
}

// Hashes the raw bytes, any padding included, so two keys count as the same only when every byte
// matches.
uint64_t key_hash(const NV2APipelineKey& k) { return XXH3_64bits(&k, sizeof k); }

void build_record(NV2AVkRendererState* r, NV2APipelineKey key) {
  const VkFormatFeatureFlags need[2] = {VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT,
                                        VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT};
  const uint32_t formats[2] = {key.render_pass.color_format, key.render_pass.zeta_format};
  // Format 0 means no attachment. Support differs between devices, D24S8 being a common gap, so a
  // record whose format this device cannot use as an attachment is skipped before any module is
  // built.
  for (int i = 0; i < 2; i++) {
    if (!formats[i]) continue;
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(r->physical_device, static_cast<VkFormat>(formats[i]), &p);
    if (!(p.optimalTilingFeatures & need[i])) return;
  }
  NV2AModuleKey keys[3];
  const int n = pgraph_vk_module_keys_for_state(r, &key.shader_state, keys);
  VkShaderModule modules[3] = {};
  bool ok = true;
  // Stops at the first failure; slots not reached stay null, so the clean-up loop at the end
  // destroys just the modules made.
  for (int i = 0; i < n && ok; i++) {
    NV2ASpirv* spv = pgraph_vk_module_key_spirv(&keys[i]);
    ok = spv != nullptr;
    if (spv) {
      modules[i] = pgraph_vk_create_shader_module_from_spv(r, spv);
      nv2a_spirv_free(spv);
      ok = modules[i] != VK_NULL_HANDLE;
    }
  }
  if (ok) {
    VkRenderPass pass = pgraph_vk_create_render_pass(r, key.render_pass);
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline p = pgraph_vk_create_pipeline(r, &key, modules[0], n == 3 ? modules[2] : VK_NULL_HANDLE,
                                             modules[1], pass, &layout, nullptr);
    if (p) g.built.fetch_add(1);
    if (p) vkDestroyPipeline(r->device, p, nullptr);
    if (layout) vkDestroyPipelineLayout(r->device, layout, nullptr);
    if (pass) vkDestroyRenderPass(r->device, pass, nullptr);
  }
  for (VkShaderModule m : modules)
    if (m) vkDestroyShaderModule(r->device, m, nullptr);
}

void* prewarm_thread(void* arg) {
  auto* run = static_cast<PrewarmRun*>(arg);
  // On Linux this lowers the priority of the calling thread alone, so the build yields to the
  // game's threads.
  setpriority(PRIO_PROCESS, 0, 15);
  const uint64_t n = run->count;
  const NV2AVkPipelineFiles& files = *run->files;
  // fetch_add hands a number to one thread only. Numbers below n build the record as stored, n to
  // 2n - 1 build it again at a second scale: with n = 100, number 130 is record 30 in the second
  // round. The stop flag is read between records, so a build under way is finished first.
  for (uint64_t i = g.next.fetch_add(1); i < 2 * n && !g.stop.load(); i = g.next.fetch_add(1)) {
    NV2APipelineKey key;
    if (!pgraph_vk_record_key(files, files.records.data() + (i % n) * NV2A_PIPELINE_RECORD, &key))
      continue;
    if (i >= n) {
      const uint32_t s =
          pgraph_vk_prewarm_second_scale(key.shader_state.vsh.surface_scale_factor, run->scale);
      if (!s) continue;
      key.shader_state.vsh.surface_scale_factor = s;
    }
    build_record(run->r, key);
  }
  // Both values are copied before the count drops: once it reaches zero, a waiting thread may go
  // on to a new init, which resets them.
  const bool stopped = g.stop.load();
  const uint64_t start = g.start_us;
  // fetch_sub returns the old value, so 1 marks the last thread out; only then is no other thread
  // using run or its files.
  if (g.running.fetch_sub(1) == 1) {
    if (!stopped) {
      fprintf(stderr, "[NV2A] background pipeline build done in %.1f s\n",
              static_cast<double>(now_us() - start) / 1e6);
    }
    delete run->files;
    delete run;
  }
  return nullptr;
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

bool read_whole(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? ftell(f) : -1;
  ok = ok && size >= 0 && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out->resize(static_cast<size_t>(size));
    ok = fread(out->data(), 1, out->size(), f) == out->size();
  }
  fclose(f);
  return ok;
}

}  // namespace

// ---- Validation -------------------------------------------------------------------------

bool pgraph_vk_shader_state_valid(const PGRAPHShaderState* s) {
  if (s->vsh.program_length > PGRAPH_VSH_PROGRAM_SLOTS) return false;
  if (s->vsh.surface_scale_factor < 1 || s->vsh.surface_scale_factor > 10) return false;
  for (unsigned i = 0; i < PGRAPH_TEX_STAGES; i++) {
    if ((s->psh.stage_program >> (5 * i) & 0x1F) > 18) return false;
  }
  if ((s->psh.combiner_control & 0xFF) > PGRAPH_COMBINER_STAGES) return false;
  if (s->geom.primitive_mode > 10 || s->geom.polygon_front_mode > 3 ||
      s->geom.polygon_back_mode > 3)
    return false;
  return true;
}

bool pgraph_vk_pipeline_key_valid(const NV2APipelineKey* k) {
  if (k->clear) return false;  // clear pipelines are never recorded
  // Must come before the loops below, which index bindings and attributes up to these counts.
  if (k->binding_count > NV2A_VERTEX_ATTRS || k->attribute_count > NV2A_VERTEX_ATTRS) return false;
  if (!in(k->render_pass.color_format,
          {0, VK_FORMAT_A1R5G5B5_UNORM_PACK16, VK_FORMAT_R5G6B5_UNORM_PACK16,
           VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM}) ||
      !in(k->render_pass.zeta_format, {0, VK_FORMAT_D16_UNORM, VK_FORMAT_D24_UNORM_S8_UINT,
                                       VK_FORMAT_D32_SFLOAT_S8_UINT}))
    return false;
  for (uint32_t i = 0; i < k->binding_count; i++) {
    const VkVertexInputBindingDescription& b = k->bindings[i];
    if (b.binding >= NV2A_VERTEX_ATTRS || b.inputRate != VK_VERTEX_INPUT_RATE_VERTEX ||
        b.stride > 2048)
      return false;
  }
  for (uint32_t i = 0; i < k->attribute_count; i++) {
    const VkVertexInputAttributeDescription& a = k->attributes[i];
    if (a.location >= NV2A_VERTEX_ATTRS || a.binding >= NV2A_VERTEX_ATTRS ||
        !vertex_format_ok(a.format) || a.offset != 0)
      return false;
  }
  return pgraph_vk_shader_state_valid(&k->shader_state);
}

// ---- Loading ----------------------------------------------------------------------------

bool pgraph_vk_record_key(const NV2AVkPipelineFiles& files, const uint8_t* record,
                          NV2APipelineKey* key) {
  // A record is the state's hash (8 bytes), the key's first 12 bytes, then the key's bytes after
  // the shader state. The state is put back between the two pieces, at byte 12. An unknown hash,
  // such as that of a state the loader dropped, gives false and leaves the key untouched.
  uint64_t h;
  memcpy(&h, record, 8);
  auto it = files.states.find(h);
  if (it == files.states.end()) return false;
  auto* bytes = reinterpret_cast<uint8_t*>(key);
  memcpy(bytes, record + 8, 12);
  memcpy(bytes + 12, &it->second, sizeof(PGRAPHShaderState));
  memcpy(bytes + 12 + sizeof(PGRAPHShaderState), record + 20, NV2A_PIPELINE_RECORD - 20);
  return true;
}

bool pgraph_vk_load_pipeline_files(const char* states_path, const char* pipelines_path,
                                   NV2AVkPipelineFiles* files,
                                   std::unordered_set<uint64_t>* seen_states,
                                   std::unordered_set<uint64_t>* seen_pipelines,
                                   const NV2ASeedXbe* seed) {
  FILE* sf = fopen(states_path, "rb");
  if (!sf) return false;
  FILE* pf = nullptr;
  if (!header_ok(sf, STATES_MAGIC) || !(pf = fopen(pipelines_path, "rb")) ||
      !header_ok(pf, PIPELINES_MAGIC)) {
    fclose(sf);
    if (pf) fclose(pf);
    return false;
  }
  uint64_t dropped = 0;
  uint8_t rec[NV2A_STATE_RECORD];
  while (fread(rec, 1, sizeof rec, sf) == sizeof rec) {
    // "XBER" at the start of the program data marks a reference in place of a program: the offset,
    // length and hash of a range in the seed data. The record is dropped when there is no seed
    // data, the range does not fit or the hash differs.
    if (memcmp(rec + PROGRAM_DATA_AT, "XBER", 4) == 0) {
      uint32_t off, len;
      uint64_t want;
      memcpy(&off, rec + 212, 4);
      memcpy(&len, rec + 216, 4);
      memcpy(&want, rec + 220, 8);
      // Widening off to 64 bits keeps the sum from wrapping: 0xFFFFFFF0 + 0x20 gives 0x100000010,
      // past the end of any seed under 4 GiB, where 32 bits would give 0x10.
      if (!seed || len < 1 || len > PROGRAM_DATA_SIZE ||
          static_cast<uint64_t>(off) + len > seed->size ||
          XXH3_64bits(seed->data + off, len) != want) {
        dropped++;
        continue;
      }
      memcpy(rec + PROGRAM_DATA_AT, seed->data + off, len);
    }
    PGRAPHShaderState state;
    memcpy(&state, rec, sizeof state);
    if (!pgraph_vk_shader_state_valid(&state)) {
      dropped++;
      continue;
    }
    // Taken after a reference was expanded, because pipeline records name a state by the hash of
    // its full bytes, as pgraph_vk_record_pipeline computes it.
    const uint64_t h = XXH3_64bits(rec, sizeof rec);
    if (seen_states) seen_states->insert(h);
    files->states[h] = state;
  }
  uint8_t prec[NV2A_PIPELINE_RECORD];
  while (fread(prec, 1, sizeof prec, pf) == sizeof prec) {
    NV2APipelineKey key;
    if (!pgraph_vk_record_key(*files, prec, &key) || !pgraph_vk_pipeline_key_valid(&key)) {
      dropped++;
      continue;
    }
    if (seen_pipelines) seen_pipelines->insert(key_hash(key));
    files->records.insert(files->records.end(), prec, prec + sizeof prec);
  }
  fclose(sf);
  fclose(pf);
  if (dropped) {
    fprintf(stderr, "nv2a: %llu invalid records dropped from %s and %s\n",
            static_cast<unsigned long long>(dropped), states_path, pipelines_path);
  }
  files->dropped += dropped;
  return true;
}

// ---- Recording --------------------------------------------------------------------------

void pgraph_vk_record_pipeline(const NV2APipelineKey* key) {
  if (!g.pipelines) return;
  if (!g.seen_pipelines.insert(key_hash(*key)).second) return;
  const uint64_t sh = XXH3_64bits(&key->shader_state, sizeof key->shader_state);
  // The state goes out and is flushed before the pipeline record that names it, so a run cut short
  // between the two leaves an unused state, not a record without one.
  if (g.seen_states.insert(sh).second) {
    fwrite(&key->shader_state, 1, sizeof key->shader_state, g.states);
    fflush(g.states);
  }
  uint8_t rec[NV2A_PIPELINE_RECORD];
  const auto* bytes = reinterpret_cast<const uint8_t*>(key);
  memcpy(rec, &sh, 8);
  memcpy(rec + 8, bytes, 12);
  memcpy(rec + 20, bytes + 12 + sizeof(PGRAPHShaderState), NV2A_PIPELINE_RECORD - 20);
  if (fwrite(rec, 1, sizeof rec, g.pipelines) == sizeof rec) fflush(g.pipelines);
}

// ---- Start-up and prewarm ---------------------------------------------------------------

int pgraph_vk_prewarm_thread_count(int processors) {
  return processors < 4 ? 1 : processors < 8 ? 2 : 3;
}

uint32_t pgraph_vk_prewarm_second_scale(uint32_t recorded, uint32_t prewarm_scale) {
  // A state recorded at scale 1 is built again at the current scale, others at 1. With a current
  // scale of 3, recorded 1 gives 3 and recorded 2 gives 1; with a current scale of 1, recorded 1
  // gives 0, nothing more to build.
  const uint32_t s = recorded == 1 ? prewarm_scale : 1;
  return s == recorded ? 0 : s;
}

void pgraph_vk_prewarm_set_processors(int n) { g.processors = n; }
int pgraph_vk_prewarm_threads_started(void) { return g.started; }
uint64_t pgraph_vk_prewarm_built(void) { return g.built.load(); }

void pgraph_vk_prewarm_wait(void) {
  while (g.running.load() > 0) usleep(1000);
}

// Only asks: threads still finish the pipeline in hand, so wait afterwards before tearing down
// what they use.
void pgraph_vk_prewarm_stop(void) { g.stop = true; }

bool pgraph_vk_prewarm_wait_ms(int wait_ms) {
  for (int waited = 0; g.running.load() > 0 && waited < wait_ms; waited++) usleep(1000);
  return g.running.load() == 0;
}

void pgraph_vk_init_pipeline_files(NV2AVkRendererState* r) {
  // Threads of an earlier init must be gone by now: they share g.next and g.stop, and these resets
  // would set them building again.
  g.stop = false;
  g.started = 0;
  g.built = 0;
  g.next = 0;
  g.r = r;
  g.seen_states.clear();
  g.seen_pipelines.clear();
  const std::string dir = env("NV2A_SHADER_CACHE");
  if (dir.empty()) return;
  auto* files = new NV2AVkPipelineFiles;
  const std::string sp = dir + "/states.bin", pp = dir + "/pipelines.bin";
  bool loaded = false;
  if (mkdir_p(dir) && sp.size() < 4096 && pp.size() < 4096) {
    loaded = pgraph_vk_load_pipeline_files(sp.c_str(), pp.c_str(), files, &g.seen_states,
                                           &g.seen_pipelines, nullptr);
    // Both files are kept or both started afresh, since pipeline records are useless without their
    // states. If one is missing or has a bad header, the other is truncated too.
    g.states = fopen(sp.c_str(), loaded ? "ab" : "wb");
    g.pipelines = fopen(pp.c_str(), loaded ? "ab" : "wb");
    if (g.states && g.pipelines && !loaded) {
      write_header(g.states, STATES_MAGIC);
      write_header(g.pipelines, PIPELINES_MAGIC);
    }
    if (!g.states || !g.pipelines) {
      if (g.states) fclose(g.states);
      if (g.pipelines) fclose(g.pipelines);
      g.states = g.pipelines = nullptr;
    }
  }
  const std::string seed = env("NV2A_SHADER_SEED");
  if (!seed.empty()) {
    std::vector<uint8_t> xbe;
    const std::string xbe_path = env("NV2A_SHADER_SEED_XBE");
    const bool have_xbe = !xbe_path.empty() && read_whole(xbe_path, &xbe);
    const NV2ASeedXbe sx = {xbe.data(), xbe.size()};
    // The null sets leave seed keys out of the seen ones, so a seed pipeline that play uses is
    // still recorded in the cache folder. A seed that cannot be opened leaves files with the
    // cache's records.
    pgraph_vk_load_pipeline_files((seed + "/states.bin").c_str(),
                                  (seed + "/pipelines.bin").c_str(), files, nullptr, nullptr,
                                  have_xbe ? &sx : nullptr);
  }
  auto* run = new PrewarmRun{files, files->records.size() / NV2A_PIPELINE_RECORD,
                             static_cast<uint32_t>(g_config.surface_scale < 2 ? 1 : g_config.surface_scale),
                             r};
  if (run->count == 0 || getenv("NV2A_NO_PREWARM")) {
    delete files;
    delete run;
    return;
  }
  const uint64_t n_records = run->count;  // the threads may free run before the line below
  const int procs = g.processors ? g.processors : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const int threads = pgraph_vk_prewarm_thread_count(procs);
  // Set before the first thread starts; a thread that finished early would otherwise see a wrong
  // count and could free run while others still need it.
  g.running = threads;
  g.started = threads;
  g.start_us = now_us();
  for (int i = 0; i < threads; i++) {
    QemuThread t;
    qemu_thread_create(&t, "pipe-prewarm", prewarm_thread, run, QEMU_THREAD_DETACHED);
  }
  fprintf(stderr, "[NV2A] building %zu known pipelines in the background (%d threads)\n",
          static_cast<size_t>(n_records), threads);
}

void pgraph_vk_finalize_pipeline_files(void) {
  g.stop = true;
  // The threads use the renderer's device, so the caller may destroy it only after this returns.
  pgraph_vk_prewarm_wait();
  if (g.pipelines) fclose(g.pipelines);
  if (g.states) fclose(g.states);
  g.pipelines = g.states = nullptr;
}
