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
#include "tests/title/title_game.h"
#include "tests/title/title_gpu.h"

namespace fs = std::filesystem;

namespace {

using e2e::guest_value;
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

// The picture the CPU executor should leave in the title's surface, worked
// out here from the fixture alone: pixel centres inside the triangle, edges
// included (exact in integers on doubled coordinates), take the wrapping
// texture at the pixel's own position; every other pixel keeps the clear
// colour. Rows from the top.
std::vector<uint32_t> reference_picture() {
  const uint32_t side = TITLE_PICTURE_SIDE, tex = TITLE_PICTURE_TEXTURE_SIDE;
  int64_t v[3][2];
  for (int k = 0; k < 3; k++)
    for (int c = 0; c < 2; c++) v[k][c] = 2 * static_cast<int64_t>(TITLE_PICTURE_TRIANGLE[k][c]);
  std::vector<uint32_t> out(side * side, TITLE_PICTURE_CLEAR);
  for (uint32_t y = 0; y < side; y++)
    for (uint32_t x = 0; x < side; x++) {
      const int64_t qx = 2 * x + 1, qy = 2 * y + 1;
      int positive = 0, negative = 0;
      for (int k = 0; k < 3; k++) {
        const int64_t* a = v[k];
        const int64_t* b = v[(k + 1) % 3];
        const int64_t e = (qy - a[1]) * (b[0] - a[0]) - (qx - a[0]) * (b[1] - a[1]);
        positive += e >= 0;
        negative += e <= 0;
      }
      if (positive == 3 || negative == 3) out[y * side + x] = title_picture_texel(x % tex, y % tex);
    }
  return out;
}

// Guards against the diagnostic road losing the picture: with the model off,
// the kernel's watcher hands the title's push buffer to the scanner, the CPU
// executor clears the surface and draws the textured triangle into guest
// memory, the title's checksum of what it reads back equals the reference,
// and the framebuffer dump holds the same pixels.
TEST_F(BootE2e, TitleDrawsThroughTheCpuExecutor) {
  std::ofstream(game / "gpu-scenario") << "1\n";
  const fs::path dump = root / "fb";
  Outcome r = run(vexmoor(), {game.string()},
                  {"VXM_RENDERER=none", "RECOMP_PB_EXEC=1", "RECOMP_FB_DUMP=" + dump.string(),
                   "VXM_SAVE_DIR=" + save.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<uint32_t> want = reference_picture();
  uint32_t sum = 0;
  for (uint32_t p : want) sum = sum * 33 + p;
  size_t at = 0;
  EXPECT_GT(guest_value(r.out, "gpu: executor consumed the push buffer, get ", at), 0) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: picture checksum ", at), sum) << r.out;
  EXPECT_EQ(guest_value(r.out, "gpu: scenario done ", at), 0) << r.out;

  // The first dump follows the draw: a 24-bit picture, rows from the bottom.
  const std::string bmp = read_file(dump.string() + "00000.bmp");
  const uint32_t side = TITLE_PICTURE_SIDE;
  ASSERT_EQ(bmp.size(), 54u + 3 * side * side) << r.out;
  for (uint32_t y = 0; y < side; y++)
    for (uint32_t x = 0; x < side; x++) {
      const size_t at_px = 54 + 3 * ((side - 1 - y) * side + x);
      const uint32_t got = uint8_t(bmp[at_px]) | uint8_t(bmp[at_px + 1]) << 8 | uint8_t(bmp[at_px + 2]) << 16;
      ASSERT_EQ(got, want[y * side + x] & 0xFFFFFF) << "pixel " << x << "," << y;
    }
}

// Guards against a hand-over that loses the launch data page, the folders or
// the notice on the way to the arcade program and back, and against a page
// file left behind for a later start.
TEST_F(BootE2e, LaunchRoundTripToTheArcadeAndBack) {
  std::ofstream(game / "launch-arcade") << "1\n";
  // "null" is the renderer choice the arcade program passes back to the game.
  std::vector<std::string> env = {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string(),
                                  "VXM_TEST_ARCADE_NO_GPU=2"};
  Outcome r = run(vexmoor(), {game.string()}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  expect_in_order(r.out, {
      "[GUEST] title: asking the kernel for Selmarch.xbe",
      "[LAUNCH] \\Device\\CdRom0;Selmarch.xbe: starting ",
      "=== Orrivane (NES) from Vexmoor",
      "[ARCADE] the renderer could not start: VXM_TEST_ARCADE_NO_GPU=2",
      "[LAUNCH] back to the game: The arcade cannot run on this GPU",
      "[GUEST] title: started with a launch data page:",
      "[GUEST] \\Device\\CdRom0;default.xbe",
      "[GUEST] launch from the test title",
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
       {"starting ", "/Quorvane (window", "=== Orrivane (NES) from Vexmoor",
        "[ARCADE] the renderer could not start: VXM_TEST_ARCADE_NO_GPU=2",
        "[GUEST] title: started with a launch data page:"}},
      {"no arcade program", {}, nullptr,
       {"[LAUNCH] back to the game: The arcade Orrivane is not installed",
        "[GUEST] title: started with a launch data page:", "[GUEST] \\Device\\CdRom0;default.xbe",
        "[GUEST] launch from the test title"}},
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
    // The arcade's renderer fails at once and hands back, unless the case
    // sets the game program's own GPU check.
    std::vector<std::string> env = {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string(),
                                    c.env ? c.env : "VXM_TEST_ARCADE_NO_GPU=2"};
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

// Guards against a program whose Direct3D interception is not wired in: the
// title's calls must reach the wrappers directly and through the dispatch
// table, the library's own code must run behind them with the guest stack
// balanced, the kick-off size must follow the environment, the present work
// must clamp the game's CPU-load figure, the frame-reached call must answer
// for the game's GPU-load function by the switch, BlockOnTime's GPU wait must
// let its polling loop end, and the shell's services must be in the
// interception's table before the entry point.
TEST_F(BootE2e, TitleDrivesTheDirect3dInterception) {
  std::ofstream(game / "d3d-scenario") << "1\n";
  struct Case {
    const char* gpu_load;
    long long frame, words;  // eax | edx of the frame call, the two load words or-ed
  } const cases[] = {{"0", 0, 0}, {"1", 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("VXM_GPU_LOAD=") + c.gpu_load);
    Outcome r = run(vexmoor(), {game.string()},
                    {"VXM_RENDERER=null", "VXM_D3D_KICKOFF_KB=256", "VXM_D3D_TRACE=1",
                     std::string("VXM_GPU_LOAD=") + c.gpu_load, "VXM_SAVE_DIR=" + save.string(),
                     "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0"});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_in_order(r.out, {"[D3D] kick-off every 256 KB (the title's 64)", "[D3D] D3DDevice_SetTransform",
                            " a1(eax)=00000001 a2(edx)=003DC040 stack:  (from 003D2856)"});
    size_t at = 0;
    EXPECT_EQ(guest_value(r.out, "d3d: kick-off size ", at), 0x40000) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: SetTransform returned ", at), 0x0D3D0000 | 44) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: SetRenderState_Simple returned ", at), 0x0D3D0000 | 30) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: DrawVertices returned ", at), 0x0D3D0000 | 70) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: CPU-load figure after the present ", at), 0x42A00000) << r.out;  // 80.0
    EXPECT_EQ(guest_value(r.out, "d3d: GPU-load words after the frame call ", at), c.words) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: frame call returned ", at), c.frame) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: BlockOnTime returned ", at), 0) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: visibility routine ran ", at), 1) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: write-combine flush returned ", at), 0xFD000000ll) << r.out;
    // CreateDevice, SetRenderTarget, SetTransform, the two render states,
    // DrawVertices, Swap and BlockOnTime.
    EXPECT_EQ(guest_value(r.out, "d3d: library rows run ", at), 8) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: stack moved by ", at), 0) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: shell hooks not installed ", at), 0) << r.out;
    EXPECT_EQ(guest_value(r.out, "d3d: scenario done ", at), 0) << r.out;
  }
}

}  // namespace

