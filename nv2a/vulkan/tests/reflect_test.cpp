// The reflection adapter against `spirv-cross --reflect` over the generated
// texts of every stage and the fixed texts, and the uniform packing with the
// strides the SPIR-V really has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nv2a/device/tests/psh_random.h"
#include "nv2a/vulkan/pipelines.h"
#include "tests/kit/temp_dir.h"

namespace {

// Uses up the caller's reference. The copy has to come first, since the characters belong to the
// text object that is then released.
std::string take(PGRAPHShaderText* t) {
  std::string s = pgraph_shader_text_str(t);
  pgraph_shader_text_unref(t);
  return s;
}

struct Text {
  int stage;
  std::string glsl;
};

// The adapter's view in the oracle script's line form.
std::string canon(const std::string& path, const NV2AReflection& refl) {
  std::ostringstream o;
  // The path line must match the argument given to the oracle, and it lets the comparison name the
  // file in which a difference lies.
  o << "== " << path << "\n";
  // Push constants are written with zeros for set, binding and size, so a mismatch in the
  // adapter's values for these would not show here.
  const auto block = [&](const char* kind, const NV2AReflectBlock& b, bool ubo) {
    o << kind << " " << b.type_name << " set " << (ubo ? b.set : 0) << " binding "
      << (ubo ? b.binding : 0) << " size " << (ubo ? b.size : 0) << "\n";
    for (const NV2AReflectMember& m : b.members) {
      std::string arr;
      // Dimensions are joined by commas, as in "3,2"; a member that is no array leaves the field
      // empty.
      for (size_t i = 0; i < m.array.size(); i++) arr += (i ? "," : "") + std::to_string(m.array[i]);
      o << "  " << m.name << " off " << m.offset << " vec " << m.vecsize << " cols " << m.columns
        << " arr " << arr << " as " << m.array_stride << " ms " << m.matrix_stride << "\n";
    }
  };
  // The comparison goes line by line, so the block order, uniform buffers before push constants,
  // is part of the format.
  for (const NV2AReflectBlock& b : refl.uniform_buffers) block("ubo", b, true);
  for (const NV2AReflectBlock& b : refl.push_constants) block("pc", b, false);
  return o.str();
}

// Collects the fixed clear and probe texts, then generated geometry, vertex and fragment texts.
// The sweep is the same on each run, so a failing index can be reproduced.
std::vector<Text> sweep_texts() {
  std::vector<Text> out;
  for (int i = 0; i < 2; i++)
    out.push_back({i ? NV2A_GLSL_STAGE_FRAGMENT : NV2A_GLSL_STAGE_VERTEX, pgraph_vk_clear_glsl[i]});
  const int probe_stages[3] = {NV2A_GLSL_STAGE_VERTEX, NV2A_GLSL_STAGE_GEOMETRY,
                               NV2A_GLSL_STAGE_FRAGMENT};
  for (int i = 0; i < 3; i++) out.push_back({probe_stages[i], pgraph_vk_probe_glsl[i]});
  for (uint32_t prim = 2; prim <= 10; prim++) {
    for (uint32_t front = 0; front < 3; front++) {
      PGRAPHGeomState g{};
      g.primitive_mode = prim;
      g.polygon_front_mode = front;
      g.smooth_shading = front & 1;
      // A null result means this state has no geometry text, and nothing is added for it.
      if (PGRAPHShaderText* t = pgraph_glsl_gen_geom(&g, PGRAPHGeomGlslOptions{1}))
        out.push_back({NV2A_GLSL_STAGE_GEOMETRY, take(t)});
    }
  }
  // The fixed seed serves both loops below. An extra draw in the vertex loop would therefore also
  // change every fragment state after it.
  std::mt19937 rng(29);
  for (int i = 0; i < 64; i++) {
    PGRAPHVshState s{};
    s.surface_scale_factor = 1;
    // The first 32 states use the fixed function, the other 32 random programs.
    s.fixed_function = i < 32;
    s.fog_enable = i & 1;
    s.fog_mode = i % 6;
    s.uniform_attrs = static_cast<uint16_t>(i % 3 ? 0 : rng());
    s.lighting = i & 2 ? 1 : 0;
    // The offset by light index puts each of the values 0 to 3 on two of the eight lights, in a
    // different rotation as i grows.
    for (int l = 0; l < 8; l++) s.light[l] = (i + l) % 4;
    s.skinning = i % 7;
    s.specular_enable = i & 4 ? 1 : 0;
    s.point_params_enable = i & 8 ? 1 : 0;
    for (int t = 0; t < 4; t++) {
      s.texture_matrix_enable[t] = (i + t) & 1;
      for (int c = 0; c < 4; c++) s.texgen[t][c] = (i + t + c) % 6;
    }
    if (!s.fixed_function) {
      // Lengths run from 1 to 16, so a program is never empty. The mask below keeps the lowest bit
      // of each fourth word at 0.
      s.program_length = 1 + rng() % 16;
      for (uint32_t k = 0; k < s.program_length; k++)
        for (int w = 0; w < 4; w++) s.program_data[k][w] = static_cast<uint32_t>(rng()) & (w == 3 ? ~1u : ~0u);
    }
    // The two lowest bits of i drive two options, giving all four combinations.
    const PGRAPHVshGlslOptions o{1, static_cast<uint8_t>(i & 1), static_cast<uint8_t>(i >> 1 & 1),
                                 0, 0};
    out.push_back({NV2A_GLSL_STAGE_VERTEX, take(pgraph_glsl_gen_vsh(&s, o))});
  }
  for (int i = 0; i < 64; i++) {
    const PGRAPHPshState s = random_psh(rng);
    out.push_back(
        {NV2A_GLSL_STAGE_FRAGMENT, take(pgraph_glsl_gen_psh(&s, PGRAPHPshGlslOptions{1, {}, 1}, 2))});
  }
  return out;
}

// The caller owns the result and releases it with nv2a_spirv_free; the tests check it for null
// first.
NV2ASpirv* compile(int stage, const std::string& glsl) {
  return pgraph_vk_compile_glsl_to_spv_cached(stage, glsl.c_str());
}

class ReflectTest : public ::testing::Test {
 protected:
  // The compiler has to be up before compile is called, and TearDown finalizes it again after each
  // test.
  void SetUp() override {
    pgraph_vk_init_glsl_compiler();
    pgraph_vk_shader_cache_set_dir(nullptr);
  }
  void TearDown() override { pgraph_vk_finalize_glsl_compiler(); }
};

// Each text is compiled once, and the same words go both to the adapter and, through a file, to
// the oracle. The two descriptions are then compared as text.
TEST_F(ReflectTest, BlocksEqualSpirvCrossReflect) {
  testkit::TempDir dir;
  const std::vector<Text> texts = sweep_texts();
  std::string mine, args;
  for (size_t i = 0; i < texts.size(); i++) {
    NV2ASpirv* spv = compile(texts[i].stage, texts[i].glsl);
    ASSERT_NE(spv, nullptr) << texts[i].glsl;
    const std::string path = dir.path() + "/" + std::to_string(i) + ".spv";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(spv->data),
                                                static_cast<std::streamsize>(spv->len));
    NV2AReflection refl;
    std::string err;
    ASSERT_TRUE(nv2a_reflect_spirv(spv->data, spv->len, &refl, &err)) << err;
    // The reflection is still read after this, so it must not point into the freed words.
    nv2a_spirv_free(spv);
    mine += canon(path, refl);
    args += " " + path;
  }
  // One script run takes all the paths, in the order in which the adapter's lines were gathered.
  const std::string cmd = "python3 " VXM_REFLECT_CANON + args;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string theirs;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) theirs.append(buf, n);
  // The output was read to its end first, so the script can't block on a full pipe. A non-zero
  // exit fails the test before its lines are compared.
  ASSERT_EQ(pclose(p), 0);
  // Line by line, so a difference names its file.
  std::istringstream a(mine), b(theirs);
  std::string la, lb, file;
  while (std::getline(a, la)) {
    ASSERT_TRUE(std::getline(b, lb)) << "oracle ended early at " << la;
    if (la.rfind("== ", 0) == 0) file = la;
    ASSERT_EQ(la, lb) << file;
  }
  // The loop ends with the adapter's lines, so any surplus from the oracle is caught here.
  EXPECT_FALSE(std::getline(b, lb)) << lb;
  // Two empty or trivial outputs would also agree; these checks prove that the sweep reached both
  // uniform blocks and the push constants.
  EXPECT_NE(mine.find("ubo VshUniforms"), std::string::npos);
  EXPECT_NE(mine.find("ubo PshUniforms"), std::string::npos);
  EXPECT_NE(mine.find("pc PushConstants"), std::string::npos);
}

