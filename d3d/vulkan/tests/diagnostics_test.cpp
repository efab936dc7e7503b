// The draw path's diagnostics: every debug pixel-shader variant through
// glslang and SPIRV-Tools on the texts of real keys, which draws keep their
// normal text, the debug hash kept apart from the ordinary one; the logs,
// the draw trace, the step and vertex dumps, the texture dump, the bump-map
// check and the id view with their lines, files and budgets in children on
// lavapipe (each switch is read once per process).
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
  // The key is built from state and TexInfo together, so both have to agree on the live stages:
  // stages 0 to 2 get a non-zero texture address and a filled TexInfo, while stage 3 gets neither
  // unless a sprite is asked for.
  gpu::State s;
  gpu::TexInfo infos[4] = {info0, {1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}};
  for (int t = 0; t < 3; t++) {
    s.texture[t] = 0x1000u + 0x100u * static_cast<uint32_t>(t);
    s.texture_state[t][12] = 4;
    s.texture_state[t][14] = 2;
    s.texture_state[t][15] = t ? 1 : 0;
    s.texture_state[t][16] = 2;
  }
  // A sprite takes its picture from stage 3, so that stage's TexInfo must be filled before
  // MakePixelKey runs. The plain text is generated first and SpriteHlsl then rewrites it; the
  // debug variants are later applied to the rewritten text.
  if (sprite) infos[3] = {1, 0, 0, 0};
  const gpu::PixelKey key = gpu::MakePixelKey(s, infos);
  std::string text = gpu::PixelHlsl(key);
  return sprite ? gpu::SpriteHlsl(text) : text;
}

// Two gates in order: glslang must accept the HLSL, then the words it made must pass SpirvValid.
// The second is skipped when the first fails. `log` is handed to the first gate alone, so false
// with an empty log points at the validation.
bool Compiles(const std::string& text, std::string* log) {
  std::vector<uint32_t> words;
  return vkr::Compile(text, false, words, log) && gpu::vkb::SpirvValid(words);
}

// Each row pairs a debug word with a draw it applies to. The result must differ from the normal
// text, keep what stands before main, and still compile. The four flags of PsDebugDraw are, in
// order: stage 0 is a bump map, stage 2 has a texture, stage 0 is a shadow map, the draw is a
// point sprite.
TEST(PsDebugTest, EveryVariantCompilesOnTheDrawsItAppliesTo) {
  const gpu::TexInfo bump{1, 0, 0, 8}, shadow{1, 0, 1, 0}, plain{1, 0, 0, 0};
  struct Row {
    const char* word;
    gpu::TexInfo stage0;
    PsDebugDraw draw;
    bool sprite;
  };
  // "shadow" has two rows because it makes a different main with and without a shadow map in stage
  // 0. "anything" stands for a word with no row of its own: it must still change the text, so an
  // unknown word is not the same as no word.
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
    // A variant may replace main but not the declarations before it, since the bindings and inputs
    // there must go on matching the vertex shader and the descriptors. If the marker were missing,
    // find would give npos, both sides would be whole texts, and this check and the one above
    // could not both pass.
    EXPECT_EQ(text.substr(0, normal.find("float4 main(")), normal.substr(0, normal.find("float4 main(")));
    std::string log;
    EXPECT_TRUE(Compiles(text, &log)) << log << "\n" << text;
  }
}

// The counterpart of the test above: where a draw lacks what a variant needs, PsDebugText must
// return the normal text byte for byte. The "sprtex" row sets the three other flags to show that
// none of them stands in for the sprite flag.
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
  // "shadow" is the exception: on a draw without a shadow map it doesn't keep the text but swaps
  // main for one that shows the diffuse colour. The whole result is compared, so a change to that
  // one line of HLSL must be made here too.
  EXPECT_EQ(gpu::vkb::PsDebugText("shadow", normal, {}),
            normal.substr(0, normal.find("float4 main(")) +
                "float4 main(VOut i) : SV_Target { return float4(i.d0.rgb, 1); }\n");
}

// Runs the flat-quad and blend scenes (five draws) on lavapipe in a child
// with `env` set; its output.
std::string ScenesInChild(const char* name, const char* value) {
  // The switches have to be in the environment before the backend first reads them, and a process
  // reads each once, so a setting needs a fresh child. Exit codes 2 and 3 tell a failed layout
  // from a failed Init when the check on the status prints them.
  const testkit::ChildResult r = testkit::run_child([&] {
    setenv(name, value, 1);
    setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
    setenv("VXM_D3D_NO_CACHE", "1", 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);  // messages into the output
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    unsetenv("VXM_RENDERER");
    testkit::Layout layout{testkit::layout_spec()};
    if (!layout.ok()) return 2;
    {
      // The inner scope destroys the kit and then the backend before the flush, so validation
      // messages about teardown also land in the output that the parent searches.
      gpu::vkb::VulkanBackend b;
      if (!b.Init(640, 480)) return 3;
      scenes::Kit kit;
      kit.out = &b;
      // The braced list is built in full before the loop body first runs, so both scenes are drawn
      // before the first Present. The five draws therefore all fall before a frame ends, and the
      // presents follow with nothing drawn between them.
      for (const gpu::State& s : {scenes::FlatQuads(kit), scenes::BlendAndAlphaTest(kit)}) b.Present(s.render_target);
    }
    fflush(stdout);
    return 0;
  });
  // These are EXPECTs because an ASSERT can't be used in a function that returns a value. The
  // output is returned even after a failure, and the caller's own checks then run on it.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "Validation Error")) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "SYNC-HAZARD")) << r.output;
  return r.output;
}

TEST(DrawLogTest, ThreeDrawsLoggedInTheWholeRun) {
  const std::string out = ScenesInChild("VXM_D3D_LOGDRAWS", "3");
  const std::regex head(
      R"(\[D3D\] draw prim \d+ count \d+ regs [0-9A-F]{4} pre [01] prog [01] buffers \d+ index \d+ target \d+x\d+ )"
      R"(viewport \d+ \d+ \d+ \d+ scissor -?\d+ -?\d+ -?\d+ -?\d+ c58 \S+ \S+ \S+ c59 \S+ \S+ \S+)");
  // The values after the colon are optional: the colour register v3 (fmt 87) prints none, while v0
  // and v9 print their floats.
  const std::regex reg(R"(      v\d+ fmt \d+ buf \d+ off \d+ stride \d+:( \S+)*)");
  std::istringstream lines(out);
  std::string line;
  size_t heads = 0, regs = 0;
  while (std::getline(lines, line)) {
    // Lines are picked by a loose prefix and then matched whole against the strict pattern. A line
    // with a changed field is thus counted and reported as a mismatch instead of dropping out of
    // the count unseen.
    if (line.rfind("[D3D] draw prim", 0) == 0) {
      heads++;
      EXPECT_TRUE(std::regex_match(line, head)) << line;
    } else if (line.rfind("      v", 0) == 0) {
      regs++;
      EXPECT_TRUE(std::regex_match(line, reg)) << line;
    }
  }
  EXPECT_EQ(heads, 3u) << out;
  // Three logged draws with three registers each give 9. The mask in the head line says the same:
  // 0209 has bits 0, 3 and 9 set, for v0, v3 and v9. The stride of 28 is 16 bytes of position, 4
  // of colour and 8 of texture coordinates, hence offsets 0, 16 and 20.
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

// The switch is set to "0" here, not left out, so this pins that a zero budget logs nothing.
TEST(DrawLogTest, NoneWithoutTheSwitch) {
  const std::string out = ScenesInChild("VXM_D3D_LOGDRAWS", "0");
  EXPECT_FALSE(testkit::output_has(out, "[D3D] draw prim")) << out;
}

// ---- The end of frame's diagnostics, each in a child of its own --------------------

using Body = std::function<int(gpu::vkb::VulkanBackend& b, scenes::Kit& kit)>;

// Runs `body` on a fresh backend in a child and returns the child's output. A non-zero result of
// the body becomes the exit status and fails the test, so bodies return small distinct codes, from
// 4 up where they choose them, as 2 and 3 are taken by the setup.
std::string RunInChild(const std::vector<std::pair<const char*, std::string>>& env, const Body& body) {
  const testkit::ChildResult r = testkit::run_child([&] {
    setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
    setenv("VXM_D3D_NO_CACHE", "1", 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);  // messages into the output
    setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    unsetenv("VXM_RENDERER");
    // Applied after the defaults above so that a test can override them: the recipe test passes an
    // empty VXM_D3D_NO_CACHE to turn the cache back on.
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
      // The result is kept in `rc` so that the kit and the backend are destroyed before the flush;
      // what they print or write on the way out is then complete when the parent looks.
      rc = body(b, kit);
    }
    fflush(stdout);
    return rc;
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "Validation Error")) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "SYNC-HAZARD")) << r.output;
  return r.output;
}

