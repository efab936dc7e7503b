// The pixel-shader key: the register-combiner words of a pixel shader object,
// or the fixed-function texture stages, with the bound textures' facts.
#include <cstring>

#include "d3d/shaders/d3d_shaders.h"

namespace gpu {
namespace {

constexpr unsigned RS_PS_TEXTURE_MODES = 44, RS_TWO_SIDED = 49;
constexpr unsigned TSS_ALPHA_KILL = 11, TSS_TRANSFORM_FLAGS = 21;
constexpr unsigned METHOD_SHADE_MODEL = 0x037C / 4;
constexpr uint32_t SHADE_FLAT = 0x1D00, ALPHA_KILL_ON = 4, TTF_PROJECTED = 256;

// Byte offsets of the words of the pixel shader definition.
constexpr unsigned DEF_ALPHA_IN = 0, DEF_FINAL_ABCD = 32, DEF_FINAL_EFG = 36, DEF_ALPHA_OUT = 104,
                   DEF_RGB_IN = 136, DEF_COMPARE = 168, DEF_RGB_OUT = 180, DEF_COMBINERS = 212,
                   DEF_DOT_MAPPING = 220, DEF_INPUT_TEX = 224;

const uint32_t* DefWords(const PixelShader& ps, unsigned byte_offset) { return ps.def + byte_offset / 4; }

// The lookup always matches the bound texture; a depth texture is read with
// the projective 3D mode, whose third coordinate carries the comparison depth.
uint32_t AdjustMode(uint32_t m, const TexInfo& t) {
  if (t.kind == 0) return (m == 4 || m == 5 || m == 10 || m == 17) ? m : 0;
  if (m >= 1 && m <= 3) {
    if (t.kind == 2) return 2;
    if (t.kind == 3) return 3;
    return t.depth ? 2 : 1;
  }
  if (m == 13 || m == 14) return t.kind == 3 ? 14 : 13;
  return m;
}

bool ProgrammableVertexShader(const State& state) {
  return (state.vertex_shader_handle & 1) && state.vertex_shader && !state.vertex_shader->program.empty();
}

}  // namespace

PixelKey MakePixelKey(const State& state, const TexInfo* tex) {
  PixelKey key;
  memset(&key, 0, sizeof key);
  memcpy(key.tex, tex, sizeof key.tex);
  for (unsigned s = 0; s < 4; s++) {
    if (state.texture_state[s][TSS_ALPHA_KILL] == ALPHA_KILL_ON) key.kill |= 1u << s;
  }
  key.flat_shading = state.method[METHOD_SHADE_MODEL] == SHADE_FLAT;
  key.two_sided = state.render_state[RS_TWO_SIDED] != 0;

  if (state.pixel_shader) {
    const PixelShader& ps = *state.pixel_shader;
    key.program = 1;
    key.combiners = *DefWords(ps, DEF_COMBINERS);
    memcpy(key.rgb_in, DefWords(ps, DEF_RGB_IN), sizeof key.rgb_in);
    memcpy(key.rgb_out, DefWords(ps, DEF_RGB_OUT), sizeof key.rgb_out);
    memcpy(key.alpha_in, DefWords(ps, DEF_ALPHA_IN), sizeof key.alpha_in);
    memcpy(key.alpha_out, DefWords(ps, DEF_ALPHA_OUT), sizeof key.alpha_out);
    key.final_abcd = *DefWords(ps, DEF_FINAL_ABCD);
    key.final_efg = *DefWords(ps, DEF_FINAL_EFG);
    key.dot_mapping = *DefWords(ps, DEF_DOT_MAPPING);
    key.input_tex = *DefWords(ps, DEF_INPUT_TEX);
    key.compare_mode = *DefWords(ps, DEF_COMPARE);
    const uint32_t modes = state.render_state[RS_PS_TEXTURE_MODES];
    for (unsigned s = 0; s < 4; s++) key.tex_modes |= AdjustMode(modes >> (5 * s) & 31, tex[s]) << (5 * s);
    return key;
  }

  const bool programmable = ProgrammableVertexShader(state);
  for (unsigned s = 0; s < 4; s++) {
    const uint32_t* ts = state.texture_state[s];
    key.stages[s] = {ts[12], ts[14], ts[15], ts[13], ts[16], ts[18], ts[19], ts[17], ts[20]};
    if (programmable || (ts[TSS_TRANSFORM_FLAGS] & TTF_PROJECTED)) key.projected |= 1u << s;
    if (ts[12] < 2) break;
  }
  return key;
}

}  // namespace gpu
