// The host mixer of the DirectSound-level engine: every playing buffer read
// from guest memory, resampled to 48 kHz, placed in ten mix bins, folded down
// to stereo or 5.1 and handed to SDL (or to a thread of its own that keeps
// buffer positions moving when there is no device).
#include <SDL2/SDL.h>
#include <emmintrin.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "devices/audio/dsound_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace dsound {

namespace {

constexpr uint32_t kBins = 10;
typedef float V4 __attribute__((vector_size(16)));
constexpr float kSqrtHalf = 0.70710677f;

// State that outlives a block: the work arrays, the output device, the recording and the crosstalk
// memory. `bins` holds ten interleaved values per frame and `send` one reverb input per frame.
struct Mixer {
  std::vector<float> bins, send;
  SDL_AudioDeviceID device = 0;
  audio::WavDump wav;
  uint64_t total_frames = 0;
  uint32_t pan_frames = 0;
  float pan = 0;
  // Crosstalk: [front, back] pairs.
  float xt_state[2][2] = {};
  // Indexed by pair, side and slot. Eleven slots give the 11-frame delay, and both pairs share
  // xt_index.
  float xt_ring[2][2][11] = {};
  uint32_t xt_index = 0;
};

// Allocated once and never freed, so static destruction at exit cannot take it away from a thread
// that is still mixing.
Mixer& mixer() {
  static Mixer* m = new Mixer;
  return *m;
}

// VXM_DSOUND_ONLY: 3 mixes only 3D buffers, 2 only the others.
int only_mode() {
  static const int v = static_cast<int>(vxm_env_int("VXM_DSOUND_ONLY", 0));
  return v;
}
// A switch is on unless its variable starts with 0, so leaving it unset enables the stage.
bool flag_on(const char* name) {
  const char* v = getenv(name);
  return !v || v[0] != '0';
}
bool reverb_on() {
  static const bool v = flag_on("VXM_DSOUND_REVERB");
  return v;
}
bool crosstalk_on() {
  static const bool v = flag_on("VXM_DSOUND_XTALK");
  return v;
}
const char* pan_file() {
  static const char* v = getenv("VXM_MIX_PAN_FILE");
  return v && *v ? v : nullptr;
}

// Returns -1 when the variable is unset. Text that is not a number becomes 0, which
// want_surround() treats as an explicit request for stereo.
int env_channels() {
  const char* v = getenv("VXM_AUDIO_CHANNELS");
  return v ? atoi(v) : -1;
}

// The frame count depends on the channel layout, so e.surround must match the opened device before
// playback starts; start_output() settles it first.
void callback(void*, Uint8* stream, int bytes) {
  const uint32_t channels = engine().surround ? 6 : 2;
  const uint32_t frames = static_cast<uint32_t>(bytes) / (channels * 4);
  mix(reinterpret_cast<float*>(stream), frames);
}

// Real-time pacing without a device: 480 frames every 10 ms against a
// deadline, so a late wake-up is caught up instead of stretching time.
void mixer_thread() {
  // Room for six channels, so one buffer serves both the stereo and the 5.1 layout.
  std::vector<float> out(480 * 6);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (;;) {
    deadline.tv_nsec += 10000000L;
    if (deadline.tv_nsec >= 1000000000L) deadline.tv_nsec -= 1000000000L, deadline.tv_sec++;
    // The deadline is absolute, so a sleep cut short by a signal can simply be started again
    // without adding time.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    mix(out.data(), 480);
  }
}

// Azimuth and elevation as piecewise-linear arc tangents in degrees.
float azimuth_of(float front, float right) {
  // Dividing the smaller component by the larger keeps the ratio at 1 or below. Front 2 and right
  // 1 give 22.5 degrees, where a true arc tangent gives 26.6; the same point behind gives 157.5,
  // and on the left the result is negative. A source exactly at the listener gives 0 instead of
  // dividing by zero.
  const float f = std::fabs(front), rt = std::fabs(right);
  float az = f > rt ? rt * 45 / f : (right == 0 ? 0 : 90 - f * 45 / rt);
  if (front < 0) az = 180 - az;
  return right < 0 ? -az : az;
}
float elevation_of(float front, float right, float up) {
  // The same approximation against the horizontal distance, with a range of -90 to 90. Straight up
  // gives 90 because h is 0, and a source at the listener gives 0.
  const float u = std::fabs(up), h = std::hypot(front, right);
  const float el = h > u ? u * 45 / h : (up == 0 ? 0 : 90 - h * 45 / u);
  return up < 0 ? -el : el;
}

// 8-point Lagrange weights at nodes -3..4 for fraction t: the product of
// the other nodes' distances (prefix times suffix) over the node's constant
// denominator. Returned in registers: built in a stack array and reloaded as
// vectors they cost a store-forwarding stall per output sample.
struct Weights8 {
  V4 lo, hi;
};
inline Weights8 lagrange8(float t) {
  const float d0 = t + 3, d1 = t + 2, d2 = t + 1, d3 = t, d4 = t - 1, d5 = t - 2, d6 = t - 3, d7 = t - 4;
  // p values multiply the distances before a node and s values those after it, so each weight
  // leaves out just its own node. At t = 0 only the fourth weight remains: 3 * 2 * 1 times -1 * -2
  // * -3 * -4 is 144, and 144 / 144 = 1, which returns the sample itself.
  const float p2 = d0 * d1, p3 = p2 * d2, p4 = p3 * d3, p5 = p4 * d4, p6 = p5 * d5, p7 = p6 * d6;
  const float s5 = d6 * d7, s4 = s5 * d5, s3 = s4 * d4, s2 = s3 * d3, s1 = s2 * d2, s0 = s1 * d1;
  return {V4{s0 * (-1.0f / 5040), d0 * s1 * (1.0f / 720), p2 * s2 * (-1.0f / 240), p3 * s3 * (1.0f / 144)},
          V4{p4 * s4 * (-1.0f / 144), p5 * s5 * (1.0f / 240), p6 * d7 * (-1.0f / 720), p7 * (1.0f / 5040)}};
}

// audio::dot(w, taps, 8) with the same lane order.
inline float dot8(const Weights8& w, V4 a, V4 b) {
  V4 acc = {0, 0, 0, 0};
  acc += w.lo * a;
  acc += w.hi * b;
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// lagrange8 for four fractions at once, lane by lane the same operations.
inline void lagrange8x4(V4 t, V4 w[8]) {
  // Here a vector holds one weight for four cursors, so w[k] has the weights of node k, whereas
  // Weights8 holds the eight weights of a single cursor.
  const V4 d0 = t + 3.0f, d1 = t + 2.0f, d2 = t + 1.0f, d3 = t, d4 = t - 1.0f, d5 = t - 2.0f, d6 = t - 3.0f,
           d7 = t - 4.0f;
  const V4 p2 = d0 * d1, p3 = p2 * d2, p4 = p3 * d3, p5 = p4 * d4, p6 = p5 * d5, p7 = p6 * d6;
  const V4 s5 = d6 * d7, s4 = s5 * d5, s3 = s4 * d4, s2 = s3 * d3, s1 = s2 * d2, s0 = s1 * d1;
  w[0] = s0 * (-1.0f / 5040), w[1] = d0 * s1 * (1.0f / 720), w[2] = p2 * s2 * (-1.0f / 240);
  w[3] = p3 * s3 * (1.0f / 144), w[4] = p4 * s4 * (-1.0f / 144), w[5] = p5 * s5 * (1.0f / 240);
  w[6] = p6 * d7 * (-1.0f / 720), w[7] = p7 * (1.0f / 5040);
}

// Eight signed 16-bit samples as floats in [-1, 1) (v / 32768 is exact as a
// product with 2^-15).
inline void pcm16x8(__m128i raw, V4* lo, V4* hi) {
  // Interleaving the samples with themselves puts each one in the upper half of a 32-bit lane, and
  // the arithmetic shift then brings it down with its sign. -16384 becomes -0.5.
  const V4 scale = {1.0f / 32768, 1.0f / 32768, 1.0f / 32768, 1.0f / 32768};
  *lo = V4(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16))) * scale;
  *hi = V4(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(raw, raw), 16))) * scale;
}

