// The uniform-buffer and push-constant blocks of a SPIR-V module, read with
// SPIRV-Cross's C interface: exactly what the uniform packing needs.
#include <spirv_cross/spirv_cross_c.h>

#include <cstring>
#include <vector>

#include "nv2a/vulkan/pipelines.h"

namespace {

// Parses a SPIR-V module and lists the layout of its uniform and push-constant blocks, member by
// member. nv2a_reflect_spirv builds the SPIRV-Cross objects and calls read_block for each block
// found. Those objects belong to the context, so destroying it on scope exit frees them on success
// and failure alike; error text has to be copied out before that.
struct Context {
  spvc_context ctx = nullptr;
  ~Context() {
    if (ctx) spvc_context_destroy(ctx);
  }
};

// On false the block may be half filled; the caller drops it and takes the message from the
// context.
bool read_block(spvc_compiler c, const spvc_reflected_resource& res, NV2AReflectBlock* b) {
  // The base type is the struct itself, without pointer or array around it, and the member names
  // are attached to it.
  spvc_type type = spvc_compiler_get_type_handle(c, res.base_type_id);
  size_t size = 0;
  if (spvc_compiler_get_declared_struct_size(c, type, &size) != SPVC_SUCCESS) return false;
  const char* tname = spvc_compiler_get_name(c, res.base_type_id);
  b->type_name = tname ? tname : "";
  b->size = static_cast<uint32_t>(size);
  b->set = spvc_compiler_get_decoration(c, res.id, SpvDecorationDescriptorSet);
  b->binding = spvc_compiler_get_decoration(c, res.id, SpvDecorationBinding);
  const unsigned n = spvc_type_get_num_member_types(type);
  for (unsigned i = 0; i < n; i++) {
    NV2AReflectMember m = {};
    const char* name = spvc_compiler_get_member_name(c, res.base_type_id, i);
    m.name = name ? name : "";
    spvc_type mt = spvc_compiler_get_type_handle(c, spvc_type_get_member_type(type, i));
    size_t msize = 0;
    if (spvc_compiler_type_struct_member_offset(c, type, i, &m.offset) != SPVC_SUCCESS ||
        spvc_compiler_get_declared_struct_member_size(c, type, i, &msize) != SPVC_SUCCESS)
      return false;
    m.size = static_cast<uint32_t>(msize);
    m.vecsize = spvc_type_get_vector_size(mt);
    // SPIRV-Cross calls a non-matrix one column; the packing rule wants 0.
    const unsigned columns = spvc_type_get_columns(mt);
    m.columns = columns > 1 ? columns : 0;
    // Only matrix members carry a matrix stride; others keep the 0 from the initialiser. A std140
    // mat4 gives 4 columns and a stride of 16.
    if (m.columns) spvc_compiler_type_struct_member_matrix_stride(c, type, i, &m.matrix_stride);
    const unsigned dims = spvc_type_get_num_array_dimensions(mt);
    // A plain member leaves the array empty and its stride 0; float[8] adds one entry, 8.
    for (unsigned k = 0; k < dims; k++) m.array.push_back(spvc_type_get_array_dimension(mt, k));
    if (dims) spvc_compiler_type_struct_member_array_stride(c, type, i, &m.array_stride);
    b->members.push_back(std::move(m));
  }
  return true;
}

}  // namespace

// After a failure out may still hold blocks read before the error, so use it only when this
// returns true.
bool nv2a_reflect_spirv(const uint8_t* spirv, size_t len, NV2AReflection* out, std::string* err) {
  *out = {};
  if (len == 0 || len % 4) {
    *err = "SPIR-V length is not a multiple of 4";
    return false;
  }
  // Copied into words because the byte pointer need not be aligned for 32-bit access.
  std::vector<SpvId> words(len / 4);
  memcpy(words.data(), spirv, len);
  Context c;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_resources resources = nullptr;
  // Each step needs the result of the one before, and the chain stops at the first failure.
  // Without a context there is nothing to ask for a message, hence the fixed text.
  if (spvc_context_create(&c.ctx) != SPVC_SUCCESS ||
      spvc_context_parse_spirv(c.ctx, words.data(), words.size(), &ir) != SPVC_SUCCESS ||
      spvc_context_create_compiler(c.ctx, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP,
                                   &compiler) != SPVC_SUCCESS ||
      spvc_compiler_create_shader_resources(compiler, &resources) != SPVC_SUCCESS) {
    *err = c.ctx ? spvc_context_get_last_error_string(c.ctx) : "no SPIRV-Cross context";
    return false;
  }
  const struct {
    spvc_resource_type type;
    std::vector<NV2AReflectBlock>* into;
  } kinds[] = {{SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, &out->uniform_buffers},
               {SPVC_RESOURCE_TYPE_PUSH_CONSTANT, &out->push_constants}};
  for (const auto& k : kinds) {
    const spvc_reflected_resource* list = nullptr;
    size_t count = 0;
    if (spvc_resources_get_resource_list_for_type(resources, k.type, &list, &count) != SPVC_SUCCESS) {
      *err = spvc_context_get_last_error_string(c.ctx);
      return false;
    }
    for (size_t i = 0; i < count; i++) {
      NV2AReflectBlock b = {};
      if (!read_block(compiler, list[i], &b)) {
        *err = spvc_context_get_last_error_string(c.ctx);
        return false;
      }
      k.into->push_back(std::move(b));
    }
  }
  return true;
}