// Names of the entries in `dir`, sorted because readdir promises no order and the callers compare
// whole lists. Names that begin with a dot are left out, which also drops "." and "..". A folder
// that can't be opened gives an empty list, the same as an empty one.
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
    // With vxm-trace-1 taken, the trace must move on to the next free number rather than write
    // into a folder that holds an earlier trace.
    if (r.taken_first) mkdir((home / "vxm-trace-1").c_str(), 0755);
    const std::string out = RunInChild({{"HOME", home.path()}, {"VXM_TRACE_FRAMES", r.frames}},
                                       [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
                                         *gpu::Hooks().trace_request = 1;
                                         // Four presents are more than either row asks for, so the
                                         // trace has to stop by itself: the file lists below would
                                         // show a picture too many if it ran on.
                                         for (int f = 0; f < 4; f++) b.Present(scenes::FlatQuads(kit).render_target);
                                         // The request flag doubles as the exit status. It must be
                                         // back at 0, or the child fails and a single request
                                         // would start trace after trace.
                                         return *gpu::Hooks().trace_request;  // consumed
                                       });
    const std::string folder = home / r.folder;
    EXPECT_EQ(testkit::output_count(out, "[TRACE] recording " + std::string(r.frames) + " frames to " + folder + "\n"),
              1u)
        << out;
    EXPECT_EQ(testkit::output_count(out, "[TRACE] done: " + folder + "\n"), 1u) << out;
    EXPECT_EQ(Names(folder), r.files);
    // The picture has a size of its own, 360 x 240, and not the 64 x 32 of the target that the
    // flat quads are drawn into.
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
        // A first frame without the file shows that naming the file in the switch is not a request
        // by itself; the file has to exist.
        b.Present(scenes::FlatQuads(kit).render_target);
        if (b.trace_file_) return 4;  // no request yet
        FILE* f = fopen(request.c_str(), "w");
        fclose(f);
        // The file is empty: its existence is the request. Present must open the trace and delete
        // the file, else the next frame would find it again. One traced frame with the picture
        // switched off leaves draws.txt alone in the folder.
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
    // Far beyond the frames presented here, so the ordinary dump stays silent. A picture in the
    // folder can then come only from the burst, which has to move this field.
    b.dump_from_ = 1000000;  // no frame dumps until the burst
    const gpu::Surface target = scenes::FlatQuads(kit).render_target;
    b.Present(target);  // frame 1
    fclose(fopen((dir / "step.now").c_str(), "w"));
    fclose(fopen((dir / "burst.now").c_str(), "w"));
    // Cleared first so that the 1200 checked below must have been set by step.now.
    vxm_nv2a_logdraws = 0;
    b.Present(target);  // frame 2 takes both
    if (access((dir / "step.now").c_str(), F_OK) == 0 || access((dir / "burst.now").c_str(), F_OK) == 0) return 4;
    // The files are found while frame 2 is being presented, when its draws are over, so both act
    // on frame 3. The burst's length of 2 comes from VXM_D3D_BURST and gives frames 3 and 4; frame
    // 5 is presented to show that it ends. Step frame 3 has no draws here and so leaves no files.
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
    // Identity first, then the third column of transform 2 gets the view direction. Yaw follows
    // from its x and z, atan2(0.5, 0.8660254) = 30 degrees, and pitch from its y, asin(0.25) =
    // 14.48 degrees. The column isn't of unit length, which the log doesn't mind.
    for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = s.transform[3][i][i] = 1;
    s.transform[2][0][2] = 0.5f;     // yaw 30
    s.transform[2][2][2] = 0.8660254f;
    s.transform[2][1][2] = 0.25f;    // pitch asin(0.25)
    const float v[18] = {-0.1f, -0.1f, 0.5f, 0, 0, -1, 0.1f, -0.1f, 0.5f, 0, 0, -1, -0.1f, 0.1f, 0.5f, 0, 0, -1};
    s.stream[0] = {kit.Buffer(v, sizeof v), 24};
    // Two equal 3D draws in a frame must still give one line, as the log is per frame and not per
    // draw.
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
  // The time varies from machine to machine and is matched as a pattern, but the counts are exact:
  // one vertex shader, one pixel shader and one pipeline serve the whole flat-quad scene. The
  // second frame finds them made and must not print a line.
  const std::regex line(R"(\[HITCH\] frame 1: \d+\.\d ms making 2 shaders, 1 pipelines\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_EQ(testkit::output_count(out, "[HITCH]"), 1u) << out;
}

// A debug variant's pixel module has a key of its own and writes no recipe.
TEST(PsDebugTest, DebugShadersWriteNoPixelRecipe) {
  testkit::TempDir cache;
  std::vector<gpu::vkb::Recipe> plain, debug;
  // The empty word unsets VXM_D3D_PSDEBUG in RunInChild, so the first pass is the ordinary run and
  // the second the debug one.
  for (const char* word : {"", "flat"}) {
    // Both passes use the same cache path. Without this the debug run would find the ordinary
    // run's recipes in the file and its count of 'P' records could not be 0.
    testkit::remove_tree(cache / "d3d");
    RunInChild({{"VXM_D3D_NO_CACHE", ""}, {"VXM_D3D_CACHE", cache / "d3d"}, {"VXM_D3D_PSDEBUG", word},
                {"VXM_D3D_SEED", cache / "none"}},
               [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
                 b.Present(scenes::FlatQuads(kit).render_target);
                 return 0;
               });
    std::vector<uint8_t> file;
    // Read after the child has ended, so the backend's destructor has run and nothing is writing
    // to the file any more.
    gpu::vkb::ReadWholeFile(cache / "d3d/recipes.bin", file);
    gpu::vkb::ScanRecipes(file, true, *word ? &debug : &plain);
  }
  auto count = [](const std::vector<gpu::vkb::Recipe>& r, char kind) {
    return std::count_if(r.begin(), r.end(), [&](const gpu::vkb::Recipe& x) { return x.kind == kind; });
  };
  EXPECT_EQ(count(plain, 'P'), 1);
  EXPECT_EQ(count(debug, 'P'), 0);
  // These two are ASSERTs because the find_if results below are dereferenced without a test:
  // without a 'K' record they would be end iterators.
  ASSERT_EQ(count(plain, 'K'), 1);
  ASSERT_EQ(count(debug, 'K'), 1);
  gpu::vkb::PipelineKey a, b;
  memcpy(&a, std::find_if(plain.begin(), plain.end(), [](auto& r) { return r.kind == 'K'; })->payload.data(), 256);
  memcpy(&b, std::find_if(debug.begin(), debug.end(), [](auto& r) { return r.kind == 'K'; })->payload.data(), 256);
  // Both runs draw the same scene, so the vertex key must agree. The pixel key must not: if the
  // two shared one, a pipeline recipe from a debug session would stand for the ordinary pipeline
  // in later runs.
  EXPECT_EQ(a.vs, b.vs);
  EXPECT_NE(a.ps, b.ps) << "the debug pixel key is not the ordinary one";
}

