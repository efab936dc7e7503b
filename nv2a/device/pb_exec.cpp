// The CPU executor's front: a flat record of the 3D state the game sets on
// subchannel 0, and the methods that act at once (clears, flips, report
// writes, begin/end). Every write into guest memory is checked against guest
// memory as it exists; one that would leave it is skipped and counted.
#include <cstdio>
#include <cstring>

#include "kernel/memory.h"
#include "kernel/services.h"
#include "nv2a/device/pb_private.h"
#include "runtime/log.h"
#include "runtime/win32_io.h"

// Interprets a stream of method writes and keeps the resulting 3D state in g_nv2a_pb, which the
// draw and dump code read. nv2a_pb_exec_method passes subchannel 0 to subchannel0, which first
// tries the plain register stores and then the methods with effects. A nonzero begin_end opens a
// primitive, vertex data gathers in indices, raw words or snapshots, and a zero one draws it.
// Clears and reports write guest memory directly, while depth lives in host buffers chosen by the
// current depth offset.
NV2APbExecState g_nv2a_pb;

namespace {

NV2APbExecState& x = g_nv2a_pb;

struct ExecSwitches {
  bool read;
  bool verbose, raster_test, trace_methods;
  const char* dump_flips;  // "1": every flip; another value: a trigger file; null: never
};
ExecSwitches sw;

const ExecSwitches& switches() {
  if (!sw.read) {
    sw.verbose = vxm_env_set("RECOMP_PB_EXEC_VERBOSE");
    sw.raster_test = vxm_env_set("RECOMP_RASTER_TEST");
    sw.trace_methods = vxm_env_set("RECOMP_FRAME_TRACE_METHODS");
    sw.dump_flips = getenv("RECOMP_FB_DUMP_FLIPS");
    sw.read = true;
  }
  return sw;
}

// Does no check itself: callers must first pass the whole range to xbox_guest_fits.
uint8_t* host(uint32_t va) { return static_cast<uint8_t*>(xbox_GetMemoryOffset()) + va; }

void store32(uint32_t va, uint32_t v) { memcpy(host(va), &v, 4); }

// Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0. memcpy does this
// without breaking the aliasing rules.
float as_float(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// Keeps one entry per method with its count and latest parameter. When the table is full, new
// methods still raise the total but get no entry.
void record_unhandled(uint32_t method, uint32_t p) {
  x.unhandled_total++;
  for (int i = 0; i < x.unhandled_entries; i++) {
    if (x.unhandled[i].method == method) {
      x.unhandled[i].count++;
      x.unhandled[i].last = p;
      return;
    }
  }
  if (x.unhandled_entries < NV2A_PB_UNHANDLED_MAX) x.unhandled[x.unhandled_entries++] = {method, 1, p};
}

// Sets the defaults that are not zero, before the first method is applied: all four colour-mask
// bytes on, and w = 1 for each current attribute.
void start() {
  x.started = true;
  x.color_mask = 0x01010101;
  for (auto& a : x.attrs) a[3] = 1.0f;
}

// Half-open ranges, so a surface that ends exactly where the image begins does not overlap. The
// sum is 64-bit to avoid wrapping, and a zero upper bound means there is no image to protect.
bool overlaps_image(uint32_t target, uint64_t extent) {
  return g_xbox_image_hi && extent && target < g_xbox_image_hi && uint64_t(target) + extent > g_xbox_image_lo;
}

void stage_method(uint32_t m, uint32_t p) {
  // Each stage owns 64 bytes of method space: 0x1B44 is stage 1, register 0x04.
  const uint32_t stage = (m - 0x1B00) / 64, k = (m - 0x1B00) & 0x3F;
  NV2APbTexStage& st = x.stages[stage];
  switch (k) {
    case 0x00: st.address = nv2a_pb_guest_address(p); break;
    case 0x04:
      st.color_format = (p >> 8) & 0xFF;
      st.cubemap = (p >> 2) & 1;
      st.levels = (p >> 16) & 0xF;
      // These formats carry their size in the format word as powers of two, so a field of 8 means
      // 256. Other formats get their size from register 0x1C, and this write must leave it alone.
      if (nv2a_pb_format_swizzled(st.color_format) || nv2a_pb_format_compressed(st.color_format)) {
        st.width = 1u << ((p >> 20) & 0xF);
        st.height = 1u << ((p >> 24) & 0xF);
      }
      break;
    case 0x08:
      st.addr_u = p & 0xF;
      st.addr_v = (p >> 8) & 0xF;
      break;
    case 0x10: st.pitch = p >> 16; break;
    case 0x14: st.filter = p; break;
    case 0x1C:
      st.width = p >> 16;
      st.height = p & 0xFFFF;
      break;
    // The low six bits are not part of the address, so palettes start on 64-byte boundaries.
    case 0x20: st.palette = nv2a_pb_guest_address(p & 0xFFFFFFC0u); break;
    default: break;
  }
  // Recomputed after every register write because the game may set them in any order. Formats that
  // are neither swizzled nor compressed also need a pitch.
  st.valid = st.address && st.width && st.height &&
             (nv2a_pb_format_swizzled(st.color_format) || nv2a_pb_format_compressed(st.color_format) ||
              st.pitch);
  // Stage 0's raw parameters are kept too, with a flag that tells a written zero from a register
  // never touched.
  if (stage == 0) {
    x.stage0_params[k / 4] = p;
    x.stage0_written[k / 4] = true;
  }
}

// Copies all 16 current attributes as one 64-word vertex. Attributes keep their values between
// vertices, so a vertex that sends only a position inherits the last colour. Outside begin/end, or
// once the buffer is full, the vertex is dropped.
void end_vertex() {
  if (!x.primitive || x.snapshot_count >= NV2A_PB_SNAPSHOT_MAX) return;
  memcpy(&x.inline_words[64 * x.snapshot_count], x.attrs, sizeof x.attrs);
  x.snapshot_count++;
}

void set_attr(uint32_t i, uint32_t comp, float v) { x.attrs[i & 15][comp & 3] = v; }

// The cast through int16_t restores the sign: 0xFFFF becomes -1, not 65535.
float s16(uint32_t v) { return static_cast<float>(static_cast<int16_t>(v & 0xFFFF)); }

// Decodes the ways of sending an attribute: floats, signed shorts or bytes, each with its own
// method range. Writing the final component of attribute 0 completes the vertex, so other
// attributes must be sent before it. Forms with fewer than four components fill in z = 0 and w = 1
// as needed.
void vertex_attribute(uint32_t m, uint32_t p) {
  if (m >= 0x1500 && m <= 0x1508) {
    set_attr(0, (m - 0x1500) / 4, as_float(p));
    if (m == 0x1508) {
      set_attr(0, 3, 1.0f);
      end_vertex();
    }
  } else if (m >= 0x1518 && m <= 0x1524) {
    set_attr(0, (m - 0x1518) / 4, as_float(p));
    if (m == 0x1524) end_vertex();
  } else if (m >= 0x1880 && m <= 0x18FC) {
    // Two floats per attribute, eight bytes of methods each: 0x1888 is the first component of
    // attribute 1 and 0x188C its second.
    const uint32_t i = (m - 0x1880) / 8, second = (m >> 2) & 1;
    set_attr(i, second, as_float(p));
    if (second) {
      set_attr(i, 2, 0.0f);
      set_attr(i, 3, 1.0f);
      if (i == 0) end_vertex();
    }
  } else if (m >= 0x1900 && m <= 0x193C) {
    const uint32_t i = (m - 0x1900) / 4;
    const float v[4] = {s16(p), s16(p >> 16), 0.0f, 1.0f};
    memcpy(x.attrs[i], v, sizeof v);
    if (i == 0) end_vertex();
  } else if (m >= 0x1940 && m <= 0x197C) {
    const uint32_t i = (m - 0x1940) / 4;
    // The lowest byte is component 0 and 255 maps to 1.0, so 0xFF0000FF gives 1, 0, 0, 1.
    for (uint32_t c = 0; c < 4; c++) set_attr(i, c, static_cast<float>((p >> (8 * c)) & 0xFF) / 255.0f);
    if (i == 0) end_vertex();
  } else if (m >= 0x1980 && m <= 0x19FC) {
    // Two shorts per word and two words per attribute: 0x199C is attribute 3, second word, and so
    // sets components 2 and 3.
    const uint32_t i = (m - 0x1980) / 8, h = (m >> 2) & 1;
    set_attr(i, 2 * h, s16(p));
    set_attr(i, 2 * h + 1, s16(p >> 16));
    if (i == 0 && h) end_vertex();
  } else {
    const uint32_t i = (m - 0x1A00) / 16, comp = (m >> 2) & 3;
    set_attr(i, comp, as_float(p));
    if (i == 0 && comp == 3) end_vertex();
  }
}

// Writes a 16-byte report: an 8-byte stamp, the value and a zero word. The stamp comes from a
// counter, not a clock, so it grows by 1000 per report; the counter advances even when the write
// is skipped.
void report_write(uint32_t p) {
  const uint32_t va = nv2a_pb_guest_address(p & 0xFFFFFF);
  if (!xbox_guest_fits(va, 16)) {
    x.skipped_writes++;
  } else {
    const uint64_t stamp = uint64_t(x.report_counter) * 1000;
    memcpy(host(va), &stamp, 8);
    store32(va + 8, x.report_value);
    store32(va + 12, 0);
  }
  x.report_counter++;
}

// Fills the clip rectangle row by row. Each row is checked on its own, so one outside guest memory
// is skipped and counted while the others are still filled.
void fill_colour(uint32_t target, uint32_t bpp) {
  for (uint32_t y = x.clip_y; y < x.clip_y + x.clip_h; y++) {
    const uint64_t row = target + uint64_t(y) * x.color_pitch + uint64_t(x.clip_x) * bpp;
    const uint64_t bytes = uint64_t(x.clip_w) * bpp;
    if (row > 0xFFFFFFFFu || !xbox_guest_fits(static_cast<uint32_t>(row), bytes)) {
      x.skipped_writes++;
      continue;
    }
    uint8_t* at = host(static_cast<uint32_t>(row));
    const uint32_t c = x.color_clear;
    // Packs the 8-bit channels into 5-6-5 by keeping their top bits: 0xFFFF0000 becomes 0xF800.
    const uint16_t c16 = static_cast<uint16_t>(((c >> 3) & 0x1F) | ((c >> 5) & 0x7E0) | ((c >> 8) & 0xF800));
    for (uint32_t i = 0; i < x.clip_w; i++) {
      if (bpp == 2) memcpy(at + 2 * i, &c16, 2);
      if (bpp == 4) memcpy(at + 4 * i, &c, 4);
    }
  }
}

// Draws a magenta triangle sized to the clip area after a clear, to show the rasteriser works
// without any game geometry. At 640 by 480 its corners are (320,72), (544,408) and (96,408).
void raster_self_test(uint32_t bpp) {
  const float w = static_cast<float>(x.clip_w), h = static_cast<float>(x.clip_h);
  const float a[2] = {0.5f * w, 0.15f * h}, b[2] = {0.85f * w, 0.85f * h}, c[2] = {0.15f * w, 0.85f * h};
  nv2a_pb_raster_triangle(a, b, c, 0xFFFF00FFu, nullptr);
  static bool said;  // a log budget of one, not device state
  if (!said) {
    said = true;
    vxm_log("  [GPU] raster self-test: triangle (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f) into 0x%08X %ubpp\n",
            static_cast<double>(a[0]), static_cast<double>(a[1]), static_cast<double>(b[0]),
            static_cast<double>(b[1]), static_cast<double>(c[0]), static_cast<double>(c[1]), x.color_offset, bpp);
  }
}

void colour_clear(uint32_t p) {
  const uint32_t bpp = nv2a_pb_bytes_per_pixel();
  // Any of bits 4 to 7 asks for a colour clear, and all channels are then filled together. Without
  // an offset, pitch, height or pixel size there is no surface to clear.
  if (!(p & 0xF0) || !x.color_offset || !x.color_pitch || !x.clip_h || !bpp) return;
  const uint32_t target = nv2a_pb_guest_address(x.color_offset);
  // Measured from the start of the surface down to the last cleared row, at full pitch: 480 rows
  // of 2560 bytes give 1,228,800. The overlap test thus covers more than the clip rectangle
  // itself.
  const uint64_t extent = uint64_t(x.clip_y + x.clip_h) * x.color_pitch;
  if (overlaps_image(target, extent)) {
    if (!x.refused_once) {
      x.refused_once = true;
      vxm_log("  [GPU] REFUSING to %s surface 0x%08X..0x%08X: that overlaps the loaded image (0x%08X..0x%08X).\n"
              "  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset, not a guest VA, and this executor treats "
              "it as one. Writing here would destroy the title's own code and globals.\n",
              "clear", target, static_cast<uint32_t>(target + extent), g_xbox_image_lo, g_xbox_image_hi);
    }
    return;
  }
  x.last_clear_target = target;
  fill_colour(target, bpp);
  if (++x.clears % 100 == 0) vxm_log("  [GPU] clear #%u\n", x.clears);
  bool known = false;
  // Each distinct clear colour is logged once, up to eight of them.
  for (uint32_t i = 0; i < x.clear_value_count; i++) known |= x.clear_values[i] == x.color_clear;
  if (!known && x.clear_value_count < 8) {
    x.clear_values[x.clear_value_count++] = x.color_clear;
    vxm_log("  [GPU] clear colour 0x%08X -> surface 0x%08X (%ubpp)\n", x.color_clear, x.color_offset, bpp);
  }
  if (switches().raster_test && x.clip_w && x.clip_h) raster_self_test(bpp);
  // Until the first flip the window follows the cleared surface, since no flip has yet named one
  // to show.
  if (!x.flip_count) xbox_FramebufferWindowSet(target, x.color_pitch);
}

void clear_surface(uint32_t p) {
  if (nv2a_pb_frame_tracing())
    vxm_log("[FTRACE] clear %X surf %08X %ux%u colour %08X%c", p, x.color_offset, x.clip_w, x.clip_h,
            x.color_clear, '\n');
  colour_clear(p);
  // Bit 0 asks for the depth clear, which is independent of the colour bits. It resets the whole
  // buffer, not only the clip rectangle.
  if (!(p & 1)) return;
  float* depth = nv2a_pb_depth_buffer();
  if (!depth) return;
  const bool d16 = ((x.surface_format >> 4) & 0xF) == 1;
  // The 16-bit format takes the low half of the clear word; otherwise the depth is its upper 24
  // bits, so 0xFFFFFF00 gives 16777215. A float holds any 24-bit integer exactly.
  const float v = static_cast<float>(d16 ? (x.zeta_clear & 0xFFFF) : (x.zeta_clear >> 8));
  for (uint32_t i = 0; i < NV2A_PB_DEPTH_SIDE * NV2A_PB_DEPTH_SIDE; i++) depth[i] = v;
}

// A trigger file is looked for at every flip, so dumping goes on for as long as the file can be
// opened.
bool dump_this_flip() {
  const char* v = switches().dump_flips;
  if (!v) return false;
  if (strcmp(v, "1") == 0) return true;
  FILE* f = fopen(v, "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

void flip_stall() {
  if (nv2a_pb_frame_tracing())
    vxm_log("[FTRACE] FLIP_STALL presenting %08X (color now %08X)%c", g_nv2a_pb_display.offset, x.color_offset,
            '\n');
  // The wait is resolved at once: the read position catches up with the write position.
  x.flip_read = x.flip_write;
  xbox_Nv2aFrameCounterFlip();
  xbox_FramebufferWindowFrameStats(x.draws_since_flip);
  // Reset only after the count has been handed to the window's frame statistics.
  x.draws_since_flip = 0;
  const NV2APbDisplaySurface& shown = g_nv2a_pb_display;
  // The displayed surface wins; the current colour target stands in until one is set. Its pitch is
  // likewise used only when it is known.
  const uint32_t surface = shown.offset ? shown.offset : x.color_offset;
  if (x.color_pitch && surface) {
    const uint32_t pitch = shown.offset && shown.pitch ? shown.pitch : x.color_pitch;
    xbox_FramebufferWindowSet(nv2a_pb_guest_address(surface), pitch);
    xbox_FramebufferWindowPresent(nv2a_pb_guest_address(surface), pitch);
  }
  // Remembered for the draw code, which makes no automatic dumps while it is set.
  x.flip_dumped = dump_this_flip();
  if (x.flip_dumped) nv2a_pb_dump_framebuffer();
  g_nv2a_pb_display.flip_mark = true;
  // Read at every flip on purpose, like the draw log.
  if (getenv("RECOMP_PB_EXEC_VERBOSE") && x.flip_count < 8)
    vxm_log("  [GPU] flip %u: read=%u write=%u\n", x.flip_count, x.flip_read, x.flip_write);
}

// A nonzero parameter opens a primitive and empties all the vertex counts; zero closes it and
// draws.
void begin_end(uint32_t p) {
  if (p) {
    x.primitive = p;
    x.index_count = 0;
    x.inline_count = 0;
    x.snapshot_count = 0;
    return;
  }
  // Snapshots take precedence, then raw words, then plain indices. The first two share
  // inline_words, so just one of them can be drawn.
  if (x.snapshot_count) nv2a_pb_exec_draw_snapshots();
  else if (x.inline_count) nv2a_pb_exec_draw_inline();
  else nv2a_pb_exec_draw();
  // Cleared only after the draw, which does nothing when the primitive is zero. From here on,
  // stray vertex data is ignored until the next begin.
  x.primitive = 0;
  x.inline_count = 0;
  x.snapshot_count = 0;
}

void draw_method(uint32_t m, uint32_t p) {
  if (!x.primitive) return;
  if (m == 0x1800) {
    // Needs room for both indices, so a pair is stored whole or not at all.
    if (x.index_count + 2 > NV2A_PB_INDEX_MAX) return;
    x.indices[x.index_count++] = static_cast<uint16_t>(p & 0xFFFF);
    x.indices[x.index_count++] = static_cast<uint16_t>(p >> 16);
  } else if (m == 0x1810) {
    const uint32_t first = p & 0xFFFFFF;
    // The top byte is the count minus one: 0x03000010 adds the indices 16 to 19. Indices past the
    // limit are dropped.
    for (uint32_t k = 0; k <= (p >> 24) && x.index_count < NV2A_PB_INDEX_MAX; k++)
      x.indices[x.index_count++] = static_cast<uint16_t>(first + k);
  } else if (x.inline_count < NV2A_PB_INLINE_MAX) {
    x.inline_words[x.inline_count++] = p;
  }
}

void verbose_line(uint32_t subchannel, uint32_t m, uint32_t p) {
  static const uint32_t LOGGED[7] = {0x0200, 0x0204, 0x0208, 0x020C, 0x0210, 0x1D90, 0x1D94};
  for (int i = 0; i < 7; i++) {
    if (LOGGED[i] == m && x.verbose_counts[i] < 4) {
      // At most four lines for each listed method, so frequent ones cannot flood the log.
      x.verbose_counts[i]++;
      vxm_log("  [GPU] subch %u method 0x%04X param 0x%08X\n", subchannel, m, p);
    }
  }
}

// Methods that only store a word, by range: {first, last, field array}.
bool plain_store(uint32_t m, uint32_t p) {
  struct Range {
    uint32_t first, last;
    uint32_t* field;
  };
  // Each range covers eight consecutive words, one per array element: 0x0A64 goes to factor0[1].
  const Range RANGES[] = {
      {0x0260, 0x027C, x.rc.alpha_icw}, {0x0A60, 0x0A7C, x.rc.factor0},  {0x0A80, 0x0A9C, x.rc.factor1},
      {0x0AA0, 0x0ABC, x.rc.alpha_ocw}, {0x0AC0, 0x0ADC, x.rc.color_icw}, {0x1E40, 0x1E5C, x.rc.color_ocw},
  };
  for (const Range& r : RANGES) {
    if (m >= r.first && m <= r.last) {
      r.field[(m - r.first) / 4] = p;
      return true;
    }
  }
  // Registers whose write has no immediate effect. This table is searched before the switch in
  // subchannel0, so a method listed here never reaches a case there.
  const struct {
    uint32_t method;
    uint32_t* field;
  } SINGLE[] = {
      {0x0120, &x.flip_read},     {0x0124, &x.flip_write},     {0x0128, &x.flip_modulo},
      {0x0208, &x.surface_format}, {0x0210, &x.color_offset},  {0x0214, &x.zeta_offset},
      {0x0288, &x.rc.final0},     {0x028C, &x.rc.final1},      {0x029C, &x.fog_mode},
      {0x02A4, &x.fog_enable},    {0x02A8, &x.fog_color},      {0x0300, &x.alpha_enable},
      {0x0304, &x.blend_enable},  {0x030C, &x.depth_enable},   {0x033C, &x.alpha_func},
      {0x0340, &x.alpha_ref},     {0x0344, &x.blend_src},      {0x0348, &x.blend_dst},
      {0x034C, &x.blend_color},   {0x0350, &x.blend_eq},       {0x0354, &x.depth_func},
      {0x0358, &x.color_mask},    {0x035C, &x.depth_mask},     {0x09C0, &x.fog_p0},
      {0x09C4, &x.fog_p1},        {0x17CC, &x.pixel_count_enable}, {0x17F8, &x.stage_clip},
      {0x1D8C, &x.zeta_clear},    {0x1D90, &x.color_clear},    {0x1E20, &x.rc.final_c0},
      {0x1E24, &x.rc.final_c1},   {0x1E70, &x.rc.stage_program}, {0x1E94, &x.exec_mode},
  };
  for (const auto& s : SINGLE) {
    if (s.method == m) {
      *s.field = p;
      return true;
    }
  }
  return false;
}

void trace_line(uint32_t m, uint32_t p) {
  if (m == 0x0120) vxm_log("[FTRACE] P_READ %u%c", p, '\n');
  if (m == 0x0124) vxm_log("[FTRACE] P_WRITE %u%c", p, '\n');
  if (m == 0x0210) vxm_log("[FTRACE] color offset -> %08X%c", p, '\n');
}

void subchannel0(uint32_t m, uint32_t p) {
  if (nv2a_pb_frame_tracing()) trace_line(m, p);
  if (plain_store(m, p)) return;
  if ((m >= 0x1500 && m <= 0x1508) || (m >= 0x1518 && m <= 0x1524) || (m >= 0x1880 && m <= 0x1AFC)) {
    vertex_attribute(m, p);
  } else if (m >= 0x1720 && m <= 0x175C) {
    // Addresses are translated when they are set, so the draw code can use them directly as guest
    // addresses.
    x.arrays[(m - 0x1720) / 4].address = nv2a_pb_guest_address(p);
  } else if (m >= 0x1760 && m <= 0x179C) {
    NV2APbVertexArray& a = x.arrays[(m - 0x1760) / 4];
    // Type, size and stride share one word: 0x1832 means type 2, size 3 and a stride of 24 bytes.
    a.type = p & 0xF;
    a.size = (p >> 4) & 0xF;
    a.stride = (p >> 8) & 0xFF;
  } else if (m >= 0x1B00 && m <= 0x1BFC) {
    stage_method(m, p);
  } else if (m >= 0x0A20 && m <= 0x0A2C) {
    // This range and the next write single components of fixed constants 59 and 58: 0x0A24 sets
    // component 1 of constant 59.
    nv2a_vsh_constant_component(59, (m - 0x0A20) / 4, p);
  } else if (m >= 0x0AF0 && m <= 0x0AFC) {
    nv2a_vsh_constant_component(58, (m - 0x0AF0) / 4, p);
  } else if (m >= 0x0B00 && m <= 0x0B7C) {
    nv2a_vsh_program_word(p);
  } else if (m >= 0x0B80 && m <= 0x0BFC) {
    nv2a_vsh_constant_word(p);
  } else {
    switch (m) {
      case 0x012C:
        // Advances round the ring of buffers: with a modulo of 2, position 1 goes back to 0. A
        // zero modulo means it was not set, and the remainder must then be avoided.
        x.flip_write = x.flip_modulo ? (x.flip_write + 1) % x.flip_modulo : x.flip_write + 1;
        x.flip_count++;
        // Called after the count is raised, so the trace log names the new flip number.
        nv2a_pb_frame_trace_step();
        break;
      case 0x0130: flip_stall(); break;
      // Origin in the low half, size in the high half: 0x02800000 is x = 0, width 640.
      case 0x0200: x.clip_x = p & 0xFFFF; x.clip_w = p >> 16; break;
      case 0x0204: x.clip_y = p & 0xFFFF; x.clip_h = p >> 16; break;
      case 0x020C: x.color_pitch = p & 0xFFFF; break;
      case 0x17C8: x.report_value = 0; break;
      case 0x17D0: report_write(p); break;
      case 0x17FC: begin_end(p); break;
      case 0x1800: case 0x1810: case 0x1818: draw_method(m, p); break;
      case 0x1D94: clear_surface(p); break;
      // Kept out of the plain stores because the flag must also record that control was written at
      // all.
      case 0x1E60: x.rc.control = p; x.rc_control_set = 1; break;
      case 0x1E98: nv2a_vsh_set_cxt_write(p); break;
      case 0x1E9C: nv2a_vsh_set_load_slot(p); break;
      case 0x1EA0: nv2a_vsh_set_start_slot(p); break;
      case 0x1EA4: nv2a_vsh_set_constant_load(p); break;
      default: record_unhandled(m, p); break;
    }
  }
}

}  // namespace

// Maps an offset or low address to the view with the top bit set. Contiguous physical addresses
// and image addresses below 0x08000000 are moved; any other value passes through unchanged.
uint32_t nv2a_pb_guest_address(uint32_t value) {
  if (xbox_PhysIsContig(value)) return value + 0x80000000u;
  if (g_xbox_image_hi && value >= g_xbox_image_lo && value < g_xbox_image_hi && value < 0x8000000u)
    return value | 0x80000000u;
  return value;
}

uint32_t nv2a_pb_bytes_per_pixel(void) {
  const uint32_t f = x.surface_format & 0xF;
  if (f == 1 || f == 2 || f == 3 || f == 10) return 2;
  if (f >= 4 && f <= 8) return 4;
  if (f == 9) return 1;
  // For an unlisted format the size is inferred from pitch and width: 2560 / 640 = 4. Zero width
  // gives 0, which makes a colour clear do nothing.
  return x.clip_w ? x.color_pitch / x.clip_w : 0;
}

void nv2a_pb_exec_method(uint32_t subchannel, uint32_t method, uint32_t param) {
  // Must run before any method is applied, or the defaults would overwrite what the game has set.
  if (!x.started) start();
  if (switches().verbose) verbose_line(subchannel, method, param);
  // Program and constant uploads and vertex data would swamp the method trace, so these ranges are
  // left out.
  const bool bulk = (method >= 0x0B00 && method <= 0x0BFF) || (method >= 0x1800 && method <= 0x19FF);
  // sw can be read directly here because the call to switches() just above has loaded it.
  if (nv2a_pb_frame_tracing() && sw.trace_methods && !bulk)
    vxm_log("[FTRACE]   m %u:%04X = %08X%c", subchannel, method, param, '\n');
  if (subchannel != 0) {
    record_unhandled(method, param);
    return;
  }
  subchannel0(method, param);
}

namespace {

// Up to four host depth buffers, each tied to the depth offset it was made for, so a game that
// alternates between surfaces keeps the contents of each.
struct DepthBuffers {
  uint32_t key[4];
  float* storage[4];
  uint32_t next;
};
DepthBuffers depth;

}  // namespace

// Finds the buffer for the current depth offset or takes over a slot in rotation. Returns null if
// memory runs out, so callers must check.
float* nv2a_pb_depth_buffer(void) {
  // Storage is tested before the key: an empty slot has key 0 and would otherwise match an offset
  // of 0.
  for (int i = 0; i < 4; i++)
    if (depth.storage[i] && depth.key[i] == x.zeta_offset) return depth.storage[i];
  // The mask makes the slots wrap 0, 1, 2, 3, 0, so a fifth offset replaces the oldest buffer and
  // its depths are lost.
  const uint32_t slot = depth.next++ & 3;
  depth.key[slot] = x.zeta_offset;
  if (!depth.storage[slot]) {
    depth.storage[slot] = static_cast<float*>(malloc(sizeof(float) * NV2A_PB_DEPTH_SIDE * NV2A_PB_DEPTH_SIDE));
    if (!depth.storage[slot]) return nullptr;
  }
  float* d = depth.storage[slot];
  // Close to the largest float, so ordinary depths compare as nearer. A reused slot has to be
  // refilled too, as it still holds the depths of another surface.
  const float far = 3.4e38f;
  for (uint32_t i = 0; i < NV2A_PB_DEPTH_SIDE * NV2A_PB_DEPTH_SIDE; i++) d[i] = far;
  return d;
}
