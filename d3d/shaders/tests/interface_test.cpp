// The interface block as the draw path fills it, read back from compiled
// SPIR-V with SPIRV-Cross, and the marker lines other text transforms find.
#include <gtest/gtest.h>
#include <spirv_cross/spirv_cross_c.h>

#include <cstdlib>
#include <map>
#include <string>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/shaders/tests/shader_check.h"
#include "d3d/shaders/tests/vsh_encode.h"

namespace {

using namespace shadertest;

// A program that reads c[96] and every input of the mask.
std::string program_text(uint16_t mask, uint64_t fixups) {
  // Temp 2 runs through the whole program: each instruction names one input and temp 2 as sources
  // and writes temp 2, and the last one passes it to the output. Thus no input of the mask is left
  // without a use.
  std::vector<Instr> program;
  for (uint32_t v = 0; v < 16; v++) {
    if (!(mask & (1u << v))) continue;
    Instr i;
    i.mac = 3;
    i.input = v;
    i.a = {SRC_INPUT};
    i.c = {SRC_TEMP, 2};
    i.mac_mask = 0xF;
    i.temp = 2;
    program.push_back(i);
  }
  Instr last;
  last.mac = 7;
  last.a = {SRC_TEMP, 2};
  // Reading a constant makes the text use the VC block, which the layout test looks for in the
  // compiled module.
  last.constant = 96;
  last.b = {SRC_CONST};
  last.out_mask = 0xF;
  last.last = true;
  program.push_back(last);
  return gpu::VertexProgramHlsl(Program(program), mask, fixups);
}

// Owns one SPIRV-Cross context. The compiler and the resource list belong to that context and die
// with it, so an instance must outlive all use of its handles and should not be copied.
struct Reflection {
  spvc_context ctx = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_resources resources = nullptr;

