// The fixed-function transform and lighting pipeline as GLSL: skinning with
// up to four model-view matrices, texture-coordinate generation and
// matrices, up to eight lights with the material colour sources, fog
// distance, the screen-space position and the point size. Every input is a
// row of the transform constants `c` or a lighting uniform.
#include "nv2a/device/nv2a_glsl.h"

namespace {

// Attribute roles and the constant rows the transform reads. A matrix named
// by its first row k is built from rows k to k+3 as its columns, so
// v * M gives dot(v, row k+i) in component i.
constexpr const char* kDefinitions =
    "#define position v0\n"
    "#define weight v1\n"
    "#define normal v2.xyz\n"
    "#define diffuse v3\n"
    "#define specular v4\n"
    "#define fogCoord v5.x\n"
    "#define pointSize v6\n"
    "#define backDiffuse v7\n"
    "#define backSpecular v8\n"
    "#define texture0 v9\n"
    "#define texture1 v10\n"
    "#define texture2 v11\n"
    "#define texture3 v12\n"
    "#define reserved1 v13\n"
    "#define reserved2 v14\n"
    "#define reserved3 v15\n"
    "#define compositeMat mat4(c[0], c[1], c[2], c[3])\n"
    "#define projectionMat mat4(c[4], c[5], c[6], c[7])\n"
    "#define modelViewMat0 mat4(c[8], c[9], c[10], c[11])\n"
    "#define modelViewMat1 mat4(c[16], c[17], c[18], c[19])\n"
    "#define modelViewMat2 mat4(c[24], c[25], c[26], c[27])\n"
    "#define modelViewMat3 mat4(c[32], c[33], c[34], c[35])\n"
    "#define invModelViewMat0 mat4(c[12], c[13], c[14], c[15])\n"
    "#define invModelViewMat1 mat4(c[20], c[21], c[22], c[23])\n"
    "#define invModelViewMat2 mat4(c[28], c[29], c[30], c[31])\n"
    "#define invModelViewMat3 mat4(c[36], c[37], c[38], c[39])\n"
    "#define eyePosition c[56]\n"
    "#define viewportOffset c[59]\n"
    "#define sceneAmbientColor ltctxa[17].xyz\n"
    "#define materialEmissionColor ltctxa[19].xyz\n"
    "\n";

// Both arrays share the index c of texgen[i][c], so c = 3 pairs component w with the plane
// texPlaneQ.
const char kCoord[4] = {'x', 'y', 'z', 'w'};
const char kPlane[4] = {'S', 'T', 'R', 'Q'};

// Matrix count and weight mixing by skinning mode; 0 and 7 have none.
struct Skinning {
  // Number of matrices blended. 0 still transforms, with matrix 0 alone and no weight.
  int count;
  // True when the last matrix takes what is left of 1 after the other weights, so count matrices
  // read count - 1 weights.
  bool mix;
};
// Mode 5 blends four matrices from weight.xyz and derives the fourth weight. Mode 6 blends four
// and reads weight.w as well.
constexpr Skinning kSkinning[8] = {{0, false}, {2, true},  {2, false}, {3, true},
                                   {3, false}, {4, true},  {4, false}, {0, false}};

// The generated code reads tPosition and tNormal, so it must follow the skinning code that
// declares them. The braces around a stage let the next one declare u, r and invM again.
void gen_texgen(const PGRAPHVshState* s, PGRAPHShaderText* body) {
  for (int i = 0; i < 4; i++) {
    pgraph_shader_text_append_fmt(body, "  /* Texgen for stage %d */\n  {\n", i);
    bool reflect_needed = false;
    // Q is left out of the test because modes 3 and 5 write nothing to it, so a stage with one of
    // them in Q alone needs no reflection vector.
    for (int c = 0; c < 3; c++) reflect_needed |= s->texgen[i][c] == 3 || s->texgen[i][c] == 5;
    if (reflect_needed) {
      // invM scales the reflection vector to sphere-map coordinates. For r = (1, 0, 0) the length
      // of (1, 0, 1) is 1.414 and invM is 0.354, so S becomes 0.854 and T 0.5.
      pgraph_shader_text_append(body,
                                "    vec3 u = normalize(tPosition.xyz);\n"
                                "    vec3 r = reflect(u, tNormal);\n"
                                "    float invM = 1.0 / (2.0 * length(r + vec3(0.0, 0.0, 1.0)));\n");
    }
    for (int c = 0; c < 4; c++) {
      const char k = kCoord[c];
      // Sphere, normal and reflection maps have no fourth component: Q keeps 1.
      switch (s->texgen[i][c]) {
        case 0: pgraph_shader_text_append_fmt(body, "    oT%d.%c = texture%d.%c;\n", i, k, i, k); break;
        // This plane is applied to the position after the model-view transform, while mode 2 below
        // uses the raw vertex attribute.
        case 1:
          pgraph_shader_text_append_fmt(body, "    oT%d.%c = dot(texPlane%c%d, tPosition);\n", i, k,
                                        kPlane[c], i);
          break;
        case 2:
          pgraph_shader_text_append_fmt(body, "    oT%d.%c = dot(texPlane%c%d, position);\n", i, k,
                                        kPlane[c], i);
          break;
        case 3:
          if (c < 3) pgraph_shader_text_append_fmt(body, "    oT%d.%c = r.%c * invM + 0.5;\n", i, k, k);
          break;
        case 4:
          if (c < 3) pgraph_shader_text_append_fmt(body, "    oT%d.%c = tNormal.%c;\n", i, k, k);
          break;
        case 5:
          if (c < 3) pgraph_shader_text_append_fmt(body, "    oT%d.%c = r.%c;\n", i, k, k);
          break;
        // An unknown mode emits no assignment, so the component keeps the value it had.
        default: break;
      }
    }
    pgraph_shader_text_append(body, "  }\n");
  }
  // The matrix multiplies whatever the texgen code left in oT, passed-through coordinates
  // included, so this loop has to come after that code.
  for (int i = 0; i < 4; i++) {
    if (s->texture_matrix_enable[i]) {
      pgraph_shader_text_append_fmt(body, "  oT%d = oT%d * texMat%d;\n", i, i, i);
    }
  }
}

// The vertex colour a material source names; null for the undefined 3.
const char* colour_source(uint32_t src, const char* material) {
  switch (src) {
    case 0: return material;
    case 1: return "diffuse.rgb";
    case 2: return "specular.rgb";
    default: return nullptr;
  }
}

// The string carries its own leading operator so that it can follow a light term directly. Sources
// 0 and 3 give an empty string, which leaves the light's colour unscaled.
const char* colour_factor(uint32_t src) {
  switch (src) {
    case 1: return " * diffuse.xyz";
    case 2: return " * specular.xyz";
    default: return "";
  }
}

// Adds one light to oD0 and oD1. gen_lighting must already have given both a starting value and
// declared VPeye, and must pass only kinds 1 to 3.
void gen_light(const PGRAPHVshState* s, int i, PGRAPHShaderText* body) {
  const uint32_t kind = s->light[i];
  // The dot products are declared outside the range test that local and spot lights open below. An
  // infinite light keeps the attenuation of 1.
  pgraph_shader_text_append_fmt(body,
                                "  /* Light %d */ {\n"
                                "    float attenuation = 1.0;\n"
                                "    float nDotVP, nDotHV;\n",
                                i);
  const char* indent = "    ";
  if (kind == 1) {
    pgraph_shader_text_append_fmt(
        body,
        "    vec3 lightDirection = normalize(lightInfiniteDirection[%d]);\n"
        "    nDotVP = max(0.0, dot(tNormal, lightDirection));\n",
        i);
    // A local eye gives a different half vector at each vertex, so it is computed in the shader.
    // Otherwise one precomputed vector serves the whole draw.
    if (s->local_eye) {
      pgraph_shader_text_append(
          body, "    nDotHV = max(0.0, dot(tNormal, normalize(lightDirection + VPeye)));\n");
    } else {
      pgraph_shader_text_append_fmt(
          body, "    nDotHV = max(0.0, dot(tNormal, lightInfiniteHalfVector[%d]));\n", i);
    }
  } else {
    // Local and spot lights reach as far as their range, the range included.
    pgraph_shader_text_append_fmt(
        body,
        "    vec3 tPos = tPosition.xyz / tPosition.w;\n"
        "    vec3 VP = lightLocalPosition[%d] - tPos;\n"
        "    float d = length(VP);\n"
        "    if (d <= ltc1[%d].x) {\n"
        "      VP = normalize(VP);\n"
        "      vec3 att = lightLocalAttenuation[%d];\n"
        "      attenuation = 1.0 / (att.x + att.y * d + att.z * d * d);\n"
        "      vec3 halfVector = normalize(VP + VPeye);\n"
        "      nDotVP = max(0.0, dot(tNormal, VP));\n"
        "      nDotHV = max(0.0, dot(tNormal, halfVector));\n",
        i, 4 + i, i);
    // The length of spotDir.xyz encodes the width of the falloff, and w its outer edge. With
    // length 4 and w = -2, invScale is 0.25, cosHalfPhi 0.5 and cosHalfTheta 0.75. At rho = 0.625
    // the dot product is 2.5 and the factor 2.5 - 2 = 0.5. The factor reaches 0 and 1 exactly at
    // the two edges, so the three branches join without a step.
    if (kind == 3) {
      pgraph_shader_text_append_fmt(body,
                                    "      vec4 spotDir = ltctxa[%d];\n"
                                    "      float invScale = 1.0 / length(spotDir.xyz);\n"
                                    "      float cosHalfPhi = -invScale * spotDir.w;\n"
                                    "      float cosHalfTheta = invScale + cosHalfPhi;\n"
                                    "      float spotDirDotVP = dot(spotDir.xyz, VP);\n"
                                    "      float rho = invScale * spotDirDotVP;\n"
                                    "      if (rho > cosHalfTheta) {\n"
                                    "      } else if (rho <= cosHalfPhi) {\n"
                                    "        attenuation = 0.0;\n"
                                    "      } else {\n"
                                    "        attenuation *= spotDirDotVP + spotDir.w;\n"
                                    "      }\n",
                                    2 * i + 1);
    }
    // The range test opened above is still open here, so the shared code below is emitted inside
    // it.
    indent = "      ";
  }
  // The zero test removes the highlight from surfaces facing away, and also avoids pow with a zero
  // base, which GLSL leaves undefined for exponents of zero or less. A light owns six rows of
  // ltctxb, of which the first three are read: light 2 uses rows 12, 13 and 14. Ambient is
  // attenuated but does not depend on the normal.
  pgraph_shader_text_append_fmt(
      body,
      "%1$sfloat pf = (nDotVP == 0.0 || nDotHV == 0.0) ? 0.0 : pow(nDotHV, specularPower);\n"
      "%1$svec3 lightAmbient = ltctxb[%2$d].xyz * attenuation;\n"
      "%1$svec3 lightDiffuse = ltctxb[%3$d].xyz * attenuation * nDotVP;\n"
      "%1$svec3 lightSpecular = ltctxb[%4$d].xyz * attenuation * pf;\n"
      "%1$soD0.xyz += lightAmbient;\n"
      "%1$soD0.xyz += lightDiffuse%5$s;\n"
      "%1$soD1.xyz += lightSpecular%6$s;\n",
      indent, 6 * i, 6 * i + 1, 6 * i + 2, colour_factor(s->diffuse_src),
      colour_factor(s->specular_src));
  // Closes the range test, so a vertex beyond the range gets nothing from this light, not even its
  // ambient term.
  if (kind != 1) pgraph_shader_text_append(body, "    }\n");
  pgraph_shader_text_append(body, "  }\n");
}

void gen_lighting(const PGRAPHVshState* s, PGRAPHShaderText* body) {
  // Without lighting the vertex colours pass through whole, alpha included, and the material
  // sources have no effect.
  if (!s->lighting) {
    pgraph_shader_text_append(body, "  oD0 = diffuse;\n  oD1 = specular;\n");
    return;
  }
  // Alpha follows the diffuse source alone, and the undefined source 3 falls back to the vertex
  // diffuse alpha. The lights change only xyz, so this value survives them.
  const char* alpha =
      s->diffuse_src == 0 ? "material_alpha" : s->diffuse_src == 2 ? "specular.a" : "diffuse.a";
  const char* ambient = colour_source(s->ambient_src, "sceneAmbientColor");
  // With no ambient source the rgb already in oD0 is kept and just the alpha is replaced.
  if (ambient) {
    pgraph_shader_text_append_fmt(body, "  oD0 = vec4(%s, %s);\n", ambient, alpha);
  } else {
    pgraph_shader_text_append_fmt(body, "  oD0 = vec4(oD0.rgb, %s);\n", alpha);
  }
  // The multiplication must precede the emission and light terms, since it scales the ambient term
  // alone. With sources 1 for ambient and 2 for emission, the base is diffuse *
  // materialEmissionColor + specular.
  pgraph_shader_text_append(body, "  oD0.rgb *= materialEmissionColor.rgb;\n");
  if (const char* emission = colour_source(s->emission_src, "sceneAmbientColor")) {
    pgraph_shader_text_append_fmt(body, "  oD0.rgb += %s;\n", emission);
  }
  // The lights accumulate into oD1.xyz, so it has to start from black.
  pgraph_shader_text_append(body, "  oD1 = vec4(0.0, 0.0, 0.0, specular.a);\n");
  if (s->local_eye) {
    pgraph_shader_text_append(body,
                              "  vec3 VPeye = normalize(eyePosition.xyz / eyePosition.w - "
                              "tPosition.xyz / tPosition.w);\n");
  } else {
    // Local and spot lights read VPeye in either case, so it must exist. As zero it makes their
    // half vector equal to VP, and nDotHV equal to nDotVP.
    pgraph_shader_text_append(body, "  vec3 VPeye = vec3(0.0);\n");
  }
  for (int i = 0; i < 8; i++) {
    if (s->light[i] >= 1 && s->light[i] <= 3) gen_light(s, i, body);
  }
}

// Must follow both the lighting code and the back colour assignments, because it reads and then
// overwrites their results.
void gen_specular(const PGRAPHVshState* s, PGRAPHShaderText* body) {
  // The alpha is already 1 here, so returning before the ignore_specular_alpha step loses nothing.
  if (!s->specular_enable) {
    pgraph_shader_text_append(body,
                              "  oD1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
                              "  oB1 = vec4(0.0, 0.0, 0.0, 1.0);\n");
    return;
  }
  if (!s->separate_specular) {
    // The lit highlight is folded into the diffuse colour before the next line replaces oD1 with
    // the vertex attribute. With lighting off, oD1 holds just that attribute, and adding it would
    // brighten the diffuse colour.
    if (s->lighting) pgraph_shader_text_append(body, "  oD0.xyz += oD1.xyz;\n  oB0.xyz += oB1.xyz;\n");
    pgraph_shader_text_append(body, "  oD1 = specular;\n  oB1 = backSpecular;\n");
  }
  if (s->ignore_specular_alpha) pgraph_shader_text_append(body, "  oD1.a = 1.0;\n  oB1.a = 1.0;\n");
}

// foggen 5-7 are never set by the transform methods: no distance.
void gen_fog_distance(const PGRAPHVshState* s, PGRAPHShaderText* body) {
  // fogDistance is not declared at all in this case, so code that reads it must depend on the same
  // flag.
  if (!s->fog_enable) return;
  // Indexed by foggen. Entries 2 and 3 differ in sign handling: a vertex at -5 from the fog plane
  // gives -5 and 5.
  static const char* const kDistance[8] = {
      "clamp(specular.a, 0.0, 1.0)",
      "length(tPosition.xyz)",
      "dot(fogPlane.xyz, tPosition.xyz) + fogPlane.w",
      "abs(dot(fogPlane.xyz, tPosition.xyz) + fogPlane.w)",
      "fogCoord",
      "0.0",
      "0.0",
      "0.0"};
  pgraph_shader_text_append_fmt(body, "  float fogDistance = %s;\n", kDistance[s->foggen & 7]);
}

void gen_point_size(const PGRAPHVshState* s, PGRAPHShaderText* body) {
  if (s->point_params_enable) {
    // pointParams[7] is the smallest size and pointParams[3] the span above it. With factors 0, 0,
    // 1, a d_e of 4, a span of 10, a minimum of 2 and no bias in pointParams[6], the size is 0.25
    // * 10 + 2 = 4.5. The surface scale is applied after the clamp, so a scale of 2 gives 9, and
    // the final value may exceed 63.875.
    pgraph_shader_text_append_fmt(
        body,
        "  float d_e = length(position * modelViewMat0);\n"
        "  float ptMinSize = min(pointParams[7], 63.875);\n"
        "  float ptMaxSize = min(pointParams[3] + ptMinSize, 63.875);\n"
        "  oPts.x = 1.0 / sqrt(pointParams[0] + pointParams[1] * d_e + pointParams[2] * d_e * d_e)"
        " + pointParams[6];\n"
        "  oPts.x = clamp(oPts.x * pointParams[3] + pointParams[7], ptMinSize, ptMaxSize) * %u;\n",
        s->surface_scale_factor);
  } else {
    // Sizes below 1 are raised to 1 before scaling: 0.5 at scale 2 gives 2.
    pgraph_shader_text_append_fmt(body, "  oPts.x = %f * %u;\n",
                                  s->point_size > 1.0f ? s->point_size : 1.0f,
                                  s->surface_scale_factor);
  }
}

}  // namespace

