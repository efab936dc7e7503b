// Transform and lighting: the transform registers, texture-coordinate
// generation, the constant file's matrix and vector families, lights and
// materials, the specular-exponent fit, program and constant upload, and the
// launch of a state program on the CPU. FIFO thread, PGRAPH lock.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "nv2a/device/nv2a_vsh.h"
#include "runtime/log.h"

namespace {

using Dev = NV2ADeviceState;
using Pg = NV2APgraphState;

// Transform registers.
constexpr uint32_t XF_MODE = 0xFB4;      // fog generation, skinning, light mask, execution mode
constexpr uint32_t XF_LIGHTING = 0xFB8;  // lighting switches, colour material, program start
constexpr uint32_t XF_TEXGEN_23 = 0xFBC;
constexpr uint32_t XF_TEXGEN_01 = 0xFC0;
constexpr uint32_t XF_LOAD = 0xFC4;  // program load pointer bits 0-7, constant load pointer 8-15
constexpr uint32_t CONTROL_3 = 0x1958;
constexpr uint32_t FOG_PARAM0 = 0x1984, FOG_PARAM1 = 0x1988;

constexpr uint32_t bit(unsigned n) { return 1u << n; }

void field(Pg* pg, uint32_t reg, uint32_t mask, uint32_t value) {
  pgraph_reg_set(pg, reg, (pg->regs[reg] & ~mask) | (value & mask));
}
void flag(Pg* pg, uint32_t reg, unsigned to, uint32_t p) { field(pg, reg, bit(to), (p & 1) << to); }

float as_float(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}

unsigned word_index(uint32_t m, uint32_t base) { return (m - base) / 4; }

// ---- Transform registers -----------------------------------------------------------------

void set_light_control(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, XF_LIGHTING, 18, p);
  flag(pg, XF_LIGHTING, 30, p >> 16);
  flag(pg, XF_LIGHTING, 17, p >> 17);
}
// Emission, ambient, diffuse and specular sources, two bits each.
void set_color_material(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  const uint32_t v = (p & 3) << 25 | (p >> 2 & 3) << 23 | (p >> 4 & 3) << 21 | (p >> 6 & 3) << 19;
  field(pg, XF_LIGHTING, 0xFFu << 19, v);
}
void set_fog_gen_mode(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  uint32_t code;
  switch (p) {
    case 1: code = 1; break;
    case 2: code = 2; break;
    case 3: code = 3; break;
    case 6: code = 4; break;
    default: code = 0; break;
  }
  field(pg, XF_MODE, 7u << 22, code << 22);
}
void set_lighting_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, XF_LIGHTING, 31, p);
}
void set_point_params_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, XF_MODE, 25, p);
  flag(pg, CONTROL_3, 9, p);
}
void set_skin_mode(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, XF_MODE, 7u << 26, (p & 7) << 26);
}
void set_normalization_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, XF_LIGHTING, 27, p);
}
void set_specular_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, XF_LIGHTING, 16, p);
}
void set_light_enable_mask(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, XF_MODE, 0xFFFF, p);
}
void set_texgen_view_model(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  flag(pg, XF_MODE, 20, p);
}
void set_transform_execution_mode(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, XF_MODE, 3u << 30, (p & 3) << 30);
  flag(pg, XF_MODE, 18, p >> 2);
}
void set_program_write_enable(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pg->kelvin.program_write_enable = p != 0;
}
void set_program_load(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) { field(pg, XF_LOAD, 0xFF, p); }
void set_program_start(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, XF_LIGHTING, 0xFFu << 8, (p & 0xFF) << 8);
}
void set_constant_load(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  field(pg, XF_LOAD, 0xFFu << 8, (p & 0xFF) << 8);
}

