// The vertex shader around its transform: uniforms, attributes, outputs and
// helpers, then fog, the varyings and the position in Vulkan clip space. The
// transform is the fixed-function pipeline (glsl_vsh_ff.cpp) or the
// translated vertex program (glsl_vsh_prog.cpp). Positions stay in the
// chip's screen space until the very end; the fragment shader gets them
// unconverted in vtxPos0-vtxPos2 to compute depth exactly.
#include "nv2a/device/nv2a_glsl.h"

namespace {

// Assembles the vertex shader from three texts: uniforms, a header of global declarations and
// helpers, and the body of main. The body unpacks attributes, runs the transform, then derives
// fog, varyings and position, and each step reads globals the earlier ones wrote. The transform
// generators must supply vtxPos, and in fixed-function mode fogDistance, because the later steps
// use them without declaring them. The o* globals below start at (0, 0, 0, 1), which is what an
// output keeps if the transform never writes it.
constexpr const char* kFixedDefinitions =
    "#define fogPlane c[57]\n"
    "#define texMat0 mat4(c[68], c[69], c[70], c[71])\n"
    "#define texMat1 mat4(c[76], c[77], c[78], c[79])\n"
    "#define texMat2 mat4(c[84], c[85], c[86], c[87])\n"
    "#define texMat3 mat4(c[92], c[93], c[94], c[95])\n"
    "#define FLOAT_MAX uintBitsToFloat(0x7F7FFFFFu)\n"
    "\n"
    "precise vec4 oPos = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oD0 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oD1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oB0 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oB1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oPts = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oFog = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT0 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT2 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT3 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "\n"
    "vec4 decompress_11_11_10(int cmp) {\n"
    "  float x = float(bitfieldExtract(cmp, 0, 11)) / 1023.0;\n"
    "  float y = float(bitfieldExtract(cmp, 11, 11)) / 1023.0;\n"
    "  float z = float(bitfieldExtract(cmp, 22, 10)) / 511.0;\n"
    "  return vec4(x, y, z, 1.0);\n"
    "}\n"
    "\n"
    "// Keeps w (and reciprocals) at least 2^-64 away from zero and at most\n"
    "// 2^64, with the sign of t; +0 counts as positive.\n"
    "float clampAwayZeroInf(float t) {\n"
    "  if (t > 0.0 || floatBitsToUint(t) == 0u) {\n"
    "    return clamp(t, uintBitsToFloat(0x1F800000u), uintBitsToFloat(0x5F800000u));\n"
    "  }\n"
    "  return clamp(t, uintBitsToFloat(0xDF800000u), uintBitsToFloat(0x9F800000u));\n"
    "}\n"
    "\n"
    "vec4 NaNToOne(vec4 v) { return mix(v, vec4(1.0), isnan(v)); }\n"
    "float NaNToValue(float v, float r) { return isnan(v) ? r : v; }\n"
    "\n"
    "// Snaps to 1/16 pixel toward zero, as the chip's setup does.\n"
    "vec2 roundScreenCoords(vec2 p) { return trunc(p * 16.0) / 16.0; }\n"
    "\n";

// Needed for the renaming defines only, so the order is free here, but the set must match the
// varyings that pgraph_glsl_get_vtx_header declares.
constexpr const char* kVaryingNames[PGRAPH_VARYINGS] = {
    "vtxD0", "vtxD1", "vtxB0",   "vtxB1",   "vtxFog",  "vtxT0", "vtxT1",
    "vtxT2", "vtxT3", "vtxPos0", "vtxPos1", "vtxPos2", "triMZ"};

// Gives the inlineValue length for the push-constant block, equal to the number of indices
// append_attributes hands out.
int popcount16(uint16_t m) { return __builtin_popcount(m); }

// The same loop serves both dialects: the prefix makes a row either a block member or a standalone
// uniform.
void append_uniforms(PGRAPHShaderText* t, const PGRAPHVshState* s, bool vulkan,
                     bool inline_in_block) {
  const char* prefix = vulkan ? "    " : "uniform ";
  for (unsigned row = 0; row < VSH_UNIFORM_COUNT; row++) {
    // Inline values are left out when no attribute reads them, and when the push-constant block
    // declares them, since the name may exist only once.
    if (row == VSH_UNIFORM_INLINE_VALUE && (s->uniform_attrs == 0 || !inline_in_block)) continue;
    const PGRAPHUniformInfo& u = VshUniformInfo[row];
    const char* type = uniform_element_type_to_str[u.type];
    // A count of 1 is declared without brackets, because the shader text uses such members
    // directly, as in fogParam.x.
    if (u.count > 1) {
      pgraph_shader_text_append_fmt(t, "%s%s %s[%u];\n", prefix, type, u.name,
                                    static_cast<unsigned>(u.count));
    } else {
      pgraph_shader_text_append_fmt(t, "%s%s %s;\n", prefix, type, u.name);
    }
  }
}

void append_attributes(PGRAPHShaderText* t, const PGRAPHVshState* s) {
  // Counts only the uniform attributes, so inlineValue is compact. A mask of 0x0028 gives v3 =
  // inlineValue[0] and v5 = inlineValue[1].
  int uniform_index = 0;
  for (int v = 0; v < 16; v++) {
    const uint16_t bit = static_cast<uint16_t>(1u << v);
    // The masks are tested in order of priority: uniform wins over packed, and packed over
    // swizzled. append_unpacking must keep the same order, or it would name inputs that were not
    // declared.
    if (s->uniform_attrs & bit) {
      pgraph_shader_text_append_fmt(t, "vec4 v%d = inlineValue[%d];\n", v, uniform_index++);
    } else if (s->packed_attrs & bit) {
      // The suffix leaves the plain name free for the unpacked vector in main. Locations keep the
      // attribute number, so uniform attributes leave gaps.
      pgraph_shader_text_append_fmt(t, "layout(location = %d) in int v%d_cmp;\n", v, v);
    } else if (s->swizzle_attrs & bit) {
      pgraph_shader_text_append_fmt(t, "layout(location = %d) in vec4 v%d_sw;\n", v, v);
    } else {
      pgraph_shader_text_append_fmt(t, "layout(location = %d) in vec4 v%d;\n", v, v);
    }
  }
}

// Declares locals inside main, so functions placed in the header cannot see these attributes;
// plain and uniform ones are globals.
void append_unpacking(PGRAPHShaderText* t, const PGRAPHVshState* s) {
  for (int v = 0; v < 16; v++) {
    const uint16_t bit = static_cast<uint16_t>(1u << v);
    if (s->uniform_attrs & bit) continue;
    if (s->packed_attrs & bit) {
      // bitfieldExtract on an int sign-extends, so an 11-bit field of 0x3FF gives 1.0 and 0x400
      // gives -1024 / 1023, slightly below -1.
      pgraph_shader_text_append_fmt(t, "  vec4 v%d = decompress_11_11_10(v%d_cmp);\n", v, v);
    } else if (s->swizzle_attrs & bit) {
      // Swaps the first and third components: (0.1, 0.2, 0.3, 0.4) becomes (0.3, 0.2, 0.1, 0.4).
      pgraph_shader_text_append_fmt(t, "  vec4 v%d = v%d_sw.bgra;\n", v, v);
    }
  }
}

// Modes 2 and 6 are never set by the fog-mode method; they leave fog off
// rather than name a factor that does not exist.
void append_fog(PGRAPHShaderText* t, const PGRAPHVshState* s) {
  const uint32_t mode = s->fog_mode;
  // Without fog the output is overwritten with 1.0, even if a program wrote oFog.
  if (!s->fog_enable || mode == 2 || mode == 6 || mode > 7) {
    pgraph_shader_text_append(t, "  oFog = vec4(1.0);\n");
    return;
  }
  // Saves the program's value before oFog is overwritten with the factor.
  if (!s->fixed_function) pgraph_shader_text_append(t, "  float fogDistance = oFog.x;\n");
  switch (mode) {
    case 0:
    case 4:
      // Linear: with fogParam = (2.0, -0.01) and distance 50 the factor is 2.0 - 0.5 - 1.0 = 0.5.
      pgraph_shader_text_append(t,
                                "  float fogFactor = fogParam.x + fogDistance * fogParam.y;\n"
                                "  fogFactor -= 1.0;\n");
      break;
    case 1:
    case 5:
      // Exponential: a fogParam.x of 1.5 cancels the final subtraction. Distance 10 with
      // fogParam.y = -0.00625 then gives exp2(-1) = 0.5.
      pgraph_shader_text_append(
          t,
          "  float fogFactor = fogParam.x + exp2(fogDistance * fogParam.y * 16.0);\n"
          "  fogFactor -= 1.5;\n");
      break;
    default:  // 3 and 7
      // Squared exponential: the sign of fogParam.y drops out. With fogParam.x = 1.5, distance 10
      // and fogParam.y = 0.025 the result is exp2(-2) = 0.25.
      pgraph_shader_text_append(t,
                                "  float fogFactor = fogParam.x + exp2(-fogDistance * fogDistance"
                                " * fogParam.y * fogParam.y * 32.0);\n"
                                "  fogFactor -= 1.5;\n");
      break;
  }
  // Modes 4 to 7 repeat the formulas of 0 to 3 but fold negative factors, so -0.25 becomes 0.25.
  if (mode >= 4) pgraph_shader_text_append(t, "  fogFactor = abs(fogFactor);\n");
  const float v = mode == 0 || mode == 1 || mode == 4 ? 1.0f : 0.0f;
  // The distance is tested first, since an infinite one could still give a finite or NaN factor.
  // The clamp only removes infinities from the factor; it does not limit it to 0 to 1.
  pgraph_shader_text_append_fmt(t,
                                "  oFog.xyzw = isinf(fogDistance) ? vec4(%f) : "
                                "vec4(clamp(NaNToValue(fogFactor, %f), -FLOAT_MAX, FLOAT_MAX));\n",
                                v, v);
}

void append_varyings(PGRAPHShaderText* t, const PGRAPHVshState* s) {
  // NaN is replaced before clamping because GLSL leaves clamp undefined for NaN; a NaN colour
  // component ends up as 1.0.
  pgraph_shader_text_append(t,
                            "  vtxD0 = clamp(NaNToOne(oD0), 0.0, 1.0);\n"
                            "  vtxB0 = clamp(NaNToOne(oB0), 0.0, 1.0);\n"
                            "  vtxFog = oFog.x;\n"
                            "  vtxT0 = oT0;\n"
                            "  vtxT1 = oT1;\n"
                            "  vtxT2 = oT2;\n"
                            "  vtxT3 = oT3;\n"
                            "  vtxPos0 = vtxPos;\n"
                            "  vtxPos1 = vtxPos;\n"
                            "  vtxPos2 = vtxPos;\n"
                            "  triMZ = 0.0;\n"
                            "  gl_PointSize = oPts.x;\n");
  if (s->specular_enable) {
    pgraph_shader_text_append(t,
                              "  vtxD1 = clamp(NaNToOne(oD1), 0.0, 1.0);\n"
                              "  vtxB1 = clamp(NaNToOne(oB1), 0.0, 1.0);\n");
    // Overrides the alpha written just above, so it has to come after the clamps.
    if (s->ignore_specular_alpha) {
      pgraph_shader_text_append(t, "  vtxD1.w = 1.0;\n  vtxB1.w = 1.0;\n");
    }
  } else {
    // Outputs still need a value when specular is off, and black with alpha 1 adds no colour.
    pgraph_shader_text_append(t,
                              "  vtxD1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
                              "  vtxB1 = vec4(0.0, 0.0, 0.0, 1.0);\n");
  }
}

}  // namespace