TEST_F(ReflectTest, PackingUsesTheRealStrides) {
  // Under std140 the members start at bytes 0, 48, 112, 128, 160 and 224. The vec3 elements and
  // mat2 columns are padded to 16 bytes, and q skips from 116 to 128 for its alignment.
  const char* glsl =
      "#version 450\n"
      "layout(binding = 0, std140) uniform U {\n"
      "  vec3 a[3]; mat2 m[2]; float f; ivec4 q[2]; mat4 g; vec2 h;\n"
      "};\n"
      "layout(location = 0) out vec4 o;\n"
      "void main() { o = vec4(a[2], f) + m[1][1].xyxy + vec4(q[1]) + g[3] + h.xyxy; }\n";
  NV2ASpirv* spv = compile(NV2A_GLSL_STAGE_FRAGMENT, glsl);
  ASSERT_NE(spv, nullptr);
  NV2AReflection refl;
  std::string err;
  ASSERT_TRUE(nv2a_reflect_spirv(spv->data, spv->len, &refl, &err)) << err;
  nv2a_spirv_free(spv);
  ASSERT_EQ(refl.uniform_buffers.size(), 1u);
  NV2AUniformLayout l = {};
  pgraph_vk_uniform_layout_from_block(&l, refl.uniform_buffers[0]);
  ASSERT_EQ(l.num_members, 6u);
  // The matrix-column rule: a mat2[2] is four column steps of 16 bytes.
  EXPECT_EQ(l.members[1].dim_a, 4u);
  EXPECT_EQ(l.members[1].stride, 16u);
  EXPECT_EQ(l.members[1].dim_v, 2u);
  EXPECT_EQ(l.members[4].dim_a, 4u);
  EXPECT_EQ(l.members[4].stride, 16u);
  EXPECT_EQ(l.members[2].dim_v, 1u);

  // Tightly packed sources, as the value records hold them.
  float a[9], m[8], f = 7.5f, g[16], h[2] = {-1, -2};
  int32_t q[8];
  for (int i = 0; i < 9; i++) a[i] = 1.0f + i;
  for (int i = 0; i < 8; i++) m[i] = 100.0f + i;
  for (int i = 0; i < 8; i++) q[i] = 1000 + i;
  for (int i = 0; i < 16; i++) g[i] = 500.0f + i;
  // Locations count from 1, so location 1 is members[0]. The last two arguments are the bytes of
  // one source element and the number of elements: three vec3 of 12 bytes here.
  pgraph_vk_pack_uniform(&l, 1, a, 12, 3);
  pgraph_vk_pack_uniform(&l, 2, m, 16, 2);
  pgraph_vk_pack_uniform(&l, 3, &f, 4, 1);
  pgraph_vk_pack_uniform(&l, 4, q, 16, 2);
  pgraph_vk_pack_uniform(&l, 5, g, 64, 1);
  pgraph_vk_pack_uniform(&l, 6, h, 8, 1);
  pgraph_vk_pack_uniform(&l, -1, h, 8, 1);  // optimised away: skipped
  // Reads a float at a byte offset; the copy avoids any demand on alignment.
  const auto at = [&](size_t off) {
    float v;
    memcpy(&v, l.values + off, 4);
    return v;
  };
  // Source elements lie 12 bytes apart but land 16 apart, so a[3] moves from byte 12 to byte 16.
  for (int i = 0; i < 3; i++)
    for (int c = 0; c < 3; c++) EXPECT_EQ(at(16 * i + 4 * c), a[3 * i + c]);
  // For the second matrix, first column, second row, the offset is 48 + 32 + 4 = 84, which must
  // hold m[5], or 105.
  for (int k = 0; k < 2; k++)
    for (int col = 0; col < 2; col++)
      for (int row = 0; row < 2; row++)
        EXPECT_EQ(at(48 + 32 * k + 16 * col + 4 * row), m[4 * k + 2 * col + row]);
  EXPECT_EQ(at(112), f);
  // The integers must arrive with their bits unchanged, not converted to float: q[5] = 1005 sits
  // at 128 + 16 + 4 = 148.
  for (int i = 0; i < 8; i++) {
    int32_t v;
    memcpy(&v, l.values + 128 + 16 * (i / 4) + 4 * (i % 4), 4);
    EXPECT_EQ(v, q[i]);
  }
  for (int i = 0; i < 16; i++) EXPECT_EQ(at(160 + 4 * i), g[i]);
  EXPECT_EQ(at(224), h[0]);
  EXPECT_EQ(at(228), h[1]);
  // The gaps of the std140 layout stay zero.
  EXPECT_EQ(at(12), 0.0f);
  // Byte 12 above follows the first vec3; byte 56 follows the two floats of the first mat2 column.
  EXPECT_EQ(at(56), 0.0f);
  pgraph_vk_uniform_layout_free(&l);
}

}  // namespace
