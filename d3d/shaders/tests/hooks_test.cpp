// The default hooks, the choice of the shadow technique, and the formatter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "d3d/front/d3d_front.h"
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"
#include "tests/kit/child.h"

namespace {

// The technique is read once per process: each case runs in its own child.
// Exit status 10 for the default text, 20 for the manual one.
TEST(ShaderHooks, OnlyExactManualSelectsTheManualShadow) {
  const struct {
    const char* value;
    int status;
  } cases[] = {{nullptr, 10}, {"manual", 20}, {"Manual", 10}, {"manual ", 10}, {"", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    const testkit::ChildResult r = testkit::run_child([&] {
      if (c.value)
        setenv("VXM_D3D_SHADOW_MODE", c.value, 1);
      else
        unsetenv("VXM_D3D_SHADOW_MODE");
      const std::string text = gpu::ActiveShaderHooks().Shadow(2);
      if (text.find("float shadowcmp2(float t, float r)") != std::string::npos) return 20;
      return text.find("tex2.SampleCmpLevelZero(smp2,") != std::string::npos ? 10 : 1;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << r.output;
  }
}

// Both shadow texts compile inside a pixel shader with the interface block.
TEST(ShaderHooks, ShadowTextsCompile) {
  for (const char* mode : {"default", "manual"}) {
    const testkit::ChildResult r = testkit::run_child([&] {
      setenv("VXM_D3D_SHADOW_MODE", mode, 1);
      const std::string text = gpu::InterfaceHlsl() +
                               "Texture2D tex1 : register(t1);\nSamplerComparisonState smp1 : register(s1);\n" +
                               gpu::ActiveShaderHooks().Shadow(1) +
                               "float4 main(VOut i) : SV_Target {\n"
                               "    return shadow1(i.tc0.xy, i.tc0.z, 2, i.pos.xy, texsize[1].xy);\n}\n";
      std::string why;
      if (shadertest::CompileChecked(text, false, nullptr, &why)) return 0;
      fprintf(stderr, "%s\n", why.c_str());
      return 1;
    });
    EXPECT_EQ(r.status, 0) << mode << "\n" << r.output;
  }
}

TEST(ShaderHooks, Defaults) {
  const gpu::TexInfo info{1, 0, 0, 0};
  const gpu::ShaderHooks& h = gpu::ActiveShaderHooks();
  EXPECT_EQ(h.Constants(), "    float4 ext;\n");
  EXPECT_EQ(h.ReadScale(info), "1");
  EXPECT_EQ(h.Cube(info, 0, "uvw"), "");
  EXPECT_EQ(h.Fetched(info, 3), "");
  EXPECT_EQ(h.Output(), "outc.rgb = saturate(outc.rgb);\n");
}

// Texts longer than any fixed buffer and "%%" come out whole.
TEST(StringPrintf, MeasuresThenFormats) {
  const std::string long_arg(5000, 'x');
  EXPECT_EQ(gpu::StringPrintf("%s|%d%%", long_arg.c_str(), 42), long_arg + "|42%");
  EXPECT_EQ(gpu::StringPrintf("%s", ""), "");
}

}  // namespace
