// The CPU executor's rasteriser of transformed triangles: clipping at the eye
// plane, perspective-correct coordinates, host depth buffers, texture-stage
// modes, the register combiners or diffuse times texel, the alpha test, then
// the shared pixel writer.
#include <immintrin.h>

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
  uint32_t coords[4];  // bit k: the stage's mode reads coordinate k
  // Bit i: stage i divides by q (modes 1 and 2) and every vertex's q is 1,
  // so q over w is 1 / w, the same as iw, and q at a pixel is iw / iw.
  uint32_t q_one;
  // Bit i: stage i is worked out, as the combiners read its register or it
  // is in clip mode (a texel fetch has no effect but its value).
  uint32_t shaded_stages;
  NV2APbTexFetch tex[4];
  NV2APbRcPlan rc;
  uint8_t* pixels;  // the surface's host address when the whole box lies in guest memory
  bool alpha_test;  // shaded pixels meet the alpha test (their alpha bytes are needed)
  // The box (inside the clip rectangle by construction) takes 32-bit pixels
  // as they are.
  bool plain;
  // The combiners may run on several groups of a row at once: their program
  // allows it, and every texture the stages read is gathered and lies apart
  // from the pixels the box writes (so no fetch can see a pixel of the same
  // triangle written before it, at any order of fetches and writes).
  bool groups_fit;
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

// ---- Pixels of a row side by side -------------------------------------------------
// The lanes take the scalar path's float operations in the same order (see
// pb_lanes.h); texel fetches and everything with a side effect stay per
// pixel, in the scalar path's pixel order.

#pragma GCC diagnostic ignored "-Wpsabi"  // lane values never leave this file by value

// nv2a_pb_write_pixels_at for eight plain pixels (nv2a_pb_plain_stores) from
// host address at, all inside the clip rectangle (colour holds eight), on
// AVX2; inlined into the eight-lane triangle with the rest. The brightest
// pixel is the first live one of the largest red, green and blue, as the
// writer's rising order keeps it when above the current one.
__attribute__((target("avx2"))) inline void store_pixels8(uint8_t* at, uint32_t live, const uint32_t* colour) {
  NV2APbRasterStats& stats = g_nv2a_pb_raster;
  stats.pixels_written += static_cast<uint32_t>(__builtin_popcount(live));
  const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i on = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(live)), lane), lane);
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour));
  // Dead lanes count as black, which never replaces the brightest.
  const __m256i rgb = _mm256_and_si256(_mm256_and_si256(c, _mm256_set1_epi32(0xFFFFFF)), on);
  __m256i top = _mm256_max_epu32(rgb, _mm256_permute2x128_si256(rgb, rgb, 1));
  top = _mm256_max_epu32(top, _mm256_shuffle_epi32(top, 0x4E));
  top = _mm256_max_epu32(top, _mm256_shuffle_epi32(top, 0xB1));
  const uint32_t best = static_cast<uint32_t>(_mm256_cvtsi256_si32(top));
  if (best > (stats.brightest & 0xFFFFFF)) {
    const uint32_t first = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(rgb, top))));
    stats.brightest = colour[__builtin_ctz(first)];
  }
  _mm256_maskstore_epi32(reinterpret_cast<int*>(at), on, c);
}

// Bit k: lane k's mask is set.
inline uint32_t lane_bits(const NV2APbMask4& m) {
  return static_cast<uint32_t>(__builtin_ia32_movmskps(reinterpret_cast<NV2APbLanes4>(m)));
}
__attribute__((target("avx2"))) inline uint32_t lane_bits(const NV2APbMask8& m) {
  return static_cast<uint32_t>(__builtin_ia32_movmskps256(reinterpret_cast<NV2APbLanes8>(m)));
}

// b[0] * a[0] + b[1] * a[1] + b[2] * a[2]: an attribute at the barycentric
// weights b, its three vertex values splatted.
template <typename L>
inline __attribute__((always_inline)) L weigh(const L b[3], const L a[3]) {
  return b[0] * a[0] + b[1] * a[1] + b[2] * a[2];
}

// A triangle's vertex values the lanes weigh, splatted once per triangle
// (those of inputs nothing reads stay unset).
template <typename L>
struct Splats {
  L diffuse[4][3], specular[4][3], coords[4][4][3], fog[3], st[2][3], iw[3], z[3];
};

template <typename L>
inline void splat3(L out[3], float a, float b, float c) {
  out[0] = nv2a_pb_splat<L>(a);
  out[1] = nv2a_pb_splat<L>(b);
  out[2] = nv2a_pb_splat<L>(c);
}

