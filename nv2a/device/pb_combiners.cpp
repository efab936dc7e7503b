// The CPU executor's register combiners on float colours: up to eight general
// stages of two products and a sum or multiplexer, then the final combiner.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "nv2a/device/pb_private.h"

namespace {

enum : unsigned {
  REG_ZERO = 0,
  REG_C0 = 1,
  REG_C1 = 2,
  REG_FOG = NV2A_RC_REG_FOG,
  REG_DIFFUSE = NV2A_RC_REG_DIFFUSE,
  REG_SPECULAR = NV2A_RC_REG_SPECULAR,
  REG_TEX0 = NV2A_RC_REG_TEX0,
  REG_R0 = 12,
  REG_SPEC_R0 = 14,
  REG_EF = 15,
};

struct UnpackEntry {
  uint32_t word;
  bool used;
  float v[4];
};
thread_local UnpackEntry t_unpacked[16];

// The combiners run on one pixel (float) or on several side by side
// (pb_lanes.h) through the same template; the helpers below are std::max,
// std::min, std::clamp and ?: for both.
#pragma GCC diagnostic ignored "-Wpsabi"  // lane values never leave this file by value

constexpr float sel(bool m, float a, float b) { return m ? a : b; }
template <typename L>
inline __attribute__((always_inline)) L sel(const NV2APbMaskOf<L>& m, const L& a, const L& b) {
  return nv2a_pb_select<L>(m, a, b);
}
template <typename T>
constexpr __attribute__((always_inline)) T splat(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return nv2a_pb_splat<T>(v);
  }
}
template <typename T>
constexpr __attribute__((always_inline)) T vmax(const T& a, const T& b) { return sel(a < b, b, a); }
template <typename T>
constexpr __attribute__((always_inline)) T vmin(const T& a, const T& b) { return sel(b < a, b, a); }
template <typename T>
inline __attribute__((always_inline)) T vclamp(const T& v, float lo, float hi) {
  if constexpr (std::is_same_v<T, float>) {
    return sel(v < lo, lo, sel(hi < v, hi, v));
  } else {
    return nv2a_pb_clamp(v, lo, hi);
  }
}

template <unsigned M, typename T>
constexpr __attribute__((always_inline)) T map_in(const T& x) {
  const T zero = splat<T>(0.0f);
  if constexpr (M == 0) return vmax(zero, x);
  if constexpr (M == 1) return sel(x < 0, splat<T>(1.0f), 1.0f - vmin(splat<T>(1.0f), x));
  if constexpr (M == 2) return 2 * vmax(zero, x) - 1;
  if constexpr (M == 3) return 1 - 2 * vmax(zero, x);
  if constexpr (M == 4) return vmax(zero, x) - 0.5f;
  if constexpr (M == 5) return 0.5f - vmax(zero, x);
  if constexpr (M == 6) return x;
  return -x;
}

template <unsigned M, typename T>
inline __attribute__((always_inline)) T map_out(const T& in) {
  T x = in;
  if constexpr (M == 1) x -= 0.5f;
  if constexpr (M == 2) x *= 2;
  if constexpr (M == 3) x = 2 * (x - 0.5f);
  if constexpr (M == 4) x *= 4;
  if constexpr (M == 6) x /= 2;
  return vclamp(x, -1.0f, 1.0f);
}

// The mapping is chosen once per input or output, not per component: fn
// gets it as a compile-time constant.
template <typename Fn>
constexpr __attribute__((always_inline)) void with_mapping(unsigned m, Fn fn) {
  switch (m) {
    case 0: fn(std::integral_constant<unsigned, 0>{}); break;
    case 1: fn(std::integral_constant<unsigned, 1>{}); break;
    case 2: fn(std::integral_constant<unsigned, 2>{}); break;
    case 3: fn(std::integral_constant<unsigned, 3>{}); break;
    case 4: fn(std::integral_constant<unsigned, 4>{}); break;
    case 5: fn(std::integral_constant<unsigned, 5>{}); break;
    case 6: fn(std::integral_constant<unsigned, 6>{}); break;
    default: fn(std::integral_constant<unsigned, 7>{}); break;
  }
}