// 0x03C0 + 16 s + 4 c: stage s, coordinate c (S, T, R, Q) into a 3-bit field.
void set_texgen(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned s = (m - 0x03C0) / 16, c = (m / 4) % 4;
  uint32_t code;
  switch (p) {
    case 0x2400: code = 1; break;  // eye linear
    case 0x2401: code = 2; break;  // object linear
    case 0x2402: code = 3; break;  // sphere map
    case 0x8511: code = 4; break;  // normal map
    case 0x8512: code = 5; break;  // reflection map
    default: code = 0; break;      // off
  }
  const uint32_t reg = s < 2 ? XF_TEXGEN_01 : XF_TEXGEN_23;
  const unsigned shift = (s % 2 == 0 ? 4 : 20) + 3 * c;
  field(pg, reg, 7u << shift, code << shift);
}

// ---- Constant file and lighting contexts ---------------------------------------------------

// Word i of a family goes to row r0 + 8 (i / 16) + (i mod 16) / 4: a 4 x 4
// matrix every 8 rows, or one row for a 4-word family.
struct ConstantRun {
  uint32_t method, end, row;
};
constexpr ConstantRun kConstantRuns[] = {
    {0x0440, 0x0480, 0x04},  // projection
    {0x0480, 0x0580, 0x08},  // model-view 0-3
    {0x0580, 0x0680, 0x0C},  // inverse model-view 0-3
    {0x0680, 0x06C0, 0x00},  // composite
    {0x06C0, 0x07C0, 0x44},  // texture matrices
    {0x0840, 0x0940, 0x40},  // texture-generation planes
    {0x09D0, 0x09E0, 0x39},  // fog plane
    {0x0A20, 0x0A30, 0x3B},  // viewport offset
    {0x0A50, 0x0A60, 0x38},  // eye position
    {0x0AF0, 0x0B00, 0x3A},  // viewport scale
};
void set_constant_row(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  for (const ConstantRun& r : kConstantRuns) {
    if (m < r.method || m >= r.end) continue;
    const unsigned i = word_index(m, r.method);
    const unsigned row = r.row + 8 * (i / 16) + (i % 16) / 4;
    pg->vertex_constants[row][i % 4] = p;
    pg->vertex_constants_dirty[row] = true;
    return;
  }
}

void set_ltctxa(Pg* pg, unsigned row, unsigned c, uint32_t p) {
  pg->kelvin.ltctxa[row][c] = p;
  pg->kelvin.ltctxa_dirty[row] = true;
}
void set_ltctxb(Pg* pg, unsigned row, unsigned c, uint32_t p) {
  pg->kelvin.ltctxb[row][c] = p;
  pg->kelvin.ltctxb_dirty[row] = true;
}
void set_material_emission(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  set_ltctxa(pg, 0x13, word_index(m, 0x03A8), p);
}
void set_scene_ambient(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  set_ltctxa(pg, 0x11, word_index(m, 0x0A10), p);
}
void set_ltctxa_row_0x10(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  set_ltctxa(pg, 0x10, word_index(m, 0x17E0), p);
}
void set_fog_params(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned i = word_index(m, 0x09C0);
  set_ltctxa(pg, 0x15, i, p);
  if (i < 2) pgraph_reg_write(pg, i == 0 ? FOG_PARAM0 : FOG_PARAM1, p);
}
void set_point_params(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  pg->kelvin.pointParams[word_index(m, 0x0A30)] = as_float(p);
}
void set_texmat_enable(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  pg->kelvin.texmat_enable[word_index(m, 0x0420)] = p != 0;
}
void set_transform_data(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  pg->kelvin.transform_data[word_index(m, 0x1E80)] = p;
}
void set_material_alpha(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  pg->kelvin.material_alpha_value = as_float(p);
}

