// HLSL for Vulkan: register clauses rewritten into binding and location
// attributes, then glslang to SPIR-V 1.3 for a Vulkan 1.1 client.
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <mutex>
#include <regex>

#include "d3d/shaders/d3d_shaders.h"

namespace vkr {

std::string VulkanHlsl(const std::string& text) {
  static const std::regex inf(R"(1\.#INF)");
  static const std::regex cbuffer(R"(cbuffer\s+(\w+)\s*:\s*register\(b(\d)\))");
  static const std::regex resource(R"(^(\s*)(\S[^\n:]*?)\s*:\s*register\(([ts])(\d)\);)",
                                   std::regex::ECMAScript | std::regex::multiline);
  static const std::regex attr(R"((\w+)\s+v(\d+)\s*:\s*ATTR(\d+);)");

  std::string s = std::regex_replace(text, inf, "asfloat(0x7F800000)");
  s = std::regex_replace(s, cbuffer, "[[vk::binding($2)]] cbuffer $1");
  // Textures t0-t3 take bindings 2-5 and samplers s0-s3 bindings 6-9.
  std::string r;
  size_t copied = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), resource); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    r.append(s, copied, static_cast<size_t>(m.position(0)) - copied);
    const int binding = (m[4].str()[0] - '0') + (m[3].str()[0] == 't' ? 2 : 6);
    r += m[1].str() + "[[vk::binding(" + std::to_string(binding) + ")]] " + m[2].str() + ";";
    copied = static_cast<size_t>(m.position(0) + m.length(0));
  }
  r.append(s, copied, std::string::npos);
  return std::regex_replace(r, attr, "[[vk::location($3)]] $1 v$2 : ATTR$3;");
}

// glslang's C interface of this platform cannot name the entry point (it
// comes out as ""), so the steps of that interface are made through its C++
// classes with the entry point set.
bool Compile(const std::string& text, bool vertex, std::vector<uint32_t>& spirv, std::string* log) {
  // glslang counts its process initialisations, so this one and the NV2A
  // renderer's never undo each other.
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });

  const std::string code = VulkanHlsl(text);
  const EShLanguage stage = vertex ? EShLangVertex : EShLangFragment;
  const TBuiltInResource* resources = GetDefaultResources();
  glslang::TShader shader(stage);
  const char* source = code.c_str();
  const int length = static_cast<int>(code.size());
  shader.setStringsWithLengths(&source, &length, 1);
  shader.setEntryPoint("main");
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_1);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_3);

  std::string preprocessed;
  glslang::TShader::ForbidIncluder includer;
  bool ok = shader.preprocess(resources, 100, ENoProfile, false, false, EShMsgDefault, &preprocessed, includer);
  if (ok) {
    const char* p = preprocessed.c_str();
    shader.setStrings(&p, 1);
    ok = shader.parse(resources, 100, false, EShMsgDefault);
  }
  if (!ok) {
    if (log) *log = shader.getInfoLog();
    return false;
  }
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules))) {
    if (log) *log = std::string(shader.getInfoLog()) + program.getInfoLog();
    return false;
  }
  glslang::SpvOptions options;  // no optimiser, no debug information
  std::vector<unsigned> words;
  glslang::GlslangToSpv(*program.getIntermediate(stage), words, &options);
  spirv.assign(words.begin(), words.end());
  return true;
}

}  // namespace vkr