// texel_coord(std::floor(f)) lane by lane. Clamping to the integral bounds
// first gives the same as flooring first; then truncation moves a
// non-integral negative value up by one, which the comparison takes back.
template <typename L>
inline __attribute__((always_inline)) NV2APbMaskOf<L> texel_coords(const L& f) {
  using M = NV2APbMaskOf<L>;
  const L c = nv2a_pb_clamp(f, -2147483520.0f, 2147483520.0f);
  const M whole = __builtin_convertvector(c, M);
  const M floor = whole + (__builtin_convertvector(whole, L) > c);
  return floor & ~(f != f);
}

// The address modes lane by lane (pb_texel.cpp's address_mode for a
// power-of-two side): mode 1 wraps, anything else clamps.
template <typename M>
inline __attribute__((always_inline)) M address_lanes(const M& c, uint32_t side, uint32_t mode) {
  const int32_t last = static_cast<int32_t>(side - 1);
  if (mode == 1) return c & last;
  const M low = c < 0 ? M{} : c;
  return low > last ? (low & 0) + last : low;
}

// The low 16 bits of each lane spread to the even bit positions.
template <typename M>
inline __attribute__((always_inline)) M spread_lanes(M x) {
  x &= 0xFFFF;
  x = (x | x << 8) & 0x00FF00FF;
  x = (x | x << 4) & 0x0F0F0F0F;
  x = (x | x << 2) & 0x33333333;
  return (x | x << 1) & 0x55555555;
}

// Lane k set where bit k of live is.
template <typename M>
inline __attribute__((always_inline)) M live_lanes(uint32_t live) {
  M bit;
  for (int k = 0; k < static_cast<int>(sizeof(M) / 4); k++) bit[k] = 1 << k;
  return (bit & static_cast<int32_t>(live)) != 0;
}

