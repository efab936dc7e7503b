// The real vxm-setup under its own Xvfb, driven through VXM_SETUP_AUTO and
// X input. Screenshots go to test-artifacts/setup in the build folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "app/install/tests/test_util.h"
#include "setup/tests/x_driver.h"
#include "tests/kit/xbe_fixture.h"
#include "tests/kit/xiso_writer.h"

namespace {

using itest::TempDir;

constexpr char MAIN_TITLE[] = "Vexmoor - Setup";
constexpr char BOX_TITLE[] = "Vexmoor";
constexpr char FOLDER_DIALOG[] = "Choose the folder with the game's files (default.xbe)";
constexpr char PORTABLE_TEXT[] =
    "This file makes Vexmoor keep its game files, saves and settings in the \"userdata\" folder "
    "here. Delete it to use your profile's folders again.\n";
constexpr int WINDOW_MS = 15000;  // start-up of Qt, and the install of a small tree
constexpr int EXIT_MS = 30000;

// The unpacker found first on PATH: a slow stand-in before the real one, or
// one that never finishes.
constexpr char SLOW_BSDTAR[] = "#!/bin/sh\nsleep 3\nexec /usr/bin/bsdtar \"$@\"\n";
constexpr char STUCK_BSDTAR[] = "#!/bin/sh\nexec sleep 120\n";

class SetupWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.error();
    itest::make_dirs(tmp / "run");
    chmod((tmp / "run").c_str(), 0700);
    itest::make_dirs(tmp / "home");
    itest::make_dirs(tmp / "bin");
    itest::make_dirs(ARTIFACTS);
  }

  std::string dest() const { return tmp / "home/.local/share/Vexmoor/game"; }
  std::string src() {
    std::string s = tmp / "src";
    if (!itest::exists(s)) itest::make_game_tree(s);
    return s;
  }
  std::string image(const std::string& tree) {
    std::string path = tmp / "disc.iso", err;
    EXPECT_TRUE(testkit::xiso_write(tree, path, 0, nullptr, &err)) << err;
    return path;
  }
  std::string archive(const std::string& iso) {
    std::string path = tmp / "disc.7z", out;
    EXPECT_EQ(itest::run({"7z", "a", "-bd", path, iso}, &out), 0) << out;
    return path;
  }
  void fake_bsdtar(const char* script) { itest::write_file(tmp / "bin/bsdtar", script, 0755); }

  // Starts vxm-setup-title; `extra` adds to or overrides the clean environment.
  std::unique_ptr<xtest::Child> start(std::vector<std::string> args,
                                      std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"DISPLAY", x.name()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"XDG_RUNTIME_DIR", tmp / "run"},
        {"HOME", tmp / "home"},
        {"PATH", tmp / "bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
        {"ASAN_OPTIONS", "detect_leaks=0"},  // Qt keeps its start-up allocations to the end
        {"VXM_ANY_XBE", ""},
        {"VXM_PORTABLE", ""},
        {"APPIMAGE", ""},
        {"VXM_SETUP_AUTO", ""},
        {"VXM_SETUP_SHOT", ""},
    };
    for (auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), SETUP_BIN);
    return std::make_unique<xtest::Child>(args, env, tmp / "out.txt", tmp / "err.txt");
  }
  std::vector<std::string> install_args() const { return {"--install-to", dest()}; }

  std::string out() const { return itest::read_file(tmp / "out.txt"); }
  std::string err() const { return itest::read_file(tmp / "err.txt"); }
  void keep(const std::string& shot, const std::string& name) {
    ASSERT_TRUE(itest::exists(shot)) << shot;
    itest::write_file(ARTIFACTS + "/" + name, itest::read_file(shot));
  }
  // The screen at the moment a step failed, for the failure message.
  std::string shot_on_failure(const std::string& name) {
    std::string path = ARTIFACTS + "/failed-" + name + ".png";
    return x.screenshot(path) ? "screen: " + path : "no screenshot";
  }
  void expect_nothing_left() {
    EXPECT_FALSE(itest::exists(dest()));
    EXPECT_FALSE(itest::exists(dest() + ".partial"));
    EXPECT_FALSE(itest::exists(dest() + ".partial.unpack"));
  }

  const std::string ARTIFACTS = VXM_SETUP_ARTIFACTS;
  TempDir tmp;
  xtest::Xvfb x;
};