// Returns a new text that the caller has to release; the state is only read.
PGRAPHShaderText* pgraph_glsl_gen_vsh(const PGRAPHVshState* state, PGRAPHVshGlslOptions opts) {
  const bool vulkan = opts.vulkan;
  // Push constants exist only in the Vulkan dialect.
  const bool push = vulkan && opts.push_constant_inline_values && state->uniform_attrs != 0;

  PGRAPHShaderText* uniforms = pgraph_shader_text_new();
  // Exactly one of the uniform block and the push constants may carry inlineValue, hence the
  // negation.
  append_uniforms(uniforms, state, vulkan, !push);

  PGRAPHShaderText* header = pgraph_shader_text_new_str(kFixedDefinitions);
  pgraph_glsl_get_vtx_header(header, vulkan, state->smooth_shading, false, opts.prefix_outputs,
                             false);
  // The outputs are declared with the v_ prefix, while the body writes the bare names; the defines
  // connect the two.
  if (opts.prefix_outputs) {
    for (const char* name : kVaryingNames) {
      pgraph_shader_text_append_fmt(header, "#define %s v_%s\n", name, name);
    }
  }
  pgraph_shader_text_append(header, "\n");
  append_attributes(header, state);
  pgraph_shader_text_append(header, "\n");

  PGRAPHShaderText* body = pgraph_shader_text_new_str("void main() {\n");
  // Must precede the transform, which reads v0 to v15 by their plain names.
  append_unpacking(body, state);
  if (state->fixed_function) {
    pgraph_glsl_gen_vsh_ff(state, header, body);
  } else {
    // Caps the length at the slots available, so a larger stored length cannot read past
    // program_data.
    const unsigned length = state->program_length < PGRAPH_VSH_PROGRAM_SLOTS
                                ? state->program_length
                                : PGRAPH_VSH_PROGRAM_SLOTS;
    pgraph_glsl_gen_vsh_prog(0x2078, &state->program_data[0][0], length, header, body);
    // With point parameters on, the program's own oPts.x stands. Otherwise it is replaced: size
    // 3.5 with factor 2 gives 7 pixels, and a size of 0 or less counts as 1.
    if (!state->point_params_enable) {
      // A program keeps a size below one pixel; only 0 means the default.
      pgraph_shader_text_append_fmt(body, "  oPts.x = %f * %u;\n",
                                    state->point_size > 0 ? state->point_size : 1.0f,
                                    state->surface_scale_factor);
    }
  }
  // Fog needs the transform's results, and the varyings copy oFog.x, so this order is fixed.
  append_fog(body, state);
  append_varyings(body, state);
  // oPos.z runs from 0 to w as Vulkan expects. OpenGL's default range is -w to w, so z is
  // stretched: z = 0.25 with w = 1 becomes -0.5.
  pgraph_shader_text_append(body, vulkan ? "  gl_Position = oPos;\n"
                                         : "  gl_Position = vec4(oPos.x, oPos.y, "
                                           "2.0*oPos.z - oPos.w, oPos.w);\n");
  pgraph_shader_text_append(body, "}\n");

  PGRAPHShaderText* out = pgraph_shader_text_new_fmt("#version %d\n\n", vulkan ? 450 : 400);
  if (vulkan) {
    if (push) {
      // Sized to the attributes in use: a mask of 0x0028 declares two vec4, or 32 bytes.
      pgraph_shader_text_append_fmt(out,
                                    "layout(push_constant) uniform PushConstants {\n"
                                    "    vec4 inlineValue[%d];\n"
                                    "};\n\n",
                                    popcount16(state->uniform_attrs));
    }
    pgraph_shader_text_append_fmt(out, "layout(binding = %u, std140) uniform VshUniforms {\n",
                                  opts.ubo_binding);
    pgraph_shader_text_append(out, pgraph_shader_text_str(uniforms));
    pgraph_shader_text_append(out, "};\n\n");
  } else {
    pgraph_shader_text_append(out, pgraph_shader_text_str(uniforms));
    pgraph_shader_text_append(out, "\n");
  }
  // The uniforms must already be in the output here, since header globals are initialised from
  // inlineValue. The body comes last because it uses everything declared before it.
  pgraph_shader_text_append(out, pgraph_shader_text_str(header));
  pgraph_shader_text_append(out, pgraph_shader_text_str(body));
  pgraph_shader_text_unref(uniforms);
  pgraph_shader_text_unref(header);
  pgraph_shader_text_unref(body);
  return out;
}