template <typename T>
constexpr T map_input(const T& x, unsigned mapping) {
  T y{};
  with_mapping(mapping, [&](auto m) { y = map_in<decltype(m)::value>(x); });
  return y;
}

template <typename T>
T map_output(const T& x, unsigned mapping) {
  T y{};
  with_mapping(mapping, [&](auto m) { y = map_out<decltype(m)::value>(x); });
  return y;
}

// Three components through one output mapping.
template <typename T>
inline __attribute__((always_inline)) void map_output3(const T in[3], unsigned mapping, T out[3]) {
  with_mapping(mapping, [&](auto m) {
    for (int c = 0; c < 3; c++) out[c] = map_out<decltype(m)::value>(in[c]);
  });
}

NV2APbRcInput input_of(uint32_t word, int which) {
  const uint32_t d = word >> (24 - 8 * which) & 0xFF;
  return {static_cast<uint8_t>(d & 15), static_cast<uint8_t>(d >> 4 & 1), static_cast<uint8_t>(d >> 5 & 7)};
}

template <typename T>
using Vec = T[4];

// The zero register through each input mapping (nothing writes it).
struct MappedZero {
  float v[8];
  constexpr MappedZero() : v() {
    for (unsigned m = 0; m < 8; m++) v[m] = map_input(0.0f, m);
  }
};
constexpr MappedZero MAPPED_ZERO{};

// A colour input: three components (the alpha replicated when asked).
template <typename T>
inline __attribute__((always_inline)) void colour_input(const Vec<T>* regs, NV2APbRcInput in, T out[3]) {
  if (in.reg == REG_ZERO) {
    out[0] = out[1] = out[2] = splat<T>(MAPPED_ZERO.v[in.mapping]);
    return;
  }
  const T* r = regs[in.reg];
  const T v[3] = {in.alpha ? r[3] : r[0], in.alpha ? r[3] : r[1], in.alpha ? r[3] : r[2]};
  with_mapping(in.mapping, [&](auto m) {
    for (int c = 0; c < 3; c++) out[c] = map_in<decltype(m)::value>(v[c]);
  });
}

// An alpha input: the alpha when asked, else the blue.
template <typename T>
inline T alpha_input(const Vec<T>* regs, NV2APbRcInput in) {
  if (in.reg == REG_ZERO) return splat<T>(MAPPED_ZERO.v[in.mapping]);
  return map_input(regs[in.reg][in.alpha ? 3 : 2], in.mapping);
}

template <typename T>
inline void set_rgb(Vec<T>* regs, unsigned reg, const T v[3]) {
  if (reg == REG_ZERO) return;
  for (int c = 0; c < 3; c++) regs[reg][c] = v[c];
}

template <typename T>
inline void set_alpha(Vec<T>* regs, unsigned reg, const T& a) {
  if (reg != REG_ZERO) regs[reg][3] = a;
}

template <typename T>
inline void set_constant(Vec<T>* regs, unsigned reg, const float v[4]) {
  for (int c = 0; c < 4; c++) regs[reg][c] = splat<T>(v[c]);
}

inline bool choose_ab(float a, bool half) {
  if (half) return a < 0.5f;
  const float scaled = a * 255.0f;
  // The integer part decides; values an int cannot hold count as even.
  const long long whole = scaled > -1e9f && scaled < 1e9f ? static_cast<long long>(scaled) : 0;
  return whole % 2 == 0;
}

// choose_ab lane by lane: within +-1e9 the integer part fits 32 bits.
template <typename L>
inline __attribute__((always_inline)) NV2APbMaskOf<L> choose_ab(const L& a, bool half) {
  if (half) return a < 0.5f;
  const L scaled = a * 255.0f;
  const L in_range = sel((scaled > -1e9f) & (scaled < 1e9f), scaled, L{});
  const NV2APbMaskOf<L> whole = __builtin_convertvector(in_range, NV2APbMaskOf<L>);
  return (whole & 1) == 0;
}

