// Pieces both audio engines share: the pause flag, Xbox ADPCM blocks, the
// DLS2 low-pass, WAV dumps and SDL's audio subsystem.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// Set while the shell's menus are up: both engines produce silence and
// advance nothing.
extern std::atomic<int32_t> apu_host_paused;

namespace audio {

constexpr uint32_t ADPCM_BLOCK_FRAMES = 64;   // per block, after the header sample
constexpr uint32_t ADPCM_CHANNEL_BYTES = 36;  // per channel and block

// Decodes one block of `channels` (1 or 2) interleaved channels into
// out[channel][0..64]; sample 0 is the header's, 64 is decoded but is never
// played (the next block's header repeats it). Step indexes above 88 act as 88.
void adpcm_decode_block(const uint8_t* block, unsigned channels, int16_t out[2][65]);

// The DLS2 resonant low-pass as a state-variable filter with a cubic soft
// limit on its band-pass state.
struct Dls2Coeffs {
  float cutoff = 1.0f, resonance = 1.0f, input_scale = 1.0f;
};
Dls2Coeffs dls2_coeffs(int16_t cutoff_code, uint16_t resonance_code);
inline float dls2_step(const Dls2Coeffs& c, float* low, float* band, float x) {
  const float b = *band - 0.001f * *band * *band * *band;
  *band = (x * c.input_scale - *low - c.resonance * b) * c.cutoff + b;
  *low = c.cutoff * *band + *low;
  return *low > 1.0f ? 1.0f : *low < -1.0f ? -1.0f : *low;
}

// A 16-bit PCM WAV file at 48 kHz whose header is kept valid after every
// append. It closes itself before the header's 32-bit sizes would overflow.
class WavDump {
 public:
  WavDump() = default;
  ~WavDump() { close(); }
  WavDump(const WavDump&) = delete;
  WavDump& operator=(const WavDump&) = delete;
  // False (silently) when the file cannot be created.
  bool open(const char* path, uint16_t channels);
  bool is_open() const { return file_ != nullptr; }
  void append(const int16_t* samples, uint32_t frames);
  void close();
  uint32_t frames() const { return frames_; }
  // Largest data size in bytes; tests lower it to reach the end quickly.
  uint64_t limit = 0xFFFFFFFFull - 36;

 private:
  FILE* file_ = nullptr;
  uint16_t channels_ = 2;
  uint32_t frames_ = 0;
};

// Starts SDL's audio subsystem if needed; false with SDL's error printed under
// `tag` ("[DSOUND]", "[APU]").
bool sdl_audio_ready(const char* tag);

// VXM_AUDIO begins with "0": no device at all.
bool audio_off();

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Sum of a[k] * b[k] for k below n (a multiple of 4 plus at most 3), four
// lanes at a time: the filters' inner loops.
inline float dot(const float* a, const float* b, int n) {
  typedef float V4 __attribute__((vector_size(16)));
  V4 acc = {0, 0, 0, 0};
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    V4 x, y;
    __builtin_memcpy(&x, a + k, 16);
    __builtin_memcpy(&y, b + k, 16);
    acc += x * y;
  }
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; k < n; ++k) sum += a[k] * b[k];
  return sum;
}

// N dot products of length Len at once, each equal bit for bit to
// dot(a[j], b[j], Len): the same lanes in the same order, but N independent
// add chains the processor overlaps instead of waiting on one at a time.
template <int N, int Len>
inline void dots(const float* const (&a)[N], const float* const (&b)[N], float (&out)[N]) {
  typedef float V4 __attribute__((vector_size(16)));
  // Unrolled so that the sums stay in registers (-O2 keeps the loops and the
  // sums in memory otherwise).
  V4 acc[N];
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) acc[j] = V4{0, 0, 0, 0};
  int k = 0;
#pragma GCC unroll 8
  for (; k + 4 <= Len; k += 4)
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
      V4 x, y;
      __builtin_memcpy(&x, a[j] + k, 16);
      __builtin_memcpy(&y, b[j] + k, 16);
      acc[j] += x * y;
    }
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) out[j] = (acc[j][0] + acc[j][1]) + (acc[j][2] + acc[j][3]);
#pragma GCC unroll 4
  for (; k < Len; ++k)
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) out[j] += a[j][k] * b[j][k];
}

}  // namespace audio
