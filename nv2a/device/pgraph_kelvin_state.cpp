// The 3D class's state-only methods: DMA objects, the render surfaces, the
// raster, depth, stencil, blend and fog controls, the register combiners and
// the texture stages. All run on the FIFO thread under the PGRAPH lock.
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "nv2a/device/pgraph_regs.h"

namespace {

using Dev = NV2ADeviceState;
using Pg = NV2APgraphState;

// Registers beyond the shared ones.
using namespace pgraph_regs;
// Register offsets, not methods. Some equal method numbers, such as 0x1808 and 0x181C, but the two
// are separate spaces.
constexpr uint32_t BLEND_COLOR = 0x1808;
constexpr uint32_t BORDER_COLOR = 0x180C;  // + 4 s
// The 11 block lies below the 10 block, so the register can't be computed from the matrix
// position; set_texture_bump_matrix uses a table.
constexpr uint32_t BUMP_MAT_00 = 0x181C, BUMP_MAT_01 = 0x1828, BUMP_MAT_10 = 0x1840,
                   BUMP_MAT_11 = 0x1834;  // + 4 (s - 1)
// The base word itself is BUMP_MAT_10 of stage 3 (0x1840 + 8). It is never written through this
// base because stage 0 is skipped, and stage 1 starts at 0x184C.
constexpr uint32_t BUMP_OFFSET = 0x1848;  // + 4 s
// Likewise, 0x1854 is the offset register of stage 3; the scales start with stage 1 at 0x1858.
constexpr uint32_t BUMP_SCALE = 0x1854;   // + 4 s
constexpr uint32_t CONTROL_1 = 0x1950;
constexpr uint32_t CONTROL_2 = 0x1954;
constexpr uint32_t REG_1994 = 0x1994;
constexpr uint32_t REG_19A4 = 0x19A4, REG_19A8 = 0x19A8, REG_19AC = 0x19AC;
constexpr uint32_t TEX_ADDRESS = 0x19BC;  // each of these + 4 s
constexpr uint32_t TEX_CTL1 = 0x19DC;
constexpr uint32_t TEX_IMAGE_RECT = 0x1A14;
constexpr uint32_t TEX_OFFSET = 0x1A24;
constexpr uint32_t TEX_PALETTE = 0x1A34;
constexpr uint32_t REG_1AAC = 0x1AAC;
constexpr uint32_t ANTIALIASING = 0x1800;

// Fields.
constexpr uint32_t CONTROL_0_ALPHAREF = 0xFFu;
// The masks are in register position, so values passed to field() have to be shifted there first.
constexpr uint32_t CONTROL_0_ALPHAFUNC = 0xFu << 8;
constexpr uint32_t CONTROL_0_ZFUNC = 0xFu << 16;
constexpr uint32_t CONTROL_0_Z_PERSPECTIVE = 1u << 23;
constexpr uint32_t CONTROL_0_ZWRITEENABLE = 1u << 24;
constexpr uint32_t CONTROL_0_STENCIL_WRITE = 1u << 25;
constexpr uint32_t CONTROL_0_COLOR_WRITE = 0xFu << 26;  // alpha, red, green, blue
constexpr uint32_t SETUP_RASTER_Z_FORMAT = 1u << 29;
constexpr uint32_t SETUP_RASTER_FRONTFACE = 1u << 23;
constexpr uint32_t CONTROL_3_SHADEMODE = 1u << 7;

constexpr uint32_t bit(unsigned n) { return 1u << n; }

// Gives the renderer a chance to deal with the current surfaces. The handlers call it before they
// store anything, while the state still describes the old surfaces; called afterwards, it would
// see the new ones.
void surface_update(Dev* d) {
  if (auto f = pgraph_ops(d->pgraph.renderer).surface_update) f(d, false, true, true);
}

// Replaces only the masked bits. The value is masked as well, so stray parameter bits can't reach
// neighboring fields. regs is indexed by the register's offset itself.
void field(Pg* pg, uint32_t reg, uint32_t mask, uint32_t value) {
  pgraph_reg_set(pg, reg, (pg->regs[reg] & ~mask) | (value & mask));
}

// Bit `to` of reg = bit 0 of the parameter.
void flag(Pg* pg, uint32_t reg, unsigned to, uint32_t p) { field(pg, reg, bit(to), (p & 1) << to); }

// Turns a method into its position within a family: 0x0378 with base 0x0370 is 2.
unsigned word_index(uint32_t method, uint32_t base) { return (method - base) / 4; }

// ---- DMA objects and surfaces ----------------------------------------------------------------

void set_dma_notify(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { pg->kelvin.ctxdma_notify = p; }
void set_dma_a(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { pg->kelvin.ctxdma_a = p; }
void set_dma_b(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { pg->kelvin.ctxdma_b = p; }
void set_dma_state(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { pg->kelvin.ctxdma_state = p; }
void set_dma_color(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  pg->kelvin.ctxdma_color = p;
  // Raised even if the same object is set again, unlike pitch and offset, which compare first.
  pg->kelvin.color_surface.binding_changed = true;
}
void set_dma_zeta(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pg->kelvin.ctxdma_zeta = p;
  pg->kelvin.zeta_surface.binding_changed = true;
}
void set_dma_vertex_a(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pg->kelvin.ctxdma_vertex_a = p;
}
void set_dma_vertex_b(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pg->kelvin.ctxdma_vertex_b = p;
}

void set_surface_clip_horizontal(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  // The low half is the origin and the high half the size: 0x02800000 is x 0, width 640. The
  // vertical method is laid out the same way.
  pg->surface_layout.clip_x = p & 0xFFFF;
  pg->surface_layout.clip_width = p >> 16;
}
void set_surface_clip_vertical(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  pg->surface_layout.clip_y = p & 0xFFFF;
  pg->surface_layout.clip_height = p >> 16;
}
void set_surface_format(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  PGRAPHSurfaceLayout& l = pg->surface_layout;
  // For example 0x0A091128 gives color format 8, zeta format 2, kind 1, antialias 1, log2 width 9
  // and log2 height 10.
  l.color_format = p & 0xF;
  l.zeta_format = (p >> 4) & 0xF;
  l.antialias = (p >> 12) & 0xF;
  l.log2_width = (p >> 16) & 0xFF;
  l.log2_height = p >> 24;
  const uint32_t kind = (p >> 8) & 0xF;
  // Of the values in this word, only a new kind marks the bindings as changed; the other fields
  // are simply stored.
  if (kind != pg->kelvin.surface_kind) {
    pg->kelvin.surface_kind = kind;
    pg->kelvin.color_surface.binding_changed = true;
    pg->kelvin.zeta_surface.binding_changed = true;
  }
}
void set_surface_pitch(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  PGRAPHSurfaceTarget& c = pg->kelvin.color_surface;
  PGRAPHSurfaceTarget& z = pg->kelvin.zeta_surface;
  // One word holds both pitches, color low and zeta high, and each surface is flagged only if its
  // own half differs. The comparison has to come before the new pitches are stored.
  if (c.pitch != (p & 0xFFFF)) c.binding_changed = true;
  if (z.pitch != p >> 16) z.binding_changed = true;
  c.pitch = p & 0xFFFF;
  z.pitch = p >> 16;
}
// Flags the surface only when the offset really changes. Both callers run surface_update first, so
// the old offset is still in place for it.
void set_surface_offset(PGRAPHSurfaceTarget& s, uint32_t p) {
  if (s.offset != p) s.binding_changed = true;
  s.offset = p;
}
void set_surface_color_offset(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  set_surface_offset(pg->kelvin.color_surface, p);
}
void set_surface_zeta_offset(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  set_surface_offset(pg->kelvin.zeta_surface, p);
}

// ---- Raster, depth, stencil, blend ------------------------------------------------------------

void set_final_combiner0(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, FINAL_COMBINER0, p);
}
void set_final_combiner1(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, FINAL_COMBINER1, p);
}
void set_control0(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  surface_update(d);
  // One parameter feeds two registers: bit 0 goes to the stencil write bit (25), bit 12 to the z
  // format in SETUP_RASTER and bit 16 to the perspective bit (23).
  flag(pg, CONTROL_0, 25, p);
  field(pg, SETUP_RASTER, SETUP_RASTER_Z_FORMAT, (p >> 12 & 1) << 29);
  field(pg, CONTROL_0, CONTROL_0_Z_PERSPECTIVE, (p >> 16 & 1) << 23);
}
void set_fog_mode(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  uint32_t mode;
  // By OpenGL's numbering 0x800 is exp and 0x801 is exp2, stored here as 1 and 3. Its linear mode,
  // 0x2601, isn't listed and so gets 0 from the default, as does any unknown parameter.
  switch (p) {
    case 0x800: mode = 1; break;  // linear
    case 0x801: mode = 3; break;  // exp
    case 0x802: mode = 5; break;  // exp2
    case 0x803: mode = 7; break;  // exp, signed
    case 0x804: mode = 4; break;  // linear, absolute
    default: mode = 0; break;
  }
  // The mode occupies bits 16-18; the fog enable in bit 8 of the same register is kept.
  field(pg, CONTROL_3, 7u << 16, mode << 16);
}
void set_fog_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { flag(pg, CONTROL_3, 8, p); }
// Alpha and green stay in place while the outer two swap: 0x11223344 is stored as 0x11443322.
void set_fog_color(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // The method's byte order is the register's with red and blue exchanged.
  pgraph_reg_write(pg, FOG_COLOR, (p & 0xFF00FF00) | (p & 0xFF) << 16 | (p >> 16 & 0xFF));
}
void set_window_clip_type(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, SETUP_RASTER, 31, p);
}
// Word i fills slots i to 7, so a short run repeats its last word.
void set_window_clip_horizontal(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // Word 0 fills slots 0-7 and word 1 then overwrites 1-7, so the words have to arrive in rising
  // order; sending word 0 last would overwrite all the others.
  for (unsigned j = word_index(m, 0x02C0); j < 8; j++)
    pgraph_reg_write(pg, WINDOW_CLIP_X + 4 * j, p);
}
void set_window_clip_vertical(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  for (unsigned j = word_index(m, 0x02E0); j < 8; j++)
    pgraph_reg_write(pg, WINDOW_CLIP_Y + 4 * j, p);
}

void set_alpha_test_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, CONTROL_0, 12, p);
}
void set_blend_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { flag(pg, BLEND, 3, p); }
void set_cull_face_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, SETUP_RASTER, 28, p);
}
void set_depth_test_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, CONTROL_0, 14, p);
}
void set_dither_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { flag(pg, CONTROL_0, 22, p); }
// Point, line and polygon smoothing: bits 9, 10, 11.
void set_smooth_enable(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // 0x0320 is word 1 and so sets bit 10.
  flag(pg, SETUP_RASTER, 9 + word_index(m, 0x031C), p);
}
void set_stencil_test_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, CONTROL_1, 0, p);
}
// Polygon offset for points, lines and fill: bits 6, 7, 8.
void set_poly_offset_enable(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  flag(pg, SETUP_RASTER, 6 + word_index(m, 0x0330), p);
}
// Takes the low four bits without a range check, so 0x204 stores 4; set_depth_func, by contrast,
// ignores parameters outside its range.
void set_alpha_func(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, CONTROL_0, CONTROL_0_ALPHAFUNC, (p & 0xF) << 8);
}
void set_alpha_ref(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, CONTROL_0, CONTROL_0_ALPHAREF, p & 0xFF);
}

