// The game program's exit after the title's Direct3D program returns: exit()
// runs the Vulkan driver's and validation layer's exit destructors, and the
// back end's own threads (render thread, shader compiler, pipeline makers,
// cache save) must be stopped before them. Each case runs several times, as
// what a thread is doing at the exit depends on timing.
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/d3d_run.h"
#include "tests/kit/temp_dir.h"

namespace {

using namespace d3d_e2e;

struct ExitCase {
  const char* name;
  std::vector<std::string> env;
  uint32_t msaa;
  // Runs in one shader cache: from the second on the cache is read at the
  // start and the prewarm makes its pipelines while the title draws.
  int runs;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

const ExitCase kCases[] = {
    // The render thread replays while the compile thread makes pipelines.
    {"threaded", {"VXM_D3D_THREAD=1"}, 1, 4},
    {"direct", {"VXM_D3D_THREAD=0"}, 1, 4},
    // The prewarm's pass for the anti-aliased pipelines runs at the start.
    {"threaded-msaa", {"VXM_D3D_THREAD=1"}, 4, 4},
    // Pipelines made on the drawing thread; only the prewarm and the render
    // thread run beside it.
    {"threaded-sync", {"VXM_D3D_THREAD=1", "VXM_D3D_SYNC_COMPILE=1"}, 1, 3},
};

// What a run printed of a failed exit, to its line's end: a crash report, a
// sanitizer's report, an exit hook that gave up waiting, a failed Vulkan
// call or a validation message; empty when there is none.
std::string ExitFailure(const std::string& out) {
  for (const char* bad : {"[CRASH]", "AddressSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                          "ThreadSanitizer", "exit with", "did not stop", "still in the progress hook"})
    if (const size_t at = out.find(bad); at != std::string::npos) return out.substr(at, out.find('\n', at) - at);
  return RunFailure(out);
}

// A pipeline cache file as the driver writes it: its header's length field
// and version (one) at the start.
bool PipelineCacheFile(const fs::path& path) {
  const std::string data = read_file(path);
  if (data.size() < 32) return false;
  uint32_t length = 0, version = 0;
  std::memcpy(&length, data.data(), 4);
  std::memcpy(&version, data.data() + 4, 4);
  return length >= 32 && length <= data.size() && version == 1;
}

class D3dProgramExit : public ::testing::TestWithParam<ExitCase> {};

// Guards against the exit after "Game returned." crashing, hanging or
// reporting a failure when the back end's threads were still at work: every
// run must end by itself with status 0 and leave a whole pipeline cache file
// (no half-written one under a temporary name).
TEST_P(D3dProgramExit, EndsCleanlyWhenTheTitleReturns) {
  const ExitCase& c = GetParam();
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  testkit::TempDir cache;
  const fs::path shaders = fs::path(cache.path()) / "Vexmoor" / "shaders" / "d3d";
  for (int run = 0; run < c.runs; ++run) {
    SCOPED_TRACE(run);
    Folders f({"Vexmoor"});
    ASSERT_FALSE(f.game.empty());
    f.flag("d3d-program", true);
    std::ofstream(f.root / "config" / "settings.ini")
        << "aspect = 4:3\ntexture_filter = original\nrender_scale = 1\nmsaa = " << c.msaa << "\n";
    std::vector<std::string> env = {"VXM_RENDERER=d3d", "NV2A_VK_VALIDATION=1",
                                    "XDG_CACHE_HOME=" + cache.path()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Program p(f, f.program("Vexmoor"), windowed(f, x.display(), env));
    const int status = p.finish(300);
    const std::string out = p.out();
    ASSERT_NE(status, -1) << "still running after 300 s\n" << out;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[GUEST] d3d program: done"), std::string::npos) << out;
    EXPECT_NE(out.find("\nGame returned.\n"), std::string::npos) << out;
    EXPECT_EQ(ExitFailure(out), "") << out;
    EXPECT_TRUE(PipelineCacheFile(shaders / "pipelines.bin")) << out;
    EXPECT_FALSE(fs::exists(shaders / "pipelines.bin.tmp"));
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, D3dProgramExit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