  explicit Reflection(const std::vector<uint32_t>& words) {
    spvc_parsed_ir ir = nullptr;
    // Each call needs the result of the one before, so the chain stops at the first failure.
    // Taking ownership hands the parsed module to the compiler, and the NONE backend is enough
    // because only reflection is wanted.
    if (spvc_context_create(&ctx) != SPVC_SUCCESS ||
        spvc_context_parse_spirv(ctx, words.data(), words.size(), &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(ctx, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) !=
            SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources(compiler, &resources) != SPVC_SUCCESS) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and construction ends normally. Without a context there is no error string to
      // ask for.
      ADD_FAILURE() << "SPIRV-Cross: " << (ctx ? spvc_context_get_last_error_string(ctx) : "no context");
      // Makes List return nothing, so the tests' loops do not run with a compiler that was never
      // made.
      resources = nullptr;
    }
  }
  ~Reflection() {
    if (ctx) spvc_context_destroy(ctx);
  }
  // Copies the entries, but their name pointers still refer to memory of the context and last only
  // as long as this object.
  std::vector<spvc_reflected_resource> List(spvc_resource_type type) const {
    const spvc_reflected_resource* list = nullptr;
    size_t count = 0;
    std::vector<spvc_reflected_resource> out;
    if (resources) spvc_resources_get_resource_list_for_type(resources, type, &list, &count);
    for (size_t k = 0; k < count; k++) out.push_back(list[k]);
    return out;
  }
};

// The draw path writes DC at these offsets; a drifting member would feed
// every shader wrong values without any error.
TEST(InterfaceHlsl, ConstantBuffersAsTheDrawPathFillsThem) {
  std::vector<uint32_t> words;
  std::string why;
  ASSERT_TRUE(CompileChecked(program_text(0x0001, 0), true, &words, &why)) << why;
  Reflection r(words);
  // Byte offsets in DC. Gaps give the member sizes: pc runs from 64 to 352, which is 288 bytes or
  // 18 float4, and wvp takes 64 bytes from 560 to 624. The last member, qsnap, starts at 2784 and
  // adds 16 bytes, which gives the block size of 2800 checked below.
  const std::map<std::string, unsigned> expected = {
      {"surf", 0},      {"fogp", 16},   {"fogcolor", 32}, {"misc", 48},   {"pc", 64},      {"tfactor", 352},
      {"texsize", 368}, {"bumpmat", 432}, {"bumplum", 496}, {"wvp", 560}, {"ext", 624},    {"spread", 640},
      {"wv", 704},      {"wvn", 768},   {"tm", 832},      {"mat", 1088},  {"amb", 1168},   {"lt", 1184},
      {"wvb", 2080},    {"wvbn", 2336}, {"pv", 2592},     {"uvc", 2656},  {"uvg", 2720},   {"qsnap", 2784}};
  // Without these flags a missing block would pass, since its checks sit inside the loop.
  bool seen_vc = false, seen_dc = false;
  for (const spvc_reflected_resource& ub : r.List(SPVC_RESOURCE_TYPE_UNIFORM_BUFFER)) {
    const spvc_type type = spvc_compiler_get_type_handle(r.compiler, ub.base_type_id);
    const unsigned binding = spvc_compiler_get_decoration(r.compiler, ub.id, SpvDecorationBinding);
    EXPECT_EQ(spvc_compiler_get_decoration(r.compiler, ub.id, SpvDecorationDescriptorSet), 0u);
    size_t size = 0;
    spvc_compiler_get_declared_struct_size(r.compiler, type, &size);
    const unsigned members = spvc_type_get_num_member_types(type);
    if (std::string(ub.name) == "VC") {
      seen_vc = true;
      EXPECT_EQ(binding, 0u);
      // Must stop the test here, because the next line asks for the type of member 0.
      ASSERT_EQ(members, 1u);
      const spvc_type c = spvc_compiler_get_type_handle(r.compiler, spvc_type_get_member_type(type, 0));
      ASSERT_EQ(spvc_type_get_num_array_dimensions(c), 1u);
      EXPECT_EQ(spvc_type_get_array_dimension(c, 0), 192u);
      EXPECT_EQ(spvc_type_get_vector_size(c), 4u);
      EXPECT_EQ(spvc_type_get_basetype(c), SPVC_BASETYPE_FP32);
      // 192 float4 of 16 bytes each, 3072 in all, so the array has no padding between elements.
      EXPECT_EQ(size, 192u * 16);
    } else if (std::string(ub.name) == "DC") {
      seen_dc = true;
      EXPECT_EQ(binding, 1u);
      EXPECT_EQ(size, 2800u);
      // An equal count, together with every name being found below, means that no member is
      // missing or extra.
      ASSERT_EQ(members, expected.size());
      for (unsigned m = 0; m < members; m++) {
        const std::string name = spvc_compiler_get_member_name(r.compiler, ub.base_type_id, m);
        unsigned offset = 0;
        spvc_compiler_type_struct_member_offset(r.compiler, type, m, &offset);
        // Stops before expected.at, which would throw for an unknown name.
        ASSERT_TRUE(expected.count(name)) << name;
        EXPECT_EQ(offset, expected.at(name)) << name;
      }
    }
  }
  EXPECT_TRUE(seen_vc);
  EXPECT_TRUE(seen_dc);
}

// Vertex buffers are bound by location: input n must sit at location n,
// in both input forms.
TEST(InterfaceHlsl, InputLocationsFollowAttrNumbers) {
  for (uint64_t fixups : {uint64_t(0), uint64_t(0x4000000050201ull)}) {
    // Bits 0, 1, 4, 9, 11 and 15. The gaps matter: locations handed out in order would put input 4
    // at 2, and the test would see it.
    const uint16_t mask = 0x8A13;
    std::vector<uint32_t> words;
    std::string why;
    ASSERT_TRUE(CompileChecked(program_text(mask, fixups), true, &words, &why)) << why;
    Reflection r(words);
    uint16_t seen = 0;
    for (const spvc_reflected_resource& in : r.List(SPVC_RESOURCE_TYPE_STAGE_INPUT)) {
      const std::string name = in.name;
      const size_t v = name.rfind(".v");
      ASSERT_NE(v, std::string::npos) << name;
      // The number is taken from the end of the name, so a name ending in ".v9" gives 9.
      const unsigned n = static_cast<unsigned>(atoi(name.c_str() + v + 2));
      EXPECT_EQ(spvc_compiler_get_decoration(r.compiler, in.id, SpvDecorationLocation), n) << name;
      seen |= static_cast<uint16_t>(1u << n);
    }
    // Catches inputs that were dropped as well as ones outside the mask.
    EXPECT_EQ(seen, mask);
  }
}

// Another hooks object's constants land after wvp and move what follows.
TEST(InterfaceHlsl, HooksConstantsFollowWvp) {
  struct Wider : gpu::ShaderHooks {
    // Keeps ext first, since generated vertex code reads it by name.
    std::string Constants() const override { return "    float4 ext;\n    float4 extra;\n"; }
  } wider;
  // The hooks pointer is global and wider is a local, so it is put back right after the text is
  // made, before any check. Null selects the default hooks again, as the last check shows.
  gpu::g_shader_hooks = &wider;
  const std::string text = gpu::InterfaceHlsl();
  gpu::g_shader_hooks = nullptr;
  EXPECT_NE(text.find("    float4x4 wvp;\n    float4 ext;\n    float4 extra;\n    float4 spread[4];\n"),
            std::string::npos);
  EXPECT_EQ(gpu::InterfaceHlsl().find("extra"), std::string::npos);
}

// ---- Marker lines ------------------------------------------------------------------
// The point, quad and spark-stroke transforms search these exact lines; a
// generator that drifts from them silently disables those transforms.

std::string fixed_text(bool pretransformed, uint32_t blend) {
  // All words not set here are zero. Only word 6 varies between callers, which lets the marker
  // tests cover different forms of the position code.
  gpu::FixedKey key{};
  key.words[0] = 0x7;
  key.words[1] = 0x2;
  key.words[6] = blend;
  return gpu::FixedVertexHlsl(0x1E3F, pretransformed, 0, key);
}

TEST(Markers, FogamtIsTheLastMemberOfVOut) {
  // The closing brace in the search text is what proves that nothing follows fogamt. PointHlsl and
  // SpriteHlsl add their members right after it.
  EXPECT_NE(gpu::InterfaceHlsl().find("    float fogamt : TEXCOORD4;\n};\n"), std::string::npos);
}

TEST(Markers, OutputRecordLine) {
  // The newlines at both ends make this match a whole line, not part of a longer one.
  for (const std::string& t : {program_text(1, 0), fixed_text(false, 0), fixed_text(true, 0)})
    EXPECT_NE(t.find("\n    VOut o;\n"), std::string::npos);
}

TEST(Markers, ScreenSpaceNarrowingLine) {
  for (const std::string& t : {program_text(1, 0), fixed_text(true, 0)})
    EXPECT_NE(t.find("\n    if (ext.x > 0) p.x = ext.y + "), std::string::npos);
}

TEST(Markers, HalfPixelShiftLine) {
  for (const std::string& t : {program_text(1, 0), fixed_text(true, 0)})
    EXPECT_NE(t.find("\n    p.xy += 0.5;\n"), std::string::npos);
}

// The stroke block inserted before it must see the final cp.
TEST(Markers, ClipSpacePositionLineAfterCpIsFinal) {
  for (uint32_t blend : {0u, 3u}) {
    const std::string t = fixed_text(false, blend);
    const size_t line = t.find("\n    o.pos = cp;\n");
    // A missing line must stop here: a search starting from npos finds nothing, so the next check
    // would pass.
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(t.find("cp =", line), std::string::npos);
    // If cp were never assigned, rfind would give npos, the largest value, and the comparison
    // would fail.
    EXPECT_LT(t.rfind("cp = "), line);
  }
}

TEST(Markers, BothEndingsReturnO) {
  for (const std::string& t : {program_text(1, 0), fixed_text(false, 0), fixed_text(true, 0)}) {
    // Keeps size() - 16 from wrapping below zero. The ending is exactly 16 characters long.
    ASSERT_GT(t.size(), 16u);
    EXPECT_EQ(t.substr(t.size() - 16), "    return o;\n}\n");
  }
}

// The point wrapper's attenuation reads the view-space position by name.
TEST(Markers, FixedFunctionViewPositionIsVp) {
  for (uint32_t blend : {0u, 5u}) EXPECT_NE(fixed_text(false, blend).find("    float3 vp"), std::string::npos);
}

}  // namespace
