// The host mixer's signal path measured from the outside: sox's statistics
// and numpy's FFT on what the mixer wrote, the 8-point resampler against the
// ideal sine, the fold-down matrix and the DLS2 filter's response.
#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>

#include "devices/audio/audio.h"
#include "devices/audio/dsound_private.h"
#include "devices/audio/tests/audio_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace {

// Plays generated signals through the guest sound calls and checks the samples that come out. The
// fixture resets the shared engine and takes guest memory; play() creates and fills a buffer,
// start() sets it going, and mix() then pulls frames on the test's own thread, so each run is
// repeatable. Bins or a filter are set between play() and start(). Tone, resampling and filter
// tests write a WAV file for external tools, while the fold-down and pause tests read the mixed
// floats directly.
enum : uint32_t { OP_PLAY = 6, OP_SET_FILTER = 11, OP_SET_BINS = 18, OP_CREATE_BUFFER = 28 };

class MixerTest : public ::testing::Test {
 protected:
  // Also called inside the looping tests, so it must clear whatever an earlier case left playing,
  // or that buffer would add to the next mix.
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    dsound::Engine& e = dsound::engine();
    e.buffers.clear();
    e.free_objects.clear();
    e.free_data.clear();
    e.positional = 0;
    e.surround = false;
    e.started = true;  // no mixer thread: the test mixes
    scratch_ = xbox_HeapAlloc(0x1000, 16);
  }

  // Unlisted arguments reach the handler as zero. The array holds eight, so a longer list would
  // write past it.
  uint32_t call(uint32_t op, std::initializer_list<uint32_t> args) {
    uint32_t a[8] = {}, result = 0;
    std::copy(args.begin(), args.end(), a);
    EXPECT_EQ(dsound_hle_call(op, 0, a, &result), 1);
    return result;
  }

  // A mono 16-bit buffer holding `samples` at `rate`, playing in a loop.
  uint32_t play(const std::vector<float>& samples, uint32_t rate) {
    // Descriptor, wave format and returned handle share the first 0x90 bytes of scratch, which are
    // cleared so that unset fields read as zero.
    const uint32_t desc = scratch_, wfx = scratch_ + 0x40, out = scratch_ + 0x80;
    memset(guest_ptr(desc), 0, 0x90);
    guest_write32(desc + 4, 0x2000);
    guest_write32(desc + 8, uint32_t(samples.size() * 2));
    guest_write32(desc + 12, wfx);
    guest_write16(wfx, 1), guest_write16(wfx + 2, 1), guest_write32(wfx + 4, rate);
    guest_write16(wfx + 12, 2), guest_write16(wfx + 14, 16);
    EXPECT_EQ(call(OP_CREATE_BUFFER, {0, desc, out}), 0u);
    const uint32_t o = guest_read32(out);
    const uint32_t data = dsound::engine().buffers.at(o)->data;
    // Filled after creation, straight into the buffer's guest memory. Samples must stay within -1
    // to 1 to fit 16 bits; 0.5 becomes 16384.
    for (size_t i = 0; i < samples.size(); ++i)
      guest_write16(data + uint32_t(2 * i), uint16_t(int16_t(std::lrint(samples[i] * 32767))));
    return o;
  }

  void start(uint32_t o) { call(OP_PLAY, {o, 0, 0, 1}); }

  // Mixes in blocks of at most 512 frames and returns them interleaved; 24000 frames take 46 full
  // blocks and one of 448. Set the engine's surround flag first, since it fixes the channel count.
  std::vector<float> mix(uint32_t frames) {
    std::vector<float> out(frames * (dsound::engine().surround ? 6 : 2));
    for (uint32_t done = 0; done < frames; done += 512) {
      const uint32_t n = std::min(512u, frames - done);
      dsound::mix(out.data() + done * (dsound::engine().surround ? 6 : 2), n);
    }
    return out;
  }

  static std::vector<float> sine(double freq, double rate, size_t n, double amp) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(amp * std::sin(2 * M_PI * freq * double(i) / rate));
    return v;
  }

  audiot::Guest guest_;
  // Guest address, not a host pointer. play() uses the start, the bin list sits at 0x100 and the
  // filter descriptor at 0x200.
  uint32_t scratch_ = 0;
  testkit::TempDir dir_;
};

// Takes the number after the first colon following the name, so the name must match sox's spacing
// exactly.
double field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing in\n" << text;
    return 0;
  }
  return atof(text.c_str() + text.find(':', at) + 1);
}