// The stamp check with the dirty tracker armed on the contiguous window: the
// scene set has no change unseen, a texture drawn again unchanged is checked
// and found equal, and a differing hash is reported and taken.
TEST(StampCheckTest, ChangesUnseenAreFoundAndTheScenesHaveNone) {
  const std::string out = RunInChild({{"VXM_D3D_STAMP_CHECK", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    nv2a_dirty_init(guest_ptr(0x80000000u), NV2A_DIRTY_MAX_WINDOW, guest_ptr(0xF0000000u), NV2A_DIRTY_MAX_WINDOW);
    // Without an armed tracker the checks below would prove nothing, so the child gives up with
    // its own code.
    if (!nv2a_dirty_enabled()) return 4;
    for (const scenes::Scene& scene : scenes::All()) b.Present(scene.draw(kit).render_target);
    if (gpu::vkb::StampChecked().changed != 0) return 5;
    gpu::State s = kit.Screen(kit.Colour(16, 16));
    // One colour throughout, so the swizzled order of the texels doesn't matter and the array can
    // be handed over as it is.
    std::vector<uint32_t> texels(16 * 16, 0xFF0000FFu);
    uint32_t data = 0;
    scenes::Kit::Textured(s, kit.Texture(0x06, 4, 1, texels.data(), 16 * 16 * 4, &data));  // swizzled A8R8G8B8
    // The first frame brings the texture in; the second draws it again with its memory untouched,
    // which is the case where the check compares hashes.
    for (int frame = 0; frame < 2; frame++) {
      kit.Quad(s, 0, 0, 16, 16, ~0u);
      b.Present(s.render_target);
    }
    const gpu::vkb::StampCounts same = gpu::vkb::StampChecked();
    // `checks` must have moved as well: changed == 0 alone would also hold if the comparison had
    // never been reached.
    if (same.checks == 0 || same.changed != 0) return 6;
    // A change the tracker missed (its report, without a way to write past it).
    if (gpu::vkb::StampCheck(1, 2, 0x00401000, 16, 16, 0x06, 1024) != 2) return 7;
    // One more ordinary draw after the reported change. The count must stay at the 1 that the
    // direct call above added, so the forced report doesn't spill over onto a texture that is
    // really unchanged.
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

// ---- The draw path's logs, dumps, trace and id view ----------------------------------

namespace {

using gpu::StringPrintf;
using gpu::vkb::ParseStep;
using gpu::vkb::StepSetting;
using vt::ReadFile;

TEST(StepTest, ParseTable) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t frame;
    int32_t interval;
  };
  // Each part takes at most nine digits: 999999999 passes, while 1234567890 is refused although it
  // would fit in 32 bits. A refused text leaves the defaults in place even where its first half
  // was good: "120,-1" gives frame 0 and interval 25, not frame 120.
  const Row rows[] = {
      {"120", true, 120, 25},   {"120,0", true, 120, 0},  {"7,3", true, 7, 3},  {"1,999999999", true, 1, 999999999},
      {"", false, 0, 25},       {"abc", false, 0, 25},    {"0", false, 0, 25},  {"-5", false, 0, 25},
      {"120,", false, 0, 25},   {"120,-1", false, 0, 25}, {"120,x", false, 0, 25}, {"12a", false, 0, 25},
      {" 120", false, 0, 25},   {"120;5", false, 0, 25},  {"1234567890", false, 0, 25}, {"5,1234567890", false, 0, 25},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.text + "\"");
    const StepSetting s = ParseStep(r.text);
    EXPECT_EQ(s.ok, r.ok);
    EXPECT_EQ(s.frame, r.frame);
    EXPECT_EQ(s.interval, r.interval);
    if (r.ok)
      EXPECT_EQ(s.error, "");
    else
      EXPECT_EQ(s.error, std::string("[D3D] VXM_D3D_STEP \"") + r.text +
                             "\" is not a frame above 0 with an optional \",interval\": no step dump\n");
  }
}

TEST(StepTest, InitReadsTheSwitch) {
  struct Row {
    const char* value;
    const char* printed;
  };
  // The bad value leaves step frame 0, which no accepted text can give, so it stands for no step
  // dump; Init still succeeds and the message is printed once.
  const Row rows[] = {{"120", "step 120 25\n"}, {"120,0", "step 120 0\n"}, {"twelve", "step 0 25\n"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    const std::string out = RunInChild({{"VXM_D3D_STEP", r.value}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit&) {
      printf("step %u %d\n", b.step_frame_, b.step_interval_);
      return 0;
    });
    EXPECT_TRUE(testkit::output_has(out, r.printed)) << out;
    EXPECT_EQ(testkit::output_count(out, "[D3D] VXM_D3D_STEP"), r.value[0] == 't' ? 1u : 0u) << out;
  }
}

std::vector<std::string> Lines(const std::string& out, const std::string& head) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  // rfind with start position 0 can match at the start of the line and nowhere else, so `head` is
  // a prefix test and doesn't search the rest of the line.
  while (std::getline(in, line))
    if (line.rfind(head, 0) == 0) lines.push_back(line);
  return lines;
}

// The word a child printed after `key` ("" when it printed none).
std::string Printed(const std::string& out, const std::string& key) {
  const size_t at = out.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  // When the word runs to the end of the output, find_first_of gives npos; the length is then huge
  // and substr cuts it at the end of the string. If `key` occurs more than once, the first one
  // counts.
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

// A fixed-function triangle in depth (test and write, less or equal):
// position and normal, over the lower left half of the target.
void DeepTriangle(scenes::Kit& kit, gpu::State& s, float z = 0.25f) {
  uint32_t w = 0, h = 0;
  gpu::SurfaceSize(s.render_target, w, h);
  s.depth_stencil = kit.DepthSurface(w, h);
  // Depth is cleared to 1.0 before the draw, so with less-or-equal a triangle at z = 0.25 passes
  // at each of its pixels. The clear comes after depth_stencil is set, as it needs the surface to
  // act on.
  kit.out->Clear(s, 0, nullptr, 0x01, 0, 1.0f, 0);
  // The method array is indexed by word, hence the byte offset divided by 4. 0x35C turns depth
  // writes on and 0x354 holds the comparison, 0x203 for less or equal; the dumps show them as "zw
  // 1 zf 203".
  s.method[0x35C / 4] = 1;
  s.method[0x354 / 4] = 0x203;
  s.vertex_shader_handle = 0x12;
  for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = s.transform[3][i][i] = 1;
  // Scales x and y by 10 with w left at 1, so the corners at -0.1 and 0.1 land on -1 and 1. The
  // vertices become (-1,-1), (1,-1) and (-1,1), which is the lower left half of whatever target is
  // bound.
  s.transform[3][0][0] = s.transform[3][1][1] = 10;
  s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
  const float v[18] = {-0.1f, -0.1f, z, 0, 0, -1, 0.1f, -0.1f, z, 0, 0, -1, -0.1f, 0.1f, z, 0, 0, -1};
  s.stream[0] = {kit.Buffer(v, sizeof v), 24};
  kit.out->Draw(s, 5, 0, 3, nullptr);
}

// Frame 2 is the step frame: two flat quads, a textured quad and a triangle
// in depth; frame 1 draws the same.
std::string StepFrames(const std::string& dump, const char* step) {
  // VXM_D3D_DUMP names the folder the step files go to, but also turns on the frame dumps;
  // starting those at frame 100 keeps them out of this three-frame run and out of the file lists.
  return RunInChild({{"VXM_D3D_DUMP", dump}, {"VXM_D3D_DUMP_FROM", "100"}, {"VXM_D3D_STEP", step}},
                    [&](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
                      // Must stay the kit's first allocation: the caller expects the target's
                      // address, and the file names made from it, to be Kit::kFirst.
                      const gpu::Surface target = kit.Colour(64, 32);  // data at Kit::kFirst
                      std::vector<uint32_t> texels(16);
                      // The factor puts 16i in red, 15i in green and i in blue. At i = 15 these
                      // are 240, 225 and 15, so no channel carries into the next. Swizzle places
                      // the texel where a swizzled texture keeps (i % 4, i / 4).
                      for (uint32_t i = 0; i < 16; i++) texels[scenes::Swizzle(i % 4, i / 4)] = 0xFF000000u | i * 0x100F01;
                      const uint32_t tex = kit.Texture(0x06, 2, 1, texels.data(), 64);
                      for (int f = 0; f < 3; f++) {
                        gpu::State s = kit.Screen(target);
                        kit.Quad(s, 10, 5, 20, 15, 0xFFFF0000);
                        kit.Quad(s, 30, 20, 31, 32, 0xFF00FF00);
                        scenes::Kit::Textured(s, tex);
                        kit.Quad(s, 40, 0, 44, 4, ~0u);
                        // A fresh state on the same target, so that the depth settings and
                        // transforms of the triangle don't leak into the quads, and the quads'
                        // texture doesn't reach the triangle.
                        gpu::State deep = kit.Screen(target);
                        DeepTriangle(kit, deep);
                        b.Present(target);
                      }
                      return 0;
                    });
}

TEST(StepDumpTest, LinesAndFilesOfTheStepFrame) {
  struct Row {
    const char* step;
    std::vector<uint32_t> target_dumps;  // draw indices
  };
  // The interval picks draws whose index is a multiple of it. With four draws, 0 to 3, the default
  // of 25 leaves draw 0; an interval of 2 gives draws 0 and 2; 0 turns the target dumps off while
  // the texture and vertex dumps stay.
  const Row rows[] = {{"2", {0}}, {"2,2", {0, 2}}, {"2,0", {}}};
  const uint32_t rt = scenes::Kit::kFirst;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    testkit::TempDir dir;
    const std::string out = StepFrames(dir.path(), r.step);
    const std::vector<std::string> steps = Lines(out, "[STEP] ");
    // Four lines, one a draw. Three equal frames are presented, so 8 or 12 would mean that the
    // dump isn't held to its one frame. ASSERT, because steps[0] is read next.
    ASSERT_EQ(steps.size(), 4u) << out;
    EXPECT_EQ(steps[0], StringPrintf("[STEP] 0 prim 6 count 4 pre 1 prog 0 ps 00000000 blend 0 0 0 op 0 wmask F zen 0 "
                                     "zw 0 zf 0 sten 0 cull 0 front 0 tex 00000000 00000000 rt %08X ds 00000000 idx 0",
                                     rt));
    EXPECT_TRUE(testkit::output_has(out, "       regs 0209 light 0 tss0 cop 2 0 0 aop 2 0 0 tci 0 | tex0 fmt 0 0x0 lin "
                                         "0 view 0 tss1 cop 1 | ps prog 0 texmodes 0\n"))
        << out;
    EXPECT_TRUE(testkit::output_has(out, "       vs 00000144 decl: v0 fmt 2 off 0 stride 28 decode 0 [41200000]; v3 fmt "
                                         "87 off 16 stride 28 decode 0 [FFFF0000]; v9 fmt 16 off 20 stride 28 decode 0 "
                                         "[00000000];\n"))
        << out;
    // The triangle in depth: fixed-function lines and its two lights (none).
    EXPECT_TRUE(testkit::output_has(out, "       fixed light ")) << out;
    // Files: the texture of draw 2 (red, green, blue = i, 15 i, i), the
    // target every second draw with an interval, the vertex dump.
    std::vector<std::string> want = {"step_00002_0002_tex0.ppm", "vertices_2.txt"};
    for (uint32_t index : r.target_dumps) want.push_back(StringPrintf("step_00002_%04u_%08X.ppm", index, rt));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir.path()), want);
    const vt::Picture tex = vt::ReadPnm(dir / "step_00002_0002_tex0.ppm");
    ASSERT_EQ(tex.width, 4u);
    ASSERT_EQ(tex.height, 4u);
    for (uint32_t i = 0; i < 16; i++) {
      const uint8_t* p = tex.at(i % 4, i / 4);
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{int(16 * i), int(15 * i), int(i)})) << i;
    }
    if (r.target_dumps.size() == 2) {
      // Each dump follows its draw: the red quad alone, then all three.
      const vt::Picture first = vt::ReadPnm(dir / StringPrintf("step_00002_0000_%08X.ppm", rt));
      const vt::Picture third = vt::ReadPnm(dir / StringPrintf("step_00002_0002_%08X.ppm", rt));
      ASSERT_EQ(first.width, 64u);
      ASSERT_EQ(third.width, 64u);
      // Points inside the red quad, the one-pixel-wide green quad and the textured quad. After
      // draw 0 the last two must still be black; a dump taken at the end of the frame would show
      // them drawn.
      EXPECT_EQ((std::vector<int>{first.at(15, 10)[0], first.at(30, 25)[1], first.at(42, 2)[2]}),
                (std::vector<int>{255, 0, 0}));
      EXPECT_EQ((std::vector<int>{third.at(15, 10)[0], third.at(30, 25)[1]}), (std::vector<int>{255, 255}));
      EXPECT_GT(third.at(42, 2)[2], 0) << "the textured quad";
    }
    const std::string vertices = ReadFile(dir / "vertices_2.txt");
    // Compares the head up to the first matrix when no "node" appears. If one does appear, substr
    // gets length 0 and the empty string fails the comparison, so this also checks that the stack
    // is empty. The file opens with draw 4, counted from 1, so the three screen-space quads have
    // left no entry before it.
    EXPECT_EQ(vertices.substr(0, vertices.find("node") == std::string::npos ? vertices.find("m256") : 0),
              "draw 4 tex0 00000000 n 3 verts 3 fmt 6 zen 1 zw 1 zf 203 stack\n")
        << vertices;
    EXPECT_TRUE(testkit::output_has(vertices, "m256 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
                                              "m2 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
                                              "m3 10 0 0 0 0 10 0 0 0 0 1 0 0 0 0 1\n"
                                              "vp 0 0 64 32 0 1 zscale "))
        << vertices;
    EXPECT_TRUE(testkit::output_has(vertices, "v -0.100000001 -0.100000001 0.25\nv 0.100000001 -0.100000001 0.25\n"
                                              "v -0.100000001 0.100000001 0.25\n"))
        << vertices;
  }
}


