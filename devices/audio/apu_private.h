// The emulated audio unit: its state record and what its parts (core, voice
// processor, DSP stage, output) share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "devices/audio/audio_private.h"

constexpr uint32_t APU_BASE = 0xFE800000u;
constexpr uint32_t APU_REGS = 0x20000;        // register slots, one per byte offset
constexpr uint32_t APU_VP_WINDOW = 0x20000;   // voice processor window, 64 KiB
constexpr uint32_t APU_VOICES = 256;
constexpr uint32_t APU_HRTF_VOICES = 64;
constexpr uint32_t APU_FRAME = 32;            // samples per unit frame
constexpr uint32_t APU_BINS = 32;
constexpr uint32_t APU_BLOCK_FRAMES = 256;    // output block: 8 unit frames
constexpr uint32_t APU_IRQ_LINE = 5;

enum : uint32_t {
  APU_INT_STATUS = 0x1000, APU_INT_ENABLE = 0x1004, APU_FECTL = 0x1100, APU_FE_NOTIFIER = 0x115C,
  APU_FE_METHOD = 0x1300, APU_FE_PARAM = 0x1310, APU_FE_MEM_ADDR = 0x132C, APU_FE_MEM_DATA = 0x1334,
  APU_FE_TRAP_FORCE = 0x1504, APU_SECTL = 0x2000, APU_SAMPLE_COUNTER = 0x200C, APU_VOICE_ARRAY = 0x202C,
  APU_SG_TABLE = 0x2030, APU_SEGMENT_LISTS = 0x2034, APU_TOP_2D = 0x2054, APU_CUR_2D = 0x2058,
  APU_NEXT_2D = 0x205C, APU_TOP_3D = 0x2060, APU_TOP_MP = 0x206C,
};

struct ApuResampler {
  double fraction = 0;
  // The 16 newest input frames are history[start..start + 15]; the window
  // slides along and is copied back to 0 only when it reaches the end.
  float history[48][2] = {};
  uint32_t start = 0;
  uint32_t primed = 0;
  float decoded[64][2] = {};
  uint32_t fill = 0, read = 0;
};

struct ApuStream {
  uint32_t list = 0, index = 0;
  uint32_t base[2] = {}, count[2] = {};
};

struct ApuHrtfVoice {
  // 31 taps per ear; the 32nd stays 0 so that the loops run in whole vectors.
  float taps[2][32] = {}, target[2][32] = {};
  float delay = 0, target_delay = 0;
  // Set once an easing step leaves every tap unchanged: the taps then stay
  // put until the targets change.
  bool settled = false;
  // 73 samples per channel, newest first from `pos`, each stored twice (73
  // apart) so that a tap run never wraps; two more cells stay 0 for the
  // zero 32nd tap's reads.
  float history[2][148] = {};
  uint32_t pos = 0;
};

struct ApuVoiceProcessor {
  uint8_t locked[APU_VOICES] = {};
  ApuResampler resampler[APU_VOICES];
  ApuStream stream[APU_VOICES];
  ApuHrtfVoice hrtf[APU_HRTF_VOICES];
  float filter_low[APU_HRTF_VOICES][2] = {}, filter_band[APU_HRTF_VOICES][2] = {};
  uint8_t headroom[APU_BINS] = {};
  uint8_t hrtf_headroom = 0;
  uint8_t hrtf_submix[4] = {};
  uint32_t current_voice = 0, hrtf_entry = 0, segment_list = 0, sg_in = 0, sg_out = 0, antecedent = 0;
  float hrtf_entries[128][63] = {};  // 31 left taps, 31 right taps, interaural delay
  uint32_t fe_hist[0x4000] = {};
  uint16_t seen_frame[APU_VOICES] = {};  // frame stamp of the last walk that met the voice
  uint16_t frame_stamp = 0;
  // Diagnostics for the 5 s report.
  uint64_t paused = 0, multipass = 0, listed = 0, active = 0;
  float peak = 0, max_amp = 0;
};

struct ApuReverbChannel {
  float comb[8][1789] = {};
  uint32_t comb_pos[8] = {};
  float damp[8] = {};
  float allpass[4][630] = {};
  uint32_t allpass_pos[4] = {};
};

struct ApuHostVoice {
  bool active = false, loop = false;
  const int16_t* data = nullptr;
  uint32_t bytes = 0, channels = 2, rate = 44100;
  uint64_t position = 0;  // 16.16 frames
  float volume = 1.0f;
  bool allocated = false;
};

struct MCPXAPUState {
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> irq_pending{0};
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake, idle_cv;
  std::atomic<bool> not_started{true};
  bool idle = false;
  uint8_t* ram = nullptr;
  ApuVoiceProcessor vp;
  uint8_t dsp_running[2] = {1, 0};
  ApuReverbChannel reverb[2];
  std::atomic<uint32_t> regs[APU_REGS];
  std::atomic<int32_t> irq_level{0};
  int16_t block[APU_BLOCK_FRAMES * 2] = {};
  uint32_t frame = 0;
  int64_t deadline_us = -1;  // -1: none
  bool test_tone = false;
  double tone_phase = 0;
  uint32_t irq_deliveries = 0, irql_skips = 0;
  uint32_t tib = 0;
};

