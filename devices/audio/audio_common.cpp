// Shared pieces of the two audio engines.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>

#include "devices/audio/apu_private.h"
#include "devices/audio/audio.h"
#include "devices/audio/audio_private.h"
#include "runtime/log.h"

// Turns raw console data into values the engines can use and handles the output plumbing around
// them. The ADPCM path seeds one decoder per channel from the block header, then feeds it codes in
// order, since each sample builds on the one before. Filter codes become clamped coefficients, and
// the WAV writer keeps its file open between appends. The pause flag is the state shared between
// threads.
std::atomic<int32_t> apu_host_paused{0};

// Raises the flag before pausing the SDL output; resuming only clears the flag.
void apu_host_pause(int32_t on) {
  apu_host_paused.store(on ? 1 : 0, std::memory_order_release);
  if (on) apu_sdl_out_pause();
}

namespace audio {

namespace {

constexpr int16_t kStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by a code's low three bits: codes 0 to 3 shrink the step slowly, 4 to 7 grow it quickly.
constexpr int8_t kIndexStep[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

struct ImaChannel {
  int32_t predictor;
  int32_t index;
  int16_t next(uint8_t nibble) {
    const int32_t step = kStep[index];
    // The eighth of a step is added for any code. At index 8 the step is 16, so code 7 gives 2 +
    // 16 + 8 + 4 = 30 and code 15 gives -30.
    int32_t diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    predictor += (nibble & 8) ? -diff : diff;
    predictor = predictor > 32767 ? 32767 : predictor < -32768 ? -32768 : predictor;
    index += kIndexStep[nibble & 7];
    // Keeps the next kStep lookup inside its 89 entries.
    index = index < 0 ? 0 : index > 88 ? 88 : index;
    return static_cast<int16_t>(predictor);
  }
};

}  // namespace

void adpcm_decode_block(const uint8_t* block, unsigned channels, int16_t out[2][65]) {
  if (channels < 1) channels = 1;
  if (channels > 2) channels = 2;
  for (unsigned c = 0; c < channels; ++c) {
    const uint8_t* h = block + 4 * c;
    // The cast restores the predictor's sign.
    ImaChannel ch{static_cast<int16_t>(h[0] | (h[1] << 8)), h[2] > 88 ? 88 : h[2]};
    out[c][0] = static_cast<int16_t>(ch.predictor);
    for (unsigned g = 0; g < 8; ++g) {
      // After the headers, channels alternate in 4-byte words of eight codes. In stereo, group 1
      // of channel 1 starts at 8 + (1 * 2 + 1) * 4 = 20.
      const uint8_t* word = block + 4 * channels + (g * channels + c) * 4;
      for (unsigned k = 0; k < 4; ++k) {
        // The low nibble comes first in time.
        out[c][1 + g * 8 + k * 2] = ch.next(word[k] & 15);
        out[c][2 + g * 8 + k * 2] = ch.next(word[k] >> 4);
      }
    }
  }
}

}  // namespace audio

void apu_adpcm_decode_block(const uint8_t* block, uint32_t channels, int16_t out[2][65]) {
  audio::adpcm_decode_block(block, channels, out);
}

namespace audio {

Dls2Coeffs dls2_coeffs(int16_t cutoff_code, uint16_t resonance_code) {
  Dls2Coeffs c;
  // The code is a signed exponent in 1/4096 octaves: -4096 gives 0.5, and 0 or more gives 1.
  c.cutoff = clampf(std::exp2(cutoff_code / 4096.0f), 0.003906f, 1.0f);
  c.resonance = clampf(resonance_code / 32768.0f, 0.079407f, 1.0f);
  c.input_scale = std::sqrt(c.resonance * 0.5f + 0.01f);
  return c;
}

namespace {

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)), put16(p + 2, uint16_t(v >> 16)); }

}  // namespace

bool WavDump::open(const char* path, uint16_t channels) {
  close();
  if (!path || !*path) return false;
  file_ = fopen(path, "wb");
  if (!file_) return false;
  channels_ = channels;
  frames_ = 0;
  uint8_t h[44];
  memcpy(h, "RIFF", 4), put32(h + 4, 36), memcpy(h + 8, "WAVEfmt ", 8), put32(h + 16, 16);
  put16(h + 20, 1), put16(h + 22, channels), put32(h + 24, 48000), put32(h + 28, 48000u * channels * 2);
  put16(h + 32, uint16_t(channels * 2)), put16(h + 34, 16), memcpy(h + 36, "data", 4), put32(h + 40, 0);
  if (fwrite(h, 1, sizeof h, file_) != sizeof h) close();
  return file_ != nullptr;
}

void WavDump::append(const int16_t* samples, uint32_t frames) {
  if (!file_) return;
  const uint64_t bytes = uint64_t(frames_) * channels_ * 2, more = uint64_t(frames) * channels_ * 2;
  // Checked in 64 bits before writing, so an append that would pass the limit is dropped whole.
  if (bytes + more > limit) {
    vxm_log("[AUDIO] WAV dump full after %u frames; closed\n", frames_);
    close();
    return;
  }
  uint8_t le[2048];
  for (uint32_t done = 0, total = frames * channels_; done < total;) {
    const uint32_t n = total - done < 1024 ? total - done : 1024;
    for (uint32_t i = 0; i < n; ++i) put16(le + 2 * i, static_cast<uint16_t>(samples[done + i]));
    fwrite(le, 2, n, file_);
    done += n;
  }
  frames_ += frames;
  const uint32_t data = frames_ * channels_ * 2u;
  uint8_t size[4];
  // Both sizes are rewritten after the data, then the position returns to the end, or the next
  // append would overwrite the header.
  fseek(file_, 4, SEEK_SET), put32(size, data + 36), fwrite(size, 1, 4, file_);
  fseek(file_, 40, SEEK_SET), put32(size, data), fwrite(size, 1, 4, file_);
  fseek(file_, 0, SEEK_END);
  fflush(file_);
}

void WavDump::close() {
  if (file_) fclose(file_);
  file_ = nullptr;
}

bool sdl_audio_ready(const char* tag) {
  if (SDL_WasInit(SDL_INIT_AUDIO)) return true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
  vxm_log("%s SDL audio unavailable: %s\n", tag, SDL_GetError());
  return false;
}

bool audio_off() {
  // The variable is read once; later changes have no effect.
  static const bool off = [] {
    const char* v = getenv("VXM_AUDIO");
    return v && v[0] == '0';
  }();
  return off;
}

}  // namespace audio
