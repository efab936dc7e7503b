// The CPU executor's state, shared by its units inside the device library.
// Only the acknowledge thread touches it.
#pragma once

#include <cstdint>

#include "nv2a/device/nv2a_pb.h"
#include "nv2a/device/pb_lanes.h"

constexpr uint32_t NV2A_PB_INDEX_MAX = 4096;
constexpr uint32_t NV2A_PB_INLINE_MAX = 65536;
constexpr uint32_t NV2A_PB_SNAPSHOT_MAX = 1024;
constexpr int NV2A_PB_UNHANDLED_MAX = 2048;
constexpr uint32_t NV2A_PB_DEPTH_SIDE = 1024;

struct NV2APbVertexArray {
  uint32_t address;  // guest address (inline: byte offset into the inline words)
  uint32_t type, size, stride;
};

struct NV2APbUnhandled {
  uint32_t method, count, last;
};

struct NV2APbExecState {
  bool started;
  // Surface.
  uint32_t clip_x, clip_w, clip_y, clip_h;
  uint32_t surface_format;
  uint32_t color_pitch;
  uint32_t color_offset, zeta_offset;
  uint32_t color_clear, zeta_clear;
  uint32_t last_clear_target;
  // Flip.
  uint32_t flip_read, flip_write, flip_modulo, flip_count;
  // Blend and output.
  uint32_t blend_enable, blend_src, blend_dst, blend_color, blend_eq, color_mask;
  uint32_t alpha_enable, alpha_func, alpha_ref;
  uint32_t depth_enable, depth_func, depth_mask;
  uint32_t fog_enable, fog_mode, fog_color, fog_p0, fog_p1;
  NV2APbCombiners rc;
  uint32_t rc_control_set;
  uint32_t stage_clip;
  uint32_t exec_mode;
  // Reports.
  uint32_t pixel_count_enable, report_value, report_counter;
  NV2APbVertexArray arrays[16];
  NV2APbTexStage stages[4];
  uint32_t stage0_params[16];
  bool stage0_written[16];
  // Draw input.
  uint32_t primitive;
  uint16_t indices[NV2A_PB_INDEX_MAX];
  uint32_t index_count;
  uint32_t inline_words[NV2A_PB_INLINE_MAX];
  uint32_t inline_count;
  float attrs[16][4];
  uint32_t snapshot_count;
  // Unhandled methods.
  NV2APbUnhandled unhandled[NV2A_PB_UNHANDLED_MAX];
  int unhandled_entries;
  uint32_t unhandled_total;
  // Clears and skipped guest accesses.
  uint32_t clears;
  uint32_t clear_values[8];
  uint32_t clear_value_count;
  uint32_t skipped_writes;  // clears, reports and pixels aimed outside guest memory
  bool refused_once;
  uint32_t draws_since_flip;
  bool flip_dumped;
  uint32_t verbose_counts[7];
};

extern NV2APbExecState g_nv2a_pb;

// A texture stage resolved once for many fetches (a triangle's): the fetch
// for its layout and format, and the stretch of guest memory from its address
// that needs no per-texel check. Offsets (cube faces) come with each fetch.
struct NV2APbTexFetch {
  int (*fetch)(const NV2APbTexFetch* f, uint32_t offset, int32_t u, int32_t v, uint32_t* out);
  // fetch for texels (u[k], v[k]), k the set bits of live, into out[k];
  // returns the bits of the texels fetched.
  uint32_t (*fetch_each)(const NV2APbTexFetch* f, uint32_t offset, const int32_t* u, const int32_t* v,
                         uint32_t live, uint32_t* out);
  const NV2APbTexStage* stage;
  uint32_t address, width, height, pitch, addr_u, addr_v;
  uint32_t swizzle_bits;  // bits of each axis that interleave
  uint64_t room_end;      // [address, room_end) is guest memory
  const uint8_t* mem;
  bool normalised;  // swizzled or compressed: coordinates scale by the size
  bool bilinear;
  // A swizzled 32-bit format of power-of-two sides up to 4096 lying whole in
  // the stretch: texels may be gathered several at a time, each texel its
  // raw word or-ed with gather_or.
  bool gather;
  uint32_t gather_or;
};
void nv2a_pb_tex_resolve(const NV2APbTexStage* st, NV2APbTexFetch* f);
// Set by tests to compare: no stage resolves for gathering.
extern bool g_nv2a_pb_gather_off;