// Emits the declaration of output and its weighted sum. The strings are pasted as they stand:
// matrix is a name prefix that gets its index appended, and swizzle must yield as many components
// as type has.
void pgraph_glsl_vsh_gen_skinning(PGRAPHShaderText* body, bool mix, int count,
                                  const char* qualifier, const char* type, const char* output,
                                  const char* input, const char* matrix, const char* swizzle) {
  if (count == 0) {
    pgraph_shader_text_append_fmt(body, "  %s%s %s = (%s * %s0).%s;\n", qualifier, type, output,
                                  input, matrix, swizzle);
    return;
  }
  pgraph_shader_text_append_fmt(body, "  %s%s %s = %s(0.0);\n", qualifier, type, output, type);
  // Here the weights are used as given and need not add up to 1.
  if (!mix) {
    for (int j = 0; j < count; j++) {
      pgraph_shader_text_append_fmt(body, "  %s += (%s * %s%d).%s * weight.%c;\n", output, input,
                                    matrix, j, swizzle, kCoord[j]);
    }
    return;
  }
  // The last matrix takes the weight the others leave.
  pgraph_shader_text_append(body, "  {\n    float weight_i;\n    float weight_n = 1.0;\n");
  // With three matrices and weights 0.5 and 0.3, weight_n falls from 1 to 0.2, which the last
  // matrix takes. The block around this code lets a second call in the same shader declare the two
  // weights again.
  for (int j = 0; j < count - 1; j++) {
    pgraph_shader_text_append_fmt(body,
                                  "    weight_i = weight.%c;\n"
                                  "    weight_n -= weight_i;\n"
                                  "    %s += (%s * %s%d).%s * weight_i;\n",
                                  kCoord[j], output, input, matrix, j, swizzle);
  }
  pgraph_shader_text_append_fmt(body, "    %s += (%s * %s%d).%s * weight_n;\n  }\n", output, input,
                                matrix, count - 1, swizzle);
}