// Word i of light l's 32: colours, range, infinite and local light values, spot.
void set_light(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned l = (m - 0x1000) / 128, i = (m / 4) % 32;
  PGRAPHKelvinState& k = pg->kelvin;
  if (i < 9) {
    set_ltctxb(pg, 6 * l + i / 3, i % 3, p);  // ambient, diffuse, specular
  } else if (i == 9) {
    k.ltc1[4 + l][0] = p;  // local range
    k.ltc1_dirty[4 + l] = true;
  } else if (i < 13) {
    k.lightInfiniteHalfVector[l][i - 10] = as_float(p);
  } else if (i < 16) {
    k.lightInfiniteDirection[l][i - 13] = as_float(p);
  } else if (i < 19) {
    set_ltctxa(pg, 2 * l, i - 16, p);  // spot falloff
  } else if (i < 23) {
    set_ltctxa(pg, 2 * l + 1, i - 19, p);  // spot direction
  } else if (i < 26) {
    k.lightLocalPosition[l][i - 23] = as_float(p);
  } else if (i < 29) {
    k.lightLocalAttenuation[l][i - 26] = as_float(p);
  }
}
// The second set of three colours of light l.
void set_back_light(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned l = (m - 0x0C00) / 64, i = (m / 4) % 16;
  if (i < 9) set_ltctxb(pg, 6 * l + 3 + i / 3, i % 3, p);
}

void set_specular_params(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned i = word_index(m, 0x09E0);
  pg->kelvin.specular_coefficients[i] = as_float(p);
  if (i == 5)
    pg->kelvin.specularPower = pgraph_specular_power_fit(pg->kelvin.specular_coefficients);
}
void set_back_specular_params(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const unsigned i = word_index(m, 0x1E28);
  pg->kelvin.back_specular_coefficients[i] = as_float(p);
  if (i == 5) {
    pg->kelvin.backSpecularPower = pgraph_specular_power_fit(pg->kelvin.back_specular_coefficients);
  }
}

// ---- Program and constant upload, launch -------------------------------------------------

// Pointers beyond the store drop their words but still advance, modulo 256.
void upload_program(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const uint32_t slot = pg->regs[XF_LOAD] & 0xFF, c = (m / 4) % 4;
  if (slot < NV2A_PROGRAM_SLOTS) {
    pg->kelvin.program_slots[slot][c] = p;
    pg->kelvin.program_changed = true;
  }
  if (c == 3) field(pg, XF_LOAD, 0xFF, slot + 1);
}

void upload_constant(Dev*, Pg* pg, unsigned, uint32_t m, uint32_t p) {
  const uint32_t row = (pg->regs[XF_LOAD] >> 8) & 0xFF, c = (m / 4) % 4;
  if (row < NV2A_VERTEX_CONSTANTS && pg->vertex_constants[row][c] != p) {
    pg->vertex_constants[row][c] = p;
    pg->vertex_constants_dirty[row] = true;
  }
  if (c == 3) field(pg, XF_LOAD, 0xFFu << 8, ((row + 1) & 0xFF) << 8);
}