// Guards against game layers the game program does not reach: the present
// hook must run the frame tick (the teleport file moves both of the title's
// copies of the player's position before the title reads it back, the poked
// byte holds against the title's own writes at every present), the title's
// indirect call of the area routine must reach the game layers' replacement,
// which calls the game's picture routines and the front end's hook 42, with
// the guest stack balanced, every game entry of the front end's table must be
// in place after start-up, and the start-up line must count the
// replacements in force.
TEST_F(BootE2e, TitleRunsWithTheGameLayers) {
  std::ofstream(game / "game-scenario") << "1\n";
  const fs::path teleport = root / "teleport.txt";
  std::ofstream(teleport) << "10 20.5 -30\n";
  char poke[64];
  snprintf(poke, sizeof poke, "%08X:1:AB", unsigned(TITLE_GAME_POKED));
  Outcome r = run(vexmoor(), {game.string()},
                  {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string(), "VXM_TELEPORT=" + teleport.string(),
                   std::string("VXM_POKE=") + poke});
  EXPECT_EQ(r.status, 0) << r.out;
  expect_in_order(r.out, {" of 58 game functions replaced; waiting:", "Starting game...",
                          "[POS] teleported from 1.000 2.000 3.000 to 10.000 20.500 -30.000 (2 copies)"});
  EXPECT_FALSE(fs::exists(teleport));
  size_t at = 0;
  EXPECT_EQ(guest_value(r.out, "game: position before the present x ", at), 0x3F800000) << r.out;  // 1.0
  EXPECT_EQ(guest_value(r.out, "game: position x ", at), 0x41200000) << r.out;  // 10.0
  EXPECT_EQ(guest_value(r.out, "game: position y ", at), 0x41A40000) << r.out;  // 20.5
  EXPECT_EQ(guest_value(r.out, "game: position z ", at), 0xC1F00000) << r.out;  // -30.0
  EXPECT_EQ(guest_value(r.out, "game: copy x ", at), 0x41200000) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: poked byte after the present ", at), 0xAB) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: poked byte after the present ", at), 0xAB) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: gamma ramp calls ", at), 1) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: picture routines run ", at), 3) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: area routine returned ", at), 0x5A) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: stack moved by ", at), 0) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: hook entries missing ", at), 0) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: scenario done ", at), 0) << r.out;
}