// Placement of a source relative to the listener. The defaults are neutral, so a buffer that is
// not 3D can use them unchanged. `d` is the true distance and `dc` the distance limited to the
// buffer's maximum.
struct Geometry {
  float distance_gain = 1, azimuth = 0, elevation = 0, dc = 0;
  float r[3] = {};
  float d = 0;
};

Geometry geometry(const Engine& e, const DSoundHleBuffer& b) {
  Geometry g;
  for (int i = 0; i < 3; ++i) g.r[i] = b.position[i] - e.listener_pos[i];
  const float front = g.r[2], right = g.r[0], up = g.r[1];
  g.d = std::sqrt(front * front + right * right + up * up);
  g.dc = std::fmin(g.d, b.max_distance);
  // Full level up to the minimum distance, then falling with the rolloff. With minimum 1, rolloff
  // 1 and distance 3 the gain is 1 / (2 * 1 + 1), a third. Using dc stops the fall at the maximum
  // distance.
  g.distance_gain = g.dc <= b.min_distance ? 1 : b.min_distance / ((g.dc - b.min_distance) * b.rolloff + b.min_distance);
  g.azimuth = azimuth_of(front, right);
  g.elevation = elevation_of(front, right, up);
  return g;
}

struct BlockGains {
  float gain[2][kBins] = {};
  float send[2] = {};
};

