// Shader modules (compiled, reflected, reference counted), shader bindings
// keyed by the whole shader state, the uniform packing into each module's
// block as the SPIR-V lays it out, and the descriptor sets.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/textures.h"

namespace {

// Turns the guest's shader state into compiled modules, packed uniform bytes and written
// descriptor sets. Two LRU caches share the work: a binding holds references to two or three
// modules, and modules are keyed per stage so that bindings can share them. For a draw,
// pgraph_vk_bind_shaders picks the binding and packs its uniforms, then
// pgraph_vk_update_descriptor_sets stages changed bytes and writes the next set; uniforms_changed
// and shader_bindings_changed pass the news from one to the other. Textures must be bound before
// both, because both read texture_bindings.
void profile(unsigned counter) { g_nv2a_stats.frame_working.counters[counter]++; }

// The node must stay the first member: the callbacks cast NV2ALruNode pointers straight to the
// whole record.
struct NV2AModuleNodeRec {
  NV2ALruNode node;
  NV2AModuleKey key;
  NV2AShaderModule* module;
};

}  // namespace

struct NV2AModuleNode : NV2AModuleNodeRec {};

namespace {

// The LRU hands its callbacks only its own address, so the owner is found by subtracting the
// member's offset. This holds only for the list embedded in an NV2AVkShaderCaches.
NV2AVkShaderCaches* caches_of_bindings(NV2ALru* lru) {
  return reinterpret_cast<NV2AVkShaderCaches*>(reinterpret_cast<char*>(lru) -
                                               offsetof(NV2AVkShaderCaches, bindings));
}
NV2AVkShaderCaches* caches_of_modules(NV2ALru* lru) {
  return reinterpret_cast<NV2AVkShaderCaches*>(reinterpret_cast<char*>(lru) -
                                               offsetof(NV2AVkShaderCaches, modules));
}

int compiler_stage(int stage) {
  switch (stage) {
    case NV2A_STAGE_VERTEX: return NV2A_GLSL_STAGE_VERTEX;
    case NV2A_STAGE_GEOMETRY: return NV2A_GLSL_STAGE_GEOMETRY;
    case NV2A_STAGE_FRAGMENT: return NV2A_GLSL_STAGE_FRAGMENT;
    default: return NV2A_GLSL_STAGE_COMPUTE;
  }
}

// Hash and memcmp both run over the raw bytes, padding and unused stage members included, so a key
// has to start from zeroed memory, as in pgraph_vk_module_keys_for_state.
uint64_t key_hash(const NV2AModuleKey& k) { return XXH3_64bits(&k, sizeof k); }

NV2AShaderModule* module_for_key(NV2AVkShaderCaches* c, const NV2AModuleKey& key) {
  NV2ALruNode* n = nv2a_lru_lookup(&c->modules, key_hash(key), const_cast<NV2AModuleKey*>(&key));
  return reinterpret_cast<NV2AModuleNode*>(n)->module;
}

// ---- Module cache callbacks -------------------------------------------------------------

void module_init(NV2ALru* lru, NV2ALruNode* node, void* key) {
  NV2AVkShaderCaches* c = caches_of_modules(lru);
  auto* n = reinterpret_cast<NV2AModuleNode*>(node);
  memcpy(&n->key, key, sizeof n->key);
  PGRAPHShaderText* text = pgraph_vk_module_key_glsl(&n->key);
  n->module = pgraph_vk_create_shader_module_from_glsl(
      c->r, static_cast<int>(n->key.stage), text ? pgraph_shader_text_str(text) : "");
  // Modules start with a count of 0; this is the cache's own reference.
  pgraph_vk_ref_shader_module(n->module);
  pgraph_shader_text_unref(text);
}

bool module_compare(NV2ALru*, NV2ALruNode* node, void* key) {
  return memcmp(&reinterpret_cast<NV2AModuleNode*>(node)->key, key, sizeof(NV2AModuleKey)) != 0;
}

// Gives up only the cache's reference: bindings that still use the module keep it alive until
// their own eviction.
void module_evict(NV2ALru* lru, NV2ALruNode* node) {
  auto* n = reinterpret_cast<NV2AModuleNode*>(node);
  pgraph_vk_unref_shader_module(caches_of_modules(lru)->r, n->module);
  n->module = nullptr;
}

// ---- Binding cache callbacks ------------------------------------------------------------

int find_member(const NV2AShaderModule* m, const char* name) {
  for (size_t i = 0; i < m->uniforms.num_members; i++) {
    if (strcmp(m->uniforms.members[i].name, name) == 0) return static_cast<int>(i) + 1;
  }
  return -1;
}

// A null pointer is an absent stage, not a failure; this is what lets a binding have no geometry
// shader.
bool module_failed(const NV2AShaderModule* m) { return m && m->module == VK_NULL_HANDLE; }

// Works in two passes: the missing stages are compiled together, then each module is fetched
// through the module cache. Keys come in the order vertex, fragment, geometry.
void binding_init(NV2ALru* lru, NV2ALruNode* node, void* key) {
  NV2AVkShaderCaches* c = caches_of_bindings(lru);
  auto* b = reinterpret_cast<NV2AShaderBinding*>(node);
  memcpy(&b->state, key, sizeof b->state);
  profile(NV2A_PROF_SHADER_GEN);
  NV2AModuleKey keys[3];
  const int n = pgraph_vk_module_keys_for_state(c->r, &b->state, keys);

  // The texts of stages not cached yet compile in parallel; the module
  // creation below then takes the parked results.
  int stages[3];
  PGRAPHShaderText* texts[3];
  const char* strs[3];
  int queued = 0;
  for (int i = 0; i < n && queued < 3; i++) {
    const uint64_t h = key_hash(keys[i]);
    bool cached = false;
    // Peeks into the hash chain directly, since a real lookup would create the module here, one at
    // a time. Comparing hashes alone is enough: after a collision, module_init still compiles the
    // text later.
    for (NV2ALruNode* p = c->modules.bins[h & (NV2A_LRU_BINS - 1)]; p; p = p->bin.next) {
      if (p->hash == h) {
        cached = true;
        break;
      }
    }
    if (cached) continue;
    PGRAPHShaderText* t = pgraph_vk_module_key_glsl(&keys[i]);
    if (!t) continue;
    stages[queued] = compiler_stage(static_cast<int>(keys[i].stage));
    texts[queued] = t;
    strs[queued] = pgraph_shader_text_str(t);
    queued++;
  }
  pgraph_vk_precompile_glsl(stages, strs, queued);
  // The strings in strs belong to the texts, so these are released only after the compile call has
  // returned.
  for (int i = 0; i < queued; i++) pgraph_shader_text_unref(texts[i]);

  // Each reference is taken right after its lookup, as looking up the next stage may evict the
  // module just found.
  b->vertex = module_for_key(c, keys[0]);
  pgraph_vk_ref_shader_module(b->vertex);
  b->fragment = module_for_key(c, keys[1]);
  pgraph_vk_ref_shader_module(b->fragment);
  b->geometry = nullptr;
  if (n == 3) {
    b->geometry = module_for_key(c, keys[2]);
    pgraph_vk_ref_shader_module(b->geometry);
  }
  b->failed = module_failed(b->vertex) || module_failed(b->fragment) || module_failed(b->geometry);
  for (int i = 0; i < VSH_UNIFORM_COUNT; i++)
    b->vsh_uniform_locs[i] = find_member(b->vertex, VshUniformInfo[i].name);
  for (int i = 0; i < PSH_UNIFORM_COUNT; i++)
    b->psh_uniform_locs[i] = find_member(b->fragment, PshUniformInfo[i].name);
}

bool binding_compare(NV2ALru*, NV2ALruNode* node, void* key) {
  return memcmp(&reinterpret_cast<NV2AShaderBinding*>(node)->state, key,
                sizeof(PGRAPHShaderState)) != 0;
}

// When the node is the current binding, r->shader_binding is cleared, because the node's memory
// can be reused for another state. r->packed_binding may keep pointing to it, but a reused node
// arrives through a lookup, and shader_bindings_changed then forces a repack.
void binding_evict(NV2ALru* lru, NV2ALruNode* node) {
  NV2AVkRendererState* r = caches_of_bindings(lru)->r;
  auto* b = reinterpret_cast<NV2AShaderBinding*>(node);
  for (NV2AShaderModule** m : {&b->vertex, &b->geometry, &b->fragment}) {
    if (*m) pgraph_vk_unref_shader_module(r, *m);
    *m = nullptr;
  }
  if (r->shader_binding == b) r->shader_binding = nullptr;
}

VkDescriptorSetLayoutBinding layout_binding(uint32_t binding, VkDescriptorType type,
                                            VkShaderStageFlags stages) {
  VkDescriptorSetLayoutBinding b = {};
  b.binding = binding;
  b.descriptorType = type;
  b.descriptorCount = 1;
  b.stageFlags = stages;
  return b;
}

void pack_rows(NV2AUniformLayout* layout, const int* locs, const PGRAPHUniformInfo* table,
               int rows, const uint8_t* values) {
  for (int i = 0; i < rows; i++) {
    pgraph_vk_pack_uniform(layout, locs[i], values + table[i].offset, table[i].size,
                           table[i].count);
  }
}

}  // namespace

