// Oracles for generated shaders: glslang through vkr::Compile, the entry
// point read back from the words, and spirv-val on every module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace shadertest {

// The name of the first OpEntryPoint, or "" when there is none.
std::string EntryPointName(const std::vector<uint32_t>& words);
// spirv-val for a Vulkan 1.1 environment; its output in *log on failure.
bool SpirvValid(const std::vector<uint32_t>& words, std::string* log);
// Compiles, checks the entry point "main" and validates; on failure the
// reason (with the source) in *why.
bool CompileChecked(const std::string& text, bool vertex, std::vector<uint32_t>* words, std::string* why);

}  // namespace shadertest
