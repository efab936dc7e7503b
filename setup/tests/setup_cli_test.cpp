// The command line of vxm-setup, checked before any window exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/install/tests/test_util.h"
#include "setup/tests/x_driver.h"

namespace {

// A usage error must answer status 2 with the usage line and nothing on
// standard output, without a display: the game program then falls back to
// its own dialog instead of waiting on a window that cannot open.
TEST(SetupCommandLine, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--install-to"},
      {"--install-to", ""},
      {"--portable"},
      {"--portable", "--install-to"},
      {"--install", "/tmp/x"},
  };
  itest::TempDir tmp;
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv = {SETUP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    xtest::Child child(argv, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
                       tmp / "out", tmp / "err");
    EXPECT_EQ(child.wait(30000), 2);
    EXPECT_EQ(itest::read_file(tmp / "err"), "usage: vxm-setup --install-to <dir>\n");
    EXPECT_EQ(itest::read_file(tmp / "out"), "");
  }
}

}  // namespace