// Works out the level of each source channel in each bin for the end of the block; mix_buffer()
// ramps towards it. Volumes are hundredths of a decibel, so -2000 is a factor of 0.1, and -10000
// or less is silence.
BlockGains gains_of(const Engine& e, const DSoundHleBuffer& b, const Geometry& g) {
  float front = 1, rear = 0, centre = 1;
  if (b.is_3d) {
    if (e.surround) {
      // s is the share of power sent to the rear. At ear level it is 0 ahead, 0.5 at the side and
      // 1 behind, and overhead it is 0.5. The square roots keep front and rear power adding up to
      // 1.
      float s = audio::clampf(0.5f - (1 - std::fabs(g.elevation) / 90) * (1 - std::fabs(g.azimuth) / 90), 0, 1);
      // Close to the listener the direction loses its meaning, so s is drawn towards an even
      // split. A source behind at distance 0.25 gets 0.5625 instead of 1, and at distance 0 it
      // gets 0.5.
      if (g.dc < 0.5f) s = ((s - 0.5f) * g.dc + 1) * 0.5f;
      front = std::sqrt(1 - s);
      rear = std::sqrt(s);
    }
    centre = front;
    // A buffer that lists bin 2 in fifth place shares its frontal sound with the centre. Straight
    // ahead c is 1: the centre gets 0.7071 and the front pair half of the front level. At 44
    // degrees c is almost 0, so the centre has nearly faded out where the branch ends.
    if (b.bin_count >= 5 && b.bins[4] == 2) {
      const int az = static_cast<int>(std::fabs(g.azimuth)), el = static_cast<int>(std::fabs(g.elevation));
      if (az <= 44 && el <= 44) {
        const double c = std::cos(2 * az * M_PI / 180) * std::cos(2 * el * M_PI / 180);
        centre = static_cast<float>(c * 0.7071 * front);
        front = static_cast<float>(front * (1 - 0.5 * c * c));
      } else {
        centre = 0;
      }
    }
  }
  static const uint8_t kDefaultBins[2] = {0, 1};
  const uint8_t* list = b.bin_count ? b.bins : kDefaultBins;
  const uint32_t count = b.bin_count ? b.bin_count : 2;
  bool audible = false;
  // Bin 3 does not count as audible because the stereo fold-down leaves it out. A buffer heard
  // nowhere else is sent to bins 0 and 1 below, at its loudest single gain instead of the sum.
  for (uint32_t i = 0; i < count; ++i)
    audible |= list[i] < 10 && list[i] != 3 && b.bin_volume[list[i]] > -10000;
  BlockGains out;
  // For a stereo buffer the list alternates: even positions take the left channel and odd ones the
  // right. With bins 0, 1, 4, 5 the left channel feeds 0 and 4. A mono buffer feeds every listed
  // bin.
  const uint32_t step = b.channels == 2 ? 2 : 1;
  for (uint32_t ch = 0; ch < b.channels && ch < 2; ++ch)
    for (uint32_t pos = ch; pos < count; pos += step) {
      const uint8_t bin = list[pos];
      const int32_t mb = b.bin_volume[bin];
      float gain = (mb > -10000 ? std::pow(10.0f, mb / 2000.0f) : 0.0f) * b.volume_gain * b.headroom_gain;
      if (b.is_3d) {
        gain *= g.distance_gain;
        gain *= bin == 2 ? centre : (bin == 6 || bin == 7) ? front : (bin == 8 || bin == 9) ? rear : 1.0f;
      }
      // Each step of headroom halves the bin's level.
      if (bin < 32) gain /= float(1u << e.headroom[bin]);
      if (!std::isfinite(gain)) gain = 0;
      // Bin 10 is the reverb send. It goes to its own array, outside the ten bins that are folded
      // down.
      if (bin == 10) {
        out.send[ch] += gain;
      } else if (bin < 10) {
        if (audible) {
          out.gain[ch][bin] += gain;
        } else {
          out.gain[ch][0] = std::fmax(out.gain[ch][0], gain);
          out.gain[ch][1] = std::fmax(out.gain[ch][1], gain);
        }
      }
    }
  // Finite gains can still overflow when added up, so the sums are checked again. One infinite
  // value would otherwise spoil the whole bin.
  for (auto& row : out.gain)
    for (float& v : row)
      if (!std::isfinite(v)) v = 0;
  return out;
}

// Source frames to advance per 48 kHz output frame, with Doppler for moving 3D sources. 22050 Hz
// gives about 0.46. With the source at the listener there is no direction to measure along, so the
// rate stays as it is.
double rate_of(const Engine& e, const DSoundHleBuffer& b, const Geometry& g) {
  double rate = (b.frequency ? b.frequency : b.rate) / 48000.0;
  if (!b.is_3d || rate <= 0 || g.d == 0) return rate;
  double dot = 0;
  for (int i = 0; i < 3; ++i) dot += double(b.velocity[i] - e.listener_vel[i]) * g.r[i];
  const double v = dot / g.d * b.distance_factor;
  if (!std::isfinite(v) || v == 0) return rate;
  // v is the speed away from the listener, and pitch is counted in 4096 steps per octave. Receding
  // at 171 gives log2(0.5), so -4096 and half the rate. The limits keep the logarithm's argument
  // above zero on one side and the rise at one octave on the other.
  const double p = v >= 342 ? -32767 : v <= -342 ? 4096 : std::round(std::log2(1 - v / 342) * 4096);
  // The upper limit keeps the Doppler rate just under four source frames per output frame.
  const double total = std::clamp(std::log2(rate) * 4096 + p, -32767.0, 8191.0);
  return std::exp2(total / 4096);
}

// Play range in frames, with `end` exclusive. Without looping it is the end of the data.
struct Loop {
  uint32_t start = 0, end = 0;
  bool looping = false;
};

// A frame's sample with the loop's wrap rules; false when the frame is left
// out of the interpolation.
bool frame_at(DSoundHleBuffer& b, const Loop& lp, int64_t frame, unsigned ch, float* out) {
  const int64_t len = int64_t(lp.end) - lp.start;
  if (frame < 0) {
    if (!(lp.looping && lp.start == 0) || len <= 0) return false;
    // One frame before the start is the last frame of the loop: -1 with an end of 100 gives 99.
    // This applies only when the loop starts at 0, because otherwise nothing comes before the
    // first frame.
    frame = int64_t(lp.end) - 1 - ((-frame - 1) % len);
  } else if (frame >= lp.end) {
    if (!(lp.looping && lp.start < lp.end)) return false;
    frame = lp.start + (frame - lp.end) % len;
  }
  *out = fetch_sample(b, static_cast<uint32_t>(frame), ch);
  return true;
}

