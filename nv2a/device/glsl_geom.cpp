// The geometry shader: lines, quads, quad strips and polygons, the polygon
// modes and flat shading, and the corners and depth slope the fragment shader
// computes its depth from.
#include <string>

#include "nv2a/device/glsl_private.h"

using namespace nv2a_glsl;

namespace {

const char kKahanDet[] =
    "float kahan_det(float a, float b, float c, float d) {\n"
    "    precise float cd = c * d;\n"
    "    precise float err = fma(-c, d, cd);\n"
    "    precise float res = fma(a, b, -cd) + err;\n"
    "    return res;\n"
    "}\n"
    "bool vtx_less(int a, int b) {\n"
    "    vec4 pa = v_vtxPos[a];\n"
    "    vec4 pb = v_vtxPos[b];\n"
    "    if (pa.x != pb.x) return pa.x < pb.x;\n"
    "    if (pa.y != pb.y) return pa.y < pb.y;\n"
    "    if (pa.z != pb.z) return pa.z < pb.z;\n"
    "    return pa.w < pb.w;\n"
    "}\n"
    "void sort_tri(inout int i0, inout int i1, inout int i2) {\n"
    "    int t;\n"
    "    if (vtx_less(i1, i0)) { t = i0; i0 = i1; i1 = t; }\n"
    "    if (vtx_less(i2, i1)) { t = i1; i1 = i2; i2 = t; }\n"
    "    if (vtx_less(i1, i0)) { t = i0; i0 = i1; i1 = t; }\n"
    "}\n";

// The corners are sorted first, so the same triangle in any corner order
// gives bit-identical columns and slope.
const char kCalcTrizHead[] =
    "mat4 calc_triz(int i0, int i1, int i2) {\n"
    "    sort_tri(i0, i1, i2);\n"
    "    vec4 p0 = v_vtxPos[i0];\n"
    "    vec4 p1 = v_vtxPos[i1];\n"
    "    vec4 p2 = v_vtxPos[i2];\n"
    "    mat2 m = mat2(p1.xy - p0.xy, p2.xy - p0.xy);\n";
const char kCalcTrizZ[] = "    precise vec2 b = vec2(p1.z - p0.z, p2.z - p0.z);\n";
const char kCalcTrizW[] =
    "    precise vec2 b = vec2((p0.w - p1.w) / (p1.w * p0.w), (p0.w - p2.w) / (p2.w * p0.w));\n";
const char kCalcTrizTail[] =
    "    precise float det = kahan_det(m[0].x, m[1].y, m[1].x, m[0].y);\n"
    "    precise float dzx = kahan_det(b.x, m[1].y, b.y, m[0].y) / det;\n"
    "    precise float dzy = kahan_det(b.y, m[0].x, b.x, m[1].x) / det;\n"
    "    float dz = max(abs(dzx), abs(dzy));\n"
    "    return mat4(p0, p1, p2, vec4(dz, 0.0, 0.0, 0.0));\n"
    "}\n";

// The third corner stands square to the line, so depth does not change
// across it.
const char kEmitLine[] =
    "void emit_line(int i0, int i1, float dz) {\n"
    "    vec4 p0 = v_vtxPos[i0];\n"
    "    vec4 p1 = v_vtxPos[i1];\n"
    "    vec2 delta = p1.xy - p0.xy;\n"
    "    vec4 p2 = vec4(p0.x - delta.y, p0.y + delta.x, p0.z, p0.w);\n"
    "    mat4 pz = mat4(p0, p1, p2, vec4(dz, 0.0, 0.0, 0.0));\n"
    "    emit_vertex(i0, pz);\n"
    "    emit_vertex(i1, pz);\n"
    "    EndPrimitive();\n"
    "}\n";

const char kCalcQuadz[] =
    "void calc_quadz(int i0, int i1, int i2, int i3, out mat4 triz1, out mat4 triz2) {\n"
    "    triz1 = calc_triz(i0, i1, i2);\n"
    "    triz2 = calc_triz(i0, i2, i3);\n"
    "}\n";

const char* rotation(uint16_t code) {
  switch (code) {
    case 0: return "ivec3(0, 1, 2)";
    case 1: return "ivec3(2, 0, 1)";
    default: return "ivec3(1, 2, 0)";
  }
}

// A point of vertex `k` (GLSL text) with its own position in all three
// columns and the slope of `pz`.
std::string point(const std::string& k, const char* pz) {
  return "  emit_vertex(" + k + ", mat4(v_vtxPos[" + k + "], v_vtxPos[" + k + "], v_vtxPos[" + k +
         "], " + pz + "[3]));\n  EndPrimitive();\n";
}

std::string emit(const char* k, const char* pz) {
  return std::string("  emit_vertex(") + k + ", " + pz + ");\n";
}

std::string line(const char* a, const char* b, const std::string& dz) {
  return std::string("  emit_line(") + a + ", " + b + ", " + dz + ");\n";
}

struct Layout {
  const char* in;
  const char* out;
  const char* flat;  // empty: the triangle rule
  std::string body;
  bool triangles, slopes, lines, quads;
};

constexpr char kTriIn[] = "layout(triangles) in;";
constexpr char kQuadIn[] = "layout(lines_adjacency) in;";

// One line; the flat colours from vertex `flat`.
Layout line_layout(const char* flat) {
  return {"layout(lines) in;", "layout(line_strip, max_vertices = 2) out;", flat,
          line("0", "1", "0.0"), false, false, true, false};
}

// One filled triangle in the corner order; flat: empty for the triangle rule.
Layout triangle_fill_layout(const char* flat) {
  return {kTriIn, "layout(triangle_strip, max_vertices = 3) out;", flat,
          "  mat4 pz = calc_triz(v[0], v[1], v[2]);\n" + emit("v[0]", "pz") + emit("v[1]", "pz") +
              emit("v[2]", "pz") + "  EndPrimitive();\n",
          true, true, false, false};
}

Layout quad_layout(bool strip, bool fill, bool lines) {
  // A strip's odd primitives are the quads' shared edges.
  std::string body = strip ? "  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n" : "";
  body += strip ? "  mat4 pz, pz2;\n  calc_quadz(2, 0, 1, 3, pz, pz2);\n"
                : "  mat4 pz, pz2;\n  calc_quadz(0, 1, 2, 3, pz, pz2);\n";
  const char* out;
  if (fill) {
    out = "layout(triangle_strip, max_vertices = 6) out;";
    if (strip) {
      body += emit("0", "pz") + emit("1", "pz") + emit("2", "pz") + "  EndPrimitive();\n" +
              emit("2", "pz2") + emit("1", "pz2") + emit("3", "pz2") + "  EndPrimitive();\n";
    } else {
      body += emit("1", "pz") + emit("2", "pz") + emit("0", "pz") + "  EndPrimitive();\n" +
              emit("2", "pz2") + emit("3", "pz2") + emit("0", "pz2") + "  EndPrimitive();\n";
    }
  } else if (lines) {
    out = "layout(line_strip, max_vertices = 8) out;";
    if (strip) {
      body += line("0", "1", "pz[3].x") + line("1", "3", "pz2[3].x") + line("3", "2", "pz2[3].x") +
              line("2", "0", "pz[3].x");
    } else {
      body += line("0", "1", "pz[3].x") + line("1", "2", "pz[3].x") + line("2", "3", "pz2[3].x") +
              line("3", "0", "pz2[3].x");
    }
  } else {
    out = "layout(points, max_vertices = 4) out;";
    body += point("0", "pz") + point("1", "pz") + point("2", "pz") + point("3", "pz2");
  }
  return {kQuadIn, out, "3", body, false, true, lines, true};
}

// False when the primitive gets no geometry shader (front modes other than
// fill and lines count as points, except for polygons).
bool layout_of(const PGRAPHGeomState* g, Layout* l) {
  const uint32_t prim = g->primitive_mode, front = g->polygon_front_mode;
  const bool fill = front == 0, lines = front == 2;
  if (prim >= PRIM_LINES && prim <= PRIM_LINE_STRIP) {
    *l = line_layout(g->first_vertex_provoking ? "0" : "1");
  } else if (prim >= PRIM_TRIANGLES && prim <= PRIM_TRIANGLE_FAN) {
    if (fill) {
      *l = triangle_fill_layout("");
    } else if (lines) {
      *l = {kTriIn, "layout(line_strip, max_vertices = 6) out;", "",
            "  float dz = calc_triz(v[0], v[1], v[2])[3].x;\n" + line("v[0]", "v[1]", "dz") +
                line("v[1]", "v[2]", "dz") + line("v[2]", "v[0]", "dz"),
            true, true, true, false};
    } else {
      *l = {kTriIn, "layout(points, max_vertices = 3) out;", "",
            "  mat4 pz = calc_triz(v[0], v[1], v[2]);\n" + point("v[0]", "pz") +
                point("v[1]", "pz") + point("v[2]", "pz"),
            true, true, false, false};
    }
  } else if (prim == PRIM_QUADS || prim == PRIM_QUAD_STRIP) {
    *l = quad_layout(prim == PRIM_QUAD_STRIP, fill, lines);
  } else if (prim == PRIM_POLYGON && (fill || lines)) {
    *l = fill ? triangle_fill_layout("v[2]") : line_layout("0");
  } else {
    return false;
  }
  return true;
}

// The provoking vertex of a flat-shaded triangle (triangles, strips, fans).
const char* triangle_flat_source(const PGRAPHGeomState* g) {
  if (g->first_vertex_provoking) return "v[0]";
  switch (g->primitive_mode) {
    case PRIM_TRIANGLE_STRIP: return "v[2 - (gl_PrimitiveIDIn & 1)]";
    case PRIM_TRIANGLE_FAN: return "v[1]";
    default: return "v[2]";
  }
}

}  // namespace