// Guards the notice handed over by another program: with the title's menu
// font in place its picture is made at the first frame and logged once, and
// the variable is not passed on.
TEST_F(BootE2e, TitleShowsTheNoticeOnce) {
  std::ofstream(game / "game-scenario") << "1\n";
  Outcome r = run(vexmoor(), {game.string()},
                  {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string(),
                   "VXM_NOTICE=The arcade cannot run on this GPU"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string line = "[NOTICE] The arcade cannot run on this GPU\n";
  const size_t at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[NOTICE]", at + 1), std::string::npos) << r.out;
  size_t done = 0;
  EXPECT_EQ(guest_value(r.out, "game: scenario done ", done), 0) << r.out;
}

// Guards the start-up's wide aspect: it is asked for before the guest's
// memory exists, so it waits, and the first frame writes both of the game's
// constants (the executable holds 4:3) through the descriptor.
TEST_F(BootE2e, TitleGetsTheWideAspectConstants) {
  std::ofstream(game / "game-scenario") << "1\n";
  fs::create_directories(root / "config");
  std::ofstream(root / "config" / "settings.ini") << "aspect = 16:9\n";
  Outcome r = run(vexmoor(), {game.string()}, {"VXM_RENDERER=null", "VXM_SAVE_DIR=" + save.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  size_t at = 0;
  EXPECT_EQ(guest_value(r.out, "game: aspect constant ", at), 0x3FE38E39) << r.out;  // 1.7778
  EXPECT_EQ(guest_value(r.out, "game: second aspect constant ", at), 0x3FE38E39) << r.out;
  EXPECT_EQ(guest_value(r.out, "game: scenario done ", at), 0) << r.out;
  EXPECT_EQ(r.out.find("[ASPECT]"), std::string::npos) << r.out;
}

// A save of the test title (id 4B560010) for the slot repair: UTF-16 metadata
// naming the slot, and data written at `time`.
static void put_title_save(const fs::path& title, const std::string& name, const std::string& slot, time_t time) {
  fs::create_directories(title / name);
  std::string meta("\xFF\xFE", 2);
  for (char c : "\nName=" + slot + " Test\n") meta += c, meta += '\0';
  std::ofstream(title / name / "SaveMeta.xbx", std::ios::binary) << meta;
  std::ofstream(title / name / "save000.dat", std::ios::binary) << name;
  const timespec times[2] = {{time, 0}, {time, 0}};
  utimensat(AT_FDCWD, (title / name / "save000.dat").c_str(), times, 0);
}

// Guards the boot thread's repair: duplicate slots are repaired before the
// guest's paths are set up, from the title id in the loaded image, and the
// title's own save still lands.
TEST_F(BootE2e, DuplicateSaveSlotsAreRepairedAtBoot) {
  const fs::path title = save / "UserData" / "4B560010";
  put_title_save(title, "s-new", "1", 3000000);
  put_title_save(title, "s-old", "1", 2000000);
  put_title_save(title, "s-two", "2", 1000000);
  Outcome r = run(vexmoor(), {game.string()}, headless());
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string hidden = (save / "saves-not-shown").string();
  expect_in_order(r.out, {"Save directory: " + save.string(),
                          "[SAVES] s-old (No. 1, older than the save the game shows as No. 1) moved to " + hidden,
                          "[SAVES] the title's saves as they were: " + (save / "save-backup").string() + "/",
                          "Starting game...", "[GUEST] title: save written to U:\\title-save.txt"});
  EXPECT_TRUE(fs::exists(title / "s-new"));
  EXPECT_TRUE(fs::exists(title / "s-two"));
  EXPECT_FALSE(fs::exists(title / "s-old"));
  EXPECT_EQ(read_file(save / "saves-not-shown" / "s-old" / "save000.dat"), "s-old");
  EXPECT_EQ(read_file(save / "UserData" / "title-save.txt"), "Vexmoor test title save\n");
}