extern uint8_t* g_apu_ram_ptr;

// Guest physical address to host pointer, through the image, the contiguous
// window or RAM.
uint8_t* mcpx_apu_phys(const MCPXAPUState* s, uint32_t address);

uint32_t mcpx_apu_read(MCPXAPUState* s, uint32_t offset);
void mcpx_apu_write(MCPXAPUState* s, uint32_t offset, uint32_t value);
// Status bit 4 from FECTL, bit 0 from enable & status, the line's level.
void mcpx_apu_update_irq(MCPXAPUState* s);
inline uint32_t reg(const MCPXAPUState* s, uint32_t offset) { return s->regs[offset].load(std::memory_order_relaxed); }
inline void set_reg(MCPXAPUState* s, uint32_t offset, uint32_t v) { s->regs[offset].store(v, std::memory_order_relaxed); }

// Pacing of the frame thread: the burst budget in microseconds for `queued`
// frames in the SDL queue (-1: not playing; a budget of 0) against `target`.
int64_t apu_pace_budget_us(int64_t queued, int64_t target, bool output_active);
// One pacing step at `now_us`: fixes a missing or stale deadline and returns
// the deadline to sleep until; then advances it by the budget.
int64_t apu_pace_step(MCPXAPUState* s, int64_t now_us, int64_t budget_us);
// RECOMP_AUDIO_QUEUE's value as the target: default 1536, below 256 also 1536.
int64_t apu_queue_target_from(const char* text);

// Voice processor (apu_vp.cpp).
uint32_t mcpx_apu_vp_read(MCPXAPUState* s, uint32_t offset);
void mcpx_apu_vp_write(MCPXAPUState* s, uint32_t offset, uint32_t value);
void mcpx_apu_vp_frame(MCPXAPUState* s, float bins[APU_BINS][APU_FRAME]);
void mcpx_apu_vp_reset(MCPXAPUState* s);
void mcpx_apu_vp_debug_list(MCPXAPUState* s);
void mcpx_apu_fe_hist_print(MCPXAPUState* s);
// One of a voice's two envelopes: times in the descriptor's units (frames
// of 32 samples are counted in sixteenths of them).
struct ApuEnvelope {
  uint32_t state = 0, counter = 0, level = 0;
};
struct ApuEnvelopeTimes {
  uint32_t delay = 0, attack = 0, hold = 0, decay = 0, sustain = 0, release = 0;
};
// One frame's step; the envelope's value 0..1 for the frame.
float apu_envelope_step(ApuEnvelope* env, const ApuEnvelopeTimes& t);
void apu_voice_off(MCPXAPUState* s, uint32_t voice);

// DSP stage (apu_dsp.cpp).
void mcpx_apu_dsp_init(MCPXAPUState* s);
void mcpx_apu_dsp_frame(MCPXAPUState* s, const float bins[APU_BINS][APU_FRAME]);
void mcpx_apu_dsp_ack_poll(MCPXAPUState* s);
// The doorbell addresses, parsed on the first poll.
uint32_t apu_dsp_doorbells(uint32_t* out, uint32_t max);
// The trap's environment, read before a fault can arrive.
void apu_trap_init();

// Output (apu_out.cpp).
int apu_sdl_out_init();
int apu_sdl_out_active();
void apu_sdl_out_pause();
int64_t apu_sdl_out_queued_frames();
void apu_sdl_out_submit(const int16_t* samples, uint32_t frames);
void mcpx_apu_monitor_init(MCPXAPUState* s);
void mcpx_apu_monitor_frame(MCPXAPUState* s);
void apu_mixer_add(MCPXAPUState* s, int16_t* block, uint32_t frames);
bool apu_mixer_any_active();

// Host voices (apu.cpp).
extern "C" {
int32_t apu_mixer_alloc_voice(void);
void apu_mixer_free_voice(int32_t voice);
void apu_mixer_stop(int32_t voice);
ApuHostVoice* apu_mixer_get_voice(int32_t voice);
int32_t apu_mixer_set_position(int32_t voice, uint32_t byte_position);
int32_t apu_mixer_get_state(int32_t voice, uint32_t* byte_position, int32_t* active, int32_t* looping);
int32_t apu_mixer_play(int32_t voice, const int16_t* data, uint32_t bytes, uint32_t channels, uint32_t rate,
                       float volume, int32_t loop);
void mcpx_apu_play_test_tone(MCPXAPUState* s);
void mcpx_debug_begin_frame(void);
void mcpx_debug_end_frame(void);
void mcpx_apu_update_dsp_preference(MCPXAPUState* s);
// A second host audio interface that this system does not have: all fail.
int xa2_init(void);
int xa2_is_active(void);
int xa2_submit_samples(const int16_t* samples, uint32_t frames);
int xa2_get_buffer_size(void);
void xa2_shutdown(void);
}