TEST(TraceLineTest, OneLineADrawAndTheScreenSpaceFilter) {
  struct Row {
    const char* pre;  // VXM_TRACE_PRE
    size_t lines;
  };
  const Row rows[] = {{"", 4}, {"1", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pre);
    testkit::TempDir home;
    // The opening present counts as the first traced frame: two frames give
    // one of draws.
    RunInChild({{"HOME", home.path()}, {"VXM_TRACE_FRAMES", "2"}, {"VXM_TRACE_NOPIC", "1"}, {"VXM_TRACE_PRE", r.pre}},
               [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
                 *gpu::Hooks().trace_request = 1;
                 b.Present(kit.Colour(64, 32));  // opens the trace
                 const gpu::State flat = scenes::FlatQuads(kit);
                 gpu::State deep = kit.Screen(kit.Colour(64, 64));
                 DeepTriangle(kit, deep);
                 b.Draw(deep, 5, 0, 3, nullptr);  // the same target again
                 b.Present(flat.render_target);
                 return 0;
               });
    const std::string text = ReadFile(home / "vxm-trace-1/draws.txt");
    // The space after the number matters: it keeps frames 10 to 19 from matching as frame 1.
    const std::vector<std::string> lines = Lines(text, "1 ");  // the frame after the opening present
    ASSERT_EQ(lines.size(), r.lines) << text;
    const std::regex format(
        R"(\d+ \d+ prim \d+ n \d+ pre [01] prog [01] ps [0-9A-F]{8} blend \d+ [0-9A-F]+ [0-9A-F]+ [0-9A-F]+ wm [0-9A-F]+ )"
        R"(z \d\d[0-9A-F]+ st \d+ rt [0-9A-F]{8} \d+x\d+ tex0 [0-9A-F]{8} @[0-9A-F]{8} [0-9A-F]+ \d+x\d+( \(target\))? )"
        R"(tex1 [0-9A-F]{8} [0-9A-F]+ tss0 \d+ \d+ \d+ \d+\|\d+ \d+ \d+ tss1 \d+ \d+ \d+\|\d+ tf [0-9A-F]{8} )"
        R"(modes [0-9A-F]{8} vs [0-9A-F]{8} ext -?\d+\.\d\d fog \d+ mode \d+ col [0-9A-F]{8} \S+\.\.\S+ d0 [0-9A-F]{8} )"
        R"(signed [01]{4} uv .* shaders [0-9a-f]{16} [0-9a-f]{16} light [0-9A-F]+ spec \S+ \S+ \S+ pow \S+ )"
        R"(csign [0-9A-F]+ [0-9A-F]+ [0-9A-F]+ [0-9A-F]+ lw [0-9A-F]{8} pt \d+ \d+ \S+ \S+ \S+ [01] \S+ \S+ \S+ )"
        R"(regs [0-9A-F]+ stk [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8})");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
    const uint32_t flat_rt = scenes::Kit::kFirst + 0x3000;  // after the first target and its header
    // Cut before " shaders ", because the two hashes after it follow the shader text and would
    // change with each edit to the generator. The regex above still checks their form.
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" shaders ")),
              StringPrintf("1 0 prim 6 n 4 pre 1 prog 0 ps 00000000 blend 0 0 0 0 wm F z 000 st 0 rt %08X 64x32 "
                           "tex0 00000000 @00000000 0 0x0 tex1 00000000 0 tss0 2 0 0 0|2 0 0 tss1 1 0 0|1 tf 00000000 "
                           "modes 00000000 vs 00000144 ext 0.00 fog 0 mode 0 col 00000000 0..0 d0 FFFF0000 signed "
                           "0000 uv 10,5(0,0) 20,5(1,0) 10,15(0,1) 20,15(1,1)",
                           flat_rt));
    // The target's address isn't worked out here but copied from the line itself, eight digits
    // after " rt "; the rest is fixed. "z 11203" is enable 1, write 1 and function 203 run
    // together, where the flat quad has "z 000".
    EXPECT_EQ(lines[2].substr(0, lines[2].find(" tex0 ")).substr(lines[2].find(" prim ")),
              " prim 5 n 3 pre 0 prog 0 ps 00000000 blend 0 0 0 0 wm F z 11203 st 0 rt " +
                  lines[2].substr(lines[2].find(" rt ") + 4, 8) + " 64x64");
    // The stream has no colour, so the diffuse is white, FFFFFFFF. Positions are printed without
    // decimals, which turns -0.1 into "-0" and 0.1 into "0".
    EXPECT_TRUE(testkit::output_has(lines[2], " d0 FFFFFFFF signed 0000 uv -0,-0(0,0) 0,-0(0,0) -0,0(0,0) "))
        << lines[2];
  }
}

