// What the shader generators share: the shader state captured from PGRAPH
// before a draw (a plain record, compared bytewise, hashed and written whole
// into "states.bin", so its layout is a file format), the dirty check, the
// uniform tables and values, the GLSL interface of the three stages, and the
// generators of the geometry and fragment stages. Pure text: no Vulkan here.
// Everything runs on the FIFO thread (or a prewarm thread for generation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct NV2APgraphState;

// ---- Text -----------------------------------------------------------------------------

// A growable, NUL-terminated text with a reference count; every generator
// returns a new one whose reference the caller owns.
struct PGRAPHShaderText {
  char* data;
  size_t len, cap;
  uint32_t refcount;
};
PGRAPHShaderText* pgraph_shader_text_new(void);
PGRAPHShaderText* pgraph_shader_text_new_str(const char* s);
PGRAPHShaderText* pgraph_shader_text_new_fmt(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));
void pgraph_shader_text_append(PGRAPHShaderText* t, const char* s);
void pgraph_shader_text_append_fmt(PGRAPHShaderText* t, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
PGRAPHShaderText* pgraph_shader_text_ref(PGRAPHShaderText* t);
// Frees the text when the count drops to 0; null does nothing.
void pgraph_shader_text_unref(PGRAPHShaderText* t);
inline const char* pgraph_shader_text_str(const PGRAPHShaderText* t) { return t->data; }

// ---- Shader state ("states.bin" record, little-endian) -----------------------------------

constexpr unsigned PGRAPH_VSH_PROGRAM_SLOTS = 136;
constexpr unsigned PGRAPH_COMBINER_STAGES = 8;
constexpr unsigned PGRAPH_TEX_STAGES = 4;

struct PGRAPHVshState {
  uint32_t surface_scale_factor;
  uint16_t packed_attrs;   // attributes in the packed 11:11:10 format
  uint16_t uniform_attrs;  // attributes fed from their inline values
  uint16_t swizzle_attrs;  // attributes stored as B, G, R, A bytes
  uint8_t fog_enable;
  uint32_t fog_mode;  // only with fog_enable
  uint8_t specular_enable;
  uint8_t separate_specular;
  uint8_t ignore_specular_alpha;
  float specular_power;
  float back_specular_power;
  uint8_t point_params_enable;
  float point_size;
  float point_params[8];  // only with point_params_enable
  uint8_t smooth_shading;
  uint8_t z_perspective;  // w-buffered depth
  uint8_t fixed_function;
  uint8_t pad71;  // the format's own gap
  // Fixed function only, from here to `emission_src`.
  uint8_t normalize;
  uint8_t texture_matrix_enable[4];
  uint32_t texgen[4][4];  // stage, coordinate S, T, R, Q
  uint32_t foggen;        // also only with fog_enable
  uint32_t skinning;
  uint8_t lighting;
  uint32_t light[8];      // 0 off, 1 infinite, 2 local, 3 spot; only with lighting
  uint32_t emission_src;  // 0 material, 1 vertex diffuse, 2 vertex specular
  uint32_t ambient_src;
  uint32_t diffuse_src;
  uint32_t specular_src;
  uint8_t local_eye;
  // Program only.
  uint32_t program_data[PGRAPH_VSH_PROGRAM_SLOTS][4];
  uint32_t program_length;
};

struct PGRAPHGeomState {
  uint32_t primitive_mode;      // 1 points ... 10 polygon
  uint32_t polygon_front_mode;  // 0 fill, 1 points, 2 lines
  uint32_t polygon_back_mode;
  uint8_t smooth_shading;
  uint8_t first_vertex_provoking;
  uint8_t z_perspective;
  uint16_t tri_rotation_even;  // corner-order codes of the winding probe
  uint16_t tri_rotation_odd;
};

struct PGRAPHPshState {
  uint32_t combiner_control;
  uint32_t stage_program;      // 5-bit texture mode per stage
  uint32_t other_stage_input;  // dot mappings and input textures of stages 1-3
  uint32_t final_inputs_0;
  uint32_t final_inputs_1;
  // Combiner stages below the stage count only.
  uint32_t rgb_inputs[PGRAPH_COMBINER_STAGES];
  uint32_t rgb_outputs[PGRAPH_COMBINER_STAGES];
  uint32_t alpha_inputs[PGRAPH_COMBINER_STAGES];
  uint32_t alpha_outputs[PGRAPH_COMBINER_STAGES];
  uint8_t point_sprite;
  // Enabled texture stages only, except compare_mode.
  uint8_t rect_tex[4];
  uint8_t snorm_tex[4];
  uint8_t compare_mode[4][4];
  uint8_t alphakill[4];
  uint32_t colorkey_mode[4];
  uint32_t conv_kernel[4];
  uint8_t depth24_tex[4];
  uint32_t dim_tex[4];
  uint8_t cubemap[4];
  float border_logical_size[4][3];  // 0 when not bordered
  float border_inv_real_size[4][3];
  uint8_t shadow_map[4];
  uint32_t shadow_depth_func;
  uint8_t alpha_test;
  uint32_t alpha_func;
  uint8_t window_clip_exclusive;
  uint8_t smooth_shading;
  uint8_t depth_clipping;  // discard outside the depth range, else clamp
  uint8_t z_perspective;
  uint32_t zeta_format;   // 1: 16-bit depth, 2: 24-bit depth with stencil
  uint32_t depth_format;  // 0 24-bit fixed, 1 16-bit fixed, 2 24-bit float, 3 16-bit float
};

struct PGRAPHShaderState {
  PGRAPHVshState vsh;
  PGRAPHGeomState geom;
  PGRAPHPshState psh;
};

// ---- Generator options ---------------------------------------------------------------

struct PGRAPHVshGlslOptions {
  uint8_t vulkan;
  uint8_t prefix_outputs;  // "v_" varyings: a geometry shader follows
  uint8_t push_constant_inline_values;
  uint8_t pad;
  uint32_t ubo_binding;
};
struct PGRAPHPshGlslOptions {
  uint8_t vulkan;
  uint8_t pad[3];
  uint32_t ubo_binding;
};
struct PGRAPHGeomGlslOptions {
  uint8_t vulkan;
};

// ---- Uniforms -------------------------------------------------------------------------

enum PGRAPHUniformElementType : uint32_t {
  UNIFORM_ELEMENT_TYPE_FLOAT,
  UNIFORM_ELEMENT_TYPE_INT,
  UNIFORM_ELEMENT_TYPE_IVEC2,
  UNIFORM_ELEMENT_TYPE_IVEC4,
  UNIFORM_ELEMENT_TYPE_MAT2,
  UNIFORM_ELEMENT_TYPE_UINT,
  UNIFORM_ELEMENT_TYPE_VEC2,
  UNIFORM_ELEMENT_TYPE_VEC3,
  UNIFORM_ELEMENT_TYPE_VEC4,
  UNIFORM_ELEMENT_TYPE_COUNT
};
extern const char* const uniform_element_type_to_str[UNIFORM_ELEMENT_TYPE_COUNT];

// A row with count 1 is declared as a scalar, the others as arrays of count.
struct PGRAPHUniformInfo {
  const char* name;
  uint32_t type;
  uint64_t size;  // bytes of one element in the value record
  uint64_t count;
  uint64_t offset;  // in the value record
};

enum PGRAPHPshUniform {
  PSH_UNIFORM_ALPHA_REF,
  PSH_UNIFORM_BUMP_MAT,
  PSH_UNIFORM_BUMP_OFFSET,
  PSH_UNIFORM_BUMP_SCALE,
  PSH_UNIFORM_CLIP_RANGE,
  PSH_UNIFORM_CLIP_REGION,
  PSH_UNIFORM_COLOR_KEY,
  PSH_UNIFORM_COLOR_KEY_MASK,
  PSH_UNIFORM_CONSTS,
  PSH_UNIFORM_DEPTH_FACTOR,
  PSH_UNIFORM_DEPTH_OFFSET,
  PSH_UNIFORM_FOG_COLOR,
  PSH_UNIFORM_SURFACE_SCALE,
  PSH_UNIFORM_TEX_SCALE,
  PSH_UNIFORM_COUNT
};
extern const PGRAPHUniformInfo PshUniformInfo[PSH_UNIFORM_COUNT];

// Tightly packed; the renderer copies each row with the compiled block's strides.
struct PGRAPHPshUniformValues {
  int32_t alphaRef;
  float bumpMat[4][4];  // mat2 column by column
  float bumpOffset[4];
  float bumpScale[4];
  float clipRange[4];
  int32_t clipRegion[8][4];  // x min, y min, x max (excluded), y max (excluded)
  uint32_t colorKey[4];
  uint32_t colorKeyMask[4];
  float consts[18][4];
  float depthFactor;
  float depthOffset;
  float fogColor[4];
  int32_t surfaceScale[2];
  float texScale[4];
};

enum PGRAPHVshUniform {
  VSH_UNIFORM_C,
  VSH_UNIFORM_CLIP_RANGE,
  VSH_UNIFORM_FOG_PARAM,
  VSH_UNIFORM_INLINE_VALUE,
  VSH_UNIFORM_LIGHT_INFINITE_DIRECTION,
  VSH_UNIFORM_LIGHT_INFINITE_HALF_VECTOR,
  VSH_UNIFORM_LIGHT_LOCAL_ATTENUATION,
  VSH_UNIFORM_LIGHT_LOCAL_POSITION,
  VSH_UNIFORM_LTC1,
  VSH_UNIFORM_LTCTXA,
  VSH_UNIFORM_LTCTXB,
  VSH_UNIFORM_MATERIAL_ALPHA,
  VSH_UNIFORM_POINT_PARAMS,
  VSH_UNIFORM_SPECULAR_POWER,
  VSH_UNIFORM_SURFACE_SIZE,
  VSH_UNIFORM_COUNT
};
extern const PGRAPHUniformInfo VshUniformInfo[VSH_UNIFORM_COUNT];

struct PGRAPHVshUniformValues {
  float c[192][4];
  float clipRange[4];
  float fogParam[2];
  float inlineValue[16][4];
  float lightInfiniteDirection[8][3];
  float lightInfiniteHalfVector[8][3];
  float lightLocalAttenuation[8][3];
  float lightLocalPosition[8][3];
  float ltc1[20][4];
  float ltctxa[26][4];
  float ltctxb[52][4];
  float material_alpha;
  float pointParams[8];
  float specularPower;
  float surfaceSize[2];
};

// ---- Capture and check ----------------------------------------------------------------

// Clears program_changed, zero-fills and captures the three parts.
PGRAPHShaderState pgraph_glsl_get_shader_state(NV2APgraphState* pg);
void pgraph_glsl_set_vsh_state(NV2APgraphState* pg, PGRAPHVshState* vsh);
void pgraph_glsl_set_geom_state(NV2APgraphState* pg, PGRAPHGeomState* geom);
void pgraph_glsl_set_psh_state(NV2APgraphState* pg, PGRAPHPshState* psh);
// True when a register or value the state depends on changed since `state`
// was captured (registers that only feed uniforms do not count).
bool pgraph_glsl_check_shader_state_dirty(NV2APgraphState* pg, const PGRAPHShaderState* state);
bool pgraph_glsl_need_geom(const PGRAPHGeomState* geom);

// ---- Uniform values -------------------------------------------------------------------

// (0, largest depth of the zeta format, depth clip minimum, maximum).
void pgraph_glsl_set_clip_range_uniform_value(NV2APgraphState* pg, float clip_range[4]);
// Rows whose location is -1 are absent and not computed.
void pgraph_glsl_set_psh_uniform_values(NV2APgraphState* pg, const int locs[PSH_UNIFORM_COUNT],
                                        PGRAPHPshUniformValues* values);
void pgraph_glsl_set_vsh_uniform_values(NV2APgraphState* pg, const PGRAPHVshState* state,
                                        const int locs[VSH_UNIFORM_COUNT],
                                        PGRAPHVshUniformValues* values);

// ---- GLSL interface and generators ----------------------------------------------------

constexpr unsigned PGRAPH_VARYINGS = 13;
// Appends the 13 varying declarations (vtxD0 ... triMZ).
void pgraph_glsl_get_vtx_header(PGRAPHShaderText* out, bool location, bool smooth, bool in,
                                bool prefix, bool array);

// The fragment shader of the register combiners.
PGRAPHShaderText* pgraph_glsl_gen_psh(const PGRAPHPshState* state, PGRAPHPshGlslOptions opts,
                                      uint32_t texture_binding);
// Null for primitives outside 2-10 and polygons drawn as points.
PGRAPHShaderText* pgraph_glsl_gen_geom(const PGRAPHGeomState* state, PGRAPHGeomGlslOptions opts);

// ---- Vertex shader --------------------------------------------------------------------

// The vertex shader: fixed-function transform and lighting or the
// translated vertex program, then fog, varyings and the clip-space position.
PGRAPHShaderText* pgraph_glsl_gen_vsh(const PGRAPHVshState* state, PGRAPHVshGlslOptions opts);
// Append the fixed-function definitions to `header` and the transform to `body`.
void pgraph_glsl_gen_vsh_ff(const PGRAPHVshState* state, PGRAPHShaderText* header,
                            PGRAPHShaderText* body);
// One skinned value: `count` model-view matrices (0: matrix 0 alone), the
// weights mixed (the last matrix takes what the others leave) or separate.
void pgraph_glsl_vsh_gen_skinning(PGRAPHShaderText* body, bool mix, int count,
                                  const char* qualifier, const char* type, const char* output,
                                  const char* input, const char* matrix, const char* swizzle);

// The vertex program of `length` slots (`tokens`, four words each) into the
// header (registers, operation macros) and the body (one line per slot, then
// the epilogue into clip space). The version is not used.
void pgraph_glsl_gen_vsh_prog(uint16_t version, const uint32_t* tokens, unsigned length,
                              PGRAPHShaderText* header, PGRAPHShaderText* body);
enum { VSH_UNIT_MAC = 0, VSH_UNIT_ILU = 1 };
// The text of one operand: sign, register and swizzle. `source` is the mux
// value; the swizzle fields follow `negate_field`.
std::string pgraph_glsl_vsh_decode_operand(const uint32_t* slot, uint32_t source,
                                           uint32_t negate_field, uint32_t temp);
// The lines of one unit's operation: its output write, then its register
// write. Beside the other unit, writes that must wait until both units have
// read are appended to `deferred` (the MAC's register write, a write to
// oPos); the MAC is decoded first.
std::string pgraph_glsl_vsh_decode_opcode(const uint32_t* slot, uint32_t unit, uint32_t mask,
                                          const char* name, const std::string& params,
                                          std::string* deferred);
