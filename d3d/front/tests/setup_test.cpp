// The renderer's set-up, its retries and failures, the interpolation level
// and the run-time wrap into the recording back end; the draw-time refresh;
// hostile guest arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "d3d/front/hle_private.h"
#include "d3d/front/tests/hook_fixture.h"
#include "kernel/memory.h"

namespace {

using ht::Invoke;

constexpr int TEXTURE = 48, SWAP = 85;

int32_t g_settings[51];
int32_t Setting(int32_t n) { return n >= 0 && n <= 50 ? g_settings[n] : 0; }
void SetSetting(int32_t n, int32_t v) {
  if (n >= 0 && n <= 50) g_settings[n] = v;
}
void InstallSettings() {
  gpu::ShellHooks h{};
  h.pc_setting = Setting;
  h.pc_set_setting = SetSetting;
  gpu::InstallHooks(h);
}

struct SetupCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::vector<bool> init;
  bool retry;
  int32_t interp_setting;
  int exit_status;
  std::vector<const char*> lines;  // each must appear
  int32_t level;                   // gpu::g_interp after two calls
  bool backend;                    // a back end is active at the end
};

// Each case is a first start of the renderer as the game would make it: a
// state-setting call, then another after any retry.
TEST(DispatchSetup, InitOutcomesAndInterpolationLevel) {
  const SetupCase cases[] = {
      {"init succeeds", {{"VXM_RENDERER", "d3d"}}, {true}, false, 0, 0,
       {"Init 640x480 -> 1", "[D3D] renderer on (drawing to the window)"}, 0, true},
      {"retry then success keeps the state", {{"VXM_RENDERER", "d3d"}}, {false, true}, true, 0, 0,
       {"Init 640x480 -> 0", "Init 640x480 -> 1", "texture kept"}, 0, true},
      {"failure is fatal", {{"VXM_RENDERER", "d3d"}}, {false}, false, 0, 1,
       {"[D3D] renderer init failed",
        "[D3D] The renderer could not start on this GPU (details above in the log)."},
       0, false},
      {"mirror goes on without a back end", {{"VXM_RENDERER", "mirror"}}, {false}, false, 0, 0,
       {"[D3D] renderer init failed", "[D3D] renderer on (mirroring the NV2A emulation)", "texture kept"}, 0,
       false},
      {"interp 7 clamps to 3", {{"VXM_RENDERER", "d3d"}, {"VXM_INTERP", "7"}}, {true}, false, 1, 0,
       {"[D3D] drawing from a recording of the calls\n"}, 3, true},
      {"interp -2 is off and fixed", {{"VXM_RENDERER", "d3d"}, {"VXM_INTERP", "-2"}}, {true}, false, 2, 0, {}, 0,
       true},
      {"setting gives the level", {{"VXM_RENDERER", "d3d"}}, {true}, false, 2, 0,
       {"[D3D] drawing from a recording of the calls\n"}, 2, true},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testkit::run_child([&] {
      for (const auto& [k, v] : c.env) setenv(k, v, 1);
      ht::Guest g;
      if (!g.ok()) return 2;
      InstallSettings();
      g_settings[45] = c.interp_setting;
      ht::g_plan.init_results = c.init;
      ht::g_plan.retry = c.retry;
      ht::Regs r;
      Invoke(g, TEXTURE, {0x1234}, r);
      Invoke(g, TEXTURE + 1, {0x5678}, r);  // palette: any later call
      if (gpu::g_state.texture[0] == 0x1234) std::printf("texture kept\n");
      Invoke(g, SWAP, {});  // a fixed level never changes at run time
      std::printf("level %d backend %d\n", gpu::g_interp.load(), gpu::g_dispatch.d3d_backend != nullptr);
      for (const auto& op : ht::g_ops) std::printf("%s\n", op.c_str());
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), c.exit_status) << r.output;
    for (const char* line : c.lines) EXPECT_TRUE(testkit::output_has(r.output, line)) << line << "\n" << r.output;
    if (c.exit_status == 0) {
      std::string want = "level " + std::to_string(c.level) + " backend " + std::to_string(int(c.backend));
      EXPECT_TRUE(testkit::output_has(r.output, want)) << r.output;
    }
  }
}