// Draws into a 640 x 480 target with depth: a screen-space quad, then two
// triangles in depth (the second nearer).
void IdScene(gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
  gpu::State s = kit.Screen(kit.Colour(640, 480));
  kit.Quad(s, 500, 20, 600, 100, 0xFFFFFFFF);
  DeepTriangle(kit, s);
  DeepTriangle(kit, s, 0.2f);
  b.Present(s.render_target);
}

TEST(IdViewTest, CaptureWritesIdsAndDrawsOnlyOpaqueGeometry) {
  testkit::TempDir dir;
  RunInChild({{"VXM_D3D_IDVIEW", "2"}, {"VXM_D3D_DUMP", dir.path()}, {"VXM_D3D_DUMP_FROM", "1"},
              {"VXM_D3D_DUMP_COUNT", "1"}},
             [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
               IdScene(b, kit);  // frame 0 draws: frame 1 is in the burst
               IdScene(b, kit);  // frame 2 is not
               return 0;
             });
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"frame_00001.ppm", "ids_1.txt"}));
  // The quad is drawn first, yet the ids start at 1 with a triangle: a draw left out of the view
  // uses up no id.
  EXPECT_EQ(ReadFile(dir / "ids_1.txt"),
            "1 piece 00000000 chunk -1 tex 00000000 n 3\n2 piece 00000000 chunk -1 tex 00000000 n 3\n");
  const vt::Picture p = vt::ReadPnm(dir / "frame_00001.ppm");
  ASSERT_EQ(p.width, 640u);
  // (40, 440) lies in the lower left half, where both triangles cover it, and red holds the id of
  // the later one. (550, 60) lies inside the quad but outside the triangles, so black there can
  // only mean that the quad was skipped.
  EXPECT_EQ((std::vector<int>{p.at(40, 440)[0], p.at(40, 440)[1], p.at(40, 440)[2]}), (std::vector<int>{2, 0, 200}))
      << "id 2 in the triangle";
  EXPECT_EQ((std::vector<int>{p.at(550, 60)[0], p.at(550, 60)[1], p.at(550, 60)[2]}), (std::vector<int>{0, 0, 0}))
      << "the screen-space quad is left out";
}