// Both channels at the cursor (the second only for a stereo buffer).
void sample_at(DSoundHleBuffer& b, const Loop& lp, double cursor, float out[2]) {
  const double fl = std::floor(cursor);
  const double f = cursor - fl;
  const int64_t base = static_cast<int64_t>(fl);
  const unsigned channels = b.channels == 2 ? 2 : 1;
  out[0] = out[1] = 0;
  // On a whole frame the sample is returned as stored, without interpolation. The outputs were
  // zeroed above because frame_at() leaves its target untouched when it fails.
  if (f == 0) {
    for (unsigned c = 0; c < channels; ++c) frame_at(b, lp, base, c, &out[c]);
    return;
  }
  const Weights8 w = lagrange8(static_cast<float>(f));
  // Inside the data: 16-bit PCM read straight from guest memory.
  if (b.format == 1 && b.bits == 16 && base >= 3 && base + 4 < int64_t(lp.end)) {
    const uint8_t* p = guest_ptr(b.data) + (base - 3) * b.block_align;
    V4 lo, hi;
    if (channels == 1 && b.block_align == 2) {
      pcm16x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), &lo, &hi);
      out[0] = dot8(w, lo, hi);
      return;
    }
    // Eight stereo frames of 4 bytes fill exactly two 16-byte loads.
    if (channels == 2 && b.block_align == 4) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      // Left samples in the low halves of each 32-bit frame, right in the high.
      const __m128i left = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(r0, 16), 16),
                                           _mm_srai_epi32(_mm_slli_epi32(r1, 16), 16));
      const __m128i right = _mm_packs_epi32(_mm_srai_epi32(r0, 16), _mm_srai_epi32(r1, 16));
      pcm16x8(left, &lo, &hi);
      out[0] = dot8(w, lo, hi);
      pcm16x8(right, &lo, &hi);
      out[1] = dot8(w, lo, hi);
      return;
    }
    // Other 16-bit layouts, where block_align does not match the packed sample size, are gathered
    // one tap at a time.
    for (unsigned c = 0; c < channels; ++c) {
      float taps[8];
      for (int j = 0; j < 8; ++j) {
        int16_t v;
        memcpy(&v, p + j * b.block_align + 2 * c, 2);
        taps[j] = v / 32768.0f;
      }
      memcpy(&lo, taps, 16), memcpy(&hi, taps + 4, 16);
      out[c] = dot8(w, lo, hi);
    }
    return;
  }
  // Near the ends of the data, or for formats other than 16-bit PCM, each tap goes through the
  // loop rules, and a frame that is left out counts as silence.
  for (unsigned c = 0; c < channels; ++c) {
    float taps[8];
    for (int j = 0; j < 8; ++j)
      if (!frame_at(b, lp, base - 3 + j, c, &taps[j])) taps[j] = 0;
    V4 lo, hi;
    memcpy(&lo, taps, 16), memcpy(&hi, taps + 4, 16);
    out[c] = dot8(w, lo, hi);
  }
}

// hrtf_ear_of with the terms that stay fixed for a block worked out once:
// per sample they were ~9 % of the 64-voice mixer bench.
struct EarTerms {
  float g_n = 0, direct = 0;
  int32_t peak = 0;
};
// The direct part carries the sign of the strongest tap, so it adds to the filtered part instead
// of cancelling it. An all-zero filter gives sign 0 and no direct sound.
EarTerms ear_terms(const float* taps, int32_t peak, float level, float g_n, float mix_weight) {
  const float sign = taps[peak] < 0 ? -1.0f : taps[peak] > 0 ? 1.0f : 0.0f;
  return {g_n, sign * level * (1 - mix_weight), peak};
}
// The direct sample is taken at the position of the strongest tap in the same delayed history,
// which keeps it in time with the FIR sum. When not mixed, the FIR sum is used without any gain.
inline float ear_out(float fir, const EarTerms& k, const float* newest, bool mixed, float mix_weight) {
  return mixed ? fir * k.g_n * mix_weight + k.direct * newest[k.peak] : fir;
}