// ---- Layouts ----------------------------------------------------------------------------

void pgraph_vk_uniform_layout_from_block(NV2AUniformLayout* layout, const NV2AReflectBlock& b) {
  pgraph_vk_uniform_layout_free(layout);
  layout->num_members = b.members.size();
  layout->total_size = b.size;
  layout->values = static_cast<uint8_t*>(calloc(b.size ? b.size : 1, 1));
  layout->members =
      static_cast<NV2AUniformMember*>(calloc(b.members.size() ? b.members.size() : 1,
                                             sizeof(NV2AUniformMember)));
  for (size_t i = 0; i < b.members.size(); i++) {
    const NV2AReflectMember& src = b.members[i];
    NV2AUniformMember& m = layout->members[i];
    m.name = strdup(src.name.c_str());
    m.offset = src.offset;
    m.dim_v = src.vecsize ? src.vecsize : 1;
    m.dim_a = 1;
    for (uint32_t d : src.array) m.dim_a *= d;
    m.align = 0;
    m.stride = src.array_stride > src.matrix_stride ? src.array_stride : src.matrix_stride;
    // A matrix is flattened into its columns. Two mat4 with a matrix stride of 16 and an array
    // stride of 64 become 2 * 4 = 8 elements of 4 floats, at a stride of 64 / 4 = 16; a lone mat4
    // has no array stride and keeps 16.
    if (src.columns > 0) {
      m.dim_a *= src.columns;
      if (src.array_stride != 0) m.stride = src.array_stride / src.columns;
    }
  }
}