// Interpolation switched on in the settings after start wraps the back end
// once; with the recording forbidden the level stays.
TEST(DispatchSetup, LaterInterpolationWrapsOnceUnlessForbidden) {
  for (const char* thread : {"", "0"}) {
    SCOPED_TRACE(thread);
    auto r = testkit::run_child([&] {
      setenv("VXM_RENDERER", "d3d", 1);
      if (thread[0]) setenv("VXM_D3D_THREAD", thread, 1);
      ht::Guest g;
      if (!g.ok()) return 2;
      InstallSettings();
      Invoke(g, SWAP, {});
      g_settings[45] = 2;
      Invoke(g, SWAP, {});
      Invoke(g, SWAP, {});
      std::printf("level %d threaded %d\n", gpu::g_interp.load(), vxm_render_threaded);
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    const bool forbidden = thread[0] == '0';
    EXPECT_EQ(testkit::output_count(r.output, "(for Frame Interpolation)"), forbidden ? 0u : 1u) << r.output;
    EXPECT_TRUE(testkit::output_has(r.output, forbidden ? "level 0 threaded 0" : "level 2 threaded 1")) << r.output;
  }
}

// The flip file is the test aid that steps the level; each removal is one step.
TEST(DispatchSetup, FlipFileCyclesTheLevel) {
  auto r = testkit::run_child([] {
    char path[] = "/tmp/vxm_flipXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 2;
    close(fd);
    unlink(path);
    setenv("VXM_RENDERER", "d3d", 1);
    setenv("VXM_DEBUG_INTERP_FLIP", path, 1);
    ht::Guest g;
    if (!g.ok()) return 2;
    InstallSettings();
    Invoke(g, SWAP, {});
    for (int i = 0; i < 4; ++i) {
      close(open(path, O_CREAT | O_WRONLY, 0600));
      Invoke(g, SWAP, {});
      std::printf("step %d\n", gpu::g_interp.load());
    }
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "step 1\nstep 2\nstep 3\nstep 0\n")) << r.output;
}

// The game's vertex programs read the viewport from c58 and c59: wrong values
// put every vertex off screen.
TEST(DispatchDraw, ViewportConstantsAndRefresh) {
  auto r = ht::InChild({{"VXM_RENDERER", "d3d"}}, [] {
    ht::Guest g;
    ASSERT_TRUE(g.ok());
    Invoke(g, TEXTURE, {0});  // the set-up
    gpu::State& st = gpu::g_state;
    st.screen_offset[0] = 0.5f;
    st.screen_offset[1] = 0.25f;
    st.transform[2][0][0] = 3.0f;
    st.material[0] = 0.75f;
    guest_write32(0x003D83C8, 0);  // no device record
    {
      auto lock = gpu::LockHle();
      gpu::d3d_hle_draw(4, 0, 3, nullptr);
    }
    const float c58[4] = {320.0f, -240.0f, 16777215.0f, 0.0f};
    const float c59[4] = {320.5f, 240.25f, 0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(st.vs_constant[58][i], c58[i]) << i;
      EXPECT_EQ(st.vs_constant[59][i], c59[i]) << i;
    }
    EXPECT_EQ(st.transform[2][0][0], 3.0f);
    EXPECT_EQ(st.material[0], 0.75f);
    // A copy shares the shader objects.
    st.vertex_shader = std::make_shared<gpu::VertexShader>();
    gpu::State copy = st;
    EXPECT_EQ(copy.vertex_shader.get(), st.vertex_shader.get());
  });
  EXPECT_TRUE(ht::ChildPassed(r));
}

// Guest counts and pointers are the game's: a wild one must give a line and
// no fault, inside a host-code section, with the state still consistent.
TEST(DispatchHostile, WildCountsAndPointersGiveLinesNotFaults) {
  auto r = ht::InChild({{"VXM_RENDERER", "d3d"}, {"VXM_D3D_VPLOG", "1"}}, [] {
    ht::Guest g;
    ASSERT_TRUE(g.ok());
    const uint32_t wild = 0x7FFF0000, edge = 0x03FFFFF8;  // unmapped; 8 bytes before the end of RAM
    uint32_t rect = g.Alloc(64), out = g.Alloc(16);
    ht::Regs r;
    Invoke(g, 77, {0xFFFFFFFF, rect, 1, 0, 0, 0});       // Clear: huge count
    Invoke(g, 43, {0, wild, 5, 0, wild});                // CopyRects
    Invoke(g, 71, {5, 0x7FFFFFFF, rect});                // DrawIndexedVertices
    Invoke(g, 53, {3, 0, wild});                         // SetScissors
    Invoke(g, 46, {2, edge});                            // SetLight past the end
    r.eax = 1;
    r.edx = wild;
    Invoke(g, 44, {}, r);                                // SetTransform
    Invoke(g, 45, {wild});                               // SetViewport
    Invoke(g, 42, {0, edge});                            // SetGammaRamp
    guest_write32(out, 0x00600001);
    guest_write32(edge + 4, 0xFFFF2078);                 // program header: 65535 instructions
    Invoke(g, 61, {edge, edge + 4, out});                // CreateVertexShader
    uint32_t record = g.Alloc(16);
    guest_write32(record + 4, 0x00001000);
    guest_write32(record + 12, 0xFFFFFFF0);
    Invoke(g, 84, {record, 0});                          // push buffer past memory
    Invoke(g, 84, {wild, 0});
    guest_write32(0x003D83C8, wild);                     // a device record outside memory
    r.eax = 0x00000300;
    Invoke(g, 50, {}, r);
    r.ecx = 0;
    r.eax = 4;
    Invoke(g, 67, {wild}, r);                            // pixel constants
    EXPECT_EQ(gpu::g_state.scissor_count, 0u);
    EXPECT_EQ(gpu::g_state.viewport.width, 640u);
    for (const auto& op : ht::g_ops) EXPECT_EQ(op.find("Clear"), std::string::npos) << op;
  });
  EXPECT_TRUE(ht::ChildPassed(r));
  for (const char* what : {"clear rectangles", "copy rectangles", "indices", "scissor rectangles", "light",
                           "transform", "viewport record", "gamma ramp", "push-buffer data", "push-buffer record",
                           "visibility slot", "pixel constants"})
    EXPECT_TRUE(testkit::output_has(r.output, std::string("[D3D] ") + what + " at ")) << what << "\n" << r.output;
}

}  // namespace
