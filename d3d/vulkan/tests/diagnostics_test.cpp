// The draw path's diagnostics: every debug pixel-shader variant through
// glslang and SPIRV-Tools on the texts of real keys, which draws keep their
// normal text, the debug hash kept apart from the ordinary one, and the draw
// log's lines and budget in children on lavapipe (the switch is read once
// per process).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/vulkan/diagnostics.h"
#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "d3d/vulkan/vulkan_private.h"
#include "tests/kit/child.h"
#include "tests/kit/layout.h"
#include "tests/kit/temp_dir.h"
#include "nv2a/device/nv2a_dirty.h"
#include "runtime/recomp.h"

namespace {

using gpu::vkb::PsDebugDraw;

// Stages 0 to 2 modulate their textures; stage 0 is as `info0` says.
std::string PixelText(gpu::TexInfo info0, bool sprite) {
  gpu::State s;
  gpu::TexInfo infos[4] = {info0, {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}};
  for (int t = 0; t < 3; t++) {
    s.texture[t] = 0x1000u + 0x100u * static_cast<uint32_t>(t);
    s.texture_state[t][12] = 4;
    s.texture_state[t][14] = 2;
    s.texture_state[t][15] = t ? 1 : 0;
    s.texture_state[t][16] = 2;
  }
  if (sprite) infos[3] = {1, 0, 0, 0};
  const gpu::PixelKey key = gpu::MakePixelKey(s, infos);
  std::string text = gpu::PixelHlsl(key);
  return sprite ? gpu::SpriteHlsl(text) : text;
}

bool Compiles(const std::string& text, std::string* log) {
  std::vector<uint32_t> words;
  return vkr::Compile(text, false, words, log) && gpu::vkb::SpirvValid(words);
}

TEST(PsDebugTest, EveryVariantCompilesOnTheDrawsItAppliesTo) {
  const gpu::TexInfo bump{1, 0, 0, 8}, shadow{1, 0, 1, 0}, plain{1, 0, 0, 0};
  struct Row {
    const char* word;
    gpu::TexInfo stage0;
    PsDebugDraw draw;
    bool sprite;
  };
  const Row rows[] = {
      {"flat", plain, {}, false},
      {"bump", bump, {true, true, false, false}, false},
      {"duv", bump, {true, true, false, false}, false},
      {"copy", bump, {true, true, false, false}, false},
      {"lod", bump, {true, true, false, false}, false},
      {"texel", bump, {true, true, false, false}, false},
      {"tex", plain, {}, false},
      {"uv", plain, {}, false},
      {"shadow", shadow, {false, true, true, false}, false},
      {"shadow", plain, {}, false},
      {"anything", plain, {}, false},
      {"spr", plain, {false, true, false, true}, true},
      {"sprtex", plain, {false, true, false, true}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.word) + (r.draw.shadow0 ? " (shadow map)" : ""));
    const std::string normal = PixelText(r.stage0, r.sprite);
    const std::string text = gpu::vkb::PsDebugText(r.word, normal, r.draw);
    EXPECT_NE(text, normal);
    EXPECT_EQ(text.substr(0, normal.find("float4 main(")), normal.substr(0, normal.find("float4 main(")));
    std::string log;
    EXPECT_TRUE(Compiles(text, &log)) << log << "\n" << text;
  }
}

TEST(PsDebugTest, DrawsOutsideAVariantKeepTheirText) {
  const std::string normal = PixelText({1, 0, 0, 0}, false);
  struct Row {
    const char* word;
    PsDebugDraw draw;
  };
  const Row rows[] = {
      {"bump", {false, true, false, false}},  // stage 0 is no bump map
      {"duv", {true, false, false, false}},   // stage 2 has no texture
      {"copy", {}}, {"lod", {}}, {"texel", {}},
      {"spr", {}},  // not a point sprite
      {"sprtex", {true, true, true, false}},
  };
  for (const Row& r : rows) EXPECT_EQ(gpu::vkb::PsDebugText(r.word, normal, r.draw), normal) << r.word;
  EXPECT_EQ(gpu::vkb::PsDebugText("shadow", normal, {}),
            normal.substr(0, normal.find("float4 main(")) +
                "float4 main(VOut i) : SV_Target { return float4(i.d0.rgb, 1); }\n");
}