// The words at base + 4 x index of the lanes, every index in reach, as
// plain loads: the gather instruction is microcoded (and slower still under
// some processors' mitigations).
__attribute__((target("avx2,fma"), always_inline)) inline void gather_words(const uint8_t* base,
                                                                            const NV2APbMask8& index,
                                                                            NV2APbMask8& out) {
  int32_t at[8];
  memcpy(at, &index, sizeof at);
  uint32_t w[8];
  for (int n = 0; n < 8; n++) memcpy(&w[n], base + 4 * int64_t{at[n]}, 4);
  const __m128i lo = _mm_insert_epi32(
      _mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(w[0])), static_cast<int>(w[1]), 1),
                       static_cast<int>(w[2]), 2),
      static_cast<int>(w[3]), 3);
  const __m128i hi = _mm_insert_epi32(
      _mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(static_cast<int>(w[4])), static_cast<int>(w[5]), 1),
                       static_cast<int>(w[6]), 2),
      static_cast<int>(w[7]), 3);
  out = reinterpret_cast<NV2APbMask8>(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

// n / 255 without a division: q = n x (1 / 255) is within an ulp, the fused
// n - 255 q is exact, and one fused step corrects q to the correctly rounded
// quotient (for every byte; the tests check all 256).
__attribute__((target("avx2,fma"), always_inline)) inline void unpack8(const NV2APbMask8& words, NV2APbLanes8 out[4]) {
  const __m256 r = _mm256_set1_ps(1.0f / 255.0f), d = _mm256_set1_ps(255.0f);
#pragma GCC unroll 4
  for (int c = 0; c < 4; c++) {
    const NV2APbMask8 byte = words >> (c == 3 ? 24 : 16 - 8 * c) & 0xFF;
    const __m256 n = _mm256_cvtepi32_ps(reinterpret_cast<__m256i>(byte));
    const __m256 q = _mm256_mul_ps(n, r);
    out[c] = reinterpret_cast<NV2APbLanes8>(_mm256_fmadd_ps(_mm256_fnmadd_ps(q, d, n), r, q));
  }
}

// The words at base + 4 x index (every index in reach), or-ed with or_bits
// and unpacked, for the gathered fetch of fetch_lanes: by reference only, as
// its callers are not AVX2 code until the eight-lane triangle's flatten
// inlines them all (and then this too).
__attribute__((target("avx2,fma"))) inline void gather_unpack8(const uint8_t* base, const NV2APbMask8& index,
                                                                  uint32_t or_bits, NV2APbLanes8 out[4]) {
  NV2APbMask8 texels;
  gather_words(base, index, texels);
  unpack8(texels | static_cast<int32_t>(or_bits), out);
}

// Eight-lane gathered fetches left for later, so that a batch's loads and
// unpacking run in one short loop: each one's texel indices, texture and
// where its unpacked texels go (four components, stride slots apart).
struct LaterGathers {
  static constexpr int MAX = 16;
  NV2APbMask8 index[MAX];
  const uint8_t* base[MAX];
  uint32_t or_bits[MAX];
  NV2APbLanes8* to[MAX];
  int count = 0;
  NV2APbLanes8* next_to = nullptr;  // set by the caller before each fetch it lets wait
};

// The texels (i[k], j[k]) of the live lanes as floats (unpacked as
// nv2a_pb_unpack_colour); live lanes whose fetch failed get 1 and a clear
// mask, lanes not live any value. A gathered fetch given later (with its
// next_to set) is only recorded there, out left as it is.
template <typename L>
inline __attribute__((always_inline)) NV2APbMaskOf<L> fetch_lanes(const NV2APbTexFetch& f, const NV2APbMaskOf<L>& i,
                                                                  const NV2APbMaskOf<L>& j, uint32_t live, L out[4],
                                                                  LaterGathers* later = nullptr) {
  using M = NV2APbMaskOf<L>;
  constexpr int N = NV2A_PB_LANE_COUNT<L>;
  if constexpr (N == 8) {
    if (f.gather) {
      // The swizzled index of fetch_swizzled, eight at a time; the texture
      // lies whole in the stretch, so no texel needs a check. Every live
      // lane is fetched; the others are fetched too (in reach) and their
      // values never reach a pixel.
      const M u = address_lanes(i, f.width, f.addr_u), v = address_lanes(j, f.height, f.addr_v);
      const int k = static_cast<int>(f.swizzle_bits);
      const int32_t low = static_cast<int32_t>((1u << k) - 1);
      const M index = spread_lanes(u & low) | spread_lanes(v & low) << 1 | ((u >> k) | (v >> k)) << (2 * k);
      if (later && later->next_to) {
        const int n = later->count++;
        later->index[n] = index;
        later->base[n] = f.mem + f.address;
        later->or_bits[n] = f.gather_or;
        later->to[n] = later->next_to;
        later->next_to = nullptr;
        return live_lanes<M>(live);
      }
      gather_unpack8(f.mem + f.address, index, f.gather_or, out);
      return live_lanes<M>(live);
    }
  }
  M texels, fetched;
  int32_t iu[N], iv[N];
  uint32_t got[N] = {};
  memcpy(iu, &i, sizeof iu);
  memcpy(iv, &j, sizeof iv);
  const uint32_t bits = f.fetch_each(&f, 0, iu, iv, live, got);
  memcpy(&texels, got, sizeof got);
  fetched = live_lanes<M>(bits);
  const L one = nv2a_pb_splat<L>(1);
  if constexpr (N == 8) {
    nv2a_pb_unpack_lanes8(texels, out);
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++) out[c] = nv2a_pb_select<L>(fetched, out[c], one);
    return fetched;
  }
#pragma GCC unroll 4
  for (int c = 0; c < 4; c++) {
    const M byte = texels >> (c == 3 ? 24 : 16 - 8 * c) & 0xFF;
    out[c] = nv2a_pb_select<L>(fetched, __builtin_convertvector(byte, L) / 255.0f, one);
  }
  return fetched;
}

// The nearest texels of stage f at (u, v) for the live lanes, as sample
// gives them without filtering.
template <typename L>
inline __attribute__((always_inline)) void nearest_lanes(const NV2APbTexFetch& f, const L& u_in, const L& v_in,
                                                         uint32_t live, L out[4], LaterGathers* later = nullptr) {
  L u = u_in, v = v_in;
  if (f.normalised) {
    u *= static_cast<float>(f.width);
    v *= static_cast<float>(f.height);
  }
  fetch_lanes(f, texel_coords(u), texel_coords(v), live, out, later);
}

// nv2a_pb_pack_colour lane by lane.
template <typename L>
inline __attribute__((always_inline)) NV2APbMaskOf<L> pack_lanes(const L c[4]) {
  using M = NV2APbMaskOf<L>;
  M ch[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; k++) {
    const M scaled = __builtin_convertvector(c[k] * 255.0f + 0.5f, M);
    const M over = c[k] > 1.0f;
    ch[k] = (c[k] >= 0.0f) & ((over & 255) | (~over & scaled));
  }
  return ch[3] << 24 | ch[0] << 16 | ch[1] << 8 | ch[2];
}

// pack_lanes for colours the combiners gave, which lie in 0 to 1 (a NaN
// became 0): neither bound of the general pack applies.
template <typename L>
inline __attribute__((always_inline)) NV2APbMaskOf<L> pack_unit_lanes(const L c[4]) {
  using M = NV2APbMaskOf<L>;
  M ch[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; k++) ch[k] = __builtin_convertvector(c[k] * 255.0f + 0.5f, M);
  return ch[3] << 24 | ch[0] << 16 | ch[1] << 8 | ch[2];
}

