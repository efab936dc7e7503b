/*
 * Compiles shader text to SPIR-V and checks the result in order: compilation, entry point name,
 * then the external spirv-val program run on a temporary file. The first failing step ends the
 * check and supplies the reason. The caller's word vector is replaced only after all of them pass.
 */
#include "d3d/shaders/tests/shader_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d/shaders/d3d_shaders.h"

namespace shadertest {

std::string EntryPointName(const std::vector<uint32_t>& words) {
  constexpr uint32_t OP_ENTRY_POINT = 15;
  // A SPIR-V module starts with a five-word header; instructions follow.
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
    // A zero count would loop forever, and a count past the end would read outside the vector.
    if (count == 0 || i + count > words.size()) break;
    if (op == OP_ENTRY_POINT && count > 3) {
      // Execution model, function id, then the nul-terminated name.
      const char* name = reinterpret_cast<const char*>(&words[i + 3]);
      return std::string(name, strnlen(name, 4 * (count - 3)));
    }
    i += count;
  }
  return "";
}

bool SpirvValid(const std::vector<uint32_t>& words, std::string* log) {
  char path[] = "/tmp/d3d_shaders_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const size_t bytes = words.size() * 4;
  const bool written = write(fd, words.data(), bytes) == static_cast<ssize_t>(bytes);
  close(fd);
  std::string out;
  // Stays -1 if the write or popen fails, so the module is then reported invalid.
  int status = -1;
  if (written) {
    const std::string cmd = std::string("spirv-val --target-env vulkan1.1 ") + path + " 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      status = pclose(p);
    }
  }
  unlink(path);
  if (status != 0 && log) *log = "spirv-val: " + out;
  return status == 0;
}

bool CompileChecked(const std::string& text, bool vertex, std::vector<uint32_t>* words, std::string* why) {
  std::vector<uint32_t> spirv;
  std::string log;
  if (!vkr::Compile(text, vertex, spirv, &log)) {
    *why = "compile failed:\n" + log + "\nsource:\n" + vkr::VulkanHlsl(text);
    return false;
  }
  if (EntryPointName(spirv) != "main") {
    *why = "entry point is \"" + EntryPointName(spirv) + "\"";
    return false;
  }
  if (!SpirvValid(spirv, &log)) {
    *why = log + "\nsource:\n" + text;
    return false;
  }
  // words may be null, but why is written on failure without a check.
  if (words) *words = std::move(spirv);
  return true;
}

}  // namespace shadertest
