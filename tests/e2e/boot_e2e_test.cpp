// The game program booting the test title through its real main, headless,
// with temporary game, save and config folders; the launch round trip to the
// arcade program and back; portable mode, the environment file and the log
// file as the program sees them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"

namespace fs = std::filesystem;

namespace {

using e2e::read_file;

// Each line found after the one before it.
void expect_in_order(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing after byte " << at << ": " << line << "\n" << out;
    if (found != std::string::npos) at = found + 1;
  }
}

struct Outcome {
  int status = -1;  // exit status, -1 when killed or timed out
  std::string out;
};

class BootE2e : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vxm-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    game = root / "game";
    save = root / "save";
    fs::create_directories(game);
    fs::create_directories(root / "config");
    fs::create_directories(root / "home");
    ASSERT_EQ(system((std::string(VXM_TITLE_IMAGE) + " --game " + game.string()).c_str()), 0);
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs program with a clean environment plus env; output to a file unless
  // to_pipe (the program then sees a pipe on standard output).
  Outcome run(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env,
              bool to_pipe = false, bool config = true) {
    env.push_back("HOME=" + (root / "home").string());
    if (config) env.push_back("VXM_CONFIG_DIR=" + (root / "config").string());
    env.push_back("PATH=/usr/bin:/bin");
    const fs::path log = root / "run.log";
    int fds[2] = {-1, -1};
    if (to_pipe && pipe(fds) != 0) return Outcome{};
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int out = to_pipe ? fds[1] : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      if (to_pipe) close(fds[0]);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    Outcome r;
    if (to_pipe) {
      close(fds[1]);
      char buffer[4096];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0) r.out.append(buffer, static_cast<size_t>(n));
      close(fds[0]);
    }
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (!to_pipe) r.out = read_file(log);
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    r.out = read_file(log);
    return r;
  }

  std::string vexmoor() const { return std::string(VXM_BIN_DIR) + "/Vexmoor"; }
  std::vector<std::string> headless() const {
    return {"VXM_RENDERER=none", "VXM_SAVE_DIR=" + save.string()};
  }

  fs::path root, game, save;
};

// Guards against a boot that stops short of the entry point, a guest thread
// or timer DPC that never runs, guest file writes that miss the save folder,
// and a game folder that is not remembered for the next start without an
// argument.
TEST_F(BootE2e, TitleBootsTwiceAndFindsItsGameTheSecondTime) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "with the game folder as argument" : "without an argument");
    std::vector<std::string> args;
    if (pass == 0) args.push_back(game.string());
    Outcome r = run(vexmoor(), args, headless());
    EXPECT_EQ(r.status, 0) << r.out;
    expect_in_order(r.out, {"Game directory: " + game.string(), "Starting game...",
                            "[GUEST] title: save written to U:\\title-save.txt",
                            "[GUEST] title: the save thread set its event",
                            "[GUEST] title: the timer's DPC set its event",
                            "[GUEST] title: files scenario done", "Game returned."});
    EXPECT_EQ(read_file(save / "UserData" / "title-save.txt"), "Vexmoor test title save\n");
    EXPECT_EQ(read_file(save / "game-location.txt").find(game.string()), 0u);
    EXPECT_FALSE(fs::exists(save / "log.txt"));  // standard output is a regular file
  }
}

// The value at the end of the first "[GUEST] <prefix>" line after byte `from`
// (eight hex digits), or -1; `from` moves past the line.
long long guest_value(const std::string& out, const std::string& prefix, size_t& from) {
  const size_t at = out.find("[GUEST] " + prefix, from);
  if (at == std::string::npos) return -1;
  const size_t end = out.find('\n', at);
  const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  from = at + 1;
  if (line.size() < 8) return -1;
  return std::stoll(line.substr(line.size() - 8), nullptr, 16);
}

// Guards against a push buffer that never reaches the graphics engine from a
// real game program: the FIFO thread must fetch what the title put, release
// both semaphores, write the report record, raise the interrupt line for the
// notify and hold until the title's routine acknowledges it, and end with
// get equal to put, whether the channel was programmed by trapped stores or
// through the register functions.
TEST_F(BootE2e, TitleDrivesTheGpuThroughTheFifo) {
  std::ofstream(game / "gpu-scenario") << "1\n";
  // The aperture's faults are the model's: the address sanitizer leaves them to it.
  Outcome r = run(vexmoor(), {game.string()},
                  {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string(),
                   "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0"});
  EXPECT_EQ(r.status, 0) << r.out;
  size_t at = 0;
  const long long put1 = guest_value(r.out, "gpu: channel programmed with plain stores, put ", at);
  EXPECT_GT(put1, 0) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: semaphore released ", at), 1) << r.out;
  size_t isr_at = at;  // the routine runs while the second put is on its way
  EXPECT_EQ(guest_value(r.out, "gpu: interrupt routine acknowledging the notify, parameter ", isr_at), 0x4E)
      << r.out;
  const long long put2 = guest_value(r.out, "gpu: channel programmed through the register functions, put ", at);
  EXPECT_GT(put2, put1) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: semaphore released ", at), 0xBEEF) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: report count ", at), 0) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: report done ", at), 0) << r.out;
  EXPECT_NE(guest_value(r.out, "gpu: report timestamp low ", at), 0xFFFFFFFFll) << r.out;  // written
  const long long get = guest_value(r.out, "gpu: dma get ", at);
  EXPECT_EQ(get, put2) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: dma put ", at), put2) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: notifies acknowledged ", at), 1) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: scenario done ", at), 0) << r.out;
}