PGRAPHShaderText* pgraph_glsl_gen_geom(const PGRAPHGeomState* g, PGRAPHGeomGlslOptions opts) {
  Layout l;
  if (!layout_of(g, &l)) return nullptr;
  const bool vulkan = opts.vulkan != 0;
  const char* flat = l.flat[0] ? l.flat : triangle_flat_source(g);

  PGRAPHShaderText* t = pgraph_shader_text_new_fmt("#version %d\n\n", vulkan ? 450 : 400);
  pgraph_shader_text_append_fmt(t, "%s\n%s\n\n#define v_vtxPos v_vtxPos0\n\n", l.in, l.out);
  pgraph_glsl_get_vtx_header(t, vulkan, g->smooth_shading, true, true, true);
  pgraph_glsl_get_vtx_header(t, vulkan, g->smooth_shading, false, false, false);
  if (l.triangles) pgraph_shader_text_append(t, "ivec3 v;\n");

  const char* colour = g->smooth_shading ? "index" : flat;
  pgraph_shader_text_append_fmt(t,
                                "void emit_vertex(int index, mat4 pz) {\n"
                                "    gl_Position = gl_in[index].gl_Position;\n"
                                "    gl_PointSize = gl_in[index].gl_PointSize;\n"
                                "    vtxD0 = v_vtxD0[%s];\n"
                                "    vtxD1 = v_vtxD1[%s];\n"
                                "    vtxB0 = v_vtxB0[%s];\n"
                                "    vtxB1 = v_vtxB1[%s];\n"
                                "    vtxFog = v_vtxFog[index];\n"
                                "    vtxT0 = v_vtxT0[index];\n"
                                "    vtxT1 = v_vtxT1[index];\n"
                                "    vtxT2 = v_vtxT2[index];\n"
                                "    vtxT3 = v_vtxT3[index];\n"
                                "    vtxPos0 = pz[0];\n"
                                "    vtxPos1 = pz[1];\n"
                                "    vtxPos2 = pz[2];\n"
                                "    triMZ = (isnan(pz[3].x) || isinf(pz[3].x)) ? 0.0 : pz[3].x;\n"
                                "    EmitVertex();\n"
                                "}\n",
                                colour, colour, colour, colour);
  if (l.slopes) {
    pgraph_shader_text_append(t, kKahanDet);
    pgraph_shader_text_append(t, kCalcTrizHead);
    pgraph_shader_text_append(t, g->z_perspective ? kCalcTrizW : kCalcTrizZ);
    pgraph_shader_text_append(t, kCalcTrizTail);
  }
  if (l.lines) pgraph_shader_text_append(t, kEmitLine);
  if (l.quads) pgraph_shader_text_append(t, kCalcQuadz);

  std::string order;
  if (l.triangles) {
    if (g->tri_rotation_even == g->tri_rotation_odd) {
      order = std::string("  v = ") + rotation(g->tri_rotation_even) + ";\n";
    } else {
      order = std::string("  v = (gl_PrimitiveIDIn & 1) == 0 ? ") + rotation(g->tri_rotation_even) +
              " : " + rotation(g->tri_rotation_odd) + ";\n";
    }
  }
  pgraph_shader_text_append_fmt(t, "\nvoid main() {\n%s%s}\n", order.c_str(), l.body.c_str());
  return t;
}
