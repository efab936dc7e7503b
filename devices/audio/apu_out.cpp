// The audio unit's output: 256-frame blocks of 16-bit stereo queued to an SDL
// device (no callback), a bounded queue whose fill paces the unit, the WAV
// dump and the five-second statistics.
#include <SDL2/SDL.h>
#include <time.h>

#include <cstring>

#include "devices/audio/apu_private.h"
#include "runtime/log.h"

namespace {

// Collects eight unit frames into a block, adds the host voices, queues the result to SDL and
// clears the block for the next round. The device opens paused and starts only once enough is
// queued; until then the queue length reads as -1, which makes the pacing code run without delay.
// Pausing returns to that same state, so playback fills up again afterwards. Device, start flag
// and statistics sit in one Output that is never destroyed.
constexpr uint32_t kQueueDrop = 96000;  // bytes: half a second
// A block is 256 * 4 = 1024 bytes: five make 5120, six make 6144.
constexpr uint32_t kStartBytes = 6143;  // the device plays from the 6th block on

struct Output {
  SDL_AudioDeviceID device = 0;
  std::atomic<bool> started{false};
  // Once opening has failed, later calls to apu_sdl_out_init give up without trying again.
  bool failed = false;
  audio::WavDump wav;
  // Statistics (RECOMP_APU_STATS).
  uint64_t blocks = 0, loud_blocks = 0, last_report_ms = 0;
  int32_t peak = 0;
};

Output& out() {
  static Output* o = new Output;
  return *o;
}

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

bool stats_on() {
  static const bool on = getenv("RECOMP_APU_STATS") != nullptr;
  return on;
}

void stats(MCPXAPUState* s) {
  Output& o = out();
  int32_t peak = 0;
  // Held in 32 bits because the magnitude of -32768 does not fit in 16.
  for (int16_t v : s->block) peak = std::max<int32_t>(peak, v < 0 ? -int32_t(v) : v);
  o.blocks++;
  if (peak > 0) o.loud_blocks++;
  o.peak = std::max(o.peak, peak);
  const uint64_t now = now_ms();
  // The first block only sets the time base, so the first report follows five seconds later.
  if (!o.last_report_ms) o.last_report_ms = now;
  if (now - o.last_report_ms < 5000) return;
  o.last_report_ms = now;
  ApuVoiceProcessor& vp = s->vp;
  vxm_log("[APU]     paused %lu multipass %lu, voice peak %.3f, max amp envelope %.3f\n",
          static_cast<unsigned long>(vp.paused), static_cast<unsigned long>(vp.multipass), double(vp.peak),
          double(vp.max_amp));
  // These counters cover one report interval, so they restart after printing.
  vp.paused = vp.multipass = 0;
  vp.peak = vp.max_amp = 0;
  mcpx_apu_vp_debug_list(s);
  mcpx_apu_fe_hist_print(s);
  int active = 0;
  for (int i = 0; i < 64; ++i)
    if (const ApuHostVoice* v = apu_mixer_get_voice(i); v && v->active) active++;
  vxm_log("[APU] 5s: %lu blocks, %lu with sound, peak %d, SECTL=%08X FECTL=%08X mixer voices %d, VP listed %lu "
          "active %lu, lists %X/%X/%X\n",
          static_cast<unsigned long>(o.blocks), static_cast<unsigned long>(o.loud_blocks), o.peak, reg(s, APU_SECTL),
          reg(s, APU_FECTL), active, static_cast<unsigned long>(vp.listed), static_cast<unsigned long>(vp.active),
          reg(s, APU_TOP_2D), reg(s, APU_TOP_3D), reg(s, APU_TOP_MP));
  o.blocks = o.loud_blocks = 0;
  o.peak = 0;
  vp.listed = vp.active = 0;
}

}  // namespace

extern "C" {
int xa2_init(void) { return 0; }
int xa2_is_active(void) { return 0; }
int xa2_submit_samples(const int16_t*, uint32_t) { return 0; }
int xa2_get_buffer_size(void) { return 0; }
void xa2_shutdown(void) {}
}

// Returns 1 if the device is open, including from an earlier call, and 0 if sound is off or
// unavailable.
int apu_sdl_out_init() {
  Output& o = out();
  if (o.device) return 1;
  if (o.failed || audio::audio_off()) return 0;
  if (!audio::sdl_audio_ready("[APU]")) {
    o.failed = true;
    return 0;
  }
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 480;
  // Without a callback SDL works in queue mode. Allowing no format changes makes SDL convert if
  // the hardware differs, so the rest of the code can rely on 4 bytes per frame at 48 kHz.
  o.device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
  if (!o.device) {
    vxm_log("[APU] cannot open an audio device: %s\n", SDL_GetError());
    o.failed = true;
    return 0;
  }
  if (const char* path = getenv("VXM_DSOUND_WAV")) o.wav.open(path, 2);
  vxm_log("[APU] SDL audio: %s, 48 kHz stereo\n", SDL_GetCurrentAudioDriver());
  return 1;
}

int apu_sdl_out_active() { return out().device != 0; }

void apu_sdl_out_pause() {
  Output& o = out();
  if (!o.device) return;
  SDL_PauseAudioDevice(o.device, 1);
  SDL_ClearQueuedAudio(o.device);
  // Makes the next submissions build up the starting reserve again before the device resumes.
  o.started = false;
}

int64_t apu_sdl_out_queued_frames() {
  Output& o = out();
  if (!o.device || !o.started) return -1;
  return SDL_GetQueuedAudioSize(o.device) / 4;
}

void apu_sdl_out_submit(const int16_t* samples, uint32_t frames) {
  Output& o = out();
  if (!o.device) return;
  o.wav.append(samples, frames);
  // An overfull queue is emptied before the new block goes in, trading a gap for bounded delay.
  if (SDL_GetQueuedAudioSize(o.device) > kQueueDrop) SDL_ClearQueuedAudio(o.device);
  SDL_QueueAudio(o.device, samples, frames * 4);
  if (!o.started && SDL_GetQueuedAudioSize(o.device) > kStartBytes) {
    SDL_PauseAudioDevice(o.device, 0);
    o.started = true;
  }
}

void mcpx_apu_monitor_init(MCPXAPUState*) {
  if (audio::audio_off()) {
    vxm_log("[APU] sound off (VXM_AUDIO=0)\n");
    return;
  }
  if (apu_sdl_out_init()) return;
  if (!xa2_init()) {
    vxm_log("[APU] XAudio2 unavailable, falling back to waveOut\n");
    vxm_log("[APU] waveOutOpen failed (error %u)\n", 11u);
  }
}

// Acts on the last of the eight slots, when the block is complete.
void mcpx_apu_monitor_frame(MCPXAPUState* s) {
  if (s->frame % 8 != 7) return;
  if (!apu_sdl_out_active()) {
    memset(s->block, 0, sizeof s->block);
    return;
  }
  // Runs before the host voices are added, so the reported peak covers the unit's own output only.
  if (stats_on()) stats(s);
  apu_mixer_add(s, s->block, APU_BLOCK_FRAMES);
  apu_sdl_out_submit(s->block, APU_BLOCK_FRAMES);
  // Frames skipped while the unit is halted leave their slot untouched, so it must already hold
  // silence.
  memset(s->block, 0, sizeof s->block);
}