// sample_at for the cursors `at`. Mono 16-bit PCM inside the data runs four
// cursors at a time, the Lagrange weights and the dot8 sums lane by lane
// across the four: per cursor they were ~20 % of the 64-voice mixer bench.
void sample_block(DSoundHleBuffer& b, const Loop& lp, const double* at, uint32_t n, float (*out)[2]) {
  uint32_t j = 0;
  if (b.format == 1 && b.bits == 16 && b.channels != 2 && b.block_align == 2) {
    const uint8_t* data = guest_ptr(b.data);
    for (; j + 4 <= n; j += 4) {
      int64_t base[4];
      float f[4];
      bool inside = true;
      for (int s = 0; s < 4; ++s) {
        const double fl = std::floor(at[j + s]);
        const double frac = at[j + s] - fl;
        base[s] = static_cast<int64_t>(fl);
        f[s] = static_cast<float>(frac);
        inside &= frac != 0 && base[s] >= 3 && base[s] + 4 < int64_t(lp.end);
      }
      // One cursor near an edge or on a whole frame sends all four through sample_at(), which
      // handles those cases. The next group tries the fast path again.
      if (!inside) {
        for (int s = 0; s < 4; ++s) sample_at(b, lp, at[j + s], out[j + s]);
        continue;
      }
      V4 lo[4], hi[4];
      for (int s = 0; s < 4; ++s)
        pcm16x8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + (base[s] - 3) * 2)), &lo[s], &hi[s]);
      // After the transposes a0 to a7 each hold one tap for all four cursors, which matches the
      // layout of w from lagrange8x4().
      __m128 a0 = lo[0], a1 = lo[1], a2 = lo[2], a3 = lo[3], a4 = hi[0], a5 = hi[1], a6 = hi[2], a7 = hi[3];
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      _MM_TRANSPOSE4_PS(a4, a5, a6, a7);
      V4 w[8];
      lagrange8x4(V4{f[0], f[1], f[2], f[3]}, w);
      const V4 zero = {0, 0, 0, 0};
      // The additions are grouped as in dot8(), starting from zero, so that the fast and the
      // single path follow the same order of rounding.
      const V4 acc0 = (zero + w[0] * V4(a0)) + w[4] * V4(a4), acc1 = (zero + w[1] * V4(a1)) + w[5] * V4(a5);
      const V4 acc2 = (zero + w[2] * V4(a2)) + w[6] * V4(a6), acc3 = (zero + w[3] * V4(a3)) + w[7] * V4(a7);
      const V4 r = (acc0 + acc1) + (acc2 + acc3);
      for (int s = 0; s < 4; ++s) out[j + s][0] = r[s], out[j + s][1] = 0;
    }
  }
  for (; j < n; ++j) sample_at(b, lp, at[j], out[j]);
}

// Normally reports frames after lo up to and including hi, so a frame reached in one step is not
// reported again in the next. Moving from 5.6 to 8.1 covers 6, 7 and 8. After a loop wrap lo is
// included, because the loop's first frame has only just been reached.
void notify_between(Engine& e, const DSoundHleBuffer& b, uint64_t lo, uint64_t hi, bool lo_inclusive) {
  for (const auto& [frame, event] : b.notifications)
    if ((lo_inclusive ? frame >= lo : frame > lo) && frame <= hi) queue_event(e, event);
}