void pgraph_vk_uniform_layout_free(NV2AUniformLayout* layout) {
  for (size_t i = 0; i < layout->num_members; i++) free(layout->members[i].name);
  free(layout->members);
  free(layout->values);
  *layout = {};
}

// Spreads tightly packed source words over the member's stride. For a float array with a stride of
// 16, dim_v is 1 and step is 4, so source bytes 0, 4 and 8 go to offsets 0, 16 and 32 of the
// member. Locations below 1 and sources under 4 bytes do nothing.
void pgraph_vk_pack_uniform(NV2AUniformLayout* layout, int location, const void* src,
                            uint64_t size, uint64_t count) {
  if (location < 1 || size * count < 4) return;
  const NV2AUniformMember& m = layout->members[location - 1];
  const uint64_t total = size * count / 4 * 4;
  const uint64_t step = m.dim_v * 4;
  const auto* in = static_cast<const uint8_t*>(src);
  for (uint64_t done = 0, k = 0; done < total; done += step, k++) {
    const uint64_t at = m.offset + k * m.stride;
    // The last element may be partial: 24 bytes into vec4 elements copy 16, then 8.
    const uint64_t n = total - done < step ? total - done : step;
    // A value record row never outgrows its compiled member; refuse to write
    // past the block should a text and a table ever disagree.
    if (at + n > layout->total_size) return;
    memcpy(layout->values + at, in + done, n);
  }
}

// ---- Modules ----------------------------------------------------------------------------