// The register combiners decoded once for many pixels (a triangle's).
struct NV2APbRcInput {
  uint8_t reg, alpha, mapping;
};
struct NV2APbRcStage {
  float c0[4], c1[4];
  NV2APbRcInput colour[4], alpha[4];
  uint8_t ab_reg, cd_reg, sum_reg, cmap, a_ab_reg, a_cd_reg, a_sum_reg, amap;
  bool ab_dot, cd_dot, mux, ab_blue_alpha, cd_blue_alpha, a_mux;
  bool need_p, need_q, need_pa, need_qa, need_choice;  // some destination is not the zero register
  bool reads_constants;                                 // a worked-out input reads C0 or C1
  // Colour products and sums only, of inputs that are zero-register constants
  // or registers through mapping 0, output mapping 0: worked out per
  // component without the general stage's dispatch.
  bool simple;
  // For a simple stage run on a register file (NV2APbRcFile): the offset
  // (nv2a_rc_slot) of each colour input's component and of its floor (0 for
  // a register, below every constant for a zero-register constant).
  uint16_t in_offset[4][3], floor_offset[4];
  // Per product (ab, cd): one of its inputs is the constant 1, and the
  // offsets above put the other one first (x times 1 is x, so the product is
  // that input raised to its floor).
  bool times_one[2];
};
struct NV2APbRcPlan {
  int stages;
  bool mux_half, r0_alpha_from_tex0, final_on;
  NV2APbRcStage stage[8];
  float final_c0[4], final_c1[4];
  uint32_t final1;
  NV2APbRcInput final_e, final_f, final_alpha, final_in[4];
  uint32_t reads;  // bit r: register r may be read (bits NV2A_RC_REG_*)
  uint32_t writes;  // bit r: a stage or the final combiner may write register r
  uint32_t alpha_reads;  // bit r: register r's alpha may be read
  bool all_simple;  // every stage simple and no final combiner: runs on files of several groups
};
// Registers the combiners' inputs fill.
constexpr int NV2A_RC_REG_FOG = 3, NV2A_RC_REG_DIFFUSE = 4, NV2A_RC_REG_SPECULAR = 5, NV2A_RC_REG_TEX0 = 8;

// The register file the transformed-triangle rasteriser keeps for a
// triangle's pixels, several side by side: the simple stages and the plain
// output run inline in its loop (nv2a_rc_run_file below), everything else
// through pb_combiners.cpp; each lane gives nv2a_rc_run's bits.
//
// Register r's component c is slot 4 r + c; then the zero register through
// each input mapping and the two floors of a simple input.
constexpr int NV2A_RC_SLOT_MAPPED_ZERO = 16 * 4, NV2A_RC_SLOT_FLOOR_REG = NV2A_RC_SLOT_MAPPED_ZERO + 8,
              NV2A_RC_SLOT_FLOOR_CONSTANT = NV2A_RC_SLOT_FLOOR_REG + 1;
constexpr int NV2A_RC_FILE_SLOTS = NV2A_RC_SLOT_FLOOR_CONSTANT + 1;
// Registers no input fills: zero at the start of every run.
constexpr uint32_t NV2A_RC_ZEROED = 1u << 0 | 1u << 6 | 1u << 7 | 1u << 13 | 1u << 14 | 1u << 15;
constexpr int NV2A_RC_REG_R0 = 12;

