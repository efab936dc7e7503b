// Draws: begin/end, the four vertex lists (draw-array ranges, inline
// elements, the inline array and the inline buffers), the vertex-array
// descriptions and the immediate-mode attributes. FIFO thread, PGRAPH lock.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "runtime/log.h"

namespace {

using Dev = NV2ADeviceState;
using Pg = NV2APgraphState;

// Parameters of this method carry two 16-bit indices; array_element compares against it to tell
// them from the 32-bit form.
constexpr uint32_t METHOD_ARRAY_ELEMENT16 = 0x1800;

// Callers in this file test the entry they want for null before calling it, so a renderer may
// leave these hooks out.
const PGRAPHRendererOps& ops(Pg* pg) { return pgraph_ops(pg->renderer); }

// Copies the bits rather than converting the number: 0x3F800000 comes out as 1.0f, not as
// 1065353216.0f. memcpy keeps this clear of the aliasing rules.
float f32(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}
// Masks to the low half first, so callers pass the whole word for the low value and p >> 16 for
// the high one. The cast through int16_t gives the sign: 0xFFFE becomes -2.0f.
float s16(uint32_t half) { return static_cast<float>(static_cast<int16_t>(half & 0xFFFF)); }
// Dividing by 32767 makes the largest value exactly 1, but -32768 would land just below -1, hence
// the clamp.
float norm_s16(uint32_t half) { return std::max(-1.0f, s16(half) / 32767.0f); }
// The lowest byte becomes component 0, so 0xFF0000FF gives 1, 0, 0, 1.
void byte_quad(uint32_t w, float* v) {
  for (int i = 0; i < 4; i++) v[i] = static_cast<float>((w >> (8 * i)) & 0xFF) / 255.0f;
}

// ---- Lists ---------------------------------------------------------------------------------

// Past a list's capacity the rest of the draw's data is counted, not stored.
void append_element(Pg* pg, uint32_t index) {
  // The count is also the index of the next free slot, so it has to stay at or below the capacity;
  // the test comes before the write.
  if (pg->inline_element_count >= NV2A_INLINE_CAPACITY) {
    pg->kelvin.overflow.inline_elements++;
    return;
  }
  pg->kelvin.inline_elements[pg->inline_element_count++] = index;
}

// Spells a range out as indices: start 10 with count 3 appends 10, 11, 12. Capacity is tested per
// index, so a range that doesn't fit is stored up to the limit and the rest is counted.
void append_elements(Pg* pg, uint32_t start, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) append_element(pg, start + i);
}

void report_overflow(Pg* pg) {
  static LogBudget budget(16);
  const PGRAPHDrawOverflow& o = pg->kelvin.overflow;
  // The budget is asked last, so draws that dropped nothing don't use it up.
  if ((o.inline_elements || o.inline_array || o.inline_buffer) && budget.take()) {
    vxm_log(
        "nv2a: draw lists full: dropped %u inline elements, %u inline-array words, %u "
        "inline-buffer vertices\n",
        o.inline_elements, o.inline_array, o.inline_buffer);
  }
  // Cleared even when nothing was logged, or the next report would include this draw's drops.
  pg->kelvin.overflow = {};
}

// Draws what has been collected in the middle of a begin/end pair and empties the lists.
// open_primitive is left alone, so the same primitive goes on collecting afterwards.
void flush_draw(Dev* d, Pg* pg) {
  if (auto f = ops(pg).flush_draw) f(d);
  pgraph_reset_inline_buffers(pg);
}

// ---- Begin/end, draw arrays, elements, inline array ------------------------------------------