// Without combiners: diffuse, times the stage-0 texel when there is one.
template <typename L>
inline __attribute__((always_inline)) void fixed_lanes(const Tri& t, const Splats<L>& sp, const L b[3], const L& iw,
                                                       uint32_t live, uint32_t* colour, uint32_t* alpha) {
  using M = NV2APbMaskOf<L>;
  constexpr int N = NV2A_PB_LANE_COUNT<L>;
  L diffuse[4];
#pragma GCC unroll 4
  for (int c = 0; c < 4; c++) diffuse[c] = weigh(b, sp.diffuse[c]);
  M packed = pack_lanes(diffuse);
  if (t.stage0_valid) {
    const L s = weigh(b, sp.st[0]) / iw;
    const L tt = weigh(b, sp.st[1]) / iw;
    L tf[4], lit[4];
    const M fetched = fetch_lanes(t.tex[0], texel_coords(s), texel_coords(tt), live, tf);
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++) lit[c] = tf[c] * diffuse[c];
    packed = (fetched & pack_lanes(lit)) | (~fetched & packed);
  }
  memcpy(colour, &packed, sizeof packed);
  for (int k = 0; k < N; k++) alpha[k] = colour[k] >> 24;
}

// One lane's texel of stage i (modes 1 to 3) from its coordinates.
template <typename L>
void stage_texel(const Tri& t, int i, const L coords[4], int k, float out[4]) {
  const NV2APbTexFetch& f = t.tex[i];
  if (t.modes[i] == 3) {
    const float c[4] = {coords[0][k], coords[1][k], coords[2][k], coords[3][k]};
    if (f.stage->cubemap) cube_sample(f, c, out);
    else sample(f, c[0], c[1], 0, out);
    return;
  }
  const float q = coords[3][k] == 0 ? 1 : coords[3][k];
  sample(f, coords[0][k] / q, coords[1][k] / q, 0, out);  // modes 1 and 2
}

// The combiners' inputs of group g's live lanes (bit k: lane k) in a file of
// G groups: the shaded stages' values, diffuse, specular and fog. Returns
// the lanes that stay live (a stage in clip mode discards).
template <int G, typename L>
inline __attribute__((always_inline)) uint32_t combiner_inputs(const Tri& t, const Splats<L>& sp,
                                                               NV2APbRcFile<L, G>& file, int g, const L b[3],
                                                               const L& iw, uint32_t live,
                                                               LaterGathers* later = nullptr) {
  constexpr int N = NV2A_PB_LANE_COUNT<L>;
  const auto read = [&](int reg) { return (t.rc.reads >> reg & 1) != 0; };
  for (uint32_t stages = t.shaded_stages; stages; stages &= stages - 1) {
    const int i = __builtin_ctz(stages);
    L o[4];
    L* const to = file.reg(NV2A_RC_REG_TEX0 + i) + g;
    if constexpr (NV2A_PB_LANE_COUNT<L> == 8) {
      if (later) later->next_to = to;
    }
    L coords[4];  // those the stage's mode reads; the rest stay zero
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) coords[k] = t.coords[i] >> k & 1 ? weigh(b, sp.coords[i][k]) / iw : L{};
    switch (t.modes[i]) {
      case 0:
        o[0] = o[1] = o[2] = L{};
        o[3] = nv2a_pb_splat<L>(1);
        break;
      case 1:
      case 2:
        if (!t.tex[i].bilinear) {
          if (t.q_one >> i & 1) {
            // iw / iw is 1 where iw is finite and not zero, else NaN (never
            // 0), and s / 1 is s; any NaN makes texel coordinate 0.
            using M = NV2APbMaskOf<L>;
            const L size = reinterpret_cast<L>(reinterpret_cast<const M&>(iw) & 0x7FFFFFFF);
            const M one = (size < __builtin_inff()) & (size > 0.0f);
            const L nan = nv2a_pb_splat<L>(__builtin_nanf(""));
            nearest_lanes(t.tex[i], nv2a_pb_select<L>(one, coords[0], nan), nv2a_pb_select<L>(one, coords[1], nan),
                          live, o, later);
            break;
          }
          const L q = nv2a_pb_select<L>(coords[3] == 0.0f, nv2a_pb_splat<L>(1), coords[3]);
          nearest_lanes(t.tex[i], coords[0] / q, coords[1] / q, live, o, later);
          break;
        }
        [[fallthrough]];
      case 3:
        if (t.modes[i] == 3 && !t.tex[i].bilinear && !t.tex[i].stage->cubemap) {
          nearest_lanes(t.tex[i], coords[0], coords[1], live, o, later);
          break;
        }
        o[0] = o[1] = o[2] = o[3] = L{};
        for (int k = 0; k < N; k++) {
          if (!(live >> k & 1)) continue;
          float texel[4];
          stage_texel(t, i, coords, k, texel);
          for (int c = 0; c < 4; c++) o[c][k] = texel[c];
        }
        break;
      case 4:
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) o[c] = nv2a_pb_clamp(coords[c], 0.0f, 1.0f);
        break;
      case 5:
        o[0] = o[1] = o[2] = o[3] = L{};
        for (int c = 0; c < 4; c++) {
          const bool set = (x.stage_clip >> (4 * i + c)) & 1;
          const NV2APbMaskOf<L> gone = set ? coords[c] >= 0.0f : coords[c] < 0.0f;
          for (int k = 0; k < N; k++)
            if (gone[k]) live &= ~(1u << k);
        }
        if (!live) return 0;
        break;
      default: o[0] = o[1] = o[2] = o[3] = L{}; break;
    }
    if constexpr (NV2A_PB_LANE_COUNT<L> == 8) {
      if (later && !later->next_to) continue;  // the fetch waits in later, which fills the stage's slots
      if (later) later->next_to = nullptr;
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; c++) to[c * G] = o[c];
  }
  // An alpha nothing reads is left as it is.
  const auto components = [&](int reg) { return t.rc.alpha_reads >> reg & 1 ? 4 : 3; };
  if (read(NV2A_RC_REG_DIFFUSE)) {
    L* diffuse = file.reg(NV2A_RC_REG_DIFFUSE) + g;
    const int n = components(NV2A_RC_REG_DIFFUSE);
#pragma GCC unroll 4
    for (int c = 0; c < n; c++) diffuse[c * G] = weigh(b, sp.diffuse[c]);
  }
  if (read(NV2A_RC_REG_SPECULAR)) {
    L* specular = file.reg(NV2A_RC_REG_SPECULAR) + g;
    const int n = components(NV2A_RC_REG_SPECULAR);
#pragma GCC unroll 4
    for (int c = 0; c < n; c++) specular[c * G] = weigh(b, sp.specular[c]);
  }
  if (read(NV2A_RC_REG_FOG)) {
    L* fog = file.reg(NV2A_RC_REG_FOG) + g;
    for (int c = 0; c < 3; c++) fog[c * G] = nv2a_pb_splat<L>(t.fog_colour[c]);
    if (components(NV2A_RC_REG_FOG) == 4) fog[3 * G] = weigh(b, sp.fog);
  }
  return live;
}