// A blend factor's code, -1 for parameters outside the mapping.
int blend_factor(uint32_t p) {
  // Packs three parameter ranges into a four-bit code: 0 and 1 stay, 0x300-0x308 become 2-10, and
  // 0x8001-0x8004 become 12-15. Code 11 is never produced.
  if (p <= 1) return static_cast<int>(p);
  if (p >= 0x300 && p <= 0x308) return static_cast<int>(p - 0x300 + 2);
  if (p >= 0x8001 && p <= 0x8004) return static_cast<int>(p - 0x8001 + 12);
  return -1;
}
void set_blend_func_sfactor(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  const int code = blend_factor(p);
  // An unmapped parameter leaves the previous factor in place. The destination factor below works
  // the same way, four bits higher.
  if (code >= 0) field(pg, BLEND, 0xFu << 4, static_cast<uint32_t>(code) << 4);
}
void set_blend_func_dfactor(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  const int code = blend_factor(p);
  if (code >= 0) field(pg, BLEND, 0xFu << 8, static_cast<uint32_t>(code) << 8);
}
void set_blend_color(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, BLEND_COLOR, p);
}
void set_blend_equation(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  uint32_t eq;
  switch (p) {
    case 0x800A: eq = 0; break;  // subtract
    case 0x800B: eq = 1; break;  // reverse subtract
    case 0x8006: eq = 2; break;  // add
    case 0x8007: eq = 3; break;  // min
    case 0x8008: eq = 4; break;  // max
    case 0xF005: eq = 5; break;  // reverse subtract, signed
    case 0xF006: eq = 6; break;  // add, signed
    // An unknown equation keeps the current one, rather than falling back to a default as the
    // stencil operations do.
    default: return;
  }
  field(pg, BLEND, 7, eq);
}
void set_depth_func(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // The valid range starts at a multiple of 8, so the low three bits are the code: 0x203 stores 3.
  if (p >= 0x200 && p <= 0x207) field(pg, CONTROL_0, CONTROL_0_ZFUNC, (p & 7) << 16);
}
void set_color_mask(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // Looks at the old mask, so it has to run before the field is replaced. If color was writable
  // until now, draws under that mask may have written the surface, and turning the mask off must
  // not lose that.
  if (pg->regs[CONTROL_0] & CONTROL_0_COLOR_WRITE) pg->kelvin.color_surface.writes_seen = true;
  // The parameter has one byte per channel, and bit 0 of each counts. 0x00010101 sets bits 27, 28
  // and 29: red, green and blue on, alpha off.
  const uint32_t v = (p >> 24 & 1) << 26 | (p >> 16 & 1) << 27 | (p >> 8 & 1) << 28 | (p & 1) << 29;
  field(pg, CONTROL_0, CONTROL_0_COLOR_WRITE, v);
}
void set_depth_mask(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // The same rule as for color, tested before the depth bit changes. Stencil writes count too,
  // because they go to the zeta surface even with depth writes off.
  if (pg->regs[CONTROL_0] & (CONTROL_0_ZWRITEENABLE | CONTROL_0_STENCIL_WRITE)) {
    pg->kelvin.zeta_surface.writes_seen = true;
  }
  flag(pg, CONTROL_0, 24, p);
}
// CONTROL_1 is shared by the stencil methods: enable in bit 0, function in bits 4-7, reference in
// 8-15, compare mask in 16-23 and this write mask in 24-31. Each method replaces its own part
// only.
void set_stencil_mask(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, CONTROL_1, 0xFFu << 24, (p & 0xFF) << 24);
}
void set_stencil_func(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, CONTROL_1, 0xFu << 4, (p & 0xF) << 4);
}
void set_stencil_func_ref(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, CONTROL_1, 0xFFu << 8, (p & 0xFF) << 8);
}
void set_stencil_func_mask(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, CONTROL_1, 0xFFu << 16, (p & 0xFF) << 16);
}
// Fail, depth fail, depth pass: bits 0-3, 4-7, 8-11.
void set_stencil_op(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  uint32_t op;
  switch (p) {
    case 0: op = 2; break;       // zero
    case 0x150A: op = 6; break;  // invert
    case 0x1E01: op = 3; break;  // replace
    case 0x1E02: op = 4; break;  // increment, saturating
    case 0x1E03: op = 5; break;  // decrement, saturating
    case 0x8507: op = 7; break;  // increment, wrapping
    case 0x8508: op = 8; break;  // decrement, wrapping
    default: op = 1; break;      // keep
  }
  // One handler serves three methods: 0x0374 is word 1, so its operation goes to bits 4-7.
  const unsigned shift = 4 * word_index(m, 0x0370);
  field(pg, CONTROL_2, 0xFu << shift, op << shift);
}
void set_shade_mode(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // Parameters other than these two leave the shade mode unchanged.
  if (p == 0x1D01) field(pg, CONTROL_3, CONTROL_3_SHADEMODE, CONTROL_3_SHADEMODE);
  if (p == 0x1D00) field(pg, CONTROL_3, CONTROL_3_SHADEMODE, 0);
}
void set_polygon_offset_scale_factor(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, ZOFFSET_FACTOR, p);
}
void set_polygon_offset_bias(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, ZOFFSET_BIAS, p);
}
// Front mode bits 0-1, back mode bits 2-3: point 0, fill 2, anything else line.
void set_polygon_mode(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // 0x1B02 stores 0, 0x1B01 stores 2 and any other parameter 1. In OpenGL's numbering 0x1B02 is
  // fill and 0x1B01 is line, so a reader of this field should take 0 as fill, 2 as line and 1 as
  // point.
  const uint32_t mode = p == 0x1B02 ? 0 : p == 0x1B01 ? 2 : 1;
  // 0x038C gives shift 0 for the front and 0x0390 shift 2 for the back.
  const unsigned shift = 2 * word_index(m, 0x038C);
  field(pg, SETUP_RASTER, 3u << shift, mode << shift);
}
void set_clip_min(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, DEPTH_CLIP_MIN, p);
}
void set_clip_max(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, DEPTH_CLIP_MAX, p);
}
void set_cull_face(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // An unknown parameter counts as front. This only selects the faces; whether culling happens is
  // bit 28, set by set_cull_face_enable.
  const uint32_t faces = p == 0x408 ? 3 : p == 0x405 ? 2 : 1;  // both, back, front
  field(pg, SETUP_RASTER, 3u << 21, faces << 21);
}
void set_front_face(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // Clockwise (0x900) clears the bit and counterclockwise (0x901) sets it; other parameters change
  // nothing.
  if (p == 0x900) field(pg, SETUP_RASTER, SETUP_RASTER_FRONTFACE, 0);
  if (p == 0x901) field(pg, SETUP_RASTER, SETUP_RASTER_FRONTFACE, SETUP_RASTER_FRONTFACE);
}
void set_point_size(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // Sizes of 512 and above are ignored, not clamped, so the previous size stays.
  if (p < 512) pgraph_reg_write(pg, POINT_SIZE, p);
}
void set_control3_bit0(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { flag(pg, CONTROL_3, 0, p); }
void set_logic_op_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { flag(pg, BLEND, 16, p); }
void set_logic_op(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, BLEND, 0xFu << 12, (p & 0xF) << 12);
}
void set_reg_1994(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, REG_1994, p);
}
void set_depth_clamp(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // Only bits 4-7 matter: 0x10 sets the clamp bit, 0x00 clears it and 0x20 leaves it as it was.
  const uint32_t v = (p & 0xFF) >> 4;
  if (v == 1) field(pg, DEPTH_CLAMP, bit(4), bit(4));
  if (v == 0) field(pg, DEPTH_CLAMP, bit(4), 0);
}
void set_antialiasing(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, ANTIALIASING, 0, p);
}