// Runs the flat-quad and blend scenes (five draws) on lavapipe in a child
// with `env` set; its output.
std::string ScenesInChild(const char* name, const char* value) {
  const testkit::ChildResult r = testkit::run_child([&] {
    setenv(name, value, 1);
    setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
    setenv("VXM_D3D_NO_CACHE", "1", 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);  // messages into the output
    unsetenv("VXM_RENDERER");
    testkit::Layout layout{testkit::layout_spec()};
    if (!layout.ok()) return 2;
    {
      gpu::vkb::VulkanBackend b;
      if (!b.Init(640, 480)) return 3;
      scenes::Kit kit;
      kit.out = &b;
      for (const gpu::State& s : {scenes::FlatQuads(kit), scenes::BlendAndAlphaTest(kit)}) b.Present(s.render_target);
    }
    fflush(stdout);
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "Validation Error")) << r.output;
  return r.output;
}

TEST(DrawLogTest, ThreeDrawsLoggedInTheWholeRun) {
  const std::string out = ScenesInChild("VXM_D3D_LOGDRAWS", "3");
  const std::regex head(
      R"(\[D3D\] draw prim \d+ count \d+ regs [0-9A-F]{4} pre [01] prog [01] buffers \d+ index \d+ target \d+x\d+ )"
      R"(viewport \d+ \d+ \d+ \d+ scissor -?\d+ -?\d+ -?\d+ -?\d+ c58 \S+ \S+ \S+ c59 \S+ \S+ \S+)");
  const std::regex reg(R"(      v\d+ fmt \d+ buf \d+ off \d+ stride \d+:( \S+)*)");
  std::istringstream lines(out);
  std::string line;
  size_t heads = 0, regs = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("[D3D] draw prim", 0) == 0) {
      heads++;
      EXPECT_TRUE(std::regex_match(line, head)) << line;
    } else if (line.rfind("      v", 0) == 0) {
      regs++;
      EXPECT_TRUE(std::regex_match(line, reg)) << line;
    }
  }
  EXPECT_EQ(heads, 3u) << out;
  EXPECT_EQ(regs, 9u) << "three fed registers a draw: position, diffuse, texture coordinates\n" << out;
  // The first flat quad: a strip of four screen-space vertices into 64 x 32.
  EXPECT_TRUE(testkit::output_has(out,
                                  "[D3D] draw prim 6 count 4 regs 0209 pre 1 prog 0 buffers 1 index 0 target 64x32 "
                                  "viewport 0 0 64 32 scissor 0 0 64 32 c58 0 0 0 c59 0 0 0\n"
                                  "      v0 fmt 2 buf 0 off 0 stride 28: 10 5 0 1\n"
                                  "      v3 fmt 87 buf 0 off 16 stride 28:\n"
                                  "      v9 fmt 16 buf 0 off 20 stride 28: 0 0\n"))
      << out;
}

TEST(DrawLogTest, NoneWithoutTheSwitch) {
  const std::string out = ScenesInChild("VXM_D3D_LOGDRAWS", "0");
  EXPECT_FALSE(testkit::output_has(out, "[D3D] draw prim")) << out;
}

// ---- The end of frame's diagnostics, each in a child of its own --------------------

using Body = std::function<int(gpu::vkb::VulkanBackend& b, scenes::Kit& kit)>;