void set_begin_end(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  // A nonzero parameter is the primitive to open, zero closes it. A second begin without an end is
  // ignored: the first primitive and the data collected so far stay.
  if (p != 0) {
    if (pg->open_primitive) return;
    pg->open_primitive = p;
    // Drops whatever was collected outside a begin/end pair, so that it can't leak into this draw.
    pgraph_reset_inline_buffers(pg);
    pg->kelvin.overflow = {};
    if (auto f = ops(pg).draw_begin) f(d);
    return;
  }
  // An end without a begin draws nothing and only discards the lists.
  if (!pg->open_primitive) {
    pgraph_reset_inline_buffers(pg);
    return;
  }
  g_nv2a_stats.frame_working.counters[NV2A_PROF_BEGIN_ENDS]++;
  report_overflow(pg);
  // The renderer is called while open_primitive and the lists still describe the draw; both are
  // cleared only after it returns.
  if (auto f = ops(pg).draw_end) f(d);
  pgraph_reset_inline_buffers(pg);
  pg->open_primitive = 0;
}

// Takes one range, with the count stored less one in the top byte: 0x03000010 is start 16, count
// 4. The range is merged into the previous one, put in a new slot, or turned into indices.
void draw_arrays(Dev* d, Pg* pg, unsigned, uint32_t, uint32_t p) {
  const uint32_t start = p & 0xFFFFFF, count = (p >> 24) + 1;
  PGRAPHKelvinState& k = pg->kelvin;
  // Once the draw holds indices, a range joins them as indices too, which keeps the vertices in
  // the order they were sent.
  if (pg->inline_element_count > 0) {
    append_elements(pg, start, count);
    return;
  }
  // Wraps to 0xFFFFFFFF on an empty list. That is harmless because the count is tested before last
  // is used as an index, and merge is then false.
  const uint32_t last = pg->draw_array_count - 1;
  // Ranges merge only when the new one starts exactly where the last one ended: first 0, size 256
  // followed by start 256, count 44 becomes one range of 300. A merge needs no slot, so it works
  // on a full list as well.
  const bool merge = !pg->draw_array_no_merge && pg->draw_array_count > 0 &&
                     start == k.draw_array_first[last] + k.draw_array_size[last];
  // A full range list is drawn and collection restarts: each range is its own
  // draw, so nothing is lost.
  if (!merge && pg->draw_array_count >= NV2A_MAX_BATCH_LENGTH) flush_draw(d, pg);
  // Has to follow the flush, which resets both bounds; widened earlier, they would lose this
  // range. The end is exclusive.
  k.draw_array_min_start = std::min(k.draw_array_min_start, start);
  k.draw_array_max_end = std::max(k.draw_array_max_end, start + count);
  if (merge) {
    k.draw_array_size[last] += count;
    return;
  }
  k.draw_array_first[pg->draw_array_count] = start;
  k.draw_array_size[pg->draw_array_count] = count;
  pg->draw_array_count++;
  // The no-merge request holds for one new range only; after that, adjoining ranges may merge
  // again.
  pg->draw_array_no_merge = false;
}

// Adds one or two indices. If draw-array ranges are pending, the last of them is first rewritten
// as indices, so the new ones continue the same list.
void array_element(Dev* d, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // The flag is read as an atomic since it is not covered by this code's own state. While it is
  // nonzero, indices are dropped without being counted as overflow.
  if (std::atomic_ref<uint8_t>(nv2a_draws_off).load(std::memory_order_relaxed)) return;
  if (pg->draw_array_count > 0) {
    const uint32_t last = pg->draw_array_count - 1;
    const uint32_t start = pg->kelvin.draw_array_first[last];
    const uint32_t size = pg->kelvin.draw_array_size[last];
    if (pg->draw_array_count > 1) flush_draw(d, pg);
    append_elements(pg, start, size);
    // With the range count at zero, the next index skips this conversion, and a later draw_arrays
    // takes its index path.
    pgraph_reset_draw_arrays(pg);
  }
  if (m == METHOD_ARRAY_ELEMENT16) {
    // The low half comes first: 0x00050004 appends 4, then 5.
    append_element(pg, p & 0xFFFF);
    append_element(pg, p >> 16);
  } else {
    append_element(pg, p);
  }
}

