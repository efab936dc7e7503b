// The CPU executor's rasteriser of transformed triangles: clipping at the eye
// plane, perspective-correct coordinates, host depth buffers, texture-stage
// modes, the register combiners or diffuse times texel, the alpha test, then
// the shared pixel writer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nv2a/device/pb_private.h"
#include "runtime/log.h"

NV2APbRaster3dStats g_nv2a_pb_raster3d;

namespace {

NV2APbExecState& x = g_nv2a_pb;
NV2APbRaster3dStats& rs = g_nv2a_pb_raster3d;

constexpr float EYE_W = 0.001f;

struct Tri {
  uint32_t bpp;
  bool stage0_valid, combiners;
  const float (*v[3])[4];
  float iw[3];
  float st[3][2];
  float tc[3][4][4];
  float fog[3];
  float fog_colour[4];
  float area;
  int64_t x0, x1, y0, y1;
  float* depth;
  uint32_t modes[4];  // texture-stage modes (with combiners)
  bool coords[4];     // the stage's mode reads its coordinates
  NV2APbTexFetch tex[4];
  NV2APbRcPlan rc;
  uint8_t* pixels;  // the surface's host address when the whole box lies in guest memory
};

bool no_combiners() {
  static const bool off = vxm_env_set("RECOMP_NO_COMBINERS");
  return off;
}

float as_float(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// Texel coordinates: NaN and values an int cannot hold are clamped first.
int32_t texel_coord(float f) {
  if (std::isnan(f)) return 0;
  return static_cast<int32_t>(std::clamp(f, -2147483520.0f, 2147483520.0f));
}

float fog_factor(float f_coord) {
  if (!x.fog_enable) return 1.0f;
  const float p0 = as_float(x.fog_p0), p1 = as_float(x.fog_p1);
  float f;
  switch (x.fog_mode) {
    case 0x0800: case 0x0802: f = std::exp2(16 * f_coord * p1) + p0 - 1.5f; break;
    case 0x0801: case 0x0803: f = std::exp2(-32 * f_coord * f_coord * p1 * p1) + p0 - 1.5f; break;
    default: f = f_coord * p1 + p0 - 1; break;
  }
  if (x.fog_mode == 0x0802 || x.fog_mode == 0x0803 || x.fog_mode == 0x0804) f = std::fabs(f);
  if (std::isnan(f)) return 1.0f;
  return std::clamp(f, 0.0f, 1.0f);
}

bool compare(uint32_t func, float a, float b) {
  switch (func) {
    case 0x0200: return false;
    case 0x0201: return a < b;
    case 0x0202: return a == b;
    case 0x0203: return a <= b;
    case 0x0204: return a > b;
    case 0x0205: return a != b;
    case 0x0206: return a >= b;
    default: return true;
  }
}

uint32_t bytes_per_texel(uint32_t f) {
  static const uint8_t BYTES[32] = {1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 1, 4, 4, 4, 4,
                                    2, 2, 4, 1, 4, 4, 4, 4, 4, 1, 4, 4, 2, 2, 4, 1};
  return f < 32 ? BYTES[f] : 4;
}

uint32_t face_offset(const NV2APbTexStage& st, uint32_t face) {
  uint64_t bytes = 0;
  if (!nv2a_pb_format_swizzled(st.color_format) && !nv2a_pb_format_compressed(st.color_format)) {
    bytes = uint64_t(st.height) * st.pitch;
  } else {
    uint32_t w = st.width, h = st.height;
    for (uint32_t l = 0; l < std::max(st.levels, 1u); l++) {
      if (nv2a_pb_format_compressed(st.color_format))
        bytes += uint64_t((w + 3) / 4) * ((h + 3) / 4) * (st.color_format == 0x0C ? 8 : 16);
      else
        bytes += uint64_t(w) * h * bytes_per_texel(st.color_format);
      w = std::max(w / 2, 1u);
      h = std::max(h / 2, 1u);
    }
  }
  return static_cast<uint32_t>(face * ((bytes + 127) & ~uint64_t(127)));
}

// (u, v) of a resolved stage at byte offset: normalised coordinates for
// swizzled and compressed formats, texels for linear ones.
void sample(const NV2APbTexFetch& f, float u, float v, uint32_t offset, float out[4]) {
  if (f.normalised) {
    u *= static_cast<float>(f.width);
    v *= static_cast<float>(f.height);
  }
  auto texel = [&](int32_t i, int32_t j, float t[4]) {
    uint32_t c;
    if (f.fetch(&f, offset, i, j, &c)) nv2a_pb_unpack_colour(c, t);
    else t[0] = t[1] = t[2] = t[3] = 1;
  };
  if (f.bilinear) {
    u -= 0.5f;
    v -= 0.5f;
    const float fi = std::floor(u), fj = std::floor(v);
    const int32_t i = texel_coord(fi), j = texel_coord(fj);
    const float fu = u - fi, fv = v - fj;
    float t00[4], t10[4], t01[4], t11[4];
    texel(i, j, t00);
    texel(i + (i < INT32_MAX), j, t10);
    texel(i, j + (j < INT32_MAX), t01);
    texel(i + (i < INT32_MAX), j + (j < INT32_MAX), t11);
    for (int k = 0; k < 4; k++)
      out[k] = (1 - fv) * (t00[k] * (1 - fu) + t10[k] * fu) + fv * (t01[k] * (1 - fu) + t11[k] * fu);
    return;
  }
  texel(texel_coord(std::floor(u)), texel_coord(std::floor(v)), out);
}

void cube_sample(const NV2APbTexFetch& f, const float* c, float out[4]) {
  const float s = c[0], t = c[1], r = c[2];
  const float as = std::fabs(s), at = std::fabs(t), ar = std::fabs(r);
  uint32_t face;
  float sc, tc, m;
  if (as >= at && as >= ar) {
    face = s >= 0 ? 0 : 1;
    sc = s >= 0 ? -r : r;
    tc = -t;
    m = as;
  } else if (at >= ar) {
    face = t >= 0 ? 2 : 3;
    sc = s;
    tc = t >= 0 ? r : -r;
    m = at;
  } else {
    face = r >= 0 ? 4 : 5;
    sc = r >= 0 ? s : -s;
    tc = -t;
    m = ar;
  }
  if (m == 0) m = 1;
  sample(f, (sc / m + 1) / 2, (tc / m + 1) / 2, face_offset(*f.stage, face), out);
}

// The input of texture stage i; false when the pixel is discarded (clip test).
bool stage_input(const Tri& t, int i, const float* c, float out[4]) {
  const NV2APbTexFetch& f = t.tex[i];
  out[0] = out[1] = out[2] = out[3] = 0;
  switch (t.modes[i]) {
    case 0: out[3] = 1; return true;
    case 1:
    case 2: {
      const float q = c[3] == 0 ? 1 : c[3];
      sample(f, c[0] / q, c[1] / q, 0, out);
      return true;
    }
    case 3:
      if (f.stage->cubemap) cube_sample(f, c, out);
      else sample(f, c[0], c[1], 0, out);
      return true;
    case 4:
      for (int k = 0; k < 4; k++) out[k] = std::clamp(c[k], 0.0f, 1.0f);
      return true;
    case 5:
      for (int k = 0; k < 4; k++) {
        const bool set = (x.stage_clip >> (4 * i + k)) & 1;
        if (set ? c[k] >= 0 : c[k] < 0) return false;
      }
      return true;
    default: return true;
  }
}

// round() of a combiner alpha (0 to 1) times 255, halves away from zero.
uint32_t alpha_byte(float a) {
  const float v = a * 255.0f;
  const uint32_t whole = static_cast<uint32_t>(v);
  return whole + (v - static_cast<float>(whole) >= 0.5f);
}

void interp(const Tri& t, int vec, const float b[3], float out[4]) {
  for (int c = 0; c < 4; c++) out[c] = b[0] * t.v[0][vec][c] + b[1] * t.v[1][vec][c] + b[2] * t.v[2][vec][c];
}

// Colour of one pixel; false when the pixel is discarded.
bool shade_colour(const Tri& t, const float b[3], float iw, uint32_t* colour, uint32_t* alpha) {
  float diffuse[4];
  interp(t, 1, b, diffuse);
  if (!t.combiners) {
    uint32_t c = nv2a_pb_pack_colour(diffuse);
    if (t.stage0_valid) {
      const float s = (b[0] * t.st[0][0] + b[1] * t.st[1][0] + b[2] * t.st[2][0]) / iw;
      const float tt = (b[0] * t.st[0][1] + b[1] * t.st[1][1] + b[2] * t.st[2][1]) / iw;
      uint32_t texel;
      if (t.tex[0].fetch(&t.tex[0], 0, texel_coord(std::floor(s)), texel_coord(std::floor(tt)), &texel)) {
        float tf[4], out[4];
        nv2a_pb_unpack_colour(texel, tf);
        for (int k = 0; k < 4; k++) out[k] = tf[k] * diffuse[k];
        c = nv2a_pb_pack_colour(out);
      }
    }
    *colour = c;
    *alpha = c >> 24;
    return true;
  }
  float tex[4][4];
  for (int i = 0; i < 4; i++) {
    float coords[4] = {};
    if (t.coords[i])
      for (int k = 0; k < 4; k++)
        coords[k] = (b[0] * t.tc[0][i][k] + b[1] * t.tc[1][i][k] + b[2] * t.tc[2][i][k]) / iw;
    if (!stage_input(t, i, coords, tex[i])) return false;
  }
  float specular[4], fog[4], out[4];
  interp(t, 2, b, specular);
  memcpy(fog, t.fog_colour, sizeof fog);
  fog[3] = b[0] * t.fog[0] + b[1] * t.fog[1] + b[2] * t.fog[2];
  nv2a_rc_run(&t.rc, diffuse, specular, fog, tex, out);
  *colour = nv2a_pb_pack_colour(out);
  *alpha = alpha_byte(out[3]);
  return true;
}

// The edge values are the rasteriser's own expressions; the parts that stay
// the same along a row are worked out once per row (the same operations,
// so the same values).
void shade_triangle(Tri& t, uint32_t* passed) {
  const float *p0 = t.v[0][0], *p1 = t.v[1][0], *p2 = t.v[2][0];
  const bool colour_on = (x.color_mask & 0x01010101u) != 0;
  const bool alpha_test = x.alpha_enable && x.alpha_func >= 0x0200 && x.alpha_func <= 0x0206;
  const float alpha_ref = static_cast<float>(x.alpha_ref & 0xFF);
  const float dx0 = p2[0] - p1[0], dy0 = p2[1] - p1[1];
  const float dx1 = p1[0] - p0[0], dy1 = p1[1] - p0[1];
  const float dx2 = p0[0] - p2[0], dy2 = p0[1] - p2[1];
  for (int64_t py = t.y0; py < t.y1; py++) {
    const float qy = static_cast<float>(py) + 0.5f;
    const float r0 = (qy - p1[1]) * dx0, r1 = (qy - p0[1]) * dx1, r2 = (qy - p2[1]) * dx2;
    float* depth_row = t.depth ? &t.depth[py * NV2A_PB_DEPTH_SIDE] : nullptr;
    for (int64_t px = t.x0; px < t.x1; px++) {
      const float qx = static_cast<float>(px) + 0.5f;
      const float e0 = r0 - (qx - p1[0]) * dy0;
      const float e1 = r1 - (qx - p0[0]) * dy1;
      const float e2 = r2 - (qx - p2[0]) * dy2;
      if (!((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0))) continue;
      const float b[3] = {e0 / t.area, e2 / t.area, e1 / t.area};
      const float z = b[0] * p0[2] + b[1] * p1[2] + b[2] * p2[2];
      float* d = depth_row ? &depth_row[px] : nullptr;
      if (d && x.depth_enable && !compare(x.depth_func, z, *d)) {
        rs.depth_failed++;
        continue;
      }
      uint32_t colour = 0, alpha = 0;
      if (colour_on || x.alpha_enable) {
        const float iw = b[0] * t.iw[0] + b[1] * t.iw[1] + b[2] * t.iw[2];
        if (!shade_colour(t, b, iw, &colour, &alpha)) continue;
        if (alpha_test && !compare(x.alpha_func, static_cast<float>(alpha), alpha_ref)) continue;
      }
      if (d && x.depth_mask) *d = z;
      if (x.pixel_count_enable) (*passed)++;
      if (colour_on) {
        rs.pixels++;
        const uint32_t ux = static_cast<uint32_t>(px), uy = static_cast<uint32_t>(py);
        if (t.pixels) nv2a_pb_write_pixel_at(t.pixels, t.bpp, ux, uy, colour);
        else nv2a_pb_write_pixel(t.bpp, ux, uy, colour);
      }
    }
  }
}

// The stages a triangle samples, resolved once, and the combiners decoded.
void resolve_stages(Tri& t) {
  if (!t.combiners) {
    if (t.stage0_valid) nv2a_pb_tex_resolve(&x.stages[0], &t.tex[0]);
    return;
  }
  for (int i = 0; i < 4; i++) {
    t.modes[i] = (x.rc.stage_program >> (5 * i)) & 0x1F;
    t.coords[i] = t.modes[i] >= 1 && t.modes[i] <= 5;
    if (t.modes[i] >= 1 && t.modes[i] <= 3) nv2a_pb_tex_resolve(&x.stages[i], &t.tex[i]);
  }
  nv2a_rc_prepare(&x.rc, &t.rc);
}

void widen_ranges(const float* p) {
  if (!rs.ranges_started) {
    rs.ranges_started = true;
    rs.min_x = rs.max_x = p[0];
    rs.min_y = rs.max_y = p[1];
    rs.min_z = rs.max_z = p[2];
    return;
  }
  rs.min_x = std::min(rs.min_x, p[0]);
  rs.max_x = std::max(rs.max_x, p[0]);
  rs.min_y = std::min(rs.min_y, p[1]);
  rs.max_y = std::max(rs.max_y, p[1]);
  rs.min_z = std::min(rs.min_z, p[2]);
  rs.max_z = std::max(rs.max_z, p[2]);
}

void setup_triangle(const float (*a)[4], const float (*b)[4], const float (*c)[4]) {
  Tri t{};
  t.bpp = nv2a_pb_bytes_per_pixel();
  if (t.bpp != 2 && t.bpp != 4) return;
  t.v[0] = a;
  t.v[1] = b;
  t.v[2] = c;
  t.combiners = !no_combiners() && x.rc_control_set;
  if (a[0][3] <= 0 || b[0][3] <= 0 || c[0][3] <= 0) {
    rs.behind_eye++;
    return;
  }
  const float *p0 = a[0], *p1 = b[0], *p2 = c[0];
  t.area = (p2[1] - p0[1]) * (p1[0] - p0[0]) - (p2[0] - p0[0]) * (p1[1] - p0[1]);
  if (t.area == 0 || std::isnan(t.area)) {
    rs.degenerate++;
    return;
  }
  widen_ranges(p0);
  if (!nv2a_pb_target_surface(&t.bpp)) return;
  if (x.depth_enable || x.depth_mask) t.depth = nv2a_pb_depth_buffer();
  const NV2APbTexStage& st = x.stages[0];
  t.stage0_valid = st.valid;
  const bool norm = nv2a_pb_format_swizzled(st.color_format) || nv2a_pb_format_compressed(st.color_format);
  const float sw = norm ? static_cast<float>(st.width) : 1, sh = norm ? static_cast<float>(st.height) : 1;
  for (int k = 0; k < 3; k++) {
    const float w = t.v[k][0][3];
    t.iw[k] = 1 / w;
    t.st[k][0] = t.v[k][4][0] * sw / w;
    t.st[k][1] = t.v[k][4][1] * sh / w;
    if (t.combiners) {
      for (int i = 0; i < 4; i++)
        for (int comp = 0; comp < 4; comp++) t.tc[k][i][comp] = t.v[k][4 + i][comp] / w;
      t.fog[k] = fog_factor(t.v[k][3][0]);
    }
  }
  for (int k = 0; k < 4; k++) t.fog_colour[k] = static_cast<float>((x.fog_color >> (8 * k)) & 0xFF) / 255.0f;
  const float side = static_cast<float>(NV2A_PB_DEPTH_SIDE);
  t.x0 = std::max<int64_t>(nv2a_pb_floor_clamped(std::min({p0[0], p1[0], p2[0]})), x.clip_x);
  t.x1 = std::min({nv2a_pb_ceil_clamped(std::max({p0[0], p1[0], p2[0]})), int64_t(x.clip_x) + x.clip_w,
                   int64_t(side)});
  t.y0 = std::max<int64_t>(nv2a_pb_floor_clamped(std::min({p0[1], p1[1], p2[1]})), x.clip_y);
  t.y1 = std::min({nv2a_pb_ceil_clamped(std::max({p0[1], p1[1], p2[1]})), int64_t(x.clip_y) + x.clip_h,
                   int64_t(side)});
  if (t.x0 >= t.x1 || t.y0 >= t.y1) {
    rs.off_surface++;
    g_nv2a_pb_raster.off_surface++;
    return;
  }
  resolve_stages(t);
  t.pixels = nv2a_pb_box_pixels(t.bpp, t.x0, t.x1, t.y0, t.y1);
  rs.drawn++;
  uint32_t passed = 0;
  shade_triangle(t, &passed);
  x.report_value += passed;
  g_nv2a_pb_raster.triangles++;
  nv2a_pb_note_displayed_surface();
}

using Vertex = float[8][4];

void lerp(const Vertex& a, const Vertex& b, float t, Vertex& out) {
  for (int v = 0; v < 8; v++)
    for (int c = 0; c < 4; c++) out[v][c] = a[v][c] + (b[v][c] - a[v][c]) * t;
}

}  // namespace

void nv2a_pb_clip_triangle(const float v0[8][4], const float v1[8][4], const float v2[8][4]) {
  const float(*in[3])[4] = {v0, v1, v2};
  const int above = (v0[0][3] > EYE_W) + (v1[0][3] > EYE_W) + (v2[0][3] > EYE_W);
  if (above == 3) {
    setup_triangle(v0, v1, v2);
    return;
  }
  if (above == 0) {
    rs.behind_eye++;
    return;
  }
  const float* s = nv2a_vsh_constant(58);
  const float* o = nv2a_vsh_constant(59);
  Vertex eye[3], poly[4];
  for (int k = 0; k < 3; k++) {
    memcpy(eye[k], in[k], sizeof(Vertex));
    const float w = in[k][0][3];
    for (int c = 0; c < 3; c++) eye[k][0][c] = s[c] == 0 ? 0 : (in[k][0][c] - o[c]) / s[c] * w;
  }
  int n = 0;
  for (int k = 0; k < 3 && n < 4; k++) {
    const Vertex& a = eye[k];
    const Vertex& b = eye[(k + 1) % 3];
    if (a[0][3] > EYE_W) memcpy(poly[n++], a, sizeof(Vertex));
    if ((a[0][3] > EYE_W) != (b[0][3] > EYE_W) && n < 4)
      lerp(a, b, (EYE_W - a[0][3]) / (b[0][3] - a[0][3]), poly[n++]);
  }
  for (int k = 0; k < n; k++)
    for (int c = 0; c < 3; c++) poly[k][0][c] = poly[k][0][c] / poly[k][0][3] * s[c] + o[c];
  for (int i = 1; i + 1 < n; i++) setup_triangle(poly[0], poly[i], poly[i + 1]);
}

void nv2a_pb_sample_stage(float u, float v, const NV2APbTexStage* st, uint32_t offset, float out[4]) {
  NV2APbTexFetch f;
  nv2a_pb_tex_resolve(st, &f);
  sample(f, u, v, offset, out);
}
