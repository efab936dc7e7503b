// Helpers shared by the end-to-end tests, which look at what the programs
// left behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e {

// The whole file, empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value at the end of the first "[GUEST] <prefix>" line after byte `from`
// (eight hex digits), or -1; `from` moves past the line.
inline long long guest_value(const std::string& out, const std::string& prefix, size_t& from) {
  const size_t at = out.find("[GUEST] " + prefix, from);
  if (at == std::string::npos) return -1;
  const size_t end = out.find('\n', at);
  const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  from = at + 1;
  if (line.size() < 8) return -1;
  return std::stoll(line.substr(line.size() - 8), nullptr, 16);
}

// The first line of `out` with a validation failure (as the Vulkan tests'
// harness counts them), empty when there is none.
inline std::string validation_failure(const std::string& out) {
  for (const char* mark : {"Validation Error", "vk_result"}) {
    const size_t at = out.find(mark);
    if (at == std::string::npos) continue;
    const size_t from = out.rfind('\n', at), to = out.find('\n', at);
    const size_t start = from == std::string::npos ? 0 : from + 1;
    return out.substr(start, to == std::string::npos ? std::string::npos : to - start);
  }
  return "";
}

}  // namespace e2e
