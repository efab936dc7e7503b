// Xbox ADPCM is IMA ADPCM in 36-byte blocks per channel: random blocks,
// rewrapped as an IMA-ADPCM WAV, decode bit-exactly as sox decodes them,
// through the shared decoder and both engines' fetch paths.
#include <cstring>
#include <fstream>
#include <random>

#include "devices/audio/dsound_private.h"
#include "devices/audio/tests/apu_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace audiot {
namespace {

constexpr uint32_t kBlocks = 96;

void put16(std::vector<uint8_t>& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(std::vector<uint8_t>& b, uint32_t v) { put16(b, uint16_t(v)), put16(b, uint16_t(v >> 16)); }

// Format tag 0x11, block align 36 per channel, 65 samples per block.
std::vector<int16_t> sox_decode(const std::vector<uint8_t>& data, unsigned channels, const std::string& dir) {
  std::vector<uint8_t> f;
  for (char c : std::string("RIFF")) f.push_back(uint8_t(c));
  put32(f, uint32_t(4 + 28 + 12 + 8 + data.size()));
  for (char c : std::string("WAVEfmt ")) f.push_back(uint8_t(c));
  put32(f, 20), put16(f, 0x11), put16(f, uint16_t(channels)), put32(f, 48000);
  put32(f, 48000 * 36 * channels / 65), put16(f, uint16_t(36 * channels)), put16(f, 4), put16(f, 2), put16(f, 65);
  for (char c : std::string("fact")) f.push_back(uint8_t(c));
  put32(f, 4), put32(f, uint32_t(data.size() / (36 * channels) * 65));
  for (char c : std::string("data")) f.push_back(uint8_t(c));
  put32(f, uint32_t(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  const std::string in = dir + "/blocks.wav", out = dir + "/blocks.raw";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
  run("sox " + in + " -t raw -e signed-integer -b 16 -L " + out);
  std::ifstream raw(out, std::ios::binary);
  std::vector<int16_t> pcm(data.size() / (36 * channels) * 65 * channels);
  raw.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  EXPECT_EQ(raw.gcount(), std::streamsize(pcm.size() * 2)) << "sox decoded fewer samples";
  return pcm;
}

class AdpcmTest : public UnitTest {};

TEST_F(AdpcmTest, RandomBlocksDecodeAsSoxDoes) {
  testkit::TempDir dir;
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    std::mt19937 rng(34 + channels);
    std::vector<uint8_t> data;
    for (uint32_t b = 0; b < kBlocks; ++b) {
      std::vector<uint8_t> block = adpcm_block(rng(), channels, 0);
      for (unsigned c = 0; c < channels; ++c) block[4 * c + 2] = uint8_t(rng() % 89);
      data.insert(data.end(), block.begin(), block.end());
    }
    const std::vector<int16_t> sox = sox_decode(data, channels, dir.path());
    auto expected = [&](uint32_t frame, unsigned c) { return sox[(frame / 64 * 65 + frame % 64) * channels + c]; };

    // The shared decoder.
    for (uint32_t b = 0; b < kBlocks; ++b) {
      int16_t out[2][65];
      audio::adpcm_decode_block(data.data() + b * 36 * channels, channels, out);
      for (uint32_t i = 0; i < 64; ++i)
        for (unsigned c = 0; c < channels; ++c) ASSERT_EQ(out[c][i], expected(b * 64 + i, c)) << b << " " << i;
    }

    // The host mixer's fetch through its two-block cache, out of order.
    const uint32_t guest = alloc(uint32_t(data.size()));
    memcpy(guest_ptr(guest), data.data(), data.size());
    DSoundHleBuffer buffer;
    buffer.format = 0x69, buffer.channels = uint16_t(channels), buffer.data = guest;
    buffer.size = uint32_t(data.size());
    for (uint32_t k = 0; k < kBlocks * 64; ++k) {
      const uint32_t frame = (k * 4099) % (kBlocks * 64);
      for (unsigned c = 0; c < channels; ++c)
        ASSERT_EQ(int(dsound::fetch_sample(buffer, frame, c) * 32768), expected(frame, c)) << frame;
    }

    // The audio unit's buffer voice at pitch 0: one sample per output sample.
    map_pages(guest, uint32_t(data.size() + 4095) / 4096);
    setup_voice(0, CONT_ADPCM | (channels == 2 ? uint32_t(FMT_STEREO) : 0u), 0, kBlocks * 64 - 1);
    set_reg(s_, APU_TOP_2D, 0xFFFF);
    voice_on(0);
    const std::vector<float> out = run(kBlocks * 2);
    for (uint32_t f = 0; f < kBlocks * 64; ++f)
      for (unsigned c = 0; c < 2; ++c)
        ASSERT_EQ(int(out[2 * f + c] * 32768), expected(f, channels == 2 ? c : 0)) << f << " " << c;
  }
}

// The header's step index is clamped: 89 to 255 decode as 88 (sox would
// start such a block at 0, so it is no oracle here).
TEST_F(AdpcmTest, StepIndexAbove88ActsAs88) {
  for (unsigned index : {89u, 120u, 255u}) {
    SCOPED_TRACE(index);
    const std::vector<uint8_t> clamped = adpcm_block(7, 2, 88), high = adpcm_block(7, 2, uint8_t(index));
    int16_t a[2][65], b[2][65];
    audio::adpcm_decode_block(clamped.data(), 2, a);
    audio::adpcm_decode_block(high.data(), 2, b);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  }
}

}  // namespace
}  // namespace audiot