// Colours of a group from the combiners' output (out[c * G]), and its alpha
// bytes when the alpha test runs.
template <int G, typename L>
inline __attribute__((always_inline)) void combiner_colours(const Tri& t, const L* out, uint32_t* colour,
                                                            uint32_t* alpha) {
  using M = NV2APbMaskOf<L>;
  const L o[4] = {out[0], out[G], out[2 * G], out[3 * G]};
  const M packed = pack_unit_lanes(o);
  memcpy(colour, &packed, sizeof packed);
  if (t.alpha_test) {
    // The alpha byte is round() of the alpha (0 to 1) times 255, halves
    // away from zero.
    const L a = o[3] * 255.0f;
    const M whole = __builtin_convertvector(a, M);
    const M rounded = whole - (a - __builtin_convertvector(whole, L) >= 0.5f);
    memcpy(alpha, &rounded, sizeof rounded);
  }
}

// Colours of the live lanes (bit k: lane k); returns the lanes that stay
// live (a stage in clip mode discards).
template <typename L>
inline __attribute__((always_inline)) uint32_t shade_lanes(const Tri& t, const Splats<L>& sp, NV2APbRcFile<L>& file,
                                                           const L b[3], const L& iw, uint32_t live, uint32_t* colour,
                                                           uint32_t* alpha) {
  if (!t.combiners) {
    fixed_lanes(t, sp, b, iw, live, colour, alpha);
    return live;
  }
  live = combiner_inputs(t, sp, file, 0, b, iw, live);
  if (!live) return 0;
  L out[4];
  nv2a_rc_run_file(&t.rc, &file, out);
  combiner_colours<1>(t, out, colour, alpha);
  return live;
}

// An edge's value at pixel px of a row, as the lanes work it out.
struct RowEdge {
  float r, p, d;
  float at(int64_t px) const { return r - ((static_cast<float>(px) + 0.5f) - p) * d; }
};