// ---- Register combiners ----------------------------------------------------------------------

// The families that store word i at a base register + 4 i.
struct RegRun {
  // First method, end (exclusive) and first register of a run.
  uint32_t method, end, reg;
};
// This table is used twice, to register the methods and to look them up in set_reg_run, so a run
// added here needs no other change. The runs must not overlap, since the first match wins.
constexpr RegRun kRegRuns[] = {
    {0x0260, 0x0280, COMBINE_ALPHA_I}, {0x0A60, 0x0A80, COMBINE_FACTOR0},
    {0x0A80, 0x0AA0, COMBINE_FACTOR1}, {0x0AA0, 0x0AC0, COMBINE_ALPHA_O},
    {0x0AC0, 0x0AE0, COMBINE_COLOR_I}, {0x0AE0, 0x0AF0, COLOR_KEY},
    {0x181C, 0x1828, REG_1AAC},        {0x1E20, 0x1E28, REG_19AC},
    {0x1E40, 0x1E60, COMBINE_COLOR_O},
};
void set_reg_run(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  for (const RegRun& r : kRegRuns) {
    // 0x0A88 falls in the run from 0x0A80 as word 2, so it is written to COMBINE_FACTOR1 + 8.
    if (m >= r.method && m < r.end) {
      pgraph_reg_write(pg, r.reg + 4 * word_index(m, r.method), p);
      return;
    }
  }
}
void set_combiner_control(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, COMBINE_CTL, p);
}
void set_reg_19a8(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, REG_19A8, p);
}
void set_shadow_compare(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, REG_19A4, 7, p & 7);
}
void set_shader_stage_program(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pgraph_reg_write(pg, SHADER_PROG, p);
}
void set_shader_ctl_low(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // Two methods share SHADER_CTL: this one owns bits 0-11 and the next one bits 12-27. Neither
  // shifts its parameter, which is expected to be in register position already.
  field(pg, SHADER_CTL, 0xFFF, p);
}
void set_shader_ctl_high(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, SHADER_CTL, 0xFFFF000, p);
}

