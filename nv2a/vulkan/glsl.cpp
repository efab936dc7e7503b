// GLSL to SPIR-V through glslang's C interface, with one file per compiled
// shader in the cache folder and a parallel precompile of a binding's stages.
#include <fcntl.h>
#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "nv2a/vulkan/renderer.h"

namespace {

// Multiplier of the 64-bit FNV-1a hash; it and the basis below decide the file names, so changing
// either one orphans each file already in a cache folder.
constexpr uint64_t FNV_PRIME = 0x100000001B3ull;
constexpr uint64_t FNV_BASIS = 0xAD2ACA7747985764ull;  // this cache's own basis
constexpr uint32_t SPIRV_MAGIC = 0x07230203;
constexpr uint32_t SPIRV_NEWEST = 0x00010600;  // 1.6
// A cache file is this 8-byte length followed by the SPIR-V words. Because 8 is a multiple of 4, a
// whole number of words also makes the file size a multiple of 4.
constexpr size_t HEADER = 8;                   // the text length, little-endian
constexpr size_t SPIRV_HEADER = 20;            // magic, version, generator, bound, schema
constexpr int SLOTS = 4;

struct Slot {
  int stage;
  // The slot's own copy of the text, freed when the slot is taken or cleared.
  char* glsl;  // null: free
  // Owned by the slot until a matching request takes it; from then on the caller frees it.
  NV2ASpirv* spv;
};

struct Cache {
  std::mutex lock;  // the folder's first read
  // Set by the first use of the environment variable or by an explicit folder, whichever comes
  // first; after that the environment is not consulted again.
  bool read;
  std::string dir;  // empty: no file cache
  // Not covered by the lock: the compile jobs stay away from the slots, so only the thread that
  // precompiles, takes and clears them may touch them.
  Slot slots[SLOTS];
  // Atomic because precompile jobs raise it from several threads at once.
  std::atomic<uint64_t> compiles{0};
};
Cache s_cache;

// Creates each parent in turn, since mkdir makes one level only. For "/a/b" the cuts fall at 2 and
// 4, giving "/a" and then "/a/b"; the slash at index 0 is skipped so that no empty name is tried.
// A folder that exists already is no error.
void make_dirs(const std::string& path) {
  std::string part;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        fprintf(stderr, "nv2a: shader cache folder %s: %s\n", part.c_str(), strerror(errno));
    }
  }
}

// The caller holds the cache lock. Null and empty both turn the file cache off.
void use_cache_dir(const char* dir) {
  s_cache.read = true;
  s_cache.dir = dir ? dir : "";
  if (!s_cache.dir.empty()) make_dirs(s_cache.dir);
}

NV2ASpirv* spirv_new(size_t len) {
  auto* spv = static_cast<NV2ASpirv*>(malloc(sizeof(NV2ASpirv)));
  // malloc(0) may return null, so an empty result still gets one byte.
  spv->data = static_cast<uint8_t*>(malloc(len ? len : 1));
  spv->len = len;
  return spv;
}

bool cache_path(const char* dir, int stage, const char* glsl, char* out, size_t size) {
  uint64_t k1, k2;
  pgraph_vk_shader_cache_key(stage, glsl, &k1, &k2);
  const int n = snprintf(out, size, "%s/%016llx%016llx.spv", dir,
                         static_cast<unsigned long long>(k1), static_cast<unsigned long long>(k2));
  // snprintf returns the length it wanted without the terminator, so a value equal to size already
  // means a cut path; such a path is refused.
  return n > 0 && static_cast<size_t>(n) < size;
}