// The pixels of a row [*lo, *hi) (within [x0, x1)) outside which no pixel is
// inside. Along a row every rounded step of an edge's value keeps the order,
// so where it is >= 0 (or <= 0) is a run at one end of the row; the inside
// pixels are the runs where all three are >= 0 and where all three are <= 0.
void row_span(const RowEdge (&e)[3], int64_t x0, int64_t x1, int64_t* lo, int64_t* hi) {
  *lo = x1;
  *hi = x0;
  for (const bool at_least : {true, false}) {
    int64_t a = x0, b = x1;  // the run of this sign so far
    for (const RowEdge& edge : e) {
      const auto holds = [&](int64_t px) {
        const float v = edge.at(px);
        return at_least ? v >= 0 : v <= 0;
      };
      const bool first = holds(x0), last = holds(x1 - 1);
      if (first && last) continue;
      if (!first && !last) {
        a = x1;
        break;
      }
      // The border between holding and not, by halves: holds(l) != holds(h).
      int64_t l = x0, h = x1 - 1;
      while (h - l > 1) {
        const int64_t m = l + (h - l) / 2;
        (holds(m) == first ? l : h) = m;
      }
      if (first)
        b = std::min(b, h);
      else
        a = std::max(a, h);
    }
    if (a < b) {
      *lo = std::min(*lo, a);
      *hi = std::max(*hi, b);
    }
  }
}

// A group of pixels inside the triangle that passed the depth test: its
// barycentric weights and depths.
template <typename L>
struct Group {
  L b[3], z;
  int64_t px0;
  uint32_t live;
  int count;
};