// ---- Texture stages ---------------------------------------------------------------------------

unsigned stage_of(uint32_t m) { return (m - 0x1B00) / 64; }
// Marks the stage's image as needing another look. Offset, format, control, filter, rectangle and
// palette call it; address mode, border color and bump values don't.
void changed(Pg* pg, unsigned s) { pg->kelvin.texture_changed[s] = true; }

void set_texture_offset(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned s = stage_of(m);
  pgraph_reg_write(pg, TEX_OFFSET + 4 * s, p);
  changed(pg, s);
}
// The method's layout differs from the register's: bits 4-5 move up to 6-7, and the low two bits
// shrink to a single flag in bit 1, set only for the value 2. For example 0x00010629 is merged in
// as 0x00010688.
void set_texture_format(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned s = stage_of(m);
  // Bits 0, 4, 5 and 15 keep their value.
  const uint32_t v = ((p & 3) == 2 ? bit(1) : 0) | (p & bit(2)) | (p & bit(3)) | (p >> 4 & 3) << 6 |
                     (p & 0x7F00) | (p & 0xFFFF0000);
  field(pg, TEX_FMT + 4 * s, ~(bit(0) | bit(4) | bit(5) | bit(15)), v);
  changed(pg, s);
}
void set_texture_address(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  pgraph_reg_write(pg, TEX_ADDRESS + 4 * stage_of(m), p);
}
// Control 0, control 1, filter and image rectangle change the stage's image.
void set_texture_image_reg(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // 0x1B54 is stage 1 with offset 0x14, so it is written to TEX_FILTER + 4.
  const unsigned s = stage_of(m);
  uint32_t reg;
  switch ((m - 0x1B00) % 64) {
    case 0x0C: reg = TEX_CTL0; break;
    case 0x10: reg = TEX_CTL1; break;
    case 0x14: reg = TEX_FILTER; break;
    // Among the offsets routed here by kStageRows, only 0x1C reaches the default; another row for
    // this handler would need a case of its own.
    default: reg = TEX_IMAGE_RECT; break;
  }
  pgraph_reg_write(pg, reg + 4 * s, p);
  changed(pg, s);
}
void set_texture_palette(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned s = stage_of(m);
  // The parameter is already in register position, so only the mask decides what is taken over.
  field(pg, TEX_PALETTE + 4 * s, bit(0) | 0xCu | 0xFFFFFFC0u, p);  // bits 1, 4, 5 keep
  changed(pg, s);
}
void set_texture_border_color(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  pgraph_reg_write(pg, BORDER_COLOR + 4 * stage_of(m), p);
}
// Stage 0 has no bump environment.
void set_texture_bump_matrix(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned s = stage_of(m);
  // Stage 0 is dropped here, and that also keeps s - 1 below from wrapping around.
  if (s == 0) return;
  static constexpr uint32_t kRegs[4] = {BUMP_MAT_00, BUMP_MAT_01, BUMP_MAT_10, BUMP_MAT_11};
  // 0x1BAC is stage 2 with offset 0x2C, which selects entry 1, BUMP_MAT_01, and adds 4: register
  // 0x182C. The table is in method order, not register order.
  pgraph_reg_write(pg, kRegs[((m - 0x1B00) % 64 - 0x28) / 4] + 4 * (s - 1), p);
}
void set_texture_bump_scale(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned s = stage_of(m);
  // Adds 4 s where the matrix adds 4 (s - 1), because this base lies one word before the register
  // of stage 1. The bump offset below does the same.
  if (s != 0) pgraph_reg_write(pg, BUMP_SCALE + 4 * s, p);
}
void set_texture_bump_offset(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned s = stage_of(m);
  if (s != 0) pgraph_reg_write(pg, BUMP_OFFSET + 4 * s, p);
}

