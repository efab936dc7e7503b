// The CPU executor's register combiners on float colours: up to eight general
// stages of two products and a sum or multiplexer, then the final combiner.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "nv2a/device/pb_private.h"

namespace {

enum : unsigned {
  REG_ZERO = 0,
  REG_C0 = 1,
  REG_C1 = 2,
  REG_FOG = 3,
  REG_DIFFUSE = 4,
  REG_SPECULAR = 5,
  REG_TEX0 = 8,
  REG_R0 = 12,
  REG_SPEC_R0 = 14,
  REG_EF = 15,
};

using Vec = float[4];

struct UnpackEntry {
  uint32_t word;
  bool used;
  float v[4];
};
thread_local UnpackEntry t_unpacked[16];

template <unsigned M>
inline __attribute__((always_inline)) float map_in(float x) {
  if constexpr (M == 0) return std::max(0.0f, x);
  if constexpr (M == 1) return x < 0 ? 1.0f : 1.0f - std::min(1.0f, x);
  if constexpr (M == 2) return 2 * std::max(0.0f, x) - 1;
  if constexpr (M == 3) return 1 - 2 * std::max(0.0f, x);
  if constexpr (M == 4) return std::max(0.0f, x) - 0.5f;
  if constexpr (M == 5) return 0.5f - std::max(0.0f, x);
  if constexpr (M == 6) return x;
  return -x;
}

template <unsigned M>
inline __attribute__((always_inline)) float map_out(float x) {
  if constexpr (M == 1) x -= 0.5f;
  if constexpr (M == 2) x *= 2;
  if constexpr (M == 3) x = 2 * (x - 0.5f);
  if constexpr (M == 4) x *= 4;
  if constexpr (M == 6) x /= 2;
  return std::clamp(x, -1.0f, 1.0f);
}

// The mapping is chosen once per input or output, not per component: fn
// gets it as a compile-time constant.
template <typename Fn>
inline __attribute__((always_inline)) void with_mapping(unsigned m, Fn fn) {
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

float map_input(float x, unsigned mapping) {
  float y = 0;
  with_mapping(mapping, [&](auto m) { y = map_in<decltype(m)::value>(x); });
  return y;
}

float map_output(float x, unsigned mapping) {
  float y = 0;
  with_mapping(mapping, [&](auto m) { y = map_out<decltype(m)::value>(x); });
  return y;
}

// Three components through one output mapping.
inline __attribute__((always_inline)) void map_output3(const float in[3], unsigned mapping, float out[3]) {
  with_mapping(mapping, [&](auto m) {
    for (int c = 0; c < 3; c++) out[c] = map_out<decltype(m)::value>(in[c]);
  });
}

NV2APbRcInput input_of(uint32_t word, int which) {
  const uint32_t d = word >> (24 - 8 * which) & 0xFF;
  return {static_cast<uint8_t>(d & 15), static_cast<uint8_t>(d >> 4 & 1), static_cast<uint8_t>(d >> 5 & 7)};
}

// A colour input: three components (the alpha replicated when asked).
inline __attribute__((always_inline)) void colour_input(const Vec* regs, NV2APbRcInput in, float out[3]) {
  const float* r = regs[in.reg];
  const float v[3] = {in.alpha ? r[3] : r[0], in.alpha ? r[3] : r[1], in.alpha ? r[3] : r[2]};
  with_mapping(in.mapping, [&](auto m) {
    for (int c = 0; c < 3; c++) out[c] = map_in<decltype(m)::value>(v[c]);
  });
}

// An alpha input: the alpha when asked, else the blue.
inline float alpha_input(const Vec* regs, NV2APbRcInput in) {
  return map_input(regs[in.reg][in.alpha ? 3 : 2], in.mapping);
}

inline void set_rgb(Vec* regs, unsigned reg, const float v[3]) {
  if (reg == REG_ZERO) return;
  for (int c = 0; c < 3; c++) regs[reg][c] = v[c];
}

inline void set_alpha(Vec* regs, unsigned reg, float a) {
  if (reg != REG_ZERO) regs[reg][3] = a;
}

bool choose_ab(const Vec* regs, bool half) {
  const float a = regs[REG_R0][3];
  if (half) return a < 0.5f;
  const float scaled = a * 255.0f;
  // The integer part decides; values an int cannot hold count as even.
  const long long whole = scaled > -1e9f && scaled < 1e9f ? static_cast<long long>(scaled) : 0;
  return whole % 2 == 0;
}

// Products and sums whose every destination is the zero register are not
// worked out: nothing could read them.
void general_stage(const NV2APbRcPlan& plan, const NV2APbRcStage& st, Vec* regs) {
  memcpy(regs[REG_C0], st.c0, sizeof st.c0);
  memcpy(regs[REG_C1], st.c1, sizeof st.c1);
  const bool ab_chosen = st.need_choice && choose_ab(regs, plan.mux_half);
  float in[4][3], ain[4];
  for (int k = 0; k < 4; k++) {
    if (k < 2 ? st.need_p : st.need_q) colour_input(regs, st.colour[k], in[k]);
    if (k < 2 ? st.need_pa : st.need_qa) ain[k] = alpha_input(regs, st.alpha[k]);
  }
  if (st.need_p || st.need_q) {
    float p[3] = {}, q[3] = {}, ab[3], cd[3], sum[3];
    if (st.need_p) {
      const float dot = st.ab_dot ? in[0][0] * in[1][0] + in[0][1] * in[1][1] + in[0][2] * in[1][2] : 0;
      for (int c = 0; c < 3; c++) p[c] = st.ab_dot ? dot : in[0][c] * in[1][c];
    }
    if (st.need_q) {
      const float dot = st.cd_dot ? in[2][0] * in[3][0] + in[2][1] * in[3][1] + in[2][2] * in[3][2] : 0;
      for (int c = 0; c < 3; c++) q[c] = st.cd_dot ? dot : in[2][c] * in[3][c];
    }
    if (st.need_p) map_output3(p, st.cmap, ab);
    if (st.need_q) map_output3(q, st.cmap, cd);
    if (st.sum_reg) {
      float r[3];
      for (int c = 0; c < 3; c++) r[c] = st.mux ? (ab_chosen ? p[c] : q[c]) : p[c] + q[c];
      map_output3(r, st.cmap, sum);
    }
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
  if (st.need_pa || st.need_qa) {
    const float pa = st.need_pa ? ain[0] * ain[1] : 0, qa = st.need_qa ? ain[2] * ain[3] : 0;
    set_alpha(regs, st.a_ab_reg, map_output(pa, st.amap));
    set_alpha(regs, st.a_cd_reg, map_output(qa, st.amap));
    if (st.a_sum_reg) set_alpha(regs, st.a_sum_reg, map_output(st.a_mux ? (ab_chosen ? pa : qa) : pa + qa, st.amap));
  }
}

void final_combiner(const NV2APbRcPlan& plan, Vec* regs, float out[4]) {
  memcpy(regs[REG_C0], plan.final_c0, sizeof plan.final_c0);
  memcpy(regs[REG_C1], plan.final_c1, sizeof plan.final_c1);
  const uint32_t w1 = plan.final1;
  for (int c = 0; c < 3; c++) {
    const float s = w1 & 0x40 ? 1 - regs[REG_SPECULAR][c] : regs[REG_SPECULAR][c];
    const float r = w1 & 0x20 ? 1 - regs[REG_R0][c] : regs[REG_R0][c];
    regs[REG_SPEC_R0][c] = w1 & 0x80 ? std::clamp(s + r, 0.0f, 1.0f) : s + r;
  }
  regs[REG_SPEC_R0][3] = 0;
  float e[3], f[3];
  colour_input(regs, plan.final_e, e);
  colour_input(regs, plan.final_f, f);
  for (int c = 0; c < 3; c++) regs[REG_EF][c] = e[c] * f[c];
  regs[REG_EF][3] = 0;
  float in[4][3];
  for (int k = 0; k < 4; k++) colour_input(regs, plan.final_in[k], in[k]);
  for (int c = 0; c < 3; c++) out[c] = in[0][c] * in[1][c] + (1 - in[0][c]) * in[2][c] + in[3][c];
  out[3] = alpha_input(regs, plan.final_alpha);
}

}  // namespace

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
  plan->mux_half = (rc->control & 0x100) != 0;
  plan->r0_alpha_from_tex0 = (rc->stage_program & 0x1F) != 0;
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
  }
  plan->final_on = rc->final0 != 0 || rc->final1 != 0;
  nv2a_rc_unpack(rc->final_c0, plan->final_c0);
  nv2a_rc_unpack(rc->final_c1, plan->final_c1);
  plan->final1 = rc->final1;
  plan->final_e = input_of(rc->final1, 0);
  plan->final_f = input_of(rc->final1, 1);
  plan->final_alpha = input_of(rc->final1, 2);
  for (int k = 0; k < 4; k++) plan->final_in[k] = input_of(rc->final0, k);
}

