// The CPU executor's draws: vertex-array fetch, the screen-space path (the
// first array already in pixels) and the vertex-program path, triangle
// assembly for the triangle primitives, and the per-draw statistics.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "runtime/log.h"

// Turns the recorded state of one begin/end pair into triangles for the rasteriser.
// nv2a_pb_exec_draw is the centre: it updates the counters, then hands the index list to
// program_path or screen_path, and both use assemble to cut the list into triangles. The snapshot
// and inline entry points first rewrite the vertex arrays to describe words held in the executor,
// set inline_flag, call the same draw and restore the arrays. Every vertex read goes through
// nv2a_pb_fetch_attrib, so bounds checks and format conversion sit in one place.
NV2APbDrawStats g_nv2a_pb_draw;

namespace {

NV2APbExecState& x = g_nv2a_pb;
NV2APbDrawStats& ds = g_nv2a_pb_draw;

// True only while a draw reads its vertices from x.inline_words. In that mode an array's address
// is a byte offset into those words, so 0 is a valid address.
bool inline_flag;
// Program output by position in the index list, not by vertex index: a vertex listed twice is run
// twice. File scope lets emit_transformed reach it, since Emit is a plain function pointer and
// carries no context.
float transformed[NV2A_PB_INDEX_MAX][8][4];

struct DrawSwitches {
  bool read, no_vsh;
  long long vsh_traces;  // RECOMP_VSH_TRACE: vertex traces still to print
};
DrawSwitches sw;

// The switches are read at the first draw that asks and kept, so a later change to them has no
// effect.
DrawSwitches& switches() {
  if (!sw.read) {
    sw.no_vsh = vxm_env_set("RECOMP_NO_VSH");
    sw.vsh_traces = vxm_env_int("RECOMP_VSH_TRACE", 0);
    sw.read = true;
  }
  return sw;
}

// The element's bytes: inside the inline words or inside guest memory.
const uint8_t* element(const NV2APbVertexArray& a, uint32_t index, uint32_t bytes) {
  // Computed in 64 bits so that a large index times the stride cannot wrap round to a low address
  // that would pass the checks below.
  const uint64_t at = uint64_t(a.address) + uint64_t(index) * a.stride;
  if (inline_flag) {
    // The whole element must lie in the words sent, not only its first word.
    if (at + bytes > uint64_t(4) * x.inline_count) return nullptr;
    return reinterpret_cast<const uint8_t*>(x.inline_words) + at;
  }
  if (!a.address || at > 0xFFFFFFFFu || !xbox_guest_fits(static_cast<uint32_t>(at), bytes)) return nullptr;
  return static_cast<const uint8_t*>(xbox_GetMemoryOffset()) + at;
}

// Bytes one element occupies, used for the bounds check before any read. Sizes above 4 count as 4,
// so type 1 with size 3 gives 6 bytes. An unknown type gives 0, which the caller treats as a
// failed fetch.
uint32_t element_bytes(const NV2APbVertexArray& a) {
  const uint32_t n = std::min(a.size, 4u);
  switch (a.type) {
    case 0: case 6: return 4;
    case 1: case 5: return 2 * n;
    case 2: return 4 * n;
    case 4: return n;
    default: return 0;
  }
}

int16_t s16(const uint8_t* p) {
  int16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Adds a value once to a set of at most 16; further new values are dropped silently.
void add_to_set(uint32_t* set, uint32_t* count, uint32_t value) {
  for (uint32_t i = 0; i < *count; i++)
    if (set[i] == value) return;
  if (*count < 16) set[(*count)++] = value;
}

using Emit = void (*)(uint32_t a, uint32_t b, uint32_t c);

// Hands each assembled triangle's list positions to emit.
void assemble(uint32_t prim, uint32_t n, Emit emit) {
  switch (prim) {
    case 5:
      // Separate triangles: with n = 7 the calls are 0-1-2 and 3-4-5, and the leftover position 6
      // is ignored.
      for (uint32_t i = 2; i < n; i += 3) emit(i - 2, i - 1, i);
      break;
    case 6:
      for (uint32_t i = 0; i + 2 < n; i++) emit(i, i + 1, i + 2);
      break;
    case 7:
    case 10:
      // Both primitives fan out from position 0, so five positions give 0-1-2, 0-2-3 and 0-3-4.
      for (uint32_t i = 1; i + 1 < n; i++) emit(0, i, i + 1);
      break;
    case 8:
      // Each group of four is split along its first diagonal: positions 0 to 3 become 0-1-2 and
      // 0-2-3. An incomplete last group is ignored.
      for (uint32_t i = 3; i < n; i += 4) {
        emit(i - 3, i - 2, i - 1);
        emit(i - 3, i - 1, i);
      }
      break;
    case 9:
      // Each step of two positions adds a quad that shares an edge with the previous one.
      // Positions 0 to 3 give 0-1-3 and 0-3-2, because the last two run in the opposite direction
      // round the quad.
      for (uint32_t i = 3; i < n; i += 2) {
        emit(i - 3, i - 2, i);
        emit(i - 3, i, i - 1);
      }
      break;
    default: break;
  }
}

// The screen path is flat shaded: the first vertex's colour serves the whole triangle.
void emit_screen(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t ia = x.indices[a];
  nv2a_pb_draw_indexed_triangle(ia, x.indices[b], x.indices[c], nv2a_pb_vertex_colour(ia));
}

void emit_transformed(uint32_t a, uint32_t b, uint32_t c) {
  nv2a_pb_clip_triangle(transformed[a], transformed[b], transformed[c]);
}

bool array_on(uint32_t i) { return x.arrays[i].address && x.arrays[i].stride; }

// The texture-coordinate array: 9, or the first with type 2 and size 2.
int coord_array() {
  if (array_on(9)) return 9;
  for (int i = 0; i < 16; i++)
    if (x.arrays[i].type == 2 && x.arrays[i].size == 2 && array_on(i)) return i;
  return -1;
}

void program_path() {
  for (uint32_t k = 0; k < x.index_count; k++) {
    float in[16][4];
    // The result is ignored on purpose to this loop's needs: a failed fetch still leaves 0, 0, 0,
    // 1 in the slot, so the program has a defined value for all 16 inputs.
    for (uint32_t i = 0; i < 16; i++) nv2a_pb_fetch_attrib(&x.arrays[i], x.indices[k], in[i]);
    // One failed run abandons the whole batch before anything is counted or drawn. Assembly has to
    // wait until all positions are filled, since a triangle may refer to any of them.
    if (!nv2a_vsh_run(in, transformed[k])) return;
  }
  ds.program_batches++;
  ds.program_vertices += x.index_count;
  // One batch in 20,000 is traced, as many times as the switch says.
  if (switches().vsh_traces > 0 && ds.program_batches % 20000 == 0) {
    sw.vsh_traces--;
    nv2a_pb_vertex_trace(transformed);
  }
  if (x.blend_enable) add_to_set(ds.blend_pairs, &ds.blend_pair_count, x.blend_src << 16 | (x.blend_dst & 0xFFFF));
  for (uint32_t i = 0; i < 16; i++)
    if (x.arrays[i].size && x.arrays[i].stride)
      add_to_set(ds.formats, &ds.format_count, i << 8 | x.arrays[i].size << 4 | x.arrays[i].type);
  nv2a_pb_note_texture_use();
  assemble(x.primitive, x.index_count, emit_transformed);
}

// Decides whether array 0 plausibly holds pixels: the bounding box must touch the clip rectangle
// and reach 8 pixels in at least one direction. A 7 by 7 box is rejected, a 7 by 8 one passes. A
// single unreadable position rejects the draw.
bool screen_space_box() {
  if (!x.clip_w || !x.clip_h) return false;
  float minx = 1e30f, maxx = -1e30f, miny = 1e30f, maxy = -1e30f;
  for (uint32_t k = 0; k < x.index_count; k++) {
    float p[4];
    if (!nv2a_pb_fetch_attrib(&x.arrays[0], x.indices[k], p)) return false;
    minx = std::min(minx, p[0]);
    maxx = std::max(maxx, p[0]);
    miny = std::min(miny, p[1]);
    maxy = std::max(maxy, p[1]);
  }
  const float cx = static_cast<float>(x.clip_x), cy = static_cast<float>(x.clip_y);
  if (maxx < cx || minx > cx + static_cast<float>(x.clip_w) || maxy < cy || miny > cy + static_cast<float>(x.clip_h))
    return false;
  return !(maxx - minx < 8 && maxy - miny < 8);
}

void screen_path() {
  if (!screen_space_box()) {
    ds.skipped++;
    return;
  }
  const bool coords = coord_array() >= 0;
  if (coords && x.stages[0].valid) {
    ds.textured++;
    nv2a_pb_note_texture_use();
  } else if (coords) {
    ds.coords_no_stage++;
  } else {
    ds.no_coords++;
  }
  if ((x.primitive == 8 || x.primitive == 9) && x.index_count < 4) return;
  // Remembered so that a draw which added no triangles does not use up one of the eight automatic
  // dumps.
  const uint32_t before = g_nv2a_pb_raster.triangles;
  assemble(x.primitive, x.index_count, emit_screen);
  const uint32_t now = g_nv2a_pb_raster.triangles;
  if (now && now % 500 == 0) vxm_log("  [GPU] %u triangles rasterised\n", now);
  // Automatic dumps also stop while flip_dumped is set, that is, when the last flip was itself
  // dumped.
  if (now != before && ds.auto_dumps < 8 && !x.flip_dumped) {
    ds.auto_dumps++;
    nv2a_pb_dump_framebuffer();
  }
}

}  // namespace

int nv2a_pb_fetch_attrib(const NV2APbVertexArray* a, uint32_t index, float out[4]) {
  // The defaults are written before any check, so they hold on failure, and they also fill the
  // components an element lacks: two floats come out as x, y, 0, 1.
  out[0] = out[1] = out[2] = 0;
  out[3] = 1;
  if (!a->size || !a->stride) return 0;
  const uint32_t bytes = element_bytes(*a);
  if (!bytes) return 0;
  const uint8_t* p = element(*a, index, bytes);
  if (!p) return 0;
  const uint32_t n = std::min(a->size, 4u);
  switch (a->type) {
    case 0:
      // The bytes lie in memory as blue, green, red, alpha and come out as red, green, blue,
      // alpha: 00 80 FF FF gives 1.0, 0.502, 0.0, 1.0.
      for (int c = 0; c < 4; c++) out[c] = static_cast<float>(p[c == 3 ? 3 : 2 - c]) / 255.0f;
      break;
    case 1:
      for (uint32_t c = 0; c < n; c++) out[c] = static_cast<float>(s16(p + 2 * c)) / 32767.0f;
      break;
    case 2: memcpy(out, p, 4 * n); break;
    case 4:
      for (uint32_t c = 0; c < n; c++) out[c] = static_cast<float>(p[c]) / 255.0f;
      break;
    case 5:
      for (uint32_t c = 0; c < n; c++) out[c] = static_cast<float>(s16(p + 2 * c));
      break;
    default: {  // 6: packed 11-11-10
      uint32_t e;
      memcpy(&e, p, 4);
      // Shifting the field up to the top bit and back down as a signed value extends its sign. x
      // is bits 0 to 10, y bits 11 to 21, z bits 22 to 31; a field of 0x7FF in x therefore reads
      // as -1, not 2047.
      const int32_t xs = static_cast<int32_t>(e << 21) >> 21, ys = static_cast<int32_t>(e << 10) >> 21;
      out[0] = static_cast<float>(xs) / 1023.0f;
      out[1] = static_cast<float>(ys) / 1023.0f;
      out[2] = static_cast<float>(static_cast<int32_t>(e) >> 22) / 511.0f;
      break;
    }
  }
  return 1;
}

void nv2a_pb_exec_draw(void) {
  // An end without an open primitive, or with no indices, stops here and is not counted as a draw.
  if (!x.primitive || !x.index_count) return;
  ds.draws++;
  x.draws_since_flip++;
  if (ds.draws % 200 == 0) vxm_log("  [GPU] draw #%u\n", ds.draws);
  ds.indices += x.index_count;
  float p[4];
  // Only the first vertex is sampled for the coordinate range, and one at the origin is left out.
  if (nv2a_pb_fetch_attrib(&x.arrays[0], x.indices[0], p) && (p[0] != 0 || p[1] != 0 || p[2] != 0)) {
    ds.with_coords++;
    ds.min_x = std::min(ds.min_x, p[0]);
    ds.max_x = std::max(ds.max_x, p[0]);
    ds.min_y = std::min(ds.min_y, p[1]);
    ds.max_y = std::max(ds.max_y, p[1]);
  }
  // Taken before drawing, so the trace can report this draw's own triangles and pixels as
  // differences.
  const uint32_t triangles = g_nv2a_pb_raster.triangles;
  const uint64_t pixels = g_nv2a_pb_raster.pixels_written;
  if (x.index_count >= 3) {
    if (!switches().no_vsh && (x.exec_mode & 3) == 2) program_path();
    else screen_path();
  }
  if (nv2a_pb_frame_tracing())
    nv2a_pb_draw_trace(transformed, g_nv2a_pb_raster.triangles - triangles, g_nv2a_pb_raster.pixels_written - pixels);
  // Read at every draw: the log can be switched on while the game runs.
  if (ds.verbose_logs < 6 && getenv("RECOMP_PB_EXEC_VERBOSE")) {
    ds.verbose_logs++;
    nv2a_pb_verbose_draw_log(inline_flag);
  }
}

// Draws the vertices that were completed attribute by attribute. Each snapshot is 16 attributes of
// four floats, 256 bytes, so attribute 3 of vertex 2 lies at 2 * 256 + 48 = 560. The game's own
// array settings are put back afterwards because they outlive the draw.
void nv2a_pb_exec_draw_snapshots(void) {
  const uint32_t n = x.snapshot_count;
  if (n >= 3) {
    NV2APbVertexArray saved[16];
    memcpy(saved, x.arrays, sizeof saved);
    for (uint32_t i = 0; i < 16; i++) x.arrays[i] = {16 * i, 2, 4, 256};
    for (uint32_t i = 0; i < n; i++) x.indices[i] = static_cast<uint16_t>(i);
    x.index_count = n;
    x.inline_count = 64 * n;
    inline_flag = true;
    nv2a_pb_exec_draw();
    inline_flag = false;
    memcpy(x.arrays, saved, sizeof saved);
  }
  x.index_count = 0;
  x.inline_count = 0;
}

// Draws vertices sent as raw words. The enabled arrays follow one another in array order within
// each vertex, so their offsets and the common stride are derived from the sizes. Three floats,
// one packed colour and two floats take 12 + 4 + 8 = 24 bytes.
void nv2a_pb_exec_draw_inline(void) {
  NV2APbVertexArray saved[16];
  memcpy(saved, x.arrays, sizeof saved);
  uint32_t vertex = 0;
  for (NV2APbVertexArray& a : x.arrays) {
    if (!a.size) continue;
    a.address = vertex;
    const uint32_t bytes = a.type == 0 ? 4 : a.type == 4 ? a.size : 4 * a.size;
    // Each element is padded to a whole word, so three bytes advance the offset by four.
    vertex += (bytes + 3) & ~3u;
  }
  // Whole vertices only: 24 words at 24 bytes each give 96 / 24 = 4, and a partial tail is
  // dropped. With no enabled array the count is 0, which also avoids dividing by zero.
  const uint32_t n = vertex ? 4 * x.inline_count / vertex : 0;
  if (n >= 3 && n <= NV2A_PB_INDEX_MAX) {
    for (NV2APbVertexArray& a : x.arrays)
      if (a.size) a.stride = vertex;
    for (uint32_t i = 0; i < n; i++) x.indices[i] = static_cast<uint16_t>(i);
    x.index_count = n;
    inline_flag = true;
    nv2a_pb_exec_draw();
    inline_flag = false;
  }
  // Restored on every path, even when nothing was drawn, since the addresses were already
  // overwritten above.
  memcpy(x.arrays, saved, sizeof saved);
  x.index_count = 0;
}

// Returns the colour as 0xAARRGGBB. Array 3 is preferred, then the first active array with type 0
// and size 4; if the fetch fails, the vertex is opaque white.
uint32_t nv2a_pb_vertex_colour(uint32_t index) {
  int array = 3;
  if (!(x.arrays[3].address && x.arrays[3].stride)) {
    for (int i = 0; i < 16; i++) {
      if (x.arrays[i].type == 0 && x.arrays[i].size == 4 && array_on(i)) {
        array = i;
        break;
      }
    }
  }
  float c[4];
  if (!nv2a_pb_fetch_attrib(&x.arrays[array], index, c)) return 0xFFFFFFFFu;
  // Each channel clamps to 0..255 rather than spilling into its neighbour.
  uint32_t ch[4];
  for (int i = 0; i < 4; i++) {
    const float v = c[i] * 255.0f;
    // Written as a negated comparison so that NaN becomes 0 as well; converting NaN or an
    // out-of-range float to an integer is undefined.
    ch[i] = !(v > 0) ? 0 : v >= 255.0f ? 255 : static_cast<uint32_t>(v);
  }
  return ch[3] << 24 | ch[0] << 16 | ch[1] << 8 | ch[2];
}

int nv2a_pb_vertex_uv(uint32_t index, float uv[2]) {
  const int ca = coord_array();
  float t[4];
  if (!nv2a_pb_fetch_attrib(&x.arrays[ca >= 0 ? ca : 9], index, t)) return 0;
  const NV2APbTexStage& st = x.stages[0];
  // Swizzled and compressed textures use coordinates from 0 to 1, scaled here to texels: 0.5 on a
  // width of 256 becomes 128. Other formats already count in texels.
  const bool normalised = nv2a_pb_format_swizzled(st.color_format) || nv2a_pb_format_compressed(st.color_format);
  uv[0] = normalised ? t[0] * static_cast<float>(st.width) : t[0];
  uv[1] = normalised ? t[1] * static_cast<float>(st.height) : t[1];
  return 1;
}

// One unreadable position drops the triangle. One unreadable texture coordinate only makes it
// untextured, as the rasteriser then gets a null uv pointer.
void nv2a_pb_draw_indexed_triangle(uint32_t i0, uint32_t i1, uint32_t i2, uint32_t colour) {
  float p[3][4];
  const uint32_t idx[3] = {i0, i1, i2};
  for (int k = 0; k < 3; k++)
    if (!nv2a_pb_fetch_attrib(&x.arrays[0], idx[k], p[k])) return;
  float uv[3][2];
  bool have_uv = true;
  for (int k = 0; k < 3 && have_uv; k++) have_uv = nv2a_pb_vertex_uv(idx[k], uv[k]);
  const float a[2] = {p[0][0], p[0][1]}, b[2] = {p[1][0], p[1][1]}, c[2] = {p[2][0], p[2][1]};
  nv2a_pb_raster_triangle(a, b, c, colour, have_uv ? uv : nullptr);
}