std::string RunInChild(const std::vector<std::pair<const char*, std::string>>& env, const Body& body) {
  const testkit::ChildResult r = testkit::run_child([&] {
    setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
    setenv("VXM_D3D_NO_CACHE", "1", 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);  // messages into the output
    unsetenv("VXM_RENDERER");
    for (const auto& [name, value] : env) {  // an empty value unsets
      if (value.empty())
        unsetenv(name);
      else
        setenv(name, value.c_str(), 1);
    }
    testkit::Layout layout{testkit::layout_spec()};
    if (!layout.ok()) return 2;
    int rc;
    {
      gpu::vkb::VulkanBackend b;
      if (!b.Init(640, 480)) return 3;
      scenes::Kit kit;
      kit.out = &b;
      rc = body(b, kit);
    }
    fflush(stdout);
    return rc;
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "Validation Error")) << r.output;
  return r.output;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TraceTest, RequestOpensANumberedFolderForItsFrames) {
  struct Row {
    const char* frames;
    bool taken_first;  // "vxm-trace-1" exists already
    const char* folder;
    std::vector<std::string> files;
  };
  const Row rows[] = {
      {"1", false, "vxm-trace-1", {"draws.txt", "frame_00001.ppm"}},
      {"2", true, "vxm-trace-2", {"draws.txt", "frame_00001.ppm", "frame_00002.ppm"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frames);
    testkit::TempDir home;
    if (r.taken_first) mkdir((home / "vxm-trace-1").c_str(), 0755);
    const std::string out = RunInChild({{"HOME", home.path()}, {"VXM_TRACE_FRAMES", r.frames}},
                                       [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
                                         *gpu::Hooks().trace_request = 1;
                                         for (int f = 0; f < 4; f++) b.Present(scenes::FlatQuads(kit).render_target);
                                         return *gpu::Hooks().trace_request;  // consumed
                                       });
    const std::string folder = home / r.folder;
    EXPECT_EQ(testkit::output_count(out, "[TRACE] recording " + std::string(r.frames) + " frames to " + folder + "\n"),
              1u)
        << out;
    EXPECT_EQ(testkit::output_count(out, "[TRACE] done: " + folder + "\n"), 1u) << out;
    EXPECT_EQ(Names(folder), r.files);
    const vt::Picture p = vt::ReadPnm(folder + "/frame_00001.ppm");
    EXPECT_EQ(p.width, 360u);
    EXPECT_EQ(p.height, 240u);
  }
}

TEST(TraceTest, TraceFileAndNoPicture) {
  testkit::TempDir home;
  const std::string request = home / "trace-now";
  const std::string out = RunInChild(
      {{"HOME", home.path()}, {"VXM_TRACE_FRAMES", "1"}, {"VXM_TRACE_FILE", request}, {"VXM_TRACE_NOPIC", "1"}},
      [&](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
        b.Present(scenes::FlatQuads(kit).render_target);
        if (b.trace_file_) return 4;  // no request yet
        FILE* f = fopen(request.c_str(), "w");
        fclose(f);
        b.Present(scenes::FlatQuads(kit).render_target);
        return access(request.c_str(), F_OK) == 0 ? 5 : 0;  // consumed
      });
  EXPECT_EQ(testkit::output_count(out, "[TRACE] recording 1 frames to "), 1u) << out;
  EXPECT_EQ(Names(home / "vxm-trace-1"), std::vector<std::string>{"draws.txt"});
}

TEST(DumpControlsTest, StepAndBurstFilesActOnTheNextFrame) {
  testkit::TempDir dir;
  RunInChild({{"VXM_D3D_BURST", "2"}}, [&](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    b.dump_dir_ = dir.path();
    b.dump_from_ = 1000000;  // no frame dumps until the burst
    const gpu::Surface target = scenes::FlatQuads(kit).render_target;
    b.Present(target);  // frame 1
    fclose(fopen((dir / "step.now").c_str(), "w"));
    fclose(fopen((dir / "burst.now").c_str(), "w"));
    vxm_nv2a_logdraws = 0;
    b.Present(target);  // frame 2 takes both
    if (access((dir / "step.now").c_str(), F_OK) == 0 || access((dir / "burst.now").c_str(), F_OK) == 0) return 4;
    if (b.step_frame_ != 3 || vxm_nv2a_logdraws != 1200) return 5;
    if (b.dump_from_ != 3 || b.dump_count_ != 2) return 6;
    for (int f = 3; f <= 5; f++) b.Present(target);
    return 0;
  });
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"frame_00003.ppm", "frame_00004.ppm"}));
}