// Stores raw words without looking at the vertex layout; the count is in words, not vertices.
void inline_array(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  PGRAPHKelvinState& k = pg->kelvin;
  if (k.inline_array_count >= NV2A_INLINE_CAPACITY) {
    k.overflow.inline_array++;
    return;
  }
  k.inline_array[k.inline_array_count++] = p;
}

// ---- Vertex arrays -------------------------------------------------------------------------

void set_vertex_data_array_offset(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // The methods run from 0x1720 in steps of 4, one per attribute: 0x1728 is attribute 2.
  PGRAPHVertexAttr& a = pg->vertex_attrs[(m - 0x1720) / 4];
  // The top bit selects the second vertex DMA object, and the other 31 bits are the offset within
  // it.
  a.from_dma_b = p >> 31;
  a.offset = p & 0x7FFFFFFF;
}

void set_vertex_data_array_format(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned i = (m - 0x1760) / 4;
  PGRAPHVertexAttr& a = pg->vertex_attrs[i];
  // For example 0x1042 is format 2, 4 components and a stride of 16 bytes.
  a.format = p & 0xF;
  a.components = (p >> 4) & 0xF;
  a.stride = p >> 8;
  // Cleared before the switch so that an attribute leaving the packed format loses its bit; only
  // the packed case sets it again.
  pg->kelvin.packed_attr_mask &= static_cast<uint16_t>(~(1u << i));
  switch (a.format) {
    case NV2A_VTXFMT_UBYTE:
    case NV2A_VTXFMT_UBYTE_ALT: a.component_size = 1; break;
    case NV2A_VTXFMT_SNORM16:
    case NV2A_VTXFMT_SINT16: a.component_size = 2; break;
    case NV2A_VTXFMT_FLOAT: a.component_size = 4; break;
    case NV2A_VTXFMT_PACKED:
      a.component_size = 4;
      pg->kelvin.packed_attr_mask |= static_cast<uint16_t>(1u << i);
      break;
    // An unknown format is stored, but component_size keeps the value of the format before it.
    default: {
      static LogBudget budget(8);
      if (budget.take()) vxm_log("Unknown vertex type: 0x%x\n", a.format);
      break;
    }
  }
}

// ---- Immediate-mode attributes -------------------------------------------------------------

// Back-fills the attribute, then hands out its value to fill.
float* value_of(Pg* pg, unsigned attr) {
  // Must run before the caller writes: earlier vertices of this draw are back-filled from
  // inline_value, which has to hold the old value at that point.
  pgraph_allocate_inline_buffer_vertices(pg, attr);
  return pg->vertex_attrs[attr].inline_value;
}

// Turns a method offset into a component index: 0x1508 with base 0x1500 is 2. There is no bounds
// check, so the range in kRows has to match the base.
unsigned word_of(uint32_t m, uint32_t base) { return (m - base) / 4; }

void vertex3f(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  float* v = value_of(pg, NV2A_VERTEX_ATTR_POSITION);
  v[word_of(m, 0x1500)] = f32(p);
  v[3] = 1.0f;
  // The z word completes the vertex, so x and y have to be sent before it. With w set to 1 above,
  // the three-word form gives a full position.
  if (m == 0x1508) pgraph_finish_inline_buffer_vertex(pg);
}
void vertex4f(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  value_of(pg, NV2A_VERTEX_ATTR_POSITION)[word_of(m, 0x1518)] = f32(p);
  // Here the w word completes the vertex.
  if (m == 0x1524) pgraph_finish_inline_buffer_vertex(pg);
}
// Word i of a float family of the attribute, optionally with w set to 1.
template <unsigned ATTR, uint32_t BASE, bool W1 = false>
void attr_float(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // Repeating w = 1 on each word does no harm and makes the result independent of which word comes
  // last. Without W1 a three-word family leaves w as it was.
  float* v = value_of(pg, ATTR);
  v[word_of(m, BASE)] = f32(p);
  if (W1) v[3] = 1.0f;
}
// One word sets all four components, so the method offset isn't needed.
template <unsigned ATTR>
void attr_bytes(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  byte_quad(p, value_of(pg, ATTR));
}
// Bit 2 of the method picks components 0-1 or 2-3 of a pair method.
float* pair_of(float* v, uint32_t m) { return v + ((m & 4) ? 2 : 0); }
// Unlike the s16 texture coordinates and generic attributes, normals are scaled to -1..1.
void normal3s(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  float* v = pair_of(value_of(pg, NV2A_VERTEX_ATTR_NORMAL), m);
  v[0] = norm_s16(p);
  v[1] = norm_s16(p >> 16);
}