// The edge values are the rasteriser's own expressions, a row's pixels a
// register at a time; the parts that stay the same along a row are worked
// out once per row (the same operations, so the same values).
template <typename L>
inline __attribute__((always_inline)) void shade_triangle_lanes(Tri& t, uint32_t* passed) {
  constexpr int N = NV2A_PB_LANE_COUNT<L>;
  const float *p0 = t.v[0][0], *p1 = t.v[1][0], *p2 = t.v[2][0];
  const bool colour_on = (x.color_mask & 0x01010101u) != 0;
  const bool shaded = colour_on || x.alpha_enable;
  const bool alpha_test = t.alpha_test;
  const float alpha_ref = static_cast<float>(x.alpha_ref & 0xFF);
  const float dx0 = p2[0] - p1[0], dy0 = p2[1] - p1[1];
  const float dx1 = p1[0] - p0[0], dy1 = p1[1] - p0[1];
  const float dx2 = p0[0] - p2[0], dy2 = p0[1] - p2[1];
  L step;
  for (int k = 0; k < N; k++) step[k] = static_cast<float>(k);
  NV2APbRcFile<L> file;
  if (t.combiners) nv2a_rc_start_file(&t.rc, &file);
  // Groups of a row run through the combiners together where the program
  // allows it and the box is wide enough to fill them.
  constexpr int G = 4;
  static_assert(4 * G <= LaterGathers::MAX, "a gathered fetch per stage and group");
  const bool grouped = shaded && t.groups_fit && t.x1 - t.x0 >= G * N;
  NV2APbRcFile<L, G> gfile;
  if (grouped) nv2a_rc_start_groups(&t.rc, &gfile);
  Splats<L> sp;
  const float(*const* v)[4] = t.v;
  const uint32_t reads = t.combiners ? t.rc.reads : 1u << NV2A_RC_REG_DIFFUSE;  // the fixed path reads diffuse
  for (int c = 0; c < 4; c++) {
    if (reads >> NV2A_RC_REG_DIFFUSE & 1) splat3(sp.diffuse[c], v[0][1][c], v[1][1][c], v[2][1][c]);
    if (reads >> NV2A_RC_REG_SPECULAR & 1) splat3(sp.specular[c], v[0][2][c], v[1][2][c], v[2][2][c]);
  }
  for (uint32_t stages = t.combiners ? t.shaded_stages : 0; stages; stages &= stages - 1) {
    const int i = __builtin_ctz(stages);
    for (int k = 0; k < 4; k++)
      if (t.coords[i] >> k & 1) splat3(sp.coords[i][k], t.tc[0][i][k], t.tc[1][i][k], t.tc[2][i][k]);
  }
  splat3(sp.fog, t.fog[0], t.fog[1], t.fog[2]);
  for (int k = 0; k < 2; k++) splat3(sp.st[k], t.st[0][k], t.st[1][k], t.st[2][k]);
  splat3(sp.iw, t.iw[0], t.iw[1], t.iw[2]);
  splat3(sp.z, p0[2], p1[2], p2[2]);
  // Wide boxes look for each row's span first (the values of finite
  // vertices below 2^24 stay finite, which the ordering needs).
  bool spans = t.x1 - t.x0 > 8 * N;
  for (const float* p : {p0, p1, p2})
    for (int c = 0; c < 2; c++) spans &= std::fabs(p[c]) < 16777216.0f;
  for (int64_t py = t.y0; py < t.y1; py++) {
    const float qy = static_cast<float>(py) + 0.5f;
    const float r0 = (qy - p1[1]) * dx0, r1 = (qy - p0[1]) * dx1, r2 = (qy - p2[1]) * dx2;
    float* depth_row = t.depth ? &t.depth[py * NV2A_PB_DEPTH_SIDE] : nullptr;
    int64_t from = t.x0, to = t.x1;
    if (spans) {
      const RowEdge e[3] = {{r0, p1[0], dy0}, {r1, p0[0], dy1}, {r2, p2[0], dy2}};
      row_span(e, t.x0, t.x1, &from, &to);
      if (from >= to) continue;
      from = t.x0 + (from - t.x0) / N * N;  // the groups stay where they were
    }
    // Up to G groups of the row at a time: their edges and depth tests; then,
    // grouped, the combiners' inputs of each, the gathered texels of all and
    // one run of the combiners for all; then each group's pixels in order.
    // Each step is a short loop over independent groups, which the processor
    // overlaps (one group's work start to end is a long chain of dependent
    // steps: about a third of the time in the textured-triangle benchmark).
    for (int64_t batch_at = from; batch_at < to;) {
      Group<L> groups[G];
      int n_groups = 0;
      for (; batch_at < to && n_groups < G; batch_at += N) {
        const int64_t px0 = batch_at;
        // Pixel indices below 2^24 are exact in float, so the sum is the index.
        const L qx = (nv2a_pb_splat<L>(static_cast<float>(px0)) + step) + 0.5f;
        const L e0 = r0 - (qx - p1[0]) * dy0;
        const L e1 = r1 - (qx - p0[0]) * dy1;
        const L e2 = r2 - (qx - p2[0]) * dy2;
        const NV2APbMaskOf<L> in = ((e0 >= 0.0f) & (e1 >= 0.0f) & (e2 >= 0.0f)) |
                                   ((e0 <= 0.0f) & (e1 <= 0.0f) & (e2 <= 0.0f));
        const int count = static_cast<int>(std::min<int64_t>(N, t.x1 - px0));
        const uint32_t inside = lane_bits(in) & ((1u << count) - 1);
        if (!inside) continue;
        Group<L>& g = groups[n_groups];
        g.b[0] = e0 / t.area;
        g.b[1] = e2 / t.area;
        g.b[2] = e1 / t.area;
        g.z = L{};
        if (depth_row) g.z = weigh(g.b, sp.z);
        uint32_t live = inside;
        if (depth_row && x.depth_enable)
          for (int k = 0; k < count; k++)
            if ((live >> k & 1) && !compare(x.depth_func, g.z[k], depth_row[px0 + k])) {
              rs.depth_failed++;
              live &= ~(1u << k);
            }
        if (!live) continue;
        g.px0 = px0;
        g.count = count;
        g.live = live;
        n_groups++;
      }
      L grouped_out[4 * G];
      if (grouped && n_groups) {
        uint32_t any = 0;
        LaterGathers later;
        for (int gi = 0; gi < n_groups; gi++) {
          Group<L>& g = groups[gi];
          g.live = combiner_inputs(t, sp, gfile, gi, g.b, weigh(g.b, sp.iw), g.live, &later);
          any |= g.live;
        }
        if constexpr (N == 8)
          for (int k = 0; k < later.count; k++) {
            NV2APbLanes8 texels[4];
            gather_unpack8(later.base[k], later.index[k], later.or_bits[k], texels);
#pragma GCC unroll 4
            for (int c = 0; c < 4; c++) later.to[k][c * G] = texels[c];
          }
        if (any) nv2a_rc_run_file(&t.rc, &gfile, grouped_out);
      }
      for (int gi = 0; gi < n_groups; gi++) {
        const Group<L>& g = groups[gi];
        const int64_t px0 = g.px0;
        const int count = g.count;
        uint32_t live = g.live;
        uint32_t colour[N] = {}, alpha[N] = {};
        if (grouped) {
          if (!live) continue;
          combiner_colours<G>(t, grouped_out + gi, colour, alpha);
        } else if (shaded) {
          live = shade_lanes(t, sp, file, g.b, weigh(g.b, sp.iw), live, colour, alpha);
        }
        if (shaded && alpha_test)
          for (int k = 0; k < count; k++)
            if ((live >> k & 1) && !compare(x.alpha_func, static_cast<float>(alpha[k]), alpha_ref))
              live &= ~(1u << k);
        if (depth_row && x.depth_mask)
          for (int k = 0; k < count; k++)
            if (live >> k & 1) depth_row[px0 + k] = g.z[k];
        const uint32_t n = static_cast<uint32_t>(__builtin_popcount(live));
        if (x.pixel_count_enable) *passed += n;
        if (!colour_on) continue;
        rs.pixels += n;
        const uint32_t ux = static_cast<uint32_t>(px0), uy = static_cast<uint32_t>(py);
        if (t.pixels) {
          if (N == 8 && t.plain)
            store_pixels8(t.pixels + uint64_t(uy) * x.color_pitch + uint64_t(ux) * 4, live, colour);
          else
            nv2a_pb_write_pixels_at(t.pixels, t.bpp, ux, uy, live, colour);
          continue;
        }
        for (int k = 0; k < count; k++)
          if (live >> k & 1) nv2a_pb_write_pixel(t.bpp, ux + static_cast<uint32_t>(k), uy, colour[k]);
      }
    }
  }
}