// Whole transfers: short reads and writes go on, interruptions are retried.
bool transfer_all(int fd, uint8_t* p, size_t len, bool write_out) {
  while (len > 0) {
    const ssize_t n = write_out ? write(fd, p, len) : read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // Zero from read is the end of the file before len bytes arrived, which counts as failure. If
    // 8 bytes are wanted and 5 come, the loop goes on at p + 5 for the other 3.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
bool read_all(int fd, void* buf, size_t len) {
  return transfer_all(fd, static_cast<uint8_t*>(buf), len, false);
}
bool write_all(int fd, const void* buf, size_t len) {
  return transfer_all(fd, static_cast<uint8_t*>(const_cast<void*>(buf)), len, true);
}

// The file comes from a user-writable folder and goes straight to the
// driver: besides the stored length it must look like SPIR-V we can load.
NV2ASpirv* cache_load(const char* path, size_t text_len) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  NV2ASpirv* spv = nullptr;
  struct stat st;
  uint8_t head[HEADER];
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_all(fd, head, HEADER)) {
    uint64_t stored = 0;
    // Starts at the highest byte, so the result does not depend on the host's byte order: 2C 01
    // followed by six zeros gives 0x012C, a text length of 300.
    for (int i = 7; i >= 0; i--) stored = stored << 8 | head[i];
    const size_t size = static_cast<size_t>(st.st_size);
    // The stored length is a cheap second test against a key collision. The smallest file that
    // passes has 28 bytes, the length plus a bare SPIR-V header.
    if (stored == text_len && size >= HEADER + SPIRV_HEADER && size % 4 == 0) {
      spv = spirv_new(size - HEADER);
      uint32_t words[2] = {};
      const bool read = read_all(fd, spv->data, spv->len);
      if (read) memcpy(words, spv->data, sizeof words);
      if (!read || words[0] != SPIRV_MAGIC || words[1] > SPIRV_NEWEST) {
        nv2a_spirv_free(spv);
        spv = nullptr;
      }
    }
  }
  close(fd);
  return spv;
}

// A unique temporary name per writer, renamed over the final name: the FIFO,
// compile and prewarm threads and other processes may write the same shader
// at once, and a reader never sees a partial file under the final name.
void cache_store(const char* path, size_t text_len, const NV2ASpirv* spv) {
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    static LogBudget budget(1);
    if (budget.take()) fprintf(stderr, "nv2a: shader cache %s: %s\n", tmp.c_str(), strerror(errno));
    return;
  }
  // mkstemp creates the file for its owner alone; this lets other users read the finished entry.
  fchmod(fd, 0644);
  uint8_t head[HEADER];
  uint64_t len = text_len;
  for (int i = 0; i < 8; i++) head[i] = static_cast<uint8_t>(len >> (8 * i));
  bool ok = write_all(fd, head, HEADER) && write_all(fd, spv->data, spv->len);
  // close comes first in the expression so that the descriptor is released even after a failed
  // write, and an error reported only at close also keeps the file from being renamed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path) != 0) unlink(tmp.c_str());
}

// Works on a copy, so glslang's own default table keeps its mesh and task limits while this one
// has them at zero.
glslang_resource_t resources() {
  glslang_resource_t r = *glslang_default_resource();
  r.max_mesh_output_vertices_ext = 0;
  r.max_mesh_output_primitives_ext = 0;
  r.max_mesh_work_group_size_x_ext = 0;
  r.max_mesh_work_group_size_y_ext = 0;
  r.max_mesh_work_group_size_z_ext = 0;
  r.max_task_work_group_size_x_ext = 0;
  r.max_task_work_group_size_y_ext = 0;
  r.max_task_work_group_size_z_ext = 0;
  r.max_mesh_view_count_ext = 0;
  return r;
}