bool same_row(const uint32_t* a, const uint32_t* b) {
  uint64_t x[2], y[2];
  memcpy(x, a, 16);
  memcpy(y, b, 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// A whole upload run: rows that arrive complete are compared and copied at
// once, so an upload keeps pace with a copy of its words.
void upload_constant_run(Dev*, Pg* pg, uint32_t m, const uint32_t* words, size_t n) {
  uint32_t row = (pg->regs[XF_LOAD] >> 8) & 0xFF, c = (m / 4) % 4;
  size_t i = 0;
  if (c == 0 && row < NV2A_VERTEX_CONSTANTS) {
    // Whole rows inside the file, without the per-row bounds and phase tests.
    const size_t rows = std::min<size_t>(n / 4, NV2A_VERTEX_CONSTANTS - row);
    uint32_t(*dst)[4] = pg->vertex_constants + row;
    bool* dirty = pg->vertex_constants_dirty + row;
    size_t r = 0;
    // Eight rows at once: their compare results narrowed to one byte per
    // row (0 changed, 0xFF same), turned into 1/0 and or-ed into the eight
    // flags with one store.
    for (; r + 8 <= rows; r += 8) {
      __m128i same[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst[r + k]));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * (r + k)));
        same[k] = _mm_cmpeq_epi32(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r + k]), b);
      }
      const __m128i ones = _mm_set1_epi32(-1);
      // Bytes of four rows each; a row's dword is all ones when all its words were equal.
      const __m128i lo = _mm_packs_epi16(_mm_packs_epi32(same[0], same[1]), _mm_packs_epi32(same[2], same[3]));
      const __m128i hi = _mm_packs_epi16(_mm_packs_epi32(same[4], same[5]), _mm_packs_epi32(same[6], same[7]));
      const __m128i rows_same = _mm_packs_epi32(_mm_cmpeq_epi32(lo, ones), _mm_cmpeq_epi32(hi, ones));
      const __m128i changed = _mm_add_epi8(_mm_packs_epi16(rows_same, rows_same), _mm_set1_epi8(1));
      const __m128i flags = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dirty + r));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dirty + r), _mm_or_si128(flags, changed));
    }
    // Every row is stored and its flag raised only when it changed: no
    // branch per row, and a store of equal words changes nothing.
    for (; r < rows; r++) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst[r]));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * r));
      dirty[r] |= _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) != 0xFFFF;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r]), b);
    }
    i = 4 * rows;
    row += static_cast<uint32_t>(rows);
  }
  while (i < n) {
    if (c == 0 && n - i >= 4) {
      if (row < NV2A_VERTEX_CONSTANTS && !same_row(pg->vertex_constants[row], words + i)) {
        memcpy(pg->vertex_constants[row], words + i, 16);
        pg->vertex_constants_dirty[row] = true;
      }
      i += 4;
      row = (row + 1) & 0xFF;
      continue;
    }
    if (row < NV2A_VERTEX_CONSTANTS && pg->vertex_constants[row][c] != words[i]) {
      pg->vertex_constants[row][c] = words[i];
      pg->vertex_constants_dirty[row] = true;
    }
    i++;
    if (++c == 4) {
      c = 0;
      row = (row + 1) & 0xFF;
    }
  }
  field(pg, XF_LOAD, 0xFFu << 8, row << 8);
}

// Runs the state program at slot p once over the constant file, with the
// transform data as v0.
void launch_program(Dev*, Pg* pg, unsigned, uint32_t, uint32_t p) {
  if (p >= NV2A_PROGRAM_SLOTS) {
    static LogBudget budget(4);
    if (budget.take())
      vxm_log("nv2a: program launch at slot %u beyond the store; nothing run\n", p);
    return;
  }
  NV2AVshProgram* program = nullptr;
  if (nv2a_vsh_parse_program(&program, pg->kelvin.program_slots[p], NV2A_PROGRAM_SLOTS - p) !=
      NV2A_VSH_PARSE_OK) {
    return;
  }
  NV2AVshXssExecutionState block;
  NV2AVshExecutionState state =
      nv2a_vsh_emu_initialize_xss_execution_state(&block, pg->vertex_constants);
  memcpy(block.input, pg->kelvin.transform_data, sizeof block.input);
  nv2a_vsh_emu_execute_track_context_writes(&state, program, pg->vertex_constants_dirty);
  nv2a_vsh_program_destroy(&program);
}

constexpr auto S = pgraph_kelvin_single;
constexpr auto R = pgraph_kelvin_range;

