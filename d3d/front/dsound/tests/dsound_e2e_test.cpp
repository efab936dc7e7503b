// The game program booting the test title, headless, on SDL's dummy audio
// driver: the title's DirectSound calls go through the wrappers to the host
// mixer, whose WAV dump then holds the title's tone; with the emulated unit
// chosen, the title's own library code runs instead and the host mixer
// never starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/kit/child.h"
#include "tests/kit/temp_dir.h"

namespace {

constexpr char kMixer[] = "[GUEST] title: DirectSound played a tone on the host mixer";
constexpr char kOwn[] = "[GUEST] title: DirectSound ran the title's own library code";

class DsoundE2e : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "game");
    ASSERT_EQ(system((std::string(VXM_TITLE_IMAGE) + " --game " + (dir_ / "game")).c_str()), 0);
  }

  // The program's exit status and output. Standard output is a file, as
  // when it is redirected by hand: on a pipe it would log to the save folder.
  testkit::ChildResult boot(std::vector<std::string> env) {
    env.push_back("HOME=" + dir_.path());
    env.push_back("VXM_CONFIG_DIR=" + (dir_ / "config"));
    env.push_back("VXM_SAVE_DIR=" + (dir_ / "save"));
    env.push_back("VXM_RENDERER=none");
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back("PATH=/usr/bin:/bin");
    std::filesystem::create_directories(dir_ / "config");
    const std::string program = std::string(VXM_BIN_DIR) + "/Vexmoor", game = dir_ / "game";
    const std::string log = dir_ / "run.log";
    testkit::ChildResult r = testkit::run_child([&] {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) return 126;
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(game.c_str()), nullptr};
      execve(program.c_str(), argv, envp.data());
      return 127;
    });
    std::ifstream in(log);
    r.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
  }

  testkit::TempDir dir_;
};

// The largest sample magnitude of a 16-bit WAV dump; -1 when it is not one.
int peak(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF") return -1;
  int best = 0;
  for (size_t i = 44; i + 1 < b.size(); i += 2) {
    const int s = static_cast<int16_t>(b[i] | b[i + 1] << 8);
    best = std::max(best, std::abs(s));
  }
  return best;
}

// Guards against the title's calls missing the wrappers or the mixer (a
// silent or missing dump), and against the switch not reaching the wrappers.
TEST_F(DsoundE2e, TitleSoundReachesTheMixerOrTheTitlesOwnCode) {
  const std::string wav = dir_ / "mix.wav";
  auto r = boot({"VXM_DSOUND_WAV=" + wav});
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, kMixer)) << r.output;
  EXPECT_GT(peak(wav), 1000) << "the dump is missing or silent";

  r = boot({"VXM_AUDIO_ENGINE=apu"});
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, kOwn)) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "[DSOUND] host mixer")) << r.output;
}

}  // namespace