// Mixes one playing buffer into the shared bins and moves its cursor. Gains and HRTF filters run
// from the previous block's values to the current ones, which keeps moving sources free of clicks.
// mix() calls this with e.lock held.
void mix_buffer(Engine& e, DSoundHleBuffer& b, int32_t mode, uint32_t frames) {
  Mixer& m = mixer();
  // Decoded ADPCM is kept for one block only, so data rewritten in guest memory between blocks is
  // decoded again. -1 matches no 32-bit address.
  for (int64_t& t : b.adpcm_tag) t = -1;
  const Geometry g = b.is_3d ? geometry(e, b) : Geometry{};
  const BlockGains now = gains_of(e, b, g);
  // The filters take a single input, so stereo buffers are mixed with plain gains even when they
  // are 3D.
  const bool hrtf = b.is_3d && b.channels == 1 && mode != 0 && e.hrtf_index != 0;
  DSoundHrtfFilter cur{};
  if (hrtf) cur = hrtf_build(e, g.azimuth, g.elevation, mode, m.pan);
  // On the first filtered block the previous filter is the current one, so there is nothing to
  // fade from.
  const DSoundHrtfFilter& prev = hrtf && b.prev_hrtf_valid ? b.prev_hrtf : cur;
  // A source that stays in its table cell needs no cross-fade.
  const bool same_filter = hrtf && memcmp(&prev, &cur, sizeof cur) == 0;
  // The first block starts at its target gains; without this it would ramp up from whatever the
  // previous values held.
  if (!b.gains_valid) {
    memcpy(b.prev_gain, now.gain, sizeof b.prev_gain);
    memcpy(b.prev_send, now.send, sizeof b.prev_send);
  }
  float step[2][kBins], send_step[2];
  for (int c = 0; c < 2; ++c) {
    for (uint32_t k = 0; k < kBins; ++k) step[c][k] = (now.gain[c][k] - b.prev_gain[c][k]) / frames;
    send_step[c] = (now.send[c] - b.prev_send[c]) / frames;
  }
  float gain[2][kBins], send[2];
  memcpy(gain, b.prev_gain, sizeof gain);
  memcpy(send, b.prev_send, sizeof send);
  // Most buffers feed two or three bins: the others stay 0 for the block.
  uint32_t live[kBins], live_count = 0;
  for (uint32_t k = 0; k < kBins; ++k)
    if (gain[0][k] != 0 || gain[1][k] != 0 || now.gain[0][k] != 0 || now.gain[1][k] != 0) live[live_count++] = k;
  // With HRTF the left ear feeds 0, 4, 6, 8, the right ear 1, 5, 7, 9, the plain sample 2 and 3.
  static constexpr uint8_t kEar[kBins] = {0, 1, 2, 2, 0, 1, 0, 1, 0, 1};
  uint8_t live_ear[kBins];
  for (uint32_t j = 0; j < live_count; ++j) live_ear[j] = kEar[live[j]];
  const double rate = rate_of(e, b, g);
  const float mw = e.pos_mix;
  const bool mixed = mode == 3;
  EarTerms cur_a, cur_b, prev_a, prev_b;
  if (hrtf && mixed) {
    cur_a = ear_terms(cur.taps_a, cur.peak_a, cur.l_a, cur.g_n, mw);
    cur_b = ear_terms(cur.taps_b, cur.peak_b, cur.l_b, cur.g_n, mw);
    prev_a = ear_terms(prev.taps_a, prev.peak_a, prev.l_a, prev.g_n, mw);
    prev_b = ear_terms(prev.taps_b, prev.peak_b, prev.l_b, prev.g_n, mw);
  }
  Loop lp;
  lp.looping = b.looping;
  // A buffer that does not loop plays to the end of its data even when a loop region is set. Only
  // looping moves the end to the end of that region.
  lp.end = frames_of(b, b.size);
  if (b.loop_length) {
    lp.start = frames_of(b, b.loop_start);
    if (b.looping) lp.end = lp.start + frames_of(b, b.loop_length);
  }
  // First the cursors of a chunk (wrap, stop and notifications in frame
  // order), then their samples, then per frame the filter, gains and bins.
  constexpr uint32_t kChunk = 64;
  bool ended = false;
  for (uint32_t c0 = 0; c0 < frames && !ended; c0 += kChunk) {
    const uint32_t chunk_end = std::min(frames, c0 + kChunk);
    double at[kChunk];
    uint32_t count = 0;
    for (uint32_t i = c0; i < chunk_end; ++i) {
      if (static_cast<uint64_t>(b.cursor) >= lp.end) {
        // The empty-range test matters for looping buffers too: a loop without length would never
        // bring the cursor below the end. Frames already collected in this chunk are still mixed
        // after the stop.
        if (!b.looping || lp.end <= lp.start) {
          b.playing = 0;
          b.cursor = 0;
          if (b.stop_event) queue_event(e, b.stop_event);
          ended = true;
          break;
        }
        // Subtracting the length keeps the fraction, so the pitch stays steady across the seam.
        // With a loop from 100 to 200, 203.5 becomes 103.5 and notifications for 100 to 103 are
        // queued.
        b.cursor -= lp.end - lp.start;
        notify_between(e, b, lp.start, static_cast<uint64_t>(b.cursor), true);
        // A step longer than the loop can still land past the end, so the cursor is put back at
        // the start.
        if (static_cast<uint64_t>(b.cursor) >= lp.end) b.cursor = lp.start;
      }
      // Without data the block ends here, but the buffer stays marked as playing and its cursor
      // does not move.
      if (b.data == 0) {
        ended = true;
        break;
      }
      at[count++] = b.cursor;
      const uint64_t old_whole = static_cast<uint64_t>(b.cursor);
      b.cursor += rate;
      const uint64_t new_whole = static_cast<uint64_t>(b.cursor);
      if (new_whole != old_whole) notify_between(e, b, old_whole, new_whole, false);
    }
    float lrs[kChunk][2];
    sample_block(b, lp, at, count, lrs);
    // Gains step before they are used, so the last frame of a full block reaches the target.
    for (uint32_t i = c0; i < c0 + count; ++i) {
      for (uint32_t j = 0; j < live_count; ++j) {
        const uint32_t k = live[j];
        gain[0][k] += step[0][k];
        gain[1][k] += step[1][k];
      }
      send[0] += send_step[0];
      send[1] += send_step[1];
      const float* lr = lrs[i - c0];
      float left = lr[0];
      // For a mono buffer the right copy adds nothing in the plain mix, because gains_of() leaves
      // the second channel's gains at 0.
      float right = b.channels == 2 ? lr[1] : left;
      if (b.filter_on) {
        left = audio::dls2_step(b.filter, &b.filter_low[0], &b.filter_band[0], left);
        right = b.channels == 2 ? audio::dls2_step(b.filter, &b.filter_low[1], &b.filter_band[1], right) : left;
      }
      // The reverb send is taken after the buffer's own filter but before the HRTF, so it carries
      // no direction.
      m.send[i] += send[0] * left + send[1] * right;
      float* bin = &m.bins[i * kBins];
      if (hrtf) {
        // The history is written backwards, and each sample is stored twice, 64 apart. Any window
        // starting at n therefore runs from newest to oldest without a wrap, as the FIR sums need.
        const uint32_t n = b.hrtf_write = (b.hrtf_write + 63) & 63;
        b.hrtf_history[n] = b.hrtf_history[n + 64] = left;
        const float t = float(i + 1) / frames;
        float ea, eb;
        // Mode 2 uses only the level difference between the ears, taken from the energy of the two
        // filters, and runs no FIR.
        if (mode == 2) {
          ea = same_filter ? left * cur.g_a : left * prev.g_a * (1 - t) + left * cur.g_a * t;
          eb = same_filter ? left * cur.g_b : left * prev.g_b * (1 - t) + left * cur.g_b * t;
        } else {
          const float* h = b.hrtf_history;
          const float* ca = hrtf_newest(h, n, cur.delay_a);
          const float* cb = hrtf_newest(h, n, cur.delay_b);
          if (same_filter) {
            float fir[2];
            audio::dots<2, 31>({cur.taps_a, cur.taps_b}, {ca, cb}, fir);
            ea = ear_out(fir[0], cur_a, ca, mixed, mw);
            eb = ear_out(fir[1], cur_b, cb, mixed, mw);
          } else {
            // The cross-fade's four FIR sums in one interleaved pass.
            const float* pa = hrtf_newest(h, n, prev.delay_a);
            const float* pb = hrtf_newest(h, n, prev.delay_b);
            float fir[4];
            audio::dots<4, 31>({prev.taps_a, cur.taps_a, prev.taps_b, cur.taps_b}, {pa, ca, pb, cb}, fir);
            ea = ear_out(fir[0], prev_a, pa, mixed, mw) * (1 - t) + ear_out(fir[1], cur_a, ca, mixed, mw) * t;
            eb = ear_out(fir[2], prev_b, pb, mixed, mw) * (1 - t) + ear_out(fir[3], cur_b, cb, mixed, mw) * t;
          }
        }
        const float source[3] = {ea, eb, left};
        // Only the first channel's gains are needed, since HRTF buffers are mono.
        for (uint32_t j = 0; j < live_count; ++j) bin[live[j]] += gain[0][live[j]] * source[live_ear[j]];
      } else {
        for (uint32_t j = 0; j < live_count; ++j) {
          const uint32_t k = live[j];
          bin[k] += gain[0][k] * left + gain[1][k] * right;
        }
      }
    }
  }
  // The exact targets are stored, not the ramped gains, so rounding errors from the steps do not
  // build up from block to block.
  memcpy(b.prev_gain, now.gain, sizeof b.prev_gain);
  memcpy(b.prev_send, now.send, sizeof b.prev_send);
  b.gains_valid = 1;
  if (hrtf) {
    b.prev_hrtf = cur;
    b.prev_hrtf_valid = 1;
  }
}

