// Direct3D shader translation: the seeded hash of every cache key, HLSL
// generation from vertex programs and fixed-function state, the shader hooks,
// and compilation of the text to SPIR-V. A pure translator: records in, text
// and SPIR-V words out, no device and no window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gpu {

struct State;
struct TexInfo;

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

}  // namespace gpu

namespace vkr {

// Register clauses become Vulkan binding and location attributes.
std::string VulkanHlsl(const std::string& text);
// HLSL to SPIR-V 1.3 for Vulkan 1.1, entry point "main". On failure spirv is
// untouched and a non-null log receives the shader log then the program log.
// Safe from any thread.
bool Compile(const std::string& text, bool vertex, std::vector<uint32_t>& spirv, std::string* log);

}  // namespace vkr
