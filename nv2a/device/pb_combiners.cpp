// The CPU executor's register combiners on float colours: up to eight general
// stages of two products and a sum or multiplexer, then the final combiner.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nv2a/device/nv2a_pb.h"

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

float map_input(float x, unsigned mapping) {
  switch (mapping) {
    case 0: return std::max(0.0f, x);
    case 1: return x < 0 ? 1.0f : 1.0f - std::min(1.0f, x);
    case 2: return 2 * std::max(0.0f, x) - 1;
    case 3: return 1 - 2 * std::max(0.0f, x);
    case 4: return std::max(0.0f, x) - 0.5f;
    case 5: return 0.5f - std::max(0.0f, x);
    case 6: return x;
    default: return -x;
  }
}

float map_output(float x, unsigned mapping) {
  switch (mapping) {
    case 1: x -= 0.5f; break;
    case 2: x *= 2; break;
    case 3: x = 2 * (x - 0.5f); break;
    case 4: x *= 4; break;
    case 6: x /= 2; break;
    default: break;
  }
  return std::clamp(x, -1.0f, 1.0f);
}

// A colour input: three components (the alpha replicated when bit 4 is set).
void colour_input(const Vec* regs, uint32_t d, float out[3]) {
  const float* r = regs[d & 15];
  for (int c = 0; c < 3; c++) out[c] = map_input(d & 0x10 ? r[3] : r[c], d >> 5 & 7);
}

// An alpha input: the alpha with bit 4 set, else the blue.
float alpha_input(const Vec* regs, uint32_t d) { return map_input(regs[d & 15][d & 0x10 ? 3 : 2], d >> 5 & 7); }

uint32_t descriptor(uint32_t word, int which) { return word >> (24 - 8 * which) & 0xFF; }

void set_rgb(Vec* regs, unsigned reg, const float v[3]) {
  if (reg == REG_ZERO) return;
  for (int c = 0; c < 3; c++) regs[reg][c] = v[c];
}

void set_alpha(Vec* regs, unsigned reg, float a) {
  if (reg != REG_ZERO) regs[reg][3] = a;
}

bool choose_ab(const Vec* regs, uint32_t control) {
  const float a = regs[REG_R0][3];
  if (control & 0x100) return a < 0.5f;
  const float scaled = a * 255.0f;
  // The integer part decides; values an int cannot hold count as even.
  const long long whole = scaled > -1e9f && scaled < 1e9f ? static_cast<long long>(scaled) : 0;
  return whole % 2 == 0;
}

void general_stage(const NV2APbCombiners* rc, Vec* regs, int i) {
  nv2a_rc_unpack(rc->factor0[rc->control & 0x1000 ? i : 0], regs[REG_C0]);
  nv2a_rc_unpack(rc->factor1[rc->control & 0x10000 ? i : 0], regs[REG_C1]);
  const bool ab_chosen = choose_ab(regs, rc->control);
  float in[4][3], ain[4];
  for (int k = 0; k < 4; k++) {
    colour_input(regs, descriptor(rc->color_icw[i], k), in[k]);
    ain[k] = alpha_input(regs, descriptor(rc->alpha_icw[i], k));
  }
  const uint32_t ocw = rc->color_ocw[i], aocw = rc->alpha_ocw[i];
  const unsigned cmap = ocw >> 15 & 7, amap = aocw >> 15 & 7;
  float ab[3], cd[3], sum[3];
  const float ab_dot = in[0][0] * in[1][0] + in[0][1] * in[1][1] + in[0][2] * in[1][2];
  const float cd_dot = in[2][0] * in[3][0] + in[2][1] * in[3][1] + in[2][2] * in[3][2];
  for (int c = 0; c < 3; c++) {
    const float p = ocw & 0x2000 ? ab_dot : in[0][c] * in[1][c];
    const float q = ocw & 0x1000 ? cd_dot : in[2][c] * in[3][c];
    const float r = ocw & 0x4000 ? (ab_chosen ? p : q) : p + q;
    ab[c] = map_output(p, cmap);
    cd[c] = map_output(q, cmap);
    sum[c] = map_output(r, cmap);
  }
  const float pa = ain[0] * ain[1], qa = ain[2] * ain[3];
  const float ra = aocw & 0x4000 ? (ab_chosen ? pa : qa) : pa + qa;
  set_rgb(regs, ocw >> 4 & 15, ab);
  if (ocw & 0x80000) set_alpha(regs, ocw >> 4 & 15, ab[2]);
  set_rgb(regs, ocw & 15, cd);
  if (ocw & 0x40000) set_alpha(regs, ocw & 15, cd[2]);
  set_rgb(regs, ocw >> 8 & 15, sum);
  set_alpha(regs, aocw >> 4 & 15, map_output(pa, amap));
  set_alpha(regs, aocw & 15, map_output(qa, amap));
  set_alpha(regs, aocw >> 8 & 15, map_output(ra, amap));
}

void final_combiner(const NV2APbCombiners* rc, Vec* regs, float out[4]) {
  nv2a_rc_unpack(rc->final_c0, regs[REG_C0]);
  nv2a_rc_unpack(rc->final_c1, regs[REG_C1]);
  const uint32_t w1 = rc->final1;
  for (int c = 0; c < 3; c++) {
    const float s = w1 & 0x40 ? 1 - regs[REG_SPECULAR][c] : regs[REG_SPECULAR][c];
    const float r = w1 & 0x20 ? 1 - regs[REG_R0][c] : regs[REG_R0][c];
    regs[REG_SPEC_R0][c] = w1 & 0x80 ? std::clamp(s + r, 0.0f, 1.0f) : s + r;
  }
  regs[REG_SPEC_R0][3] = 0;
  float e[3], f[3];
  colour_input(regs, descriptor(w1, 0), e);
  colour_input(regs, descriptor(w1, 1), f);
  for (int c = 0; c < 3; c++) regs[REG_EF][c] = e[c] * f[c];
  regs[REG_EF][3] = 0;
  float in[4][3];
  for (int k = 0; k < 4; k++) colour_input(regs, descriptor(rc->final0, k), in[k]);
  for (int c = 0; c < 3; c++) out[c] = in[0][c] * in[1][c] + (1 - in[0][c]) * in[2][c] + in[3][c];
  out[3] = alpha_input(regs, descriptor(w1, 2));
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

void nv2a_rc_eval(const NV2APbCombiners* rc, const float diffuse[4], const float specular[4],
                  const float fog[4], const float tex[4][4], float out[4]) {
  Vec regs[16] = {};
  for (int c = 0; c < 4; c++) {
    regs[REG_FOG][c] = fog[c];
    regs[REG_DIFFUSE][c] = diffuse[c];
    regs[REG_SPECULAR][c] = specular[c];
    for (int t = 0; t < 4; t++) regs[REG_TEX0 + t][c] = tex[t][c];
  }
  regs[REG_R0][3] = (rc->stage_program & 0x1F) ? tex[0][3] : 1.0f;
  const int stages = static_cast<int>(std::min<uint32_t>(rc->control & 0xFF, 8));
  for (int i = 0; i < stages; i++) general_stage(rc, regs, i);
  if (rc->final0 == 0 && rc->final1 == 0) {
    memcpy(out, regs[REG_R0], sizeof regs[REG_R0]);
  } else {
    final_combiner(rc, regs, out);
  }
  for (int c = 0; c < 4; c++) out[c] = std::isnan(out[c]) ? 0.0f : std::clamp(out[c], 0.0f, 1.0f);
}