// A stage's colour results into their destinations, the products' blue
// into alpha where asked.
template <typename T>
inline __attribute__((always_inline)) void store_colour(const NV2APbRcStage& st, Vec<T>* regs, const T ab[3],
                                                        const T cd[3], const T sum[3]) {
  if (st.ab_reg) {
    set_rgb(regs, st.ab_reg, ab);
    if (st.ab_blue_alpha) set_alpha(regs, st.ab_reg, ab[2]);
  }
  if (st.cd_reg) {
    set_rgb(regs, st.cd_reg, cd);
    if (st.cd_blue_alpha) set_alpha(regs, st.cd_reg, cd[2]);
  }
  if (st.sum_reg) set_rgb(regs, st.sum_reg, sum);
}

// A simple stage's colour input component c (colour_input's value).
template <typename T>
inline __attribute__((always_inline)) T simple_input(const Vec<T>* regs, NV2APbRcInput in, int c) {
  if (in.reg == REG_ZERO) return splat<T>(MAPPED_ZERO.v[in.mapping]);
  return map_in<0>(regs[in.reg][in.alpha ? 3 : c]);
}

// general_stage for a simple stage: the same operations, a component at a
// time, every input read before the first store.
template <typename T>
inline __attribute__((always_inline)) void simple_stage(const NV2APbRcStage& st, Vec<T>* regs) {
  T ab[3], cd[3], sum[3];
  for (int c = 0; c < 3; c++) {
    T p{}, q{};
    if (st.need_p) p = simple_input(regs, st.colour[0], c) * simple_input(regs, st.colour[1], c);
    if (st.need_q) q = simple_input(regs, st.colour[2], c) * simple_input(regs, st.colour[3], c);
    ab[c] = map_out<0>(p);
    cd[c] = map_out<0>(q);
    sum[c] = map_out<0>(p + q);
  }
  store_colour(st, regs, ab, cd, sum);
}

// Products and sums whose every destination is the zero register are not
// worked out: nothing could read them. On a register file (slots), simple
// stages read their prepared slots.
template <typename T>
void general_stage(const NV2APbRcPlan& plan, const NV2APbRcStage& st, Vec<T>* regs) {
  using Mask = decltype(T{} < T{});
  if (st.reads_constants) {
    set_constant(regs, REG_C0, st.c0);
    set_constant(regs, REG_C1, st.c1);
  }
  if (st.simple) {
    simple_stage(st, regs);
    return;
  }
  Mask ab_chosen{};
  if (st.need_choice) ab_chosen = choose_ab(regs[REG_R0][3], plan.mux_half);
  T in[4][3], ain[4];
  for (int k = 0; k < 4; k++) {
    if (k < 2 ? st.need_p : st.need_q) colour_input(regs, st.colour[k], in[k]);
    if (k < 2 ? st.need_pa : st.need_qa) ain[k] = alpha_input(regs, st.alpha[k]);
  }
  if (st.need_p || st.need_q) {
    T p[3], q[3], ab[3], cd[3], sum[3];  // a sum needs both products
    if (st.need_p) {
      if (st.ab_dot) {
        const T dot = in[0][0] * in[1][0] + in[0][1] * in[1][1] + in[0][2] * in[1][2];
        for (int c = 0; c < 3; c++) p[c] = dot;
      } else {
        for (int c = 0; c < 3; c++) p[c] = in[0][c] * in[1][c];
      }
    }
    if (st.need_q) {
      if (st.cd_dot) {
        const T dot = in[2][0] * in[3][0] + in[2][1] * in[3][1] + in[2][2] * in[3][2];
        for (int c = 0; c < 3; c++) q[c] = dot;
      } else {
        for (int c = 0; c < 3; c++) q[c] = in[2][c] * in[3][c];
      }
    }
    if (st.ab_reg) map_output3(p, st.cmap, ab);
    if (st.cd_reg) map_output3(q, st.cmap, cd);
    if (st.sum_reg) {
      T r[3];
      for (int c = 0; c < 3; c++) r[c] = st.mux ? sel(ab_chosen, p[c], q[c]) : p[c] + q[c];
      map_output3(r, st.cmap, sum);
    }
    store_colour(st, regs, ab, cd, sum);
  }
  if (st.need_pa || st.need_qa) {
    const T pa = st.need_pa ? ain[0] * ain[1] : T{}, qa = st.need_qa ? ain[2] * ain[3] : T{};
    set_alpha(regs, st.a_ab_reg, map_output(pa, st.amap));
    set_alpha(regs, st.a_cd_reg, map_output(qa, st.amap));
    if (st.a_sum_reg)
      set_alpha(regs, st.a_sum_reg, map_output(st.a_mux ? sel(ab_chosen, pa, qa) : pa + qa, st.amap));
  }
}

