// The pacing of the Direct3D program's interpolated frames through the real
// game program under its own Xvfb (real timing): while the moving quad's
// frames are interpolated, every real picture the pacer holds back is shown
// no earlier than its due time.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/e2e/d3d_run.h"
#include "tests/title/title_d3d_program_late.h"

namespace {

using namespace d3d_e2e;

// Guards against a pacer that shows a held picture before its due time
// (other than when its queue is full, the presenter's own rule) and against
// real pictures handed over at once instead of paced after their
// intermediate one. Each frame is held for the window, so that no frame's
// immediate picture comes while the last frame's real one still waits.
TEST(D3dProgramPacing, RealPicturesAreShownNoEarlierThanDue) {
  ScenesRun run("d3d-program", kQualities[0], {"NV2A_SHOW_LOG=1", "VXM_INTERP=3", "VXM_INTERP_ANY_HZ=1"}, "d3d",
                {"d3d-program-hold"});
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  ASSERT_EQ(RunFailure(out), "") << out;
  // From the quad's second frame until the scene after it: the real
  // pictures of the interpolated frames, shown late or on time.
  const size_t begin = out.find("[GUEST] d3d program: scene and frame 00060001");
  const size_t end = out.find("[GUEST] d3d program: scene and frame 00080000");
  ASSERT_NE(begin, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  std::istringstream lines(out.substr(begin, end - begin));
  uint32_t paced = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[SHOW] ", 0) != 0 || line.find(" at once") != std::string::npos) continue;
    SCOPED_TRACE(line);
    const size_t after = line.find(" ms after its due time");
    ASSERT_NE(after, std::string::npos);
    EXPECT_EQ(line.find("(flushed)"), std::string::npos) << "shown early";
    if (line.find("(the queue was full)") != std::string::npos) continue;
    const size_t comma = line.rfind(", ", after);
    EXPECT_GE(std::stod(line.substr(comma + 2, after - comma - 2)), 0.0);
    ++paced;
  }
  EXPECT_GE(paced, kTitleD3dProgramFrames[6] - 1) << out.substr(begin, end - begin);
}

}  // namespace