// The four texture-coordinate families of each texture: two floats, an s16
// pair, four floats, two s16 pairs.
struct TexcoordBases {
  // First method of each family, named by component count and by float or s16.
  uint32_t f2, s2, f4, s4;
};
constexpr TexcoordBases kTexcoord[4] = {{0x1590, 0x1598, 0x15A0, 0x15B0},
                                        {0x15B8, 0x15C0, 0x15C8, 0x15D8},
                                        {0x15E0, 0x15E8, 0x15F0, 0x1600},
                                        {0x1608, 0x1610, 0x1620, 0x1630}};
// The texture whose family `base` of that kind is the largest not above m.
template <uint32_t TexcoordBases::*KIND>
unsigned texture_of(uint32_t m) {
  // The bases of a kind rise with the texture, so the last match wins. For f2 and 0x15E4, the
  // bases 0x1590, 0x15B8 and 0x15E0 match and 0x1608 doesn't, giving texture 2. The method must
  // belong to that kind, which kRows ensures.
  unsigned t = 0;
  for (unsigned i = 0; i < 4; i++) {
    if (kTexcoord[i].*KIND <= m) t = i;
  }
  return t;
}
void texcoord2f(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned t = texture_of<&TexcoordBases::f2>(m);
  float* v = value_of(pg, NV2A_VERTEX_ATTR_TEXTURE0 + t);
  v[word_of(m, kTexcoord[t].f2)] = f32(p);
  // The two-component form completes the coordinate as s, t, 0, 1, so nothing is left over from an
  // earlier four-component write.
  v[2] = 0.0f;
  v[3] = 1.0f;
}
void texcoord2s(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  float* v = value_of(pg, NV2A_VERTEX_ATTR_TEXTURE0 + texture_of<&TexcoordBases::s2>(m));
  // The values stay whole numbers: 0x0100 becomes 256.0f, with no scaling.
  v[0] = s16(p);
  v[1] = s16(p >> 16);
  v[2] = 0.0f;
  v[3] = 1.0f;
}
void texcoord4f(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned t = texture_of<&TexcoordBases::f4>(m);
  value_of(pg, NV2A_VERTEX_ATTR_TEXTURE0 + t)[word_of(m, kTexcoord[t].f4)] = f32(p);
}
void texcoord4s(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  float* v =
      pair_of(value_of(pg, NV2A_VERTEX_ATTR_TEXTURE0 + texture_of<&TexcoordBases::s4>(m)), m);
  v[0] = s16(p);
  v[1] = s16(p >> 16);
}
void fog1f(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  float* v = value_of(pg, NV2A_VERTEX_ATTR_FOG);
  // A single value is spread over the four components, so it can be read from whichever is wanted.
  v[0] = v[1] = v[2] = v[3] = f32(p);
}
void weight1f(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  float* v = value_of(pg, NV2A_VERTEX_ATTR_WEIGHT);
  v[0] = f32(p);
  v[1] = v[2] = 0.0f;
  v[3] = 1.0f;
}
void weight2f(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  float* v = value_of(pg, NV2A_VERTEX_ATTR_WEIGHT);
  v[word_of(m, 0x16A0)] = f32(p);
  v[2] = 0.0f;
  v[3] = 1.0f;
}