// Short names for the table rows: S is for a method of its own, R for a range with an exclusive
// end.
constexpr auto S = pgraph_kelvin_single;
constexpr auto R = pgraph_kelvin_range;

// Holds the methods with fixed numbers. The combiner runs come from kRegRuns and the texture
// methods from kStageRows, so neither is repeated here. Handlers shared by several rows tell them
// apart by the method number.
constexpr PGRAPHKelvinRow kRows[] = {
    S(0x0180, set_dma_notify),
    S(0x0184, set_dma_a),
    S(0x0188, set_dma_b),
    S(0x0190, set_dma_state),
    S(0x0194, set_dma_color),
    S(0x0198, set_dma_zeta),
    S(0x019C, set_dma_vertex_a),
    S(0x01A0, set_dma_vertex_b),
    S(0x0200, set_surface_clip_horizontal),
    S(0x0204, set_surface_clip_vertical),
    S(0x0208, set_surface_format),
    S(0x020C, set_surface_pitch),
    S(0x0210, set_surface_color_offset),
    S(0x0214, set_surface_zeta_offset),
    S(0x0288, set_final_combiner0),
    S(0x028C, set_final_combiner1),
    S(0x0290, set_control0),
    S(0x029C, set_fog_mode),
    S(0x02A4, set_fog_enable),
    S(0x02A8, set_fog_color),
    S(0x02B4, set_window_clip_type),
    R(0x02C0, 0x02E0, set_window_clip_horizontal),
    R(0x02E0, 0x0300, set_window_clip_vertical),
    S(0x0300, set_alpha_test_enable),
    S(0x0304, set_blend_enable),
    S(0x0308, set_cull_face_enable),
    S(0x030C, set_depth_test_enable),
    S(0x0310, set_dither_enable),
    S(0x031C, set_smooth_enable),
    S(0x0320, set_smooth_enable),
    S(0x0324, set_smooth_enable),
    S(0x032C, set_stencil_test_enable),
    S(0x0330, set_poly_offset_enable),
    S(0x0334, set_poly_offset_enable),
    S(0x0338, set_poly_offset_enable),
    S(0x033C, set_alpha_func),
    S(0x0340, set_alpha_ref),
    S(0x0344, set_blend_func_sfactor),
    S(0x0348, set_blend_func_dfactor),
    S(0x034C, set_blend_color),
    S(0x0350, set_blend_equation),
    S(0x0354, set_depth_func),
    S(0x0358, set_color_mask),
    S(0x035C, set_depth_mask),
    S(0x0360, set_stencil_mask),
    S(0x0364, set_stencil_func),
    S(0x0368, set_stencil_func_ref),
    S(0x036C, set_stencil_func_mask),
    S(0x0370, set_stencil_op),
    S(0x0374, set_stencil_op),
    S(0x0378, set_stencil_op),
    S(0x037C, set_shade_mode),
    S(0x0384, set_polygon_offset_scale_factor),
    S(0x0388, set_polygon_offset_bias),
    S(0x038C, set_polygon_mode),
    S(0x0390, set_polygon_mode),
    S(0x0394, set_clip_min),
    S(0x0398, set_clip_max),
    S(0x039C, set_cull_face),
    S(0x03A0, set_front_face),
    S(0x043C, set_point_size),
    S(0x09FC, set_control3_bit0),
    S(0x17BC, set_logic_op_enable),
    S(0x17C0, set_logic_op),
    S(0x17F8, set_reg_1994),
    S(0x1D78, set_depth_clamp),
    S(0x1D7C, set_antialiasing),
    S(0x1E60, set_combiner_control),
    S(0x1E68, set_reg_19a8),
    S(0x1E6C, set_shadow_compare),
    S(0x1E70, set_shader_stage_program),
    S(0x1E74, set_shader_ctl_low),
    S(0x1E78, set_shader_ctl_high),
};

