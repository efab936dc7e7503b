// Discovery with fake outside programs: scripts written into a temporary bin
// folder that is the whole PATH, so no real dialog or setup program runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/install/install.h"
#include "app/install/tests/test_util.h"
#include "tests/kit/xbe_fixture.h"

namespace {

class FindGame : public ::testing::Test {
 protected:
  void SetUp() override {
    itest::make_dirs(save());
    itest::make_dirs(bin());
    itest::make_dirs(prog());
    // APPIMAGE always points at a missing file in the program folder: the
    // program folder is known, and a portable restart can never exec this test.
    env.emplace_back(new itest::EnvGuard("APPIMAGE", (prog() + "/Vexmoor.AppImage").c_str()));
    env.emplace_back(new itest::EnvGuard("PATH", bin().c_str()));
    env.emplace_back(new itest::EnvGuard("HOME", tmp.path().c_str()));
    env.emplace_back(new itest::EnvGuard("QT_PLUGIN_PATH", "/qt/plugins"));
    for (const char* v : {"VXM_GAME_DIR", "VXM_PORTABLE", "VXM_ANY_XBE", "VXM_SETUP_AUTO"})
      env.emplace_back(new itest::EnvGuard(v, nullptr));
  }
  std::string save() const { return tmp / "save"; }
  std::string bin() const { return tmp / "bin"; }
  std::string prog() const { return tmp / "prog"; }
  std::string exe_dir() const { return prog() + "/"; }
  std::string game(const std::string& rel, bool retail = true) {
    std::string d = tmp / rel;
    itest::make_dirs(d);
    if (retail)
      EXPECT_TRUE(testkit::xbe_fixture_write(d + "/default.xbe"));
    else
      itest::write_file(d + "/default.xbe", "another build");
    return d;
  }
  // A fake program that records its arguments (one per line) and the
  // QT_PLUGIN_PATH it saw, prints `reply` and exits with `status`.
  void fake(const std::string& path, const std::string& reply, int status) {
    itest::write_file(path,
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                      "printf '%s\\n' \"${QT_PLUGIN_PATH-unset}\" > \"$0.env\"\n"
                      "printf '%s\\n' '" + reply + "'\nexit " + std::to_string(status) + "\n",
                      0755);
  }
  int find(const char* source = nullptr) {
    out[0] = '\0';
    return vxm_find_game(source, save().c_str(), exe_dir().c_str(), out, sizeof out);
  }
  std::string location() { return itest::read_file(save() + "/game-location.txt"); }