// A 1 kHz tone at half scale: sox's level statistics and numpy's spectral
// peak see what was played.
TEST_F(MixerTest, ToneLevelAndFrequency) {
  start(play(sine(1000, 48000, 48000, 0.5), 48000));
  const std::string path = dir_ / "tone.wav";
  audiot::write_wav(path, audiot::to_s16(mix(48000)), 2);
  const std::string stat = audiot::run("sox " + path + " -n stat");
  EXPECT_NEAR(field(stat, "Maximum amplitude"), 0.5, 0.002) << stat;
  EXPECT_NEAR(field(stat, "RMS     amplitude"), 0.5 / std::sqrt(2.0), 0.002) << stat;
  // 48000 frames at 48 kHz make each FFT bin 1 Hz wide, so the peak index is already the
  // frequency.
  const std::string peak = audiot::numpy(
      "import wave\nw = wave.open('" + path + "')\n"
      "x = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, 2)[:, 0] / 32768.0\n"
      "s = np.abs(np.fft.rfft(x * np.hanning(len(x))))\n"
      "print(np.argmax(s) * 48000.0 / len(x))");
  EXPECT_NEAR(atof(peak.c_str()), 1000.0, 1.0) << peak;
}

// 22.05 kHz to 48 kHz through the 8-point Lagrange interpolator: the error
// against the ideal sine at the output rate stays 60 dB below the signal.
TEST_F(MixerTest, LagrangeResamplingSnr) {
  const double f = 1234.5;
  // Only half a second is mixed, about 11025 of the 22050 source samples, so the loop seam, where
  // this tone would jump in phase, is never reached.
  start(play(sine(f, 22050, 22050, 0.5), 22050));
  const std::string path = dir_ / "resampled.wav";
  audiot::write_wav(path, audiot::to_s16(mix(24000)), 2);
  // The ideal sine has a fixed phase, so a delay in the mixer would count as error too. 60 dB
  // means an error 1000 times smaller in amplitude.
  const std::string snr = audiot::numpy(
      "import wave\nw = wave.open('" + path + "')\n"
      "x = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, 2)[:, 0] / 32767.0\n"
      "n = np.arange(len(x))\n"
      "ideal = 0.5 * np.sin(2 * np.pi * " + std::to_string(f) + " * (n * 22050.0 / 48000.0) / 22050.0)\n"
      "seg = slice(100, len(x) - 100)\n"
      "err = x[seg] - ideal[seg]\n"
      "print(10 * np.log10(np.sum(ideal[seg] ** 2) / np.sum(err ** 2)))");
  EXPECT_GT(atof(snr.c_str()), 60.0) << snr;
}

// One bin at a time through the fold-down: stereo takes the centre, the
// surrounds and the rear crosstalk pair at -3 dB; 5.1 keeps them apart.
TEST_F(MixerTest, FoldDown) {
  const float h = 0.70710677f;
  // Expected gain per output channel. Bin 3 is paired with bin 1 to show that it adds nothing in
  // stereo yet has its own channel in 5.1.
  struct Case {
    std::vector<uint32_t> bins;
    float stereo[2];
    float surround[6];
  } cases[] = {
      {{0}, {1, 0}, {1, 0, 0, 0, 0, 0}},  {{1}, {0, 1}, {0, 1, 0, 0, 0, 0}},
      {{2}, {h, h}, {0, 0, 1, 0, 0, 0}},  {{1, 3}, {0, 1}, {0, 1, 0, 1, 0, 0}},
      {{4}, {h, 0}, {0, 0, 0, 0, 1, 0}},  {{5}, {0, h}, {0, 0, 0, 0, 0, 1}},
      {{6}, {1, 0}, {1, 0, 0, 0, 0, 0}},  {{7}, {0, 1}, {0, 1, 0, 0, 0, 0}},
      {{8}, {h, 0}, {0, 0, 0, 0, 1, 0}},  {{9}, {0, h}, {0, 0, 0, 0, 0, 1}},
  };
  for (bool surround : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << (surround ? "5.1" : "stereo") << " bin " << k.bins.back());
      // Must come before the surround flag is set, because it resets that flag to false.
      SetUp();
      dsound::engine().surround = surround;
      const uint32_t o = play(std::vector<float>(4800, 0.5f), 48000);
      const uint32_t list = scratch_ + 0x100, pairs = scratch_ + 0x110;
      guest_write32(list, uint32_t(k.bins.size())), guest_write32(list + 4, pairs);
      for (size_t i = 0; i < k.bins.size(); ++i) guest_write32(pairs + 8 * uint32_t(i), k.bins[i]), guest_write32(pairs + 8 * uint32_t(i) + 4, 0);
      call(OP_SET_BINS, {o, list});
      start(o);
      const std::vector<float> out = mix(16);
      const int channels = surround ? 6 : 2;
      // Checks only the last of the 16 frames. Bin 4 in stereo, for example, should give about
      // 0.354 on the left and 0 on the right.
      for (int c = 0; c < channels; ++c)
        EXPECT_NEAR(out[15 * channels + c], 0.5f * (surround ? k.surround[c] : k.stereo[c]), 2e-4) << "channel " << c;
    }
  }
}