// Runs preprocess, parse, link and SPIR-V generation in that order, each needing the one before.
// Returns null after printing the log if one of the first three fails; otherwise the caller owns
// the result.
NV2ASpirv* compile(int stage, const char* glsl) {
  // Built once even if several jobs arrive together, because C++ guards the initialisation of
  // local statics.
  static const glslang_resource_t limits = resources();
  glslang_input_t input = {};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = static_cast<glslang_stage_t>(stage);
  input.client = GLSLANG_CLIENT_VULKAN;
  input.client_version = GLSLANG_TARGET_VULKAN_1_3;
  input.target_language = GLSLANG_TARGET_SPV;
  input.target_language_version = GLSLANG_TARGET_SPV_1_6;
  input.code = glsl;
  input.default_version = 460;
  input.default_profile = GLSLANG_NO_PROFILE;
  // With no forcing, the 460 above applies only to a text that has no #version line of its own.
  input.force_default_version_and_profile = 0;
  input.forward_compatible = 0;
  input.messages = GLSLANG_MSG_DEFAULT_BIT;
  input.resource = &limits;

  // Counts attempts, failed ones included; results from a slot or a cache file do not pass here.
  s_cache.compiles.fetch_add(1);
  glslang_shader_t* shader = glslang_shader_create(&input);
  if (!glslang_shader_preprocess(shader, &input)) {
    fprintf(stderr, "GLSL preprocessing failed\n[INFO]: %s\n[DEBUG]: %s\n%s\n",
            glslang_shader_get_info_log(shader), glslang_shader_get_info_debug_log(shader), glsl);
    glslang_shader_delete(shader);
    return nullptr;
  }
  if (!glslang_shader_parse(shader, &input)) {
    fprintf(stderr, "GLSL parsing failed\n[INFO]: %s\n[DEBUG]: %s\n%s\n",
            glslang_shader_get_info_log(shader), glslang_shader_get_info_debug_log(shader),
            glslang_shader_get_preprocessed_code(shader));
    glslang_shader_delete(shader);
    return nullptr;
  }
  glslang_program_t* program = glslang_program_create();
  glslang_program_add_shader(program, shader);
  if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
    fprintf(stderr, "GLSL linking failed\n[INFO]: %s\n[DEBUG]: %s\n",
            glslang_program_get_info_log(program), glslang_program_get_info_debug_log(program));
    // The linked program refers to the shader, so glslang wants the program deleted first.
    glslang_program_delete(program);
    glslang_shader_delete(shader);
    return nullptr;
  }
  glslang_spv_options_t options = {};
  options.validate = true;
  glslang_program_SPIRV_generate_with_options(program, input.stage, &options);
  const char* messages = glslang_program_SPIRV_get_messages(program);
  if (messages && *messages) printf("%s\b", messages);
  // The size comes in 32-bit words while NV2ASpirv counts bytes, hence the factor of 4.
  const size_t words = glslang_program_SPIRV_get_size(program);
  NV2ASpirv* spv = spirv_new(words * 4);
  glslang_program_SPIRV_get(program, reinterpret_cast<unsigned int*>(spv->data));
  glslang_program_delete(program);
  glslang_shader_delete(shader);
  return spv;
}

struct Job {
  int stage;
  const char* glsl;
  NV2ASpirv* result;
};

// Goes to the file-cached compile and not to the slot lookup, as the slots have no lock.
void* compile_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->result = pgraph_vk_compile_glsl_to_spv_cached(job->stage, job->glsl);
  return nullptr;
}

void clear_slots() {
  for (Slot& s : s_cache.slots) {
    free(s.glsl);
    nv2a_spirv_free(s.spv);
    s = {};
  }
}

}  // namespace

void nv2a_spirv_free(NV2ASpirv* spv) {
  if (!spv) return;
  free(spv->data);
  free(spv);
}

void pgraph_vk_init_glsl_compiler(void) { glslang_initialize_process(); }

void pgraph_vk_finalize_glsl_compiler(void) {
  clear_slots();
  glslang_finalize_process();
}

// The first key hashes the stage's four bytes, lowest first, and then the text; stage 4 feeds 04
// 00 00 00. The second hashes the text with XXH3 and flips the stage into the top byte. Equal
// texts for different stages therefore get different keys.
void pgraph_vk_shader_cache_key(int stage, const char* glsl, uint64_t* key1, uint64_t* key2) {
  const size_t len = strlen(glsl);
  uint64_t h = FNV_BASIS;
  const uint32_t s = static_cast<uint32_t>(stage);
  for (int i = 0; i < 4; i++) h = (h ^ ((s >> (8 * i)) & 0xFF)) * FNV_PRIME;
  for (size_t i = 0; i < len; i++) h = (h ^ static_cast<uint8_t>(glsl[i])) * FNV_PRIME;
  *key1 = h;
  *key2 = XXH3_64bits(glsl, len) ^ (static_cast<uint64_t>(s) << 56);
}

const char* pgraph_vk_shader_cache_dir(void) {
  std::lock_guard<std::mutex> hold(s_cache.lock);
  if (!s_cache.read) use_cache_dir(getenv("NV2A_SHADER_CACHE"));
  return s_cache.dir.empty() ? nullptr : s_cache.dir.c_str();
}