TEST(IdViewTest, LegendAddKeepsEachEntryOnceAndUnder600Characters) {
  std::string text;
  gpu::vkb::LegendAdd(text, "piece 00000001 chunk 0 tex 00000002 n 3");
  gpu::vkb::LegendAdd(text, "piece 00000001 chunk 0 tex 00000002 n 3");
  EXPECT_EQ(text, "piece 00000001 chunk 0 tex 00000002 n 3");
  gpu::vkb::LegendAdd(text, "piece 00000003 chunk 1 tex 00000004 n 6");
  EXPECT_EQ(text, "piece 00000001 chunk 0 tex 00000002 n 3; piece 00000003 chunk 1 tex 00000004 n 6");
  // The number makes each entry new, so none is dropped as a repeat. An entry has 32 characters
  // and its separator 2: from 80 the text grows by 34 to 80 + 15 * 34 = 590, and the next would
  // reach 624, past the limit. Entries that don't fit are left out whole.
  for (uint32_t i = 0; i < 40; i++) gpu::vkb::LegendAdd(text, StringPrintf("piece %08X chunk 2 tex 0 n 3", i + 16));
  EXPECT_LE(text.size(), 599u);
  EXPECT_GT(text.size(), 599u - 33) << "filled up to the last entry that fits";
}

TEST(IdViewTest, TintLegendEveryThreeHundredFrames) {
  const std::string out =
      RunInChild({{"VXM_D3D_IDVIEW", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
        gpu::State s = kit.Screen(kit.Colour(640, 480));
        // The frame number is set by hand to reach the legend's frame without 300 presents. The
        // draws of frame 299 gather the entries, and the first draw that sees frame 300 prints
        // them.
        b.frame_no_ = 299;
        DeepTriangle(kit, s);
        b.Draw(s, 5, 0, 3, nullptr);  // the same draw: the same colour and text
        b.frame_no_ = 300;
        b.Draw(s, 5, 0, 3, nullptr);
        // The colour is worked out again from the stream's buffer address, which is known only in
        // the child; the product wraps at 32 bits as intended. The child prints the line it
        // expects and the parent looks for it in the same output.
        const uint32_t h = s.stream[0].buffer * 0x9E3779B1u;  // no node, no texture
        const uint32_t c = (h / 128) % 24;
        printf("want %2u %-12s piece 00000000 chunk -1 tex 00000000 n 3\n", c + 1,
               gpu::vkb::ID_COLOURS[c]);
        return 0;
      });
  const size_t at = out.find("want ");
  ASSERT_NE(at, std::string::npos) << out;
  // Starts after the five characters of "want " and runs up to and including the newline, so the
  // match below also pins where the legend line ends.
  const std::string want = out.substr(at + 5, out.find('\n', at) - at - 4);
  EXPECT_EQ(testkit::output_count(out, "[IDVIEW] frame 300 legend:\n[IDVIEW]   " + want), 1u) << out;
  EXPECT_EQ(testkit::output_count(out, "[IDVIEW] "), 2u) << out;
}

// A pixel-shader draw whose stage 1 reads through the bump map of stage 0.
gpu::State BumpState(scenes::Kit& kit) {
  gpu::State s = scenes::CombinerQuad(kit);
  // Five bits a stage: mode 1 in stage 0 and mode 6 in stage 1 make 0xC1, which the bump log
  // prints as "modes 000C1".
  s.render_state[gpu::vkb::RS_PS_TEXTURE_MODES] = 1 | 6 << 5;
  const std::vector<uint32_t> texels(64, 0xFF808080u);
  s.texture[1] = kit.Texture(0x06, 3, 1, texels.data(), 256);
  return s;
}
// An 8 x 8 V8U8 map of two levels: level 0 texel (x, y) = (x - 4, 3y - 10),
// level 1 all (1, 2).
uint32_t BumpMap(scenes::Kit& kit) {
  // 8 x 8 texels of two bytes take 128 bytes and the 4 x 4 level below it 32, 160 together. Level
  // 1 therefore starts at 128, the "+80" in the log. Over level 0, u runs from -4 to 3 and v from
  // -10 to 3 * 7 - 10 = 11.
  uint8_t bytes[160] = {};
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 8; x++) {
      bytes[2 * scenes::Swizzle(x, y)] = static_cast<uint8_t>(static_cast<int>(x) - 4);
      bytes[2 * scenes::Swizzle(x, y) + 1] = static_cast<uint8_t>(3 * static_cast<int>(y) - 10);
    }
  // All 16 texels are alike, so this level needs no swizzling.
  for (uint32_t i = 0; i < 16; i++) {
    bytes[128 + 2 * i] = 1;
    bytes[129 + 2 * i] = 2;
  }
  return kit.Texture(0x28, 3, 2, bytes, sizeof bytes);
}
// Thirteen bump maps, each drawn once.
int ThirteenBumpDraws(gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
  gpu::State s = BumpState(kit);
  for (int i = 0; i < 13; i++) {
    // A new map for each draw, so each one is uploaded. Thirteen is one more than the larger
    // upload budget of 12, which lets the budget show.
    s.texture[0] = BumpMap(kit);
    kit.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFF80FF40);
  }
  b.Present(s.render_target);
  return 0;
}

TEST(BumpLogTest, UploadsAndDrawsWithinTheirBudgets) {
  struct Row {
    const char* full;  // VXM_D3D_BUMPLOG
    size_t level0, level1, draws, water;
  };
  // Without the switch the first 8 level-0 uploads are logged and nothing else. With it there are
  // 12 lines for each level, the thirteenth map being cut off, a line for each of the 13 draws,
  // and 6 for the water stage.
  const Row rows[] = {{"", 8, 0, 0, 0}, {"1", 12, 12, 13, 6}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.full);
    const std::string out = RunInChild({{"VXM_D3D_BUMPLOG", r.full}}, ThirteenBumpDraws);
    EXPECT_EQ(testkit::output_count(out, " levels 2 (level 0 at +0): u -4..3 v -10..11, first bytes FCF6 FCF6 FDF6 "
                                         "FDF6\n"),
              r.level0)
        << out;
    EXPECT_EQ(testkit::output_count(out, " levels 2 (level 1 at +80): u 1..1 v 2..2, first bytes 0102 0102 0102 0102\n"),
              r.level1)
        << out;
    // Counts the upload lines by their common head. The sum must match, so a line with other
    // ranges or bytes than the two above can't slip through.
    EXPECT_EQ(testkit::output_count(out, "[D3D] bump map @"), r.level0 + r.level1) << out;
    EXPECT_EQ(testkit::output_count(out, "[D3D] bump draw: rt @"), r.draws) << out;
    EXPECT_EQ(testkit::output_count(out, "[D3D] water stage 0: mag 1 min 1 mip 0 maxmip 0 lodbias 00000000 addr 0 0\n"),
              r.water)
        << out;
    EXPECT_EQ(testkit::output_count(out, "[D3D] bump map after"), 0u) << "no check without its switch";
    if (r.draws) {
      const std::regex draw(R"(\[D3D\] bump draw: rt @[0-9A-F]{8} 16x16 modes 000C1: t0@[0-9A-F]{8} fmt 28 8x8 )"
                            R"(t1@[0-9A-F]{8} fmt 6 8x8 - -\n)");
      EXPECT_TRUE(std::regex_search(out, draw)) << out;
    }
  }
}

