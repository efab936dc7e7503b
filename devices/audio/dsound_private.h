// The DirectSound-level engine's state, shared by its operations, the host
// mixer and the HRTF and reverb stages.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/audio/audio_private.h"

// One block's head-related filter of an HRTF voice. Ear A feeds the left
// output, ear B the right.
struct DSoundHrtfFilter {
  float taps_a[31];
  float delay_a;  // samples, clamped to 33: the 64-sample history holds no more
  int32_t peak_a;
  float taps_b[31];
  float delay_b;
  int32_t peak_b;
  float g_a, g_b, g_n;  // energy gains and normalisation
  float l_a, l_b;       // ear levels
};

struct DSoundOnePole {
  float a = 0, b = 0, state = 0;
  float run(float x) { return state = a * state + b * x + 1e-20f; }
};

// The reverb network's parameters at 24 kHz, designed from an I3DL2 listener.
struct DSoundReverbParams {
  int32_t predelay;     // R
  int32_t tap_a[4], tap_b[4];
  int32_t early[4][2];  // E
  int32_t recirc[4];    // M
  int32_t late;         // L
  float reflections[4]; // G
  float reverb;         // V
  float diffusion[10];  // d, -d, -d, d, d, d, -d, -d, k, 0.2d
  DSoundOnePole input, early_filter[3], comb[4], late_filter[2];
};

// The guest's I3DL2 listener description.
struct DSoundI3dl2 {
  int32_t room, room_hf;
  float decay_time, decay_hf_ratio;
  int32_t reflections;
  float reflections_delay;
  int32_t reverb;
  float reverb_delay, diffusion, density, hf_reference;
};

struct DSoundHleBuffer {
  uint32_t object = 0;
  int32_t refs = 1;
  uint16_t format = 1, channels = 1, bits = 16, block_align = 2;
  uint32_t rate = 48000;
  uint32_t data = 0, size = 0, loop_start = 0, loop_length = 0;
  uint32_t owned = 0, owned_size = 0;
  uint8_t playing = 0, looping = 0;
  double cursor = 0;  // frames
  uint32_t frequency = 0;
  float volume_gain = 1.0f, headroom_gain = 1.0f;
  uint8_t bin_count = 0, bins[8] = {};
  int32_t bin_volume[32] = {};  // millibels, by bin number
  uint8_t is_3d = 0;
  float position[3] = {}, min_distance = 1.0f, max_distance = 1.0e9f, rolloff = 1.0f, velocity[3] = {},
        distance_factor = 1.0f;
  uint8_t filter_on = 0;
  audio::Dls2Coeffs filter;
  float filter_low[2] = {}, filter_band[2] = {};
  float prev_gain[2][10] = {}, prev_send[2] = {};
  uint8_t gains_valid = 0;
  // The 64-sample HRTF ring, newest first from the write index, each sample
  // stored twice (64 apart) so that a tap run never wraps.
  float hrtf_history[128] = {};
  uint32_t hrtf_write = 0;
  DSoundHrtfFilter prev_hrtf{};
  uint8_t prev_hrtf_valid = 0;
  std::vector<std::pair<uint32_t, uint32_t>> notifications;  // (frame, event)
  uint32_t stop_event = 0;
  int64_t adpcm_tag[4] = {-1, -1, -1, -1};
  int16_t adpcm_cache[2][2][65] = {};
  uint8_t adpcm_toggle = 0;
};

namespace dsound {

constexpr uint32_t E_FAIL = 0x80004005u, E_OUTOFMEMORY = 0x8007000Eu, E_INVALIDCALL = 0x88780032u;
constexpr size_t PENDING_EVENTS_MAX = 1024;

struct Reverb {
  DSoundReverbParams current{}, pending{};
  bool set = false, pending_waits = false;
  float fade = 1.0f;
  uint64_t steps = 0;
  float held[4] = {};
  std::vector<float> early[4], recirc[4], comb[4], late[2];
  uint32_t early_w[4] = {}, recirc_w[4] = {}, comb_w[4] = {}, late_w[2] = {};
  Reverb();
};

struct Engine {
  std::mutex lock;
  std::map<uint32_t, std::unique_ptr<DSoundHleBuffer>> buffers;
  std::vector<uint32_t> free_objects;
  std::multimap<uint32_t, uint32_t> free_data;  // size -> guest address
  std::vector<uint32_t> pending_events;
  uint32_t device_object = 0;
  float listener_pos[3] = {}, listener_vel[3] = {};
  uint8_t headroom[32] = {};
  Reverb reverb;
  std::atomic<int32_t> positional{2};
  float pos_mix = 0.5f;
  int32_t output_mode = 0;
  uint32_t hrtf_index = 0, hrtf_coeffs = 0;
  bool surround = false;
  std::vector<float> pcm;
  size_t pcm_pos = 0;
  uint8_t first_seen[36] = {};
  double first_lock_log = -1;  // seconds, for the Lock log's time stamps
  bool started = false;
};

Engine& engine();

// Frame and byte positions of a buffer.
uint32_t frames_of(const DSoundHleBuffer& b, uint32_t bytes);
uint32_t bytes_of(const DSoundHleBuffer& b, uint32_t frames);
// Queues an event for operation 1; the list is bounded.
void queue_event(Engine& e, uint32_t event);

// Host mixer (dsound_mix.cpp).
void start_output(Engine& e);  // under the engine lock, once
float fetch_sample(DSoundHleBuffer& b, uint32_t frame, unsigned channel);
void mix(float* out, uint32_t frames);
bool want_surround(const Engine& e);
uint32_t wav_frames();
// Pan in dB from VXM_MIX_PAN_DB or the pan file.
float pan_db();

// HRTF and reverb (dsound_hrtf.cpp).
float chip_gain();
// Index table position for a direction (degrees): row * 31 + column.
uint32_t hrtf_index_slot(float azimuth, float elevation);
DSoundHrtfFilter hrtf_build(const Engine& e, float azimuth, float elevation, int32_t mode, float pan);
// One ear's output for the doubled history ring `h` whose newest sample is
// at `n` (and n + 64), older ones above it.
inline const float* hrtf_newest(const float* h, uint32_t n, float delay) {
  // Delay (at most 33) plus 30 taps stays inside the 64 samples from n.
  return h + n + static_cast<uint32_t>(delay);
}
// The ear's output from its FIR sum `fir` over hrtf_newest().
inline float hrtf_ear_of(float fir, const float* taps, int32_t peak, float level, float g_n, const float* newest,
                         int32_t mode, float mix_weight) {
  if (mode != 3) return fir;
  const float sign = taps[peak] < 0 ? -1.0f : taps[peak] > 0 ? 1.0f : 0.0f;
  return fir * g_n * mix_weight + sign * level * (1 - mix_weight) * newest[peak];
}
inline float hrtf_ear(const float* taps, float delay, int32_t peak, float energy_gain, float level, float g_n,
                      const float* h, uint32_t n, float x, int32_t mode, float mix_weight) {
  if (mode == 2) return x * energy_gain;
  const float* newest = hrtf_newest(h, n, delay);
  return hrtf_ear_of(audio::dot(taps, newest, 31), taps, peak, level, g_n, newest, mode, mix_weight);
}
DSoundReverbParams reverb_design(const DSoundI3dl2& d);
void reverb_install(Engine& e, const DSoundReverbParams& p);
// Adds the network's output for `frames` frames of the send bus into bins
// 6..9 of `bins` (10 per frame).
void reverb_run(Engine& e, const float* send, float* bins, uint32_t frames);

}  // namespace dsound