// The pointer returned by pgraph_vk_shader_cache_dir refers to the string replaced here, so no
// thread may still be using it.
void pgraph_vk_shader_cache_set_dir(const char* dir) {
  std::lock_guard<std::mutex> hold(s_cache.lock);
  use_cache_dir(dir);
}

uint64_t pgraph_vk_glsl_compile_count(void) { return s_cache.compiles.load(); }

namespace {
// Texts that did not compile: glslang's message is printed once per text and
// the text is not compiled again (a generator fault, not a passing state).
std::mutex s_failed_lock;
std::set<std::pair<uint64_t, uint64_t>> s_failed;
}  // namespace

// Tries the known failures, then the file, then the compiler. The result belongs to the caller.
NV2ASpirv* pgraph_vk_compile_glsl_to_spv_cached(int stage, const char* glsl) {
  std::pair<uint64_t, uint64_t> key;
  pgraph_vk_shader_cache_key(stage, glsl, &key.first, &key.second);
  {
    // Held for the lookup only, so different texts compile in parallel; two threads with the same
    // text may both compile it, which costs time but gives the same entry.
    std::lock_guard<std::mutex> hold(s_failed_lock);
    if (s_failed.count(key)) return nullptr;
  }
  char path[4096];
  const char* dir = pgraph_vk_shader_cache_dir();
  // A path that does not fit leaves the shader uncached but still compiled.
  const bool cached = dir && cache_path(dir, stage, glsl, path, sizeof path);
  const size_t len = strlen(glsl);
  if (cached) {
    if (NV2ASpirv* hit = cache_load(path, len)) return hit;
  }
  NV2ASpirv* spv = compile(stage, glsl);
  if (spv && cached) cache_store(path, len, spv);
  if (!spv) {
    std::lock_guard<std::mutex> hold(s_failed_lock);
    s_failed.insert(key);
  }
  return spv;
}

NV2ASpirv* pgraph_vk_compile_glsl_to_spv(int stage, const char* glsl) {
  for (Slot& s : s_cache.slots) {
    if (s.glsl && s.stage == stage && strcmp(s.glsl, glsl) == 0) {
      NV2ASpirv* spv = s.spv;
      free(s.glsl);
      // Empties the slot without freeing the SPIR-V, which now belongs to the caller; a second
      // request for the same text goes to the file cache or the compiler.
      s = {};
      return spv;
    }
  }
  return pgraph_vk_compile_glsl_to_spv_cached(stage, glsl);
}

void pgraph_vk_precompile_glsl(const int* stages, const char* const* texts, int count) {
  // Drops results of the previous binding that nobody took, even when there is too little work
  // below to start threads.
  clear_slots();
  if (count < 2) return;
  // Stages beyond the slots are left for the later request to compile.
  const int n = count < SLOTS ? count : SLOTS;
  Job jobs[SLOTS] = {};
  QemuThread threads[SLOTS];
  for (int i = 0; i < n; i++) jobs[i] = {stages[i], texts[i], nullptr};
  for (int i = 1; i < n; i++)
    qemu_thread_create(&threads[i], "glslang", compile_job, &jobs[i], QEMU_THREAD_JOINABLE);
  // The calling thread takes the first job itself, so three texts need only two extra threads.
  compile_job(&jobs[0]);
  // The jobs live on this stack and their results are read next, so each thread must have ended.
  for (int i = 1; i < n; i++) pthread_join(threads[i].thread, nullptr);
  for (int i = 0; i < n; i++) {
    // A failed text gets no slot; its key is in the failed set, so the later request returns null
    // without a second compile.
    if (!jobs[i].result) continue;
    Slot* free_slot = nullptr;
    for (Slot& s : s_cache.slots) {
      if (!s.glsl) {
        free_slot = &s;
        break;
      }
    }
    if (!free_slot) {
      nv2a_spirv_free(jobs[i].result);
      continue;
    }
    *free_slot = {jobs[i].stage, strdup(jobs[i].glsl), jobs[i].result};
  }
}
