// The game program's ways of ending while its window is up, under a private
// Xvfb: the game returning, a boot error, the profiler's report at exit and
// a lost X connection. Each must end with its own status, never with the
// abort of a thread object destroyed while joinable.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/kit/xvfb.h"

namespace fs = std::filesystem;

namespace {

using e2e::read_file;

struct ExitCase {
  const char* name;
  std::vector<std::string> env;  // beyond the display and folders
  bool linger;                   // the title stays until the test acts
  bool broken_xbe;               // default.xbe that cannot be laid out
  bool kill_display;             // the X server goes away under the window
  int status;                    // the exit status expected
  const char* line;              // printed before the end
};

const ExitCase kCases[] = {
    {"game returned", {}, false, false, false, 0, "Game returned."},
    {"game returned with the profiler", {"VXM_PROFILE=1"}, false, false, false, 0, " samples (1 ms of CPU each)"},
    {"boot error", {"VXM_ANY_XBE=1"}, false, true, false, 1, "Failed to initialize the Xbox memory layout."},
    {"lost X connection", {}, true, false, true, 1, "nv2a: window on x11"},
};

class WindowExit : public testing::TestWithParam<ExitCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vxm-winexit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "game");
    fs::create_directories(root / "home");
    ASSERT_EQ(system((std::string(VXM_TITLE_IMAGE) + " --game " + (root / "game").string()).c_str()), 0);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

// Guards against exit() with the window up ending in SIGABRT (status 134):
// the presenter thread must be stopped before static objects go.
TEST_P(WindowExit, EndsWithItsOwnStatus) {
  const ExitCase& c = GetParam();
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  if (c.linger) std::ofstream(root / "game" / "linger") << "\n";
  if (c.broken_xbe) std::ofstream(root / "game" / "default.xbe") << "XBEH and nothing a layout can use";
  std::vector<std::string> env = {"DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                                  "HOME=" + (root / "home").string(), "VXM_SAVE_DIR=" + (root / "save").string(),
                                  "VXM_CONFIG_DIR=" + (root / "config").string(), "VXM_KEEP_WARNINGS=1",
                                  "PATH=/usr/bin:/bin"};
  env.insert(env.end(), c.env.begin(), c.env.end());
  const fs::path log = root / "run.log";
  const std::string program = std::string(VXM_BIN_DIR) + "/Vexmoor";
  const std::string game = (root / "game").string();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(game.c_str()), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  auto wait_for = [&](const std::function<bool()>& ok, int ms) {
    for (int i = 0; i < ms / 20 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ok();
  };
  int status = 0;
  bool reaped = false;
  auto ended = [&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); };
  if (c.kill_display) {
    ASSERT_TRUE(wait_for([&] { return read_file(log).find("[GUEST] title: staying") != std::string::npos; },
                         20000))
        << read_file(log);
    kill(x.pid(), SIGKILL);
  }
  bool done = wait_for(ended, 30000);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string out = read_file(log);
  ASSERT_TRUE(done) << "still running after 30 s\n" << out;
  EXPECT_NE(out.find("nv2a: window on x11"), std::string::npos) << out;
  EXPECT_NE(out.find(c.line), std::string::npos) << out;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
}

INSTANTIATE_TEST_SUITE_P(Exits, WindowExit, testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

}  // namespace