// The DLS2 low-pass at two cut-offs: flat (at the input scale) well below,
// the input scale over the resonance at the cut-off, 12 dB per octave above.
TEST_F(MixerTest, Dls2FilterResponse) {
  for (double fc : {500.0, 2000.0}) {
    SCOPED_TRACE(fc);
    const double f = 2 * std::sin(M_PI * fc / 48000);
    // The cut-off is passed as a base-2 logarithm in 1/4096 steps: 2000 Hz gives f of about 0.261
    // and a code of -7936. The next line turns the rounded code back into the frequency actually
    // set, so the probes sit exactly on it.
    const int16_t code = int16_t(std::lrint(4096 * std::log2(f)));
    const double coeff = std::exp2(code / 4096.0), actual_fc = 48000 / M_PI * std::asin(coeff / 2);
    // With resonance 0.5 the scale is about 0.51, so the expected gain at the cut-off is about
    // 1.02.
    const double resonance = 0.5, scale = std::sqrt(resonance * 0.5 + 0.01);
    const double probes[3] = {actual_fc / 16, actual_fc, actual_fc * 8};
    std::vector<float> tone(48000, 0.0f);
    for (double p : probes) {
      const std::vector<float> s = sine(p, 48000, 48000, 0.1);
      for (size_t i = 0; i < tone.size(); ++i) tone[i] += s[i];
    }
    SetUp();
    const uint32_t o = play(tone, 48000);
    const uint32_t desc = scratch_ + 0x200;
    // The cast to uint16_t keeps the negative code from sign-extending into the upper half of the
    // word.
    guest_write32(desc, 1), guest_write32(desc + 8, uint16_t(code)), guest_write32(desc + 12, uint32_t(resonance * 32768));
    call(OP_SET_FILTER, {o, desc});
    start(o);
    const std::string path = dir_ / "filtered.wav";
    audiot::write_wav(path, audiot::to_s16(mix(48000)), 2);
    std::ostringstream script;
    // Drops the first 8000 frames to let the filter settle. A Hann window sums to half its length,
    // so dividing by a quarter of the length yields amplitude; the maximum over seven bins catches
    // tones that fall between bins.
    script << "import wave\nw = wave.open('" << path << "')\n"
           << "x = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, 2)[:, 0] / 32767.0\n"
           << "x = x[8000:]\ns = np.abs(np.fft.rfft(x * np.hanning(len(x)))) / (len(x) / 4)\n"
           << "for p in (" << probes[0] << ", " << probes[1] << ", " << probes[2] << "):\n"
           << "    k = int(round(p * len(x) / 48000.0))\n    print(s[k - 3:k + 4].max() / 0.1)\n";
    std::istringstream gains(audiot::numpy(script.str()));
    double low = 0, at = 0, high = 0;
    gains >> low >> at >> high;
    EXPECT_NEAR(low, scale, 0.1 * scale);
    EXPECT_NEAR(at, scale / resonance, 0.2 * scale / resonance);
    EXPECT_LT(high, scale / 40) << "two poles: about 36 dB down three octaves up";
  }
}

// While the shell's menus are up the mixer is silent and nothing advances.
TEST_F(MixerTest, HostPauseSilencesAndHolds) {
  const uint32_t o = play(std::vector<float>(4800, 0.5f), 48000);
  start(o);
  mix(100);
  apu_host_pause(1);
  const std::vector<float> out = mix(480);
  // At 48 kHz the cursor moves one sample per frame, so it stands at 100 from before the pause
  // despite 480 more frames mixed.
  EXPECT_EQ(dsound::engine().buffers.at(o)->cursor, 100.0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  apu_host_pause(0);
  EXPECT_NE(mix(16)[0], 0.0f);
}

}  // namespace
