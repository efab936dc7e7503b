// The uniform tables of the generated shaders, the values they are fed from
// PGRAPH, and the varyings the stages pass on.
#include <cstddef>
#include <cstring>

#include "nv2a/device/glsl_private.h"

using namespace nv2a_glsl;

// Fills the CPU-side uniform records of the pixel and vertex shaders from PGRAPH registers and
// Kelvin state, and writes the varying declarations through which the stages link. The info tables
// describe each record member; the vertex generator declares its uniforms from them, and the
// setters take location arrays indexed by the same rows. A location of -1 leaves nearly every
// member untouched, so a record keeps its earlier content there. Both setters share the clip-range
// helper and the anti-aliasing factors, which keeps the two stages consistent. The strings here
// are indexed by element type and must follow that enum's order.
const char* const uniform_element_type_to_str[UNIFORM_ELEMENT_TYPE_COUNT] = {
    "float", "int", "ivec2", "ivec4", "mat2", "uint", "vec2", "vec3", "vec4"};

// The element count is the member's size divided by one element's size: consts takes 288 bytes, so
// 288 / 16 gives 18 vec4. Rows are looked up by PSH_UNIFORM_* and VSH_UNIFORM_*, so their order
// has to match those enums.
#define ROW(rec, name, type, size) \
  { #name, UNIFORM_ELEMENT_TYPE_##type, size, sizeof(rec::name) / (size), offsetof(rec, name) }
const PGRAPHUniformInfo PshUniformInfo[PSH_UNIFORM_COUNT] = {
    ROW(PGRAPHPshUniformValues, alphaRef, INT, 4),
    ROW(PGRAPHPshUniformValues, bumpMat, MAT2, 16),
    ROW(PGRAPHPshUniformValues, bumpOffset, FLOAT, 4),
    ROW(PGRAPHPshUniformValues, bumpScale, FLOAT, 4),
    ROW(PGRAPHPshUniformValues, clipRange, VEC4, 16),
    ROW(PGRAPHPshUniformValues, clipRegion, IVEC4, 16),
    ROW(PGRAPHPshUniformValues, colorKey, UINT, 4),
    ROW(PGRAPHPshUniformValues, colorKeyMask, UINT, 4),
    ROW(PGRAPHPshUniformValues, consts, VEC4, 16),
    ROW(PGRAPHPshUniformValues, depthFactor, FLOAT, 4),
    ROW(PGRAPHPshUniformValues, depthOffset, FLOAT, 4),
    ROW(PGRAPHPshUniformValues, fogColor, VEC4, 16),
    ROW(PGRAPHPshUniformValues, surfaceScale, IVEC2, 8),
    ROW(PGRAPHPshUniformValues, texScale, FLOAT, 4),
};
const PGRAPHUniformInfo VshUniformInfo[VSH_UNIFORM_COUNT] = {
    ROW(PGRAPHVshUniformValues, c, VEC4, 16),
    ROW(PGRAPHVshUniformValues, clipRange, VEC4, 16),
    ROW(PGRAPHVshUniformValues, fogParam, VEC2, 8),
    ROW(PGRAPHVshUniformValues, inlineValue, VEC4, 16),
    ROW(PGRAPHVshUniformValues, lightInfiniteDirection, VEC3, 12),
    ROW(PGRAPHVshUniformValues, lightInfiniteHalfVector, VEC3, 12),
    ROW(PGRAPHVshUniformValues, lightLocalAttenuation, VEC3, 12),
    ROW(PGRAPHVshUniformValues, lightLocalPosition, VEC3, 12),
    ROW(PGRAPHVshUniformValues, ltc1, VEC4, 16),
    ROW(PGRAPHVshUniformValues, ltctxa, VEC4, 16),
    ROW(PGRAPHVshUniformValues, ltctxb, VEC4, 16),
    ROW(PGRAPHVshUniformValues, material_alpha, FLOAT, 4),
    ROW(PGRAPHVshUniformValues, pointParams, FLOAT, 4),
    ROW(PGRAPHVshUniformValues, specularPower, FLOAT, 4),
    ROW(PGRAPHVshUniformValues, surfaceSize, VEC2, 8),
};
#undef ROW
// Pins the record sizes so that an added, resized or padded member stops the build. The records
// are tightly packed, unlike the std140 block of the Vulkan vertex shader: a float array steps 4
// bytes here but 16 there, so a record cannot be copied into the block as a whole.
static_assert(sizeof(PGRAPHPshUniformValues) == 612 && sizeof(PGRAPHVshUniformValues) == 5352);

namespace {

// A8R8G8B8 as (red, green, blue, alpha) / 255.
void unpack_argb(uint32_t w, float out[4]) {
  // Shifts bind tighter than &, so the channel moves down before it is masked. 0x80FF0040 gives
  // red 1.0, green 0.0, blue 64 / 255 = 0.251 and alpha 128 / 255 = 0.502.
  out[0] = static_cast<float>(w >> 16 & 0xFF) / 255.0f;
  out[1] = static_cast<float>(w >> 8 & 0xFF) / 255.0f;
  out[2] = static_cast<float>(w & 0xFF) / 255.0f;
  out[3] = static_cast<float>(w >> 24) / 255.0f;
}

// The anti-aliasing multipliers of x and y.
void aa_factors(const NV2APgraphState* pg, int* mx, int* my) {
  *mx = pg->surface_layout.antialias == 1 || pg->surface_layout.antialias == 2 ? 2 : 1;
  *my = pg->surface_layout.antialias == 2 ? 2 : 1;
}

// Location 0 is valid; only -1 means absent.
bool has(const int* locs, int row) { return locs[row] != -1; }

// Sets both members together, whichever of the two has a location.
void set_depth_bias(const NV2APgraphState* pg, PGRAPHPshUniformValues* v) {
  // Zero comes first because the early return relies on it and the blend step below subtracts from
  // what is stored.
  v->depthOffset = v->depthFactor = 0;
  if (pg->open_primitive < PRIM_TRIANGLES) return;
  const uint32_t raster = pg->regs[SETUP_RASTER], c0 = pg->regs[CONTROL_0];
  // The offset switch of the front face's fill mode.
  const uint32_t fill = raster & 3;
  // Each fill value has its own enable bit: 0 uses bit 8, 1 uses bit 6 and 2 uses bit 7. Fill
  // value 3 matches none and gets no offset.
  const bool offset = (fill == 0 && (raster >> 8 & 1)) || (fill == 2 && (raster >> 7 & 1)) ||
                      (fill == 1 && (raster >> 6 & 1));
  const bool blend_bias =
      (c0 >> 14 & 1) && !(c0 >> 23 & 1) && (c0 >> 16 & 0xF) == 3 && (pg->regs[BLEND] >> 3 & 1);
  if (offset) {
    v->depthOffset = as_float(pg->regs[ZOFFSET_BIAS]);
    v->depthFactor = as_float(pg->regs[ZOFFSET_FACTOR]);
  }
  // Independent of the switch above and added to it: a register offset of 6.0 becomes 2.0, while
  // with the switch off the result is -4.0 and -1.0.
  if (blend_bias) {
    v->depthOffset -= 4.0f;
    v->depthFactor -= 1.0f;
  }
}

}  // namespace

void pgraph_glsl_set_clip_range_uniform_value(NV2APgraphState* pg, float clip_range[4]) {
  const bool fp = pg->surface_layout.depth_float != 0;
  float zmax;
  // The fixed-point limits are 2^16 - 1 and 2^24 - 1, so depth stays in the buffer's own units
  // instead of 0 to 1.
  if (pg->surface_layout.zeta_format == 1) {
    zmax = fp ? 511.9375f : 65535.0f;
  } else {
    // 24-bit, also for a format the methods never set.
    zmax = fp ? as_float(0x7149F2CA) : 16777215.0f;
  }
  clip_range[0] = 0;
  clip_range[1] = zmax;
  // These registers hold float bit patterns, so they are reinterpreted, not converted from
  // integers.
  clip_range[2] = as_float(pg->regs[DEPTH_CLIP_MIN]);
  clip_range[3] = as_float(pg->regs[DEPTH_CLIP_MAX]);
}

void pgraph_glsl_set_psh_uniform_values(NV2APgraphState* pg, const int locs[PSH_UNIFORM_COUNT],
                                        PGRAPHPshUniformValues* v) {
  const uint32_t* r = pg->regs;
  if (has(locs, PSH_UNIFORM_ALPHA_REF)) v->alphaRef = static_cast<int32_t>(r[CONTROL_0] & 0xFF);
  if (has(locs, PSH_UNIFORM_CONSTS)) {
    // Constants are interleaved by stage: k = 3 reads both registers at offset 12 and fills
    // consts[6] and consts[7]. The final pair follows the eight stages at 16 and 17.
    for (unsigned k = 0; k < 8; k++) {
      unpack_argb(r[COMBINE_FACTOR0 + 4 * k], v->consts[2 * k]);
      unpack_argb(r[COMBINE_FACTOR1 + 4 * k], v->consts[2 * k + 1]);
    }
    unpack_argb(r[FINAL_CONST0], v->consts[16]);
    unpack_argb(r[FINAL_CONST1], v->consts[17]);
  }
  for (unsigned i = 0; i < 4; i++) {
    if (has(locs, PSH_UNIFORM_COLOR_KEY)) v->colorKey[i] = r[COLOR_KEY + 4 * i];
    if (has(locs, PSH_UNIFORM_COLOR_KEY_MASK)) {
      // Formats without alpha compare the colour only.
      const uint32_t f = r[TEX_FMT + 4 * i] >> 8 & 0x7F;
      const bool no_alpha = f == 0x03 || f == 0x07 || f == 0x1C || f == 0x1E;
      // The mask clears the top byte, which holds alpha.
      v->colorKeyMask[i] = no_alpha ? 0x00FFFFFF : 0xFFFFFFFF;
    }
  }
  if (has(locs, PSH_UNIFORM_TEX_SCALE)) v->texScale[0] = 1.0f;
  for (unsigned i = 1; i < 4; i++) {
    // Stage 0 has no bump registers, so stage i sits at slot i - 1. Matrix elements are grouped by
    // element, three stages of 4 bytes each: stage 2, element 1 is read from BUMP_MAT + 12 + 4.
    const uint32_t s = 4 * (i - 1);
    if (has(locs, PSH_UNIFORM_BUMP_MAT)) {
      for (unsigned e = 0; e < 4; e++) v->bumpMat[i][e] = as_float(r[BUMP_MAT + 12 * e + s]);
    }
    if (has(locs, PSH_UNIFORM_BUMP_OFFSET)) v->bumpOffset[i] = as_float(r[BUMP_OFFSET + s]);
    if (has(locs, PSH_UNIFORM_BUMP_SCALE)) v->bumpScale[i] = as_float(r[BUMP_SCALE + s]);
  }
  if (has(locs, PSH_UNIFORM_FOG_COLOR)) unpack_argb(r[FOG_COLOR], v->fogColor);
  if (has(locs, PSH_UNIFORM_CLIP_RANGE)) pgraph_glsl_set_clip_range_uniform_value(pg, v->clipRange);
  // Either location is enough, since the helper computes the pair.
  if (has(locs, PSH_UNIFORM_DEPTH_OFFSET) || has(locs, PSH_UNIFORM_DEPTH_FACTOR)) {
    set_depth_bias(pg, v);
  }
  int mx, my;
  aa_factors(pg, &mx, &my);
  const int scale = static_cast<int>(surface_scale(pg));
  if (has(locs, PSH_UNIFORM_SURFACE_SCALE)) {
    v->surfaceScale[0] = mx * scale;
    v->surfaceScale[1] = my * scale;
  }
  // This loop tests no location, so clipRegion is refreshed on every call.
  for (unsigned w = 0; w < 8; w++) {
    const uint32_t x = r[WINDOW_CLIP_X + 4 * w], y = r[WINDOW_CLIP_Y + 4 * w];
    v->clipRegion[w][0] = static_cast<int>(x & 0xFFF) * mx * scale;
    v->clipRegion[w][1] = static_cast<int>(y & 0xFFF) * my * scale;
    // The upper edge is inclusive in the register and becomes exclusive here. The 1 is added
    // before scaling so that the last pixel keeps all its samples: 639 with mx = 2 and scale 1
    // gives 1280, where adding it afterwards would give 1279.
    v->clipRegion[w][2] = (static_cast<int>(x >> 16 & 0xFFF) + 1) * mx * scale;
    v->clipRegion[w][3] = (static_cast<int>(y >> 16 & 0xFFF) + 1) * my * scale;
  }
}

void pgraph_glsl_set_vsh_uniform_values(NV2APgraphState* pg, const PGRAPHVshState* state,
                                        const int locs[VSH_UNIFORM_COUNT],
                                        PGRAPHVshUniformValues* v) {
  const PGRAPHKelvinState& k = pg->kelvin;
  // The copy below takes its size from the destination, so the two arrays must be equally large.
  static_assert(sizeof v->c == sizeof pg->vertex_constants);
  if (has(locs, VSH_UNIFORM_C)) memcpy(v->c, pg->vertex_constants, sizeof v->c);
  if (has(locs, VSH_UNIFORM_CLIP_RANGE)) pgraph_glsl_set_clip_range_uniform_value(pg, v->clipRange);
  if (has(locs, VSH_UNIFORM_FOG_PARAM)) {
    v->fogParam[0] = as_float(pg->regs[FOG_PARAM0]);
    v->fogParam[1] = as_float(pg->regs[FOG_PARAM1]);
  }
  if (has(locs, VSH_UNIFORM_POINT_PARAMS))
    memcpy(v->pointParams, k.pointParams, sizeof v->pointParams);
  if (has(locs, VSH_UNIFORM_MATERIAL_ALPHA)) v->material_alpha = k.material_alpha_value;
  if (has(locs, VSH_UNIFORM_INLINE_VALUE)) {
    // The mask comes from the state the shader was generated from. That shader numbers inlineValue
    // by counting set bits of the mask in ascending order, so values and mask must belong
    // together.
    pgraph_get_inline_values(pg, state->uniform_attrs, v->inlineValue, nullptr);
  }
  if (has(locs, VSH_UNIFORM_SURFACE_SIZE)) {
    int mx, my;
    aa_factors(pg, &mx, &my);
    // Takes the anti-aliasing factor back out of the binding size: 1280 wide with mx = 2 gives
    // 640. The surface scale is not applied here, unlike in the pixel shader's values.
    v->surfaceSize[0] = static_cast<float>(k.surface_binding_width / mx);
    v->surfaceSize[1] = static_cast<float>(k.surface_binding_height / my);
  }
  // What follows feeds only the fixed-function pipeline; for a vertex program these members keep
  // their earlier content.
  if (!state->fixed_function) return;
  static_assert(sizeof v->ltctxa == sizeof k.ltctxa && sizeof v->ltctxb == sizeof k.ltctxb &&
                sizeof v->ltc1 == sizeof k.ltc1);
  if (has(locs, VSH_UNIFORM_LTCTXA)) memcpy(v->ltctxa, k.ltctxa, sizeof v->ltctxa);
  if (has(locs, VSH_UNIFORM_LTCTXB)) memcpy(v->ltctxb, k.ltctxb, sizeof v->ltctxb);
  if (has(locs, VSH_UNIFORM_LTC1)) memcpy(v->ltc1, k.ltc1, sizeof v->ltc1);
  // The members decay to row pointers in this table, so sizeof on them would give a pointer's
  // size. The copy therefore spells out three floats per light.
  const struct {
    int row;
    float (*dst)[3];
    const float (*src)[3];
  } lights[] = {
      {VSH_UNIFORM_LIGHT_INFINITE_HALF_VECTOR, v->lightInfiniteHalfVector,
       k.lightInfiniteHalfVector},
      {VSH_UNIFORM_LIGHT_INFINITE_DIRECTION, v->lightInfiniteDirection, k.lightInfiniteDirection},
      {VSH_UNIFORM_LIGHT_LOCAL_POSITION, v->lightLocalPosition, k.lightLocalPosition},
      {VSH_UNIFORM_LIGHT_LOCAL_ATTENUATION, v->lightLocalAttenuation, k.lightLocalAttenuation},
  };
  for (const auto& l : lights) {
    if (has(locs, l.row)) memcpy(l.dst, l.src, sizeof(float) * 3 * NV2A_MAX_LIGHTS);
  }
  if (has(locs, VSH_UNIFORM_SPECULAR_POWER)) v->specularPower = k.specularPower;
}

void pgraph_glsl_get_vtx_header(PGRAPHShaderText* out, bool location, bool smooth, bool in,
                                bool prefix, bool array) {
  // The position in this table is the varying's location number, so reordering it changes the
  // interface of every stage that uses it.
  static const struct {
    const char* name;
    const char* type;
    int flat;  // 0 never, 1 unless smooth shading, 2 always
  } kVaryings[PGRAPH_VARYINGS] = {
      {"vtxD0", "vec4", 1},   {"vtxD1", "vec4", 1},   {"vtxB0", "vec4", 1},
      {"vtxB1", "vec4", 1},   {"vtxFog", "float", 0}, {"vtxT0", "vec4", 0},
      {"vtxT1", "vec4", 0},   {"vtxT2", "vec4", 0},   {"vtxT3", "vec4", 0},
      {"vtxPos0", "vec4", 2}, {"vtxPos1", "vec4", 2}, {"vtxPos2", "vec4", 2},
      {"triMZ", "float", 2},
  };
  for (unsigned i = 0; i < PGRAPH_VARYINGS; i++) {
    const auto& v = kVaryings[i];
    if (location) pgraph_shader_text_append_fmt(out, "layout(location = %u) ", i);
    // Colours follow the shading mode, while positions and triMZ must never be interpolated. Both
    // stages have to pass the same smooth value for their qualifiers to agree.
    const bool flat = v.flat == 2 || (v.flat == 1 && !smooth);
    // With location, in, prefix and array all set, entry 4 becomes "layout(location = 4) in float
    // v_vtxFog[];".
    pgraph_shader_text_append_fmt(out, "%s%s %s %s%s%s;\n", flat ? "flat " : "", in ? "in" : "out",
                                  v.type, prefix ? "v_" : "", v.name, array ? "[]" : "");
  }
}
