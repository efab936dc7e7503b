// The game program in a real X server, booting the test title in its Vulkan
// window: the settings screen with "--settings", "Start game" saving the
// settings, the overlay over the game window, and the window close ending
// the program with "Window closed." while the guest still runs. Screenshots
// of both screens stay in the build folder.
#include <gtest/gtest.h>

#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"
#include "tests/title/title_gpu.h"
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& ok, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
  for (const std::string& e : env) putenv(strdup(e.c_str()));
  if (!log.empty()) {
    FILE* f = fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// A private Xvfb; the test kit lets the server pick a free display.
struct Xvfb {
  testkit::XvfbServer server{"1280x800x24"};
  std::string display;
  bool start() {
    display = server.display();
    return server.ok();
  }
};

// Ends a child that is still running when the test gives up.
struct Child {
  pid_t pid;
  ~Child() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of "key = value" in settings.ini text, empty when absent.
std::string setting(const std::string& ini, const std::string& key) {
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos && line.find_first_not_of(' ', key.size()) == eq) return line.substr(eq + 1);
  }
  return "";
}

// Starts the game program with "--settings" on the title's game folder in a
// private Xvfb; the test's folder and log are in the fixture.
class UiProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.start()) << "Xvfb could not start (is the xvfb package installed?)";
    char tmpl[] = "/tmp/vxm-ui-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    mkdir(VXM_ARTIFACT_DIR, 0755);
    // The title's game folder; "linger" keeps its guest running until the close.
    const std::string game_dir = dir + "/game";
    mkdir(game_dir.c_str(), 0755);
    ASSERT_EQ(system((std::string(VXM_TITLE_IMAGE) + " --game " + game_dir).c_str()), 0);
    FILE* linger = fopen((game_dir + "/linger").c_str(), "w");
    ASSERT_NE(linger, nullptr);
    fclose(linger);
  }
  void TearDown() override {
    input.reset();
    if (child.pid > 0) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
      child.pid = -1;
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The program with its settings screen, and the X connection that drives
  // it; `more` adds to its environment.
  void launch(const std::vector<std::string>& more = {}) {
    const std::string game_dir = dir + "/game";
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "VXM_CONFIG_DIR=" + dir,
                                    "VXM_SAVE_DIR=" + dir + "/save", "XDG_DATA_HOME=" + dir + "/data",
                                    "VXM_F1_MENU=1", "VXM_KEEP_WARNINGS=1", "SDL_AUDIODRIVER=dummy"};
    env.insert(env.end(), more.begin(), more.end());
    child.pid = spawn({VXM_GAME_PROGRAM, "--settings", game_dir}, env, log);
    input = std::make_unique<testkit::XTestInput>(x.display);
    ASSERT_TRUE(input->ok());
  }

  // The settings screen's window, drawn and captured; "Start game" on it
  // opens the game window, which is returned.
  unsigned long start_game() {
    unsigned long settings = 0;
    EXPECT_TRUE(wait_for([&] { return (settings = input->find_window("Vexmoor")) != 0; }, 10000))
        << read_file(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a few drawn frames
    int w = 0, h = 0;
    // The screen can replace its first window while it sets up; look again.
    std::vector<uint32_t> shot;
    EXPECT_TRUE(wait_for([&] {
      settings = input->find_window("Vexmoor");
      shot = input->screenshot(settings, std::string(VXM_ARTIFACT_DIR) + "/xvfb_settings_screen.png",
                               &w, &h);
      return !shot.empty();
    }, 10000)) << read_file(log);
    // The header band's colour (26, 8, 10) at the top of the logical canvas.
    if (!shot.empty()) {
      EXPECT_EQ(shot[static_cast<size_t>(w) * 4 + w / 2], 0x1A080Au);
    }
    input->tap(settings, "Return");  // "Start game" is selected at opening
    unsigned long game = 0;
    EXPECT_TRUE(wait_for([&] { return (game = input->find_window("Vexmoor", settings)) != 0; }, 10000))
        << read_file(log);
    return game;
  }

  Xvfb x;
  std::string dir;
  const std::string log = std::string(VXM_ARTIFACT_DIR) + "/vexmoor.log";
  Child child{-1};
  std::unique_ptr<testkit::XTestInput> input;
};