  itest::TempDir tmp;
  std::vector<std::unique_ptr<itest::EnvGuard>> env;
  char out[4096];
};

// Guards against the wrong precedence between the argument, VXM_GAME_DIR and
// the usual folders, and against remembering what needs no remembering.
TEST_F(FindGame, SourcesAndSearchOrder) {
  std::string arg = game("elsewhere");
  ASSERT_EQ(find(arg.c_str()), 0);
  EXPECT_EQ(std::string(out), arg);
  EXPECT_EQ(location(), arg + "\n");

  unlink((save() + "/game-location.txt").c_str());
  std::string env_game = game("from-env");
  {
    itest::EnvGuard g("VXM_GAME_DIR", env_game.c_str());
    ASSERT_EQ(find(), 0);
    EXPECT_EQ(std::string(out), env_game);
    EXPECT_FALSE(itest::exists(save() + "/game-location.txt"));
  }
  std::string beside = game("prog/game");
  {
    itest::EnvGuard g("VXM_GAME_DIR", "");
    ASSERT_EQ(find(), 0);
    EXPECT_EQ(std::string(out), beside);
  }
  std::string data_game = game("save/game");
  ASSERT_EQ(find(), 0);
  EXPECT_EQ(std::string(out), data_game);
  ASSERT_EQ(find(data_game.c_str()), 0);
  EXPECT_FALSE(itest::exists(save() + "/game-location.txt"));
}

// Guards against a found game of another build being used without
// VXM_ANY_XBE.
TEST_F(FindGame, FoundFolderMustHoldTheRetailBuild) {
  game("save/game", false);
  EXPECT_EQ(find(), -1);
  itest::EnvGuard any("VXM_ANY_XBE", "1");
  EXPECT_EQ(find(), 0);
}

// Guards against "./" lines being resolved against the working folder, and
// against absolute lines not being made relative in portable mode.
TEST_F(FindGame, RememberedLocation) {
  std::string inside = game("prog/userdata/mygame");
  itest::write_file(save() + "/game-location.txt", "./userdata/mygame\r\n");
  ASSERT_EQ(find(), 0);
  EXPECT_EQ(std::string(out), inside);

  itest::write_file(save() + "/game-location.txt", inside + "\n");
  ASSERT_EQ(find(), 0);
  EXPECT_EQ(location(), inside + "\n");
  {
    itest::EnvGuard portable("VXM_PORTABLE", "1");
    ASSERT_EQ(find(), 0);
    EXPECT_EQ(std::string(out), inside);
    EXPECT_EQ(location(), "./userdata/mygame\n");
  }
  std::string outside = game("outside");
  ASSERT_EQ(vxm_remember_game(save().c_str(), outside.c_str()), 0);
  EXPECT_EQ(location(), outside + "\n");
  ASSERT_EQ(find(), 0);
  EXPECT_EQ(std::string(out), outside);
}

// Guards against the setup program being run through a shell (a quote in the
// folder name broke it), with the wrong arguments, or with QT_PLUGIN_PATH.
TEST_F(FindGame, SetupProgramReplyIsTheGameFolder) {
  std::string installed = game("installed-by-setup");
  std::string quoted = tmp / "it's prog/";
  itest::make_dirs(quoted);
  fake(quoted + "vxm-setup", installed, 0);
  out[0] = '\0';
  ASSERT_EQ(vxm_find_game(nullptr, save().c_str(), quoted.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), installed);
  EXPECT_EQ(itest::read_file(quoted + "vxm-setup.args"),
            "--install-to\n" + save() + "/game\n--portable\n");
  EXPECT_EQ(itest::read_file(quoted + "vxm-setup.env"), "unset\n");
  EXPECT_EQ(location(), installed + "\n");

  itest::EnvGuard portable("VXM_PORTABLE", "1");
  unlink((save() + "/game-location.txt").c_str());
  ASSERT_EQ(vxm_find_game(nullptr, save().c_str(), quoted.c_str(), out, sizeof out), 0);
  EXPECT_EQ(itest::read_file(quoted + "vxm-setup.args"), "--install-to\n" + save() + "/game\n");
}

// Guards against a FIFO (or a link to an endless device) in place of
// "game-location.txt" hanging start-up: it counts as missing, and the search
// goes on to the setup program.
TEST_F(FindGame, LocationThatIsNotARegularFileIsMissing) {
  std::string installed = game("installed-by-setup");
  fake(exe_dir() + "vxm-setup", installed, 0);
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    std::string location_file = save() + "/game-location.txt";
    unlink(location_file.c_str());
    ASSERT_EQ(fifo ? mkfifo(location_file.c_str(), 0644) : symlink("/dev/zero", location_file.c_str()), 0);
    std::atomic<int> rc{2};
    std::thread finder([&] { rc.store(find()); });
    for (int i = 0; i < 500 && rc.load() == 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rc.load() == 2) {
      finder.detach();
      FAIL() << "still reading game-location.txt after 5 s";
    }
    finder.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(std::string(out), installed);
  }
}

struct SetupCase {
  const char* name;
  const char* setup_reply;  // null: no setup program
  int setup_status;
  bool zenity, kdialog;     // present (each answers with a game folder)
  int rc;
  const char* chosen_by;    // "setup", "zenity", "kdialog" or null
  bool zenity_asked;
};