NV2AShaderModule* pgraph_vk_create_shader_module_from_glsl(NV2AVkRendererState* r, int stage,
                                                           const char* glsl) {
  auto* m = static_cast<NV2AShaderModule*>(calloc(1, sizeof(NV2AShaderModule)));
  m->glsl = strdup(glsl);
  m->spirv = pgraph_vk_compile_glsl_to_spv(compiler_stage(stage), glsl);
  if (NV2AVkShaderCaches* c = r->shader_caches) c->modules_created++;
  if (!m->spirv) return m;  // the compiler printed why; bindings using it are marked failed
  m->module = pgraph_vk_create_shader_module_from_spv(r, m->spirv);
  m->reflection = new NV2AReflection;
  std::string err;
  if (!nv2a_reflect_spirv(m->spirv->data, m->spirv->len, m->reflection, &err)) {
    fprintf(stderr, "nv2a: shader reflection failed: %s\n", err.c_str());
    return m;
  }
  for (const NV2AReflectBlock& b : m->reflection->uniform_buffers)
    pgraph_vk_uniform_layout_from_block(&m->uniforms, b);
  if (!m->reflection->push_constants.empty())
    pgraph_vk_uniform_layout_from_block(&m->push_constants, m->reflection->push_constants[0]);
  return m;
}

VkShaderModule pgraph_vk_create_shader_module_from_spv(NV2AVkRendererState* r,
                                                       const NV2ASpirv* spv) {
  VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = spv->len;
  info.pCode = reinterpret_cast<const uint32_t*>(spv->data);
  VkShaderModule module = VK_NULL_HANDLE;
  if (!NV2A_VK_OK(vkCreateShaderModule(r->device, &info, nullptr, &module))) return VK_NULL_HANDLE;
  return module;
}

void pgraph_vk_ref_shader_module(NV2AShaderModule* m) { m->refcount++; }

void pgraph_vk_unref_shader_module(NV2AVkRendererState* r, NV2AShaderModule* m) {
  if (--m->refcount == 0) pgraph_vk_destroy_shader_module(r, m);
}

// Vulkan allows a shader module to go while pipelines built from it are still in use, so there is
// no wait for the GPU here.
void pgraph_vk_destroy_shader_module(NV2AVkRendererState* r, NV2AShaderModule* m) {
  if (!m) return;
  pgraph_vk_uniform_layout_free(&m->uniforms);
  pgraph_vk_uniform_layout_free(&m->push_constants);
  delete m->reflection;
  if (m->module) vkDestroyShaderModule(r->device, m->module, nullptr);
  if (m->spirv) nv2a_spirv_free(m->spirv);
  free(m->glsl);
  free(m);
  if (NV2AVkShaderCaches* c = r->shader_caches) c->modules_destroyed++;
}

// ---- Module keys ------------------------------------------------------------------------

int pgraph_vk_module_keys_for_state(NV2AVkRendererState* r, const PGRAPHShaderState* state,
                                    NV2AModuleKey keys[3]) {
  const bool need_geom = pgraph_glsl_need_geom(&state->geom);
  memset(keys, 0, 3 * sizeof(NV2AModuleKey));
  keys[0].stage = NV2A_STAGE_VERTEX;
  keys[0].vsh.state = state->vsh;
  keys[0].vsh.glsl_opts.vulkan = 1;
  keys[0].vsh.glsl_opts.prefix_outputs = need_geom;
  keys[0].vsh.glsl_opts.push_constant_inline_values = r->use_push_constants;
  // The binding numbers match the descriptor set layout in pgraph_vk_init_shaders: 0 the vertex
  // block, 1 the fragment block, 2 to 5 the textures. Change both together.
  keys[0].vsh.glsl_opts.ubo_binding = 0;
  keys[1].stage = NV2A_STAGE_FRAGMENT;
  keys[1].psh.state = state->psh;
  keys[1].psh.glsl_opts.vulkan = 1;
  keys[1].psh.glsl_opts.ubo_binding = 1;
  keys[1].psh.texture_binding = 2;
  keys[2].stage = NV2A_STAGE_GEOMETRY;
  keys[2].geom.state = state->geom;
  keys[2].geom.glsl_opts.vulkan = 1;
  return need_geom ? 3 : 2;
}

PGRAPHShaderText* pgraph_vk_module_key_glsl(const NV2AModuleKey* key) {
  switch (key->stage) {
    case NV2A_STAGE_VERTEX: return pgraph_glsl_gen_vsh(&key->vsh.state, key->vsh.glsl_opts);
    case NV2A_STAGE_FRAGMENT:
      return pgraph_glsl_gen_psh(&key->psh.state, key->psh.glsl_opts, key->psh.texture_binding);
    case NV2A_STAGE_GEOMETRY: return pgraph_glsl_gen_geom(&key->geom.state, key->geom.glsl_opts);
    default: return nullptr;
  }
}

