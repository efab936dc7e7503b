// Draw adjustments that keep the game's effects right at higher render scales
// and on wide screens: the settings, spark strokes of constant width, wide
// sampling of targets read at another scale and quad snapping.
#include "d3d/vulkan/adjust.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gpu::vkb {

// ---- Settings ------------------------------------------------------------------

GlowEnv ParseGlowEnv(const char* bloom, const char* quality) {
  GlowEnv env;
  // Null or empty text leaves a field at its GlowEnv default, and GlowMode treats a negative field
  // as not set.
  if (bloom && *bloom) {
    // Text without a leading number parses as 0, so it still counts as a choice: "abc" and "-3"
    // give 0, "7" gives 3.
    const long long v = strtoll(bloom, nullptr, 10);
    env.bloom = static_cast<int32_t>(std::clamp<long long>(v, 0, 3));
  }
  // Only the exact text "0" switches quality off; "00" or "no" gives 1.
  if (quality && *quality) env.quality = strcmp(quality, "0") == 0 ? 0 : 1;
  return env;
}

// The bloom variable wins over quality, and quality over the stored setting.
int32_t GlowMode(const GlowEnv& env, int32_t setting) {
  if (env.bloom >= 0) return env.bloom;
  if (env.quality >= 0) return env.quality;
  // A stored 1 becomes mode 2, so mode 1 is reached only through the environment. Other settings
  // are clamped: 5 gives 3 and -1 gives 0.
  if (setting == 1) return 2;
  return std::clamp(setting, 0, 3);
}