// Guards the whole window path on a real X server: settings screen, saving on
// "Start game", the game's Vulkan window, and the close.
TEST_F(UiProgram, SettingsGameWindowAndClose) {
  launch();
  const unsigned long game = start_game();
  ASSERT_NE(game, 0u);
  EXPECT_TRUE(exists(dir + "/settings.ini"));
  EXPECT_TRUE(exists(dir + "/data/icons/hicolor/256x256/apps/vexmoor.png"));
  EXPECT_TRUE(wait_for([&] { return read_file(log).find("nv2a: window on x11") != std::string::npos; },
                       5000)) << read_file(log);
  // The guest runs before the close, so the close ends a running game.
  EXPECT_TRUE(wait_for([&] {
    return read_file(log).find("[GUEST] title: staying until the program ends") != std::string::npos;
  }, 10000)) << read_file(log);

  input->close(game);
  int status = -1;
  ASSERT_TRUE(wait_for([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, 10000))
      << read_file(log);
  child.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = read_file(log);
  EXPECT_NE(out.find("[GUEST] title: staying until the program ends"), std::string::npos) << out;
  EXPECT_NE(out.find("Window closed."), std::string::npos) << out;
  EXPECT_EQ(out.find("Game returned."), std::string::npos) << out;
}

// The overlay menu over the game's picture (the title's GPU scene drawn by
// the NV2A renderer, which the default renderer keeps drawing with
// VXM_D3D_KEEP_NV2A), its clicks and the settings they save.
TEST_F(UiProgram, OverlayOverTheGame) {
  for (const char* flag : {"gpu-scenario", "gpu-variant-1"}) std::ofstream(dir + "/game/" + flag) << "\n";
  launch({"VXM_D3D_KEEP_NV2A=1"});
  unsigned long game = start_game();
  ASSERT_NE(game, 0u);
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("[GUEST] gpu scene: done") != std::string::npos; },
                       120000))
      << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  input->tap(game, "F1");
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("[MENU] opened") != std::string::npos; },
                       5000))
      << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int w = 0, h = 0;
  std::vector<uint32_t> shot;
  // As with the settings screen, the window can be replaced or still be
  // settling (a capture of a window not wholly on screen fails): look again.
  ASSERT_TRUE(wait_for([&] {
    if (unsigned long now = input->find_window("Vexmoor")) game = now;
    shot = input->screenshot(game, std::string(VXM_ARTIFACT_DIR) + "/xvfb_overlay.png", &w, &h);
    return !shot.empty();
  }, 10000)) << read_file(log);
  // The overlay's opaque rule under the header, at canvas y 91.
  float scale = std::min(w / 960.0f, h / 740.0f);
  int rule_y = static_cast<int>((h - 740 * scale) / 2 + 91 * scale);
  EXPECT_EQ(shot[static_cast<size_t>(rule_y) * w + w / 2], 0xC82028u);
  // Under the overlay's dimming, the frozen scene: its clear colour at the
  // left edge, darker but in the same proportions.
  const uint32_t probe = shot[static_cast<size_t>(h / 2) * w + w / 16];
  const double r = probe >> 16 & 0xFF, g = probe >> 8 & 0xFF, b = probe & 0xFF;
  const double cr = TITLE_SCENE_CLEAR >> 16 & 0xFF, cg = TITLE_SCENE_CLEAR >> 8 & 0xFF, cb = TITLE_SCENE_CLEAR & 0xFF;
  EXPECT_GT(b, 8) << std::hex << probe;
  EXPECT_NEAR(b * cr / cb, r, 1.5) << std::hex << probe;
  EXPECT_NEAR(b * cg / cb, g, 1.5) << std::hex << probe;

  // Two clicks on the right arrows of rows 3 and 4 (render scale,
  // anisotropic filtering), then resume: exactly those two are saved.
  const std::string before = read_file(dir + "/settings.ini");
  for (int row : {3, 4}) {
    int cx = static_cast<int>((w - 960 * scale) / 2 + 868 * scale);
    int cy = static_cast<int>((h - 740 * scale) / 2 + (132 + 42 * row + 12) * scale);
    input->click(game, cx, cy);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  input->tap(game, "F1");
  ASSERT_TRUE(wait_for([&] { return read_file(dir + "/settings.ini") != before; }, 5000)) << read_file(log);
  const std::string after = read_file(dir + "/settings.ini");
  EXPECT_NE(setting(after, "render_scale"), setting(before, "render_scale")) << after;
  EXPECT_NE(setting(after, "anisotropic_filtering"), setting(before, "anisotropic_filtering")) << after;
  EXPECT_EQ(setting(after, "shadow_resolution"), setting(before, "shadow_resolution")) << after;
  EXPECT_EQ(setting(after, "msaa"), setting(before, "msaa")) << after;
}

}  // namespace