NV2ASpirv* pgraph_vk_module_key_spirv(const NV2AModuleKey* key) {
  PGRAPHShaderText* t = pgraph_vk_module_key_glsl(key);
  if (!t) return nullptr;
  NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv_cached(compiler_stage(static_cast<int>(key->stage)),
                                                        pgraph_shader_text_str(t));
  pgraph_shader_text_unref(t);
  return spv;
}

// ---- Set-up -----------------------------------------------------------------------------

void pgraph_vk_init_shaders(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!r->glsl_compiler) {
    pgraph_vk_init_glsl_compiler();
    r->glsl_compiler = true;
  }
  // Each set takes two uniform buffers and four textures, so 1024 sets need 2048 and 4096
  // descriptors.
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * NV2A_VK_DESCRIPTOR_SETS},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4 * NV2A_VK_DESCRIPTOR_SETS}};
  VkDescriptorPoolCreateInfo pool = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Without this flag the vkFreeDescriptorSets call in pgraph_vk_finalize_shaders would be
  // invalid.
  pool.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pool.maxSets = NV2A_VK_DESCRIPTOR_SETS;
  pool.poolSizeCount = 2;
  pool.pPoolSizes = sizes;
  NV2A_VK_OK(vkCreateDescriptorPool(r->device, &pool, nullptr, &r->descriptor_pool));

  VkDescriptorSetLayoutBinding bindings[6] = {
      layout_binding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_VERTEX_BIT),
      layout_binding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT)};
  for (uint32_t i = 0; i < 4; i++) {
    bindings[2 + i] = layout_binding(2 + i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                     VK_SHADER_STAGE_FRAGMENT_BIT);
  }
  VkDescriptorSetLayoutCreateInfo layout = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout.bindingCount = 6;
  layout.pBindings = bindings;
  NV2A_VK_OK(vkCreateDescriptorSetLayout(r->device, &layout, nullptr, &r->descriptor_set_layout));

  // Vulkan wants one layout handle per set, so the same handle is repeated. All sets are allocated
  // up front and handed out later by descriptor_set_index.
  std::vector<VkDescriptorSetLayout> layouts(NV2A_VK_DESCRIPTOR_SETS, r->descriptor_set_layout);
  VkDescriptorSetAllocateInfo alloc = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = r->descriptor_pool;
  alloc.descriptorSetCount = NV2A_VK_DESCRIPTOR_SETS;
  alloc.pSetLayouts = layouts.data();
  NV2A_VK_OK(vkAllocateDescriptorSets(r->device, &alloc, r->descriptor_sets));

  auto* c = new NV2AVkShaderCaches{};
  c->r = r;
  r->shader_caches = c;
  c->binding_nodes = static_cast<NV2AShaderBinding*>(
      calloc(NV2A_VK_SHADER_BINDINGS, sizeof(NV2AShaderBinding)));
  nv2a_lru_init(&c->bindings, c->binding_nodes, NV2A_VK_SHADER_BINDINGS, sizeof(NV2AShaderBinding));
  c->bindings.init_node = binding_init;
  c->bindings.compare_nodes = binding_compare;
  c->bindings.post_node_evict = binding_evict;
  c->module_nodes =
      static_cast<NV2AModuleNode*>(calloc(NV2A_VK_SHADER_MODULES, sizeof(NV2AModuleNode)));
  nv2a_lru_init(&c->modules, c->module_nodes, NV2A_VK_SHADER_MODULES, sizeof(NV2AModuleNode));
  c->modules.init_node = module_init;
  c->modules.compare_nodes = module_compare;
  c->modules.post_node_evict = module_evict;

  // Vulkan up to 1.3 guarantees only 128 bytes of push constants, so a device at that minimum runs
  // with them off.
  r->use_push_constants = r->device_properties.limits.maxPushConstantsSize >= 256;
  r->descriptor_set_index = 0;
  r->shader_binding = nullptr;
  pgraph_vk_init_dummy_texture(pg);
}