// The generic per-attribute families; attribute 0's last word completes a vertex.
void vertex_data2f(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // 0x188C is 12 bytes in: attribute 1, component 1.
  const unsigned attr = (m - 0x1880) / 8, c = (m >> 2) & 1;
  float* v = value_of(pg, attr);
  v[c] = f32(p);
  v[2] = 0.0f;
  v[3] = 1.0f;
  if (attr == 0 && c == 1) pgraph_finish_inline_buffer_vertex(pg);
}
void vertex_data2s(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned attr = (m - 0x1900) / 4;
  float* v = value_of(pg, attr);
  v[0] = s16(p);
  v[1] = s16(p >> 16);
  v[2] = 0.0f;
  v[3] = 1.0f;
  // One word holds the whole attribute, so for attribute 0 it also completes the vertex.
  if (attr == 0) pgraph_finish_inline_buffer_vertex(pg);
}
void vertex_data4ub(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned attr = (m - 0x1940) / 4;
  byte_quad(p, value_of(pg, attr));
  if (attr == 0) pgraph_finish_inline_buffer_vertex(pg);
}
void vertex_data4s(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned attr = (m - 0x1980) / 8;
  float* v = pair_of(value_of(pg, attr), m);
  v[0] = s16(p);
  v[1] = s16(p >> 16);
  // Only the second pair, at 0x1984 for attribute 0, completes the vertex.
  if (attr == 0 && (m & 4)) pgraph_finish_inline_buffer_vertex(pg);
}
void vertex_data4f(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  // Each attribute has 16 bytes of methods: 0x1A1C is attribute 1, component 3.
  const unsigned attr = (m - 0x1A00) / 16, c = (m >> 2) & 3;
  value_of(pg, attr)[c] = f32(p);
  if (attr == 0 && c == 3) pgraph_finish_inline_buffer_vertex(pg);
}

constexpr auto R = pgraph_kelvin_range;

// Range ends are exclusive. Handlers work out attribute and component from fixed bases without
// checking them, so changing a row means changing the constants in its handler too.
constexpr PGRAPHKelvinRow kRows[] = {
    R(0x1500, 0x150C, vertex3f),
    R(0x1518, 0x1528, vertex4f),
    R(0x1530, 0x153C, attr_float<NV2A_VERTEX_ATTR_NORMAL, 0x1530>),
    R(0x1540, 0x154C, normal3s),
    R(0x1550, 0x1560, attr_float<NV2A_VERTEX_ATTR_DIFFUSE, 0x1550>),
    R(0x1560, 0x156C, attr_float<NV2A_VERTEX_ATTR_DIFFUSE, 0x1560, true>),
    R(0x156C, 0x1570, attr_bytes<NV2A_VERTEX_ATTR_DIFFUSE>),
    R(0x1570, 0x1580, attr_float<NV2A_VERTEX_ATTR_SPECULAR, 0x1570>),
    R(0x1580, 0x158C, attr_float<NV2A_VERTEX_ATTR_SPECULAR, 0x1580, true>),
    R(0x158C, 0x1590, attr_bytes<NV2A_VERTEX_ATTR_SPECULAR>),
    R(0x1590, 0x1598, texcoord2f),
    R(0x1598, 0x159C, texcoord2s),
    R(0x15A0, 0x15B0, texcoord4f),
    R(0x15B0, 0x15B8, texcoord4s),
    R(0x15B8, 0x15C0, texcoord2f),
    R(0x15C0, 0x15C4, texcoord2s),
    R(0x15C8, 0x15D8, texcoord4f),
    R(0x15D8, 0x15E0, texcoord4s),
    R(0x15E0, 0x15E8, texcoord2f),
    R(0x15E8, 0x15EC, texcoord2s),
    R(0x15F0, 0x1600, texcoord4f),
    R(0x1600, 0x1608, texcoord4s),
    R(0x1608, 0x1610, texcoord2f),
    R(0x1610, 0x1614, texcoord2s),
    R(0x1620, 0x1630, texcoord4f),
    R(0x1630, 0x1638, texcoord4s),
    {0x1698, 0x169C, PGRAPH_SINGLE, fog1f},
    {0x169C, 0x16A0, PGRAPH_SINGLE, weight1f},
    R(0x16A0, 0x16A8, weight2f),
    R(0x16B0, 0x16BC, attr_float<NV2A_VERTEX_ATTR_WEIGHT, 0x16B0, true>),
    R(0x16C0, 0x16D0, attr_float<NV2A_VERTEX_ATTR_WEIGHT, 0x16C0>),
    R(0x1720, 0x1760, set_vertex_data_array_offset),
    R(0x1760, 0x17A0, set_vertex_data_array_format),
    {0x17FC, 0x1800, PGRAPH_SINGLE, set_begin_end},
    {0x1800, 0x1804, PGRAPH_REPEAT, array_element},
    {0x1808, 0x180C, PGRAPH_REPEAT, array_element},
    {0x1810, 0x1814, PGRAPH_SINGLE, draw_arrays},
    {0x1818, 0x181C, PGRAPH_REPEAT, inline_array},
    R(0x1880, 0x1900, vertex_data2f),
    R(0x1900, 0x1940, vertex_data2s),
    R(0x1940, 0x1980, vertex_data4ub),
    R(0x1980, 0x1A00, vertex_data4s),
    R(0x1A00, 0x1B00, vertex_data4f),
};

}  // namespace