float ParseGlowStrength(const char* text) {
  if (!text || !*text) return 0.25f;
  char* end = nullptr;
  const double v = strtod(text, &end);
  // The whole text has to be one finite number, so "0.5x" falls back to 0.25 while "7" is accepted
  // and clamped to 1. The finite test comes before the clamp because clamping does not remove a
  // NaN.
  if (end == text || *end != '\0' || !std::isfinite(v)) return 0.25f;
  return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

int32_t ParseGlowSoften(const char* text) {
  if (!text || !*text) return 0;
  // Trailing text is ignored, unlike in ParseGlowStrength: "2x" gives 2, and text with no number
  // gives 0.
  return static_cast<int32_t>(std::clamp<long long>(strtoll(text, nullptr, 10), 0, 2));
}

float ParseSparkWidth(const char* text) {
  if (!text || !*text) return 1.0f;
  const double v = strtod(text, nullptr);
  // Written as a negated comparison so that NaN is caught along with zero, negative and unreadable
  // text. A small positive value such as 0.05 is raised to 0.1 instead.
  if (!(v > 0)) return 1.0f;
  return static_cast<float>(std::clamp(v, 0.1, 1.0));
}

float SettingAspect(int32_t setting, float aspect_21_9) {
  switch (setting) {
    case 1: return 16.0f / 9.0f;
    case 2: return 1.6f;
    case 3: return aspect_21_9;
    case 4: return 32.0f / 9.0f;
    default: return 4.0f / 3.0f;
  }
}

// ---- Spark strokes -------------------------------------------------------------------

std::string InsertSparkBlock(std::string text) {
  // The block has to go before this assignment, because it moves cp and the position is taken from
  // cp afterwards.
  const size_t at = text.find("    o.pos = cp;");
  if (at == std::string::npos) return text;
  // v9 holds the other endpoint and v10 the side, direction sign, horizontal stretch and width, as
  // SparkStroke packs them. The direction is measured in pixels with x stretched, turned by 90
  // degrees and normalised, then x is shrunk back so the stroke has even width once the picture is
  // stretched. Multiplying by cp.w cancels the later perspective divide.
  text.insert(at,
              "\n"
              "    // Opposite endpoint and stroke metadata exist only on this private layout.\n"
              "    float4 opposite = mul(float4(i.v9.xyz, 1), wvp);\n"
              "    float2 delta = (opposite.xy / opposite.w - cp.xy / cp.w) * float2(surf.x, -surf.y) * 0.5;\n"
              "    delta.x *= i.v10.z;\n"
              "    delta *= i.v10.y;\n"
              "    float2 normal = float2(-delta.y, delta.x) * rsqrt(max(dot(delta, delta), 1e-20));\n"
              "    normal.x /= i.v10.z;\n"
              "    float2 stroke = normal * (0.5 * i.v10.w * i.v10.x);\n"
              "    cp.xy += stroke * float2(2 / surf.x, -2 / surf.y) * cp.w;\n");
  return text;
}

// Recognises the spark draws by their exact state. Each condition has to hold; otherwise SparkDraw
// returns false and builds no stroke.
bool SparkState(const State& s, uint32_t primitive, uint32_t count) {
  const uint32_t* rs = s.render_state;
  const uint32_t* t0 = s.texture_state[0];
  // The render state keeps the line width as the raw bits of a float, so it has to be
  // reinterpreted, not converted.
  const float width = FloatBits(rs[RS_LINE_WIDTH]);
  return (primitive == 2 || primitive == 4) && count == 2 && s.vertex_shader_handle == 0x42 && !s.pixel_shader &&
         rs[RS_LIGHTING] == 0 && rs[RS_VERTEX_BLEND] == 0 && rs[RS_Z_ENABLE] != 0 && s.method[0x304 / 4] != 0 &&
         s.method[0x344 / 4] == 0x302 && s.method[0x348 / 4] == 1 && s.method[0x350 / 4] == 0x8006 &&
         t0[12] == 2 && t0[16] == 2 && t0[14] == 0 && t0[18] == 0 && s.texture_state[1][12] == 1 &&
         std::isfinite(width) && width > 1.0f;
}

namespace {

// Row vector times a row-major 4 x 4 matrix.
void Mul(const float v[4], const float m[4][4], float out[4]) {
  // `out` must not overlap `v`, since all four inputs are read again for each output component.
  for (int c = 0; c < 4; c++) out[c] = v[0] * m[0][c] + v[1] * m[1][c] + v[2] * m[2][c] + v[3] * m[3][c];
}

}  // namespace

// Turns one line into two triangles whose vertices carry both endpoints, leaving the widening to
// the block from InsertSparkBlock. `line` holds position, colour, position, colour, as ReadLine
// fills it. Each refusal comes before `record` or `out` is touched.
bool SparkStroke(const State& s, const float line[4][4], float b, float width, std::vector<uint8_t>& record,
                 Assembled& out) {
  // b is the picture's aspect relative to 16:9. At 1 or below there is no stretch to compensate,
  // and the negated test refuses NaN too.
  if (!(b > 1.0001f)) return false;
  float clip[2][4];
  for (int e = 0; e < 2; e++) {
    float world[4], view[4];
    Mul(line[e * 2], s.transform[256], world);
    Mul(world, s.transform[2], view);
    Mul(view, s.transform[3], clip[e]);
    // An endpoint at or behind the eye has no usable perspective divide, so the whole line is
    // refused.
    if (!(clip[e][3] > 1e-5f)) return false;
  }
  const double dx = (clip[1][0] / clip[1][3] - clip[0][0] / clip[0][3]) * s.viewport.width * b;
  const double dy = (clip[1][1] / clip[1][3] - clip[0][1] / clip[0][3]) * s.viewport.height;
  // Endpoints that coincide on screen give no direction to build a normal from. NaN fails this
  // comparison as well.
  if (!(dx * dx + dy * dy >= 1e-10)) return false;
  // (endpoint, side) of the six vertices of two triangles.
  static constexpr int kOrder[6][2] = {{0, -1}, {1, -1}, {0, 1}, {0, 1}, {1, -1}, {1, 1}};
  // Six vertices of 64 bytes each, four registers of four floats.
  record.assign(384, 0);
  for (int v = 0; v < 6; v++) {
    const int e = kOrder[v][0];
    float f[16];
    memcpy(f, line[e * 2], 16);
    memcpy(f + 4, line[e * 2 + 1], 16);
    memcpy(f + 8, line[(1 - e) * 2], 16);
    f[12] = static_cast<float>(kOrder[v][1]);
    // Seen from the second endpoint the opposite one lies backwards. The sign turns that direction
    // round, so both ends share one normal and the quad does not twist.
    f[13] = e == 0 ? 1.0f : -1.0f;
    f[14] = b;
    f[15] = width;
    memcpy(record.data() + v * 64, f, 64);
  }
  out = Assembled{};
  // Bits 0, 3, 9 and 10, matching the registers listed in `regs` below.
  out.input_mask = 0x609;
  out.vertex_count = 6;
  out.draw_count = 6;
  out.topology = 2;
  const uint8_t regs[4] = {0, 3, 9, 10};
  for (int k = 0; k < 4; k++) out.attributes[regs[k]] = {2, 0, static_cast<uint16_t>(16 * k)};
  // The binding points into `record`, so the vector must stay alive and must not be resized while
  // `out` is in use.
  out.bindings[0] = {record.data(), 384, 64};
  out.binding_count = 1;
  return true;
}

// Reads a plain two-vertex line with only registers 0 and 3 fed. `out` may be partly written when
// this returns false, so use it only on success.
bool ReadLine(const Assembled& a, float out[4][4]) {
  if (a.index_data || a.topology != 1 || a.draw_count != 2 || a.pretransformed || a.input_mask != 9) return false;
  const Assembled::Attribute& p = a.attributes[0];
  const Assembled::Attribute& c = a.attributes[3];
  if ((p.format != 6 && p.format != 2) || (c.format != 87 && c.format != 2)) return false;
  for (const Assembled::Attribute* at : {&p, &c}) {
    if (at->binding >= a.binding_count) return false;
    const Assembled::Binding& bd = a.bindings[at->binding];
    const uint32_t bytes = at == &p ? (p.format == 6 ? 12u : 16u) : (c.format == 87 ? 4u : 16u);
    // Offset plus one stride plus the element size is the end of the second vertex. With offset
    // 12, stride 16 and a 4-byte colour, the binding needs at least 32 bytes.
    if (!bd.data || !bd.stride || static_cast<uint64_t>(at->offset) + bd.stride + bytes > bd.size) return false;
  }
  for (int e = 0; e < 2; e++) {
    const Assembled::Binding& pb = a.bindings[p.binding];
    // A three-float position overwrites x, y and z only and keeps w at 1.
    float pos[4] = {0, 0, 0, 1};
    memcpy(pos, pb.data + p.offset + static_cast<size_t>(e) * pb.stride, p.format == 6 ? 12 : 16);
    for (float f : pos)
      if (!std::isfinite(f)) return false;
    memcpy(out[e * 2], pos, 16);
    const Assembled::Binding& cb = a.bindings[c.binding];
    const uint8_t* cp = cb.data + c.offset + static_cast<size_t>(e) * cb.stride;
    if (c.format == 87) {
      // Packed colours are stored blue first, so bytes 0, 0, 255, 255 come out as red 1, green 0,
      // blue 0, alpha 1.
      const uint8_t order[4] = {2, 1, 0, 3};
      for (int k = 0; k < 4; k++) out[e * 2 + 1][k] = cp[order[k]] / 255.0f;
    } else {
      memcpy(out[e * 2 + 1], cp, 16);
    }
  }
  return true;
}

// ---- Half-texel offsets -------------------------------------------------------------------

void HalfTexel(const StageView stages[4], const DrawSwitches& sw, DrawConstants& dc) {
  for (int i = 0; i < 4; i++) {
    const StageView& s = stages[i];
    if (!s.from_target || !s.view || !s.described) continue;
    // Shadow targets have a switch of their own, while rt_half_texel covers every described
    // target, shadows included.
    if ((s.shadow && sw.shadow_half_texel) || sw.rt_half_texel) {
      // Half a texel as a fraction of the described size: for a width of 640 this is -0.00078125.
      dc.texsize[i][2] = -0.5f / static_cast<float>(s.desc.width);
      dc.texsize[i][3] = -0.5f / static_cast<float>(s.desc.height);
    }
  }
}

// ---- Wide sampling ----------------------------------------------------------------------

float WideTaps(float read_scale, float draw_scale, uint32_t draw_guest_width, uint32_t read_guest_width) {
  const float taps = read_scale / draw_scale;
  // Zero means ordinary sampling. The threshold makes the rounded count at least 2, and a draw
  // target as wide as the source or wider is not treated as a reduction. A source at 4x read into
  // a narrower target at 1x gets 4 taps.
  if (!(taps >= 1.75f) || draw_guest_width >= read_guest_width) return 0;
  return std::min(8.0f, std::round(taps));
}

// ---- Quad snapping ------------------------------------------------------------------------

namespace {

// Two floats of register `reg` of vertex `v`, when the register is fed with
// at least two floats and the binding holds the vertex.
bool Pair(const Assembled& a, uint32_t reg, uint32_t v, float out[2]) {
  if (!(a.input_mask & (1u << reg))) return false;
  const Assembled::Attribute& at = a.attributes[reg];
  // The accepted formats are those whose data begins with two floats; any further components are
  // ignored.
  if (at.format != 2 && at.format != 6 && at.format != 16) return false;
  if (at.binding >= a.binding_count) return false;
  const Assembled::Binding& bd = a.bindings[at.binding];
  // Widened before multiplying, so a large vertex number cannot wrap round and pass the size
  // check.
  const uint64_t at_byte = at.offset + static_cast<uint64_t>(v) * bd.stride;
  if (!bd.data || !bd.stride || at_byte + 8 > bd.size) return false;
  memcpy(out, bd.data + at_byte, 8);
  return std::isfinite(out[0]) && std::isfinite(out[1]);
}

}  // namespace

// Checks that four vertices form an upright rectangle, then derives how each stage's coordinates
// change per unit, for the block QuadHlsl inserts. `in.a` and `in.state` must be valid pointers.
void SnapQuad(const QuadSnapIn& in, DrawConstants& dc) {
  const Assembled& a = *in.a;
  if (!in.multisampled && in.scale <= 1.0f) return;
  // Set before the geometry is examined, so it stays 1 even for a quad refused below; qsnap[0]
  // alone tells that snapping applies.
  dc.qsnap[1] = 1;
  float p[4][2];
  for (uint32_t v = 0; v < 4; v++)
    if (!Pair(a, 0, v, p[v])) return;
  float lo[2] = {p[0][0], p[0][1]}, hi[2] = {p[0][0], p[0][1]};
  for (const auto& q : p)
    for (int k = 0; k < 2; k++) lo[k] = std::min(lo[k], q[k]), hi[k] = std::max(hi[k], q[k]);
  // The extents are divisors further down, so a quad less than one unit wide or high is refused
  // here.
  if (hi[0] - lo[0] < 1 || hi[1] - lo[1] < 1) return;
  int corner[3] = {-1, -1, -1};  // (min, min), (max, min), (min, max)
  for (int v = 0; v < 4; v++) {
    bool at_hi[2];
    for (int k = 0; k < 2; k++) {
      const bool l = std::fabs(p[v][k] - lo[k]) <= 0.01f, h = std::fabs(p[v][k] - hi[k]) <= 0.01f;
      // A vertex away from both edges means a rotated or skewed shape, for which one axis-aligned
      // snap would be wrong.
      if (!l && !h) return;
      at_hi[k] = !l;
    }
    if (!at_hi[0] && !at_hi[1]) corner[0] = v;
    if (at_hi[0] && !at_hi[1]) corner[1] = v;
    if (!at_hi[0] && at_hi[1]) corner[2] = v;
  }
  // Three corners fix both gradients, so the (max, max) corner is not asked for.
  if (corner[0] < 0 || corner[1] < 0 || corner[2] < 0) return;
  const float w = hi[0] - lo[0], h = hi[1] - lo[1];
  for (uint32_t s = 0; s < 4; s++) {
    // Several stages may select the same coordinate register; each gets its own copy of the
    // results.
    const uint32_t reg = 9 + (in.state->texture_state[s][28] & 3);
    float t[3][2];
    if (a.vertex_count < 4 || !Pair(a, reg, corner[0], t[0]) || !Pair(a, reg, corner[1], t[1]) ||
        !Pair(a, reg, corner[2], t[2]))
      continue;
    // Change per unit along each edge: u running from 0 to 200 across a width of 100 gives dudx =
    // 2.
    const float dudx = (t[1][0] - t[0][0]) / w, dvdx = (t[1][1] - t[0][1]) / w;
    const float dudy = (t[2][0] - t[0][0]) / h, dvdy = (t[2][1] - t[0][1]) / h;
    // Coordinates at the centres of the first and last pixel, half a unit inside the edges. In
    // that example, with dudy 0, u0 is 1 and u1 is 199.
    const float u0 = t[0][0] + 0.5f * (dudx + dudy), v0 = t[0][1] + 0.5f * (dvdx + dvdy);
    const float u1 = t[0][0] + (w - 0.5f) * dudx + (h - 0.5f) * dudy;
    const float v1 = t[0][1] + (w - 0.5f) * dvdx + (h - 0.5f) * dvdy;
    // Both u gradients come first, then both v gradients, the order in which MoveCoordinates takes
    // its dot products.
    const float g[4] = {dudx, dudy, dvdx, dvdy};
    // Sorted because mirrored coordinates run backwards, which would leave the lower bound above
    // the upper one.
    const float c[4] = {std::min(u0, u1), std::min(v0, v1), std::max(u0, u1), std::max(v0, v1)};
    memcpy(dc.uvg[s], g, 16);
    memcpy(dc.uvc[s], c, 16);
  }
  // Reached only when the shape is accepted. A stage skipped above keeps its earlier gradients and
  // bounds but does not prevent the snap.
  dc.qsnap[0] = 1;
}

// ---- Quick-menu background ----------------------------------------------------------------

bool QuickTriggerOn(const QuickTriggerIn& in) {
  if (in.blur_all || !in.frozen_peek || in.blurred || !in.screen || in.width <= 639) return false;
  // A zero start means there is no earlier HUD position to go by. Otherwise the trigger waits
  // until as many draws have passed as preceded the HUD before.
  if (in.prev_hud_start == 0 || in.drawn < in.prev_hud_start) return false;
  // The hook is called last, after the plain checks have passed. A missing hook or any answer
  // other than 1 means no.
  return in.frozen_now && in.frozen_now() == 1;
}

// ---- The back end's side -------------------------------------------------------------------

bool VulkanBackend::SparkDraw(const State& state, uint32_t primitive, uint32_t count, const Target* colour) {
  DrawData& d = *draw_;
  if (!colour || colour->width < 640 || colour->height < 448 || !d.sw.spark_fix) return false;
  const float aspect = SettingAspect(Hooks().pc_setting(7), Hooks().aspect_21_9());
  // The fix is for pictures wider than 16:9 only; a 32:9 picture gives SparkStroke a stretch of 2.
  if (!(aspect > 16.0f / 9.0f) || !SparkState(state, primitive, count)) return false;
  float line[4][4];
  if (!ReadLine(d.assembled, line)) return false;
  // Host pixels per console pixel of the target.
  const float scale = static_cast<float>(colour->image.width) / static_cast<float>(colour->width);
  // Without wide line support the stroke stays one host pixel wide. Otherwise a width of 2 at
  // scale 4 and full spark width gives 8, held between 1 and max_line_.
  float w = 1;
  if (wide_lines_)
    w = std::min(max_line_,
                 std::max(1.0f, FloatBits(state.render_state[RS_LINE_WIDTH]) * scale * d.sw.spark_width));
  // Dividing by the scale returns the width to the draw's own units. The record and the assembled
  // draw that points into it are both kept in the draw data.
  return SparkStroke(state, line, aspect / (16.0f / 9.0f), w / scale, d.spark_record, d.spark);
}

void VulkanBackend::SplitForTargets(const Target* colour, const StageView* stages) {
  for (int i = 0; i < 4; i++) {
    const StageView& s = stages[i];
    if (!s.from_target || !s.view) continue;
    const Target* t = TextureTarget(s.desc.data, s.shadow);
    // Only a source other than the current target, at least 640 wide and drawn to since its count
    // was last cleared, calls for a split.
    if (!t || t == colour || t->width < 640 || !t->drawn) continue;
    SplitRecording();
    // One split covers the draws to every target so far, so all counts restart and the remaining
    // stages need no look.
    for (auto& [key, target] : targets_) target.drawn = 0;
    draw_->splits++;
    return;
  }
}

void VulkanBackend::WideSampling(const Target* colour, StageView* stages, float spread[4][4]) {
  if (!colour) return;
  // The lower limit of 1 guards the division against a target of zero width.
  const float s = static_cast<float>(colour->image.width) / static_cast<float>(std::max(1u, colour->width));
  for (int i = 0; i < 4; i++) {
    StageView& sv = stages[i];
    if (!sv.from_target || !sv.view || sv.shadow || sv.info.kind != 1) continue;
    const Target* t = TextureTarget(sv.desc.data);
    if (!t || t == colour) continue;
    const float read = static_cast<float>(t->image.width) / static_cast<float>(std::max(1u, t->width));
    const float taps = WideTaps(read, s, colour->width, t->width);
    if (taps == 0) continue;
    sv.info.flags |= 4;
    // The step is one texel of the host image, not of the console's smaller size, so the taps fall
    // on neighbouring stored pixels.
    spread[i][0] = 1.0f / static_cast<float>(t->image.width);
    spread[i][1] = 1.0f / static_cast<float>(t->image.height);
    spread[i][2] = taps;
    static LogBudget site(4);
    if (site.take())
      vxm_log("[D3D] %ux%u at %.0fx read into %ux%u at %.0fx: %.0fx%.0f taps\n", t->width, t->height,
              static_cast<double>(read), colour->width, colour->height, static_cast<double>(s),
              static_cast<double>(taps), static_cast<double>(taps));
  }
}

void VulkanBackend::HeatHaze(const State& state, const StageView* stages, PixelKey& key) {
  const uint32_t* m = state.method;
  if (key.program != 0 || !m[0x304 / 4] || m[0x344 / 4] != 0x302 || m[0x348 / 4] != 0x303) return;
  bool faded = false;
  for (uint32_t i = 0; i < 4; i++) {
    const StageView& sv = stages[i];
    const uint32_t* ts = state.texture_state[i];
    if (!sv.from_target || !sv.view || sv.info.kind != 1 || sv.shadow || !((key.projected >> i) & 1) ||
        ts[TSS_ADDRESS_U] != 3 || ts[TSS_ADDRESS_V] != 3)
      continue;
    // Bits 4 to 7 stand for stages 0 to 3, so stage 2 sets 0x40. The bits are added to the key,
    // keeping whatever it already holds.
    key.kill |= 1u << (4 + i);
    faded = true;
  }
  static LogBudget site(1);
  if (faded && site.take()) vxm_log("[D3D] heat haze: its move faded out at the picture's edges\n");
}

bool VulkanBackend::QuickTrigger(const State& state, const Target& colour) {
  QuickTriggerIn in;
  in.blur_all = draw_->sw.quick_blur_all;
  in.frozen_peek = quick_.quick_frozen != 0;
  in.blurred = quick_blurred_;
  const uint32_t a = state.render_target.data;
  // The zero test keeps an unset render target address from matching an empty history entry.
  for (uint32_t h : front_history_) in.screen |= a != 0 && h == a;
  in.width = colour.width;
  in.prev_hud_start = hud_.prev_hud_start;
  in.drawn = drawn_;
  // Handed over uncalled, so that QuickTriggerOn can leave it until its other checks pass.
  in.frozen_now = Hooks().quick_frozen;
  return QuickTriggerOn(in);
}

void VulkanBackend::QuickBeforeHud(Target& colour) {
  // The blur works on the target's image, so rendering into it has to end first.
  EndRendering();
  QuickMenuBackground(colour.image);
  // Only the single image is handed to the blur, so a multisampled target is marked as out of step
  // with it.
  if (colour.samples >= 2) colour.ms_stale = 1;
  // While this is set QuickTrigger answers no, which keeps later draws from blurring the
  // background again.
  quick_blurred_ = true;
  static LogBudget site(1);
  if (site.take()) vxm_log("[QUICK] background blurred before the HUD (draw %u)\n", drawn_);
}

}  // namespace gpu::vkb
