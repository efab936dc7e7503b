// The launch hand-over's record of inherited descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/launch.h"
#include "app/launch_private.h"
#include "tests/kit/child.h"

namespace {

// Guards against the window's and renderer's descriptors (display
// connection, device) counting as inherited and leaking into the arcade
// programs: the record is taken at the top of main, before the window.
TEST(LaunchDescriptors, RecordedBeforeTheWindowOpens) {
  auto r = testkit::run_child([] {
    const int inherited = open("/dev/null", O_RDONLY);
    vxm_launch_record_fds();
    const int window = open("/dev/null", O_RDONLY);  // as the window would, later
    vxm_launch_init("/nonexistent/game", "/nonexistent/save", 640, 480, 0);
    if (!launch_inherited(inherited)) return 1;
    if (launch_inherited(window)) return 2;
    return 0;
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << "1: an inherited one forgotten, 2: the window's kept\n" << r.output;
}

}  // namespace