void pgraph_kelvin_register_draw_methods(void) { pgraph_kelvin_set_rows(kRows); }

// Sets up the method table and starts with empty lists and no counted drops. Attribute values and
// their filled flags are not touched here.
void pgraph_kelvin_init(NV2APgraphState* pg) {
  pgraph_kelvin_register_methods();
  pgraph_reset_inline_buffers(pg);
  pg->kelvin.overflow = {};
  pg->kelvin.material_alpha_value = 0.0f;
}

// ---- Calls on the lists ------------------------------------------------------------------

void pgraph_reset_draw_arrays(NV2APgraphState* pg) {
  pg->draw_array_count = 0;
  // These are the neutral values for the min and max in draw_arrays, so the first range sets both
  // bounds. The range slots themselves keep old contents; only the count says which are valid.
  pg->kelvin.draw_array_min_start = 0xFFFFFFFF;
  pg->kelvin.draw_array_max_end = 0;
  pg->draw_array_no_merge = false;
}

// Empties the four lists by count alone. The attributes' current values and filled flags are kept,
// so a value set in one draw carries over to the next.
void pgraph_reset_inline_buffers(NV2APgraphState* pg) {
  pg->inline_element_count = 0;
  pg->kelvin.inline_array_count = 0;
  pg->kelvin.inline_buffer_vertices = 0;
  pgraph_reset_draw_arrays(pg);
}

// Checks nothing, so vertices sent outside a begin/end pair are still collected; the reset at the
// next begin drops them.
void pgraph_check_within_begin_end_block(NV2APgraphState*) {}

// Starts per-vertex storage for an attribute when it is first written after a vertex is complete.
// Vertices 0 to n - 1 get the value they were drawn with: if a color is changed after 3 vertices,
// slots 0-2 receive the old one. With no vertices yet there is nothing to fill, and the attribute
// remains a constant in inline_value.
void pgraph_allocate_inline_buffer_vertices(NV2APgraphState* pg, unsigned attr) {
  PGRAPHVertexAttr& a = pg->vertex_attrs[attr % NV2A_VERTEX_ATTRS];
  const uint32_t n = pg->kelvin.inline_buffer_vertices;
  if (a.inline_buffer_filled || n == 0 || !a.inline_buffer) return;
  a.inline_buffer_filled = true;
  for (uint32_t i = 0; i < n; i++) memcpy(a.inline_buffer + 4 * size_t{i}, a.inline_value, 16);
}