TEST(ViewLogTest, OneLineAFrameWithTheCamera) {
  const std::string out = RunInChild({{"VXM_D3D_VIEWLOG", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    gpu::State s = kit.Screen(kit.Colour(640, 480));
    s.vertex_shader_handle = 0x12;  // position, normal
    for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = s.transform[3][i][i] = 1;
    s.transform[2][0][2] = 0.5f;     // yaw 30
    s.transform[2][2][2] = 0.8660254f;
    s.transform[2][1][2] = 0.25f;    // pitch asin(0.25)
    const float v[18] = {-0.1f, -0.1f, 0.5f, 0, 0, -1, 0.1f, -0.1f, 0.5f, 0, 0, -1, -0.1f, 0.1f, 0.5f, 0, 0, -1};
    s.stream[0] = {kit.Buffer(v, sizeof v), 24};
    b.Draw(s, 5, 0, 3, nullptr);
    b.Draw(s, 5, 0, 3, nullptr);
    b.Present(s.render_target);
    b.Present(s.render_target);  // no 3D draw: no line
    return 0;
  });
  EXPECT_EQ(testkit::output_count(out, "[VIEW] "), 1u) << out;
  EXPECT_TRUE(testkit::output_has(out, "[VIEW] 1 yaw 30.00 pitch 14.48\n")) << out;
}

TEST(HitchTest, FrameTimeLineWhenMakingTakesOverTwoMilliseconds) {
  const std::string out = RunInChild({{"VXM_D3D_HITCHLOG", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    b.Present(scenes::FlatQuads(kit).render_target);  // compiles its shaders at once
    b.Present(scenes::FlatQuads(kit).render_target);  // makes nothing
    return 0;
  });
  const std::regex line(R"(\[HITCH\] frame 1: \d+\.\d ms making 2 shaders, 1 pipelines\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_EQ(testkit::output_count(out, "[HITCH]"), 1u) << out;
}

// A debug variant's pixel module has a key of its own and writes no recipe.
TEST(PsDebugTest, DebugShadersWriteNoPixelRecipe) {
  testkit::TempDir cache;
  std::vector<gpu::vkb::Recipe> plain, debug;
  for (const char* word : {"", "flat"}) {
    testkit::remove_tree(cache / "d3d");
    RunInChild({{"VXM_D3D_NO_CACHE", ""}, {"VXM_D3D_CACHE", cache / "d3d"}, {"VXM_D3D_PSDEBUG", word},
                {"VXM_D3D_SEED", cache / "none"}},
               [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
                 b.Present(scenes::FlatQuads(kit).render_target);
                 return 0;
               });
    std::vector<uint8_t> file;
    gpu::vkb::ReadWholeFile(cache / "d3d/recipes.bin", file);
    gpu::vkb::ScanRecipes(file, true, *word ? &debug : &plain);
  }
  auto count = [](const std::vector<gpu::vkb::Recipe>& r, char kind) {
    return std::count_if(r.begin(), r.end(), [&](const gpu::vkb::Recipe& x) { return x.kind == kind; });
  };
  EXPECT_EQ(count(plain, 'P'), 1);
  EXPECT_EQ(count(debug, 'P'), 0);
  ASSERT_EQ(count(plain, 'K'), 1);
  ASSERT_EQ(count(debug, 'K'), 1);
  gpu::vkb::PipelineKey a, b;
  memcpy(&a, std::find_if(plain.begin(), plain.end(), [](auto& r) { return r.kind == 'K'; })->payload.data(), 256);
  memcpy(&b, std::find_if(debug.begin(), debug.end(), [](auto& r) { return r.kind == 'K'; })->payload.data(), 256);
  EXPECT_EQ(a.vs, b.vs);
  EXPECT_NE(a.ps, b.ps) << "the debug pixel key is not the ordinary one";
}

// The stamp check with the dirty tracker armed on the contiguous window: the
// scene set has no change unseen, a texture drawn again unchanged is checked
// and found equal, and a differing hash is reported and taken.
TEST(StampCheckTest, ChangesUnseenAreFoundAndTheScenesHaveNone) {
  const std::string out = RunInChild({{"VXM_D3D_STAMP_CHECK", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    nv2a_dirty_init(guest_ptr(0x80000000u), NV2A_DIRTY_MAX_WINDOW, guest_ptr(0xF0000000u), NV2A_DIRTY_MAX_WINDOW);
    if (!nv2a_dirty_enabled()) return 4;
    for (const scenes::Scene& scene : scenes::All()) b.Present(scene.draw(kit).render_target);
    if (gpu::vkb::StampChecked().changed != 0) return 5;
    gpu::State s = kit.Screen(kit.Colour(16, 16));
    std::vector<uint32_t> texels(16 * 16, 0xFF0000FFu);
    uint32_t data = 0;
    scenes::Kit::Textured(s, kit.Texture(0x06, 4, 1, texels.data(), 16 * 16 * 4, &data));  // swizzled A8R8G8B8
    for (int frame = 0; frame < 2; frame++) {
      kit.Quad(s, 0, 0, 16, 16, ~0u);
      b.Present(s.render_target);
    }
    const gpu::vkb::StampCounts same = gpu::vkb::StampChecked();
    if (same.checks == 0 || same.changed != 0) return 6;
    // A change the tracker missed (its report, without a way to write past it).
    if (gpu::vkb::StampCheck(1, 2, 0x00401000, 16, 16, 0x06, 1024) != 2) return 7;
    kit.Quad(s, 0, 0, 16, 16, ~0u);
    b.Present(s.render_target);
    printf("unseen %llu\n", static_cast<unsigned long long>(gpu::vkb::StampChecked().changed));
    return 0;
  });
  EXPECT_TRUE(testkit::output_has(out, "unseen 1\n")) << out;
  EXPECT_EQ(testkit::output_count(out, "[STAMP] changed unseen: 00401000 16x16 fmt 06 (1024 bytes)\n"), 1u) << out;
  EXPECT_EQ(testkit::output_count(out, "[STAMP] changed unseen: "), 1u) << out;
}

}  // namespace