// Lets the pan be changed while running. The file is looked at once per 48000 frames, about every
// second, and a file that is missing or unreadable leaves the pan as it was. The new value takes
// effect through hrtf_build() in the same block.
void read_pan_file(Mixer& m, uint32_t frames) {
  m.total_frames += frames;
  m.pan_frames += frames;
  const char* path = pan_file();
  if (!path || m.pan_frames < 48000) return;
  m.pan_frames = 0;
  FILE* f = fopen(path, "r");
  if (!f) return;
  float v = 0;
  if (fscanf(f, "%f", &v) == 1 && v != m.pan) {
    m.pan = v;
    vxm_log("[MIXPAN] %.0f dB from sample %llu\n", double(v), static_cast<unsigned long long>(m.total_frames));
  }
  fclose(f);
}

// Each side hears the other's output from 11 frames earlier, negated, scaled
// and smoothed.
void crosstalk(Mixer& m, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    float* bin = &m.bins[i * kBins];
    const uint32_t x = m.xt_index;
    for (int pair = 0; pair < 2; ++pair) {
      float* s = m.xt_state[pair];
      float(*ring)[11] = m.xt_ring[pair];
      // Slot x still holds the output from 11 frames ago, so both sides must be read before either
      // is overwritten below. The tiny constant keeps the decaying state out of the slow denormal
      // range during silence.
      s[0] = 0.924f * s[0] - 0.0585f * ring[1][x] + 1e-20f;
      s[1] = 0.924f * s[1] - 0.0585f * ring[0][x] + 1e-20f;
      // Pair 0 is bins 6 and 7, pair 1 is bins 8 and 9.
      const uint32_t l = 6 + 2 * pair, r = l + 1;
      const float yl = bin[l] + s[0], yr = bin[r] + s[1];
      ring[0][x] = yl;
      ring[1][x] = yr;
      bin[l] = yl;
      bin[r] = yr;
    }
    m.xt_index = (x + 1) % 11;
  }
}

void fold_down(const Mixer& m, float* out, uint32_t frames, bool surround) {
  for (uint32_t i = 0; i < frames; ++i) {
    const float* b = &m.bins[i * kBins];
    if (surround) {
      float* o = out + i * 6;
      // Bins 6 to 9 join the front and rear channels, while bins 2 and 3 keep channels of their
      // own. The limit is applied after adding, since the sums can pass full scale.
      o[0] = b[0] + b[6], o[1] = b[1] + b[7], o[2] = b[2], o[3] = b[3], o[4] = b[4] + b[8], o[5] = b[5] + b[9];
      for (int c = 0; c < 6; ++c) o[c] = audio::clampf(o[c], -1, 1);
    } else {
      // The centre goes to both sides and the rear bins to their own side, each about 3 dB down.
      // Bin 3 is left out.
      out[i * 2] = audio::clampf(b[0] + b[6] + kSqrtHalf * (b[2] + b[4] + b[8]), -1, 1);
      out[i * 2 + 1] = audio::clampf(b[1] + b[7] + kSqrtHalf * (b[2] + b[5] + b[9]), -1, 1);
    }
  }
}

}  // namespace

// An explicit channel count wins, then the engine's output mode, and only then the default device.
// If the device cannot be queried the answer is stereo.
bool want_surround(const Engine& e) {
  const int channels = env_channels();
  if (channels >= 0) return channels > 5;
  if (e.output_mode != 0) return e.output_mode == 2;
  SDL_AudioSpec spec{};
  return SDL_GetDefaultAudioInfo(nullptr, &spec, 0) == 0 && spec.channels > 5;
}

float pan_db() {
  static const float db = [] {
    const char* v = getenv("VXM_MIX_PAN_DB");
    return v ? static_cast<float>(atof(v)) : 0.0f;
  }();
  return db;
}

uint32_t wav_frames() { return mixer().wav.frames(); }