template <typename T>
void final_combiner(const NV2APbRcPlan& plan, Vec<T>* regs, T out[4]) {
  set_constant(regs, REG_C0, plan.final_c0);
  set_constant(regs, REG_C1, plan.final_c1);
  const uint32_t w1 = plan.final1;
  for (int c = 0; c < 3; c++) {
    const T s = w1 & 0x40 ? 1 - regs[REG_SPECULAR][c] : regs[REG_SPECULAR][c];
    const T r = w1 & 0x20 ? 1 - regs[REG_R0][c] : regs[REG_R0][c];
    regs[REG_SPEC_R0][c] = w1 & 0x80 ? vclamp(s + r, 0.0f, 1.0f) : s + r;
  }
  regs[REG_SPEC_R0][3] = T{};
  T e[3], f[3];
  colour_input(regs, plan.final_e, e);
  colour_input(regs, plan.final_f, f);
  for (int c = 0; c < 3; c++) regs[REG_EF][c] = e[c] * f[c];
  regs[REG_EF][3] = T{};
  T in[4][3];
  for (int k = 0; k < 4; k++) colour_input(regs, plan.final_in[k], in[k]);
  for (int c = 0; c < 3; c++) out[c] = in[0][c] * in[1][c] + (1 - in[0][c]) * in[2][c] + in[3][c];
  out[3] = alpha_input(regs, plan.final_alpha);
}

constexpr uint32_t ZEROED = NV2A_RC_ZEROED;
static_assert(REG_R0 == NV2A_RC_REG_R0);

template <typename T>
inline void zero_registers(Vec<T>* regs, uint32_t which) {
  T zero{};
  if constexpr (!std::is_same_v<T, float>) zero = nv2a_pb_bound<T>(0.0f);  // plain stores, not a string store
  for (; which; which &= which - 1)
    for (int c = 0; c < 4; c++) regs[__builtin_ctz(which)][c] = zero;
}

// R0, the stages and the final combiner on registers whose inputs are
// filled.
template <typename T>
inline __attribute__((always_inline)) void reset_r0(const NV2APbRcPlan* plan, Vec<T>* regs) {
  for (int c = 0; c < 3; c++) regs[REG_R0][c] = T{};
  regs[REG_R0][3] = plan->r0_alpha_from_tex0 ? regs[REG_TEX0][3] : splat<T>(1.0f);
}

template <typename T>
inline __attribute__((always_inline)) void finish(const NV2APbRcPlan* plan, Vec<T>* regs, T out[4]) {
  if (!plan->final_on) {
    for (int c = 0; c < 4; c++) out[c] = regs[REG_R0][c];
  } else {
    final_combiner(*plan, regs, out);
  }
  // NaN gives 0: it fails both comparisons of the clamp and is then replaced.
  for (int c = 0; c < 4; c++) out[c] = sel(out[c] != out[c], T{}, vclamp(out[c], 0.0f, 1.0f));
}

template <typename T>
void run(const NV2APbRcPlan* plan, const T diffuse[4], const T specular[4], const T fog[4], const T tex[4][4],
         T out[4]) {
  // Only registers some input may read are filled: those the inputs do not
  // fill start at zero; C0 and C1 are set by each stage that reads them.
  Vec<T> regs[16];
  const uint32_t reads = plan->reads;
  zero_registers(regs, reads & ZEROED);
  const T* const inputs[] = {fog, diffuse, specular};
  for (int i = 0; i < 3; i++)
    if (reads >> (REG_FOG + i) & 1)
      for (int c = 0; c < 4; c++) regs[REG_FOG + i][c] = inputs[i][c];
  for (int t = 0; t < 4; t++)
    if (reads >> (REG_TEX0 + t) & 1)
      for (int c = 0; c < 4; c++) regs[REG_TEX0 + t][c] = tex[t][c];
  reset_r0(plan, regs);
  for (int i = 0; i < plan->stages; i++) general_stage(*plan, plan->stage[i], regs);
  finish(plan, regs, out);
}