// Offsets within a stage's 64 bytes.
constexpr PGRAPHKelvinRow kStageRows[] = {
    S(0x00, set_texture_offset),       S(0x04, set_texture_format),
    S(0x08, set_texture_address),      S(0x0C, set_texture_image_reg),
    S(0x10, set_texture_image_reg),    S(0x14, set_texture_image_reg),
    S(0x1C, set_texture_image_reg),    S(0x20, set_texture_palette),
    S(0x24, set_texture_border_color), S(0x28, set_texture_bump_matrix),
    S(0x2C, set_texture_bump_matrix),  S(0x30, set_texture_bump_matrix),
    S(0x34, set_texture_bump_matrix),  S(0x38, set_texture_bump_scale),
    S(0x3C, set_texture_bump_offset),
};

}  // namespace

// Builds the whole method table for the 3D class, including the draw and transform methods
// registered by their own functions. pgraph_kelvin_init calls it before it resets the lists.
void pgraph_kelvin_register_methods(void) {
  pgraph_kelvin_set_rows(kRows);
  // All runs get the same handler, which finds its run again from the method number.
  for (const RegRun& r : kRegRuns) pgraph_kelvin_set(r.method, r.end, PGRAPH_RANGE, set_reg_run);
  // Places the same rows at 0x1B00, 0x1B40, 0x1B80 and 0x1BC0. The 64-byte step has to agree with
  // stage_of, which recovers the stage from the method.
  for (uint32_t s = 0; s < 4; s++) pgraph_kelvin_set_rows(kStageRows, 0x1B00 + 64 * s);
  pgraph_kelvin_register_draw_methods();
  pgraph_kelvin_register_transform_methods();
}