// The caller starts the file once per plan (nv2a_rc_start_file) and, before
// every run, writes each input register the plan reads (NV2A_RC_REG_*: fog,
// diffuse, specular, textures 0 to 3) straight into it.
//
// A file of G groups holds G sets of lanes side by side (slot s of group g
// is slot[s * G + g]), so one run works through the program once for all of
// them; only plans whose stages are all simple (NV2APbRcPlan::all_simple)
// run on more than one group.
template <typename L, int G = 1>
struct NV2APbRcFile {
  L slot[NV2A_RC_FILE_SLOTS * G];
  // Register r's component c of group g is reg(r)[c * G + g].
  L* reg(int r) { return slot + 4 * r * G; }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // lane values pass by value only between inline functions

// A slot by its offset in an eight-lane file of one group (32 bytes a
// slot), in a file of G groups from the group's first slot.
template <int G = 1, typename L>
inline __attribute__((always_inline)) const L& nv2a_rc_slot(const L* slots, uint32_t offset8) {
  return *reinterpret_cast<const L*>(reinterpret_cast<const char*>(slots) + offset8 / (32 / sizeof(L)) * G);
}

// std::max(a, b) lane by lane (maxps).
template <typename L>
inline __attribute__((always_inline)) L nv2a_rc_max(const L& a, const L& b) {
  return a < b ? b : a;
}

void nv2a_rc_prepare(const NV2APbCombiners* rc, NV2APbRcPlan* plan);
// Set by tests to compare: no stage is prepared as simple.
extern bool g_nv2a_rc_no_simple_stages;
void nv2a_rc_run(const NV2APbRcPlan* plan, const float diffuse[4], const float specular[4], const float fog[4],
                 const float tex[4][4], float out[4]);
// nv2a_rc_run on several pixels side by side, each lane bit-identical to it;
// the eight-lane form only where the processor has AVX2.
void nv2a_rc_run_lanes(const NV2APbRcPlan* plan, const NV2APbLanes4 diffuse[4], const NV2APbLanes4 specular[4],
                       const NV2APbLanes4 fog[4], const NV2APbLanes4 tex[4][4], NV2APbLanes4 out[4]);
__attribute__((target("avx2"))) void nv2a_rc_run_lanes(const NV2APbRcPlan* plan, const NV2APbLanes8 diffuse[4],
                                                       const NV2APbLanes8 specular[4], const NV2APbLanes8 fog[4],
                                                       const NV2APbLanes8 tex[4][4], NV2APbLanes8 out[4]);
// The same run on a file the caller keeps (NV2APbRcFile): nv2a_rc_start_file
// once, then nv2a_rc_run_file (inline below) for every set of inputs.
void nv2a_rc_start_file(const NV2APbRcPlan* plan, NV2APbRcFile<NV2APbLanes4>* file);
__attribute__((target("avx2"))) void nv2a_rc_start_file(const NV2APbRcPlan* plan, NV2APbRcFile<NV2APbLanes8>* file);
// nv2a_rc_start_file for a file of G groups of a plan that is all_simple:
// every group started alike, the input registers zero until written.
template <typename L, int G>
inline __attribute__((always_inline)) void nv2a_rc_start_groups(const NV2APbRcPlan* plan, NV2APbRcFile<L, G>* file) {
  NV2APbRcFile<L> one{};
  nv2a_rc_start_file(plan, &one);
  for (int s = 0; s < NV2A_RC_FILE_SLOTS; s++)
    for (int g = 0; g < G; g++) file->slot[s * G + g] = one.slot[s];
}
// A stage that is not simple, on a file.
void nv2a_rc_general_stage(const NV2APbRcPlan* plan, const NV2APbRcStage* st, NV2APbRcFile<NV2APbLanes4>* file);
__attribute__((target("avx2"))) void nv2a_rc_general_stage(const NV2APbRcPlan* plan, const NV2APbRcStage* st,
                                                           NV2APbRcFile<NV2APbLanes8>* file);
// The final combiner on a file into out, clamped as nv2a_rc_run's output.
void nv2a_rc_final(const NV2APbRcPlan* plan, NV2APbRcFile<NV2APbLanes4>* file, NV2APbLanes4 out[4]);
__attribute__((target("avx2"))) void nv2a_rc_final(const NV2APbRcPlan* plan, NV2APbRcFile<NV2APbLanes8>* file,
                                                   NV2APbLanes8 out[4]);

// simple_stage of pb_combiners.cpp on a file: every input component is one
// slot raised to its floor (max(0, x) is mapping 0; a zero-register constant
// is its own slot, above its floor of -infinity), and only the results some
// destination takes are mapped (output mapping 0: clamped to -1..1), in
// store_colour's order.
// slots: the group's first slot in a file of G groups.
template <int G, typename L>
inline __attribute__((always_inline)) void nv2a_rc_file_stage(const NV2APbRcStage& st, L* slots, const L& lo,
                                                              const L& hi, const L& zero) {
  L p[3], q[3];
  const auto product = [&](int k, L out[3]) __attribute__((always_inline)) {
    if (st.times_one[k / 2]) {
      const L f = nv2a_rc_slot<G>(slots, st.floor_offset[k]);
#pragma GCC unroll 3
      for (int c = 0; c < 3; c++) out[c] = nv2a_rc_max(f, nv2a_rc_slot<G>(slots, st.in_offset[k][c]));
      return;
    }
    const L fa = nv2a_rc_slot<G>(slots, st.floor_offset[k]), fb = nv2a_rc_slot<G>(slots, st.floor_offset[k + 1]);
    // Unrolled, so the products stay in registers.
#pragma GCC unroll 3
    for (int c = 0; c < 3; c++)
      out[c] = nv2a_rc_max(fa, nv2a_rc_slot<G>(slots, st.in_offset[k][c])) *
               nv2a_rc_max(fb, nv2a_rc_slot<G>(slots, st.in_offset[k + 1][c]));
  };
  if (st.need_p)
    product(0, p);
  else
    p[0] = p[1] = p[2] = zero;
  if (st.need_q)
    product(2, q);
  else
    q[0] = q[1] = q[2] = zero;
  // A product into its register, its blue into alpha where asked.
  const auto store = [&](unsigned reg, bool blue_alpha, const L v[3]) __attribute__((always_inline)) {
    L* d = slots + 4 * reg * G;
    const L blue = nv2a_pb_clamp_to(v[2], lo, hi);
    for (int c = 0; c < 2; c++) d[c * G] = nv2a_pb_clamp_to(v[c], lo, hi);
    d[2 * G] = blue;
    if (blue_alpha) d[3 * G] = blue;
  };
  const unsigned ab_reg = st.ab_reg, cd_reg = st.cd_reg, sum_reg = st.sum_reg;
  const bool ab_alpha = st.ab_blue_alpha, cd_alpha = st.cd_blue_alpha;
  if (ab_reg) store(ab_reg, ab_alpha, p);
  if (cd_reg) store(cd_reg, cd_alpha, q);
  if (sum_reg)
#pragma GCC unroll 3
    for (int c = 0; c < 3; c++) slots[(4 * sum_reg + c) * G] = nv2a_pb_clamp_to(p[c] + q[c], lo, hi);
}

// nv2a_rc_run_lanes on a file whose inputs are written: out is the combiners'
// colour, clamped to 0..1 (a NaN becomes 0); group g's component c is
// out[c * G + g].
template <typename L, int G>
inline __attribute__((always_inline)) void nv2a_rc_run_file(const NV2APbRcPlan* plan, NV2APbRcFile<L, G>* file,
                                                            L out[4 * G]) {
  L* const slots = file->slot;
  const L zero = nv2a_pb_bound<L>(0.0f), one = nv2a_pb_bound<L>(1.0f), minus_one = nv2a_pb_bound<L>(-1.0f);
  // Registers that start at zero and that some stage writes (the zero above
  // makes plain stores, not a string store).
  for (uint32_t r = plan->reads & plan->writes & NV2A_RC_ZEROED; r; r &= r - 1)
    for (int c = 0; c < 4 * G; c++) slots[4 * G * __builtin_ctz(r) + c] = zero;
  L* const r0 = file->reg(NV2A_RC_REG_R0);
  for (int c = 0; c < 3 * G; c++) r0[c] = zero;
  for (int g = 0; g < G; g++)
    r0[3 * G + g] = plan->r0_alpha_from_tex0 ? file->reg(NV2A_RC_REG_TEX0)[3 * G + g] : nv2a_pb_splat<L>(1.0f);
  for (int i = 0; i < plan->stages; i++) {
    const NV2APbRcStage& st = plan->stage[i];
    if constexpr (G == 1) {  // with more groups every stage is simple
      if (!st.simple) {
        nv2a_rc_general_stage(plan, &st, file);
        continue;
      }
    }
    if (st.reads_constants)
      for (int c = 0; c < 4; c++)
        for (int g = 0; g < G; g++) {
          slots[(4 * 1 + c) * G + g] = nv2a_pb_splat<L>(st.c0[c]);
          slots[(4 * 2 + c) * G + g] = nv2a_pb_splat<L>(st.c1[c]);
        }
    for (int g = 0; g < G; g++) nv2a_rc_file_stage<G>(st, slots + g, minus_one, one, zero);
  }
  if constexpr (G == 1) {
    if (plan->final_on) {
      nv2a_rc_final(plan, file, out);
      return;
    }
  }
  // NaN gives 0: it fails both comparisons of the clamp and is then replaced.
#pragma GCC unroll 4
  for (int c = 0; c < 4 * G; c++) out[c] = r0[c] != r0[c] ? zero : nv2a_pb_clamp_to(r0[c], zero, one);
}

#pragma GCC diagnostic pop

// The executor's heuristic turning a DMA-object offset into a guest address.
uint32_t nv2a_pb_guest_address(uint32_t value);
// Bytes per pixel of the colour surface (0 when unknown).
uint32_t nv2a_pb_bytes_per_pixel(void);
// The host depth buffer of the current zeta offset (1024 x 1024 floats), made
// on first use; null when it cannot be allocated.
float* nv2a_pb_depth_buffer(void);

// ---- Rasterisers ------------------------------------------------------------------

struct NV2APbRasterStats {
  uint32_t triangles;    // rasterised, both rasterisers
  uint32_t off_surface;  // boxes that missed the clip rectangle
  uint64_t pixels_written;
  uint32_t brightest;
};
extern NV2APbRasterStats g_nv2a_pb_raster;

// The largest surface drawn since the last flip.
struct NV2APbDisplaySurface {
  uint32_t offset;  // colour offset as the game gave it; 0: none
  uint32_t pitch, x, y, width, height, bpp;
  bool flip_mark;  // set by a flip: the next triangle names the surface
};
extern NV2APbDisplaySurface g_nv2a_pb_display;

void nv2a_pb_blend_factor(uint32_t code, const float src[4], const float dst[4], float out[4]);
// Four floats (red, green, blue, alpha) to A8R8G8B8; NaN and below 0 give 0.
inline uint32_t nv2a_pb_pack_colour(const float c[4]) {
  uint32_t ch[4];
  for (int i = 0; i < 4; i++) {
    const float v = c[i];
    ch[i] = !(v >= 0) ? 0 : v > 1 ? 255 : static_cast<uint32_t>(v * 255.0f + 0.5f);
  }
  return ch[3] << 24 | ch[0] << 16 | ch[1] << 8 | ch[2];
}
// n / 255 for every byte n, as the combiners' unpacking divides.
struct NV2APbUnitTable {
  float v[256];
  constexpr NV2APbUnitTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = static_cast<float>(i) / 255.0f;
  }
};
inline constexpr NV2APbUnitTable NV2A_PB_UNIT{};
// A8R8G8B8 to (red, green, blue, alpha) / 255, as nv2a_rc_unpack.
inline void nv2a_pb_unpack_colour(uint32_t c, float out[4]) {
  out[0] = NV2A_PB_UNIT.v[c >> 16 & 0xFF];
  out[1] = NV2A_PB_UNIT.v[c >> 8 & 0xFF];
  out[2] = NV2A_PB_UNIT.v[c & 0xFF];
  out[3] = NV2A_PB_UNIT.v[c >> 24];
}
// nv2a_pb_unpack_colour of eight words side by side, bit for bit; only where
// the processor has AVX2 and FMA.
__attribute__((target("avx2,fma"))) void nv2a_pb_unpack_lanes8(const NV2APbMask8& words, NV2APbLanes8 out[4]);
// The guest address the pixel writer stores into (set by each triangle set-up).
void nv2a_pb_set_surface_base(uint32_t guest);
void nv2a_pb_write_pixel(uint32_t bpp, uint32_t x, uint32_t y, uint32_t colour);
// The host address of the surface being drawn when pixels [x0, x1) x [y0, y1)
// all lie in guest memory (null otherwise), and the pixel writer that then
// needs no per-pixel check.
uint8_t* nv2a_pb_box_pixels(uint32_t bpp, int64_t x0, int64_t x1, int64_t y0, int64_t y1);
void nv2a_pb_write_pixel_at(uint8_t* pixels, uint32_t bpp, uint32_t x, uint32_t y, uint32_t colour);
// nv2a_pb_write_pixel_at for pixels x0 + k of row y, k the set bits of live
// in rising order, with colour[k].
void nv2a_pb_write_pixels_at(uint8_t* pixels, uint32_t bpp, uint32_t x0, uint32_t y, uint32_t live,
                             const uint32_t* colour);