// A disc image chosen by the player must arrive whole in the game folder and
// be reported as the one answer line.
TEST_F(SetupWindowTest, InstallsDiscImage) {
  std::string iso = image(src());
  auto setup = start(install_args(), {{"VXM_SETUP_AUTO", iso}, {"VXM_SETUP_SHOT", tmp / "shot"}});
  ASSERT_EQ(setup->wait(EXIT_MS), 0) << err();
  EXPECT_EQ(out(), dest() + "\n");
  EXPECT_EQ(itest::diff_trees(src(), dest()), "");
  EXPECT_FALSE(itest::exists(dest() + ".partial"));
  keep(tmp / "shot-0.png", "choice-page.png");
}

// The same image inside a .7z goes through the unpacker first; the progress
// page is shown meanwhile.
TEST_F(SetupWindowTest, InstallsImageInArchive) {
  std::string arc = archive(image(src()));
  fake_bsdtar(SLOW_BSDTAR);
  auto setup = start(install_args(), {{"VXM_SETUP_AUTO", arc}, {"VXM_SETUP_SHOT", tmp / "shot"}});
  ASSERT_EQ(setup->wait(EXIT_MS), 0) << err();
  EXPECT_EQ(out(), dest() + "\n");
  EXPECT_EQ(itest::diff_trees(src(), dest()), "");
  EXPECT_FALSE(itest::exists(dest() + ".partial"));
  EXPECT_FALSE(itest::exists(dest() + ".partial.unpack"));
  keep(tmp / "shot-2.png", "progress-page.png");
}

// A folder of extracted files is used where it lies: nothing is copied.
TEST_F(SetupWindowTest, UsesFolderWhereItLies) {
  auto setup = start(install_args(), {{"VXM_SETUP_AUTO", src()}});
  ASSERT_EQ(setup->wait(EXIT_MS), 0) << err();
  EXPECT_EQ(out(), src() + "\n");
  EXPECT_FALSE(itest::exists(dest()));
}

// Another build's default.xbe must be refused with the install module's
// reason in a warning box, and nothing installed.
TEST_F(SetupWindowTest, RefusesNonRetailXbe) {
  std::string tree = src();
  std::string xbe = itest::read_file(tree + "/default.xbe");
  xbe[testkit::xbe_fixture_raw_offset(3) + 5] ^= 0x40;
  itest::write_file(tree + "/default.xbe", xbe);
  auto setup = start(install_args(), {{"VXM_SETUP_AUTO", image(tree)}});
  unsigned long box = x.wait_for(BOX_TITLE, WINDOW_MS);
  ASSERT_NE(box, 0u) << err();
  xtest::sleep_ms(300);
  EXPECT_TRUE(x.screenshot(ARTIFACTS + "/error-box.png"));
  EXPECT_NE(err().find("This is not the retail USA Vexmoor (NTSC) this build was made from."),
            std::string::npos)
      << err();
  ASSERT_TRUE(x.close_until_gone(BOX_TITLE, WINDOW_MS)) << shot_on_failure("refused-box");
  x.close(x.wait_for(MAIN_TITLE, WINDOW_MS));
  EXPECT_EQ(setup->wait(EXIT_MS), 1);
  EXPECT_EQ(out(), "");
  expect_nothing_left();
}

// Closing the window while an archive unpacks must stop the unpacker and
// leave no staging folder; the answer is "closed".
TEST_F(SetupWindowTest, ClosingDuringInstallCancelsIt) {
  std::string arc = archive(image(src()));
  fake_bsdtar(STUCK_BSDTAR);
  auto setup = start(install_args(), {{"VXM_SETUP_AUTO", arc}});
  ASSERT_TRUE(setup->wait_stderr("Unpacking", WINDOW_MS)) << err();
  x.close(x.wait_for(MAIN_TITLE, WINDOW_MS));
  EXPECT_EQ(setup->wait(EXIT_MS), 1) << err();
  EXPECT_EQ(out(), "");
  EXPECT_NE(err().find("Cancelled."), std::string::npos) << err();
  expect_nothing_left();
}

