// The read-once switches of pixel generation, one value per child process.
// Nothing in this program makes a pixel text outside a child, so every
// child reads the switch afresh.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <string>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"
#include "tests/kit/child.h"

namespace {

using gpu::PixelKey;

PixelKey fixed_key() {
  PixelKey k;
  memset(&k, 0, sizeof k);
  k.stages[0] = {4, 2, 0, 0, 2, 2, 0, 0, 1};
  k.tex[0] = {1, 0, 0, 0};
  return k;
}

PixelKey bump_key() {
  PixelKey k;
  memset(&k, 0, sizeof k);
  k.program = 1;
  for (auto& t : k.tex) t = {1, 0, 0, 0};
  k.tex[0].flags = 8;
  k.tex_modes = 1 | 6 << 5;
  return k;
}

// ---- Read-once switches, one value per process ----------------------------------------------

// Runs fn in a child with the variable set (or unset when value is null).
int in_child(const char* name, const char* value, const std::function<int()>& fn, std::string* output) {
  const testkit::ChildResult r = testkit::run_child([&] {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
    return fn();
  });
  *output = r.output;
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST(IdView, ModeFromTheEnvironment) {
  const struct {
    const char* value;
    int mode;
  } rows[] = {{"2", 2}, {"1", 1}, {"3", 3}, {"0", 0}, {"-1", -1}, {"abc", 0}, {"7x", 7}, {nullptr, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "unset");
    std::string out;
    // 100 + mode, plus 50 when the id view is on; the text carries the
    // matching lines and compiles.
    const int status = in_child("VXM_D3D_IDVIEW", r.value, [] {
      const int mode = gpu::IdViewMode();
      const std::string text = gpu::PixelHlsl(fixed_key());
      const bool encode = text.find("if (qsnap.z < 0) outc = float4(fmod(qsnap.w, 256.0) / 255.0,") != std::string::npos;
      const bool tint = text.find("outc.rgb = hue * (0.35 + 0.9 * l);") != std::string::npos;
      if (encode != (mode == 2) || tint != (mode > 0 && mode != 2)) return 1;
      if (text.find("outc.rgb = saturate(outc.rgb);\n") > text.find("qsnap.z")) return 2;
      std::string why;
      if (!shadertest::CompileChecked(text, false, nullptr, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 3;
      }
      return 100 + mode + (gpu::IdView() ? 50 : 0);
    }, &out);
    EXPECT_EQ(status, 100 + r.mode + (r.mode > 0 ? 50 : 0)) << out;
  }
}

TEST(BumpLevel, EnvironmentTextReplacesTheLevelOfDetail) {
  const PixelKey k = bump_key();
  for (const char* value : {"0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "unset");
    std::string out;
    const int status = in_child("VXM_D3D_BUMPLEVEL", value, [&] {
      const std::string text = gpu::PixelHlsl(k);
      const bool fixed = text.find("    float lod = clamp(0, 0, n - 1.0);\n") != std::string::npos;
      const bool derived = text.find("    float lod = clamp(max(tex0.CalculateLevelOfDetailUnclamped(smp0, uv) + "
                                     "bumplum[0].z, bumplum[0].w), 0, n - 1.0);\n") != std::string::npos;
      if (fixed != (value != nullptr) || derived == fixed) return 1;
      std::string why;
      if (!shadertest::CompileChecked(text, false, nullptr, &why)) {
        fprintf(stderr, "%s\n", why.c_str());
        return 2;
      }
      return 0;
    }, &out);
    EXPECT_EQ(status, 0) << out;
  }
}

}  // namespace