TEST(BumpLogTest, CheckAfterUploadAndAtTheWaterDrawTwelveTimes) {
  const std::string out = RunInChild({{"VXM_D3D_BUMPCHECK", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    gpu::State s = BumpState(kit);
    // Each map is checked twice, after its upload and at the draw that uses it. Seven maps would
    // make 14 checks; the budget of 12 ends after the sixth map, which gives 6 of each kind.
    for (int i = 0; i < 7; i++) {
      s.texture[0] = BumpMap(kit);
      kit.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFF80FF40);
    }
    b.Present(s.render_target);
    return 0;
  });
  const std::regex line(
      R"(\[D3D\] bump map (after its upload|at the water draw): the GPU's copy matches the upload \(0 of 64 texels )"
      R"(differ; GPU u -4\.\.3 v -10\.\.11; first bytes GPU FCF6 FDF6 CPU FCF6 FDF6; image 8x8 levels 2 memory )"
      R"([0-9A-F]+, ring memory [0-9A-F]+\)\n)");
  // Walks the matches from the first to the default-made end iterator; their distance is how many
  // lines have the full form, with 0 of 64 texels differing.
  const auto n = std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
  EXPECT_EQ(n, 12) << out;
  EXPECT_EQ(testkit::output_count(out, "[D3D] bump map after its upload: "), 6u) << out;
  EXPECT_EQ(testkit::output_count(out, "[D3D] water draw: tex0 is not the bump map last bound"), 0u) << out;
}