constexpr PGRAPHKelvinRow kRows[] = {
    S(0x0294, set_light_control),
    S(0x0298, set_color_material),
    S(0x02A0, set_fog_gen_mode),
    S(0x0314, set_lighting_enable),
    S(0x0318, set_point_params_enable),
    S(0x0328, set_skin_mode),
    S(0x03A4, set_normalization_enable),
    R(0x03A8, 0x03B4, set_material_emission),
    S(0x03B4, set_material_alpha),
    S(0x03B8, set_specular_enable),
    S(0x03BC, set_light_enable_mask),
    R(0x0420, 0x0430, set_texmat_enable),
    R(0x09C0, 0x09CC, set_fog_params),
    S(0x09CC, set_texgen_view_model),
    R(0x09E0, 0x09F8, set_specular_params),
    R(0x0A10, 0x0A1C, set_scene_ambient),
    R(0x0A30, 0x0A50, set_point_params),
    R(0x0B00, 0x0B80, upload_program),
    R(0x0B80, 0x0C00, upload_constant),
    R(0x0C00, 0x0E00, set_back_light),
    R(0x1000, 0x1400, set_light),
    R(0x17E0, 0x17EC, set_ltctxa_row_0x10),
    R(0x1E28, 0x1E40, set_back_specular_params),
    R(0x1E80, 0x1E90, set_transform_data),
    S(0x1E90, launch_program),
    S(0x1E94, set_transform_execution_mode),
    S(0x1E98, set_program_write_enable),
    S(0x1E9C, set_program_load),
    S(0x1EA0, set_program_start),
    S(0x1EA4, set_constant_load),
};

// ---- Specular exponent fit -----------------------------------------------------------------

// Bands of the curve, tried in order: the first whose threshold x exceeds.
struct Band {
  uint32_t threshold;
  bool rational;  // c0 x / (c2 x + c1), else c0 + c1 x + c2 x x
  uint32_t c0, c1, c2;
};
constexpr Band kBands[] = {
    {0xBCB8C314, false, 0x3F80038E, 0xC11D6AEF, 0x425B50FD},
    {0xBED7D3F6, false, 0x3F997E38, 0xC052BA05, 0x40F99980},
    {0xBF2DC04D, false, 0x410A747F, 0x41E9840B, 0x422E5818},
    {0xBF56C33A, true, 0xC404D3B2, 0x42EACC04, 0x42E24F9C},
    {0xBF76358B, true, 0xC09534F2, 0x3F9C4D4C, 0x3F9BD27C},
    {0xBF7DA350, true, 0xC2F8DED8, 0x420D9AD9, 0x420DA1E9},
    {0xBF7EAF0D, false, 0x4B22D9B0, 0x4BA488CA, 0x4B263DCA},
    {0xBF7F1EA0, false, 0xCC4643AA, 0xCCC6BEE8, 0xCC47396C},
    {0xBF7FE250, false, 0x496D5EE5, 0x49F74CD1, 0x4980C590},
};

float banded(float x) {
  for (const Band& b : kBands) {
    if (!(x > as_float(b.threshold))) continue;
    const float c0 = as_float(b.c0), c1 = as_float(b.c1), c2 = as_float(b.c2);
    return b.rational ? c0 * x / (c2 * x + c1) : c0 + c1 * x + c2 * x * x;
  }
  return 0.0f;
}

}  // namespace

void pgraph_kelvin_register_transform_methods(void) {
  pgraph_kelvin_set_rows(kRows);
  for (const ConstantRun& r : kConstantRuns) {
    pgraph_kelvin_set(r.method, r.end, PGRAPH_RANGE, set_constant_row);
  }
  for (uint32_t m = 0x03C0; m < 0x0400; m += 4)
    pgraph_kelvin_set(m, m + 4, PGRAPH_SINGLE, set_texgen);
  pgraph_kelvin_set_run(0x0B80, 0x0C00, upload_constant_run);
}

float pgraph_specular_power_fit(const float p[6]) {
  if (p[1] > 0 && p[2] < 1) return p[2] - 2 * p[0];
  if (p[0] > 0 || p[3] > 0) return as_float(0x38D1B717);  // 0.0001
  const float a = banded(p[0]), b = banded(p[3]);
  if (a == 0) return 2 * b;
  if (p[0] < as_float(0xBDCCCCCD) && b > a) return 2 * b;  // -0.1
  return a;
}