// Snapshots the current attributes as vertex n. Attributes not yet filled are skipped, since their
// value has not changed so far and a later write back-fills them.
void pgraph_finish_inline_buffer_vertex(NV2APgraphState* pg) {
  pgraph_check_within_begin_end_block(pg);
  const uint32_t n = pg->kelvin.inline_buffer_vertices;
  // A full buffer counts the vertex and drops it, keeping the stored ones.
  if (n >= NV2A_INLINE_CAPACITY) {
    pg->kelvin.overflow.inline_buffer++;
    return;
  }
  for (PGRAPHVertexAttr& a : pg->vertex_attrs) {
    if (a.inline_buffer_filled && a.inline_buffer) {
      memcpy(a.inline_buffer + 4 * size_t{n}, a.inline_value, 16);
    }
  }
  // One counter serves all attribute buffers, so slot n means the same vertex in each of them.
  pg->kelvin.inline_buffer_vertices = n + 1;
}

// Packs the selected values without gaps: attrs 0x9 puts attribute 0 in row 0, attribute 3 in row
// 1 and sets count to 2. The caller provides a row per set bit; count may be null.
void pgraph_get_inline_values(const NV2APgraphState* pg, uint16_t attrs, float values[][4],
                              int* count) {
  int n = 0;
  for (unsigned i = 0; i < NV2A_VERTEX_ATTRS; i++) {
    if (attrs & (1u << i)) memcpy(values[n++], pg->vertex_attrs[i].inline_value, 16);
  }
  if (count) *count = n;
}

// Decodes one vertex element into the attribute's current value. Components that the element lacks
// keep the defaults 0, 0, 0, 1, so three floats give w = 1. It does not back-fill earlier
// vertices, as value_of does.
void pgraph_update_inline_value(PGRAPHVertexAttr* attr, const uint8_t* data) {
  float* v = attr->inline_value;
  v[0] = v[1] = v[2] = 0.0f;
  v[3] = 1.0f;
  // The value has four components; an element may claim more.
  const uint32_t n = std::min<uint32_t>(attr->components, 4);
  switch (attr->format) {
    case NV2A_VTXFMT_UBYTE:
    case NV2A_VTXFMT_UBYTE_ALT:
      for (uint32_t i = 0; i < n; i++) v[i] = static_cast<float>(data[i]) / 255.0f;
      break;
    case NV2A_VTXFMT_SNORM16:
    case NV2A_VTXFMT_SINT16:
      for (uint32_t i = 0; i < n; i++) {
        int16_t s;
        // memcpy is used because the element may lie at an odd address.
        memcpy(&s, data + 2 * i, 2);
        v[i] = attr->format == NV2A_VTXFMT_SNORM16 ? norm_s16(static_cast<uint16_t>(s))
                                                   : static_cast<float>(s);
      }
      break;
    case NV2A_VTXFMT_FLOAT: memcpy(v, data, 4 * n); break;
    case NV2A_VTXFMT_PACKED: {
      uint32_t w;
      memcpy(&w, data, 4);
      // Sign-extended 11, 11 and 10-bit fields.
      const int32_t x = static_cast<int32_t>(w << 21) >> 21;
      // Moves bit 21 to the top and shifts back arithmetically, leaving bits 11-21 with their
      // sign: a field of 0x7FF is -1. x comes from bits 0-10 and z from bits 22-31 in the same
      // way.
      const int32_t y = static_cast<int32_t>(w << 10) >> 21;
      const int32_t z = static_cast<int32_t>(w) >> 22;
      // The lowest field value, -1024 here and -512 for z, would fall just below -1 and is
      // clamped. w stays 1, and the component count plays no part in this format.
      v[0] = std::max(-1.0f, static_cast<float>(x) / 1023.0f);
      v[1] = std::max(-1.0f, static_cast<float>(y) / 1023.0f);
      v[2] = std::max(-1.0f, static_cast<float>(z) / 511.0f);
      break;
    }
    // An unknown format leaves the value at 0, 0, 0, 1.
    default: {
      static LogBudget budget(8);
      if (budget.take()) vxm_log("Unknown vertex attribute type: for format 0x%x\n", attr->format);
      break;
    }
  }
}