TEST(DrawLogsTest, PixelShaderConstantsOncePerPair) {
  const std::string out = RunInChild({{"VXM_D3D_PSCLOG", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    gpu::State s = scenes::CombinerQuad(kit);
    // None of these five constants is part of the pair, so the quad below logs nothing although
    // they have changed. The pair is the shader and the first c0 value at 0xA60: changing that one
    // gives the second line, which then shows the five values set here.
    s.method[0xA64 / 4] = 0x11;
    s.method[0xA80 / 4] = 0x22;
    s.method[0xA84 / 4] = 0x33;
    s.method[0x1E20 / 4] = 0x44;
    s.method[0x1E24 / 4] = 0x55;
    kit.Quad(s, 0, 0, 4, 4, ~0u);  // the same pair
    s.method[0xA60 / 4] = 0xFF000000;
    kit.Quad(s, 0, 0, 4, 4, ~0u);
    b.Present(s.render_target);
    scenes::FlatQuads(kit);  // no pixel shader
    return 0;
  });
  EXPECT_EQ(testkit::output_count(out, "[D3D] ps "), 2u) << out;
  EXPECT_TRUE(testkit::output_has(out, "[D3D] ps 00001000 c0 FF102030 00000000 c1 00000000 00000000 final 00000000 "
                                       "00000000\n"))
      << out;
  EXPECT_TRUE(testkit::output_has(out, "[D3D] ps 00001000 c0 FF000000 00000011 c1 00000022 00000033 final 00000044 "
                                       "00000055\n"))
      << out;
}

TEST(DrawLogsTest, PointSpritesOncePerKey) {
  const std::string out = RunInChild({{"VXM_D3D_SPRITELOG", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    gpu::State s = scenes::PointSprite(kit);
    b.Draw(s, 1, 0, 1, nullptr);
    b.Present(s.render_target);
    printf("texture %08X\n", s.texture[3]);
    return 0;
  });
  // The address is given out in the child, so the child prints it. The length check after this
  // stops an empty word from turning the expected text into one that matches too little.
  const std::string tex = Printed(out, "texture ");
  ASSERT_EQ(tex.size(), 8u) << out;
  EXPECT_EQ(testkit::output_count(out, "[D3D] point sprites:"), 1u) << out;
  const std::string none = " tex 00000000 @00000000 fmt 0 0x0 levels 0 op ";
  EXPECT_TRUE(testkit::output_has(
      out, "[D3D] point sprites: stage 0" + none + "2/2 lodbias 00000000 maxmip 0 texcoord 0; stage 1" + none +
               "1/1 lodbias 00000000 maxmip 0 texcoord 0; stage 2" + none +
               "0/0 lodbias 00000000 maxmip 0 texcoord 0; stage 3 tex " + tex + " @"))
      << out;
  EXPECT_TRUE(testkit::output_has(out, " fmt 6 2x2 levels 1 op 2/2 lodbias 00000000 maxmip 0 texcoord 0; size 16 min 0 "
                                       "max 64\n"))
      << out;
}

TEST(DrawLogsTest, MipDecisionsOfOneLevelTextures) {
  const std::string out = RunInChild({{"VXM_D3D_MIPLOG", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    gpu::State s = kit.Screen(kit.Colour(16, 16));
    // Enough for both textures: 256 texels, or 1024 bytes, for the 16 x 16 level and 64 texels, or
    // 256 bytes, for the 8 x 8 one. The first texture reads the front part alone.
    const std::vector<uint32_t> texels(16 * 16 + 8 * 8, 0xFF0000FFu);
    uint32_t one = 0;
    scenes::Kit::Textured(s, kit.Texture(0x06, 4, 1, texels.data(), 1024, &one));
    kit.Quad(s, 0, 0, 16, 16, ~0u);
    scenes::Kit::Textured(s, kit.Texture(0x06, 4, 2, texels.data(), 1024 + 256));  // two levels: none
    kit.Quad(s, 0, 0, 16, 16, ~0u);
    b.Present(s.render_target);
    // The log shows the address with the top bit set, so it is set here before printing. Whether
    // the texture is a candidate depends on the device's anisotropy, so the expected digit is
    // taken from the running backend.
    printf("expect-address %08X expect-candidate %d\n", one | 0x80000000u, b.anisotropy_ >= 1 ? 1 : 0);
    return 0;
  });
  const std::string address = Printed(out, "expect-address "), candidate = Printed(out, "expect-candidate ");
  ASSERT_EQ(address.size(), 8u) << out;
  EXPECT_EQ(testkit::output_count(out, "[MIP] "), 1u) << out;
  EXPECT_TRUE(testkit::output_has(out, "[MIP] tex " + address + " fmt 6 16x16 host 0 candidate " + candidate + "\n"))
      << out;
}


uint32_t U32(const std::string& bytes, size_t at) {
  uint32_t v;
  // memcpy because the offset into the string need not be aligned. The caller must make sure that
  // four bytes are there; the size check on the file does this.
  memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(TextureDumpTest, FirstFortyRebuiltTexturesAsDdsOrPpm) {
  testkit::TempDir dir;
  RunInChild({{"VXM_D3D_TEXDUMP", dir.path()}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    b.Present(scenes::Dxt1(kit).render_target);  // blocks of red, green, blue, white
    gpu::State s = kit.Screen(kit.Colour(16, 16));
    // One DXT1 texture and 41 of these make 42, two over the limit of 40. The files are then the
    // DXT1 one and i = 0 to 38.
    for (uint32_t i = 0; i < 41; i++) {
      std::vector<uint32_t> texels(16);
      for (uint32_t t = 0; t < 16; t++) texels[scenes::Swizzle(t % 4, t / 4)] = 0xFF000000u | (i << 16) | t;
      scenes::Kit::Textured(s, kit.Texture(0x06, 2, 1, texels.data(), 64));
      kit.Quad(s, 0, 0, 4, 4, ~0u);
    }
    b.Present(s.render_target);
    return 0;
  });
  const std::vector<std::string> names = Names(dir.path());
  ASSERT_EQ(names.size(), 40u);
  const std::regex dds(R"(tex_[0-9A-F]{8}_8x8\.dds)"), ppm(R"(tex_[0-9A-F]{8}_4x4\.ppm)");
  EXPECT_TRUE(std::regex_match(names[0], dds)) << names[0];  // the lowest address
  const std::string file = ReadFile(dir / names[0]);
  // A 4-byte magic and a 124-byte header, then four 8-byte blocks for 8 x 8 DXT1 texels.
  ASSERT_EQ(file.size(), 128u + 32u);
  EXPECT_EQ(file.substr(0, 4), "DDS ");
  // Size, flags, height, width, linear size, then the pixel format's size and flags and the caps.
  // The 32 after the two 8s is the byte count of the four blocks; the next 32 is the size of the
  // pixel format record.
  const std::vector<uint32_t> header = {U32(file, 4),  U32(file, 8),  U32(file, 12), U32(file, 16), U32(file, 20),
                                        U32(file, 76), U32(file, 80), U32(file, 108)};
  EXPECT_EQ(header, (std::vector<uint32_t>{124, 0x1007, 8, 8, 32, 32, 4, 0x1000}));
  EXPECT_EQ(file.substr(84, 4), "DXT1");
  const uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
  // Each block's first two bytes are its first colour in 5:6:5, low byte first, so this pins that
  // the blocks are written in order and unchanged.
  for (int i = 0; i < 4; i++) EXPECT_EQ(file.substr(128 + 8 * i, 2), std::string(reinterpret_cast<const char*>(&colours[i]), 2));
  // The 39 pictures that follow, each its own red level; texel t's blue is t.
  for (size_t n = 1; n < names.size(); n++) {
    ASSERT_TRUE(std::regex_match(names[n], ppm)) << names[n];
    const vt::Picture p = vt::ReadPnm(dir / names[n]);
    ASSERT_EQ(p.width, 4u);
    for (uint32_t t = 0; t < 16; t++) {
      // The names sort by address and the textures were made at rising addresses, so file n holds
      // the texture with i = n - 1; the DXT1 file is number 0.
      EXPECT_EQ(p.at(t % 4, t / 4)[0], n - 1) << names[n];
      EXPECT_EQ(p.at(t % 4, t / 4)[2], t) << names[n];
    }
  }
}

// A 640 x 480 target of screen-space draws; `frames` presents, the HUD log's
// file made before the first draw of frame `trigger`.
std::string HudFrames(const std::string& file, int trigger, int frames) {
  return RunInChild({{"VXM_HUD_LOG", file}}, [&](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    const gpu::Surface target = kit.Colour(640, 480);
    for (int f = 0; f < frames; f++) {
      // Made before the draws of this frame, but the request is taken at its end, so these draws
      // aren't logged and those of the next frame are. `trigger` must be below `frames`, or the
      // file is never made and the check at the end passes for nothing.
      if (f == trigger) fclose(fopen(file.c_str(), "w"));
      gpu::State s = kit.Screen(target);
      kit.Quad(s, 10, 30, 20, 40, ~0u);
      kit.Quad(s, 100, 200, 300, 260, ~0u);
      b.Present(target);
    }
    return access(file.c_str(), F_OK) == 0 ? 4 : 0;
  });
}

TEST(HudLogTest, TheFileLogsTheNextFramesDraws) {
  testkit::TempDir dir;
  const std::string out = HudFrames(dir / "hud.now", 1, 4);  // taken in frame 1: frame 2 logged
  // Two lines for the two quads of a single frame: the fourth frame draws them again and must stay
  // silent, as one file asks for one frame.
  EXPECT_EQ(testkit::output_count(out, "[HUD] "), 2u) << out;
  EXPECT_TRUE(testkit::output_has(out, "[HUD] frame 2 menu 0 n 4 x 10..20 y 30..40 tex 00000000\n"
                                       "[HUD] frame 2 menu 0 n 4 x 100..300 y 200..260 tex 00000000\n"))
      << out;
}

TEST(HudLogTest, TexelRatioOfStretchedDrawsOncePerKey) {
  const std::string out = RunInChild({{"VXM_HUD_RATIO_LOG", "1"}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    gpu::State s = kit.Screen(kit.Colour(640, 480));
    const std::vector<uint32_t> texels(256, ~0u);
    scenes::Kit::Textured(s, kit.Texture(0x06, 4, 1, texels.data(), 1024));
    // The ratio is the width to height on the screen over that in texels: (100 / 50) / (16 / 16) =
    // 2.00, and 64 / 100 = 0.64 for the last quad. The square gives 1 and isn't logged. The two
    // quads with few texels would give 8 and 5, so it is their texel size that keeps them out.
    kit.Quad(s, 0, 0, 100, 50, ~0u);                      // 2:1 on the screen, 1:1 in texels
    kit.Quad(s, 0, 0, 100, 50, ~0u);                      // the same key
    kit.Quad(s, 200, 0, 264, 64, ~0u);                    // square
    kit.Quad(s, 300, 0, 400, 50, ~0u, 0, 0, 0.25f, 1);    // 4 texels wide: too few
    kit.Quad(s, 0, 100, 100, 110, ~0u, 0, 0, 1, 0.5f);    // 8 texels high: too few
    kit.Quad(s, 0, 300, 64, 400, ~0u, 0, 0, 1, 1);        // 0.64
    b.Present(s.render_target);
    printf("texture %08X\n", s.texture[0]);
    return 0;
  });
  const std::string tex = Printed(out, "texture ");
  ASSERT_EQ(tex.size(), 8u) << out;
  EXPECT_EQ(testkit::output_count(out, "[RATIO] "), 2u) << out;
  EXPECT_TRUE(testkit::output_has(out, "[RATIO] 2.00 tex " + tex + " x 0..100 y 0..50 texels 16x16\n")) << out;
  EXPECT_TRUE(testkit::output_has(out, "[RATIO] 0.64 tex " + tex + " x 0..64 y 300..400 texels 16x16\n")) << out;
}


// With no switch, no trace and no step frame the scene set and a bump-map
// draw print none of the draw diagnostics but the bump-map upload line, and
// write no file.
TEST(DrawLogsTest, QuietWithoutTheirSwitches) {
  testkit::TempDir home;
  const std::string out = RunInChild({{"HOME", home.path()}}, [](gpu::vkb::VulkanBackend& b, scenes::Kit& kit) {
    // The scene set covers many kinds of draw but the upload line needs a bump map, which is why
    // one is drawn after it.
    for (const scenes::Scene& scene : scenes::All()) b.Present(scene.draw(kit).render_target);
    gpu::State s = BumpState(kit);
    s.texture[0] = BumpMap(kit);
    kit.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFF80FF40);
    b.Present(s.render_target);
    return 0;
  });
  for (const char* tag : {"[STEP]", "[MIP]", "[HUD]", "[RATIO]", "[IDVIEW]", "[D3D] point sprites", "[D3D] bump draw",
                          "[D3D] bump map after", "[D3D] bump map at", "[D3D] water", "[D3D] ps ", "[D3D] draw prim",
                          "[D3D] VXM_D3D_STEP"})
    EXPECT_FALSE(testkit::output_has(out, tag)) << tag << "\n" << out;
  // Level-0 uploads of bump maps are always logged (the first 8).
  EXPECT_EQ(testkit::output_count(out, "[D3D] bump map @"), 1u) << out;
  // HOME is the empty temporary folder, so a trace folder opened without a request would show up
  // here. Names skips entries that begin with a dot, so those would not.
  EXPECT_TRUE(Names(home.path()).empty());
}

}  // namespace
