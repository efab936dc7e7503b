// The rewrite of register clauses into Vulkan bindings, and glslang's result
// and logs through vkr::Compile.
#include <gtest/gtest.h>

#include <thread>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"

namespace {

// Feeds short HLSL texts to the rewriter and compares its output character for character, then
// runs whole shaders through the compiler. One valid pixel shader serves both the entry-point test
// and the thread test. The failing shaders stop at different stages, so that the order of the
// log's parts and the untouched output vector can be checked. The thread test compiles once alone
// and holds each concurrent result against that.
struct Rewrite {
  const char* name;
  const char* in;
  const char* out;
};

// The binding scheme is a contract with the back end's descriptor layout.
TEST(VulkanHlsl, RewriteTable) {
  // Registers of different classes share one flat range of bindings: b1 becomes 1, t0 becomes 2
  // and s3 becomes 9.
  const Rewrite cases[] = {
      {"constant buffers", "cbuffer VC : register(b0) { float4 c[192]; };\ncbuffer DC:register(b1) {",
       "[[vk::binding(0)]] cbuffer VC { float4 c[192]; };\n[[vk::binding(1)]] cbuffer DC {"},
      {"texture and sampler", "Texture2D tex0 : register(t0);\n  SamplerState smp3 : register(s3);\n",
       "[[vk::binding(2)]] Texture2D tex0;\n  [[vk::binding(9)]] SamplerState smp3;\n"},
      {"two-digit registers are left alone", "Texture2D tex1 : register(t12);\ncbuffer X : register(b10) {};\n",
       "Texture2D tex1 : register(t12);\ncbuffer X : register(b10) {};\n"},
      {"only the first declaration of a line",
       "Texture2D a : register(t0); Texture2D b : register(t1);\n",
       "[[vk::binding(2)]] Texture2D a; Texture2D b : register(t1);\n"},
      {"infinity wherever it stands, minus kept", "float x = -1.#INF; // 1.#INF\n",
       "float x = -asfloat(0x7F800000); // asfloat(0x7F800000)\n"},
      {"locations by the ATTR number, any type word",
       "    uint v7 : ATTR2;\n    int4 v0 : ATTR9;\n    float4 v3 : ATTR3;\n",
       "    [[vk::location(2)]] uint v7 : ATTR2;\n    [[vk::location(9)]] int4 v0 : ATTR9;\n"
       "    [[vk::location(3)]] float4 v3 : ATTR3;\n"},
      {"no register clauses", "float4 main(float4 p : SV_Position) : SV_Target { return p; }\n",
       "float4 main(float4 p : SV_Position) : SV_Target { return p; }\n"},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkr::VulkanHlsl(c.in), c.out);
  }
}

const char* const PIXEL =
    "Texture2D tex0 : register(t0);\nSamplerState smp0 : register(s0);\n"
    "cbuffer K : register(b1) { float4 tint; };\n"
    "float4 main(float4 pos : SV_Position, float4 uv : TEXCOORD0) : SV_Target {\n"
    "    return tex0.Sample(smp0, uv.xy) * tint;\n}\n";

// The platform's C interface loses the entry point's name; pipelines ask for "main".
TEST(Compile, EntryPointMainAndValid) {
  std::string why;
  EXPECT_TRUE(shadertest::CompileChecked(PIXEL, false, nullptr, &why)) << why;
}

// The caller prints the log: parse errors alone, link errors after them.
TEST(Compile, FailureLogs) {
  // The vector starts with known words so that the checks below can show that a failed compile
  // leaves the caller's SPIR-V as it was.
  std::vector<uint32_t> spirv = {1, 2, 3};
  std::string log = "old";
  EXPECT_FALSE(vkr::Compile("float4 main() : SV_Target { return undeclared; }\n", false, spirv, &log));
  EXPECT_NE(log.find("undeclared"), std::string::npos) << log;
  EXPECT_EQ(log.find("Linking"), std::string::npos) << log;
  EXPECT_EQ(spirv, (std::vector<uint32_t>{1, 2, 3}));

  // Parses with a warning, but recursion fails at link.
  log = "old";
  // f calls itself, which the parser accepts and the linker rejects, so the log holds the warning
  // for the unknown attribute and then the link error.
  EXPECT_FALSE(vkr::Compile(
      "[[vk::bogus]] float g;\nfloat f(float x) { return x > 0 ? f(x - 1) : 0; }\n"
      "float4 main(float4 p : SV_Position) : SV_Target { return f(p.x); }\n",
      false, spirv, &log));
  const size_t shader_part = log.find("WARNING"), program_part = log.find("Recursion");
  EXPECT_NE(shader_part, std::string::npos) << log;
  EXPECT_NE(program_part, std::string::npos) << log;
  EXPECT_LT(shader_part, program_part) << log;
  EXPECT_EQ(spirv, (std::vector<uint32_t>{1, 2, 3}));

  // A caller may pass no log, even when there is an error to report.
  EXPECT_FALSE(vkr::Compile("this is not HLSL", true, spirv, nullptr));
}

// Draw path, prewarm and cache threads compile at once.
TEST(Compile, EightThreads) {
  std::vector<uint32_t> reference;
  // ASSERT ends the test here on failure; an empty reference would otherwise equal the cleared
  // vectors of failing workers.
  ASSERT_TRUE(vkr::Compile(PIXEL, false, reference, nullptr));
  // Sized before any thread starts, because each worker keeps a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<std::vector<uint32_t>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r] {
      for (int k = 0; k < 4; k++) {
        r.clear();
        if (!vkr::Compile(PIXEL, false, r, nullptr)) r.clear();
      }
    });
  }
  // Joining first makes the workers' writes complete and visible before the comparison reads them.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, reference);
}

}  // namespace