// 32-bit pixels stored as they are (no blend, every channel written).
bool nv2a_pb_plain_stores(uint32_t bpp);
void nv2a_pb_note_displayed_surface(void);
// Sets the surface base for a triangle; false when the surface cannot be
// drawn (pixel size) or overlaps the loaded image.
bool nv2a_pb_target_surface(uint32_t* bpp);
// uv: three coordinate pairs in texels, or null for a flat triangle.
void nv2a_pb_raster_triangle(const float p0[2], const float p1[2], const float p2[2], uint32_t colour,
                             const float (*uv)[2]);
// floor and ceil for pixel boxes: NaN gives 0, huge values stay in range.
int64_t nv2a_pb_floor_clamped(float f);
int64_t nv2a_pb_ceil_clamped(float f);

// ---- Draws ------------------------------------------------------------------------

struct NV2APbDrawStats {
  uint32_t draws, indices, with_coords;
  float min_x = 1e30f, max_x = -1e30f, min_y = 1e30f, max_y = -1e30f;
  uint32_t skipped;  // screen-space batches taken for object space
  uint32_t textured, no_coords, coords_no_stage;
  uint32_t program_batches, program_vertices;
  uint32_t blend_pairs[16], blend_pair_count;
  uint32_t formats[16], format_count;
  uint32_t auto_dumps;  // framebuffer dumps after screen-space draws (at most 8)
  uint32_t verbose_logs;  // draws that printed the verbose log (at most 6)
};
extern NV2APbDrawStats g_nv2a_pb_draw;

