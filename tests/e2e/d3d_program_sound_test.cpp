// The Direct3D program's DirectSound scene in the game program, under its own
// Xvfb with the Direct3D-level renderer on lavapipe with validation: with the
// host mixer the scene's calls reach the mixer, whose WAV dump then holds the
// scene's 1 kHz tone; with the emulated audio unit the same calls run the
// title's own library code instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/d3d_run.h"
#include "tests/kit/temp_dir.h"
#include "tests/title/title_d3d_program_sound.h"
#include "tests/title/title_dsound.h"

namespace {

using namespace d3d_e2e;
using e2e::guest_value;

// One channel of a 16-bit PCM WAV file as the mixer writes it (44-byte
// header); empty when the file is not one.
std::vector<double> WavChannel(const std::string& path, uint32_t channel) {
  const std::string b = e2e::read_file(path);
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(36, 4, "data") != 0) return {};
  uint16_t channels = 0, bits = 0;
  std::memcpy(&channels, &b[22], 2);
  std::memcpy(&bits, &b[34], 2);
  if (bits != 16 || channel >= channels) return {};
  const size_t frames = (b.size() - 44) / (2u * channels);
  std::vector<double> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    int16_t s;
    std::memcpy(&s, &b[44 + 2 * (i * channels + channel)], 2);
    out[i] = s;
  }
  return out;
}

// Power of `hz` in `x` at 48 kHz (Goertzel).
double Power(const std::vector<double>& x, double hz) {
  const double c = 2 * std::cos(2 * M_PI * hz / TD3P_SOUND_RATE);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

struct Peak {
  double hz = 0, power = 0, median = 0;
};

// The strongest frequency from 100 Hz to 4 kHz in 5 Hz steps, and the
// median power of the scan.
Peak Strongest(const std::vector<double>& x) {
  Peak p;
  std::vector<double> all;
  for (double hz = 100; hz <= 4000; hz += 5) {
    const double power = Power(x, hz);
    all.push_back(power);
    if (power > p.power) p = {hz, power, 0};
  }
  std::nth_element(all.begin(), all.begin() + long(all.size() / 2), all.end());
  p.median = all[all.size() / 2];
  return p;
}

struct SoundCase {
  const char* name;
  bool host_mixer;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class D3dProgramSound : public testing::TestWithParam<SoundCase> {};

// Guards against the scene's calls missing the wrappers or the mixer (no
// tone, a wrong rate or format, a buffer never played or never looped), and
// against the engine switch not reaching the wrappers (the mixer serving the
// calls with the emulated unit chosen, or the title's own code running with
// the mixer on).
TEST_P(D3dProgramSound, SceneReachesTheChosenEngine) {
  const SoundCase& c = GetParam();
  testkit::TempDir dir;
  const std::string wav = dir / "mix.wav";
  std::vector<std::string> env = {"VXM_D3D_DUMP_COUNT=1"};
  if (c.host_mixer)
    env.push_back("VXM_DSOUND_WAV=" + wav);
  else
    env.push_back("VXM_AUDIO_ENGINE=apu");
  ScenesRun run("d3d-program", kQualities[0], env);
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string& out = run.out();
  EXPECT_EQ(RunFailure(out), "") << out;
  EXPECT_NE(out.find("Warning: Validation layers enabled."), std::string::npos) << out;

  size_t at = 0;
  const long long created = guest_value(out, "d3d program: DirectSoundCreate returned ", at);
  const long long played = guest_value(out, "d3d program: sound buffer Play returned ", at);
  const long long cursor = guest_value(out, "d3d program: sound play cursor ", at);
  const long long own = guest_value(out, "d3d program: sound calls the title's own library code ran ", at);
  // Create, buffer, lock, unlock and play; the position is asked only of a
  // device the mixer made.
  constexpr long long kOwnCalls = 5;
  if (c.host_mixer) {
    EXPECT_EQ(created, 0) << out;
    EXPECT_EQ(played, 0) << out;
    EXPECT_GT(cursor, 0) << out;
    EXPECT_EQ(own, 0) << out;
    EXPECT_NE(out.find("[DSOUND] host mixer: dummy"), std::string::npos) << out;
  } else {
    EXPECT_EQ(created, TITLE_DS_ORIG_EAX) << out;
    EXPECT_EQ(played, TITLE_DS_ORIG_EAX) << out;
    EXPECT_EQ(cursor, 0) << out;
    EXPECT_EQ(own, kOwnCalls) << out;
    EXPECT_EQ(out.find("[DSOUND] host mixer"), std::string::npos) << out;
    return;
  }
  EXPECT_GT(guest_value(out, "d3d program: done, frames ", at), 0) << out;

  // The buffer keeps looping while the program stays: a fifth of a second
  // mixed after the scenes ended is the scene's tone, on both channels.
  constexpr size_t kWindow = TD3P_SOUND_RATE / 5;
  const size_t at_end = WavChannel(wav, 0).size();
  for (int i = 0; i < 100 && WavChannel(wav, 0).size() < at_end + kWindow; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (uint32_t channel : {0u, 1u}) {
    SCOPED_TRACE(testing::Message() << "channel " << channel);
    std::vector<double> x = WavChannel(wav, channel);
    ASSERT_GE(x.size(), at_end + kWindow) << "the dump is missing or stopped growing";
    x.erase(x.begin(), x.end() - long(kWindow));
    double rms = 0;
    for (double v : x) rms += v * v;
    rms = std::sqrt(rms / double(x.size()));
    EXPECT_GT(rms, 1000.0) << "the dump's end is silent";
    const Peak p = Strongest(x);
    EXPECT_NEAR(p.hz, double(TD3P_SOUND_HZ), TD3P_SOUND_HZ * 0.01);
    EXPECT_GT(p.power, 1000 * p.median) << "no clear tone at " << p.hz << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, D3dProgramSound,
                         testing::Values(SoundCase{"host_mixer", true}, SoundCase{"emulated_unit", false}),
                         [](const testing::TestParamInfo<SoundCase>& i) { return std::string(i.param.name); });

}  // namespace