// The Cancel button stops the install silently (no warning box) and returns
// to the choice page, from where closing answers "closed".
TEST_F(SetupWindowTest, CancelButtonStopsSilently) {
  std::string arc = archive(image(src()));
  fake_bsdtar(STUCK_BSDTAR);
  auto setup = start(install_args(), {{"VXM_SETUP_AUTO", arc}});
  ASSERT_TRUE(setup->wait_stderr("Unpacking", WINDOW_MS)) << err();
  unsigned long win = x.wait_for(MAIN_TITLE, WINDOW_MS);
  x.focus(win);
  x.keys({"space"});
  ASSERT_TRUE(setup->wait_stderr("Cancelled.", WINDOW_MS)) << err();
  xtest::sleep_ms(500);
  EXPECT_EQ(x.find(BOX_TITLE), 0u);
  expect_nothing_left();
  x.close(win);
  EXPECT_EQ(setup->wait(EXIT_MS), 1);
  EXPECT_EQ(out(), "");
}

// Closing on the choice page answers nothing with status 1.
TEST_F(SetupWindowTest, ClosingChoicePageAnswersNothing) {
  auto setup = start(install_args());
  x.close(x.wait_for(MAIN_TITLE, WINDOW_MS));
  EXPECT_EQ(setup->wait(EXIT_MS), 1) << err();
  EXPECT_EQ(out(), "");
  EXPECT_FALSE(itest::exists(dest()));
}

class SetupWindowPortableTest : public SetupWindowTest {
 protected:
  // Ticks the portable box by keyboard and picks `folder` in the folder dialog.
  void choose_folder_portably(const std::string& folder) {
    unsigned long win = x.wait_for(MAIN_TITLE, WINDOW_MS);
    ASSERT_NE(win, 0u) << err();
    x.focus(win);
    // From "Choose disc image..." back to the box, tick it, on to "Choose folder...".
    x.keys({"shift+Tab", "shift+Tab", "shift+Tab", "space", "Tab", "Tab", "space"});
    ASSERT_NE(x.wait_for(FOLDER_DIALOG, WINDOW_MS), 0u) << err();
    xtest::sleep_ms(500);
    EXPECT_TRUE(x.screenshot(ARTIFACTS + "/folder-dialog.png"));
    x.keys({"=" + folder, "Return"});
  }
  std::vector<std::string> portable_args() const {
    std::vector<std::string> args = install_args();
    args.push_back("--portable");
    return args;
  }
};

// With the portable box ticked, a folder chosen in the dialog is answered
// as "portable:" and the source, the marker lands beside the program, and
// nothing is installed.
TEST_F(SetupWindowPortableTest, AnswersSource) {
  itest::make_dirs(tmp / "prog");
  std::string source = src();
  auto setup = start(portable_args(), {{"APPIMAGE", tmp / "prog/Vexmoor.AppImage"}});
  ASSERT_NO_FATAL_FAILURE(choose_folder_portably(source));
  ASSERT_EQ(setup->wait(EXIT_MS), 0) << err();
  EXPECT_EQ(out(), "portable:" + src() + "\n");
  EXPECT_EQ(itest::read_file(tmp / "prog/portable.txt"), PORTABLE_TEXT);
  EXPECT_FALSE(itest::exists(dest()));
}

// A program folder that cannot take the marker must not be reported as
// portable: the player is warned and the game is installed as usual.
TEST_F(SetupWindowPortableTest, UnwritableProgramFolderInstallsInstead) {
  std::string source = src();
  auto setup = start(portable_args(), {{"APPIMAGE", tmp / "missing/Vexmoor.AppImage"}});
  ASSERT_NO_FATAL_FAILURE(choose_folder_portably(source));
  unsigned long box = x.wait_for(BOX_TITLE, WINDOW_MS);
  ASSERT_NE(box, 0u) << err();
  xtest::sleep_ms(300);  // a player reads the box before closing it
  ASSERT_TRUE(x.close_until_gone(BOX_TITLE, WINDOW_MS)) << shot_on_failure("portable-box");
  ASSERT_EQ(setup->wait(EXIT_MS), 0) << err() << shot_on_failure("portable-exit");
  EXPECT_EQ(out(), src() + "\n");
  EXPECT_FALSE(itest::exists(tmp / "missing"));
}

}  // namespace