void nv2a_rc_run(const NV2APbRcPlan* plan, const float diffuse[4], const float specular[4], const float fog[4],
                 const float tex[4][4], float out[4]) {
  // Registers the inputs do not fill start at zero (a block clear of all
  // sixteen costs more than the pixel's own work).
  Vec regs[16];
  static constexpr int ZEROED[] = {0, 1, 2, 6, 7, 12, 13, 14, 15};
  for (int r : ZEROED)
    for (int c = 0; c < 4; c++) regs[r][c] = 0;
  for (int c = 0; c < 4; c++) {
    regs[REG_FOG][c] = fog[c];
    regs[REG_DIFFUSE][c] = diffuse[c];
    regs[REG_SPECULAR][c] = specular[c];
    for (int t = 0; t < 4; t++) regs[REG_TEX0 + t][c] = tex[t][c];
  }
  regs[REG_R0][3] = plan->r0_alpha_from_tex0 ? tex[0][3] : 1.0f;
  for (int i = 0; i < plan->stages; i++) general_stage(*plan, plan->stage[i], regs);
  if (!plan->final_on) {
    for (int c = 0; c < 4; c++) out[c] = regs[REG_R0][c];
  } else {
    final_combiner(*plan, regs, out);
  }
  for (int c = 0; c < 4; c++) out[c] = std::isnan(out[c]) ? 0.0f : std::clamp(out[c], 0.0f, 1.0f);
}

void nv2a_rc_eval(const NV2APbCombiners* rc, const float diffuse[4], const float specular[4],
                  const float fog[4], const float tex[4][4], float out[4]) {
  NV2APbRcPlan plan;
  nv2a_rc_prepare(rc, &plan);
  nv2a_rc_run(&plan, diffuse, specular, fog, tex, out);
}
