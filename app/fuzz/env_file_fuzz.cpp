// env.txt as a shared or copied save folder leaves it. Reading it only ever
// adds variables of the program's own families (RECOMP_, VXM_, NV2A_, XBOX_)
// that were not set, with a one-line value; nothing set before changes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "app/fuzz/config_fuzz.h"
#include "app/startup.h"

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq) env[std::string(*e, size_t(eq - *e))] = eq + 1;
  }
  return env;
}

bool own_name(const std::string& name) {
  if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    return false;
  for (const char* family : {"RECOMP_", "VXM_", "NV2A_", "XBOX_"})
    if (name.size() > strlen(family) && name.compare(0, strlen(family), family) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = config_fuzz_write("env.txt", data, size);
  const std::map<std::string, std::string> before = environment();
  if (vxm_env_file_read(path.c_str()) != 1) config_fuzz_fault("env.txt could not be read");
  const std::map<std::string, std::string> after = environment();
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != value) {
      fprintf(stderr, "%s\n", name.c_str());
      config_fuzz_fault("env.txt changed or removed a variable that was set");
    }
  }
  for (const auto& [name, value] : after) {
    if (before.count(name)) continue;
    if (!own_name(name) || value.empty() || value.find_first_of("\r\n") != std::string::npos) {
      fprintf(stderr, "%s=%s\n", name.c_str(), value.c_str());
      config_fuzz_fault("env.txt set a variable it must not set");
    }
    unsetenv(name.c_str());
  }
  return 0;
}