// A kept file: the read registers no input fills stay zero from the start
// unless some stage writes them; the simple stages' constants are set once.
template <typename L>
void start_file(const NV2APbRcPlan* plan, NV2APbRcFile<L>* file) {
  zero_registers(reinterpret_cast<Vec<L>*>(file->slot), plan->reads & ZEROED);
  for (int m = 0; m < 8; m++) file->slot[NV2A_RC_SLOT_MAPPED_ZERO + m] = splat<L>(MAPPED_ZERO.v[m]);
  file->slot[NV2A_RC_SLOT_FLOOR_REG] = L{};
  file->slot[NV2A_RC_SLOT_FLOOR_CONSTANT] = splat<L>(-__builtin_inff());
}

// run on several pixels through a register file.
template <typename L>
inline __attribute__((always_inline)) void run_lanes(const NV2APbRcPlan* plan, const L diffuse[4], const L specular[4],
                                                     const L fog[4], const L tex[4][4], L out[4]) {
  NV2APbRcFile<L> file;
  start_file(plan, &file);
  const L* const inputs[] = {fog, diffuse, specular, tex[0], tex[1], tex[2], tex[3]};
  static constexpr int REGS[] = {REG_FOG,      REG_DIFFUSE,  REG_SPECULAR, REG_TEX0,
                                 REG_TEX0 + 1, REG_TEX0 + 2, REG_TEX0 + 3};
  for (int i = 0; i < 7; i++)
    if (plan->reads >> REGS[i] & 1) memcpy(file.reg(REGS[i]), inputs[i], 4 * sizeof(L));
  nv2a_rc_run_file(plan, &file, out);
}

// The general stage and the final combiner through a call that passes only
// pointers: GCC's flatten inlines it all the same, clang's inlines only the
// direct calls of the flattened function, and then every helper that returns
// lanes by value stays inside code built for one instruction set.
template <typename L>
void general_stage_of(const NV2APbRcPlan* plan, const NV2APbRcStage* st, NV2APbRcFile<L>* file) {
  general_stage(*plan, *st, reinterpret_cast<Vec<L>*>(file->slot));
}

template <typename L>
void final_of(const NV2APbRcPlan* plan, NV2APbRcFile<L>* file, L out[4]) {
  finish(plan, reinterpret_cast<Vec<L>*>(file->slot), out);
}

}  // namespace

bool g_nv2a_rc_no_simple_stages = false;

uint32_t nv2a_rc_unpack(uint32_t argb, float out[4]) {
  UnpackEntry& e = t_unpacked[(argb ^ argb >> 8 ^ argb >> 16 ^ argb >> 24) & 15];
  if (!e.used || e.word != argb) {
    e.word = argb;
    e.used = true;
    e.v[0] = static_cast<float>(argb >> 16 & 0xFF) / 255.0f;
    e.v[1] = static_cast<float>(argb >> 8 & 0xFF) / 255.0f;
    e.v[2] = static_cast<float>(argb & 0xFF) / 255.0f;
    e.v[3] = static_cast<float>(argb >> 24) / 255.0f;
  }
  memcpy(out, e.v, sizeof e.v);
  return argb >> 16 & 0xFF;
}

