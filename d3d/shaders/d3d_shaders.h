// Direct3D shader translation: the seeded hash of every cache key, HLSL
// generation from vertex programs, fixed-function state, register combiners
// and texture stages, the text transforms for quads, points and sprites, the
// shader hooks, and compilation of the text to SPIR-V. A pure translator:
// records in, text and SPIR-V words out, no device and no window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "d3d/front/d3d_front.h"

namespace gpu {

// ---- Hash ----------------------------------------------------------------------
// Stored keys of the cache files are its values: fixed bit for bit.
uint64_t Hash(const void* data, uint64_t length, uint64_t seed);

// printf into a new string; empty when the format fails.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Shader hooks ----------------------------------------------------------------
// Six places of the generated text, replaceable through g_shader_hooks.
class ShaderHooks {
 public:
  virtual ~ShaderHooks() = default;
  // Constant-buffer members placed in DC after wvp.
  virtual std::string Constants() const;
  // The depth-comparison lookup of a stage; VXM_D3D_SHADOW_MODE "manual"
  // selects the four-tap comparison in the shader.
  virtual std::string Shadow(int stage) const;
  virtual std::string ReadScale(const TexInfo& info) const;
  // Empty: the normal cube lookup at the coordinate.
  virtual std::string Cube(const TexInfo& info, int stage, const std::string& coordinate) const;
  virtual std::string Fetched(const TexInfo& info, int stage) const;
  virtual std::string Output() const;
};
// Null: the default object.
extern ShaderHooks* g_shader_hooks;
const ShaderHooks& ActiveShaderHooks();

// ---- Vertex shader scaffold --------------------------------------------------------

// VOut, constant buffers VC (b0) and DC (b1).
std::string InterfaceHlsl();
// The input structs, the entry head and the conversion of fix-up codes (four
// bits per register in `fixups`).
std::string VertexInputHlsl(uint16_t input_mask, uint64_t fixups);

// ---- Vertex programs ------------------------------------------------------------------

// Complete HLSL of a program's words (entry point "main"). Every word pattern
// gives a text; a constant index above 191 or a read of R13-R15 does not
// compile.
std::string VertexProgramHlsl(const std::vector<uint32_t>& words, uint16_t input_mask, uint64_t fixups);
// operand: 0 A, 1 B, 2 C of the four-word instruction.
std::string OperandHlsl(const uint32_t* instruction, int operand, uint16_t input_mask);
std::string MacHlsl(uint32_t op, const std::string& a, const std::string& b, const std::string& c);

// ---- Fixed-function vertex shaders ------------------------------------------------------

// The state that changes the fixed-function text; compared and hashed byte
// for byte and stored in the recipe file.
struct FixedKey {
  uint32_t words[7];
};
static_assert(sizeof(FixedKey) == 28);

FixedKey MakeFixedKey(const State& state);
std::string FixedVertexHlsl(uint16_t input_mask, bool pretransformed, uint64_t fixups, const FixedKey& key);

// ---- Pixel shaders ----------------------------------------------------------------------

// One fixed-function texture stage as the game set it.
struct PixelStage {
  uint32_t color_op, color_arg1, color_arg2, color_arg0;
  uint32_t alpha_op, alpha_arg1, alpha_arg2, alpha_arg0;
  uint32_t result_arg;
};

// Everything that changes a pixel program. Stored whole in the recipe file,
// so the layout is fixed byte for byte; every byte is defined (fields of the
// variant not in use are zero), so keys compare and hash as bytes.
struct PixelKey {
  uint32_t program;    // 1: register combiners of a pixel shader object
  uint32_t combiners;  // stage count (bits 0-7), mux on the MSB (8), own constants (12, 16)
  uint32_t rgb_in[8], rgb_out[8], alpha_in[8], alpha_out[8];
  uint32_t final_abcd, final_efg;
  uint32_t tex_modes;  // 5 bits per stage, adjusted to the bound textures
  uint32_t dot_mapping, input_tex, compare_mode;
  PixelStage stages[4];  // zero after the first disabled stage
  TexInfo tex[4];
  uint32_t kill;  // bits 0-3 alpha kill, 4-7 heat-haze edge fade
  uint32_t flat_shading, two_sided;
  uint32_t projected;  // bit per stage: coordinates divided by w
  uint16_t flat_draw, sprite;

  bool operator==(const PixelKey& other) const { return memcmp(this, &other, sizeof *this) == 0; }
};
static_assert(sizeof(PixelStage) == 36);
static_assert(sizeof(TexInfo) == 4);
static_assert(sizeof(PixelKey) == 340);
static_assert(offsetof(PixelKey, combiners) == 4 && offsetof(PixelKey, rgb_in) == 8 &&
              offsetof(PixelKey, rgb_out) == 40 && offsetof(PixelKey, alpha_in) == 72 &&
              offsetof(PixelKey, alpha_out) == 104 && offsetof(PixelKey, final_abcd) == 136 &&
              offsetof(PixelKey, final_efg) == 140 && offsetof(PixelKey, tex_modes) == 144 &&
              offsetof(PixelKey, dot_mapping) == 148 && offsetof(PixelKey, input_tex) == 152 &&
              offsetof(PixelKey, compare_mode) == 156 && offsetof(PixelKey, stages) == 160 &&
              offsetof(PixelKey, tex) == 304 && offsetof(PixelKey, kill) == 320 &&
              offsetof(PixelKey, flat_shading) == 324 && offsetof(PixelKey, two_sided) == 328 &&
              offsetof(PixelKey, projected) == 332 && offsetof(PixelKey, flat_draw) == 336 &&
              offsetof(PixelKey, sprite) == 338);

// tex: the four stages' texture facts, stage 0 first.
PixelKey MakePixelKey(const State& state, const TexInfo* tex);
// The whole pixel program of a key. Every key gives a text; keys naming a
// stage before 0 or after 3, or register 15 outside the final combiner, give
// one that does not compile.
std::string PixelHlsl(const PixelKey& key);

// ---- Text transforms and the id view ------------------------------------------------------

// Snaps screen-space quads onto pixel centres, moving their coordinates along.
std::string QuadHlsl(std::string text);
// Point size and the point's centre in pixels. mode 0: the program writes
// oPts; 1: fixed-function with distance attenuation; 2: pretransformed.
std::string PointHlsl(std::string text, int mode);
// Texture coordinate 3 becomes the sprite coordinate.
std::string SpriteHlsl(std::string text);
// VXM_D3D_IDVIEW as an integer (0 unset or not a number), read once.
int IdViewMode();
bool IdView();

}  // namespace gpu

namespace vkr {

// Register clauses become Vulkan binding and location attributes.
std::string VulkanHlsl(const std::string& text);
// HLSL to SPIR-V 1.3 for Vulkan 1.1, entry point "main". On failure spirv is
// untouched and a non-null log receives the shader log then the program log.
// Safe from any thread.
bool Compile(const std::string& text, bool vertex, std::vector<uint32_t>& spirv, std::string* log);

}  // namespace vkr