// 1 when fetched; 0 when the array is off or the element is out of reach.
int nv2a_pb_fetch_attrib(const NV2APbVertexArray* a, uint32_t index, float out[4]);
void nv2a_pb_exec_draw(void);
void nv2a_pb_exec_draw_snapshots(void);
void nv2a_pb_exec_draw_inline(void);
uint32_t nv2a_pb_vertex_colour(uint32_t index);
// Texture coordinates of a vertex for the screen-space path, in texels; 0
// when the coordinate array cannot be fetched.
int nv2a_pb_vertex_uv(uint32_t index, float uv[2]);
void nv2a_pb_draw_indexed_triangle(uint32_t i0, uint32_t i1, uint32_t i2, uint32_t colour);

// ---- Transformed triangles ----------------------------------------------------------

struct NV2APbRaster3dStats {
  uint32_t behind_eye, degenerate, off_surface, drawn;
  uint64_t pixels, depth_failed;
  bool ranges_started;
  float min_x, max_x, min_y, max_y, min_z, max_z;
};
extern NV2APbRaster3dStats g_nv2a_pb_raster3d;

// A transformed vertex: position, diffuse, specular, fog, texture coordinates 0 to 3.
using NV2APbVertex = float[8][4];
void nv2a_pb_clip_triangle(const float v0[8][4], const float v1[8][4], const float v2[8][4]);
void nv2a_pb_sample_stage(float u, float v, const NV2APbTexStage* stage, uint32_t offset, float out[4]);

// ---- Trace and dumps --------------------------------------------------------------

// True while a frame is traced (armed by the RECOMP_FRAME_TRACE trigger file).
bool nv2a_pb_frame_tracing(void);
// Called after every flip increment: idle, tracing, traced, idle.
void nv2a_pb_frame_trace_step(void);
// 24-bit BMP of the displayed surface (else the colour surface) when
// RECOMP_FB_DUMP names a file prefix.
void nv2a_pb_dump_framebuffer(void);
void nv2a_pb_dump_texture(uint32_t index);
// Records a textured batch's stage 0 (dumping each new texture once).
void nv2a_pb_note_texture_use(void);
void nv2a_pb_report_texture_use(void);
// The report's searches of guest RAM (what exists of 0x1000 to 64 MiB).
void nv2a_pb_find_nan_matrices(void);
void nv2a_pb_find_screen_quad(void);
// A draw's lines: the trace of a traced frame (out: the transformed vertices
// in list order), the vertex trace and the verbose log of the first draws.
void nv2a_pb_draw_trace(const float (*out)[8][4], uint32_t triangles, uint64_t pixels);
void nv2a_pb_vertex_trace(const float (*out)[8][4]);
void nv2a_pb_verbose_draw_log(bool inline_flag);