void nv2a_rc_prepare(const NV2APbCombiners* rc, NV2APbRcPlan* plan) {
  plan->stages = static_cast<int>(std::min<uint32_t>(rc->control & 0xFF, 8));
  plan->reads = 0;
  plan->writes = 0;
  plan->mux_half = (rc->control & 0x100) != 0;
  plan->r0_alpha_from_tex0 = (rc->stage_program & 0x1F) != 0;
  if (plan->r0_alpha_from_tex0) plan->reads |= 1u << REG_TEX0;
  for (int i = 0; i < plan->stages; i++) {
    NV2APbRcStage& st = plan->stage[i];
    nv2a_rc_unpack(rc->factor0[rc->control & 0x1000 ? i : 0], st.c0);
    nv2a_rc_unpack(rc->factor1[rc->control & 0x10000 ? i : 0], st.c1);
    for (int k = 0; k < 4; k++) {
      st.colour[k] = input_of(rc->color_icw[i], k);
      st.alpha[k] = input_of(rc->alpha_icw[i], k);
    }
    const uint32_t ocw = rc->color_ocw[i], aocw = rc->alpha_ocw[i];
    st.ab_reg = ocw >> 4 & 15;
    st.cd_reg = ocw & 15;
    st.sum_reg = ocw >> 8 & 15;
    st.cmap = ocw >> 15 & 7;
    st.ab_dot = ocw & 0x2000;
    st.cd_dot = ocw & 0x1000;
    st.mux = ocw & 0x4000;
    st.ab_blue_alpha = ocw & 0x80000;
    st.cd_blue_alpha = ocw & 0x40000;
    st.a_ab_reg = aocw >> 4 & 15;
    st.a_cd_reg = aocw & 15;
    st.a_sum_reg = aocw >> 8 & 15;
    st.amap = aocw >> 15 & 7;
    st.a_mux = aocw & 0x4000;
    st.need_p = st.ab_reg || st.sum_reg;
    st.need_q = st.cd_reg || st.sum_reg;
    st.need_pa = st.a_ab_reg || st.a_sum_reg;
    st.need_qa = st.a_cd_reg || st.a_sum_reg;
    st.need_choice = (st.mux && st.sum_reg) || (st.a_mux && st.a_sum_reg);
    uint32_t stage_reads = 0;
    for (int k = 0; k < 4; k++) {
      if (k < 2 ? st.need_p : st.need_q) stage_reads |= 1u << st.colour[k].reg;
      if (k < 2 ? st.need_pa : st.need_qa) stage_reads |= 1u << st.alpha[k].reg;
    }
    st.reads_constants = (stage_reads & (1u << REG_C0 | 1u << REG_C1)) != 0;
    plan->reads |= stage_reads;
    for (unsigned reg : {st.ab_reg, st.cd_reg, st.sum_reg, st.a_ab_reg, st.a_cd_reg, st.a_sum_reg})
      if (reg != REG_ZERO) plan->writes |= 1u << reg;
    if (st.reads_constants) plan->writes |= 1u << REG_C0 | 1u << REG_C1;
    for (int k = 0; k < 4; k++) {
      const NV2APbRcInput& in = st.colour[k];
      const bool constant = in.reg == REG_ZERO;
      st.floor_offset[k] = 32 * (constant ? NV2A_RC_SLOT_FLOOR_CONSTANT : NV2A_RC_SLOT_FLOOR_REG);
      for (int c = 0; c < 3; c++)
        st.in_offset[k][c] = static_cast<uint16_t>(
            32 * (constant ? NV2A_RC_SLOT_MAPPED_ZERO + in.mapping : 4 * in.reg + (in.alpha ? 3 : c)));
    }
    for (int k = 0; k < 4; k += 2) {
      const auto one = [&](const NV2APbRcInput& in) { return in.reg == REG_ZERO && MAPPED_ZERO.v[in.mapping] == 1.0f; };
      st.times_one[k / 2] = one(st.colour[k]) || one(st.colour[k + 1]);
      // With the constant 1 as the one factor the order of the two makes no
      // difference to the product.
      if (one(st.colour[k]) && !one(st.colour[k + 1])) {
        std::swap(st.floor_offset[k], st.floor_offset[k + 1]);
        std::swap(st.in_offset[k], st.in_offset[k + 1]);
      }
    }
    st.simple = !g_nv2a_rc_no_simple_stages && !st.ab_dot && !st.cd_dot && st.cmap == 0 && !st.need_pa &&
                !st.need_qa && !st.need_choice;
    for (int k = 0; k < 4; k++)
      if ((k < 2 ? st.need_p : st.need_q) && st.colour[k].reg != REG_ZERO && st.colour[k].mapping != 0)
        st.simple = false;
  }
  plan->final_on = rc->final0 != 0 || rc->final1 != 0;
  plan->all_simple = !plan->final_on;
  for (int i = 0; i < plan->stages; i++) plan->all_simple &= plan->stage[i].simple;
  nv2a_rc_unpack(rc->final_c0, plan->final_c0);
  nv2a_rc_unpack(rc->final_c1, plan->final_c1);
  plan->final1 = rc->final1;
  plan->final_e = input_of(rc->final1, 0);
  plan->final_f = input_of(rc->final1, 1);
  plan->final_alpha = input_of(rc->final1, 2);
  for (int k = 0; k < 4; k++) plan->final_in[k] = input_of(rc->final0, k);
  if (plan->final_on) {
    plan->writes |= 1u << REG_C0 | 1u << REG_C1 | 1u << REG_SPEC_R0 | 1u << REG_EF;
    plan->reads |= 1u << REG_SPECULAR | 1u << plan->final_e.reg | 1u << plan->final_f.reg |
                   1u << plan->final_alpha.reg;
    for (int k = 0; k < 4; k++) plan->reads |= 1u << plan->final_in[k].reg;
  }
  // A simple stage reads an alpha only through an input's alpha bit; the
  // general stages and the final combiner are taken to read every alpha.
  plan->alpha_reads = plan->final_on ? plan->reads : 0;
  for (int i = 0; i < plan->stages; i++) {
    const NV2APbRcStage& st = plan->stage[i];
    if (!st.simple) plan->alpha_reads = plan->reads;
    for (int k = 0; k < 4; k++)
      if ((k < 2 ? st.need_p : st.need_q) && st.colour[k].alpha) plan->alpha_reads |= 1u << st.colour[k].reg;
  }
}