// Runs once; later calls return at once. The layout, the pan and the recording are all set up
// before the device is unpaused or the thread started, because mixing can begin on another thread
// from that moment.
void start_output(Engine& e) {
  if (e.started) return;
  e.started = true;
  Mixer& m = mixer();
  m.pan = pan_db();
  bool device = !audio::audio_off() && audio::sdl_audio_ready("[DSOUND]");
  if (!device) {
    const int channels = env_channels();
    // Without a device only the environment variable can select 5.1; an unset one gives -1 and so
    // stereo.
    e.surround = channels > 5;
  } else {
    e.surround = want_surround(e);
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32LSB;
    want.channels = e.surround ? 6 : 2;
    want.samples = 512;
    want.callback = callback;
    // With no changes allowed, SDL converts for the hardware itself, so the callback can rely on
    // 48 kHz float samples in the requested layout.
    m.device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    // A device that refuses six channels gets a second try in stereo. e.surround changes with it,
    // because the callback and mix() size their output by it.
    if (!m.device && e.surround) {
      e.surround = false;
      want.channels = 2;
      m.device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    }
    if (!m.device) vxm_log("[DSOUND] cannot open an audio device: %s\n", SDL_GetError());
  }
  if (const char* path = getenv("VXM_DSOUND_WAV")) m.wav.open(path, e.surround ? 6 : 2);
  if (m.device) {
    SDL_PauseAudioDevice(m.device, 0);
    vxm_log("[DSOUND] host mixer: %s, 48 kHz %s\n", SDL_GetCurrentAudioDriver(), e.surround ? "5.1" : "stereo");
  } else {
    vxm_log("[DSOUND] host mixer without a device (sound off)\n");
    // Also reached when opening the device failed. Buffers then still advance, stop and send their
    // notifications in real time.
    std::thread(mixer_thread).detach();
  }
}

float fetch_sample(DSoundHleBuffer& b, uint32_t frame, unsigned channel) {
  // A channel the buffer does not have is read from its last one.
  if (channel >= b.channels) channel = b.channels - 1u;
  if (b.format == 0x69) {
    // A block holds 64 frames in 36 bytes per channel. Mono frame 130 lies in block 2, at byte 72,
    // as sample 2.
    const uint32_t block = b.data + frame / 64 * 36 * b.channels;
    // Two slots are kept because the interpolation taps can straddle two blocks. With a single
    // slot each tap across the border could force another decode. The toggle replaces the slots in
    // turn.
    int slot = b.adpcm_tag[0] == block ? 0 : b.adpcm_tag[1] == block ? 1 : -1;
    if (slot < 0) {
      slot = b.adpcm_toggle;
      b.adpcm_toggle ^= 1;
      b.adpcm_tag[slot] = block;
      audio::adpcm_decode_block(guest_ptr(block), b.channels, b.adpcm_cache[slot]);
    }
    return b.adpcm_cache[slot][channel][frame % 64] / 32768.0f;
  }
  const uint32_t at = b.data + frame * b.block_align;
  // 8-bit samples are unsigned with silence at 128, while 16-bit samples are signed.
  if (b.bits == 8) return (guest_read8(at + channel) - 128) / 128.0f;
  return static_cast<int16_t>(guest_read16(at + 2 * channel)) / 32768.0f;
}

void mix(float* out, uint32_t frames) {
  // TODO: charge this thread's CPU time to load sampler 2 with recomp_load_sample once the profile counters exist;
  // until then the mixer's share is missing from the load report.
  Engine& e = engine();
  Mixer& m = mixer();
  const bool surround = e.surround;
  const uint32_t channels = surround ? 6 : 2;
  // While paused the output is silent and no cursor, fade or recording moves, so playback resumes
  // where it stopped.
  if (apu_host_paused.load(std::memory_order_acquire)) {
    memset(out, 0, sizeof(float) * frames * channels);
    return;
  }
  read_pan_file(m, frames);
  m.bins.assign(size_t(frames) * kBins, 0.0f);
  m.send.assign(frames, 0.0f);
  int32_t mode;
  {
    // The lock covers the buffers, the queued PCM and the reverb. Crosstalk and fold-down run
    // after it is released, as they work only on the mixer's own arrays.
    std::lock_guard<std::mutex> g(e.lock);
    mode = e.positional.load(std::memory_order_relaxed);
    for (auto& [address, buffer] : e.buffers) {
      DSoundHleBuffer& b = *buffer;
      if (!b.playing) continue;
      if ((only_mode() == 3 && !b.is_3d) || (only_mode() == 2 && b.is_3d)) continue;
      mix_buffer(e, b, mode, frames);
    }
    // Queued PCM is mono at one sample per frame, added equally to left and right until it runs
    // out; pcm_pos carries on in the next block.
    for (uint32_t i = 0; i < frames && e.pcm_pos < e.pcm.size(); ++i, ++e.pcm_pos) {
      m.bins[i * kBins] += e.pcm[e.pcm_pos];
      m.bins[i * kBins + 1] += e.pcm[e.pcm_pos];
    }
    // Must follow the buffer loop, since each buffer adds its share to the send, and come before
    // crosstalk(), which also processes the reverb in bins 6 to 9.
    if (reverb_on() && frames && e.reverb.set) reverb_run(e, m.send.data(), m.bins.data(), frames);
  }
  if (crosstalk_on() && mode == 1) crosstalk(m, frames);
  fold_down(m, out, frames, surround);
  if (m.wav.is_open()) {
    std::vector<int16_t> pcm(size_t(frames) * channels);
    // fold_down() has already limited the samples to -1..1, so the result lies within
    // -32767..32767 and fits in 16 bits.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(std::lrint(out[i] * 32767.0f));
    m.wav.append(pcm.data(), frames);
  }
}

}  // namespace dsound