// The order of the calls is the order of the GLSL statements, and later ones use variables that
// earlier ones declare or assign.
void pgraph_glsl_gen_vsh_ff(const PGRAPHVshState* state, PGRAPHShaderText* header,
                            PGRAPHShaderText* body) {
  pgraph_shader_text_append(header, kDefinitions);
  for (int i = 0; i < 4; i++) {
    for (int c = 0; c < 4; c++) {
      // A stage takes eight constant rows from row 64, with its planes in the first four. Plane R
      // of stage 1 is 64 + 8 + 2 = c[74].
      pgraph_shader_text_append_fmt(header, "#define texPlane%c%d c[%d]\n", kPlane[c], i,
                                    0x40 + 8 * i + c);
    }
  }
  pgraph_shader_text_append(header, "\n");

  const Skinning sk = kSkinning[state->skinning & 7];
  pgraph_shader_text_append_fmt(body, "  /* Skinning mode %u */\n", state->skinning);
  // The precise qualifier keeps the driver from fusing or reordering this arithmetic, which could
  // shift positions between shaders.
  pgraph_glsl_vsh_gen_skinning(body, sk.mix, sk.count, "precise ", "vec4", "tPosition", "position",
                               "modelViewMat", "xyzw");
  // The w of 0 cancels the fourth element of each matrix row, so no translation reaches the
  // normal.
  pgraph_glsl_vsh_gen_skinning(body, sk.mix, sk.count, "", "vec3", "tNormal", "vec4(normal, 0.0)",
                               "invModelViewMat", "xyz");
  // Blending and scaling matrices change the length of the normal. Without this step that length
  // carries into the texgen and lighting results.
  if (state->normalize) pgraph_shader_text_append(body, "  tNormal = normalize(tNormal);\n");

  gen_texgen(state, body);
  gen_lighting(state, body);
  // Back colours come straight from the attributes, as gen_light adds to the front ones alone.
  // gen_specular may still change them.
  pgraph_shader_text_append(body, "  oB0 = backDiffuse;\n  oB1 = backSpecular;\n");
  gen_specular(state, body);
  gen_fog_distance(state, body);
  // In mode 0 the composite matrix takes the untransformed position. The reset must wait until
  // texgen, lighting and fog have read the model-view result.
  if (state->skinning == 0) pgraph_shader_text_append(body, "  tPosition = position;\n");

  // w is clamped before the division so that it cannot be zero. vtxPos records the rounded screen
  // position and z / w before z is rescaled. The last steps map pixels to clip space: on a surface
  // 640 wide, x = 480 gives (960 - 640) / 640 = 0.5, then multiplied by w because the rasteriser
  // divides by it again. z has not been divided by w in oPos, so it needs no such multiplication.
  pgraph_shader_text_append(body,
                            "  oPos = tPosition * compositeMat;\n"
                            "  oPos.w = clampAwayZeroInf(oPos.w);\n"
                            "  oPos.xy /= oPos.w;\n"
                            "  oPos.xy += viewportOffset.xy;\n"
                            "  oPos.xy = roundScreenCoords(oPos.xy);\n"
                            "  precise vec4 vtxPos = vec4(oPos.xy, oPos.z / oPos.w, oPos.w);\n"
                            "  oPos.z /= clipRange.y;\n"
                            "  oPos.xy = (2.0 * oPos.xy - surfaceSize) / surfaceSize;\n"
                            "  oPos.xy *= oPos.w;\n");
  // This reads the position attribute rather than tPosition, so the reset for mode 0 does not
  // affect it.
  gen_point_size(state, body);
}
