// The host mixer's two sound-design stages: HRTF voices filtered with the
// game's own head-related tables, and the I3DL2 reverb as a delay network at
// 24 kHz feeding the crosstalk bins.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "devices/audio/dsound_private.h"
#include "runtime/recomp.h"

namespace dsound {

namespace {

// The 31 taps plus the delay must stay inside the 64-sample history ring;
// a longer delay would read newer samples instead of older ones.
constexpr float kMaxDelay = 33;

// Mode 1 bytes hold a sign bit, a 3-bit shift and a 4-bit mantissa. For 0x35 the shift is 3 and
// the mantissa 5, so m is (5 | 16) << 2 = 84 and the tap is 84 / 2048 times chip_gain(). Shifts 0
// and 1 share the finest step, covering 0..15 and 16..31. Other modes read sign and magnitude, so
// 0x85 is -5 / 128.
float tap_value(uint8_t v, int32_t mode) {
  if (mode == 1) {
    const uint32_t shift = (v >> 4) & 7;
    const uint32_t m = shift == 0 ? (v & 15u) : ((v & 15u) | 16u) << (shift - 1);
    const float value = m * (1.0f / 2048.0f) * chip_gain();
    return (v & 0x80) ? -value : value;
  }
  return ((v & 0x80) ? -float(v & 127) : float(v)) / 128.0f;
}

// A table entry is 32 bytes: 31 taps, then one byte of delay. The peak is the index of the tap
// with the largest magnitude; the strict comparison keeps the earliest one on a tie, and an
// all-zero entry leaves it at 0.
void load_ear(uint32_t entry, int32_t mode, float* taps, float* delay, int32_t* peak) {
  const uint8_t* p = guest_ptr(entry);
  *peak = 0;
  for (int k = 0; k < 31; ++k) {
    taps[k] = tap_value(p[k], mode);
    if (std::fabs(taps[k]) > std::fabs(taps[*peak])) *peak = k;
  }
  *delay = std::fmin(float(p[31]), kMaxDelay);
}

float energy(const float* taps) {
  float e = 0;
  for (int k = 0; k < 31; ++k) e += taps[k] * taps[k];
  return e;
}


}  // namespace

// The setting is read once, on the first call. Unset gives 9.5 dB, a factor of about 2.99. The
// clamp lets NaN through because both comparisons are false, so the finite check is what turns it
// into a gain of 1.
float chip_gain() {
  static const float gain = [] {
    const char* v = getenv("VXM_DSOUND_CHIP_GAIN");
    double db = v && *v ? atof(v) : 9.5;
    db = db < -60 ? -60 : db > 30 ? 30 : db;
    const double g = std::pow(10.0, db / 20.0);
    return std::isfinite(g) ? static_cast<float>(g) : 1.0f;
  }();
  return gain;
}

// Elevation is rounded to the nearest multiple of 6 and azimuth to a step that widens towards the
// poles, where the circles are smaller. Azimuth -50 with elevation 40 gives e = 42, q = 6, z = 53,
// row 48 / 3 = 16 and column 22, so slot 16 * 31 + 22 = 518. The sign of the azimuth is dropped
// here; hrtf_build() brings it back by swapping ears.
uint32_t hrtf_index_slot(float azimuth, float elevation) {
  int32_t e = elevation >= 0 ? static_cast<int32_t>(elevation + 3) : static_cast<int32_t>(elevation - 3);
  e = e / 6 * 6;
  const int32_t abs_e = e < 0 ? -e : e;
  const int32_t q = abs_e <= 30 ? 3 : abs_e <= 60 ? 6 : 12;
  const int32_t z = static_cast<int32_t>(q / 2.0f + std::fabs(azimuth));
  int32_t row = abs_e == 90 ? 0 : (z - z % q) / 3;
  if (row > 60) row = 0;
  const int32_t column = (e + 90) / 6;
  return static_cast<uint32_t>(row * 31 + column);
}

DSoundHrtfFilter hrtf_build(const Engine& e, float azimuth, float elevation, int32_t mode, float pan) {
  DSoundHrtfFilter f{};
  const uint32_t n = guest_read16(e.hrtf_index + 2 * hrtf_index_slot(azimuth, elevation));
  // The two ears of a direction are neighbouring entries. The table covers one side only, so a
  // negative azimuth uses the mirrored direction with the ears exchanged.
  uint32_t a = e.hrtf_coeffs + 32 * n, b = e.hrtf_coeffs + 32 * (n + 1);
  if (azimuth < 0) std::swap(a, b);
  load_ear(a, mode, f.taps_a, &f.delay_a, &f.peak_a);
  load_ear(b, mode, f.taps_b, &f.delay_b, &f.peak_b);
  const float ea = energy(f.taps_a), eb = energy(f.taps_b), sum = ea + eb;
  f.g_a = f.g_b = f.g_n = 1;
  // The squares of g_a and g_b add up to 2, so the pair keeps the same total power in every
  // direction. An entry with no energy keeps the gains of 1 and avoids dividing by zero.
  if (sum > 0) {
    f.g_a = std::sqrt(2 * ea / sum);
    f.g_b = std::sqrt(2 * eb / sum);
    f.g_n = std::sqrt(2 / sum);
  }
  f.l_a = f.g_a;
  f.l_b = f.g_b;
  if (pan > 0) {
    const double rad = M_PI / 180;
    // The extra pan is strongest straight to the side and vanishes ahead, behind and overhead.
    // With pan 6 at azimuth 90, p is about 0.50 and u about 1.26, so the far ear gets 0.63 and the
    // near ear 1.26; the squares still add up to 2.
    const double p = std::pow(10.0, std::fabs(std::sin(azimuth * rad)) * std::cos(elevation * rad) * pan / -20.0);
    const double u = std::sqrt(2 / (p * p + 1));
    (azimuth >= 0 ? f.l_a : f.l_b) = static_cast<float>(p * u);
    (azimuth >= 0 ? f.l_b : f.l_a) = static_cast<float>(u);
  }
  return f;
}

// ---- Reverb ---------------------------------------------------------------------

namespace {

constexpr uint32_t kEarlyLen = 6000, kLateLen = 24000;
constexpr uint32_t kRecircLen[4] = {680, 612, 640, 720};
constexpr uint32_t kCombLen[4] = {1392, 1684, 2044, 2476};

// Delays are held at 16 samples or more, which also catches zero and negative results of the
// arithmetic in reverb_design().
int32_t max16(int64_t x) { return x <= 16 ? 16 : static_cast<int32_t>(x); }
int64_t trunc64(double x) { return static_cast<int64_t>(x); }

// One-pole shelf for a gain G2 (squared) at cosine c.
float shelf_a(double g2, double c) {
  // Needs g2 below 1, since the divisor is zero at 1. Below 1 the value under the root cannot go
  // negative. Both callers compute a shelf only for a negative high-frequency level.
  return static_cast<float>((1 - g2 * c - std::sqrt((1 - c) * 2 * g2 - (1 - c * c) * g2 * g2)) / (1 - g2));
}

// Gives a delay line of n samples the loss per pass that makes it fall by 60 dB (6000 hundredths)
// in `decay` seconds. For n = 1392 and a decay of 1 s that is about -348, a factor of about 0.67.
// With hf at 0.5 the high end loses twice as much, and the difference goes into the shelf; with hf
// at 1 or more the filter stays flat.
DSoundOnePole decay_filter(int64_t n, double decay, double hf, double omega) {
  DSoundOnePole f;
  const int64_t mb = trunc64(double(n) / 24000.0 / decay * -6000.0);
  const int64_t mbhf = hf < 1 ? trunc64(double(mb) / hf) : mb;
  const int64_t delta = mbhf - mb;
  if (mb <= -10000) return f;
  const double g = mb == 0 ? -1.0 : std::pow(10.0, mb / 2000.0);
  if (delta >= 0) {
    f.b = static_cast<float>(g);
    return f;
  }
  f.a = shelf_a(std::pow(10.0, 2.0 * delta / 2000.0), std::cos(omega));
  f.b = static_cast<float>(g * (1 - f.a));
  return f;
}

// The write index points at the oldest sample, so t = 1 is the newest and t equal to the line's
// length is the oldest. Adding n undoes the unsigned wrap when t is larger than w.
float read(const std::vector<float>& line, uint32_t w, uint32_t t) {
  const uint32_t n = static_cast<uint32_t>(line.size());
  return line[(w - (t % n) + n) % n];
}

void write(std::vector<float>& line, uint32_t* w, float v) {
  line[*w] = v;
  *w = (*w + 1) % line.size();
}

}  // namespace

Reverb::Reverb() {
  for (auto& l : early) l.assign(kEarlyLen, 0.0f);
  for (int k = 0; k < 4; ++k) recirc[k].assign(kRecircLen[k], 0.0f), comb[k].assign(kCombLen[k], 0.0f);
  for (auto& l : late) l.assign(kLateLen, 0.0f);
}

// Turns the I3DL2 properties into delays and gains for reverb_run(). Delays are counted at 24 kHz
// and mostly rounded to multiples of 4; levels are hundredths of a decibel, hence the division by
// 2000 for an amplitude.
DSoundReverbParams reverb_design(const DSoundI3dl2& in) {
  DSoundReverbParams p{};
  const double decay = std::fmax(0.1, in.decay_time), hf = std::fmax(0.1, in.decay_hf_ratio);
  // s scales the early and late delays and stays between about 0.12 and 1. A decay of 1.4 s at
  // density 100 gives s0 = 2 and s of about 0.71; from s0 = 2.5 upwards the full size is used.
  const double s0 = std::clamp((decay - 1) * (2 - 0.01 * in.density) * 5, 1.0, 60.0);
  const double s = s0 >= 2.5 ? 1.0 : (s0 - 0.8) * 0.5882353;
  const int64_t r1 = trunc64(double(in.reflections_delay) * 24000) + 1;
  p.predelay = max16(r1 & ~3);
  const int64_t rd = trunc64(double(in.reverb_delay) * 24000), rq = (rd + 1) & ~3;
  static constexpr double T1[4] = {0.1052, 0.0673, 0.1737, 0.2404}, T3[4] = {0.2469, 0.2209, 0.2311, 0.2608},
                          T4[4] = {0.003651, 0.003515, 0.003673, 0.003946}, T5[4] = {0.57, 0.52, 0.54, 0.6};
  static constexpr int64_t T2[4] = {0, 58, 134, 232}, Mmax[4] = {680, 612, 640, 720};
  const double reflections = std::pow(10.0, (in.reflections + in.room) / 2000.0);
  for (int k = 0; k < 4; ++k) {
    p.tap_a[k] = max16((((trunc64(T1[k] * double(rd)) + 1) & ~3) + r1) & ~3);
    p.tap_b[k] = max16((T2[k] + (r1 | 3) + rq) & ~3);
    const int64_t m = (trunc64((T3[k] * double(in.reverb_delay) + T4[k]) * 24000) + 1) & ~3;
    // Limiting to one less than the line and then rounding up allows exactly the full length: 679
    // + 3 masked is 680. A longer delay would wrap round in read() and come out short.
    p.recirc[k] = max16((std::min(Mmax[k] - 1, m) + 3) & ~3);
    p.reflections[k] = static_cast<float>(reflections * T5[k]);
  }
  p.reverb = static_cast<float>(std::pow(10.0, (in.reverb + in.room) / 2000.0));
  static constexpr double U[4] = {0.040023, 0.288186, 0.603764, 0.851905},
                          W[4] = {0.021224, 0.37542, 0.623583, 0.759229};
  int64_t prev = 0;
  for (int k = 0; k < 4; ++k) {
    const int64_t u = (trunc64(U[k] * s * 24000) + 1) & ~3, v = (trunc64(W[k] * s * 24000) + 1) & ~3;
    // u and v are positions on one long delay that is split over four lines. Each line is fed from
    // the second tap of the one before, so its own taps count from prev. A stretch that does not
    // fit in 6000 samples is scaled down: at s = 1 the second line needs 8500, and its first tap
    // shrinks from 6408 to 4520.
    const int64_t m = std::max(u, v) - prev;
    if (m >= 6000) {
      const double f = 5999.0 / double(m);
      p.early[k][0] = max16((trunc64(double(u - prev) * f) + 1) & ~3);
      p.early[k][1] = max16((trunc64(double(v - prev) * f) + 1) & ~3);
    } else {
      p.early[k][0] = max16(u - prev);
      p.early[k][1] = max16(v - prev);
    }
    prev = v;
  }
  p.late = max16((std::min<int64_t>((trunc64(s * 24000) + 1) & ~3, 23999) + 3) & ~3);
  const float d = static_cast<float>(std::clamp(0.01 * in.diffusion, 0.0, 1.0));
  const float list[10] = {d, -d, -d, d, d, d, -d, -d, d > 0 ? 1 - d : -1.0f, 0.2f * d};
  memcpy(p.diffusion, list, sizeof list);
  if (in.room_hf < 0) {
    // The input filter runs on every 48 kHz frame, while the filters below run on every second
    // one. That is why the same reference frequency is divided by 48000 here and by 24000 there.
    const double g2 = std::pow(10.0, 2.0 * in.room_hf / 2000.0), c = std::cos(2 * M_PI * in.hf_reference / 48000);
    p.input.a = shelf_a(g2, c);
    p.input.b = 1 - p.input.a;
  } else {
    p.input.a = 0.0f;
    p.input.b = -1.0f;
  }
  const double omega = 2 * M_PI * in.hf_reference / 24000;
  for (int k = 0; k < 4; ++k) p.comb[k] = decay_filter(kCombLen[k], decay, hf, omega);
  const int64_t size = trunc64(s * 24000);
  for (auto& f : p.early_filter) f = decay_filter(size / 4, decay, hf, omega);
  for (auto& f : p.late_filter) f = decay_filter(size, decay, hf, omega);
  return p;
}

// The first design takes effect at once. Later ones wait in pending until reverb_run() has faded
// the output out, and a newer design replaces one still waiting.
void reverb_install(Engine& e, const DSoundReverbParams& p) {
  if (!e.reverb.set) {
    e.reverb.current = p;
    e.reverb.set = true;
  } else {
    e.reverb.pending = p;
    e.reverb.pending_waits = true;
  }
}

void reverb_run(Engine& e, const float* send, float* bins, uint32_t frames) {
  Reverb& r = e.reverb;
  static constexpr float kFeed[4] = {-0.4f, 0.4f, -0.4f, -0.4f};
  for (uint32_t i = 0; i < frames; ++i) {
    DSoundReverbParams& p = r.current;
    p.input.run(0.5f * send[i]);
    // The network runs on every second frame, and `held` repeats its output for the frame between.
    // The counter lives in the engine, so the alternation carries on across blocks of odd length.
    if ((r.steps++ & 1) == 0) {
      if (r.pending_waits) {
        r.fade -= 1.0f / 128;
        if (r.fade <= 0) {
          // The copy also replaces the filters together with their states, which would click if
          // heard, so it waits for a fade of 0. From full level each direction of the fade takes
          // 128 steps, about 5 ms.
          r.current = r.pending;
          r.pending_waits = false;
          r.fade = 0;
        }
      } else {
        r.fade = std::fmin(1.0f, r.fade + 1.0f / 128);
      }
      DSoundReverbParams& c = r.current;
      const float x = c.input.state;
      const float pre = read(r.early[0], r.early_w[0], c.predelay);
      float feed[4], tb[4], ev[8];
      // All lines are read before any is written in this step. A write moves the index, so reading
      // afterwards would shorten that delay by one sample.
      for (int k = 0; k < 4; ++k) {
        feed[k] = kFeed[k] * read(r.recirc[k], r.recirc_w[k], c.recirc[k]) +
                  read(r.early[0], r.early_w[0], c.tap_a[k]) + pre;
        tb[k] = read(r.early[0], r.early_w[0], c.tap_b[k]);
        ev[2 * k] = read(r.early[k], r.early_w[k], c.early[k][0]);
        ev[2 * k + 1] = read(r.early[k], r.early_w[k], c.early[k][1]);
      }
      const float* dd = c.diffusion;
      const float sa = ev[1] + ev[2] + ev[4] + ev[7], sb = ev[0] + ev[3] + ev[5] + ev[6];
      const float la = dd[8] * sa + read(r.late[0], r.late_w[0], c.late);
      const float lb = dd[8] * sb + read(r.late[1], r.late_w[1], c.late);
      float cm[4];
      for (int j = 0; j < 4; ++j) cm[j] = read(r.comb[j], r.comb_w[j], kCombLen[j]);
      const float q[4] = {dd[0] * tb[0] + dd[1] * tb[1] + cm[0], dd[2] * tb[2] + dd[3] * tb[3] + cm[1],
                          dd[4] * tb[0] + dd[5] * tb[1] + cm[2], dd[6] * tb[2] + dd[7] * tb[3] + cm[3]};
      const float qsum = q[0] + q[1] + q[2] + q[3];
      float o[4];
      for (int j = 0; j < 4; ++j) {
        o[j] = c.reflections[j] * feed[j] + c.reverb * q[j] + 0.5f * c.reverb * (j < 2 ? la : lb);
        write(r.recirc[j], &r.recirc_w[j], feed[j]);
        // Taking half the sum from each q mixes the four lines without changing their total
        // energy: 1, 0, 0, 0 becomes 0.5, -0.5, -0.5, -0.5. The decay therefore comes from the
        // comb filters alone.
        write(r.comb[j], &r.comb_w[j], c.comb[j].run(dd[9] * (sa + sb) - 0.5f * qsum + q[j]));
      }
      write(r.early[0], &r.early_w[0], x);
      for (int k = 1; k < 4; ++k) write(r.early[k], &r.early_w[k], c.early_filter[k - 1].run(ev[2 * k - 1]));
      write(r.late[0], &r.late_w[0], c.late_filter[0].run(la));
      write(r.late[1], &r.late_w[1], c.late_filter[1].run(lb));
      for (int j = 0; j < 4; ++j) r.held[j] = r.fade * o[j];
    }
    // The reverb is added to bins 6 to 9, which the crosstalk stage reads afterwards.
    for (int j = 0; j < 4; ++j) bins[i * 10 + 6 + j] += r.held[j];
  }
}

}  // namespace dsound