// Both lists are flushed before their nodes are freed and before shader_caches is cleared: the
// evict callbacks read the renderer from the caches, and destroying a module counts in them. The
// GPU must be done with the descriptor sets by now.
void pgraph_vk_finalize_shaders(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  pgraph_vk_finalize_dummy_texture(pg);
  if (NV2AVkShaderCaches* c = r->shader_caches) {
    nv2a_lru_flush(&c->bindings);
    free(c->binding_nodes);
    nv2a_lru_flush(&c->modules);
    free(c->module_nodes);
    delete c;
    r->shader_caches = nullptr;
  }
  r->shader_binding = nullptr;
  if (r->descriptor_pool && r->descriptor_sets[0]) {
    vkFreeDescriptorSets(r->device, r->descriptor_pool, NV2A_VK_DESCRIPTOR_SETS,
                         r->descriptor_sets);
  }
  memset(r->descriptor_sets, 0, sizeof r->descriptor_sets);
  if (r->descriptor_set_layout)
    vkDestroyDescriptorSetLayout(r->device, r->descriptor_set_layout, nullptr);
  if (r->descriptor_pool) vkDestroyDescriptorPool(r->device, r->descriptor_pool, nullptr);
  r->descriptor_set_layout = VK_NULL_HANDLE;
  r->descriptor_pool = VK_NULL_HANDLE;
  if (r->glsl_compiler) {
    pgraph_vk_finalize_glsl_compiler();
    r->glsl_compiler = false;
  }
}

// Takes effect for modules whose keys are built afterwards; a binding already cached keeps the
// modules it has.
void pgraph_vk_set_use_push_constants(NV2AVkRendererState* r, bool on) {
  r->use_push_constants = on;
}

// ---- Binding and packing ----------------------------------------------------------------

void pgraph_vk_bind_shaders(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkShaderCaches* c = r->shader_caches;
  nv2a_vk_dgroup_indent++;
  r->shader_bindings_changed = false;
  NV2AShaderBinding* b = r->shader_binding;
  // Two filters come before the lookup. Only a dirty state is rebuilt, and a rebuilt one that
  // equals the current binding's byte for byte does not count as a change.
  if (!b || pgraph_glsl_check_shader_state_dirty(pg, &b->state)) {
    const PGRAPHShaderState state = pgraph_glsl_get_shader_state(pg);
    if (!b || memcmp(&state, &b->state, sizeof state) != 0) {
      NV2ALruNode* n = nv2a_lru_lookup(&c->bindings, XXH3_64bits(&state, sizeof state),
                                       const_cast<PGRAPHShaderState*>(&state));
      b = reinterpret_cast<NV2AShaderBinding*>(n);
      r->shader_binding = b;
      r->shader_bindings_changed = true;
    }
  } else {
    profile(NV2A_PROF_SHADER_BIND_NOTDIRTY);
  }
  profile(NV2A_PROF_SHADER_BIND);
  nv2a_vk_dgroup_indent++;

  if (!b->failed) {
    PGRAPHVshUniformValues vv;
    // Zeroed so that padding and unset rows compare equal in the memcmp below.
    memset(&vv, 0, sizeof vv);
    pgraph_glsl_set_vsh_uniform_values(pg, &b->state.vsh, b->vsh_uniform_locs, &vv);
    PGRAPHPshUniformValues pv;
    memset(&pv, 0, sizeof pv);
    pgraph_glsl_set_psh_uniform_values(pg, b->psh_uniform_locs, &pv);
    // Linear textures address in texels: a scaled surface copy or a larger
    // replacement needs its ratio.
    for (int i = 0; i < 4; i++) {
      const NV2AVkTextureBinding* t = r->texture_bindings[i];
      float scale = 1.0f;
      // The range check guards the table index. A linear texture with key.scale 2 and a
      // replacement_scale of 4 gets 2 * 4 = 8; others keep 1.
      if (t && t->key.shape.color_format < NV2A_COLOR_FORMAT_COUNT &&
          kelvin_color_format_info_map[t->key.shape.color_format].linear) {
        scale = t->key.scale * (t->is_replacement ? t->replacement_scale : 1.0f);
      }
      pv.texScale[i] = scale;
    }
    // The same records for the same binding would pack to the same bytes and
    // hash: the blocks and uniforms_changed stay as they are.
    const bool same = !r->shader_bindings_changed && r->packed_binding == b &&
                      memcmp(&vv, &r->packed_vsh_values, sizeof vv) == 0 &&
                      memcmp(&pv, &r->packed_psh_values, sizeof pv) == 0;
    if (!same) {
      r->packed_binding = b;
      r->packed_vsh_values = vv;
      r->packed_psh_values = pv;
      pack_rows(&b->vertex->uniforms, b->vsh_uniform_locs, VshUniformInfo, VSH_UNIFORM_COUNT,
                reinterpret_cast<const uint8_t*>(&vv));
      pack_rows(&b->fragment->uniforms, b->psh_uniform_locs, PshUniformInfo, PSH_UNIFORM_COUNT,
                reinterpret_cast<const uint8_t*>(&pv));
      const NV2AUniformLayout& vl = b->vertex->uniforms;
      const NV2AUniformLayout& fl = b->fragment->uniforms;
      const uint64_t vh = XXH3_64bits(vl.values, vl.total_size);
      const uint64_t fh = XXH3_64bits(fl.values, fl.total_size);
      // Only raised here: the flag stays set until pgraph_vk_update_descriptor_sets has staged the
      // bytes, even if a later bind finds nothing new. The hashes catch records that differ yet
      // pack to the same bytes.
      if (vh != r->vsh_uniforms_hash || fh != r->psh_uniforms_hash) r->uniforms_changed = true;
      r->vsh_uniforms_hash = vh;
      r->psh_uniforms_hash = fh;
    }
  }
  profile(r->uniforms_changed ? NV2A_PROF_SHADER_UBO_DIRTY : NV2A_PROF_SHADER_UBO_NOTDIRTY);
  nv2a_vk_dgroup_indent -= 2;
}