void shade_triangle_lanes4(Tri& t, uint32_t* passed) { shade_triangle_lanes<NV2APbLanes4>(t, passed); }

// Everything inlined (flatten), so the lanes are AVX2 code (with the fused
// multiply-add of the gathered fetch's unpack; the build never contracts).
__attribute__((target("avx2,fma"), flatten)) void shade_triangle_lanes8(Tri& t, uint32_t* passed) {
  shade_triangle_lanes<NV2APbLanes8>(t, passed);
}

// The eight-lane path also multiplies and adds fused (nv2a_pb_unpack_lanes8).
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// The stages a triangle samples, resolved once, and the combiners decoded.
void resolve_stages(Tri& t) {
  if (!t.combiners) {
    if (t.stage0_valid) nv2a_pb_tex_resolve(&x.stages[0], &t.tex[0]);
    return;
  }
  nv2a_rc_prepare(&x.rc, &t.rc);
  for (int i = 0; i < 4; i++) {
    const uint32_t mode = (x.rc.stage_program >> (5 * i)) & 0x1F;
    t.modes[i] = mode;
    if (mode >= 1 && mode <= 3) nv2a_pb_tex_resolve(&x.stages[i], &t.tex[i]);
    // Modes 1 and 2 divide s and t by q; mode 3 reads r only for a cube map;
    // modes 4 and 5 read all four.
    if ((mode == 1 || mode == 2) && !t.tex[i].bilinear && t.v[0][4 + i][3] == 1.0f && t.v[1][4 + i][3] == 1.0f &&
        t.v[2][4 + i][3] == 1.0f) {
      t.q_one |= 1u << i;
      t.coords[i] = 0b0011;
    } else if (mode == 1 || mode == 2)
      t.coords[i] = 0b1011;
    else if (mode == 3)
      t.coords[i] = t.tex[i].stage->cubemap ? 0b0111 : 0b0011;
    else if (mode == 4 || mode == 5)
      t.coords[i] = 0b1111;
    if ((t.rc.reads >> (NV2A_RC_REG_TEX0 + i) & 1) || mode == 5) t.shaded_stages |= 1u << i;
  }
}

bool groups_fit(const Tri& t) {
  if (!t.combiners || !t.rc.all_simple) return false;
  const uint64_t base = nv2a_pb_guest_address(x.color_offset);
  const uint64_t first = base + uint64_t(t.y0) * x.color_pitch + uint64_t(t.x0) * t.bpp;
  const uint64_t end = base + uint64_t(t.y1 - 1) * x.color_pitch + uint64_t(t.x1) * t.bpp;
  for (uint32_t stages = t.shaded_stages; stages; stages &= stages - 1) {
    const int i = __builtin_ctz(stages);
    if (t.modes[i] < 1 || t.modes[i] > 3) continue;
    const NV2APbTexFetch& f = t.tex[i];
    if (!f.gather) return false;
    const uint64_t from = f.address, to = from + uint64_t(f.width) * f.height * 4;
    if (from < end && first < to) return false;
  }
  return true;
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
  t.alpha_test = x.alpha_enable && x.alpha_func >= 0x0200 && x.alpha_func <= 0x0206;
  t.plain = nv2a_pb_plain_stores(t.bpp);
  t.groups_fit = groups_fit(t);
  rs.drawn++;
  uint32_t passed = 0;
  if (has_avx2()) shade_triangle_lanes8(t, &passed);
  else shade_triangle_lanes4(t, &passed);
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

__attribute__((target("avx2,fma"))) void nv2a_pb_unpack_lanes8(const NV2APbMask8& words, NV2APbLanes8 out[4]) {
  unpack8(words, out);
}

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
