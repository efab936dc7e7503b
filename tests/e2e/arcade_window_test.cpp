// The arcade programs with their window, under a private Xvfb with lavapipe
// and without VXM_TEST_HIDDEN (which hides the window): the window
// "Orrivane" at the launch size, closing it, and the renderer choice the
// game program passes on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "tests/e2e/arcade_run.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"

namespace {

using namespace arcade_e2e;

// Guards against a window of the wrong title or size, and against a close
// that waits for the guest (which here never ends by itself).
TEST(ArcadeWindow, OpensAtTheLaunchSizeAndClosesAtOnce) {
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Folders f;
  f.flag("hold", true);
  Program r(f, f.program("Selmarch"),
            windowed(f, x.display(), {"VXM_LAUNCH_WINDOW=800 600 0", "RECOMP_CMDLINE=hold"}));
  ASSERT_TRUE(r.wait_for("[GUEST] arcade: holding", 60)) << r.out();
  testkit::XTestInput input(x.display());
  ASSERT_TRUE(input.ok());
  unsigned long window = 0;
  for (int i = 0; i < 250 && !window; ++i) {
    window = input.find_window("Orrivane");
    if (!window) usleep(20000);
  }
  ASSERT_NE(window, 0ul) << r.out();
  int width = 0, height = 0;
  const auto pixels = input.screenshot(window, std::string(VXM_SHOT_DIR) + "/arcade-window.png", &width, &height);
  EXPECT_FALSE(pixels.empty());
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);

  const size_t before = r.out().size();
  const auto asked = std::chrono::steady_clock::now();
  input.close(window);
  const int status = r.finish(10);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << r.out();
  EXPECT_EQ(WEXITSTATUS(status), 0) << r.out();
  EXPECT_NE(r.out().find("Window closed.", before), std::string::npos) << r.out();
  EXPECT_EQ(r.out().find("Program returned."), std::string::npos) << "the guest ended first\n" << r.out();
  EXPECT_LT(seconds, 5.0);
}

// Guards against the game program's Direct3D-level renderer choice reaching
// the arcade, whose games draw through the NV2A renderer: the arcade drops
// it, opens its window, and does not pass it on.
TEST(ArcadeWindow, DropsTheGameProgramsRendererChoice) {
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Folders f;
  f.flag("linger", true);
  Program r(f, f.program("Selmarch"), windowed(f, x.display(), {"VXM_RENDERER=d3d", "RECOMP_CMDLINE=launch"}));
  ASSERT_TRUE(r.wait_for("[GUEST] title: staying until the program ends", 90)) << r.out();
  EXPECT_EQ(exe_of(r.pid()), f.program("Vexmoor"));
  const auto env = environ_of(r.pid());
  EXPECT_EQ(env.count("VXM_RENDERER"), 0u);
  const std::string out = r.out();
  EXPECT_LT(out.find("nv2a: window on x11"), out.find("Starting Selmarch.xbe...")) << out;
}

}  // namespace