// Guards against the fallback chain: closing the setup window must not bring
// up a dialog, a failing setup must, and dialogs are asked in order.
TEST_F(FindGame, SetupAndDialogFallbacks) {
  const SetupCase cases[] = {
      {"setup closed", "", 1, true, true, -1, nullptr, false},
      {"setup succeeded with nothing", "", 0, true, true, -1, nullptr, false},
      {"setup failed, zenity answers", "", 2, true, true, 0, "zenity", true},
      {"setup exit 139, zenity answers", "", 139, true, true, 0, "zenity", true},
      {"no setup, no zenity, kdialog answers", nullptr, 0, false, true, 0, "kdialog", false},
      {"nothing at all", nullptr, 0, false, false, -1, nullptr, false},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.name);
    itest::remove_all(bin());
    itest::make_dirs(bin());
    unlink((exe_dir() + "vxm-setup").c_str());
    unlink((save() + "/game-location.txt").c_str());
    if (c.setup_reply) fake(exe_dir() + "vxm-setup", c.setup_reply, c.setup_status);
    if (c.zenity) fake(bin() + "/zenity", game("by-zenity"), 0);
    if (c.kdialog) fake(bin() + "/kdialog", game("by-kdialog"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(find(), c.rc);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.chosen_by) {
      EXPECT_EQ(std::string(out), tmp / (std::string("by-") + c.chosen_by));
    }
    if (c.chosen_by && std::string(c.chosen_by) == "kdialog") {
      EXPECT_EQ(itest::read_file(bin() + "/kdialog.args"),
                "--title\nVexmoor: choose your disc image\n--getopenfilename\n" + tmp.path() +
                    "\n*.iso *.xiso *.7z *.zip default.xbe\n");
    }
    EXPECT_EQ(itest::exists(bin() + "/zenity.args"), c.zenity_asked);
    if (!c.chosen_by && !c.setup_reply) {
      EXPECT_NE(err.find("No game files found. Run it once with your disc image:\n"), std::string::npos);
    }
  }
}

// Guards against the zenity call losing its exact title or the chosen path
// not being installed and remembered like an argument.
TEST_F(FindGame, ZenityChoiceIsInstalledLikeAnArgument) {
  std::string chosen = game("chosen");
  fake(bin() + "/zenity", chosen + "/default.xbe", 0);
  ASSERT_EQ(find(), 0);
  EXPECT_EQ(std::string(out), chosen);
  EXPECT_EQ(location(), chosen + "\n");
  EXPECT_EQ(itest::read_file(bin() + "/zenity.args"),
            "--file-selection\n--title=Vexmoor: choose your disc image (.iso, .7z, .zip) or its "
            "default.xbe\n");
}

// Guards against a portable reply being taken as a game folder, and against
// a failed restart doing anything but carrying on as "closed".
TEST_F(FindGame, PortableReplyRestartsOrCarriesOn) {
  fake(exe_dir() + "vxm-setup", "portable:/media/disc.iso", 0);
  fake(bin() + "/zenity", game("by-zenity"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(find(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Could not start again for portable mode; carrying on as before.\n"),
            std::string::npos);
  EXPECT_STREQ(getenv("VXM_SETUP_AUTO"), "/media/disc.iso");
  EXPECT_FALSE(itest::exists(bin() + "/zenity.args"));
}

// Guards against the program folder being taken from the wrong place and the
// portable switch file having other contents.
TEST_F(FindGame, PortableBaseAndEnable) {
  char buf[4096];
  ASSERT_EQ(vxm_portable_base(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), prog());
  EXPECT_EQ(vxm_portable_base(buf, 4), 0);
  ASSERT_EQ(vxm_portable_enable(), 1);
  EXPECT_EQ(itest::read_file(prog() + "/portable.txt"),
            "This file makes Vexmoor keep its game files, saves and settings in the \"userdata\" "
            "folder here. Delete it to use your profile's folders again.\n");
  itest::EnvGuard none("APPIMAGE", "");
  ASSERT_EQ(vxm_portable_base(buf, sizeof buf), 1);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  EXPECT_EQ(std::string(buf) + "/", std::string(exe, strrchr(exe, '/') + 1));
}

}  // namespace