// Guards against a hand-over that loses the launch data page, the folders or
// the notice on the way to the arcade program and back, and against a page
// file left behind for a later start.
TEST_F(BootE2e, LaunchRoundTripToTheArcadeAndBack) {
  std::ofstream(game / "launch-arcade") << "1\n";
  // "null" is the renderer choice the arcade program passes back to the game.
  std::vector<std::string> env = {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string(),
                                  "VXM_TEST_ARCADE_FATAL=no renderer in the stand-in"};
  Outcome r = run(vexmoor(), {game.string()}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  expect_in_order(r.out, {
      "[GUEST] title: asking the kernel for Selmarch.xbe",
      "[LAUNCH] \\Device\\CdRom0;Selmarch.xbe: starting ",
      "[GUEST] arcade: launch data page:",
      "[GUEST] \\Device\\CdRom0;Selmarch.xbe",
      "[GUEST] from the test title",
      "[ARCADE] the renderer could not start: no renderer in the stand-in",
      "[LAUNCH] back to the game: The arcade cannot run on this GPU",
      "[GUEST] title: started with a launch data page:",
      "[GUEST] \\Device\\CdRom0;default.xbe",
      "[GUEST] from the test title",
      "[GUEST] title: files scenario done",
  });
  EXPECT_FALSE(fs::exists(save / "launch-page.bin"));
}

// Guards against the launch handler's choice going wrong when programs are
// missing or the GPU cannot run the arcade: the first arcade executable falls
// back to the second program, a missing arcade or a refused GPU hands back to
// the game with the notice, and the game still gets its page back.
TEST_F(BootE2e, LaunchChoiceWithMissingProgramsOrGpu) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // copied next to Vexmoor
    const char* env;                    // extra variable, or null
    std::vector<std::string> lines;     // in order
  };
  const Case cases[] = {
      {"only the second arcade program", {"Quorvane"}, nullptr,
       {"starting ", "/Quorvane (window", "[ARCADE] Quorvane:", "[GUEST] arcade: launch data page:",
        "[GUEST] title: started with a launch data page:"}},
      {"no arcade program", {}, nullptr,
       {"[LAUNCH] back to the game: The arcade Orrivane is not installed",
        "[GUEST] title: started with a launch data page:", "[GUEST] \\Device\\CdRom0;default.xbe",
        "[GUEST] from the test title"}},
      {"a GPU without the arcade's features", {"Selmarch", "Quorvane"}, "VXM_TEST_ARCADE_NO_GPU=1",
       {"[LAUNCH] the arcade's renderer needs what this GPU lacks: geometryShader (VXM_TEST_ARCADE_NO_GPU)",
        "[LAUNCH] back to the game: The arcade cannot run on this GPU",
        "[GUEST] title: started with a launch data page:"}},
  };
  std::ofstream(game / "launch-arcade") << "1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / "programs";
    fs::remove_all(dir);
    fs::remove_all(save);
    fs::create_directories(dir);
    fs::copy_file(vexmoor(), dir / "Vexmoor");
    for (const std::string& p : c.programs) fs::copy_file(std::string(VXM_BIN_DIR) + "/" + p, dir / p);
    std::vector<std::string> env = {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string(),
                                    "VXM_TEST_ARCADE_FATAL=no renderer in the stand-in"};
    if (c.env) env.push_back(c.env);
    Outcome r = run((dir / "Vexmoor").string(), {game.string()}, env);
    EXPECT_EQ(r.status, 0) << r.out;
    expect_in_order(r.out, c.lines);
    EXPECT_FALSE(fs::exists(save / "launch-page.bin"));
  }
}

// Guards against portable mode writing into the user's folders instead of
// "userdata" next to the program.
TEST_F(BootE2e, PortableModeKeepsEverythingNextToTheProgram) {
  const fs::path program_dir = root / "portable";
  fs::create_directories(program_dir);
  fs::copy_file(vexmoor(), program_dir / "Vexmoor");
  std::ofstream(program_dir / "portable.txt") << "\n";
  Outcome r = run((program_dir / "Vexmoor").string(), {game.string()}, {"VXM_RENDERER=none"}, false, false);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(program_dir / "userdata" / "UserData" / "title-save.txt"), "Vexmoor test title save\n");
  EXPECT_FALSE(fs::exists(root / "home" / ".local" / "share" / "Vexmoor"));
  EXPECT_NE(r.out.find("Settings: " + (program_dir / "userdata" / "settings.ini").string()), std::string::npos)
      << r.out;
  EXPECT_NE(read_file(program_dir / "userdata" / "game-location.txt").find(game.string()), std::string::npos);
}

// Guards against an environment file that overrides the real environment,
// sets variables outside the system's families, or is not read at all; and
// against output lost when standard output is a pipe.
TEST_F(BootE2e, EnvFileAndLogFile) {
  fs::create_directories(save);
  std::ofstream(save / "env.txt") << "\xEF\xBB\xBF# renderer from the file\n"
                                  << "  VXM_RENDERER = \"none\" \n"
                                  << "LD_PRELOAD=/nonexistent/evil.so\n"
                                  << "VXM_SAVE_DIR=/nonexistent\n";
  Outcome r = run(vexmoor(), {game.string()}, {"VXM_SAVE_DIR=" + save.string()}, true);
  EXPECT_EQ(r.status, 0) << r.out;
  // The file is read before the streams move to the log file.
  EXPECT_NE(r.out.find("LD_PRELOAD ignored"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Game returned."), std::string::npos) << r.out;
  const std::string log = read_file(save / "log.txt");
  EXPECT_NE(log.find("env.txt read: " + (save / "env.txt").string()), std::string::npos) << log;
  EXPECT_NE(log.find("Game returned."), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(save / "UserData" / "title-save.txt"));
}

}  // namespace