void nv2a_rc_run(const NV2APbRcPlan* plan, const float diffuse[4], const float specular[4], const float fog[4],
                 const float tex[4][4], float out[4]) {
  run(plan, diffuse, specular, fog, tex, out);
}

void nv2a_rc_run_lanes(const NV2APbRcPlan* plan, const NV2APbLanes4 diffuse[4], const NV2APbLanes4 specular[4],
                       const NV2APbLanes4 fog[4], const NV2APbLanes4 tex[4][4], NV2APbLanes4 out[4]) {
  run_lanes(plan, diffuse, specular, fog, tex, out);
}

// Everything inlined (flatten), so the whole evaluation is AVX2 code.
__attribute__((target("avx2"), flatten)) void nv2a_rc_run_lanes(const NV2APbRcPlan* plan,
                                                                const NV2APbLanes8 diffuse[4],
                                                                const NV2APbLanes8 specular[4],
                                                                const NV2APbLanes8 fog[4],
                                                                const NV2APbLanes8 tex[4][4], NV2APbLanes8 out[4]) {
  run_lanes(plan, diffuse, specular, fog, tex, out);
}

void nv2a_rc_start_file(const NV2APbRcPlan* plan, NV2APbRcFile<NV2APbLanes4>* file) { start_file(plan, file); }

__attribute__((target("avx2"), flatten)) void nv2a_rc_start_file(const NV2APbRcPlan* plan,
                                                                 NV2APbRcFile<NV2APbLanes8>* file) {
  start_file(plan, file);
}

void nv2a_rc_general_stage(const NV2APbRcPlan* plan, const NV2APbRcStage* st, NV2APbRcFile<NV2APbLanes4>* file) {
  general_stage_of(plan, st, file);
}

__attribute__((target("avx2"), flatten)) void nv2a_rc_general_stage(const NV2APbRcPlan* plan, const NV2APbRcStage* st,
                                                                    NV2APbRcFile<NV2APbLanes8>* file) {
  general_stage_of(plan, st, file);
}

void nv2a_rc_final(const NV2APbRcPlan* plan, NV2APbRcFile<NV2APbLanes4>* file, NV2APbLanes4 out[4]) {
  final_of(plan, file, out);
}

__attribute__((target("avx2"), flatten)) void nv2a_rc_final(const NV2APbRcPlan* plan, NV2APbRcFile<NV2APbLanes8>* file,
                                                            NV2APbLanes8 out[4]) {
  final_of(plan, file, out);
}

void nv2a_rc_eval(const NV2APbCombiners* rc, const float diffuse[4], const float specular[4],
                  const float fog[4], const float tex[4][4], float out[4]) {
  NV2APbRcPlan plan;
  nv2a_rc_prepare(rc, &plan);
  nv2a_rc_run(&plan, diffuse, specular, fog, tex, out);
}