// After a write, the set at descriptor_set_index - 1 is the current one; when nothing changed, it
// is kept. A set that recorded commands already use must not be rewritten, so each change takes
// the next one.
void pgraph_vk_update_descriptor_sets(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AShaderBinding* b = r->shader_binding;
  if (!b || b->failed) return;
  NV2AVkBuffer& staging = r->storage_buffers[NV2A_VK_BUF_UNIFORM_STAGING];
  // An offset of 0 means the staging buffer has started over, so the offsets of earlier uniforms
  // no longer hold and the bytes go in again even if unchanged.
  bool write_uniforms = r->uniforms_changed || staging.offset == 0;
  if (!r->shader_bindings_changed && !r->texture_bindings_changed && r->descriptor_set_index != 0 &&
      !write_uniforms)
    return;
  const VkDeviceSize align = r->device_properties.limits.minUniformBufferOffsetAlignment;
  const NV2AUniformLayout& vl = b->vertex->uniforms;
  const NV2AUniformLayout& fl = b->fragment->uniforms;
  // Works for any alignment, not just powers of two. With 256, sizes 300 and 100 round to 512 and
  // 256, and need is 768.
  const auto aligned = [align](VkDeviceSize v) { return (v + align - 1) / align * align; };
  const VkDeviceSize need = aligned(vl.total_size) + aligned(fl.total_size);
  if ((r->uniforms_changed &&
       !pgraph_vk_buffer_has_space_for(pg, NV2A_VK_BUF_UNIFORM_STAGING, need, align)) ||
      r->descriptor_set_index >= NV2A_VK_DESCRIPTOR_SETS) {
    // The code below counts on the finish to make room in the staging buffer and to restart the
    // set index. The uniforms must then be staged again, whether or not they changed.
    pgraph_vk_finish(pg, NV2A_VK_FINISH_NEED_BUFFER_SPACE);
    write_uniforms = true;
  }
  if (write_uniforms) {
    void* data[2] = {vl.values, fl.values};
    VkDeviceSize sizes[2] = {vl.total_size, fl.total_size};
    r->uniform_buffer_offsets[0] =
        pgraph_vk_append_to_buffer(pg, NV2A_VK_BUF_UNIFORM_STAGING, data, sizes, 1, align);
    r->uniform_buffer_offsets[1] =
        pgraph_vk_append_to_buffer(pg, NV2A_VK_BUF_UNIFORM_STAGING, data + 1, sizes + 1, 1, align);
    r->uniforms_changed = false;
  }
  // The set names this buffer though the bytes went into staging: the same offsets serve for both,
  // so the copy between them must keep positions.
  const VkBuffer ubo = r->storage_buffers[NV2A_VK_BUF_UNIFORM].buffer;
  // Vulkan forbids a range of 0, so an empty block binds everything from its offset to the end of
  // the buffer.
  const VkDescriptorBufferInfo buffers[2] = {
      {ubo, r->uniform_buffer_offsets[0], vl.total_size ? vl.total_size : VK_WHOLE_SIZE},
      {ubo, r->uniform_buffer_offsets[1], fl.total_size ? fl.total_size : VK_WHOLE_SIZE}};
  VkDescriptorImageInfo images[4];
  for (int i = 0; i < 4; i++) {
    const NV2AVkTextureBinding* t = r->texture_bindings[i];
    // The shader may sample any of the four bindings, so a stage with nothing bound, or lacking a
    // view or sampler, shows the dummy.
    images[i] = t && t->view && t->sampler
                    ? VkDescriptorImageInfo{t->sampler, t->view,
                                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}
                    : VkDescriptorImageInfo{r->dummy_texture.sampler, r->dummy_texture.view,
                                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  }
  VkWriteDescriptorSet writes[6];
  const VkDescriptorSet set = r->descriptor_sets[r->descriptor_set_index];
  // All six bindings are written each time, as this set may still hold what an earlier use left in
  // it.
  for (uint32_t i = 0; i < 6; i++) {
    writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    if (i < 2) {
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      writes[i].pBufferInfo = &buffers[i];
    } else {
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      writes[i].pImageInfo = &images[i - 2];
    }
  }
  vkUpdateDescriptorSets(r->device, 6, writes, 0, nullptr);
  r->descriptor_set_index++;
}

// ---- The dummy texture ------------------------------------------------------------------

bool pgraph_vk_init_dummy_texture(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkDummyTexture& t = r->dummy_texture;
  VkImageCreateInfo image = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image.imageType = VK_IMAGE_TYPE_2D;
  image.format = VK_FORMAT_R8_UNORM;
  image.extent = {16, 16, 1};
  image.mipLevels = 1;
  image.arrayLayers = 1;
  image.samples = VK_SAMPLE_COUNT_1_BIT;
  image.tiling = VK_IMAGE_TILING_OPTIMAL;
  image.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const NV2AVkAllocationCreateInfo ai = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  if (!NV2A_VK_OK(nv2a_vk_mem_create_image(r->allocator, &image, &ai, &t.image, &t.allocation,
                                           nullptr)))
    return false;
  VkImageViewCreateInfo view = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = t.image;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = VK_FORMAT_R8_UNORM;
  // Red feeds all four channels, so a white texel reads as (1, 1, 1, 1), where R8 would otherwise
  // give 0 for green and blue.
  view.components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_R,
                     VK_COMPONENT_SWIZZLE_R};
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  NV2A_VK_OK(vkCreateImageView(r->device, &view, nullptr, &t.view));
  VkSamplerCreateInfo sampler = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sampler.magFilter = sampler.minFilter = VK_FILTER_NEAREST;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler.addressModeU = sampler.addressModeV = sampler.addressModeW =
      VK_SAMPLER_ADDRESS_MODE_REPEAT;
  sampler.compareOp = VK_COMPARE_OP_ALWAYS;
  sampler.borderColor = VK_BORDER_COLOR_INT_OPAQUE_WHITE;
  NV2A_VK_OK(vkCreateSampler(r->device, &sampler, nullptr, &t.sampler));

  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  // The clear needs a transfer layout and sampling a read-only one, hence a transition on either
  // side. UNDEFINED may discard contents, and there are none yet.
  pgraph_vk_transition_image_layout(pg, cmd, t.image, VK_FORMAT_R8_UNORM, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  const VkClearColorValue white = {{1.0f, 1.0f, 1.0f, 1.0f}};
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &white, 1, &range);
  pgraph_vk_transition_image_layout(pg, cmd, t.image, VK_FORMAT_R8_UNORM,
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  pgraph_vk_end_single_time_commands(pg, cmd);
  return true;
}

// The view goes before the image it refers to, and the reset at the end makes a second call do
// nothing.
void pgraph_vk_finalize_dummy_texture(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkDummyTexture& t = r->dummy_texture;
  if (t.sampler) vkDestroySampler(r->device, t.sampler, nullptr);
  if (t.view) vkDestroyImageView(r->device, t.view, nullptr);
  if (t.image) nv2a_vk_mem_destroy_image(r->allocator, t.image, t.allocation);
  t = {};
}
